#include "charset/ascii_scan.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#include <emmintrin.h>
#define CORVANE_SCAN_SSE2 1
#endif

namespace corvane {
namespace {

// The long-run search looks at blocks of this many bytes: a run of
// kLongAsciiRun or more ASCII bytes holds at least one whole block, however
// the blocks fall, so only an all-ASCII block needs a closer look.
constexpr std::size_t kBlock = 16;
static_assert(kLongAsciiRun >= 2 * kBlock - 1, "a long run must hold a whole block");

bool is_ascii(char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; }

// Where the run that holds the all-ASCII block at q starts and ends, and
// whether it is long; else where the search goes on (after it, at a byte
// that is not ASCII, or at end). p is where the search started: no run
// starts before it.
template <const char* (*Skip)(const char*, const char*)>
bool long_run_at(const char* p, const char* q, const char* end, const char** found) {
  const char* start = q;
  while (start > p && is_ascii(start[-1])) --start;
  const char* stop = Skip(q + kBlock, end);
  if (static_cast<std::size_t>(stop - start) >= kLongAsciiRun) {
    *found = start;
    return true;
  }
  *found = stop;
  return false;
}

// The search for a long run, given the scan for the first all-ASCII block
// at q + k * kBlock (wholly before end, or nullptr when there is none).
//
// Why blocks from q are enough: whenever the search stands at q, no long
// run ends before q (it would hold a block scanned before), and one that
// goes on past q starts at most kBlock - 1 bytes before it (q is p, or
// follows a block with a byte that is not ASCII, or is such a byte); so
// every long run left holds a whole block of those from q on, and the
// first all-ASCII block is in the first long run if there is one.
template <const char* (*NextBlock)(const char*, const char*),
          const char* (*Skip)(const char*, const char*)>
const char* find_long_run(const char* p, const char* end) {
  const char* q = p;
  for (;;) {
    q = NextBlock(q, end);
    if (q == nullptr) return end;
    if (long_run_at<Skip>(p, q, end, &q)) return q;
  }
}

// --- 8 bytes at a time -----------------------------------------------------

constexpr std::uint64_t kHigh = 0x8080808080808080u;
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
constexpr std::uint64_t kCrs = 0x0D0D0D0D0D0D0D0Du;

std::uint64_t load64(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

bool ascii_block_portable(const char* q) { return ((load64(q) | load64(q + 8)) & kHigh) == 0; }

const char* skip_ascii_portable(const char* p, const char* end) {
  while (end - p >= 8 && (load64(p) & kHigh) == 0) p += 8;
  while (p < end && is_ascii(*p)) ++p;
  return p;
}

const char* next_ascii_block_portable(const char* q, const char* end) {
  while (end - q >= static_cast<std::ptrdiff_t>(4 * kBlock)) {
    if (ascii_block_portable(q) || ascii_block_portable(q + kBlock) ||
        ascii_block_portable(q + 2 * kBlock) || ascii_block_portable(q + 3 * kBlock)) {
      break;
    }
    q += 4 * kBlock;
  }
  for (; end - q >= static_cast<std::ptrdiff_t>(kBlock); q += kBlock) {
    if (ascii_block_portable(q)) return q;
  }
  return nullptr;
}

unsigned long count_lines_portable(const char* p, const char* end) {
  unsigned long lines = 0;
  while (end - p >= 8) {
    // Per byte lane, how many CRs it saw: at most 255 words at a time.
    std::size_t words = static_cast<std::size_t>(end - p) / 8;
    if (words > 255) words = 255;
    std::uint64_t lanes = 0;
    for (std::size_t i = 0; i < words; ++i, p += 8) {
      const std::uint64_t x = load64(p) ^ kCrs;
      // The high bit of each byte that was a CR, nothing else.
      const std::uint64_t cr = ~(((x & kLow7) + kLow7) | x | kLow7);
      lanes += cr >> 7;
    }
    const std::uint64_t pairs =
        (lanes & 0x00FF00FF00FF00FFu) + ((lanes >> 8) & 0x00FF00FF00FF00FFu);
    lines += static_cast<unsigned long>((pairs * 0x0001000100010001u) >> 48);
  }
  for (; p < end; ++p) lines += *p == '\r';
  return lines;
}

// --- SSE2, 16 bytes at a time ----------------------------------------------

#ifdef CORVANE_SCAN_SSE2
__m128i load128(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// One bit per byte of the block at p that is not ASCII.
unsigned high_bits(const char* p) { return static_cast<unsigned>(_mm_movemask_epi8(load128(p))); }

const char* skip_ascii_sse2(const char* p, const char* end) {
  for (; end - p >= static_cast<std::ptrdiff_t>(kBlock); p += kBlock) {
    const unsigned high = high_bits(p);
    if (high != 0) return p + __builtin_ctz(high);
  }
  while (p < end && is_ascii(*p)) ++p;
  return p;
}

const char* next_ascii_block_sse2(const char* q, const char* end) {
  while (end - q >= static_cast<std::ptrdiff_t>(4 * kBlock)) {
    if (high_bits(q) == 0 || high_bits(q + kBlock) == 0 || high_bits(q + 2 * kBlock) == 0 ||
        high_bits(q + 3 * kBlock) == 0) {
      break;
    }
    q += 4 * kBlock;
  }
  for (; end - q >= static_cast<std::ptrdiff_t>(kBlock); q += kBlock) {
    if (high_bits(q) == 0) return q;
  }
  return nullptr;
}

unsigned long count_lines_sse2(const char* p, const char* end) {
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i zero = _mm_setzero_si128();
  unsigned long lines = 0;
  while (end - p >= static_cast<std::ptrdiff_t>(kBlock)) {
    // Per byte lane, how many CRs it saw: at most 255 blocks at a time.
    std::size_t blocks = static_cast<std::size_t>(end - p) / kBlock;
    if (blocks > 255) blocks = 255;
    __m128i lanes = zero;
    for (std::size_t i = 0; i < blocks; ++i, p += kBlock) {
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(load128(p), cr));
    }
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    lines += static_cast<unsigned long>(_mm_cvtsi128_si32(sums)) +
             static_cast<unsigned long>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
  for (; p < end; ++p) lines += *p == '\r';
  return lines;
}
#endif

}  // namespace

bool ascii_scan_available(AsciiScan path) {
  switch (path) {
    case AsciiScan::kPortable:
      return true;
#ifdef CORVANE_SCAN_SSE2
    case AsciiScan::kSse2:
      return true;
#endif
    default:
      return false;
  }
}

AsciiScan best_ascii_scan() {
  return ascii_scan_available(AsciiScan::kSse2) ? AsciiScan::kSse2 : AsciiScan::kPortable;
}

AsciiScanner::AsciiScanner() : AsciiScanner(best_ascii_scan()) {}

AsciiScanner::AsciiScanner(AsciiScan path)
    : skip_(skip_ascii_portable),
      find_run_(find_long_run<next_ascii_block_portable, skip_ascii_portable>),
      count_(count_lines_portable) {
#ifdef CORVANE_SCAN_SSE2
  if (path == AsciiScan::kSse2) {
    skip_ = skip_ascii_sse2;
    find_run_ = find_long_run<next_ascii_block_sse2, skip_ascii_sse2>;
    count_ = count_lines_sse2;
  }
#else
  (void)path;
#endif
}

}  // namespace corvane

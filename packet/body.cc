#include "packet/body.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(CORVANE_PORTABLE_BODY)
#include <emmintrin.h>
#define CORVANE_BODY_SSE2 1
#endif

namespace corvane {
namespace {

constexpr unsigned char kCr = '\r';
constexpr unsigned char kLf = '\n';
constexpr unsigned char kEndOfText = 0x1A;

// Plain text is copied kRun bytes at a time; around a special byte the
// copy goes kBlock bytes at a time, then byte by byte.
constexpr std::size_t kBlock = 16;
constexpr std::size_t kRun = 4 * kBlock;

// A byte that needs more than the LF-to-CR mapping.
bool is_special(unsigned char c) { return c == kCr || c == 0 || c == kEndOfText; }
bool is_line_end(unsigned char c) { return c == kLf || c == kEndOfText; }

// The primitives below take kRun or kBlock bytes at from and write them,
// LF turned into CR, to to. Each reads all its bytes before it writes, so
// to may overlap from as long as to <= from; and none writes at or past a
// special byte, which with to < from would land on input not yet read.
//
//   copy_run(from, to): when the kRun bytes hold no special byte, copies
//       them and returns true; otherwise writes nothing and returns false.
//   copy_block(from, to): copies the kBlock bytes up to the first special
//       one and returns how many it copied (kBlock when none is special).
//   find_line_end_in_block(p): the index of the first LF or 0x1A byte of
//       the kBlock bytes at p, or kBlock.

#ifdef CORVANE_BODY_SSE2

unsigned lowest_bit(unsigned mask) { return static_cast<unsigned>(__builtin_ctz(mask)); }

__m128i load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
void store(unsigned char* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
__m128i bytes_equal(__m128i v, unsigned char c) {
  return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(c)));
}

__m128i special_bytes(__m128i v) {
  return _mm_or_si128(_mm_or_si128(bytes_equal(v, kCr), bytes_equal(v, 0)),
                      bytes_equal(v, kEndOfText));
}

// LF ^ 0x07 is CR.
__m128i map_line_ends(__m128i v) {
  return _mm_xor_si128(v, _mm_and_si128(bytes_equal(v, kLf), _mm_set1_epi8(kLf ^ kCr)));
}

bool copy_run(const unsigned char* from, unsigned char* to) {
  const __m128i v0 = load(from);
  const __m128i v1 = load(from + kBlock);
  const __m128i v2 = load(from + 2 * kBlock);
  const __m128i v3 = load(from + 3 * kBlock);
  const __m128i special = _mm_or_si128(_mm_or_si128(special_bytes(v0), special_bytes(v1)),
                                       _mm_or_si128(special_bytes(v2), special_bytes(v3)));
  if (_mm_movemask_epi8(special) != 0) return false;
  store(to, map_line_ends(v0));
  store(to + kBlock, map_line_ends(v1));
  store(to + 2 * kBlock, map_line_ends(v2));
  store(to + 3 * kBlock, map_line_ends(v3));
  return true;
}

std::size_t copy_block(const unsigned char* from, unsigned char* to) {
  const __m128i v = load(from);
  const unsigned special = static_cast<unsigned>(_mm_movemask_epi8(special_bytes(v)));
  if (special == 0) {
    store(to, map_line_ends(v));
    return kBlock;
  }
  const std::size_t kept = lowest_bit(special);
  unsigned char block[kBlock];
  store(block, map_line_ends(v));
  std::memcpy(to, block, kept);
  return kept;
}

std::size_t find_line_end_in_block(const unsigned char* p) {
  const __m128i v = load(p);
  const unsigned ends = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(bytes_equal(v, kLf), bytes_equal(v, kEndOfText))));
  return ends == 0 ? kBlock : lowest_bit(ends);
}

#else

// Eight bytes at a time in a 64-bit word. Every operation works on each
// byte alone, so the byte order of the machine does not matter.
using Word = std::uint64_t;
constexpr std::size_t kWord = sizeof(Word);
constexpr Word kOnes = 0x0101010101010101u;
constexpr Word kLow7 = 0x7F7F7F7F7F7F7F7Fu;
constexpr Word kHigh = 0x8080808080808080u;

Word load(const unsigned char* p) {
  Word w;
  std::memcpy(&w, p, kWord);
  return w;
}
void store(unsigned char* p, Word w) { std::memcpy(p, &w, kWord); }

// The high bit of each byte of w equal to c, and nothing else. Adding 0x7F
// to the low seven bits carries into the high bit unless they are all zero,
// and no byte carries into the next.
Word bytes_equal(Word w, unsigned char c) {
  const Word x = w ^ (kOnes * c);
  return ~(((x & kLow7) + kLow7) | x) & kHigh;
}

Word special_bytes(Word w) {
  return bytes_equal(w, kCr) | bytes_equal(w, 0) | bytes_equal(w, kEndOfText);
}

// LF ^ 0x07 is CR.
Word map_line_ends(Word w) { return w ^ ((bytes_equal(w, kLf) >> 7) * (kLf ^ kCr)); }

bool copy_run(const unsigned char* from, unsigned char* to) {
  Word words[kRun / kWord];
  Word special = 0;
  for (std::size_t i = 0; i < kRun / kWord; ++i) {
    words[i] = load(from + i * kWord);
    special |= special_bytes(words[i]);
  }
  if (special != 0) return false;
  for (std::size_t i = 0; i < kRun / kWord; ++i) store(to + i * kWord, map_line_ends(words[i]));
  return true;
}

std::size_t copy_block(const unsigned char* from, unsigned char* to) {
  Word words[kBlock / kWord];
  Word special = 0;
  for (std::size_t i = 0; i < kBlock / kWord; ++i) {
    words[i] = load(from + i * kWord);
    special |= special_bytes(words[i]);
  }
  if (special == 0) {
    for (std::size_t i = 0; i < kBlock / kWord; ++i) store(to + i * kWord, map_line_ends(words[i]));
    return kBlock;
  }
  std::size_t kept = 0;
  while (!is_special(from[kept])) ++kept;
  for (std::size_t i = 0; i < kept; ++i) to[i] = from[i] == kLf ? kCr : from[i];
  return kept;
}

std::size_t find_line_end_in_block(const unsigned char* p) {
  Word ends = 0;
  for (std::size_t i = 0; i < kBlock / kWord; ++i) {
    const Word w = load(p + i * kWord);
    ends |= bytes_equal(w, kLf) | bytes_equal(w, kEndOfText);
  }
  if (ends == 0) return kBlock;
  std::size_t at = 0;
  while (!is_line_end(p[at])) ++at;
  return at;
}

#endif

// Copies the bytes of data[*in, size) to data[*out, ...) with LF turned into
// CR, up to the first special byte or the end. Leaves *in at the special
// byte (or at size) and *out past the last byte written.
// REQUIRES: *out <= *in.
void copy_plain(unsigned char* data, std::size_t size, std::size_t* in, std::size_t* out) {
  std::size_t from = *in;
  std::size_t to = *out;
  while (size - from >= kRun && copy_run(data + from, data + to)) {
    from += kRun;
    to += kRun;
  }
  while (size - from >= kBlock) {
    const std::size_t kept = copy_block(data + from, data + to);
    from += kept;
    to += kept;
    if (kept < kBlock) {
      *in = from;
      *out = to;
      return;
    }
  }
  for (; from < size && !is_special(data[from]); ++from) {
    data[to++] = data[from] == kLf ? kCr : data[from];
  }
  *in = from;
  *out = to;
}

// The position of the first LF or 0x1A byte in data[from, size), or size.
std::size_t find_line_end(const unsigned char* data, std::size_t from, std::size_t size) {
  while (size - from >= kBlock) {
    const std::size_t at = find_line_end_in_block(data + from);
    if (at < kBlock) return from + at;
    from += kBlock;
  }
  while (from < size && !is_line_end(data[from])) ++from;
  return from;
}

}  // namespace

std::size_t BodyFilter::filter(char* data, std::size_t size) {
  if (size == 0 || ended_) return 0;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(data);
  std::size_t in = 0;
  std::size_t out = 0;
  while (in < size) {
    if (dropping_) {
      in = find_line_end(bytes, in, size);
      if (in == size) break;
      if (bytes[in] == kEndOfText) {
        ended_ = true;
        break;
      }
      bytes[out++] = kCr;
      ++in;
      dropping_ = false;
      continue;
    }
    copy_plain(bytes, size, &in, &out);
    if (in == size) break;
    const unsigned char c = bytes[in++];
    if (c == kEndOfText) {
      ended_ = true;
      break;
    }
    if (c == 0) dropping_ = true;
    // A CR is dropped: nothing to do.
  }
  // The output holds no CR but those that end lines, so its last byte tells
  // whether a line is open; a zero byte opens its line even when nothing of
  // it is written.
  if (dropping_) {
    line_open_ = true;
  } else if (out > 0) {
    line_open_ = bytes[out - 1] != kCr;
  }
  return out;
}

}  // namespace corvane

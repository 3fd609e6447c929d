#include "packet/body.h"

#include <cstddef>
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

// Plain text is copied kRun bytes at a time; a run that holds a special
// byte is taken apart kBlock bytes at a time, and a block's byte classes
// come back as a bit mask, bit i for byte i.
constexpr std::size_t kBlock = 16;
constexpr std::size_t kRun = 4 * kBlock;

// A byte that needs more than the LF-to-CR mapping.
bool is_special(unsigned char c) { return c == kCr || c == 0 || c == kEndOfText; }

unsigned lowest_bit(unsigned mask) {
#if defined(__GNUC__)
  return static_cast<unsigned>(__builtin_ctz(mask));
#else
  unsigned bit = 0;
  while ((mask & 1u) == 0) {
    mask >>= 1;
    ++bit;
  }
  return bit;
#endif
}

// The three primitives below read their bytes whole before they write, so
// their output may overlap their input as long as it starts no later.
// None writes at or past the first special byte: with to < from, that
// would land on input not yet read.

#ifdef CORVANE_BODY_SSE2

__m128i special_bytes(__m128i v) {
  return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(kCr))),
                                   _mm_cmpeq_epi8(v, _mm_setzero_si128())),
                      _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(kEndOfText))));
}

// v with every LF turned into CR (LF ^ 0x07 is CR).
__m128i map_line_ends(__m128i v) {
  const __m128i lf = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(kLf)));
  return _mm_xor_si128(v, _mm_and_si128(lf, _mm_set1_epi8(kLf ^ kCr)));
}

__m128i load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
void store(unsigned char* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// When the kRun bytes at from hold no special byte, writes them to to with
// every LF turned into CR and returns true; otherwise writes nothing.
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

// Writes the kBlock bytes at from to to with every LF turned into CR, up to
// the first special byte, and returns the mask of the special bytes.
unsigned copy_block(const unsigned char* from, unsigned char* to) {
  const __m128i v = load(from);
  const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special_bytes(v)));
  if (mask == 0) {
    store(to, map_line_ends(v));
  } else {
    unsigned char block[kBlock];
    store(block, map_line_ends(v));
    std::memcpy(to, block, lowest_bit(mask));
  }
  return mask;
}

// The mask of the LF and 0x1A bytes of the kBlock bytes at p.
unsigned line_end_mask(const unsigned char* p) {
  const __m128i v = load(p);
  const __m128i ends =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(kLf))),
                   _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(kEndOfText))));
  return static_cast<unsigned>(_mm_movemask_epi8(ends));
}

#else

bool copy_run(const unsigned char* from, unsigned char* to) {
  bool special = false;
  for (std::size_t i = 0; i < kRun; ++i) special |= is_special(from[i]);
  if (special) return false;
  for (std::size_t i = 0; i < kRun; ++i) to[i] = from[i] == kLf ? kCr : from[i];
  return true;
}

unsigned copy_block(const unsigned char* from, unsigned char* to) {
  unsigned char block[kBlock];
  unsigned mask = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const unsigned char c = from[i];
    mask |= static_cast<unsigned>(is_special(c)) << i;
    block[i] = c == kLf ? kCr : c;
  }
  std::memcpy(to, block, mask == 0 ? kBlock : lowest_bit(mask));
  return mask;
}

unsigned line_end_mask(const unsigned char* p) {
  unsigned mask = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    mask |= static_cast<unsigned>(p[i] == kLf || p[i] == kEndOfText) << i;
  }
  return mask;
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
    const unsigned mask = copy_block(data + from, data + to);
    if (mask != 0) {
      const std::size_t kept = lowest_bit(mask);
      *in = from + kept;
      *out = to + kept;
      return;
    }
    from += kBlock;
    to += kBlock;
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
    const unsigned mask = line_end_mask(data + from);
    if (mask != 0) return from + lowest_bit(mask);
    from += kBlock;
  }
  while (from < size && data[from] != kLf && data[from] != kEndOfText) ++from;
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

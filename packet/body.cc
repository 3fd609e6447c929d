#include "packet/body.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#if defined(__SSE2__) && !defined(CORVANE_PORTABLE_BODY)
#include <emmintrin.h>
#define CORVANE_BODY_SSE2 1
// The wider paths are chosen at run time, for the CPU. They are left out of
// Windows builds, whose compiler does not align the stack for 32- and
// 64-byte values kept on it.
#if defined(__x86_64__) && !defined(_WIN32) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define CORVANE_BODY_WIDE 1
// The C library's record of the CPU, made as the process starts: asking
// it costs nothing, where libgcc's __builtin_cpu_supports() would run its
// own CPUID probe at every start, which a virtual machine pays dearly for.
#if __has_include(<sys/platform/x86.h>)
// The header is C; g++ knows its _Bool, clang++ does not.
#if defined(__clang__)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#define CORVANE_CPU_HAS(glibc_name, gcc_name) CPU_FEATURE_ACTIVE(glibc_name)
#else
#define CORVANE_CPU_HAS(glibc_name, gcc_name) __builtin_cpu_supports(gcc_name)
#endif
#endif
#endif

namespace corvane {
namespace {

constexpr unsigned char kCr = '\r';
constexpr unsigned char kLf = '\n';
constexpr unsigned char kEndOfText = 0x1A;

constexpr std::size_t kBlock = 16;

// A byte that stops the copy: the filter's state changes there.
bool is_stop(unsigned char c) { return c == 0 || c == kEndOfText; }
bool is_line_end(unsigned char c) { return c == kLf || c == kEndOfText; }

// Every copy function below, copy_text_PATH(data, size, in, out), copies
// the bytes of data[*in, size) to data[*out, ...) with each CR dropped and
// each LF turned into CR, up to the first zero or 0x1A byte or the end. It
// leaves *in at that byte (or at size) and *out past the last byte written.
// REQUIRES: *out <= *in.
//
// The output overlaps the input, behind it: each step reads all the bytes
// it works on before it writes, and writes no further than the end of what
// it read, so that it never overwrites input not yet read. A step may write
// past the bytes it keeps; what lies past *out is free.

// One byte at a time, for the ends of the wider copies: CR is written and
// not counted, so that the loop does not branch on it.
void copy_bytes(unsigned char* data, std::size_t size, std::size_t* in, std::size_t* out) {
  std::size_t from = *in;
  std::size_t to = *out;
  for (; from < size; ++from) {
    const unsigned char c = data[from];
    if (is_stop(c)) break;
    data[to] = c == kLf ? kCr : c;
    to += c != kCr;
  }
  *in = from;
  *out = to;
}

// Eight bytes at a time in a 64-bit word. Every operation works on each
// byte alone, so the byte order of the machine does not matter.
using Word = std::uint64_t;
constexpr std::size_t kWord = sizeof(Word);
constexpr std::size_t kWordRun = 4;  // words checked together
constexpr Word kOnes = 0x0101010101010101u;
constexpr Word kLow7 = 0x7F7F7F7F7F7F7F7Fu;
constexpr Word kHigh = 0x8080808080808080u;

Word load_word(const unsigned char* p) {
  Word w;
  std::memcpy(&w, p, kWord);
  return w;
}
void store_word(unsigned char* p, Word w) { std::memcpy(p, &w, kWord); }

// The high bit of each byte of w equal to c, and nothing else. Adding 0x7F
// to the low seven bits carries into the high bit unless they are all zero,
// and no byte carries into the next.
Word word_bytes_equal(Word w, unsigned char c) {
  const Word x = w ^ (kOnes * c);
  return ~(((x & kLow7) + kLow7) | x) & kHigh;
}

// LF ^ 0x07 is CR.
Word word_map_line_ends(Word w) { return w ^ ((word_bytes_equal(w, kLf) >> 7) * (kLf ^ kCr)); }

void copy_text_portable(unsigned char* data, std::size_t size, std::size_t* in, std::size_t* out) {
  std::size_t from = *in;
  std::size_t to = *out;
  while (size - from >= kWordRun * kWord) {
    Word words[kWordRun];
    Word stop = 0;
    Word cr = 0;
    for (std::size_t i = 0; i < kWordRun; ++i) {
      words[i] = load_word(data + from + i * kWord);
      stop |= word_bytes_equal(words[i], 0) | word_bytes_equal(words[i], kEndOfText);
      cr |= word_bytes_equal(words[i], kCr);
    }
    if (stop != 0) break;
    if (cr == 0) {
      for (std::size_t i = 0; i < kWordRun; ++i) {
        store_word(data + to + i * kWord, word_map_line_ends(words[i]));
      }
      from += kWordRun * kWord;
      to += kWordRun * kWord;
      continue;
    }
    // The bytes are all read; the output stays behind them.
    for (std::size_t i = 0; i < kWordRun; ++i) {
      const Word w = word_map_line_ends(words[i]);
      if (word_bytes_equal(words[i], kCr) == 0) {
        store_word(data + to, w);
        to += kWord;
        continue;
      }
      // The word's own bytes, since the output may have overwritten them.
      unsigned char original[kWord];
      unsigned char mapped[kWord];
      store_word(original, words[i]);
      store_word(mapped, w);
      for (std::size_t b = 0; b < kWord; ++b) {
        data[to] = mapped[b];
        to += original[b] != kCr;
      }
    }
    from += kWordRun * kWord;
  }
  *in = from;
  *out = to;
  copy_bytes(data, size, in, out);
}

#ifndef CORVANE_BODY_SSE2
// The position of the first LF or 0x1A byte in data[from, size), or size.
std::size_t find_line_end_portable(const unsigned char* data, std::size_t from, std::size_t size) {
  while (size - from >= kBlock) {
    Word ends = 0;
    for (std::size_t i = 0; i < kBlock / kWord; ++i) {
      const Word w = load_word(data + from + i * kWord);
      ends |= word_bytes_equal(w, kLf) | word_bytes_equal(w, kEndOfText);
    }
    if (ends != 0) break;
    from += kBlock;
  }
  while (from < size && !is_line_end(data[from])) ++from;
  return from;
}
#endif

#ifdef CORVANE_BODY_SSE2

// The SSE2 helpers are inlined into the wider paths too, which is allowed
// since those paths' instruction sets include SSE2.
inline __m128i load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store(unsigned char* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
inline __m128i bytes_equal(__m128i v, unsigned char c) {
  return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(c)));
}
inline unsigned mask_of(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
inline __m128i stop_bytes(__m128i v) {
  return _mm_or_si128(bytes_equal(v, 0), bytes_equal(v, kEndOfText));
}
// LF ^ 0x07 is CR.
inline __m128i map_line_ends(__m128i v) {
  return _mm_xor_si128(v, _mm_and_si128(bytes_equal(v, kLf), _mm_set1_epi8(kLf ^ kCr)));
}

// 16 bytes of 0xFF, then 16 of zero: 16 bytes from kPrefix + 16 - n keep
// the first n bytes of a vector.
alignas(16) constexpr unsigned char kPrefix[2 * kBlock] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Drops from v the bytes whose bits are set in cr, the highest first so that
// the lower positions stay where they are: the bytes above each one move
// down by one. Returns how many it dropped; the last bytes of *v are then
// left over.
inline unsigned drop_bytes(__m128i* v, unsigned cr) {
  __m128i w = *v;
  unsigned dropped = 0;
  while (cr != 0) {
    const unsigned at = 31u - static_cast<unsigned>(__builtin_clz(cr));
    const __m128i low = load(kPrefix + kBlock - at);
    w = _mm_or_si128(_mm_and_si128(low, w), _mm_andnot_si128(low, _mm_srli_si128(w, 1)));
    cr &= ~(1u << at);
    ++dropped;
  }
  *v = w;
  return dropped;
}

// One vector, read already: written at to, CRs dropped; returns the bytes kept.
inline std::size_t put_block(unsigned char* to, __m128i v) {
  const unsigned cr = mask_of(bytes_equal(v, kCr));
  v = map_line_ends(v);
  const unsigned dropped = cr == 0 ? 0 : drop_bytes(&v, cr);
  store(to, v);
  return kBlock - dropped;
}

// Sixteen bytes at a time up to the vector holding a stop byte, then byte
// by byte.
inline void copy_blocks_sse2(unsigned char* data, std::size_t size, std::size_t* in,
                             std::size_t* out) {
  std::size_t from = *in;
  std::size_t to = *out;
  while (size - from >= kBlock) {
    const __m128i v = load(data + from);
    if (mask_of(stop_bytes(v)) != 0) break;
    to += put_block(data + to, v);
    from += kBlock;
  }
  *in = from;
  *out = to;
  copy_bytes(data, size, in, out);
}

void copy_text_sse2(unsigned char* data, std::size_t size, std::size_t* in, std::size_t* out) {
  std::size_t from = *in;
  std::size_t to = *out;
  while (size - from >= 4 * kBlock) {
    const __m128i v0 = load(data + from);
    const __m128i v1 = load(data + from + kBlock);
    const __m128i v2 = load(data + from + 2 * kBlock);
    const __m128i v3 = load(data + from + 3 * kBlock);
    const __m128i stop = _mm_or_si128(_mm_or_si128(stop_bytes(v0), stop_bytes(v1)),
                                      _mm_or_si128(stop_bytes(v2), stop_bytes(v3)));
    if (mask_of(stop) != 0) break;
    to += put_block(data + to, v0);
    to += put_block(data + to, v1);
    to += put_block(data + to, v2);
    to += put_block(data + to, v3);
    from += 4 * kBlock;
  }
  *in = from;
  *out = to;
  copy_blocks_sse2(data, size, in, out);
}

std::size_t find_line_end_sse2(const unsigned char* data, std::size_t from, std::size_t size) {
  while (size - from >= kBlock) {
    const __m128i v = load(data + from);
    const unsigned ends = mask_of(_mm_or_si128(bytes_equal(v, kLf), bytes_equal(v, kEndOfText)));
    if (ends != 0) return from + static_cast<unsigned>(__builtin_ctz(ends));
    from += kBlock;
  }
  while (from < size && !is_line_end(data[from])) ++from;
  return from;
}

#endif  // CORVANE_BODY_SSE2

#ifdef CORVANE_BODY_WIDE

// 32 bytes at a time; a vector holding a CR is done as its two halves.
__attribute__((target("avx2"))) void copy_text_avx2(unsigned char* data, std::size_t size,
                                                    std::size_t* in, std::size_t* out) {
  constexpr std::size_t kWide = 32;
  std::size_t from = *in;
  std::size_t to = *out;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i end_of_text = _mm256_set1_epi8(static_cast<char>(kEndOfText));
  const __m256i cr_byte = _mm256_set1_epi8(static_cast<char>(kCr));
  const __m256i lf_byte = _mm256_set1_epi8(static_cast<char>(kLf));
  const __m256i lf_to_cr = _mm256_set1_epi8(static_cast<char>(kLf ^ kCr));
  while (size - from >= 2 * kWide) {
    __m256i v[2];
    v[0] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + from));
    v[1] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + from + kWide));
    const __m256i stop = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v[0], zero), _mm256_cmpeq_epi8(v[0], end_of_text)),
        _mm256_or_si256(_mm256_cmpeq_epi8(v[1], zero), _mm256_cmpeq_epi8(v[1], end_of_text)));
    if (_mm256_movemask_epi8(stop) != 0) break;
    for (const __m256i& x : v) {
      const unsigned cr =
          static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, cr_byte)));
      const __m256i mapped =
          _mm256_xor_si256(x, _mm256_and_si256(_mm256_cmpeq_epi8(x, lf_byte), lf_to_cr));
      if (cr == 0) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(data + to), mapped);
        to += kWide;
        continue;
      }
      __m128i low = _mm256_castsi256_si128(mapped);
      __m128i high = _mm256_extracti128_si256(mapped, 1);
      const unsigned low_dropped = (cr & 0xFFFFu) == 0 ? 0 : drop_bytes(&low, cr & 0xFFFFu);
      const unsigned high_dropped = (cr >> 16) == 0 ? 0 : drop_bytes(&high, cr >> 16);
      store(data + to, low);
      to += kBlock - low_dropped;
      store(data + to, high);
      to += kBlock - high_dropped;
    }
    from += 2 * kWide;
  }
  *in = from;
  *out = to;
  copy_blocks_sse2(data, size, in, out);
}

// 64 bytes at a time, the CRs squeezed out by the byte compress.
__attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt"))) void copy_text_avx512(
    unsigned char* data, std::size_t size, std::size_t* in, std::size_t* out) {
  constexpr std::size_t kWide = 64;
  std::size_t from = *in;
  std::size_t to = *out;
  const __m512i zero = _mm512_setzero_si512();
  const __m512i end_of_text = _mm512_set1_epi8(static_cast<char>(kEndOfText));
  const __m512i cr_byte = _mm512_set1_epi8(static_cast<char>(kCr));
  const __m512i lf_byte = _mm512_set1_epi8(static_cast<char>(kLf));
  while (size - from >= 2 * kWide) {
    __m512i v[2];
    v[0] = _mm512_loadu_si512(data + from);
    v[1] = _mm512_loadu_si512(data + from + kWide);
    const __mmask64 stop =
        _mm512_cmpeq_epi8_mask(v[0], zero) | _mm512_cmpeq_epi8_mask(v[0], end_of_text) |
        _mm512_cmpeq_epi8_mask(v[1], zero) | _mm512_cmpeq_epi8_mask(v[1], end_of_text);
    if (stop != 0) break;
    for (const __m512i& x : v) {
      const __mmask64 keep = ~_mm512_cmpeq_epi8_mask(x, cr_byte);
      const __m512i mapped = _mm512_mask_mov_epi8(x, _mm512_cmpeq_epi8_mask(x, lf_byte), cr_byte);
      _mm512_storeu_si512(data + to, _mm512_maskz_compress_epi8(keep, mapped));
      to += static_cast<std::size_t>(_mm_popcnt_u64(keep));
    }
    from += 2 * kWide;
  }
  *in = from;
  *out = to;
  copy_blocks_sse2(data, size, in, out);
}

#endif  // CORVANE_BODY_WIDE

using CopyText = void (*)(unsigned char*, std::size_t, std::size_t*, std::size_t*);

CopyText copy_function(BodyCopy path) {
  switch (path) {
#ifdef CORVANE_BODY_SSE2
    case BodyCopy::kSse2:
      return copy_text_sse2;
#endif
#ifdef CORVANE_BODY_WIDE
    case BodyCopy::kAvx2:
      return copy_text_avx2;
    case BodyCopy::kAvx512:
      return copy_text_avx512;
#endif
    default:
      return copy_text_portable;
  }
}

std::size_t find_line_end(const unsigned char* data, std::size_t from, std::size_t size) {
#ifdef CORVANE_BODY_SSE2
  return find_line_end_sse2(data, from, size);
#else
  return find_line_end_portable(data, from, size);
#endif
}

}  // namespace

bool body_copy_available(BodyCopy path) {
  switch (path) {
    case BodyCopy::kPortable:
      return true;
#ifdef CORVANE_BODY_SSE2
    case BodyCopy::kSse2:
      return true;
#endif
#ifdef CORVANE_BODY_WIDE
    case BodyCopy::kAvx2:
      return CORVANE_CPU_HAS(AVX2, "avx2");
    case BodyCopy::kAvx512:
      return CORVANE_CPU_HAS(AVX512F, "avx512f") && CORVANE_CPU_HAS(AVX512BW, "avx512bw") &&
             CORVANE_CPU_HAS(AVX512_VBMI2, "avx512vbmi2") && CORVANE_CPU_HAS(POPCNT, "popcnt");
#endif
    default:
      return false;
  }
}

BodyCopy best_body_copy() {
  static const BodyCopy best = [] {
    for (const BodyCopy path : {BodyCopy::kAvx512, BodyCopy::kAvx2, BodyCopy::kSse2}) {
      if (body_copy_available(path)) return path;
    }
    return BodyCopy::kPortable;
  }();
  return best;
}

BodyFilter::BodyFilter() : copy_(copy_function(best_body_copy())) {}

BodyFilter::BodyFilter(BodyCopy path)
    : copy_(copy_function(body_copy_available(path) ? path : BodyCopy::kPortable)) {}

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
    copy_(bytes, size, &in, &out);
    if (in == size) break;
    if (bytes[in++] == kEndOfText) {
      ended_ = true;
      break;
    }
    // A zero byte: the rest of its line is dropped.
    dropping_ = true;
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

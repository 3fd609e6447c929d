// The conversion's ASCII scans one byte at a time, as it first had them:
// the model the vector and word-at-a-time scans must agree with.
#ifndef TESTS_UNIT_ASCII_SCAN_MODEL_H_
#define TESTS_UNIT_ASCII_SCAN_MODEL_H_

#include <cstddef>

#include "charset/ascii_scan.h"

namespace corvane_test {

inline bool model_is_ascii(char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; }

inline const char* model_skip(const char* p, const char* end) {
  while (p < end && model_is_ascii(*p)) ++p;
  return p;
}

inline const char* model_find_run(const char* p, const char* end) {
  while (p < end) {
    while (p < end && !model_is_ascii(*p)) ++p;
    const char* ascii_end = model_skip(p, end);
    if (static_cast<std::size_t>(ascii_end - p) >= corvane::kLongAsciiRun) return p;
    p = ascii_end;
  }
  return end;
}

inline unsigned long model_count(const char* p, const char* end) {
  unsigned long lines = 0;
  for (; p < end; ++p) lines += *p == '\r';
  return lines;
}

}  // namespace corvane_test

#endif  // TESTS_UNIT_ASCII_SCAN_MODEL_H_

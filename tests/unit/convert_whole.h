// What a converter makes of a whole text, for the tests and the fuzz
// targets that hold one converter up against another.
#ifndef TESTS_UNIT_CONVERT_WHOLE_H_
#define TESTS_UNIT_CONVERT_WHOLE_H_

#include <cstddef>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "platform/convert.h"

namespace corvane_test {

// Its output, how it stopped and where (bytes of the text taken), and the
// character it reports when it cannot hold one.
struct ConvertResult {
  std::string out;
  corvane::platform::ConvertStop stop = corvane::platform::ConvertStop::kDone;
  std::size_t at = 0;
  unsigned long code_point = 0;
  std::size_t length = 0;

  bool operator==(const ConvertResult& other) const {
    return out == other.out && stop == other.stop && at == other.at &&
           code_point == other.code_point && length == other.length;
  }
};

// For a failed comparison: the stop, where, the character, and the output
// in hexadecimal.
inline std::ostream& operator<<(std::ostream& os, const ConvertResult& r) {
  os << "stop " << static_cast<int>(r.stop) << " at " << r.at << " U+" << std::hex << r.code_point
     << std::dec << " length " << r.length << ", out";
  for (const char c : r.out) {
    char digits[4];
    std::snprintf(digits, sizeof digits, " %02X", static_cast<unsigned char>(c));
    os << digits;
  }
  return os;
}

// Converts text whole, through an output buffer of buffer_size bytes (a
// full buffer goes on with a fresh one), then finish() when all went in.
// The converter is reset before and after.
inline ConvertResult convert_whole(corvane::platform::Converter* converter, const std::string& text,
                                   std::size_t buffer_size = 256) {
  converter->reset();
  ConvertResult r;
  std::vector<char> buffer(buffer_size);
  const char* in = text.data();
  const char* in_end = in + text.size();
  corvane::platform::StopDetail detail;
  for (;;) {
    char* at = buffer.data();
    r.stop = converter->convert(&in, in_end, &at, buffer.data() + buffer.size(), &detail);
    r.out.append(buffer.data(), static_cast<std::size_t>(at - buffer.data()));
    if (r.stop != corvane::platform::ConvertStop::kOutputFull) break;
  }
  r.at = static_cast<std::size_t>(in - text.data());
  if (r.stop == corvane::platform::ConvertStop::kDone) {
    char* at = buffer.data();
    r.stop = converter->finish(&at, buffer.data() + buffer.size(), &detail);
    r.out.append(buffer.data(), static_cast<std::size_t>(at - buffer.data()));
  }
  if (r.stop == corvane::platform::ConvertStop::kCannotHold) {
    r.code_point = detail.code_point;
    r.length = detail.length;
  }
  converter->reset();
  return r;
}

}  // namespace corvane_test

#endif  // TESTS_UNIT_CONVERT_WHOLE_H_

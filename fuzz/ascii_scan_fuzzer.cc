// Fuzzes the conversion's ASCII scans differentially: every path this CPU
// can run (portable, SSE2) against a model that looks at one byte at a
// time, on a text and on a stretch of it drawn from the input. The long-run
// search, the skip over ASCII and the line count must agree exactly.
//
// Input: a mode byte, the stretch's ends and its offset in memory from the
// back, as FuzzedDataProvider hands them out; the rest is the text, taken
// as it is or, in run mode, each byte giving a run of 0 to 63 bytes
// (ASCII letters, CRs or bytes with the high bit), so that runs around the
// long run's length come often.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "charset/ascii_scan.h"
#include "fuzz/fuzz_support.h"
#include "tests/unit/ascii_scan_model.h"

namespace {

using corvane::AsciiScan;
using corvane::AsciiScanner;
using corvane_fuzz::check;
using corvane_test::model_count;
using corvane_test::model_find_run;
using corvane_test::model_skip;

std::string runs_of(const std::string& bytes) {
  std::string text;
  for (const char b : bytes) {
    const auto c = static_cast<unsigned char>(b);
    const std::size_t length = c & 0x3F;
    switch (c >> 6) {
      case 0:
        text.append(length, 'a');
        break;
      case 1:
        for (std::size_t i = 0; i < length; ++i) text += i % 3 == 0 ? '\r' : 'b';
        break;
      case 2:
        text.append(length, '\xD0');
        break;
      default:
        text.append(length, '\x8D');
    }
  }
  return text;
}

void check_stretch(const char* p, const char* end) {
  for (const AsciiScan path : {AsciiScan::kPortable, AsciiScan::kSse2}) {
    if (!corvane::ascii_scan_available(path)) continue;
    const AsciiScanner scan(path);
    check(scan.find_long_ascii_run(p, end) == model_find_run(p, end),
          "the long-run search differs from the byte-at-a-time model");
    check(scan.skip_ascii(p, end) == model_skip(p, end),
          "the ASCII skip differs from the byte-at-a-time model");
    check(scan.count_lines(p, end) == model_count(p, end),
          "the line count differs from the byte-at-a-time model");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane_fuzz::silence_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool run_mode = input.ConsumeBool();
  const std::size_t shift = input.ConsumeIntegralInRange<std::size_t>(0, 15);
  const std::size_t from = input.ConsumeIntegral<std::uint16_t>();
  const std::size_t to = input.ConsumeIntegral<std::uint16_t>();
  std::string bytes = input.ConsumeRemainingBytesAsString();
  const std::string text = run_mode ? runs_of(bytes) : bytes;
  // The text at each offset of a 16-byte block, for the loads.
  const std::string moved = std::string(shift, 'x') + text;
  const char* begin = moved.data() + shift;
  const char* end = begin + text.size();
  check_stretch(begin, end);
  const std::size_t a = from < text.size() ? from : text.size();
  const std::size_t b = to < text.size() ? to : text.size();
  check_stretch(begin + (a < b ? a : b), begin + (a < b ? b : a));
  return 0;
}

// Fuzzes the recoding table differentially: the input's bytes go, cut at a
// point drawn from the input and with an output buffer of a drawn size,
// through the table converter and through the host converter it stands in
// for, from UTF-8 or a single-byte set into a single-byte set. Output, how
// each stopped, where, and the character reported must be the same.
//
// Input: the text is taken from the front; the pair of sets, the cut and
// the buffer size from the back, as FuzzedDataProvider hands them out.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "charset/byte_table.h"
#include "charset/charset.h"
#include "fuzz/fuzz_support.h"
#include "platform/convert.h"
#include "tests/unit/convert_whole.h"

namespace {

using corvane::platform::Converter;
using corvane_fuzz::check;
using corvane_test::convert_whole;
using corvane_test::ConvertResult;

struct Pair {
  const char* from;  // -E names
  const char* to;    // -C identifiers
};

constexpr Pair kPairs[] = {
    {"UTF-8", "CP866"},  {"UTF-8", "CP437"},   {"UTF-8", "LATIN-1"}, {"UTF-8", "CP1252"},
    {"UTF-8", "GERMAN"}, {"UTF-8", "CP10000"}, {"CP866", "CP1251"},  {"LATIN-2", "CP852"},
    {"CP1252", "ASCII"}, {"KOI8-R", "CP866"},
};

struct Converters {
  std::unique_ptr<Converter> host;
  std::unique_ptr<Converter> table;
};

std::vector<Converters>& converters() {
  static std::vector<Converters> all = [] {
    std::vector<Converters> opened;
    for (const Pair& pair : kPairs) {
      const std::string from = corvane::host_charset_name(pair.from);
      const std::string to = corvane::host_charset_name(pair.to);
      const bool utf8 = from == corvane::host_charset_name("UTF-8");
      Converters c;
      c.host = corvane::platform::open_converter(from, to);
      check(c.host != nullptr, "the host lacks a pair the fuzzer uses");
      bool built = false;
      c.table = corvane::with_byte_table(corvane::platform::open_converter(from, to), from, to,
                                         utf8, &built);
      check(built, "no table for a pair of single-byte sets");
      opened.push_back(std::move(c));
    }
    return opened;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane_fuzz::silence_console();
  converters();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Converters& c = converters()[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kPairs) - 1)];
  // Room for the host's largest character, and a little more now and then.
  const std::size_t buffer_size = input.ConsumeIntegralInRange<std::size_t>(16, 300);
  const std::size_t cut = input.ConsumeIntegralInRange<std::size_t>(0, 4096);
  std::string text = input.ConsumeRemainingBytesAsString();
  if (cut < text.size()) text.resize(cut);

  const ConvertResult want = convert_whole(c.host.get(), text, buffer_size);
  const ConvertResult got = convert_whole(c.table.get(), text, buffer_size);
  check(got.out == want.out, "the table's output differs from the host's");
  check(got.stop == want.stop, "the table stops otherwise than the host");
  check(got.at == want.at, "the table stops at another byte than the host");
  check(got.code_point == want.code_point && got.length == want.length,
        "the table reports another character than the host");
  return 0;
}

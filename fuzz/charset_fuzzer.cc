// Fuzzes the body conversion differentially: the input's bytes go, in
// pieces of sizes drawn from the input, through Conversion::convert_body()
// (with its copy of ASCII runs around the converter and its carrying of
// characters cut by a piece), and the same bytes go whole through one
// iconv(3) call from the source set straight into the target. Both must
// succeed or fail together, and on success give the same bytes; a failure's
// line must lie within the text.
//
// Input: the text is taken from the front; the pair of sets and the piece
// sizes (0 to kMaxPiece) from the back, as FuzzedDataProvider hands them out.
#include <errno.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <iconv.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "fuzz/fuzz_support.h"

namespace {

using corvane_fuzz::check;

constexpr std::size_t kMaxPiece = 300;

struct Pair {
  const char* from;  // as -E takes it
  const char* to;    // a -C identifier
  const char* iconv_from;
  const char* iconv_to;
};

constexpr Pair kPairs[] = {
    {"UTF-8", "CP866", "UTF-8", "CP866"},         {"UTF-8", "UTF-8", "UTF-8", "UTF-8"},
    {"CP866", "UTF-8", "CP866", "UTF-8"},         {"UTF-8", "LATIN-1", "UTF-8", "ISO-8859-1"},
    {"SHIFT_JIS", "UTF-8", "SHIFT_JIS", "UTF-8"}, {"KOI8-R", "CP1251", "KOI8-R", "CP1251"},
    {"EUC-JP", "UTF-8", "EUC-JP", "UTF-8"},       {"UTF-8", "CP437", "UTF-8", "CP437"},
};

// One iconv(3) call over the whole text and the call that ends it; false
// for any failure, an incomplete end or an irreversible conversion.
bool iconv_whole(const Pair& pair, const std::string& text, std::string* out) {
  const iconv_t cd = iconv_open(pair.iconv_to, pair.iconv_from);
  check(cd != reinterpret_cast<iconv_t>(-1), "iconv cannot open a pair the fuzzer uses");
  std::vector<char> buffer(text.size() * 8 + 64);
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* at = buffer.data();
  std::size_t at_left = buffer.size();
  const std::size_t result = iconv(cd, &in, &in_left, &at, &at_left);
  bool ok = result == 0;
  if (ok) ok = iconv(cd, nullptr, nullptr, &at, &at_left) != static_cast<std::size_t>(-1);
  iconv_close(cd);
  out->assign(buffer.data(), static_cast<std::size_t>(at - buffer.data()));
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane_fuzz::silence_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const Pair& pair = kPairs[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kPairs) - 1)];
  std::string error;
  const std::unique_ptr<corvane::Conversion> conversion =
      corvane::Conversion::open(pair.from, pair.to, &error);
  check(conversion != nullptr, "a pair the fuzzer uses is refused");

  // The text as the body's rules leave it: no zero byte, no 0x1A, CR ends
  // a line and no LF remains.
  std::string text = input.ConsumeRandomLengthString(4096);
  text.erase(std::remove_if(text.begin(), text.end(),
                            [](char c) { return c == '\0' || c == '\x1a' || c == '\n'; }),
             text.end());

  std::string out;
  const corvane::ByteSink sink = [&out](const char* bytes, std::size_t length) {
    check(length <= corvane::Conversion::kBodyOutput, "a piece larger than promised");
    out.append(bytes, length);
  };
  bool ok = true;
  std::size_t at = 0;
  while (ok && at < text.size()) {
    std::size_t piece = input.ConsumeIntegralInRange<std::size_t>(0, kMaxPiece);
    if (input.remaining_bytes() == 0) piece = text.size() - at;
    piece = std::min(piece, text.size() - at);
    const std::unique_ptr<char[]> copy(new char[piece + 1]);
    std::copy(text.data() + at, text.data() + at + piece, copy.get());
    ok = conversion->convert_body(copy.get(), piece, sink, &error);
    at += piece;
  }
  if (ok) ok = conversion->finish_body(sink, &error);

  std::string want;
  const bool want_ok = iconv_whole(pair, text, &want);
  check(ok == want_ok, "convert_body() and iconv disagree on whether the text converts");
  if (ok) check(out == want, "convert_body() and iconv give different bytes");
  if (!ok) {
    const std::size_t line_at = error.find("body line ");
    check(line_at != std::string::npos, "a body failure that names no line");
    const unsigned long line = std::strtoul(error.c_str() + line_at + 10, nullptr, 10);
    const auto lines = static_cast<unsigned long>(std::count(text.begin(), text.end(), '\r'));
    check(line >= 1 && line <= lines + 1, "a failure on a line the text does not have");
  }
  return 0;
}

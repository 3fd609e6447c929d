// The converter on Windows: MultiByteToWideChar and WideCharToMultiByte,
// in two steps through UTF-16. The first step is asked to fail on bytes
// that are no character (MB_ERR_INVALID_CHARS), the second never to take a
// look-alike (WC_NO_BEST_FIT_CHARS) and to say when it would write the
// default character. Neither call keeps state between calls, so the
// characters are counted out here: a call is only given whole characters,
// and a character cut short at the end of the input is left for the next.
// Code pages with characters longer than two bytes, other than UTF-8 (the
// stateful ISO-2022 ones, GB18030), are not offered.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/convert.h"

namespace corvane {
namespace platform {
namespace {

constexpr unsigned kUtf8 = CP_UTF8;
constexpr std::size_t kWideUnits = 8192;
constexpr std::size_t kMaxCharBytes = 16;

// The code page named by text, a decimal number, or 0.
unsigned code_page_of(const std::string& text) {
  if (text.empty() || text.size() > 5) return 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
}

class CodePageConverter : public Converter {
 public:
  CodePageConverter(unsigned from, unsigned to, bool from_double_byte)
      : from_(from), to_(to), from_double_byte_(from_double_byte) {}

  ConvertStop convert(const char** in, const char* in_end, char** out, char* out_end,
                      StopDetail* detail) override {
    while (*in < in_end) {
      const std::size_t room = static_cast<std::size_t>(out_end - *out);
      if (room < kMaxCharBytes) return ConvertStop::kOutputFull;
      std::size_t chars =
          room / kMaxCharBytes < kWideUnits / 2 ? room / kMaxCharBytes : kWideUnits / 2;
      // Whole characters only.
      const char* end = *in;
      bool cut_short = false;
      for (; chars > 0 && end < in_end; --chars) {
        const std::size_t length = char_length(end);
        if (static_cast<std::size_t>(in_end - end) < length) {
          cut_short = true;
          break;
        }
        end += length;
      }
      if (end > *in) {
        const ConvertStop stop = convert_whole(in, end, out, out_end, detail);
        if (stop != ConvertStop::kDone) return stop;
      }
      if (cut_short) return ConvertStop::kIncomplete;
    }
    return ConvertStop::kDone;
  }

  ConvertStop finish(char**, char*, StopDetail*) override { return ConvertStop::kDone; }
  void reset() override {}

 private:
  std::size_t char_length(const char* p) const {
    const unsigned char lead = static_cast<unsigned char>(*p);
    if (from_ == kUtf8) {
      if (lead >= 0xF0 && lead <= 0xF4) return 4;
      if (lead >= 0xE0 && lead <= 0xEF) return 3;
      if (lead >= 0xC2 && lead <= 0xDF) return 2;
      return 1;
    }
    if (from_double_byte_ && IsDBCSLeadByteEx(from_, lead)) return 2;
    return 1;
  }

  // Decodes [begin, end) into wide_; returns the count of units, or -1.
  int decode(const char* begin, const char* end) {
    return MultiByteToWideChar(from_, MB_ERR_INVALID_CHARS, begin, static_cast<int>(end - begin),
                               wide_, static_cast<int>(kWideUnits));
  }

  // Encodes wide_[0, units) into [out, out_end); returns the count of
  // bytes, or -1 when a character has no place in the target.
  int encode(int units, char* out, char* out_end) {
    if (to_ == kUtf8) {
      const int written = WideCharToMultiByte(to_, WC_ERR_INVALID_CHARS, wide_, units, out,
                                              static_cast<int>(out_end - out), nullptr, nullptr);
      return written > 0 ? written : -1;
    }
    BOOL used_default = FALSE;
    const int written =
        WideCharToMultiByte(to_, WC_NO_BEST_FIT_CHARS, wide_, units, out,
                            static_cast<int>(out_end - out), nullptr, &used_default);
    return written > 0 && !used_default ? written : -1;
  }

  // [*in, end) holds whole characters and fits the output.
  ConvertStop convert_whole(const char** in, const char* end, char** out, char* out_end,
                            StopDetail* detail) {
    const int units = decode(*in, end);
    if (units > 0) {
      const int written = encode(units, *out, out_end);
      if (written > 0) {
        *in = end;
        *out += written;
        return ConvertStop::kDone;
      }
    }
    // A failure somewhere: one character at a time, to stop at it.
    while (*in < end) {
      const std::size_t length = char_length(*in);
      const int one = decode(*in, *in + length);
      if (one <= 0) return ConvertStop::kInvalidInput;
      const int written = encode(one, *out, out_end);
      if (written <= 0) {
        unsigned long code = wide_[0];
        if (one == 2 && code >= 0xD800 && code < 0xDC00) {
          code =
              0x10000 + ((code - 0xD800) << 10) + (static_cast<unsigned long>(wide_[1]) - 0xDC00);
        }
        detail->code_point = code;
        detail->length = length < kStopBytes ? length : kStopBytes;
        std::memcpy(detail->bytes, *in, detail->length);
        return ConvertStop::kCannotHold;
      }
      *in += length;
      *out += written;
    }
    return ConvertStop::kDone;
  }

  unsigned from_;
  unsigned to_;
  bool from_double_byte_;
  wchar_t wide_[kWideUnits];
};

// Whether the code page can be converted here, and whether its characters
// take up to two bytes.
bool usable(unsigned code_page, bool* double_byte) {
  *double_byte = false;
  if (code_page == kUtf8) return true;
  CPINFO info;
  if (code_page == 0 || !IsValidCodePage(code_page) || !GetCPInfo(code_page, &info)) return false;
  if (info.MaxCharSize > 2) return false;
  *double_byte = info.MaxCharSize == 2;
  return true;
}

}  // namespace

ConverterNaming converter_naming() { return ConverterNaming::kCodePages; }

std::unique_ptr<Converter> open_converter(const std::string& from, const std::string& to) {
  const unsigned from_page = code_page_of(from);
  const unsigned to_page = code_page_of(to);
  bool from_double = false;
  bool to_double = false;
  if (!usable(from_page, &from_double) || !usable(to_page, &to_double)) return nullptr;
  return std::make_unique<CodePageConverter>(from_page, to_page, from_double);
}

}  // namespace platform
}  // namespace corvane

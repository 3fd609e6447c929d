// The converter on POSIX: the C library's iconv, in two steps through
// UTF-32 in the machine's byte order. A failure of the first step is input
// that is no character of the source set, one of the second a character
// the target has no place for. iconv's count of irreversible conversions
// counts as the second failure too: such a character was replaced.
#include <errno.h>
#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/convert.h"

namespace corvane {
namespace platform {
namespace {

constexpr std::size_t kWideUnits = 8192;  // code points per step
constexpr std::size_t kUnit = 4;          // bytes of one UTF-32 code point
// The most bytes one character takes in any target set, shift sequences
// included; a step converts no more characters than the output can hold
// at this size, so the second step never runs out of room halfway.
constexpr std::size_t kMaxCharBytes = 16;

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// Where wchar_t holds ISO 10646 code points in 32 bits (the GNU C library,
// musl), "WCHAR_T" is the C library's own form and costs one step less
// than the named UTF-32 forms, when its iconv knows the name; elsewhere
// UTF-32 in the machine's byte order.
const char* utf32_name() {
  const std::uint32_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1 ? "UTF-32LE" : "UTF-32BE";
}

const char* find_wide_name() {
#if defined(__STDC_ISO_10646__)
  if (sizeof(wchar_t) == kUnit) {
    const iconv_t cd = iconv_open("WCHAR_T", "UTF-8");
    if (cd != kNoConverter) {
      iconv_close(cd);
      return "WCHAR_T";
    }
  }
#endif
  return utf32_name();
}

const char* wide_name() {
  static const char* const name = find_wide_name();
  return name;
}

class Descriptor {
 public:
  Descriptor(const std::string& to, const std::string& from)
      : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Descriptor() {
    if (cd_ != kNoConverter) iconv_close(cd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  bool ok() const { return cd_ != kNoConverter; }
  // iconv(3) itself: (size_t)-1 with errno set, or the count of
  // irreversible conversions.
  std::size_t run(char** in, std::size_t* in_left, char** out, std::size_t* out_left) {
    return iconv(cd_, in, in_left, out, out_left);
  }
  void reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

 private:
  iconv_t cd_;
};

constexpr std::size_t kFailed = static_cast<std::size_t>(-1);

class IconvConverter : public Converter {
 public:
  IconvConverter(const std::string& from, const std::string& to)
      : from_(from), to_(to), to_wide_(wide_name(), from), from_wide_(to, wide_name()) {}

  bool ok() const { return to_wide_.ok() && from_wide_.ok(); }

  ConvertStop convert(const char** in, const char* in_end, char** out, char* out_end,
                      StopDetail* detail) override {
    while (*in < in_end) {
      const std::size_t room = static_cast<std::size_t>(out_end - *out);
      if (room < kMaxCharBytes) return ConvertStop::kOutputFull;
      const std::size_t units =
          room / kMaxCharBytes < kWideUnits ? room / kMaxCharBytes : kWideUnits;
      const char* batch = *in;
      char* source = const_cast<char*>(*in);
      std::size_t source_left = static_cast<std::size_t>(in_end - *in);
      char* wide_end = wide_;
      std::size_t wide_left = units * kUnit;
      errno = 0;
      const std::size_t decoded = to_wide_.run(&source, &source_left, &wide_end, &wide_left);
      const int decode_error = decoded == kFailed ? errno : 0;

      char* wide = wide_;
      std::size_t wide_size = static_cast<std::size_t>(wide_end - wide_);
      char* target = *out;
      std::size_t target_left = room;
      errno = 0;
      const std::size_t encoded = from_wide_.run(&wide, &wide_size, &target, &target_left);
      if (encoded == kFailed && errno == E2BIG) {
        // A target whose characters are longer than kMaxCharBytes: what
        // fitted is kept, the rest is input again.
        *in = position_of(batch, in_end, static_cast<std::size_t>(wide - wide_) / kUnit);
        *out = target;
        return ConvertStop::kOutputFull;
      }
      if (encoded != 0) {
        // EILSEQ stops at the character; an irreversible conversion is
        // somewhere in the batch and is looked for one character at a time.
        const std::size_t index = encoded == kFailed
                                      ? static_cast<std::size_t>(wide - wide_) / kUnit
                                      : first_irreversible(wide_end);
        detail->code_point = unit_at(index);
        *in = position_of(batch, in_end, index);
        detail->length = static_cast<std::size_t>(position_of(*in, in_end, 1) - *in);
        *out = target;
        return ConvertStop::kCannotHold;
      }
      *out = target;
      *in = source;
      if (decoded != kFailed && decoded > 0) {
        *in = position_of(batch, in_end, first_irreversible_input(batch, source));
        return ConvertStop::kInvalidInput;
      }
      if (decode_error == EILSEQ) return ConvertStop::kInvalidInput;
      if (decode_error == EINVAL) return ConvertStop::kIncomplete;
      // E2BIG: the UTF-32 buffer is full; go on with the next batch.
    }
    return ConvertStop::kDone;
  }

  ConvertStop finish(char** out, char* out_end) override {
    char* target = *out;
    std::size_t target_left = static_cast<std::size_t>(out_end - *out);
    if (from_wide_.run(nullptr, nullptr, &target, &target_left) == kFailed) {
      return ConvertStop::kOutputFull;
    }
    *out = target;
    to_wide_.reset();
    return ConvertStop::kDone;
  }

  void reset() override {
    to_wide_.reset();
    from_wide_.reset();
  }

 private:
  unsigned long unit_at(std::size_t index) const {
    std::uint32_t unit;
    std::memcpy(&unit, wide_ + index * kUnit, kUnit);
    return unit;
  }

  // The index of the first code point of wide_[0, end) that the target
  // set takes only irreversibly.
  std::size_t first_irreversible(const char* end) {
    Descriptor probe(to_, wide_name());
    std::size_t index = 0;
    for (const char* p = wide_; p < end; p += kUnit, ++index) {
      char* unit = const_cast<char*>(p);
      std::size_t unit_left = kUnit;
      char bytes[kMaxCharBytes * 4];
      char* target = bytes;
      std::size_t target_left = sizeof bytes;
      if (probe.run(&unit, &unit_left, &target, &target_left) != 0) return index;
    }
    return index;
  }

  // The index of the first character of [begin, end) that decodes only
  // irreversibly.
  std::size_t first_irreversible_input(const char* begin, const char* end) {
    Descriptor probe(wide_name(), from_);
    char* source = const_cast<char*>(begin);
    std::size_t source_left = static_cast<std::size_t>(end - begin);
    for (std::size_t index = 0; source_left > 0; ++index) {
      char unit[kUnit];
      char* target = unit;
      std::size_t target_left = kUnit;
      const std::size_t result = probe.run(&source, &source_left, &target, &target_left);
      if (result != kFailed && result > 0) return index;
      if (result == kFailed && errno != E2BIG) return index;
    }
    return 0;
  }

  // Where the index-th character of the input from begin starts: the input
  // decoded once more, one character at a time.
  const char* position_of(const char* begin, const char* end, std::size_t index) {
    Descriptor probe(wide_name(), from_);
    char* source = const_cast<char*>(begin);
    std::size_t source_left = static_cast<std::size_t>(end - begin);
    for (std::size_t i = 0; i < index && source_left > 0; ++i) {
      char unit[kUnit];
      char* target = unit;
      std::size_t target_left = kUnit;
      if (probe.run(&source, &source_left, &target, &target_left) == kFailed && errno != E2BIG) {
        break;
      }
    }
    return source;
  }

  std::string from_;
  std::string to_;
  Descriptor to_wide_;
  Descriptor from_wide_;
  alignas(kUnit) char wide_[kWideUnits * kUnit];
};

}  // namespace

ConverterNaming converter_naming() { return ConverterNaming::kIconv; }

std::unique_ptr<Converter> open_converter(const std::string& from, const std::string& to) {
  auto converter = std::make_unique<IconvConverter>(from, to);
  if (!converter->ok()) return nullptr;
  return converter;
}

}  // namespace platform
}  // namespace corvane

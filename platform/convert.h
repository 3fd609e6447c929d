// The host's character-set converter: iconv on POSIX, the code-page calls
// on Windows. A mechanism only: it converts bytes from one set into another
// and says why it stopped. Which names a user may give, what a failure
// means and what to tell the user live in charset/.
//
// Both implementations go through the host's wide form (UTF-32 with iconv,
// UTF-16 on Windows), which tells the two failures apart: bytes that are no
// character of the source set, and a character the target set has no
// place for. No implementation ever substitutes a character.
#ifndef PLATFORM_CONVERT_H_
#define PLATFORM_CONVERT_H_

#include <cstddef>
#include <memory>
#include <string>

namespace corvane {
namespace platform {

// How the host names character sets: iconv names ("ISO-8859-1", "CP866")
// or Windows code page numbers written in decimal ("28591", "866").
enum class ConverterNaming { kIconv, kCodePages };
ConverterNaming converter_naming();

// Why convert() stopped.
enum class ConvertStop {
  kDone,          // all input converted
  kInvalidInput,  // *in points at bytes that are no character of the source set
  kIncomplete,    // *in points at the start of a character that the input cuts short
  kCannotHold,    // *in points at a character that the target set has no place for
  kOutputFull,    // the output space ran out; *in points at what is left
};

// The most bytes of one character of any source set that StopDetail keeps.
constexpr std::size_t kStopBytes = 16;

// The character that convert() or finish() stopped at with kCannotHold.
struct StopDetail {
  unsigned long code_point = 0;  // its Unicode scalar value
  std::size_t length = 0;        // how many of its bytes in the source set are in bytes
  char bytes[kStopBytes] = {};   // them; the character may have come in an earlier call
};

class Converter {
 public:
  virtual ~Converter() = default;

  // Converts from [*in, in_end) into [*out, out_end), moving both pointers
  // past what was converted and written. A character is converted whole or
  // not at all; the conversion is the same however the text is split into
  // calls. Some decoders hold the last character back until the next one
  // shows whether it is a combining mark; finish() gives it out. For
  // kCannotHold, *detail gets the character, which starts at *in, or before
  // the input when it was held back from an earlier call (*in is then where
  // the input began). With less than 128 bytes of output room it may
  // stop with kOutputFull before converting anything.
  virtual ConvertStop convert(const char** in, const char* in_end, char** out, char* out_end,
                              StopDetail* detail) = 0;

  // Ends a text: converts the character the decoder holds back, if any,
  // then writes what ends the target set's shift state, and returns to the
  // initial state. kDone; kOutputFull with nothing written; or kCannotHold
  // with *detail when the target has no place for the held character.
  virtual ConvertStop finish(char** out, char* out_end, StopDetail* detail) = 0;

  // Forgets any state: the next convert() starts afresh.
  virtual void reset() = 0;
};

// A converter from the set named from into the set named to, both in the
// host's naming; nullptr when the host cannot convert between them.
std::unique_ptr<Converter> open_converter(const std::string& from, const std::string& to);

}  // namespace platform
}  // namespace corvane

#endif  // PLATFORM_CONVERT_H_

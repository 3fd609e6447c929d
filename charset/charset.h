// Conversion between character sets, for the option texts and the body
// stream: the text is given in one set (-E) and written in another (-C).
//
// A conversion never alters a message silently: a byte sequence that is no
// character of the source set, and a character the target set cannot hold,
// are errors, each reported by result with a one-line message that names
// where the text came from ("-S", "body line 3") and the character, escaped
// ("\xE2\x82\xAC") with its code point where it has one ("U+20AC"). The
// caller ends the run with it.
//
// Only sets in which CR, LF, NUL and 0x1A are those single bytes both ways
// are accepted, so the body's line rules can work on the source bytes
// before conversion. The converter itself is the host's (platform/convert.h),
// or, into a single-byte set, a table of the host converter's own results
// that hands it whatever the table does not hold (charset/byte_table.h).
#ifndef CHARSET_CHARSET_H_
#define CHARSET_CHARSET_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "charset/ascii_scan.h"

namespace corvane {
namespace platform {
class Converter;
struct StopDetail;
}  // namespace platform

// The host converter's name for name, a -C identifier or one of its
// aliases (message/kludges.h) or else a name of the host's own: "LATIN-1"
// gives "ISO-8859-1" (iconv) or "28591" (Windows code pages); a name the
// table does not know comes back as it stands.
std::string host_charset_name(const std::string& name);

// Cuts text to at most limit bytes; with utf8, the cut moves back to the
// start of the character it would split.
std::string cut_text(const std::string& text, std::size_t limit, bool utf8);

// Receives converted bytes.
using ByteSink = std::function<void(const char* data, std::size_t size)>;

// One checked conversion from the set a run's text is given in into the
// set it is written in. Holds the host converter and fixed-size buffers.
class Conversion {
 public:
  // Opens the conversion from from_name (as the user gave -E) into to_name
  // (a -C identifier). Returns nullptr with a one-line message in *error
  // when the host cannot convert between the two, or when either set does
  // not keep CR, LF, NUL and 0x1A as those single bytes.
  static std::unique_ptr<Conversion> open(const std::string& from_name, const std::string& to_name,
                                          std::string* error);
  ~Conversion();
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;

  // Converts the whole text of the option written as where ("-S") into
  // *out. Returns false with the message in *error.
  bool convert_text(const std::string& text, const char* where, std::string* out,
                    std::string* error);

  // Converts the body, given piece by piece as packet text in the source
  // set (the body's line rules already applied: lines end in CR), and hands
  // the result to sink in pieces of at most kBodyOutput bytes. A character
  // split between two pieces is carried over to the next. Lines are
  // counted for the messages from the first piece on. Returns false with
  // the message in *error; sink may have received part of the body then.
  bool convert_body(const char* text, std::size_t size, const ByteSink& sink, std::string* error);

  // Ends the body: a character left incomplete is invalid input; what ends
  // the target's shift state and what is still buffered go to sink.
  bool finish_body(const ByteSink& sink, std::string* error);

  // Whether plain ASCII runs of the body are copied without the converter:
  // both sets hold ASCII as itself, and in the source set an ASCII byte is
  // never part of a longer character.
  bool ascii_fast_path() const { return ascii_fast_; }

  static constexpr std::size_t kBodyOutput = 128 * 1024;
  // The most bytes of an incomplete character carried over between pieces.
  static constexpr std::size_t kCarryMax = 16;

 private:
  Conversion(std::unique_ptr<platform::Converter> converter, std::string from_name,
             std::string to_name);
  // Converts [begin, end) and counts its lines. Sets *stopped to end, or
  // to the start of an incomplete character that runs to end.
  bool convert_span(const char* begin, const char* end, const ByteSink& sink, std::string* error,
                    const char** stopped);
  // The same through the converter alone; an incomplete character is
  // invalid input unless it runs to end and ends_piece.
  bool convert_run(const char* begin, const char* end, bool ends_piece, const ByteSink& sink,
                   std::string* error, const char** stopped);
  // The message of a failure at at, in the text counted from begin.
  std::string where(const char* begin, const char* at) const;
  void emit(const char* data, std::size_t size, const ByteSink& sink);
  void flush(const ByteSink& sink);
  // Ends a text or a run before copied ASCII: converts what the decoder
  // holds back and writes what returns the target to its initial shift
  // state. Returns false with the message in *error.
  bool end_text(const ByteSink& sink, std::string* error);
  std::string cannot_hold(const platform::StopDetail& detail, const std::string& place) const;

  std::unique_ptr<platform::Converter> converter_;
  AsciiScanner scan_;  // finds the ASCII runs copied around the converter, counts lines
  std::string from_name_;
  std::string to_name_;
  bool ascii_fast_ = false;
  bool shifted_ = false;            // the converter may have left the target's initial state
  std::unique_ptr<char[]> output_;  // kBodyOutput bytes
  std::size_t output_size_ = 0;
  char carry_[2 * kCarryMax];  // an incomplete character, then what completes it
  std::size_t carry_size_ = 0;
  const char* option_ = nullptr;  // the option converted, or nullptr for the body
  unsigned long line_ = 1;        // the body line that the next byte is on
};

}  // namespace corvane

#endif  // CHARSET_CHARSET_H_

// Console diagnostics and the one way a run ends early.
//
// Every diagnostic is one line on standard error: the message exactly as
// given, then a line feed, with no prefix. fatal_error() prints at the point
// of failure and then throws FatalError, which main() catches and turns into
// the exit status; objects that own unfinished work (the temporary packet
// file) clean up while the exception unwinds. Tests and fuzzers catch
// FatalError to call the scanners in-process.
//
// A message that shows text the user gave (an option value, a file name)
// passes it through printable(), so that the diagnostic stays one line.
#ifndef BASE_CONSOLE_H_
#define BASE_CONSOLE_H_

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Exit statuses of the tool.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 254;
// Nothing was posted because a lock stayed taken (a mailer's session on the
// link, another run's serial record): the same run may succeed later. The
// value is EX_TEMPFAIL of sysexits.h, which mail programs retry on.
constexpr int kExitTryAgain = 75;

// Thrown by fatal_error() after its message has been written.
struct FatalError {
  int status;
};

// A diagnostic after which the run goes on.
void warning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the diagnostic, then throws FatalError{status}. Never returns.
[[noreturn]] void fatal_error(int status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// As fatal_error(), for a message that shows one text the user gave: the
// message is before, then text through printable(), then after. Where the
// run knows the text in UTF-8 (text_utf8: it was given in the -E set, or
// typed on a wide command line), a Windows console shows it from that;
// redirected, the message's bytes are those of text. Never returns.
[[noreturn]] void fatal_error_with_text(int status, const std::string& before,
                                        const std::string& text,
                                        const std::optional<std::string>& text_utf8,
                                        const std::string& after = "");

// While an ErrorPlace lives, fatal_error() ends its message with " in " and
// the place, such as "links/a.rsp, line 3" (already printable): it marks the
// handling of one option read from a file. The innermost place counts; an
// empty place adds nothing.
class ErrorPlace {
 public:
  explicit ErrorPlace(std::string place);
  ~ErrorPlace();
  ErrorPlace(const ErrorPlace&) = delete;
  ErrorPlace& operator=(const ErrorPlace&) = delete;

 private:
  friend void fatal_error(int status, const char* format, ...);
  friend std::string error_place();
  std::string place_;
  ErrorPlace* outer_;
};

// The innermost live place, or "" when none lives.
std::string error_place();

// Whether c is a control byte: a code below 0x20, or 0x7F. Bytes from 0x80
// up are text in some code page and are not control bytes.
bool is_control(char c);

// Returns text with every control byte written as an escape: "\t", "\n" and
// "\r" for those three, "\xHH" (two upper-case hex digits) for the others.
// Everything else, the backslash included, is copied unchanged, so text
// without control bytes comes back exactly as it was.
std::string printable(std::string_view text);

}  // namespace corvane

#endif  // BASE_CONSOLE_H_

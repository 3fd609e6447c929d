// What only the Windows build has, for its entry point and for the tests
// that run under Windows (or Wine): the conversion of an argument to the
// ANSI code page, the path that the wide file API is given, and the rules
// of the console, the system's start and TZ, as functions a test can call
// with answers of its own.
#ifndef PLATFORM_WIN32_H_
#define PLATFORM_WIN32_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/long_path.h"
#include "platform/platform.h"

namespace corvane {
namespace platform {

// Converts wide, a null-terminated UTF-16 argument, to code_page, with no
// "best fit" look-alikes: a character that code_page has no byte sequence
// for, or a lone surrogate, makes it return false with *unmapped set to
// the first such character (a code point; a lone surrogate as itself) and
// *narrow holding a lossy form. For UTF-8 (CP_UTF8), only a lone surrogate
// fails.
bool narrow_argument(const wchar_t* wide, unsigned code_page, std::string* narrow,
                     std::uint32_t* unmapped);

// The UTF-16 form of path, a name in the ANSI code page, as the file calls
// hand it to the system: with the "\\?\" prefix when it is longer than
// limit (platform/long_path.h). EILSEQ when path is not text in the ANSI
// code page.
Error system_path(const std::string& path, std::wstring* wide, std::size_t limit = kMaxPlainPath);

// Whether the system takes path, in its system form, for a device ("COM1",
// "C:\FTN\NUL" on the systems that reserve the names in every directory,
// "\\.\COM1"): its absolute form is "\\.\" and a name with no separator.
bool names_a_device(const std::wstring& path);

// The moment this system started, for the busy-lock rule, in FILETIME
// ticks (100 ns since 1601) of the clock: the clock's now less the tick
// count (milliseconds since the cold boot, sleep and hibernation
// included), moved on to the last wake (wake_ticks, the interrupt time in
// 100 ns ticks since that boot at which the system last woke, 0 for none).
// A boot with Fast Startup is a wake from hibernation and keeps the tick
// count of the cold boot before it, so that without the wake a lock left
// by the run that the shutdown ended would never be older than the start.
// A wake from sleep counts as a start too: a lock whose process still
// runs is kept by its process id. A wake_ticks beyond the tick count is
// ignored.
std::int64_t system_start(std::int64_t now_ticks, std::uint64_t tick_count_ms,
                          std::uint64_t wake_ticks);

// Whether the C runtime takes tz, a value of TZ, as it is: a zone name of
// three letters, an offset west of UTC in hours ("-3", "+05:30", "8"),
// and, after an offset, the name of the daylight-saving zone, three
// letters or more ("MSK-3", "EST5EDT", "UTC"). Anything else it would take
// for UTC, or for a zone with daylight-saving time: a zone name such as
// "Europe/Moscow", a quoted name ("<+03>-3") or the rules of a POSIX zone
// ("CET-1CEST,M3.5.0,M10.5.0/3", whose dates it does not read).
bool runtime_understands_tz(const std::string& tz);

// text, bytes of code_page, as write_standard_error() shows it at a
// console: each character as itself (a byte that is no character of
// code_page as U+FFFD), each "\n" as "\r\n".
std::wstring console_text(const std::string& text, unsigned code_page);

// text as write_standard_error() shows it at a console: each piece from
// its UTF-8 form when it has one, else from its bytes, bytes of code_page.
std::wstring console_text(const std::vector<ShownPiece>& text, unsigned code_page);

// What the console control handler does with an event.
enum class ConsoleEventAction {
  kEndRun,  // removes what the run made and ends it, unless it is done
  kIgnore,  // the run goes on
  kPassOn,  // not this handler's: the next one, or the system's, has it
};

// The action for event (CTRL_C_EVENT ... CTRL_SHUTDOWN_EVENT) in a process
// that runs in the services' session (0) or not. Ctrl-C, Ctrl-Break, the
// console closed and shutdown end the run, within the seconds that the
// system gives the handler; so does a logoff, but in the services' session,
// where every user's logoff reaches a console process, and none is its own.
ConsoleEventAction console_event_action(unsigned long event, bool services_session);

// What one ReadFile() of standard input came to: whether it succeeded, the
// count it read, and GetLastError() after it (0 when the call set none).
struct InputRead {
  bool ok = false;
  unsigned long got = 0;
  unsigned long code = 0;
};

// The calls read_input() makes on standard input, so that a test can play
// a console's part.
struct InputCalls {
  bool console = false;  // the input is a console (GetConsoleMode() succeeds)
  std::function<InputRead(char* buffer, unsigned long size)> read;
};

// Reads as read_input() does, through calls: the count, 0 at the end of
// the input, or -1 with *error set. At a console a line that starts with
// Ctrl-Z ends the input: ReadFile() reads it into the buffer and then
// reports 0 bytes. Ctrl-C and Ctrl-Break end the read with 0 bytes too,
// with nothing in the buffer (and ERROR_OPERATION_ABORTED as the last
// error on Windows), while the control handler runs later on a thread of
// its own, or, under Wine, not at all. So an empty console read whose
// buffer does not start with Ctrl-Z, or one that failed (aborted, or the
// console closed), is no end: *interrupted is set, *error is EINTR and -1
// is returned, and the caller must not take what it read for the whole
// input.
long read_input_through(const InputCalls& calls, char* buffer, std::size_t size, Error* error,
                        bool* interrupted);

}  // namespace platform
}  // namespace corvane

#endif  // PLATFORM_WIN32_H_

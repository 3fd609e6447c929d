// Console diagnostics and the one way a run ends early.
//
// Every diagnostic is one line on standard error: the message exactly as
// given, then a line feed, with no prefix. fatal_error() prints at the point
// of failure and then throws FatalError, which main() catches and turns into
// the exit status; objects that own unfinished work (the temporary packet
// file) clean up while the exception unwinds. Tests and fuzzers catch
// FatalError to call the scanners in-process.
#ifndef BASE_CONSOLE_H_
#define BASE_CONSOLE_H_

#include <cstdio>

// The format-check archetype of the diagnostics: the C library's printf.
// MinGW's C++ runtime uses MinGW's own printf, with the C99 formats (%zu),
// where a plain "printf" attribute would check the older Microsoft ones.
#ifdef __MINGW_PRINTF_FORMAT
#define CORVANE_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define CORVANE_PRINTF_FORMAT printf
#endif

namespace corvane {

// Exit statuses of the tool.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 254;

// Thrown by fatal_error() after its message has been written.
struct FatalError {
  int status;
};

// Writes the formatted text and "\n" to standard error.
void console_message(const char* format, ...) __attribute__((format(CORVANE_PRINTF_FORMAT, 1, 2)));

// A diagnostic after which the run goes on.
void warning(const char* format, ...) __attribute__((format(CORVANE_PRINTF_FORMAT, 1, 2)));

// Writes the diagnostic, then throws FatalError{status}. Never returns.
[[noreturn]] void fatal_error(int status, const char* format, ...)
    __attribute__((format(CORVANE_PRINTF_FORMAT, 2, 3)));

}  // namespace corvane

#endif  // BASE_CONSOLE_H_

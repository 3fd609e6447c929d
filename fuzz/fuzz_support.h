// Shared pieces of the fuzz targets: a quiet console, a hard check that
// reports on the real standard error, an option handler that checks what
// the scanners hand it, and the in-memory packet text built from settings.
//
// A target treats corvane::FatalError as a normal end of its input: the
// tool's own diagnostics are expected results, not findings.
#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>

#include "options/options.h"

namespace corvane_fuzz {

// Sends the tool's diagnostics to /dev/null and keeps the real standard
// error for the fuzzer and for check(). Call once, from
// LLVMFuzzerInitialize.
void silence_console();

// Aborts with a report naming what when condition is false.
void check(bool condition, const char* what);

// The handler the scanners call in the tool, behind checks of the scanner
// contract: the letter is upper-cased, a value comes exactly with the value
// letters, and neither letter nor value is one of the bytes in
// extra_forbidden (those the scanner must remove; nullptr for none).
corvane::OptionHandler checked_handler(corvane::Settings* settings, const char* extra_forbidden);

// When settings hold both packet addresses, makes their message record and
// builds the whole packet text but the body in memory, as a run would, and
// checks its fixed sizes and limits.
void build_packet_text(const corvane::Settings& settings);

}  // namespace corvane_fuzz

#endif  // FUZZ_FUZZ_SUPPORT_H_

// What only the Windows build has, for its entry point and for the tests
// that run under Windows (or Wine): the conversion of an argument to the
// ANSI code page and the path that the wide file API is given.
#ifndef PLATFORM_WIN32_H_
#define PLATFORM_WIN32_H_

#include <cstdint>
#include <string>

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
// hand it to the system: with the "\\?\" prefix when it is too long for
// MAX_PATH (platform/long_path.h). EILSEQ when path is not text in the
// ANSI code page.
Error system_path(const std::string& path, std::wstring* wide);

}  // namespace platform
}  // namespace corvane

#endif  // PLATFORM_WIN32_H_

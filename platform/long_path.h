// Windows paths beyond MAX_PATH, as pure functions of their text, so that
// they are tested on every host; platform/windows.cc passes every path it
// hands the wide file API through path_for_system().
//
// A Win32 path of more than kMaxPlainPath characters is refused by the
// file API unless it is absolute and starts with "\\?\", which also turns
// off the rewriting the system otherwise does ("/" to "\", "." and "..",
// trailing dots and blanks): the absolute form, as GetFullPathNameW gives
// it, has had that rewriting already.
#ifndef PLATFORM_LONG_PATH_H_
#define PLATFORM_LONG_PATH_H_

#include <cstddef>
#include <string>

namespace corvane {
namespace platform {

// The longest path, in UTF-16 units, that the file API takes as it
// stands: MAX_PATH less the terminating null.
constexpr std::size_t kMaxPlainPath = 259;

// The longest path that CreateDirectoryW() takes as it stands: room is
// kept below MAX_PATH for a file name of 8.3 characters in the directory.
constexpr std::size_t kMaxPlainDirectory = 247;

// The path the system is given for given, whose absolute form is absolute:
// - given itself when absolute is at most limit long (kMaxPlainPath, or
//   kMaxPlainDirectory for a directory to create), or when given already
//   starts with "\\?\" or "\\.\" (taken as it stands);
// - else "\\?\" + absolute, and for a UNC path ("\\server\share\...")
//   "\\?\UNC\" + absolute less its leading "\\".
std::wstring path_for_system(const std::wstring& given, const std::wstring& absolute,
                             std::size_t limit = kMaxPlainPath);

// path without the "\\?\" prefix of a verbatim path, in the form that
// other programs (a mailer reading a flow line) expect: "\\?\C:\OUT" is
// "C:\OUT", "\\?\UNC\server\share" is "\\server\share". Any other path
// ("\\?\Volume{...}\", one without the prefix) comes back as it is.
std::wstring without_verbatim_prefix(const std::wstring& path);

}  // namespace platform
}  // namespace corvane

#endif  // PLATFORM_LONG_PATH_H_

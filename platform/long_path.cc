/*
 * Picks the plain or verbatim spelling of a path from its leading characters and length alone, so
 * the caller must supply the absolute form.
 */
#include "platform/long_path.h"

#include <string>

namespace corvane {
namespace platform {
namespace {

bool starts_with(const std::wstring& text, const wchar_t* prefix) {
  // A text shorter than the prefix compares unequal; compare() clamps the count.
  return text.compare(0, std::wstring(prefix).size(), prefix) == 0;
}

}  // namespace

std::wstring path_for_system(const std::wstring& given, const std::wstring& absolute,
                             std::size_t limit) {
  if (starts_with(given, L"\\\\?\\") || starts_with(given, L"\\\\.\\")) return given;
  if (absolute.size() <= limit) return given;
  if (starts_with(absolute, L"\\\\?\\") || starts_with(absolute, L"\\\\.\\")) return absolute;
  // Must follow the test above, whose prefixes also begin with two backslashes.
  if (starts_with(absolute, L"\\\\")) return L"\\\\?\\UNC\\" + absolute.substr(2);
  return L"\\\\?\\" + absolute;
}

std::wstring without_verbatim_prefix(const std::wstring& path) {
  if (starts_with(path, L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
  // The size test guards the indexing: "\\?\C:" has 6 characters, its letter at 4.
  const bool drive = path.size() >= 6 && path[5] == L':' &&
                     ((path[4] >= L'A' && path[4] <= L'Z') || (path[4] >= L'a' && path[4] <= L'z'));
  if (starts_with(path, L"\\\\?\\") && drive) return path.substr(4);
  return path;
}

}  // namespace platform
}  // namespace corvane

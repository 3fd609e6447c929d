/*
 * Chooses between two spellings of a path by prefix and length alone, without touching the file
 * system.
 */
#include "platform/long_path.h"

#include <string>

namespace corvane {
namespace platform {
namespace {

bool starts_with(const std::wstring& text, const wchar_t* prefix) {
  return text.compare(0, std::wstring(prefix).size(), prefix) == 0;
}

}  // namespace

std::wstring path_for_system(const std::wstring& given, const std::wstring& absolute) {
  if (starts_with(given, L"\\\\?\\") || starts_with(given, L"\\\\.\\")) return given;
  if (absolute.size() <= kMaxPlainPath) return given;
  // Must precede the UNC test, which these prefixes would also pass.
  if (starts_with(absolute, L"\\\\?\\") || starts_with(absolute, L"\\\\.\\")) return absolute;
  // Dropping two backslashes turns \\srv\s\f into \\?\UNC\srv\s\f.
  if (starts_with(absolute, L"\\\\")) return L"\\\\?\\UNC\\" + absolute.substr(2);
  return L"\\\\?\\" + absolute;
}

}  // namespace platform
}  // namespace corvane

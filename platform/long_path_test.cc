// The long-path form of Windows paths, on every host.
#include "platform/long_path.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace platform {
namespace {

// A path of exactly length characters below root: root, then "d\" pieces,
// then "x" to fill.
std::wstring path_of(const std::wstring& root, std::size_t length) {
  std::wstring path = root;
  while (path.size() + 2 <= length) path += L"d\\";
  path.append(length - path.size(), L'x');
  return path;
}

TEST(LongPath, PathsBeyondMaxPathGetTheVerbatimPrefix) {
  const std::wstring fits = path_of(L"C:\\FTN\\", kMaxPlainPath);
  const std::wstring too_long = path_of(L"C:\\FTN\\", kMaxPlainPath + 1);
  const std::wstring unc = path_of(L"\\\\server\\share\\", 300);
  const std::wstring relative = path_of(L"OUT\\", 200);
  const std::wstring relative_absolute = path_of(L"C:\\FTN\\", 100) + L"\\" + relative;
  const struct {
    const char* name;
    std::wstring given;
    std::wstring absolute;
    std::wstring expected;
  } kCases[] = {
      {"short", L"OUT\\N.PKT", L"C:\\FTN\\OUT\\N.PKT", L"OUT\\N.PKT"},
      {"exactly MAX_PATH less one", fits, fits, fits},
      {"one more", too_long, too_long, L"\\\\?\\" + too_long},
      {"300 characters", path_of(L"C:\\", 300), path_of(L"C:\\", 300),
       L"\\\\?\\" + path_of(L"C:\\", 300)},
      // A short name in a deep current directory: the absolute form counts.
      {"relative, long once absolute", relative, relative_absolute, L"\\\\?\\" + relative_absolute},
      // The system's rewriting ("/", "..") is already done in the absolute form.
      {"slashes and dot-dot", L"C:/FTN/../" + too_long.substr(3), too_long, L"\\\\?\\" + too_long},
      {"UNC", unc, unc, L"\\\\?\\UNC\\" + unc.substr(2)},
      {"already verbatim", L"\\\\?\\" + too_long, L"\\\\?\\" + too_long, L"\\\\?\\" + too_long},
      {"already verbatim UNC", L"\\\\?\\UNC\\" + unc.substr(2), L"\\\\?\\UNC\\" + unc.substr(2),
       L"\\\\?\\UNC\\" + unc.substr(2)},
      {"a device path", L"\\\\.\\" + too_long, L"\\\\.\\" + too_long, L"\\\\.\\" + too_long},
      {"short verbatim", L"\\\\?\\C:\\OUT", L"\\\\?\\C:\\OUT", L"\\\\?\\C:\\OUT"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_for_system(c.given, c.absolute), c.expected);
  }
}

// CreateDirectoryW() refuses a plain path beyond 247 characters, below
// the limit of every other call.
TEST(LongPath, DirectoriesToCreateGetThePrefixSooner) {
  for (const std::size_t length : {kMaxPlainDirectory + 1, std::size_t{255}, kMaxPlainPath}) {
    SCOPED_TRACE(length);
    const std::wstring path = path_of(L"C:\\FTN\\", length);
    EXPECT_EQ(path_for_system(path, path), path);
    EXPECT_EQ(path_for_system(path, path, kMaxPlainDirectory), L"\\\\?\\" + path);
  }
  const std::wstring fits = path_of(L"C:\\FTN\\", kMaxPlainDirectory);
  EXPECT_EQ(path_for_system(fits, fits, kMaxPlainDirectory), fits);
}

TEST(LongPath, FlowLinesNameAPathWithoutTheVerbatimPrefix) {
  const struct {
    std::wstring path;
    std::wstring shown;
  } kCases[] = {
      {L"\\\\?\\C:\\FTN\\OUT", L"C:\\FTN\\OUT"},
      {L"\\\\?\\d:\\", L"d:\\"},
      {L"\\\\?\\UNC\\server\\share\\out", L"\\\\server\\share\\out"},
      {L"C:\\FTN", L"C:\\FTN"},
      {L"\\\\server\\share", L"\\\\server\\share"},
      {L"\\\\?\\Volume{1234}\\OUT", L"\\\\?\\Volume{1234}\\OUT"},
      {L"\\\\?\\1:\\OUT", L"\\\\?\\1:\\OUT"},
      {L"\\\\.\\C:\\OUT", L"\\\\.\\C:\\OUT"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(without_verbatim_prefix(c.path), c.shown);
  }
}

}  // namespace
}  // namespace platform
}  // namespace corvane

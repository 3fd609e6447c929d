// The packet directory under the Windows rules ("\" and "/" separators,
// drive letters), on every host: the rules are given, not the host's.
#include <gtest/gtest.h>

#include <string>

#include "packet/packet_file.h"
#include "platform/platform.h"

namespace corvane {
namespace {

constexpr platform::HostRules kWindowsRules = {"-/", "\\/", '\\', true, true};
constexpr platform::HostRules kPosixRules = {"-", "/", '/', false, false};

TEST(WindowsPacketPath, TrailingSeparatorGoesUnlessTheDirectoryIsARoot) {
  const struct {
    std::string given;   // on the command line
    std::string kept;    // after strip_trailing_separator()
    std::string packet;  // join_directory(kept, "N.PKT")
  } kCases[] = {
      {"", "", "N.PKT"},
      {"OUT", "OUT", "OUT\\N.PKT"},
      {"OUT\\", "OUT", "OUT\\N.PKT"},
      {"OUT/", "OUT", "OUT\\N.PKT"},
      {"OUT\\\\", "OUT\\", "OUT\\\\N.PKT"},  // only one goes
      {"C:\\FTN\\OUT\\", "C:\\FTN\\OUT", "C:\\FTN\\OUT\\N.PKT"},
      {"C:/FTN/OUT", "C:/FTN/OUT", "C:/FTN/OUT\\N.PKT"},
      {"C:", "C:", "C:N.PKT"},               // drive C's current directory
      {"D:OUT\\", "D:OUT", "D:OUT\\N.PKT"},  // relative to it
      {"C:\\", "C:\\", "C:\\N.PKT"},         // the root of drive C
      {"C:/", "C:/", "C:/N.PKT"},
      {"\\", "\\", "\\N.PKT"},  // the root of the current drive
      {"/", "/", "/N.PKT"},
      {"\\\\server\\ftn\\", "\\\\server\\ftn", "\\\\server\\ftn\\N.PKT"},
      // A drive is exactly one ASCII letter and ":"; anything else ending
      // in ":" is a directory like any other, never a stream of a file.
      {"CC:\\", "CC:", "CC:\\N.PKT"},
      {"CC:", "CC:", "CC:\\N.PKT"},
      {"1:", "1:", "1:\\N.PKT"},
      {"\xE9:", "\xE9:", "\xE9:\\N.PKT"},  // a letter of the code page, not ASCII
      {"OUT\\C:", "OUT\\C:", "OUT\\C:\\N.PKT"},
      {"z:", "z:", "z:N.PKT"},
      // The verbatim forms: the root keeps its separator, a directory loses it.
      {"\\\\?\\C:\\", "\\\\?\\C:\\", "\\\\?\\C:\\N.PKT"},
      {"\\\\?\\C:", "\\\\?\\C:", "\\\\?\\C:\\N.PKT"},
      {"\\\\?\\C:\\FTN\\", "\\\\?\\C:\\FTN", "\\\\?\\C:\\FTN\\N.PKT"},
      {"\\\\?\\CC:\\", "\\\\?\\CC:", "\\\\?\\CC:\\N.PKT"},
      {"\\\\?\\UNC\\server\\ftn\\", "\\\\?\\UNC\\server\\ftn", "\\\\?\\UNC\\server\\ftn\\N.PKT"},
      {"\\\\server\\ftn\\in", "\\\\server\\ftn\\in", "\\\\server\\ftn\\in\\N.PKT"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.given);
    std::string directory = c.given;
    strip_trailing_separator(&directory, kWindowsRules);
    EXPECT_EQ(directory, c.kept);
    EXPECT_EQ(join_directory(directory, "N.PKT", kWindowsRules), c.packet);
  }
}

// The directory of a file, as the serial record's is synced: a root and a
// drive's current directory keep what makes them one.
TEST(WindowsPacketPath, ParentDirectoryOfAFile) {
  const struct {
    std::string path;
    std::string windows;  // parent_directory() under the Windows rules
    std::string posix;    // and under the POSIX rules
  } kCases[] = {
      {"rec", "", ""},
      {"ftn\\rec", "ftn", ""},
      {"ftn/rec", "ftn", "ftn"},
      {"/ftn/in/rec", "/ftn/in", "/ftn/in"},
      {"/rec", "/", "/"},
      {"\\rec", "\\", ""},
      {"C:\\rec", "C:\\", ""},
      {"C:/rec", "C:/", "C:"},
      {"C:rec", "C:", ""},
      {"C:\\FTN\\rec", "C:\\FTN", ""},
      {"CC:rec", "", ""},
      {"\\\\?\\C:\\rec", "\\\\?\\C:\\", ""},
      {"\\\\server\\ftn\\rec", "\\\\server\\ftn", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parent_directory(c.path, kWindowsRules), c.windows);
    EXPECT_EQ(parent_directory(c.path, kPosixRules), c.posix);
  }
}

// A reserved device name as the last component opens the device, in any
// directory; a name that only starts like one is a directory.
TEST(WindowsPacketPath, DeviceNamesAsTheLastComponent) {
  const struct {
    const char* directory;
    bool device;
  } kCases[] = {
      {"NUL", true},
      {"nul", true},
      {"Con", true},
      {"AUX", true},
      {"prn", true},
      {"COM1", true},
      {"com9", true},
      {"LPT1", true},
      {"lpt9", true},
      {"NUL.txt", true},  // with an extension
      {"CON.tar.gz", true},
      {"NUL.", true},  // trailing dots and blanks go
      {"NUL . .", true},
      {"NUL .txt", true},
      {"COM1:", true},
      {"C:\\FTN\\NUL", true},
      {"OUT/aux", true},
      {"D:nul", true},  // NUL in drive D's current directory
      {"\\\\server\\share\\LPT3", true},
      {"\\\\?\\C:\\OUT\\CON", true},
      {"OUT", false},
      {"NULL", false},
      {"CONSOLE", false},
      {"COM0", false},
      {"COM10", false},
      {"LPT", false},
      {"NUL\\OUT", false},  // only the last component counts
      {"XNUL", false},
      {"_CON.txt", false},
      {"C:", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.directory);
    EXPECT_EQ(names_device(c.directory, kWindowsRules), c.device);
    EXPECT_FALSE(names_device(c.directory, kPosixRules));
  }
}

}  // namespace
}  // namespace corvane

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

// The lead bytes of code pages 932 (Shift_JIS) and 936 (GBK), whose second
// bytes include 0x5C, "\".
bool lead_932(unsigned char byte) { return (byte >= 0x81 && byte <= 0x9F) || byte >= 0xE0; }
bool lead_936(unsigned char byte) { return byte >= 0x81 && byte <= 0xFE; }
constexpr platform::HostRules kRules932 = {"-/", "\\/", '\\', true, true, "\r\n", lead_932};
constexpr platform::HostRules kRules936 = {"-/", "\\/", '\\', true, true, "\r\n", lead_936};

// Characters whose second byte is "\": SO and HYOU in 932, JOU in 936.
const std::string kSo = "\x83\x5C";
const std::string kHyou = "\x95\x5C";
const std::string kJou = "\x81\x5C";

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

// In a double-byte code page a "\" may be the second byte of a character:
// the path tests read the path a character at a time, so a directory whose
// name ends in such a character keeps it, and is neither cut there nor
// taken for a device.
TEST(WindowsPacketPath, DoubleByteCharactersEndingInABackslashByte) {
  const struct {
    const platform::HostRules& rules;
    std::string given;
    std::string kept;    // after strip_trailing_separator()
    std::string parent;  // parent_directory(given)
  } kCases[] = {
      {kRules932, "C:\\FTN\\" + kSo, "C:\\FTN\\" + kSo, "C:\\FTN"},
      {kRules932, "C:\\FTN\\" + kSo + "\\", "C:\\FTN\\" + kSo, "C:\\FTN\\" + kSo},
      {kRules932, "C:\\FTN\\" + kSo + "/", "C:\\FTN\\" + kSo, "C:\\FTN\\" + kSo},
      {kRules932, kSo, kSo, ""},
      {kRules932, kHyou + kSo, kHyou + kSo, ""},
      {kRules932, "C:" + kSo, "C:" + kSo, "C:"},
      {kRules932, "C:\\" + kSo, "C:\\" + kSo, "C:\\"},
      {kRules932, kSo + "\\IN", kSo + "\\IN", kSo},
      {kRules932, "\\\\?\\C:\\" + kHyou + "\\", "\\\\?\\C:\\" + kHyou, "\\\\?\\C:\\" + kHyou},
      // A lead byte that is also a trail byte in 932: the pair "\x83\x83"
      // is one character, then SO.
      {kRules932, "\x83\x83" + kSo, "\x83\x83" + kSo, ""},
      {kRules936, "D:\\FTN\\" + kJou, "D:\\FTN\\" + kJou, "D:\\FTN"},
      {kRules936, "D:\\FTN\\" + kJou + "\\", "D:\\FTN\\" + kJou, "D:\\FTN\\" + kJou},
      {kRules936, kJou + kJou, kJou + kJou, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.given);
    std::string directory = c.given;
    strip_trailing_separator(&directory, c.rules);
    EXPECT_EQ(directory, c.kept);
    EXPECT_EQ(join_directory(directory, "N.PKT", c.rules), c.kept + "\\N.PKT");
    EXPECT_EQ(parent_directory(c.given, c.rules), c.parent);
    EXPECT_FALSE(names_device(c.given, c.rules));
  }

  const struct {
    const platform::HostRules& rules;
    std::string directory;
    bool device;
  } kDevices[] = {
      {kRules932, "C:\\FTN\\" + kSo + "NUL", false},
      {kRules932, kSo + "con.txt", false},
      {kRules932, kSo + "\\NUL", true},
      {kRules932, "C:\\" + kSo + "\\COM1", true},
      {kRules936, kJou + "AUX", false},
      {kRules936, kJou + "/LPT1", true},
  };
  for (const auto& c : kDevices) {
    SCOPED_TRACE(c.directory);
    EXPECT_EQ(names_device(c.directory, c.rules), c.device);
  }
  EXPECT_EQ(last_separator("A\\" + kSo + "B", kRules932), 1u);
  EXPECT_EQ(last_separator(kSo + kSo, kRules932), std::string::npos);
  EXPECT_TRUE(ends_with_separator(kSo + "\\", kRules932));
  EXPECT_FALSE(ends_with_separator(kSo, kRules932));
}

}  // namespace
}  // namespace corvane

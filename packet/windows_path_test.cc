// The packet directory under the Windows rules ("\" and "/" separators,
// drive letters), on every host: the rules are given, not the host's.
#include <gtest/gtest.h>

#include <string>

#include "packet/packet_file.h"
#include "platform/platform.h"

namespace corvane {
namespace {

constexpr platform::HostRules kWindowsRules = {"-/", "\\/", '\\', true};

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
      {"CC:\\", "CC:", "CC:N.PKT"},  // not a drive root: ends in ":" once stripped
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.given);
    std::string directory = c.given;
    strip_trailing_separator(&directory, kWindowsRules);
    EXPECT_EQ(directory, c.kept);
    EXPECT_EQ(join_directory(directory, "N.PKT", kWindowsRules), c.packet);
  }
}

}  // namespace
}  // namespace corvane

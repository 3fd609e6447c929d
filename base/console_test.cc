/*
 * Checks the escaping against a table of chosen strings, then against every byte value on its own.
 */
#include "base/console.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

TEST(Printable, EscapesControlBytesOnly) {
  const struct {
    // A std::string and not a char pointer, so that a case can hold a NUL in its middle.
    std::string text;
    std::string shown;
  } kCases[] = {
      {"", ""},
      {"2:450/100 USERS", "2:450/100 USERS"},
      // Text without control bytes stays as it is, backslashes included.
      {"C:\\OUT\\x1B", "C:\\OUT\\x1B"},
      {"~!\x80\xe4\xff", "~!\x80\xe4\xff"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"\x1b[2J", "\\x1B[2J"},
      {"\x01\x0b\x0c\x1f\x7f", "\\x01\\x0B\\x0C\\x1F\\x7F"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\n\n", "\\n\\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(printable(c.text), c.shown);
  }
}

TEST(Printable, ControlBytesAreBelowSpaceAndDelete) {
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    const char c = static_cast<char>(code);
    // Worked out from the int, so the expected result does not depend on whether char is signed.
    const bool control = code < 0x20 || code == 0x7F;
    EXPECT_EQ(is_control(c), control);
    const std::string shown = printable(std::string(1, c));
    if (control) {
      EXPECT_EQ(shown[0], '\\');
      // The explicit length 4 keeps the NUL in the searched set; without it the set would end
      // before that byte.
      EXPECT_EQ(shown.find_first_of(std::string("\n\r\x1b\0", 4)), std::string::npos);
    } else {
      EXPECT_EQ(shown, std::string(1, c));
    }
  }
}

}  // namespace
}  // namespace corvane

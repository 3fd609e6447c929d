#include "base/console.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// The message of a fatal error raised inside body, or "" when none was.
std::string fatal_message(void (*body)()) {
  testing::internal::CaptureStderr();
  try {
    body();
  } catch (const FatalError&) {
    return testing::internal::GetCapturedStderr();
  }
  testing::internal::GetCapturedStderr();
  return "";
}

// A fatal error ends with the innermost live place; a place that a fatal
// error unwound is gone, and warnings never carry one.
TEST(ErrorPlace, EndsFatalErrorsWhileItLives) {
  EXPECT_EQ(fatal_message([] { fatal_error(kExitFailure, "Bad option: %c", 'Q'); }),
            "Bad option: Q\n");
  EXPECT_EQ(fatal_message([] {
              const ErrorPlace place("a.rsp, line 3");
              fatal_error(kExitFailure, "Bad option: %c", '-');
            }),
            "Bad option: - in a.rsp, line 3\n");
  EXPECT_EQ(fatal_message([] {
              const ErrorPlace outer("a.rsp, line 1");
              { const ErrorPlace inner("b.rsp, line 2"); }
              const ErrorPlace inner("c.rsp, line 4");
              fatal_error(kExitFailure, "Bad zone: %s", "x");
            }),
            "Bad zone: x in c.rsp, line 4\n");
  // The place of the unwound runs above is gone.
  EXPECT_EQ(fatal_message([] { fatal_error(kExitFailure, "Address(es) missing"); }),
            "Address(es) missing\n");
  testing::internal::CaptureStderr();
  {
    const ErrorPlace place("a.rsp, line 3");
    warning("Extra argument %s ignored", "x");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Extra argument x ignored\n");
}

// Redirected, a message that shows a user's text is its bytes, escaped,
// and never the UTF-8 form a console would show; the place ends it.
TEST(ErrorPlace, FatalErrorWithTextWritesTheTextsBytes) {
  EXPECT_EQ(fatal_message([] {
              fatal_error_with_text(kExitFailure, "Can't attach ", "\x8F\t",
                                    std::string("\xD0\x9F\t"),
                                    ": with -E the files' names must be ASCII");
            }),
            "Can't attach \x8F\\t: with -E the files' names must be ASCII\n");
  EXPECT_EQ(fatal_message([] {
              const ErrorPlace place("a.rsp, line 2");
              fatal_error_with_text(kExitFailure, "Area tag too long: ", "AREA", std::nullopt);
            }),
            "Area tag too long: AREA in a.rsp, line 2\n");
}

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

// -E and -C in whole runs: the packet holds what the system's iconv makes of
// the same text, in any locale; a text that cannot be converted leaves no
// packet and one line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/pkt_reader.h"

namespace corvane_test {
namespace {

// iconv(1) of text, or nothing with *why set when it cannot be run.
bool system_iconv(const std::string& text, const std::string& from, const std::string& to,
                  std::string* out, std::string* why) {
  RunOptions options;
  options.input = text;
  options.command = {"iconv", "-f", from, "-t", to};
  const RunResult result = run_tool({}, options);
  if (result.status == 127) {
    *why = "iconv(1) is not installed";
    return false;
  }
  if (result.status != 0) {
    ADD_FAILURE() << "iconv failed: " << result.err;
    *why = "iconv failed";
    return false;
  }
  *out = result.out;
  return true;
}

std::string lf_to_cr(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = '\r';
  }
  return text;
}

// The body of a netmail written with -X: what follows the PID line.
std::string body_of(const DecodedPacket& packet) {
  const std::string pid = "\x01PID: ";
  const std::size_t at = packet.text.find(pid);
  if (at == std::string::npos) return "(no PID line)";
  return packet.text.substr(packet.text.find('\r', at) + 1);
}

const char kBody[] =
    "Привет всем!\n"
    "Второй абзац: \"ёлки\", № 5 - и ASCII text, long enough to take the copy around the "
    "converter.\r\n"
    "Ё\n";
const char kSubject[] = "Тема: объявление";

TEST(Charset, Utf8TextIsWrittenAsIconvWritesItInAnyLocale) {
  std::string body;
  std::string subject;
  std::string why;
  if (!system_iconv(kBody, "UTF-8", "CP866", &body, &why) ||
      !system_iconv(kSubject, "UTF-8", "CP866", &subject, &why)) {
    GTEST_SKIP() << why;
  }
  // iconv keeps the CR of CR LF; the body's rules drop it.
  std::string expected_body;
  for (const char c : body) {
    if (c != '\r') expected_body += c;
  }
  expected_body = lf_to_cr(expected_body);
  for (const char* locale : {"LANG=C", "LC_ALL=C", "LC_ALL=C.UTF-8", "LC_ALL=POSIX"}) {
    SCOPED_TRACE(locale);
    ScratchDir dir;
    RunOptions options;
    options.input = kBody;
    options.env = {locale};
    const RunResult result = run_tool({"-D2:5020/1", "-P2:5020/2", "-X", "-EUTF-8", "-CCP866",
                                       std::string("-S") + kSubject, "-TВсем", dir.path()},
                                      options);
    ASSERT_EQ(result.status, 0) << result.err;
    const MadePacket made = read_only_packet(dir.path());
    ASSERT_TRUE(made.ok) << made.error;
    EXPECT_EQ(made.packet.subject, subject);
    EXPECT_EQ(made.packet.to_name, "\x82\xe1\xa5\xac");
    EXPECT_EQ(body_of(made.packet), expected_body);
    EXPECT_NE(made.packet.text.find("\x01"
                                    "CHRS: CP866 2\r"),
              std::string::npos);
    // The summary shows the texts as they were given.
    EXPECT_NE(result.err.find(std::string("Subj: ") + kSubject + "\n"), std::string::npos)
        << result.err;
  }
}

// A body much larger than one read, with two-byte letters everywhere, so
// that reads end inside letters wherever the pipe cuts them.
TEST(Charset, LargeBodyConvertsAcrossEveryRead) {
  std::string text;
  for (int i = 0; text.size() < 700 * 1024; ++i) {
    text += "Строка " + std::to_string(i) + ": съешь же ещё этих мягких французских булок\n";
  }
  std::string converted;
  std::string why;
  if (!system_iconv(text, "UTF-8", "CP1251", &converted, &why)) GTEST_SKIP() << why;
  ScratchDir dir;
  RunOptions options;
  options.input = text;
  const RunResult result =
      run_tool({"-D2:5020/1", "-P2:5020/2", "-X", "-Eutf8", "-Cwindows-1251", dir.path()}, options);
  ASSERT_EQ(result.status, 0) << result.err;
  const MadePacket made = read_only_packet(dir.path());
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_TRUE(body_of(made.packet) == lf_to_cr(converted)) << "the body differs";
}

TEST(Charset, TextThatCannotBeConvertedLeavesNoPacket) {
  const struct {
    std::vector<std::string> args;
    std::string body;
    const char* message;
  } kCases[] = {
      {{"-EUTF-8", "-CCP866"},
       "line one\nline two\nthe price: 5 €\n",
       "Character U+20AC (\\xE2\\x82\\xAC) in body line 3 cannot be written in CP866"},
      {{"-EUTF-8", "-CCP866"}, "ok\n\xff\n", "Invalid UTF-8 in body line 2: \\xFF"},
      {{"-EUTF-8", "-CLATIN-1", "-SЖук"},
       "",
       "Character U+0416 (\\xD0\\x96) in -S cannot be written in LATIN-1"},
      {{"-EUTF-8"}, "", "Option -E needs -C (the character set to write)"},
      {{"-EUTF-16", "-CUTF-8"},
       "",
       "Can't convert text in UTF-16: CR, LF, NUL and 0x1A are not single bytes in it"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    ScratchDir dir;
    std::vector<std::string> args = {"-D2:5020/1", "-P2:5020/2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(dir.path());
    RunOptions options;
    options.input = c.body;
    const RunResult result = run_tool(args, options);
    EXPECT_EQ(result.status, 254);
    const std::string err = result.err_after_banner();
    EXPECT_EQ(err.substr(err.rfind('\n', err.size() - 2) + 1), std::string(c.message) + "\n");
    EXPECT_TRUE(dir.entries().empty());
  }
}

}  // namespace
}  // namespace corvane_test

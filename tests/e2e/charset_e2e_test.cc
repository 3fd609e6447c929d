// -E and -C in whole runs: the packet holds what the system's iconv makes of
// the same text, in any locale; a text that cannot be converted leaves no
// packet and one line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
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

// Runs the tool with input written into a pipe one byte at a time, each
// byte only once the one before has been read, so that every read the
// tool makes returns a single byte. Standard error goes to err_path.
int run_fed_byte_by_byte(const std::vector<std::string>& args, const std::string& input,
                         const std::string& err_path) {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0) _exit(127);
    dup2(ends[0], 0);
    dup2(err, 1);
    dup2(err, 2);
    close(ends[0]);
    close(ends[1]);
    close(err);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool_path()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(tool_path(), argv.data());
    _exit(127);
  }
  for (const char byte : input) {
    if (write(ends[1], &byte, 1) != 1) break;
    int queued = 1;
    while (ioctl(ends[0], FIONREAD, &queued) == 0 && queued > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  close(ends[1]);
  close(ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A stateful set and a double-byte set given one byte per read: the
// packet's body is iconv's conversion of the whole.
TEST(Charset, BodyReadOneByteAtATimeEqualsIconv) {
  const std::string text =
      "日本語のテキスト\n表示と能力 ABC\n\x1b\x1b|~" + std::string(40, 'x') + "漢字\n";
  for (const char* set : {"ISO-2022-JP", "SHIFT_JIS"}) {
    SCOPED_TRACE(set);
    std::string source;
    std::string converted;
    std::string why;
    if (!system_iconv(text, "UTF-8", set, &source, &why) ||
        !system_iconv(source, set, "UTF-8", &converted, &why)) {
      GTEST_SKIP() << why;
    }
    ScratchDir dir;
    ScratchDir err;
    const int status = run_fed_byte_by_byte(
        {"-D2:5020/1", "-P2:5020/2", "-X", std::string("-E") + set, "-CUTF-8", dir.path()}, source,
        err.file("err"));
    ASSERT_EQ(status, 0);
    const MadePacket made = read_only_packet(dir.path());
    ASSERT_TRUE(made.ok) << made.error;
    EXPECT_EQ(body_of(made.packet), lf_to_cr(converted));
  }
}

// Vietnamese and Hebrew sets hold a letter back until they know no
// combining mark follows: the last letter of every text reaches the
// packet, and the summary and the packet agree.
TEST(Charset, LastLetterOfEveryTextSurvivesSetsWithCombiningMarks) {
  const struct {
    const char* set;
    const char* to;
    const char* iconv_to;
    std::string letters;  // text ending in a letter that takes marks
  } kSets[] = {
      {"CP1258", "LATIN-1", "ISO-8859-1", "Robot"},
      {"CP1258", "UTF-8", "UTF-8", "Vi\xea\xf2t"},
      {"CP1255", "UTF-8", "UTF-8", "\xf9\xec\xe5\xed"},
      {"TCVN", "UTF-8", "UTF-8", "Vi\xd5t"},
  };
  for (const auto& c : kSets) {
    SCOPED_TRACE(c.set);
    std::string expected;
    std::string why;
    if (!system_iconv(c.letters, c.set, c.iconv_to, &expected, &why)) {
      std::cout << "skipped: " << why << "\n";
      continue;
    }
    std::string body_expected;
    if (!system_iconv("Hello " + c.letters, c.set, c.iconv_to, &body_expected, &why)) continue;
    ScratchDir dir;
    RunOptions options;
    options.input = "Hello " + c.letters;
    const RunResult result =
        run_tool({"-D2:450/100", "-P2:450/200", std::string("-E") + c.set, std::string("-C") + c.to,
                  "-AVIET.NEWS", "-F" + c.letters, "-T" + c.letters, "-S" + c.letters,
                  "-R" + c.letters, dir.path()},
                 options);
    ASSERT_EQ(result.status, 0) << result.err;
    const MadePacket made = read_only_packet(dir.path());
    ASSERT_TRUE(made.ok) << made.error;
    EXPECT_EQ(made.packet.from_name, expected);
    EXPECT_EQ(made.packet.to_name, expected);
    EXPECT_EQ(made.packet.subject, expected);
    EXPECT_EQ(made.packet.text.compare(0, 15, "AREA:VIET.NEWS\r"), 0) << made.packet.text;
    EXPECT_NE(made.packet.text.find("\r" + body_expected + "\r"), std::string::npos)
        << made.packet.text;
    EXPECT_NE(made.packet.text.find(" * Origin: " + expected + " ("), std::string::npos)
        << made.packet.text;
  }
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

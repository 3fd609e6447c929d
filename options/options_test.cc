#include "options/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "charset/charset.h"
#include "ftnaddr/ftnaddr_printer.h"
#include "platform/platform.h"
#include "tests/unit/temp_dir.h"

namespace corvane {
namespace {

// What a scanner handed to its handler, one entry per call: the letter
// alone when it came without a value, the letter, "=" and the value when it
// came with one ("D=" for an empty value).
using Calls = std::vector<std::string>;

struct Recorder {
  Calls calls;
  OptionHandler handler() {
    return [this](char letter, const char* value) {
      std::string call(1, letter);
      if (value != nullptr) call += std::string("=") + value;
      calls.push_back(call);
    };
  }
};

// How a piece of code ended: normally, or through fatal_error() with what
// it wrote to standard error.
struct Outcome {
  bool fatal = false;
  int status = 0;
  std::string err;
};

Outcome run_capturing(const std::function<void()>& body) {
  Outcome outcome;
  testing::internal::CaptureStderr();
  try {
    body();
  } catch (const FatalError& error) {
    outcome.fatal = true;
    outcome.status = error.status;
  }
  outcome.err = testing::internal::GetCapturedStderr();
  return outcome;
}

// Checks that outcome is the fatal error with message, or a clean run when
// message is nullptr.
void expect_outcome(const Outcome& outcome, const char* message) {
  if (message == nullptr) {
    EXPECT_FALSE(outcome.fatal) << outcome.err;
    EXPECT_EQ(outcome.err, "");
  } else {
    EXPECT_TRUE(outcome.fatal);
    EXPECT_EQ(outcome.status, kExitFailure);
    EXPECT_EQ(outcome.err, std::string(message) + "\n");
  }
}

// A fresh directory for the response files of one test.
class TempDir {
 public:
  const std::string& path() const { return dir_.path(); }

  std::string write(const std::string& contents) {
    const std::string file = dir_.file(std::to_string(count_++) + ".rsp");
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot create " + file);
    std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);
    return file;
  }

 private:
  corvane_test::TempDir dir_;
  int count_ = 0;
};

// --- The command line.

TEST(ScanCommandLine, OptionEntriesGoToTheHandlerAndAreRemoved) {
  const struct {
    std::vector<std::string> args;  // argv[1] on
    Calls calls;
    std::vector<std::string> positional;
    const char* option_chars = "-";  // POSIX; Windows gives "-/"
  } kCases[] = {
      {{"-d2:450/1", "-P2:450/2", "outdir"}, {"D=2:450/1", "P=2:450/2"}, {"outdir"}},
      // Only "-" starts an option: "/" starts an absolute path.
      {{"-d2:450/1", "/P2:450/2", "outdir"}, {"D=2:450/1"}, {"/P2:450/2", "outdir"}},
      {{"/", "/tmp/out/"}, {}, {"/", "/tmp/out/"}},
      // Where "/" starts an option too, both work, in any mix; "\" does not.
      {{"/d2:450/1", "-P2:450/2", "/x/i", "C:\\OUT\\"},
       {"D=2:450/1", "P=2:450/2", "X", "/", "I"},
       {"C:\\OUT\\"},
       "-/"},
      {{"/", "\\", "C:"}, {}, {"\\", "C:"}, "-/"},
      {{"", "/Sa/b", "@r"}, {"S=a/b"}, {"", "@r"}, "-/"},
      {{"-IX"}, {"I", "X"}, {}},
      {{"-ix"}, {"I", "X"}, {}},
      {{"-Dsomething"}, {"D=something"}, {}},
      {{"-Dx", "y"}, {"D=x"}, {"y"}},
      {{"-D"}, {"D="}, {}},
      {{"-ISsubj"}, {"I", "S=subj"}, {}},
      {{"-IFjoe"}, {"I", "F=joe"}, {}},
      {{"-SHello world"}, {"S=Hello world"}, {}},
      {{"-S-X -I"}, {"S=-X -I"}, {}},
      {{"-a", "-Bpc"}, {"A=", "B=pc"}, {}},
      {{"-q"}, {"Q"}, {}},
      {{"-x-i"}, {"X", "-", "I"}, {}},
      {{"-1\xe4z"}, {"1", "\xe4", "Z"}, {}},  // only ASCII letters change case
      {{"-"}, {}, {}},
      {{"-", "-", "dir"}, {}, {"dir"}},
      {{""}, {}, {""}},
      {{"@resp", "-X", "dir", "-I"}, {"X", "I"}, {"@resp", "dir"}},
      {{"a", "-X", "-I", "b", "-Tx", "c"}, {"X", "I", "T=x"}, {"a", "b", "c"}},
      {{}, {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> storage = c.args;
    std::vector<char*> vector;
    char program[] = "corvane";
    vector.push_back(program);
    for (std::string& arg : storage) vector.push_back(&arg[0]);
    vector.push_back(nullptr);

    Recorder recorder;
    const int count = scan_command_line(static_cast<int>(vector.size() - 1), vector.data(),
                                        c.option_chars, recorder.handler());
    EXPECT_EQ(recorder.calls, c.calls);
    ASSERT_EQ(count, static_cast<int>(c.positional.size() + 1));
    EXPECT_EQ(vector[0], program);
    std::vector<std::string> left;
    for (int i = 1; i < count; ++i) left.push_back(vector[i]);
    EXPECT_EQ(left, c.positional);
    EXPECT_EQ(vector[count], nullptr);
  }
}

// --- The response file.

struct ResponseCase {
  std::string contents;
  Calls calls;        // what the handler sees, up to an error
  const char* error;  // the fatal message, or nullptr
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

const ResponseCase kResponseCases[] = {
    {"", {}, nullptr},
    {"\n\n   \t\n\v\f\n", {}, nullptr},
    {"-D2:450/100 -P2:450/200\n", {"D=2:450/100", "P=2:450/200"}, nullptr},
    {"-TJohn -FMary\n", {"T=John", "F=Mary"}, nullptr},
    {"   \t-X\n", {"X"}, nullptr},
    {"/SHi /X\n", {"S=Hi", "X"}, nullptr},
    {"-ifjoe\n", {"I", "F=joe"}, nullptr},
    {"-SHi -Tbob -X\n", {"S=Hi", "T=bob", "X"}, nullptr},
    {"-I\n-X\n", {"I", "X"}, nullptr},
    // A run of letters without values goes on to the end of the line,
    // skipping blanks; a second hyphen is a letter.
    {"-IX\n", {"I", "X"}, nullptr},
    {"-I X\n", {"I", "X"}, nullptr},
    {"-I -X\n", {"I", "-", "X"}, nullptr},
    {"-SHi -X -Tbob\n", {"S=Hi", "X", "-", "T=bob"}, nullptr},
    {"- D2:450/100\n", {"D=2:450/100"}, nullptr},
    // A blank ends a value; what follows must be an option again.
    {"-SHello world\n", {"S=Hello"}, "option char expected in FILE, line 1"},
    {"-S Hello\n", {"S="}, "option char expected in FILE, line 1"},
    {"-D 2:450/100\n", {"D="}, "option char expected in FILE, line 1"},
    {"TJohn\n", {}, "option char expected in FILE, line 1"},
    {"-X\n# comment\n", {"X"}, "option char expected in FILE, line 2"},
    {"-X\n-SHi\n\"TJohn\"\n-I\n", {"X", "S=Hi"}, "option char expected in FILE, line 3"},
    // Quoted tokens: blanks belong to the value; the closing quote ends it.
    {"\"-SHello world\"\n", {"S=Hello world"}, nullptr},
    {"\"-SHello world\" \"-TA B\" -X\n", {"S=Hello world", "T=A B", "X"}, nullptr},
    {"\"-SHi\"\n", {"S=Hi"}, nullptr},
    {"\"-SHello\n", {"S=Hello\n"}, nullptr},  // no closing quote: the LF is kept
    {"\"-I X\"\n", {"I", " ", "X", "\n"}, nullptr},
    {"\"-I\"\n", {"I", "\n"}, nullptr},  // the LF after the quote is a letter
    {"-I \"-SHi\"\n", {"I", "\"", "-", "S=Hi\""}, nullptr},
    // Text mode: CR bytes never reach the scanner, 0x1A ends the file.
    {"-X\r\n-TJo\r\n", {"X", "T=Jo"}, nullptr},
    {"-SA\rB\r\n", {"S=AB"}, nullptr},
    {"\"-SHi\r\n", {"S=Hi\n"}, nullptr},
    {"-X\n\x1a-I\n", {"X"}, nullptr},
    {"-SHi\x1a-I\n", {"S=Hi"}, nullptr},
    {"\x1a-X\n", {}, nullptr},
    {"-X\x1aTJohn\n", {"X"}, nullptr},
    // The last line needs no LF, which also spares a quoted token.
    {"-X\n-SLast", {"X", "S=Last"}, nullptr},
    {"\"-I\"", {"I"}, nullptr},
    {"\"-SNo end", {"S=No end"}, nullptr},
    // Pieces of 511 bytes: a line of 511 characters is followed by a piece
    // holding only its LF; one character more starts a piece of its own.
    {"-S" + repeat('a', 509) + "\n-X\n", {"S=" + repeat('a', 509), "X"}, nullptr},
    {"-S" + repeat('a', 510) + "\n",
     {"S=" + repeat('a', 509)},
     "option char expected in FILE, line 1"},
    {"-S" + repeat('a', 509) + "-X\n", {"S=" + repeat('a', 509), "X"}, nullptr},
    {"-X" + repeat(' ', 509) + "-SHi\n", {"X", "S=Hi"}, nullptr},
    {"-X" + repeat(' ', 508) + "-SHi\n", {"X", "-"}, "option char expected in FILE, line 1"},
    {"\"-S" + repeat('b', 507) + "\"\n", {"S=" + repeat('b', 507)}, nullptr},
    {"\"-S" + repeat('b', 508) + "\"\n",
     {"S=" + repeat('b', 508)},
     "option char expected in FILE, line 1"},
    {"-X" + repeat(' ', 1200) + "\n-I\n", {"X", "I"}, nullptr},
    // CR bytes do not count towards a piece.
    {"-S" + repeat('\r', 600) + repeat('c', 509) + "\n", {"S=" + repeat('c', 509)}, nullptr},
    // The message counts lines, not pieces: a long line is one line, an
    // empty or blank line is a line, and CR LF ends one line.
    {"-X" + repeat(' ', 1200) + "\nTJohn\n", {"X"}, "option char expected in FILE, line 2"},
    {"\n  \n-X" + repeat(' ', 600) + "-I\nTJohn\n",
     {"X", "I"},
     "option char expected in FILE, line 4"},
    {"-X\r\n\r\n-I\r\n\"TJohn\r\n", {"X", "I"}, "option char expected in FILE, line 4"},
    {"-X\n\n\n\n\n\n\n\n\n\n\n-I\nTJohn", {"X", "I"}, "option char expected in FILE, line 13"},
    // A UTF-8 byte order mark at the start is skipped; anywhere else its
    // bytes are what they are.
    {"\xEF\xBB\xBF-SHi -X\n", {"S=Hi", "X"}, nullptr},
    {"\xEF\xBB\xBF", {}, nullptr},
    {"\xEF\xBB\xBF\"-SA B\"\r\n", {"S=A B"}, nullptr},
    {"\xEF\xBB\xBF\xEF\xBB\xBF-X\n", {}, "option char expected in FILE, line 1"},
    {"-X\n\xEF\xBB\xBF-I\n", {"X"}, "option char expected in FILE, line 2"},
    {"-S\xEF\xBB\xBF\n", {"S=\xEF\xBB\xBF"}, nullptr},
    {"\xEF\xBB", {}, "option char expected in FILE, line 1"},
    // A UTF-16 file, as saved by Notepad or PowerShell, either byte order.
    {"\xFF\xFE-\0X\0", {}, "FILE is in UTF-16: save it as UTF-8 or in the system's code page"},
    {"\xFE\xFF\0-\0X", {}, "FILE is in UTF-16: save it as UTF-8 or in the system's code page"},
    {"\xFF\xFE", {}, "FILE is in UTF-16: save it as UTF-8 or in the system's code page"},
    // A zero byte in a line would cut it there and drop what follows.
    {std::string("-Sbefore\0after -X -Aheld\n", 25), {}, "Zero byte in FILE, line 1"},
    {std::string("-X\n-I\n\0", 7), {"X", "I"}, "Zero byte in FILE, line 3"},
    {std::string("-X\r\n\r\n-I\0\n", 10), {"X"}, "Zero byte in FILE, line 3"},
    {std::string("-X" + repeat(' ', 600) + std::string("\0\n", 2)),
     {"X"},
     "Zero byte in FILE, line 1"},
    // After the 0x1A that ends the file, nothing counts.
    {std::string("-X\n\x1a\0", 5), {"X"}, nullptr},
};

// message with every "FILE" replaced by file.
std::string with_file(std::string message, const std::string& file) {
  for (std::size_t at; (at = message.find("FILE")) != std::string::npos;) {
    message.replace(at, 4, file);
  }
  return message;
}

TEST(ScanResponseFile, TokensOfEveryLineGoToTheHandler) {
  TempDir dir;
  for (const ResponseCase& c : kResponseCases) {
    SCOPED_TRACE(testing::PrintToString(c.contents));
    const std::string file = dir.write(c.contents);
    Recorder recorder;
    const Outcome outcome =
        run_capturing([&] { scan_response_file(file.c_str(), recorder.handler()); });
    EXPECT_EQ(recorder.calls, c.calls);
    const std::string error = c.error != nullptr ? with_file(c.error, file) : "";
    expect_outcome(outcome, c.error != nullptr ? error.c_str() : nullptr);
  }
}

TEST(ScanResponseFile, FileThatCannotBeOpenedOrRead) {
  TempDir dir;
  Recorder recorder;
  const std::string missing = dir.path() + "/missing.rsp";
  // The system's reason follows the name.
  Outcome outcome = run_capturing([&] { scan_response_file(missing.c_str(), recorder.handler()); });
  EXPECT_TRUE(outcome.fatal);
  EXPECT_EQ(outcome.err.rfind("Can't open " + missing + ": ", 0), 0u) << outcome.err;
  EXPECT_GT(outcome.err.size(), ("Can't open " + missing + ": \n").size()) << outcome.err;
#ifndef _WIN32
  expect_outcome(outcome, ("Can't open " + missing + ": " + platform::error_text(ENOENT)).c_str());
#endif
  outcome = run_capturing([&] { scan_response_file("", recorder.handler()); });
  expect_outcome(outcome, "Can't open the response file: no name after @");

  outcome = run_capturing([&] { scan_response_file(dir.path().c_str(), recorder.handler()); });
#ifdef _WIN32
  // Windows cannot open a directory as a file.
  EXPECT_TRUE(outcome.fatal);
  EXPECT_EQ(outcome.err.rfind("Can't open " + dir.path() + ": ", 0), 0u) << outcome.err;
#else
  // A directory opens but cannot be read.
  expect_outcome(outcome,
                 ("Can't read " + dir.path() + ": " + platform::error_text(EISDIR)).c_str());

  // The name is shown on one line.
  const std::string odd = dir.path() + "/d\x1b\n";
  ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
  outcome = run_capturing([&] { scan_response_file(odd.c_str(), recorder.handler()); });
  rmdir(odd.c_str());
  expect_outcome(
      outcome,
      ("Can't read " + dir.path() + "/d\\x1B\\n: " + platform::error_text(EISDIR)).c_str());
#endif
  EXPECT_EQ(recorder.calls, Calls{});
}

// --- The option handler.

// Runs the options through handle_option on settings, stopping at the
// first fatal error.
Outcome apply(Settings* settings, const std::vector<std::pair<char, const char*>>& options) {
  return run_capturing([&] {
    for (const auto& option : options) handle_option(settings, option.first, option.second);
  });
}

// The same for one letter given each of values in turn.
Outcome apply(Settings* settings, char letter, const std::vector<const char*>& values) {
  return run_capturing([&] {
    for (const char* value : values) handle_option(settings, letter, value);
  });
}

std::string field(const char* data, std::size_t size) { return std::string(data, size); }

// A text whose characters differ from their neighbours, so that a shifted
// or short copy shows.
std::string text_of(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('!' + i % 90);
  return text;
}

TEST(HandleOption, TextFieldsKeepTheirLimitAndAreZeroPadded) {
  const struct {
    char letter;
    std::size_t kept;  // characters kept at most
    std::function<std::string(const Settings&)> read;
  } kFields[] = {
      {'T', 35, [](const Settings& s) { return field(s.to_name, sizeof s.to_name); }},
      {'F', 35, [](const Settings& s) { return field(s.from_name, sizeof s.from_name); }},
      {'S', 71, [](const Settings& s) { return field(s.subject, sizeof s.subject); }},
      {'R', 78, [](const Settings& s) { return field(s.origin, sizeof s.origin); }},
  };
  for (const auto& f : kFields) {
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, f.kept - 1, f.kept, f.kept + 1,
                               f.kept + 2, std::size_t{300}}) {
      SCOPED_TRACE(std::string(1, f.letter) + " with " + std::to_string(length) + " characters");
      const std::string value = text_of(length);
      Settings settings;
      const std::size_t size = f.read(settings).size();
      expect_outcome(apply(&settings, {{f.letter, value.c_str()}}), nullptr);
      std::string expected = value.substr(0, f.kept);
      expected.resize(size, '\0');
      EXPECT_EQ(f.read(settings), expected);

      // A later, shorter value replaces the whole earlier one.
      expect_outcome(apply(&settings, {{f.letter, "ab"}}), nullptr);
      expected = "ab";
      expected.resize(size, '\0');
      EXPECT_EQ(f.read(settings), expected);
    }
  }
}

TEST(HandleOption, PasswordFillsEightBytesWithoutTerminator) {
  const struct {
    const char* value;
    std::string stored;
  } kCases[] = {
      {"", std::string(8, '\0')},
      {"ab", std::string("ab") + std::string(6, '\0')},
      {"1234567", std::string("1234567") + '\0'},
      {"12345678", "12345678"},
      {"1234567890", "12345678"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    Settings settings;
    expect_outcome(apply(&settings, {{'W', c.value}}), nullptr);
    EXPECT_EQ(field(settings.packet_password, sizeof settings.packet_password), c.stored);
    // After a full password the next one still pads.
    Settings replaced;
    expect_outcome(apply(&replaced, {{'W', "ABCDEFGHIJ"}, {'W', c.value}}), nullptr);
    EXPECT_EQ(field(replaced.packet_password, sizeof replaced.packet_password), c.stored);
  }
}

TEST(HandleOption, AreaTagIsUpperCasedAndLimited) {
  const std::string longest = text_of(79);
  std::string longest_upper = longest;
  for (char& ch : longest_upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  const std::string too_long = "users." + text_of(74);  // 80 characters
  const std::string too_long_message = "Area tag too long (at most 79 characters): " + too_long;
  const std::string long_with_lf = text_of(79) + "\n";
  const std::string long_with_lf_message =
      "Area tag too long (at most 79 characters): " + text_of(79) + "\\n";
  const struct {
    std::vector<const char*> values;  // A options in order
    std::string stored;
    const char* error;
  } kCases[] = {
      {{"users"}, "USERS", nullptr},
      {{"Mixed.Case-1_z"}, "MIXED.CASE-1_Z", nullptr},
      {{"\xe4rea"}, "\xe4REA", nullptr},
      {{longest.c_str()}, longest_upper, nullptr},
      {{"users", ""}, "", nullptr},  // an empty tag makes the message netmail again
      {{"LONGER.AREA.NAME", "a"}, "A", nullptr},
      {{too_long.c_str()}, "", too_long_message.c_str()},
      // The AREA line holds the tag alone: one word, no control bytes, each
      // shown escaped so that the message stays one line.
      {{"BAD TAG"}, "", "Area tag holds a blank or control character: BAD TAG"},
      {{"USERS\n"}, "", "Area tag holds a blank or control character: USERS\\n"},
      {{"\tUSERS"}, "", "Area tag holds a blank or control character: \\tUSERS"},
      {{"US\x1b[2JERS"}, "", "Area tag holds a blank or control character: US\\x1B[2JERS"},
      {{"users", "BAD\rTAG"}, "", "Area tag holds a blank or control character: BAD\\rTAG"},
      {{long_with_lf.c_str()}, "", long_with_lf_message.c_str()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    Settings settings;
    expect_outcome(apply(&settings, 'A', c.values), c.error);
    if (c.error == nullptr) {
      std::string expected = c.stored;
      expected.resize(sizeof settings.area_tag, '\0');
      EXPECT_EQ(field(settings.area_tag, sizeof settings.area_tag), expected);
    }
  }
}

// Which bytes cannot stand in a tag: the blanks (space and 9 to 13) and
// the control bytes (below 0x20 and 0x7F). Bytes from 0x80 up are letters
// of some code page and stay.
TEST(HandleOption, AreaTagRejectsEveryBlankAndControlByte) {
  for (int code = 1; code < 256; ++code) {
    const char c = static_cast<char>(code);
    const bool rejected = code <= 0x20 || code == 0x7F;
    SCOPED_TRACE(code);
    const std::string tag = std::string("A") + c + "B";
    Settings settings;
    const Outcome outcome = apply(&settings, 'A', {tag.c_str()});
    EXPECT_EQ(outcome.fatal, rejected) << outcome.err;
    if (rejected) {
      EXPECT_EQ(outcome.err,
                "Area tag holds a blank or control character: " + printable(tag) + "\n");
      EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1);
    } else {
      const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      EXPECT_EQ(settings.area_tag[1], upper);
    }
  }
}

TEST(HandleOption, AttributeLettersMakeTheAttributeWord) {
  const struct {
    std::vector<const char*> values;  // B options in order
    std::uint16_t word;
    const char* error;
  } kCases[] = {
      {{""}, 0, nullptr},
      {{"P"}, kAttrPrivate, nullptr},
      {{"pc"}, 0x0003, nullptr},
      {{"f"}, kAttrFileAttached, nullptr},
      {{"R"}, kAttrReturnReceipt, nullptr},
      {{"a"}, kAttrAudit, nullptr},
      {{"PCFRA"}, 0x5013, nullptr},
      {{"ppPP"}, kAttrPrivate, nullptr},
      {{"pc", "f"}, kAttrFileAttached, nullptr},  // replaced, not added to
      {{"pc", ""}, 0, nullptr},
      {{"x"}, 0, "Bad message attr: x"},
      {{"Px"}, 0, "Bad message attr: x"},
      {{"pq"}, 0, "Bad message attr: q"},
      {{"P C"}, 0, "Bad message attr:  "},
      {{"K"}, 0, "Bad message attr: K"},
      {{"P\tC"}, 0, "Bad message attr: \\t"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    Settings settings;
    expect_outcome(apply(&settings, 'B', c.values), c.error);
    if (c.error == nullptr) {
      EXPECT_EQ(settings.attributes, c.word);
    }
  }
}

TEST(HandleOption, SwitchesAndUnknownLetters) {
  Settings settings;
  expect_outcome(apply(&settings, {{'I', nullptr}}), nullptr);
  EXPECT_TRUE(settings.force_intl);
  EXPECT_TRUE(settings.use_tearline);
  expect_outcome(apply(&settings, {{'X', nullptr}}), nullptr);
  EXPECT_FALSE(settings.use_tearline);

  // The scanners hand over letters upper-cased; anything outside the table
  // is shown as it came, a control byte escaped.
  const struct {
    char letter;
    const char* message;
  } kUnknown[] = {
      {'Q', "Bad option: Q"}, {'J', "Bad option: J"},    {'H', "Bad option: H"},
      {'G', "Bad option: G"}, {'q', "Bad option: q"},    {'-', "Bad option: -"},
      {'/', "Bad option: /"}, {'"', "Bad option: \""},   {' ', "Bad option:  "},
      {'1', "Bad option: 1"}, {'\n', "Bad option: \\n"}, {'\x1b', "Bad option: \\x1B"},
  };
  for (const auto& u : kUnknown) {
    SCOPED_TRACE(testing::PrintToString(u.letter));
    Settings fresh;
    expect_outcome(apply(&fresh, {{u.letter, nullptr}}), u.message);
  }
}

// The settings as text, every field in it, to compare two records.
std::string snapshot(const Settings& s) {
  std::string text = field(s.to_name, sizeof s.to_name) + field(s.from_name, sizeof s.from_name) +
                     field(s.subject, sizeof s.subject) + field(s.origin, sizeof s.origin) +
                     field(s.area_tag, sizeof s.area_tag) +
                     field(s.packet_password, sizeof s.packet_password) + "|" + s.packet_dir + "|" +
                     s.serial_record;
  text += "|" + std::to_string(s.force_intl) + std::to_string(s.use_tearline) +
          std::to_string(s.dest_given) + "|" + std::to_string(s.attributes);
  for (const FtnAddress* a : {&s.pkt_dest, &s.pkt_orig, &s.msg_orig, &s.msg_dest}) {
    text += "|" + testing::PrintToString(*a);
  }
  return text;
}

// Whether a letter takes a value is known once, in kValueLetters. A caller
// that leaves the value out of a value letter gets the empty value, not a
// crash; a value given to any other letter is ignored.
TEST(HandleOption, ValueLettersWithoutAValueAndSwitchesWithOne) {
  for (const char* p = kValueLetters; *p != '\0'; ++p) {
    SCOPED_TRACE(*p);
    EXPECT_TRUE(takes_value(*p));
    Settings with_empty;
    Settings with_none;
    const std::vector<std::pair<char, const char*>> dest = {{'D', "2:450/100"}};
    ASSERT_FALSE(apply(&with_empty, dest).fatal);
    ASSERT_FALSE(apply(&with_none, dest).fatal);
    const Outcome empty = apply(&with_empty, {{*p, ""}});
    const Outcome none = apply(&with_none, {{*p, nullptr}});
    EXPECT_EQ(none.fatal, empty.fatal);
    EXPECT_EQ(none.err, empty.err);
    EXPECT_EQ(none.err.find("Bad option"), std::string::npos) << "no row for " << *p;
    EXPECT_EQ(snapshot(with_none), snapshot(with_empty));
  }
  for (char letter : {'I', 'X'}) {
    SCOPED_TRACE(letter);
    EXPECT_FALSE(takes_value(letter));
    Settings with_value;
    Settings without;
    expect_outcome(apply(&with_value, {{letter, "2:450/100"}}), nullptr);
    expect_outcome(apply(&without, {{letter, nullptr}}), nullptr);
    EXPECT_EQ(snapshot(with_value), snapshot(without));
    EXPECT_NE(snapshot(without), snapshot(Settings{}));
  }
}

TEST(HandleOption, KludgeOptionsAreCheckedAndTheLastOneCounts) {
  Settings settings;
  EXPECT_EQ(settings.charset, "");
  EXPECT_FALSE(settings.tzutc);
  EXPECT_EQ(settings.reply, "");
  expect_outcome(apply(&settings, 'C', {"cp866", "iso-8859-1"}), nullptr);
  EXPECT_EQ(settings.charset, "LATIN-1");
  expect_outcome(apply(&settings, 'Y', {"1:1/1 00000000", "2:450/100@fidonet 1234abcd"}), nullptr);
  EXPECT_EQ(settings.reply, "2:450/100@fidonet 1234abcd");
  expect_outcome(apply(&settings, {{'Z', nullptr}}), nullptr);
  EXPECT_TRUE(settings.tzutc);

  // A bad value ends the run and leaves the earlier one in place.
  expect_outcome(apply(&settings, 'C', {"KOI8-X"}), "Unknown character set: KOI8-X");
  EXPECT_EQ(settings.charset, "LATIN-1");
  expect_outcome(apply(&settings, 'Y', {"2:450/100 1234"}),
                 "Bad reply value (address, one blank, 8 hex digits): 2:450/100 1234");
  EXPECT_EQ(settings.reply, "2:450/100@fidonet 1234abcd");
  EXPECT_TRUE(letter_in_set(kValueLetters, 'c'));
  EXPECT_TRUE(letter_in_set(kValueLetters, 'Y'));
  EXPECT_FALSE(letter_in_set(kValueLetters, 'Z'));
}

TEST(HandleOption, OutboundZoneAndFlavour) {
  const struct {
    const char* value;
    bool good;
    std::uint16_t zone;
  } kZones[] = {
      {"", true, 0},    {"2", true, 2},      {"4095", true, 4095},      {"65533", true, 65533},
      {"0", false, 0},  {"65534", false, 0}, {"99999999999", false, 0}, {"-1", false, 0},
      {"2 ", false, 0}, {"3:", false, 0},    {"x", false, 0},
  };
  for (const auto& c : kZones) {
    Settings settings;
    const std::string message = std::string("Bad zone: ") + c.value;
    expect_outcome(apply(&settings, 'L', {c.value}), c.good ? nullptr : message.c_str());
    EXPECT_EQ(settings.use_outbound, c.good) << c.value;
    EXPECT_EQ(settings.outbound_zone, c.zone) << c.value;
  }
  Settings settings;
  EXPECT_FALSE(settings.flavour_given);
  expect_outcome(apply(&settings, 'V', {"Crash"}), nullptr);
  EXPECT_TRUE(settings.flavour_given);
  EXPECT_EQ(settings.flavour, Flavour::kCrash);
  expect_outcome(apply(&settings, 'V', {"hurry"}), "Bad flavour: hurry");
  EXPECT_EQ(settings.flavour, Flavour::kCrash);
  expect_outcome(apply(&settings, 'V', {"\x1b"}), "Bad flavour: \\x1B");
  expect_outcome(apply(&settings, 'V', {""}), nullptr);
  EXPECT_EQ(settings.flavour, Flavour::kNormal);
}

// -K: a decimal number of seconds from 0 to 3600; the default is 60.
TEST(HandleOption, WaitIsSecondsUpToAnHour) {
  EXPECT_EQ(Settings().wait_seconds, 60u);
  const struct {
    const char* value;
    bool good;
    unsigned seconds;
  } kWaits[] = {
      {"0", true, 0},     {"2", true, 2},    {"60", true, 60},           {"3600", true, 3600},
      {"007", true, 7},   {"", false, 60},   {"3601", false, 60},        {"-1", false, 60},
      {"1e3", false, 60}, {" 5", false, 60}, {"99999999999", false, 60}, {"5s", false, 60},
  };
  for (const auto& c : kWaits) {
    Settings settings;
    const std::string message = std::string("Bad wait: ") + c.value;
    expect_outcome(apply(&settings, 'K', {c.value}), c.good ? nullptr : message.c_str());
    EXPECT_EQ(settings.wait_seconds, c.seconds) << c.value;
  }
}

TEST(HandleOption, AddressesNeedTheDestinationFirstAndReadShortFormsAgainstIt) {
  const struct {
    std::vector<std::pair<char, const char*>> options;
    const char* error;
    FtnAddress pkt_dest, pkt_orig, msg_orig, msg_dest;  // checked without an error
  } kCases[] = {
      {{{'P', "2:450/1"}}, "Destination address should be the first"},
      {{{'O', "2:450/1"}}, "Destination address should be the first"},
      {{{'M', "2:450/1"}}, "Destination address should be the first"},
      {{{'D', "2:450/100"}, {'P', "2:450/1"}}, nullptr, {2, 450, 100, 0}, {2, 450, 1, 0}},
      {{{'D', "2:450/100"}, {'P', "200"}}, nullptr, {2, 450, 100, 0}, {2, 450, 200, 0}},
      {{{'D', "2:450/100.3"}, {'O', ".5"}, {'M', "460/7"}},
       nullptr,
       {2, 450, 100, 3},
       {},
       {2, 450, 100, 5},
       {2, 460, 7, 0}},
      // An @domain and trailing blanks are part of the address.
      {{{'D', "2:450/100 "}, {'P', "200\t\n"}}, nullptr, {2, 450, 100, 0}, {2, 450, 200, 0}},
      {{{'D', "2:450/100@fidonet"}, {'P', "2:450/200.7@fidonet "}},
       nullptr,
       {2, 450, 100, 0},
       {2, 450, 200, 7}},
      // Net 0 is accepted here; the run checks for it later.
      {{{'D', "2:0/5"}, {'P', "1"}}, nullptr, {2, 0, 5, 0}, {2, 0, 1, 0}},
      // Short forms are read against the destination as it stands.
      {{{'D', "2:450/100"}, {'D', "3:460/200"}, {'P', "5"}},
       nullptr,
       {3, 460, 200, 0},
       {3, 460, 5, 0}},
      {{{'D', "2:450/100"}, {'P', "5"}, {'D', "1:1/1"}}, nullptr, {1, 1, 1, 0}, {2, 450, 5, 0}},
      {{{'D', "2:450/100"}, {'P', "2:450/1"}, {'P', "2:450/2"}},
       nullptr,
       {2, 450, 100, 0},
       {2, 450, 2, 0}},
      // The destination itself must be a complete form.
      {{{'D', "450/100"}}, "Bad address: 450/100 (option -D)"},
      {{{'D', ".1"}}, "Bad address: .1 (option -D)"},
      {{{'D', ""}}, "Bad address: (nothing given to -D)"},
      {{{'D', "2:65535/1"}}, "Bad address: 2:65535/1 (option -D)"},
      {{{'D', "2:70000/1"}}, "Bad address: 2:70000/1 (option -D)"},
      {{{'D', "2:450/100"}, {'P', "junk"}}, "Bad address: junk (option -P)"},
      {{{'D', "2:450/100"}, {'O', "460/"}}, "Bad address: 460/ (option -O)"},
      {{{'D', "2:450/100"}, {'M', " 1"}}, "Bad address:  1 (option -M)"},
      // Whatever the parser leaves after the address is refused, not
      // dropped: a letter O for a zero, a second point, a list.
      {{{'D', "2:450/100"}, {'P', "2:450/2OO"}}, "Bad address: 2:450/2OO (option -P)"},
      {{{'D', "2:450/100"}, {'P', "2:450/200.5.6"}}, "Bad address: 2:450/200.5.6 (option -P)"},
      {{{'D', "2:450/100,2:450/101"}}, "Bad address: 2:450/100,2:450/101 (option -D)"},
      {{{'D', "2:450/100 2:450/101"}}, "Bad address: 2:450/100 2:450/101 (option -D)"},
      {{{'D', "2:450/100@fidonet x"}}, "Bad address: 2:450/100@fidonet x (option -D)"},
      {{{'D', "2:450/100"}, {'M', "300,"}}, "Bad address: 300, (option -M)"},
      // A wildcard in any component addresses no one node.
      {{{'D', "2:*"}}, "Bad address: 2:* (option -D)"},
      {{{'D', "2:450/*"}}, "Bad address: 2:450/* (option -D)"},
      {{{'D', "2:450/100.*"}}, "Bad address: 2:450/100.* (option -D)"},
      {{{'D', "2:450/100"}, {'M', "*"}}, "Bad address: * (option -M)"},
      {{{'D', "2:450/100"}, {'P', ".*"}}, "Bad address: .* (option -P)"},
      {{{'D', "2:450/100"}, {'O', "2:*"}}, "Bad address: 2:* (option -O)"},
      // The message stays one line whatever the text holds.
      {{{'D', "2:450/\x1b[2J"}}, "Bad address: 2:450/\\x1B[2J (option -D)"},
      {{{'D', "2:450/100"}, {'P', "2:450\n/1"}}, "Bad address: 2:450\\n/1 (option -P)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    Settings settings;
    expect_outcome(apply(&settings, c.options), c.error);
    if (c.error != nullptr) continue;
    EXPECT_TRUE(settings.dest_given);
    EXPECT_EQ(settings.pkt_dest, c.pkt_dest);
    EXPECT_EQ(settings.pkt_orig, c.pkt_orig);
    EXPECT_EQ(settings.msg_orig, c.msg_orig);
    EXPECT_EQ(settings.msg_dest, c.msg_dest);
  }
}

// The scanners and the handler together, as a run uses them.
TEST(HandleOption, FedByTheResponseFileScanner) {
  const struct {
    std::string contents;
    const char* error;
  } kCases[] = {
      {"-X -I\n", "Bad option: - in FILE, line 1"},
      {"\"-I\"\n", "Bad option: \\n in FILE, line 1"},
      // A quote left open keeps the line feed in the value.
      {"\"-AUSERS\n", "Area tag holds a blank or control character: USERS\\n in FILE, line 1"},
      {"\"-ABAD TAG\"\n", "Area tag holds a blank or control character: BAD TAG in FILE, line 1"},
      {"-I \"-SHi\"\n", "Bad option: \" in FILE, line 1"},
      {"\"-SHello world\"\n", nullptr},
      {"\"-D2:450/100 \" \"-SHello world\"\n", nullptr},  // a trailing blank is allowed
      {"\"-D2:450/100 x\"\n", "Bad address: 2:450/100 x (option -D) in FILE, line 1"},
      {"-D2:450/100,2:450/101\n", "Bad address: 2:450/100,2:450/101 (option -D) in FILE, line 1"},
      {"-S Hello\n", "option char expected in FILE, line 1"},
      {"-D 2:450/100\n", "Bad address: (nothing given to -D) in FILE, line 1"},
      {"-P2:450/1 -D2:450/100\n", "Destination address should be the first in FILE, line 1"},
      // The line is the file's, blank lines counted.
      {"-D2:450/100 -P2:450/200\n\n-I -X\n", "Bad option: - in FILE, line 3"},
      {"-D2:450/100\r\n-P2:450/1x0\r\n", "Bad address: 2:450/1x0 (option -P) in FILE, line 2"},
  };
  TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.contents));
    const std::string file = dir.write(c.contents);
    Settings settings;
    const OptionHandler handler = [&settings](char letter, const char* value) {
      handle_option(&settings, letter, value);
    };
    const std::string error = c.error != nullptr ? with_file(c.error, file) : "";
    expect_outcome(run_capturing([&] { scan_response_file(file.c_str(), handler); }),
                   c.error != nullptr ? error.c_str() : nullptr);
    if (c.error == nullptr) {
      EXPECT_STREQ(settings.subject, "Hello world");
    }
  }
}

TEST(CopyBounded, CutsPadsAndTerminates) {
  const struct {
    const char* text;
    std::size_t size;
    std::string field;
  } kCases[] = {
      {"", 1, std::string(1, '\0')},
      {"abc", 1, std::string(1, '\0')},
      {"abc", 3, std::string("ab") + '\0'},
      {"abc", 4, std::string("abc") + '\0'},
      {"abc", 6, std::string("abc") + std::string(3, '\0')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.size));
    std::string buffer(c.size + 1, '#');  // the last byte must stay untouched
    copy_bounded(&buffer[0], c.text, c.size);
    EXPECT_EQ(buffer, c.field + "#");
  }
}

TEST(LetterInSet, MatchesWithoutRegardToCase) {
  EXPECT_TRUE(letter_in_set(kValueLetters, 'd'));
  EXPECT_TRUE(letter_in_set(kValueLetters, 'B'));
  EXPECT_TRUE(letter_in_set("dpo", 'P'));
  EXPECT_FALSE(letter_in_set(kValueLetters, 'I'));
  EXPECT_FALSE(letter_in_set(kValueLetters, 'x'));
  EXPECT_FALSE(letter_in_set(kValueLetters, '\0'));
  EXPECT_FALSE(letter_in_set("", 'D'));
  // 0xC4 and 0xE4 are a letter pair only in some 8-bit code pages.
  EXPECT_FALSE(letter_in_set("\xc4", '\xe4'));
}

TEST(SkipBlanks, SkipsSpaceAndCodesNineToThirteen) {
  const char text[] = " \t\n\v\f\rx ";
  EXPECT_EQ(skip_blanks(text), text + 6);
  EXPECT_EQ(skip_blanks("\x08x")[0], '\x08');
  const char blanks[] = "   ";
  EXPECT_EQ(skip_blanks(blanks), blanks + 3);
}

const FtnAddress kPacketOrig{0x0203, 0x0405, 0x0607, 0x0809};
const FtnAddress kPacketDest{0x0A0B, 0x0C0D, 0x0E0F, 0x1011};

TEST(MakeMessage, AddressWithNetZeroBecomesThePacketAddress) {
  const struct {
    FtnAddress orig, dest;  // message addresses in the settings
    FtnAddress want_orig, want_dest;
  } kCases[] = {
      {{}, {}, kPacketOrig, kPacketDest},
      {{5, 0, 6, 7}, {8, 0, 9, 10}, kPacketOrig, kPacketDest},
      {{5, 1, 6, 7}, {8, 2, 9, 10}, {5, 1, 6, 7}, {8, 2, 9, 10}},
      {{0, 1, 0, 0}, {}, {0, 1, 0, 0}, kPacketDest},
  };
  for (const auto& c : kCases) {
    Settings s;
    s.pkt_orig = kPacketOrig;
    s.pkt_dest = kPacketDest;
    s.msg_orig = c.orig;
    s.msg_dest = c.dest;
    const Message m = make_message(s);
    EXPECT_EQ(m.orig, c.want_orig) << c.orig.net;
    EXPECT_EQ(m.dest, c.want_dest) << c.dest.net;
    EXPECT_EQ(m.pkt_orig, kPacketOrig);
    EXPECT_EQ(m.pkt_dest, kPacketDest);
  }
}

TEST(MakeMessage, NetmailWithoutAttributesIsPrivate) {
  const struct {
    const char* area;
    const char* attributes;  // -B value; nullptr: not given
    std::uint16_t want;
  } kCases[] = {
      {"", nullptr, kAttrPrivate},
      {"", "", kAttrPrivate},  // -B with nothing after it asks for none
      {"", "C", kAttrCrash},
      {"", "PC", kAttrPrivate | kAttrCrash},
      {"USERS", nullptr, 0},
      {"USERS", "P", kAttrPrivate},
      {"USERS", "A", kAttrAudit},
  };
  for (const auto& c : kCases) {
    Settings s;
    if (c.area[0] != '\0') handle_option(&s, 'A', c.area);
    if (c.attributes != nullptr) handle_option(&s, 'B', c.attributes);
    EXPECT_EQ(make_message(s).attributes, c.want)
        << "area \"" << c.area << "\" -B" << (c.attributes ? c.attributes : "(none)");
  }
}

TEST(MakeMessage, CopiesTheTextFieldsAndChoices) {
  Settings s;
  handle_option(&s, 'T', "joe");
  handle_option(&s, 'F', "ann");
  handle_option(&s, 'S', "Hi there");
  handle_option(&s, 'A', "users");
  handle_option(&s, 'R', "Somewhere");
  handle_option(&s, 'W', "12345678");
  handle_option(&s, 'I', nullptr);
  handle_option(&s, 'X', nullptr);
  const Message m = make_message(s);
  EXPECT_EQ(m.to_name, "joe");
  EXPECT_EQ(m.from_name, "ann");
  EXPECT_EQ(m.subject, "Hi there");
  EXPECT_EQ(m.area_tag, "USERS");
  EXPECT_EQ(m.origin, "Somewhere");
  EXPECT_EQ(std::string(m.password, kPasswordSize), "12345678");
  EXPECT_TRUE(m.force_intl);
  EXPECT_FALSE(m.use_tearline);

  const Message defaults = make_message(Settings{});
  EXPECT_EQ(defaults.to_name, "All");
  EXPECT_EQ(defaults.from_name, "Corvane");
  EXPECT_EQ(defaults.subject, "");
  EXPECT_EQ(defaults.origin, " ***** Automatically posted message ***** ");
  EXPECT_EQ(std::string(defaults.password, kPasswordSize), std::string(kPasswordSize, '\0'));
  EXPECT_FALSE(defaults.force_intl);
  EXPECT_TRUE(defaults.use_tearline);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

std::string repeated(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

// Runs the options, then convert_texts(); whether a conversion came back.
Outcome apply_and_convert(Settings* settings,
                          const std::vector<std::pair<char, const char*>>& options,
                          bool* converting = nullptr) {
  return run_capturing([&] {
    for (const auto& option : options) handle_option(settings, option.first, option.second);
    const std::unique_ptr<Conversion> conversion = convert_texts(settings);
    if (converting != nullptr) *converting = conversion != nullptr;
  });
}

// The limits hold for the bytes written, in the -C set: 40 Cyrillic letters
// are 80 bytes of UTF-8 and 40 of CP866, of which 35 fit a name.
TEST(ConvertTexts, LimitsApplyToTheConvertedBytes) {
  const std::string letters = repeated("Ж", 100);  // CP866 0x86
  const std::string cp866 = repeated("\x86", 100);
  Settings settings;
  bool converting = false;
  expect_outcome(apply_and_convert(&settings,
                                   {{'T', letters.c_str()},
                                    {'F', letters.c_str()},
                                    {'S', letters.c_str()},
                                    {'R', letters.c_str()},
                                    {'E', "utf8"},
                                    {'C', "IBM866"}},
                                   &converting),
                 nullptr);
  EXPECT_TRUE(converting);
  EXPECT_EQ(std::string(settings.to_name), cp866.substr(0, 35));
  EXPECT_EQ(std::string(settings.from_name), cp866.substr(0, 35));
  EXPECT_EQ(std::string(settings.subject), cp866.substr(0, 71));
  EXPECT_EQ(std::string(settings.origin), cp866.substr(0, 78));

  // Into UTF-8, a cut never splits a letter: 71 bytes hold 35 letters.
  Settings into_utf8;
  expect_outcome(
      apply_and_convert(
          &into_utf8,
          {{'S', ("x" + cp866).c_str()}, {'T', cp866.c_str()}, {'E', "CP866"}, {'C', "UTF-8"}}),
      nullptr);
  EXPECT_EQ(std::string(into_utf8.subject), "x" + repeated("Ж", 35));
  EXPECT_EQ(std::string(into_utf8.to_name), repeated("Ж", 17));

  // The defaults are converted too, and stay what they were.
  EXPECT_STREQ(into_utf8.from_name, "Corvane");
  EXPECT_STREQ(into_utf8.origin, " ***** Automatically posted message ***** ");

  // The summary shows the texts as given.
  const Message message = make_message(into_utf8);
  ASSERT_TRUE(message.given.has_value());
  EXPECT_EQ(message.given->subject, "x" + cp866);
  EXPECT_EQ(message.given->from_name, "Corvane");
  EXPECT_EQ(message.subject, "x" + repeated("Ж", 35));
  EXPECT_TRUE(message.utf8_cuts);
}

TEST(ConvertTexts, FailuresNameTheOption) {
  const std::string tag_of_40 = repeated("\x86", 40);  // 80 bytes once in UTF-8
  const struct {
    std::vector<std::pair<char, const char*>> options;
    const char* error;
  } kCases[] = {
      {{{'E', "UTF-8"}}, "Option -E needs -C (the character set to write)"},
      {{{'C', "CP866"}, {'E', "UTF-8"}, {'F', "5 \xe2\x82\xac"}},
       "Character U+20AC (\\xE2\\x82\\xAC) in -F cannot be written in CP866"},
      {{{'C', "LATIN-1"}, {'E', "UTF-8"}, {'R', "caf\xe9 ok"}}, "Invalid UTF-8 in -R: \\xE9"},
      {{{'C', "CP866"}, {'E', "UTF-8"}, {'T', "ab\xd0"}}, "Invalid UTF-8 in -T: \\xD0 (cut short)"},
      {{{'C', "UTF-8"}, {'E', "CP866"}, {'A', tag_of_40.c_str()}},
       "Area tag too long (at most 79 characters): \x86\x86\x86\x86\x86\x86\x86\x86\x86\x86"
       "\x86\x86\x86\x86\x86\x86\x86\x86\x86\x86\x86\x86\x86\x86\x86\x86\x86\x86\x86\x86"
       "\x86\x86\x86\x86\x86\x86\x86\x86\x86\x86"},
      {{{'C', "UTF-8"}, {'E', "NO-SUCH-SET"}},
       "Can't convert from NO-SUCH-SET to UTF-8 on this system"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    Settings settings;
    expect_outcome(apply_and_convert(&settings, c.options), c.error);
  }
}

// Without -E, or with -E naming the -C set under any of its names, the
// bytes stay as given, unchecked, and the summary shows the fields.
TEST(ConvertTexts, NoConversionLeavesTheBytesAlone) {
  for (const char* given : {"", "UTF-8", "utf8"}) {
    SCOPED_TRACE(given);
    Settings settings;
    bool converting = true;
    expect_outcome(
        apply_and_convert(&settings, {{'C', "UTF-8"}, {'S', "bad \xff\xd0"}, {'E', given}},
                          &converting),
        nullptr);
    EXPECT_FALSE(converting);
    EXPECT_STREQ(settings.subject, "bad \xff\xd0");
    EXPECT_FALSE(make_message(settings).given.has_value());
  }
}

// The area tag is upper-cased in the -C set, where ASCII bytes are always
// letters: in Shift_JIS the second byte of a character may be one ("c" in
// 0x83 0x63, KATAKANA LETTER TU), which upper-cased would name another.
TEST(ConvertTexts, AreaTagIsUpperCasedOnceConverted) {
#ifdef _WIN32
  const char* const shift_jis = "932";  // the system's converter knows code pages by number
#else
  const char* const shift_jis = "SHIFT_JIS";
#endif
  Settings settings;
  expect_outcome(
      apply_and_convert(&settings, {{'A', "news.\x83\x63"}, {'E', shift_jis}, {'C', "UTF-8"}}),
      nullptr);
  EXPECT_STREQ(settings.area_tag, "NEWS.ツ");
}

// Texts written as given into UTF-8 (no -E, or -E naming UTF-8) are cut to
// their fields without splitting a character, as converted ones are: 36
// two-byte letters give 72 bytes, of which 71 fit the subject.
TEST(ConvertTexts, UnconvertedUtf8TextsAreCutBetweenCharacters) {
  const std::string letters = repeated("Ж", 50);
  for (const char* given : {"", "UTF-8"}) {
    SCOPED_TRACE(given);
    Settings settings;
    expect_outcome(apply_and_convert(&settings, {{'C', "UTF-8"},
                                                 {'T', letters.c_str()},
                                                 {'F', ("x" + letters).c_str()},
                                                 {'S', letters.c_str()},
                                                 {'R', ("x" + letters).c_str()},
                                                 {'A', "users"},
                                                 {'E', given}}),
                   nullptr);
    EXPECT_STREQ(settings.area_tag, "USERS");
    EXPECT_EQ(std::string(settings.to_name), repeated("Ж", 17));
    EXPECT_EQ(std::string(settings.from_name), "x" + repeated("Ж", 17));
    EXPECT_EQ(std::string(settings.subject), repeated("Ж", 35));
    EXPECT_EQ(std::string(settings.origin), "x" + repeated("Ж", 38));
    EXPECT_TRUE(make_message(settings).utf8_cuts);
  }
  // Into another set the bytes are not characters of UTF-8.
  Settings latin1;
  expect_outcome(apply_and_convert(&latin1, {{'C', "LATIN-1"}, {'S', letters.c_str()}}), nullptr);
  EXPECT_EQ(std::string(latin1.subject), letters.substr(0, 71));
  EXPECT_FALSE(make_message(latin1).utf8_cuts);
}

// --- A wide command line (Windows) and -E.

TEST(TextValueAt, FindsTheValueOfTextOptionsBehindAsciiLetters) {
  constexpr std::size_t kNone = std::string::npos;
  const struct {
    const char* entry;
    const char* option_chars;
    std::size_t at;
    char letter;
  } kCases[] = {
      {"-SHello", "-", 2, 'S'},
      {"-s", "-", 2, 'S'},  // an empty value is a value
      {"/TBob", "-/", 2, 'T'},
      {"-XIFjoe", "-", 4, 'F'},
      {"-R\xD0\x9F", "-", 2, 'R'},
      {"-aru.test", "-", 2, 'A'},
      {"-xq-S\xD0\x9F", "-", 5, 'S'},  // letters the scan refuses are still letters
      {"/TBob", "-", kNone, 0},        // "/" starts a path there
      {"-D2:450/1", "-", kNone, 0},    // a value, but not a text
      {"-N\xD0\x9F.rec", "-", kNone, 0},
      {"-W\xD0\x9F", "-", kNone, 0},
      {"-BA", "-", kNone, 0},    // "A" is the value of -B
      {"-E-SX", "-", kNone, 0},  // and "-SX" that of -E
      {"-XI", "-", kNone, 0},
      {"-\xC4\x80S\xD0\x9F", "-", kNone, 0},  // not ASCII before the value
      {"S\xD0\x9F", "-", kNone, 0},
      {"@-S.rsp", "-", kNone, 0},
      {"-", "-", kNone, 0},
      {"", "-", kNone, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.entry)));
    char letter = 0;
    EXPECT_EQ(text_value_at(c.entry, c.option_chars, &letter), c.at);
    if (c.at != kNone) {
      EXPECT_EQ(letter, c.letter);
    }
  }
}

// One argument as the Windows entry point hands it over: argv holds it in
// the ANSI code page (1252 in these tests, "?" for what it lacks), the
// wide form in UTF-8.
struct Argument {
  std::string ansi;
  std::string utf8;            // empty: the same as ansi
  std::uint32_t unmapped = 0;  // what the ANSI form lacks
  bool utf8_exact = true;
};

std::vector<platform::WideArgument> wide_forms(const std::vector<Argument>& arguments) {
  std::vector<platform::WideArgument> wide(1);  // argv[0]
  for (const Argument& a : arguments) {
    wide.push_back({a.utf8.empty() ? a.ansi : a.utf8, a.utf8_exact, a.unmapped});
  }
  return wide;
}

const std::string kPrivet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // U+041F ...
const std::string kPrivetCp866 = "\x8F\xE0\xA8\xA2\xA5\xE2";
const std::string kPrivetCp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";

TEST(RefusedArgument, OnlyTextOptionsAreLetThroughAndOnlyWithE) {
  const Argument subject{"-S??????", "-S" + kPrivet, 0x41F};
  const struct {
    const char* name;
    std::vector<Argument> arguments;  // argv[1] on
    int without_e;                    // the argument refused
    int with_e;
  } kCases[] = {
      {"all held", {{"-D2:450/1"}, {"-SCaf\xE9", "-SCaf\xC3\xA9"}, {"OUT"}}, 0, 0},
      {"subject", {{"-D2:450/1"}, subject}, 2, 0},
      {"after other letters", {{"-XIT?", "-XIT\xE2\x82\xAC", 0x20AC}}, 1, 0},
      {"origin and area tag",
       {{"-R?", "-R\xC4\x80", 0x100}, {"-Aru.?", "-Aru.\xC4\x80", 0x100}},
       1,
       0},
      {"packet directory", {{"OUT?", "OUT\xC5\x82", 0x142}}, 1, 1},
      {"response file", {{"@post?.rsp", "@post\xE2\x89\x88.rsp", 0x2248}}, 1, 1},
      {"serial record", {{"-N?", "-N\xC5\x82", 0x142}}, 1, 1},
      {"password", {{"-W?", "-W\xC5\x82", 0x142}}, 1, 1},
      {"before the letter", {{"-?S", "-\xC4\x80S", 0x100}}, 1, 1},
      {"lone surrogate", {{"-S?", "-S?", 0xD800, false}}, 1, 1},
      {"a later one refused", {subject, {"OUT?", "OUT\xC5\x82", 0x142}}, 1, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<platform::WideArgument> wide = wide_forms(c.arguments);
    EXPECT_EQ(refused_argument(wide, "-/", false), c.without_e);
    EXPECT_EQ(refused_argument(wide, "-/", true), c.with_e);
  }
  // The program's own path never is; POSIX has no wide forms.
  std::vector<platform::WideArgument> own_path = wide_forms({{"-SHi"}});
  own_path[0].unmapped = 0x142;
  EXPECT_EQ(refused_argument(own_path, "-", false), 0);
  EXPECT_EQ(refused_argument({}, "-", false), 0);
}

// Reads the options as a run does: the command line, the wide forms of its
// texts, the response file named by the first argument left when it starts
// with "@"; then converts the texts. Whether a conversion came back.
Outcome collect_and_convert(Settings* settings, const std::vector<Argument>& arguments,
                            bool* converting = nullptr) {
  return run_capturing([&] {
    std::vector<std::string> storage;
    for (const Argument& a : arguments) storage.push_back(a.ansi);
    std::vector<char*> vector;
    char program[] = "corvane";
    vector.push_back(program);
    for (std::string& arg : storage) vector.push_back(&arg[0]);
    vector.push_back(nullptr);
    const OptionHandler handler = [settings](char letter, const char* value) {
      handle_option(settings, letter, value);
    };
    const int count =
        scan_command_line(static_cast<int>(vector.size() - 1), vector.data(), "-/", handler);
    take_wide_texts(settings, wide_forms(arguments), "-/");
    if (count > 1 && vector[1][0] == '@') {
      scan_response_file(vector[1] + 1, handler);
    }
    const std::unique_ptr<Conversion> conversion = convert_texts(settings);
    if (converting != nullptr) *converting = conversion != nullptr;
  });
}

// Texts typed on the command line are converted from their wide form, not
// from the -E set, so a Cyrillic subject posts from a Western code page;
// texts of the response file are in the -E set.
TEST(WideTexts, CommandLineTextsAreConvertedFromUtf8AndTheResponseFileFromE) {
  TempDir dir;
  const std::string file =
      dir.write("-S" + kPrivetCp1251 + " -F" + kPrivetCp1251 + " -ECP1251 -CCP866\r\n");
  Settings settings;
  bool converting = false;
  expect_outcome(collect_and_convert(&settings,
                                     {{"@" + file},
                                      {"-S??????", "-S" + kPrivet, 0x41F},
                                      {"-T??????", "-T" + kPrivet, 0x41F},
                                      {"-Aru.??????", "-Aru." + kPrivet, 0x41F},
                                      {"-R???", "-R\xD0\x9C\xD0\xB8\xD1\x80", 0x41C},
                                      {"-R??????", "-R" + kPrivet, 0x41F},
                                      {"-FNobody"}},
                                     &converting),
                 nullptr);
  EXPECT_TRUE(converting);  // the body goes from CP1251
  EXPECT_EQ(std::string(settings.to_name), kPrivetCp866);
  EXPECT_EQ(std::string(settings.area_tag), "RU." + kPrivetCp866);
  EXPECT_EQ(std::string(settings.origin), kPrivetCp866);  // the last -R
  // The response file came after the command line, and its values stand.
  EXPECT_EQ(std::string(settings.subject), kPrivetCp866);
  EXPECT_EQ(std::string(settings.from_name), kPrivetCp866);
  EXPECT_FALSE(settings.wide_subject.has_value());
  EXPECT_FALSE(settings.wide_from_name.has_value());
  // The summary shows what argv held.
  const Message message = make_message(settings);
  ASSERT_TRUE(message.given.has_value());
  EXPECT_EQ(message.given->to_name, "??????");
  EXPECT_EQ(message.given->subject, kPrivetCp1251);

  // Without the response file, the subject typed stands. Were it taken
  // from argv, it would be "??????"; through -E, UTF-8 read as CP1251 is
  // not CP866 text.
  Settings typed;
  expect_outcome(
      collect_and_convert(&typed, {{"-S??????", "-S" + kPrivet, 0x41F}, {"-ECP1251"}, {"-CCP866"}}),
      nullptr);
  EXPECT_EQ(std::string(typed.subject), kPrivetCp866);
}

TEST(WideTexts, LimitsAndMessagesAreThoseOfTheConversion) {
  const std::string letters = repeated("\xD0\x96", 100);  // U+0416, CP866 0x86
  Settings settings;
  expect_outcome(collect_and_convert(&settings, {{"-S?", "-S" + letters, 0x416},
                                                 {"-T?", "-T" + letters, 0x416},
                                                 {"-ELATIN-1"},
                                                 {"-CCP866"}}),
                 nullptr);
  EXPECT_EQ(std::string(settings.subject), repeated("\x86", 71));
  EXPECT_EQ(std::string(settings.to_name), repeated("\x86", 35));

  Settings into_utf8;
  expect_outcome(
      collect_and_convert(&into_utf8, {{"-S?", "-Sx" + letters, 0x416}, {"-ECP866"}, {"-CUTF-8"}}),
      nullptr);
  EXPECT_EQ(std::string(into_utf8.subject), "x" + repeated("\xD0\x96", 35));

  const struct {
    std::vector<Argument> arguments;
    std::string error;
  } kCases[] = {
      // The message shows the UTF-8 bytes typed, not the -E set's.
      {{{"-TJos\xE9", "-TJos\xC3\xA9"}, {"-ECP1252"}, {"-CCP866"}},
       "Character U+00E9 (\\xC3\\xA9) in -T cannot be written in CP866"},
      {{{"-S?", "-S\xE2\x82\xAC", 0x20AC}, {"-ECP1251"}, {"-CCP866"}},
       "Character U+20AC (\\xE2\\x82\\xAC) in -S cannot be written in CP866"},
      {{{"-A?", "-A" + repeated("\xD0\x96", 40), 0x416}, {"-EUTF-8"}, {"-CUTF-8"}},
       "Area tag too long (at most 79 characters): " + repeated("\xD0\x96", 40)},
      {{{"-S?", "-S\xD0\x96", 0x416}, {"-EUTF-8"}},
       "Option -E needs -C (the character set to write)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    Settings failing;
    expect_outcome(collect_and_convert(&failing, c.arguments), c.error.c_str());
  }
}

// With -E naming the -C set, the texts typed are still converted from
// their wide form; the others, and the body, stay as given. Without -E,
// the wide forms are not used at all.
TEST(WideTexts, ConvertedWhenENamesTheCSetAndUnusedWithoutE) {
  TempDir dir;
  const std::string file = dir.write("-F" + kPrivetCp866 + "\r\n");
  Settings settings;
  bool converting = true;
  expect_outcome(
      collect_and_convert(
          &settings, {{"@" + file}, {"-S??????", "-S" + kPrivet, 0x41F}, {"-Eibm866"}, {"-CCP866"}},
          &converting),
      nullptr);
  EXPECT_FALSE(converting);
  EXPECT_EQ(std::string(settings.subject), kPrivetCp866);
  EXPECT_EQ(std::string(settings.from_name), kPrivetCp866);

  Settings without_e;
  expect_outcome(
      collect_and_convert(
          &without_e,
          {{"-S??????", "-S" + kPrivet, 0x41F}, {"-TJos\xE9", "-TJos\xC3\xA9"}, {"-CCP866"}},
          &converting),
      nullptr);
  EXPECT_FALSE(converting);
  EXPECT_STREQ(without_e.subject, "??????");
  EXPECT_STREQ(without_e.to_name, "Jos\xE9");
  EXPECT_FALSE(make_message(without_e).given.has_value());
}

// A console shows each text the summary shows from the set it was given
// in: the response file's from the -E set, the command line's from its wide
// form (argv held "??????"). Defaults, and every text without -E, have no
// UTF-8 form: their bytes are the system's.
TEST(WideTexts, TheSummaryHasEachTextInUtf8FromItsOwnSet) {
  TempDir dir;
  const std::string file =
      dir.write("-F" + kPrivetCp1251 + " -A" + kPrivetCp1251 + " -ECP1251 -CCP866\r\n");
  Settings settings;
  expect_outcome(
      collect_and_convert(&settings, {{"@" + file}, {"-S??????", "-S" + kPrivet, 0x41F}}), nullptr);
  const Message message = make_message(settings);
  ASSERT_TRUE(message.given.has_value());
  EXPECT_EQ(message.given->subject, "??????");
  EXPECT_EQ(message.given_utf8.subject, kPrivet);
  EXPECT_EQ(message.given->from_name, kPrivetCp1251);
  EXPECT_EQ(message.given_utf8.from_name, kPrivet);
  EXPECT_EQ(message.given_utf8.area_tag, kPrivet);  // as given, not upper-cased
  EXPECT_FALSE(message.given_utf8.to_name.has_value());

  // -E naming the -C set: the summary shows the field, cut to its limit,
  // and its UTF-8 form is that of the cut text.
  const std::string letters = repeated("\x86", 40);  // U+0416 in CP866
  const std::string same = dir.write("-T" + letters + " -ECP866 -CCP866\r\n");
  Settings unconverted;
  expect_outcome(collect_and_convert(&unconverted, {{"@" + same}}), nullptr);
  const Message cut = make_message(unconverted);
  EXPECT_FALSE(cut.given.has_value());
  EXPECT_EQ(cut.to_name, letters.substr(0, 35));
  EXPECT_EQ(cut.given_utf8.to_name, repeated("\xD0\x96", 35));

  // Bytes that the -E set does not decode keep the system's form.
  const std::string bad = dir.write("-S\xFF -EUTF-8 -CUTF-8\r\n");
  Settings undecoded;
  expect_outcome(collect_and_convert(&undecoded, {{"@" + bad}}), nullptr);
  EXPECT_FALSE(make_message(undecoded).given_utf8.subject.has_value());

  Settings without_e;
  expect_outcome(collect_and_convert(&without_e, {{"-S" + kPrivetCp866}, {"-CCP866"}}), nullptr);
  EXPECT_FALSE(make_message(without_e).given_utf8.subject.has_value());
}
}  // namespace
}  // namespace corvane

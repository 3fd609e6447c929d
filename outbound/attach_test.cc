// The file attach's subject, names and flow lines as pure functions of
// their text, under the POSIX and the Windows rules on every host.
#include "outbound/attach.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace corvane {
namespace {

// Checks the steps that turn a typed subject into what the mailer and the user see. Parsing splits
// the subject into AttachedFile records; from these come the packet's subject, the flow lines and
// the summary, while a separate function puts an absolute path into the mailer's form. Each test
// feeds in literal text and compares the whole result, so no file has to exist. The two rule sets
// are passed in explicitly, which lets both path styles be checked in one run.
constexpr platform::HostRules kWindowsRules = {"-/", "\\/", '\\', true, true, "\r\n"};
constexpr platform::HostRules kPosixRules = {"-", "/", '/', false, false, "\n"};

// Each file as "<prefix>|<given>|<name>", or the error.
std::string parsed(const std::string& subject, const platform::HostRules& rules) {
  std::vector<AttachedFile> files;
  std::string error;
  // Failure comes back in the same string as success, marked "error: ", so one comparison per row
  // covers both; whatever parsing left in files is then ignored.
  if (!parse_attach_subject(subject, rules, &files, &error)) return "error: " + error;
  std::string text;
  for (const AttachedFile& file : files) {
    if (!text.empty()) text += " ; ";
    // A prefix of '\0' means none was given. It has to become empty text: a string built from that
    // byte would have length one and never equal the expected literal.
    text += std::string(file.prefix == '\0' ? "" : std::string(1, file.prefix)) + "|" + file.given +
            "|" + file.name;
  }
  return text;
}

TEST(AttachSubject, SplitsNamesWithTheirPrefixes) {
  const struct {
    const char* subject;
    const char* files;
  } kCases[] = {
      {"a.txt", "|a.txt|a.txt"},
      {"^a.txt", "^|a.txt|a.txt"},
      {"#a.txt", "#|a.txt|a.txt"},
      {"a ^b #c", "|a|a ; ^|b|b ; #|c|c"},
      {"  a\t\t^b  ", "|a|a ; ^|b|b"},  // blanks and tabs, any number
      {"/srv/files/nodelist.z03", "|/srv/files/nodelist.z03|nodelist.z03"},
      {"^../up/a.zip", "^|../up/a.zip|a.zip"},
      {"dir/sub/x", "|dir/sub/x|x"},
      // A backslash is a name's character on POSIX.
      {"a\\b", "|a\\b|a\\b"},
      // A prefix character inside a name is a character.
      {"a#b x^y", "|a#b|a#b ; |x^y|x^y"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(parsed(c.subject, kPosixRules), c.files) << c.subject;
  }
}

// Only the name is cut; what was given keeps its drive and directories. So "#D:B.TXT" yields
// prefix #, given "D:B.TXT" and name "B.TXT": the colon ends the drive part even without a
// separator after it.
TEST(AttachSubject, WindowsNamesLoseTheirDriveAndDirectories) {
  const struct {
    const char* subject;
    const char* files;
  } kCases[] = {
      {"C:\\FILES\\A.ZIP", "|C:\\FILES\\A.ZIP|A.ZIP"},
      {"^C:/FILES/A.ZIP", "^|C:/FILES/A.ZIP|A.ZIP"},
      {"#D:B.TXT", "#|D:B.TXT|B.TXT"},  // drive D's current directory
      {"\\\\server\\share\\c.lzh", "|\\\\server\\share\\c.lzh|c.lzh"},
      {"sub\\d", "|sub\\d|d"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(parsed(c.subject, kWindowsRules), c.files) << c.subject;
  }
}

// One bad entry refuses the whole subject: "ok !a" fails although "ok" alone would pass. Names
// that differ only in case count as the same, even under the POSIX rules used here.
TEST(AttachSubject, RefusesOtherPrefixesEmptySubjectsAndNamesOfNoFile) {
  const struct {
    const char* subject;
    const char* error;
  } kCases[] = {
      {"", "File attach (-BF) with -L: the subject (-S) names no file"},
      {" \t ", "File attach (-BF) with -L: the subject (-S) names no file"},
      {"~a", "Can't attach ~a: the flow prefix ~ is not supported; use none, ^ or #"},
      {"ok !a", "Can't attach !a: the flow prefix ! is not supported; use none, ^ or #"},
      {"@a", "Can't attach @a: the flow prefix @ is not supported; use none, ^ or #"},
      {"-a", "Can't attach -a: the flow prefix - is not supported; use none, ^ or #"},
      // A second prefix: which one the mailer obeys cannot be told. The
      // line must not call the prefix that is allowed unsupported.
      {"^#a", "Can't attach ^#a: a second flow prefix after ^; use one of none, ^ or #"},
      {"#~a", "Can't attach #~a: a second flow prefix after #; use one of none, ^ or #"},
      {"^", "Can't attach ^: no file name after the flow prefix ^"},
      {"#", "Can't attach #: no file name after the flow prefix #"},
      {"dir/", "Can't attach dir/: not a file name"},
      {"^dir/..", "Can't attach ^dir/..: not a file name"},
      {".", "Can't attach .: not a file name"},
      // One name in the link's inbound for two files.
      {"a/x.txt ^b/X.TXT", "Can't attach ^b/X.TXT: another file named X.TXT is attached"},
      // Control bytes are shown escaped.
      {"~a\x01", "Can't attach ~a\\x01: the flow prefix ~ is not supported; use none, ^ or #"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(parsed(c.subject, kPosixRules), std::string("error: ") + c.error) << c.subject;
  }
  // Kept out of the table because its loop uses the POSIX rules. The first colon in "C::" belongs
  // to the subject, the second to the message.
  EXPECT_EQ(parsed("C:", kWindowsRules), "error: Can't attach C:: not a file name");
}

TEST(AttachSubject, PacketSubjectIsTheNamesAndMustFit71Bytes) {
  // Returns empty text on success, else the error. The prefix and the directory are filled in on
  // purpose: expecting plain "a.txt" shows that neither reaches the packet's subject.
  const auto subject_of = [](const std::vector<std::string>& names, std::string* subject) {
    std::vector<AttachedFile> files;
    for (const std::string& name : names) {
      AttachedFile file;
      file.prefix = '^';
      file.given = "/in/" + name;
      file.name = name;
      files.push_back(file);
    }
    std::string error;
    if (attach_subject(files, subject, &error)) return std::string();
    return error;
  };
  std::string subject;
  EXPECT_EQ(subject_of({"a.txt"}, &subject), "");
  EXPECT_EQ(subject, "a.txt");
  EXPECT_EQ(subject_of({"a", "b.zip", "c"}, &subject), "");
  EXPECT_EQ(subject, "a b.zip c");

  // 35 + 1 + 35 = 71 bytes fit; one more does not.
  const std::string half(35, 'n');
  EXPECT_EQ(subject_of({half, half}, &subject), "");
  EXPECT_EQ(subject.size(), 71u);
  // A marker value, so that any write to the output by the refused call below would show.
  subject = "unchanged";
  // 35 + 1 + 36 = 72 bytes, one over the limit; the separating space counts too.
  EXPECT_EQ(subject_of({half, half + "x"}, &subject),
            "Names of the attached files too long for the subject (at most 71 characters): " +
                half + " " + half + "x");
  EXPECT_EQ(subject, "unchanged");
  // A single name can be too long by itself. Only the first 40 characters are compared, which is
  // exactly the length of the expected text.
  EXPECT_EQ(subject_of({std::string(72, 'l')}, &subject).substr(0, 40),
            "Names of the attached files too long for");
}

TEST(AttachFlowLine, PrefixAndMailerFormOfTheAbsolutePath) {
  const struct {
    const char* absolute;
    const platform::HostRules* rules;
    const char* path;
  } kCases[] = {
      {"/srv/files/a.zip", &kPosixRules, "/srv/files/a.zip"},
      // A backslash in a POSIX name stays.
      {"/srv/a\\b", &kPosixRules, "/srv/a\\b"},
      {"\\\\?\\/x", &kPosixRules, "\\\\?\\/x"},
      {"C:\\FILES\\A.ZIP", &kWindowsRules, "C:\\FILES\\A.ZIP"},
      {"C:/FILES/A.ZIP", &kWindowsRules, "C:\\FILES\\A.ZIP"},
      {"\\\\?\\C:\\FILES\\A.ZIP", &kWindowsRules, "C:\\FILES\\A.ZIP"},
      {"\\\\server\\share\\A.ZIP", &kWindowsRules, "\\\\server\\share\\A.ZIP"},
      {"\\\\?\\UNC\\server\\share\\A.ZIP", &kWindowsRules, "\\\\server\\share\\A.ZIP"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(mailer_path(c.absolute, *c.rules), c.path) << c.absolute;
  }

  AttachedFile file;
  // Only path is set, and later prefix; given and name stay empty, so the line must be built from
  // those two fields alone. It carries no line ending.
  file.path = "/srv/a.zip";
  EXPECT_EQ(attach_flow_line(file), "/srv/a.zip");
  file.prefix = '^';
  EXPECT_EQ(attach_flow_line(file), "^/srv/a.zip");
  file.prefix = '#';
  file.path = "C:\\FILES\\A.ZIP";
  EXPECT_EQ(attach_flow_line(file), "#C:\\FILES\\A.ZIP");
}

TEST(AttachSummary, SaysWhatTheMailerDoesWithEachFile) {
  std::vector<AttachedFile> files(3);
  files[0].path = "/a";
  files[1].prefix = '^';
  files[1].path = "/b";
  files[2].prefix = '#';
  // The line feed must come out as a backslash and an n, or this file's entry would break across
  // two lines.
  files[2].path = "/c\n";
  EXPECT_EQ(attach_summary(files),
            "Attached: /a (kept once sent)\n"
            "Attached: /b (deleted once sent)\n"
            "Attached: /c\\n (truncated once sent)\n");
  EXPECT_EQ(attach_summary({}), "");
}

}  // namespace
}  // namespace corvane

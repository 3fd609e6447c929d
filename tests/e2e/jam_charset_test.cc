// A converted echomail as a reader sees it: crashmail tosses the packet
// into a JAM message base, and the CP866-to-UTF-8 table that jamnntpd
// ships (GoldED's CHS format) gives back the text that was posted in UTF-8.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/tosser.h"

namespace corvane_test {
namespace {

constexpr const char* kTable = "/usr/share/jamnntpd/unicode/xlat/866_utf.chs";

// The 256 entries of a CHS table, each the bytes its byte becomes, or an
// empty list when the table cannot be read. An entry is a line of tokens:
// "\dNNN" a byte in decimal, "\0" a zero byte, anything else its own bytes;
// a leading "\0" before other tokens only marks a one-byte entry.
std::vector<std::string> read_chs_table(const std::string& path) {
  std::istringstream in(read_file(path));
  std::vector<std::string> entries;
  std::string line;
  int header_lines = 5;  // ID, version, level, from set, to set
  while (std::getline(in, line) && entries.size() < 256) {
    if (line.empty() || line[0] == ';') continue;
    if (header_lines > 0) {
      --header_lines;
      continue;
    }
    std::istringstream tokens(line.substr(0, line.find(" ;")));
    std::vector<std::string> bytes;
    std::string token;
    while (tokens >> token && token[0] != ';') {
      if (token == "\\0") {
        bytes.push_back(std::string(1, '\0'));
      } else if (token.compare(0, 2, "\\d") == 0) {
        bytes.push_back(std::string(1, static_cast<char>(std::atoi(token.c_str() + 2))));
      } else {
        bytes.push_back(token);
      }
    }
    if (bytes.size() > 1 && bytes[0] == std::string(1, '\0')) bytes.erase(bytes.begin());
    std::string entry;
    for (const std::string& b : bytes) entry += b;
    entries.push_back(entry);
  }
  if (entries.size() != 256) entries.clear();
  return entries;
}

std::string translate(const std::vector<std::string>& table, const std::string& text) {
  std::string out;
  for (const char c : text) out += table[static_cast<unsigned char>(c)];
  return out;
}

TEST(JamCharset, TossedIntoJamAndReadBackInUtf8) {
  REQUIRE_CRASHMAIL();
  const std::vector<std::string> table = read_chs_table(kTable);
  if (table.empty()) {
    if (running_under_ci()) FAIL() << kTable << " is missing (apt-get install jamnntpd)";
    GTEST_SKIP() << kTable << " is missing (Debian: jamnntpd); check skipped";
  }

  ScratchDir dir;
  for (const char* sub : {"inbound", "outbound", "temp", "packets", "netmail", "bad", "jam"}) {
    ASSERT_EQ(mkdir(dir.file(sub).c_str(), 0755), 0) << sub;
  }
  const std::string w = dir.path();
  const std::string prefs =
      "SYSOP \"Test\"\nLOGFILE \"" + w + "/crashmail.log\"\nLOGLEVEL 6\nDUPEFILE \"" + w +
      "/dupes\" 1000\nDUPEMODE BAD\nLOOPMODE LOG\nDEFAULTZONE 2\nINBOUND \"" + w +
      "/inbound\"\nOUTBOUND \"" + w + "/outbound\"\nTEMPDIR \"" + w + "/temp\"\nCREATEPKTDIR \"" +
      w + "/temp\"\nPACKETDIR \"" + w + "/packets\"\nSTATSFILE \"" + w +
      "/crashmail.stats\"\nNOROUTE\nIMPORTSEENBY\nAKA 2:5020/1\nDOMAIN \"fidonet\"\n"
      "NODE 2:5020/2 \"\" \"\"\nNETMAIL \"NETMAIL\" 2:5020/1 MSG \"" +
      w + "/netmail\"\nAREA \"BAD\" 2:5020/1 MSG \"" + w +
      "/bad\"\nAREA \"RU.TEST\" 2:5020/1 JAM \"" + w + "/jam/rutest\"\nEXPORT 2:5020/2\n";
  ASSERT_TRUE(write_file(dir.file("crashmail.prefs"), prefs));

  const std::string body = "Привет всем!\nЁлки, № 5.\nКонец.\n";
  const std::string subject = "Тема: проверка";
  RunOptions post;
  post.input = body;
  post.env = {"LANG=C", "LC_ALL=C"};
  const RunResult posted = run_tool({"-D2:5020/1", "-P2:5020/2", "-ARU.TEST", "-EUTF-8", "-CCP866",
                                     "-S" + subject, "-FВася Пупкин", dir.file("inbound")},
                                    post);
  ASSERT_EQ(posted.status, 0) << posted.err;

  RunOptions toss;
  toss.command = {"crashmail", "SETTINGS", dir.file("crashmail.prefs"), "TOSS"};
  toss.cwd = w;
  const RunResult tossed = run_tool({}, toss);
  ASSERT_EQ(tossed.status, 0) << tossed.out << tossed.err;

  // The text file of the base holds the message text, kludges apart; the
  // header file holds the names and the subject.
  const std::string text = read_file(dir.file("jam/rutest.jdt"));
  ASSERT_FALSE(text.empty()) << read_file(dir.file("crashmail.log"));
  std::string expected = body;
  for (char& c : expected) {
    if (c == '\n') c = '\r';
  }
  EXPECT_EQ(translate(table, text).substr(0, expected.size()), expected);
  const std::string headers = translate(table, read_file(dir.file("jam/rutest.jhr")));
  EXPECT_NE(headers.find(subject), std::string::npos);
  EXPECT_NE(headers.find("Вася Пупкин"), std::string::npos);
  EXPECT_NE(headers.find("CHRS: CP866 2"), std::string::npos);
}

}  // namespace
}  // namespace corvane_test

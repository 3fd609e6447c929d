// A real tosser reads what a run wrote: crashmail must take our packets as
// type 2+ and store the same names, subject, area, addresses and text.
#include "tests/e2e/tosser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/pkt_reader.h"

namespace corvane_test {
namespace {

// Each element is one line without its ending. The empty line and the double blank are there to
// show that the text is stored with its spacing unchanged.
const std::vector<std::string> kBody = {"First line of the body", "",
                                        "Third line,  with two blanks", "Last line"};

// Ends every line with CR LF, the form in which the tool gets the text. The expected text in the
// tests uses kBody itself, since stored lines carry no line ending.
std::string body_input() {
  std::string input;
  for (const std::string& line : kBody) input += line + "\r\n";
  return input;
}

// The packet header date as crashmail logs it: "23-Dec-26 08:50:08".
std::string logged_date(const std::tm& t) {
  char text[32];
  std::strftime(text, sizeof text, "%d-%b-%y %H:%M:%S", &t);
  return text;
}

// For failure messages: control bytes print as '^', so a stored 0x01 becomes visible. The loop
// variable is an unsigned char because a signed one would make 8-bit letters negative and turn
// them into '^' too.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    for (unsigned char c : line) text += c < 0x20 ? '^' : static_cast<char>(c);
    text += "\n";
  }
  return text;
}

// Whether lines holds want as consecutive lines.
bool has_run_of_lines(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  // std::search gives lines.end() when there is no match, so an extra or missing line in the
  // middle of want makes this false, while lines before and after it do not matter.
  return std::search(lines.begin(), lines.end(), want.begin(), want.end()) != lines.end();
}

// What make_packet() fills in. The packet lies in dir, and path is its full name there, so dir has
// to live as long as path is used.
struct Made {
  ScratchDir dir;
  MadePacket packet;
  std::string path;
};

// Runs the tool with the scratch directory as its last argument and reads back the one packet it
// left there. It fills *made instead of returning it because ASSERT_* can only be used in a
// function returning void. Callers wrap it in ASSERT_NO_FATAL_FAILURE, since a failed assertion in
// here ends just this function, not the test.
void make_packet(Made* made, std::vector<std::string> args, const std::string& input = body_input(),
                 const std::string& tz = "UTC") {
  args.push_back(made->dir.path());
  RunOptions options;
  options.input = input;
  options.env = {"TZ=" + tz};
  const RunResult r = run_tool(args, options);
  ASSERT_EQ(r.status, 0) << r.err;
  made->packet = read_only_packet(made->dir.path());
  ASSERT_TRUE(made->packet.ok) << made->packet.error;
  made->path = made->dir.file(made->packet.name);
}

TEST(Tosser, TakesNetmailWithPointsAcrossZones) {
  REQUIRE_CRASHMAIL();
  Made made;
  ASSERT_NO_FATAL_FAILURE(
      make_packet(&made, {"-D1:450/100.3", "-P2:460/200.5", "-Wsecret", "-Tjoe receiver",
                          "-Fann sender", "-SThe subject line", "-BCR"}));
  const TossResult toss = toss_packet(made.path);
  ASSERT_TRUE(toss.accepted) << toss.reason << "\n" << toss.log;
  EXPECT_TRUE(toss.read_as_2plus);
  EXPECT_EQ(toss.packet_from, "2:460/200.5");
  EXPECT_EQ(toss.packet_date, logged_date(broken_down(made.packet.serial, 0)));
  EXPECT_NE(toss.packet_flags.find("pw"), std::string::npos) << toss.packet_flags;

  // This has to be an ASSERT: messages[0] below would be out of range if nothing was stored.
  ASSERT_EQ(toss.messages.size(), 1u);
  const TossedMessage& m = toss.messages[0];
  EXPECT_EQ(m.area, "NETMAIL");
  EXPECT_EQ(m.from_name, "ann sender");
  EXPECT_EQ(m.to_name, "joe receiver");
  EXPECT_EQ(m.subject, "The subject line");
  // The stored date stops at the zero byte of its 20-byte field, so at most 19 characters can be
  // compared.
  EXPECT_EQ(m.date, made.packet.packet.message.date.substr(0, 19));
  // The tosser rebuilt the full addresses from INTL, FMPT and TOPT.
  EXPECT_EQ(m.orig, "2:460/200.5");
  EXPECT_EQ(m.dest, "1:450/100.3");
  // The mask picks four bits: 0x1000 and 0x0002 must be set, 0x0010 and 0x0001 must be clear.
  // Other bits are ignored, so 0x1102 would pass and 0x1003 would not.
  EXPECT_EQ(m.attributes & 0x1013u, 0x1002u) << std::hex << m.attributes;
  // The MSGID's second part is expected to equal the first eight characters of the packet's file
  // name. Kludge, body and tear line are searched as one run, which also checks their order.
  std::vector<std::string> text = {"\x01MSGID: 2:460/200.5 " + made.packet.name.substr(0, 8)};
  text.insert(text.end(), kBody.begin(), kBody.end());
  text.push_back("--- Corvane ver. 1.7");
  EXPECT_TRUE(has_run_of_lines(m.lines, text)) << joined(m.lines);
}

TEST(Tosser, TakesEchomailWithOriginSeenByAndPath) {
  REQUIRE_CRASHMAIL();
  Made made;
  ASSERT_NO_FATAL_FAILURE(
      make_packet(&made, {"-D2:450/100", "-P2:450/200.7", "-Wpw", "-Aeurope.chat",
                          "-RThe test system", "-FPoster", "-TEveryone", "-SNews of the day"}));
  const TossResult toss = toss_packet(made.path);
  ASSERT_TRUE(toss.accepted) << toss.reason << "\n" << toss.log;
  EXPECT_TRUE(toss.read_as_2plus);
  EXPECT_EQ(toss.packet_from, "2:450/200.7");

  ASSERT_EQ(toss.messages.size(), 1u);
  const TossedMessage& m = toss.messages[0];
  // The area was given in lower case and is expected in upper case.
  EXPECT_EQ(m.area, "EUROPE.CHAT");
  EXPECT_EQ(m.from_name, "Poster");
  EXPECT_EQ(m.to_name, "Everyone");
  EXPECT_EQ(m.subject, "News of the day");
  // The 0x01 stands in a literal of its own because a hex escape takes all hex digits that follow:
  // "\x01F" would be the single byte 0x1F.
  std::vector<std::string> text = {
      "\x01"
      "FMPT 7",
      "\x01MSGID: 2:450/200.7 " + made.packet.name.substr(0, 8)};
  text.insert(text.end(), kBody.begin(), kBody.end());
  text.push_back("--- Corvane ver. 1.7");
  text.push_back(" * Origin: The test system (2:450/200.7)");
  EXPECT_TRUE(has_run_of_lines(m.lines, text)) << joined(m.lines);
  // The tosser merges its own node into SEEN-BY and PATH; ours come first.
  const auto starts_with_line = [&m](const std::string& lead) {
    // A shorter line compares unequal rather than throwing, so lines of any length can be tested.
    return std::any_of(m.lines.begin(), m.lines.end(), [&lead](const std::string& line) {
      return line.compare(0, lead.size(), lead) == 0;
    });
  };
  EXPECT_TRUE(starts_with_line("SEEN-BY: 450/100 200")) << joined(m.lines);
  EXPECT_TRUE(starts_with_line("\x01PATH: 450/200")) << joined(m.lines);
}

// The optional kludges reach the stored message as written, next to the
// MSGID, and the 8-bit text they describe passes unchanged.
TEST(Tosser, KeepsReplyCharsetAndTimeZoneKludges) {
  REQUIRE_CRASHMAIL();
  const std::string latin1_body = "J\xf6rg M\xfcller\n";
  for (const char* area : {"", "-Aeurope.chat"}) {
    SCOPED_TRACE(area);
    Made made;
    std::vector<std::string> args = {"-D2:450/100", "-P2:450/200", "-Y2:450/100@fidonet 1234abcd",
                                     "-CLATIN-1", "-Z"};
    // An empty area adds no argument at all, so that such a pass makes its packet without -A.
    if (*area != '\0') args.push_back(area);
    // In a POSIX TZ value a minus sign means east of Greenwich, so "XXX-5:45" is 5 hours 45
    // minutes ahead of UTC, hence the expected "TZUTC: 0545".
    ASSERT_NO_FATAL_FAILURE(make_packet(&made, args, latin1_body, "XXX-5:45"));
    const TossResult toss = toss_packet(made.path);
    ASSERT_TRUE(toss.accepted) << toss.reason << "\n" << toss.log;
    ASSERT_EQ(toss.messages.size(), 1u);
    const TossedMessage& m = toss.messages[0];
    const std::vector<std::string> text = {"\x01MSGID: 2:450/200 " + made.packet.name.substr(0, 8),
                                           "\x01REPLY: 2:450/100@fidonet 1234abcd",
                                           "\x01"
                                           "CHRS: LATIN-1 2",
                                           "\x01TZUTC: 0545", "J\xf6rg M\xfcller"};
    EXPECT_TRUE(has_run_of_lines(m.lines, text)) << joined(m.lines);
  }
}

// The check itself must be able to say no: packets spoilt in ways a tosser
// notices are not accepted.
TEST(Tosser, RejectsSpoiltPackets) {
  REQUIRE_CRASHMAIL();
  Made made;
  ASSERT_NO_FATAL_FAILURE(make_packet(&made, {"-D2:450/100", "-P2:450/200.1", "-Aecho"}));
  const std::string good = made.packet.bytes;
  // A row either overwrites the byte at offset, counted from 0, or, with a nonzero keep, shortens
  // the packet. {"message type 3", 58, 3, 0} sets byte 58, the first after the 58-byte packet
  // header, to 3.
  const struct {
    const char* name;
    std::size_t offset;
    char byte;
    std::size_t keep;  // bytes kept, or 0 for all
  } kSpoils[] = {
      {"packet type 7", 18, 7, 0},
      {"capability copy disagrees", 41, 0, 0},
      {"message type 3", 58, 3, 0},
      {"cut inside the text", 0, 0, 140},
  };
  for (const auto& s : kSpoils) {
    SCOPED_TRACE(s.name);
    // Starting from the good bytes keeps the spoils apart: a rejection is due to this row alone.
    std::string bad = good;
    if (s.keep != 0) {
      bad.resize(s.keep);
    } else {
      bad[s.offset] = s.byte;
    }
    write_file(made.path, bad);
    const TossResult toss = toss_packet(made.path);
    EXPECT_FALSE(toss.accepted) << toss.log;
    EXPECT_FALSE(toss.reason.empty());
  }
  // The control: with its original bytes back under the same path the packet is accepted, so the
  // rejections above came from the changed bytes and not from the setup.
  write_file(made.path, good);
  EXPECT_TRUE(toss_packet(made.path).accepted);
}

}  // namespace
}  // namespace corvane_test

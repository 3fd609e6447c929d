// Whole runs of the built binary, with the packet it wrote decoded by the
// test-side reader: headers, dates, kludges, summary, body and trailer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "packet/packet_file.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/pkt_reader.h"

namespace corvane_test {
namespace {

const std::string kTear = "--- Corvane ver. 1.7\r";
const std::string kDefaultOrigin = " ***** Automatically posted message ***** ";

std::string hex8(std::uint32_t serial) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(serial));
  return text;
}

// Replaces every "{S}" in pattern with the serial in hex and every "{P}"
// with the packet path.
std::string fill(std::string pattern, const std::string& serial, const std::string& path) {
  for (std::size_t at; (at = pattern.find("{S}")) != std::string::npos;) {
    pattern.replace(at, 3, serial);
  }
  for (std::size_t at; (at = pattern.find("{P}")) != std::string::npos;) {
    pattern.replace(at, 3, path);
  }
  return pattern;
}

std::string visible(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02X", c);
      out += code;
    }
  }
  return out;
}

// One run into its own scratch directory, with its packet read back.
struct ToolRun {
  ScratchDir dir;
  RunResult result;
  MadePacket made;
  std::time_t clock_before = 0, clock_after = 0;

  // The packet's path as the summary shows it.
  std::string path() const { return dir.file(made.name); }
  std::string serial() const { return hex8(made.serial); }
  std::vector<std::string> lines() const { return text_lines(made.packet.text); }
};

// Runs corvane with args, the scratch directory as its last argument, input
// on standard input, and TZ=UTC unless env says otherwise.
void run_into(ToolRun* run, std::vector<std::string> args, const std::string& input = "Body\n",
              std::vector<std::string> env = {"TZ=UTC"}) {
  args.push_back(run->dir.path());
  RunOptions options;
  options.input = input;
  options.env = env;
  run->clock_before = std::time(nullptr);
  run->result = run_tool(args, options);
  run->clock_after = std::time(nullptr);
  run->made = read_only_packet(run->dir.path());
}

::testing::AssertionResult made_packet(const ToolRun& run) {
  if (run.result.status != 0) {
    return ::testing::AssertionFailure() << "status " << run.result.status << ", stderr:\n"
                                         << run.result.err;
  }
  if (!run.made.ok) return ::testing::AssertionFailure() << run.made.error;
  return ::testing::AssertionSuccess();
}

TEST(PacketRun, NameIsTheSerialAndThePacketEndsInThreeZeroBytes) {
  ToolRun run;
  run_into(&run, {"-D2:450/100", "-P2:450/200"});
  ASSERT_TRUE(made_packet(run));
  // The serial is the clock when the run started; nothing was taken.
  EXPECT_GE(run.made.serial, static_cast<std::uint32_t>(run.clock_before));
  EXPECT_LE(run.made.serial, static_cast<std::uint32_t>(run.clock_after));
  EXPECT_EQ(run.made.name, hex8(run.made.serial) + ".PKT");
  // The text's own zero byte, then the zero word, then the end of the file.
  EXPECT_EQ(run.made.packet.trail, std::string(2, '\0'));
  EXPECT_EQ(run.made.bytes.substr(run.made.bytes.size() - 3), std::string(3, '\0'));
  EXPECT_EQ(run.made.packet.text.find('\0'), std::string::npos);
}

std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// The packet and the serial record are created for everyone to read and
// write, less what the umask of the run takes away; the packet keeps that
// mode when it is published.
TEST(PacketRun, FileModeIsWhatTheUmaskLeavesOfReadWriteForAll) {
  struct Case {
    mode_t umask_bits;
    mode_t mode;
  };
  const Case kCases[] = {{022, 0644}, {0, 0666}, {077, 0600}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("umask " + octal(c.umask_bits));
    ScratchDir dir;
    RunOptions options;
    options.input = "Body\n";
    options.before_exec = [&c] { umask(c.umask_bits); };
    const RunResult r = run_tool({"-D2:450/100", "-P2:450/200", dir.path()}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    const MadePacket made = read_only_packet(dir.path());
    ASSERT_TRUE(made.ok) << made.error;
    for (const std::string& name : {made.name, std::string(corvane::kSerialRecordName)}) {
      SCOPED_TRACE(name);
      struct stat status;
      ASSERT_EQ(lstat(dir.file(name).c_str(), &status), 0);
      EXPECT_TRUE(S_ISREG(status.st_mode));
      EXPECT_EQ(octal(status.st_mode & 07777), octal(c.mode));
    }
  }
}

// Every header field by its offset, with the dates checked against the
// local time of the serial in zones east and west of UTC, so that a run
// that dates by UTC, or by another zone, shows up.
TEST(PacketRun, HeadersCarryAddressesConstantsAndTheLocalTimeOfTheSerial) {
  struct Zone {
    const char* tz;
    long utc_offset;
    const char* zoneinfo;  // file the zone needs, or null
  } const kZones[] = {
      {"UTC", 0, nullptr},
      {"XXX-5:30", 5 * 3600 + 1800, nullptr},  // POSIX sign: east of UTC
      {"XXX+3", -3 * 3600, nullptr},
      {"XXX-14", 14 * 3600, nullptr},
      {"XXX+12", -12 * 3600, nullptr},
      {"Asia/Kolkata", 5 * 3600 + 1800, "/usr/share/zoneinfo/Asia/Kolkata"},
  };
  std::string skipped;
  for (const Zone& zone : kZones) {
    SCOPED_TRACE(zone.tz);
    if (zone.zoneinfo != nullptr && access(zone.zoneinfo, R_OK) != 0) {
      skipped += std::string("TZ=") + zone.tz + ": " + zone.zoneinfo + " is missing; ";
      continue;
    }
    ToolRun run;
    run_into(&run, {"-D1:450/100.7", "-P2:460/201.5", "-Wabc"}, "Body\n",
             {std::string("TZ=") + zone.tz});
    ASSERT_TRUE(made_packet(run));
    const PacketHeaderFields& h = run.made.packet.header;
    EXPECT_EQ(h.orig_node, 201u);
    EXPECT_EQ(h.dest_node, 100u);
    EXPECT_EQ(h.baud, 0u);
    EXPECT_EQ(h.packet_type, 2u);
    EXPECT_EQ(h.orig_net, 460u);
    EXPECT_EQ(h.dest_net, 450u);
    EXPECT_EQ(h.product_low, 0xFEu);
    EXPECT_EQ(h.major_revision, 1u);
    EXPECT_EQ(h.password, std::string("abc\0\0\0\0\0", 8));
    EXPECT_EQ(h.orig_zone_q, 2u);
    EXPECT_EQ(h.dest_zone_q, 1u);
    EXPECT_EQ(h.aux_net, 460u);
    EXPECT_EQ(h.capability_copy, 0x0100u);
    EXPECT_EQ(h.product_high, 0u);
    EXPECT_EQ(h.minor_revision, 6u);
    EXPECT_EQ(h.capability, 0x0001u);
    EXPECT_EQ(h.orig_zone, 2u);
    EXPECT_EQ(h.dest_zone, 1u);
    EXPECT_EQ(h.orig_point, 5u);
    EXPECT_EQ(h.dest_point, 7u);
    EXPECT_EQ(h.product_data, "XPKT");

    const MessageHeaderFields& m = run.made.packet.message;
    EXPECT_EQ(m.message_type, 2u);
    EXPECT_EQ(m.orig_node, 201u);
    EXPECT_EQ(m.dest_node, 100u);
    EXPECT_EQ(m.orig_net, 460u);
    EXPECT_EQ(m.dest_net, 450u);
    EXPECT_EQ(m.attributes, 0x0001u);  // netmail is private by default
    EXPECT_EQ(m.cost, 0u);
    EXPECT_EQ(date_mismatches(run.made.packet, broken_down(run.made.serial, zone.utc_offset)), "");
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(PacketRun, PasswordFillsItsEightBytes) {
  const struct {
    const char* option;  // null: no -W
    std::string bytes;
  } kCases[] = {
      {nullptr, std::string(8, '\0')},
      {"-Wabc", std::string("abc\0\0\0\0\0", 8)},
      {"-W12345678", "12345678"},
      {"-W1234567890", "12345678"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.option != nullptr ? c.option : "no password");
    std::vector<std::string> args = {"-D2:450/100", "-P3:460/200"};
    if (c.option != nullptr) args.push_back(c.option);
    ToolRun run;
    run_into(&run, args);
    ASSERT_TRUE(made_packet(run));
    EXPECT_EQ(run.made.packet.header.password, c.bytes);
    // The fields on either side of it are intact.
    EXPECT_EQ(run.made.packet.header.major_revision, 1u);
    EXPECT_EQ(run.made.packet.header.orig_zone_q, 3u);
  }
}

// The message header's addresses: given ones, or the packet's when the
// message address is missing or has net 0 (the whole address, zone and
// point included, as the kludges show).
TEST(PacketRun, MessageAddressesDefaultToThePacketAddresses) {
  const struct {
    std::vector<std::string> args;
    unsigned orig_net, orig_node, dest_net, dest_node;
    std::string msgid_address;
  } kCases[] = {
      {{"-D2:450/100.3", "-P2:460/200.5"}, 460, 200, 450, 100, "2:460/200.5"},
      {{"-D2:450/100", "-P2:460/200", "-O2:470/300.1", "-M2:480/400"},
       470,
       300,
       480,
       400,
       "2:470/300.1"},
      {{"-D2:450/100", "-P2:460/200.4", "-O2:0/9", "-M2:0/8"}, 460, 200, 450, 100, "2:460/200.4"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.back());
    ToolRun run;
    run_into(&run, c.args);
    ASSERT_TRUE(made_packet(run));
    const MessageHeaderFields& m = run.made.packet.message;
    EXPECT_EQ(m.orig_net, c.orig_net);
    EXPECT_EQ(m.orig_node, c.orig_node);
    EXPECT_EQ(m.dest_net, c.dest_net);
    EXPECT_EQ(m.dest_node, c.dest_node);
    EXPECT_NE(run.made.packet.text.find("\x01MSGID: " + c.msgid_address + " " + run.serial()),
              std::string::npos)
        << visible(run.made.packet.text);
  }
}

// The kludge lines between the header strings and the body, and the
// summary, whose From and To addresses show the points the kludges left.
TEST(PacketRun, KludgesAndSummaryFollowTheAddresses) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> kludges;  // {S}: serial
    std::string summary;               // {P}: packet path
  } kCases[] = {
      {"same zone, no points",
       {"-D2:450/100", "-P2:450/200"},
       {"\x01MSGID: 2:450/200 {S}\r"},
       "Writing {P}: 2:450/200 -> 2:450/100\n"
       "From Corvane (2:450/200) to All (2:450/100)\nSubj: \nAttr: Pvt \n"},
      {"origin point",
       {"-D2:450/100", "-P2:450/200.5"},
       {"\x01"
        "FMPT 5\r",
        "\x01MSGID: 2:450/200.5 {S}\r"},
       "Writing {P}: 2:450/200.5 -> 2:450/100\n"
       "From Corvane (2:450/200) to All (2:450/100)\nSubj: \nAttr: Pvt \n"},
      {"destination point",
       {"-D2:450/100.3", "-P2:450/200"},
       {"\x01TOPT 3\r", "\x01MSGID: 2:450/200 {S}\r"},
       "Writing {P}: 2:450/200 -> 2:450/100.3\n"
       "From Corvane (2:450/200) to All (2:450/100.3)\nSubj: \nAttr: Pvt \n"},
      {"zones differ",
       {"-D1:450/100.3", "-P2:460/200.5"},
       {"\x01INTL 1:450/100 2:460/200\r",
        "\x01"
        "FMPT 5\r",
        "\x01TOPT 3\r", "\x01MSGID: 2:460/200.5 {S}\r"},
       "Writing {P}: 2:460/200.5 -> 1:450/100.3\n"
       "From Corvane (2:460/200) to All (1:450/100)\nSubj: \nAttr: Pvt \n"},
      {"INTL forced",
       {"-D2:450/100.3", "-P2:450/200", "-I"},
       {"\x01INTL 2:450/100 2:450/200\r", "\x01TOPT 3\r", "\x01MSGID: 2:450/200 {S}\r"},
       "Writing {P}: 2:450/200 -> 2:450/100.3\n"
       "From Corvane (2:450/200) to All (2:450/100)\nSubj: \nAttr: Pvt \n"},
      {"message addresses in other zones",
       {"-D2:450/100", "-P2:450/200", "-O3:470/300.1", "-M2:480/400", "-Tjoe", "-Fann"},
       {"\x01INTL 2:480/400 3:470/300\r",
        "\x01"
        "FMPT 1\r",
        "\x01MSGID: 3:470/300.1 {S}\r"},
       "Writing {P}: 2:450/200 -> 2:450/100\n"
       "From ann (3:470/300) to joe (2:480/400)\nSubj: \nAttr: Pvt \n"},
      {"no tear line: PID",
       {"-D2:450/100", "-P2:450/200", "-X"},
       {"\x01MSGID: 2:450/200 {S}\r", "\x01PID: Corvane 1.7\r"},
       "Writing {P}: 2:450/200 -> 2:450/100\n"
       "From Corvane (2:450/200) to All (2:450/100)\nSubj: \nAttr: Pvt \n"},
      {"echomail",
       {"-D2:450/100", "-P2:450/200.2", "-Ausers", "-X", "-SNews"},
       {"AREA:USERS\r",
        "\x01"
        "FMPT 2\r",
        "\x01MSGID: 2:450/200.2 {S}\r", "\x01PID: Corvane 1.7\r"},
       "Writing {P}: 2:450/200.2 -> 2:450/100\n"
       "From Corvane (2:450/200) to All (2:450/100)\nSubj: News\nArea: USERS\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ToolRun run;
    run_into(&run, c.args);
    ASSERT_TRUE(made_packet(run));
    std::vector<std::string> want;
    for (const std::string& k : c.kludges) want.push_back(fill(k, run.serial(), run.path()));
    want.push_back("Body\r");
    const std::vector<std::string> lines = run.lines();
    ASSERT_GE(lines.size(), want.size()) << visible(run.made.packet.text);
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(visible(lines[i]), visible(want[i])) << "line " << i;
    }
    EXPECT_EQ(run.result.err_after_banner(), fill(c.summary, run.serial(), run.path()));
  }
}

TEST(PacketRun, SummaryShowsSubjectAttributesAndArea) {
  const struct {
    std::vector<std::string> args;
    unsigned attributes;  // in the message header
    std::string tail;     // the summary after its From line
  } kCases[] = {
      {{}, 0x0001, "Subj: \nAttr: Pvt \n"},
      {{"-BPCFRA", "-SHello there"}, 0x5013, "Subj: Hello there\nAttr: Pvt Cra Att RRQ ARQ \n"},
      {{"-Bar"}, 0x5000, "Subj: \nAttr: RRQ ARQ \n"},
      {{"-B"}, 0x0001, "Subj: \nAttr: Pvt \n"},
      {{"-Ausers"}, 0x0000, "Subj: \nArea: USERS\n"},
      {{"-Ausers", "-Bfc"}, 0x0012, "Subj: \nAttr: Cra Att \nArea: USERS\n"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"-D2:450/100", "-P2:450/200"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.back());
    ToolRun run;
    run_into(&run, args);
    ASSERT_TRUE(made_packet(run));
    EXPECT_EQ(run.made.packet.message.attributes, c.attributes);
    const std::string head = "Writing " + run.path() +
                             ": 2:450/200 -> 2:450/100\n"
                             "From Corvane (2:450/200) to All (2:450/100)\n";
    EXPECT_EQ(run.result.err_after_banner(), head + c.tail);
  }
}

TEST(PacketRun, HeaderStringsAndAreaLine) {
  ToolRun run;
  run_into(&run, {"-D2:450/100", "-P2:450/200", "-Tjoe user", "-Fann sender", "-SWhat's up",
                  "-Afido.Chat"});
  ASSERT_TRUE(made_packet(run));
  EXPECT_EQ(run.made.packet.to_name, "joe user");
  EXPECT_EQ(run.made.packet.from_name, "ann sender");
  EXPECT_EQ(run.made.packet.subject, "What's up");
  ASSERT_FALSE(run.lines().empty());
  EXPECT_EQ(run.lines()[0], "AREA:FIDO.CHAT\r");
}

// The message text of a netmail run with the body input: everything from
// the MSGID line to the tear line.
std::string netmail_text(const ToolRun& run, const std::string& body) {
  return "\x01MSGID: 2:450/200 " + run.serial() + "\r" + body + kTear;
}

TEST(PacketRun, BodyFollowsTheTextInputRules) {
  const struct {
    const char* name;
    std::string input;
    std::string body;
  } kCases[] = {
      {"LF ends lines", "one\ntwo\n", "one\rtwo\r"},
      {"CR LF is the same as LF", "one\r\ntwo\r\n", "one\rtwo\r"},
      {"a lone CR is dropped", "a\rb\n", "ab\r"},
      {"CRs anywhere are dropped", "\r\ra\r\r\nb\r", "a\rb\r"},
      {"last line without LF", "one\ntwo", "one\rtwo\r"},
      {"empty lines stay", "\n\nx\n\n", "\r\rx\r\r"},
      {"0x1A ends the input", "one\n\x1Atwo\n", "one\r"},
      {"0x1A inside a line ends it there",
       "on\x1A"
       "e\ntwo\n",
       "on\r"},
      {"zero byte ends the line's content", std::string("a\0b\nc\n", 6), "a\rc\r"},
      {"zero byte first", std::string("\0abc\nd\n", 7), "\rd\r"},
      {"zero byte in the last line", std::string("x\ny\0z", 5), "x\ry\r"},
      {"empty input", "", ""},
      {"bytes pass through", "\x01kludge\t\xE4\xFF \x7F\n", "\x01kludge\t\xE4\xFF \x7F\r"},
      {"one line of 100000 bytes", std::string(100000, 'q') + "\n",
       std::string(100000, 'q') + "\r"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ToolRun run;
    run_into(&run, {"-D2:450/100", "-P2:450/200"}, c.input);
    ASSERT_TRUE(made_packet(run));
    const std::string& text = run.made.packet.text;
    const std::string want = netmail_text(run, c.body);
    EXPECT_EQ(text.size(), want.size());
    if (text.size() < 1000) {
      EXPECT_EQ(visible(text), visible(want));
    } else {
      EXPECT_TRUE(text == want) << "long body differs";
    }
  }
}

// The body rules, restated as a plain loop over the bytes.
std::string filtered_body(const std::string& input) {
  std::string out;
  bool dropping = false, open = false;
  for (char c : input) {
    if (c == '\x1A') break;
    if (c == '\r') continue;
    if (c == '\n') {
      out += '\r';
      dropping = open = false;
    } else if (!dropping) {
      open = true;
      if (c == '\0') {
        dropping = true;
      } else {
        out += c;
      }
    }
  }
  if (open) out += '\r';
  return out;
}

// A body of several hundred kilobytes from a file, so that it is read in
// many pieces, with special bytes on and around the boundaries of 16-byte
// blocks and of 64 KiB and 128 KiB pieces, and lines longer than a piece.
TEST(PacketRun, LongBodyIsStreamedWithoutLossOrReordering) {
  std::string input;
  std::uint32_t state = 12345;
  const auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7FFF;
  };
  const char kAlphabet[] = "abcdefgh \r\n";
  while (input.size() < 700000) {
    const unsigned pick = next() % 100;
    if (pick < 2) {
      input += std::string(70000 + next() % 80000, static_cast<char>('A' + next() % 26));
    } else if (pick < 4) {
      input += '\0';
    } else {
      input += kAlphabet[next() % (sizeof kAlphabet - 1)];
    }
  }
  for (std::size_t boundary : {65536u, 131072u, 262144u, 393216u}) {
    input[boundary - 1] = '\r';
    input[boundary] = '\n';
  }
  input[524287] = '\0';
  input[16 * 100 - 1] = '\r';
  input[16 * 100] = '\n';
  input += "tail without line end";

  ScratchDir in;
  const std::string input_path = in.file("body.txt");
  write_file(input_path, input);
  for (std::size_t cut : {input.size(), std::size_t{600001}}) {
    SCOPED_TRACE(cut);
    std::string used = input;
    if (cut < input.size()) {
      used[cut] = '\x1A';  // the rest of the file is not read
      write_file(input_path, used);
    }
    ToolRun run;
    RunOptions options;
    options.input = input_path;
    options.input_is_path = true;
    options.env = {"TZ=UTC"};
    run.result = run_tool({"-D2:450/100", "-P2:450/200", run.dir.path()}, options);
    run.made = read_only_packet(run.dir.path());
    ASSERT_TRUE(made_packet(run));
    EXPECT_TRUE(run.made.packet.text == netmail_text(run, filtered_body(used)))
        << "body of " << run.made.packet.text.size() << " bytes differs from the "
        << netmail_text(run, filtered_body(used)).size() << " expected";
  }
}

// What follows the body: the tear line, and for echomail the origin,
// SEEN-BY and PATH lines.
TEST(PacketRun, TearLineAndEchomailTrailer) {
  const std::string kEcho = " * Origin: " + kDefaultOrigin +
                            " (2:450/200)\r\n"
                            "SEEN-BY: 450/100 200\r\n"
                            "\x01PATH: 450/200\r\n";
  const struct {
    std::vector<std::string> args;
    std::string after_body;
  } kCases[] = {
      {{}, kTear},
      {{"-X"}, ""},
      {{"-AUSERS"}, kTear + kEcho},
      {{"-AUSERS", "-X"}, "---\r" + kEcho},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"-D2:450/100", "-P2:450/200"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.back());
    ToolRun run;
    run_into(&run, args, "last body line\n");
    ASSERT_TRUE(made_packet(run));
    const std::string& text = run.made.packet.text;
    const std::size_t body = text.find("last body line\r");
    ASSERT_NE(body, std::string::npos) << visible(text);
    EXPECT_EQ(visible(text.substr(body + 15)), visible(c.after_body));
  }
}

// The origin line is cut so that, without its CR LF, it is at most 79
// characters; the address keeps the message origin's point.
TEST(PacketRun, OriginLineIsCutToSeventyNine) {
  std::string digits;
  while (digits.size() < 78) digits += "0123456789";
  const struct {
    std::size_t length;    // of the -R text
    const char* orig;      // the packet origin
    const char* msg_orig;  // the message origin, or null
    std::size_t kept;      // characters of the text in the line
  } kCases[] = {
      {55, "2:450/200", nullptr, 55},   {56, "2:450/200", nullptr, 56},
      {57, "2:450/200", nullptr, 56},   {78, "2:450/200", nullptr, 56},
      {54, "2:450/200.5", nullptr, 54}, {55, "2:450/200.5", nullptr, 54},
      {1, "2:450/200.5", nullptr, 1},   {78, "2:450/200", "3:4700/30000.12", 50},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.length) + " " + c.orig);
    const std::string origin = digits.substr(0, c.length);
    std::vector<std::string> args = {"-D2:450/100", std::string("-P") + c.orig, "-Aecho",
                                     "-R" + origin};
    if (c.msg_orig != nullptr) args.push_back(std::string("-O") + c.msg_orig);
    ToolRun run;
    run_into(&run, args);
    ASSERT_TRUE(made_packet(run));
    const std::string address = c.msg_orig != nullptr ? c.msg_orig : c.orig;
    const std::string want = " * Origin: " + origin.substr(0, c.kept) + " (" + address + ")\r\n";
    const std::string& text = run.made.packet.text;
    const std::size_t at = text.find(" * Origin: ");
    ASSERT_NE(at, std::string::npos) << visible(text);
    const std::string line = text.substr(at, text.find('\n', at) + 1 - at);
    EXPECT_EQ(line, want);
    EXPECT_LE(line.size() - 2, 79u);
  }
}

// SEEN-BY lists the packet's two systems in net/node order (compared as
// unsigned numbers), the second relative to the first; PATH names the
// packet origin. One system: one entry and no PATH.
TEST(PacketRun, SeenByAndPathNameThePacketSystems) {
  const struct {
    std::vector<std::string> args;
    std::string lines;  // after the origin line
  } kCases[] = {
      {{"-D2:450/100", "-P2:450/200"}, "SEEN-BY: 450/100 200\r\n\x01PATH: 450/200\r\n"},
      {{"-D2:450/200", "-P2:450/100"}, "SEEN-BY: 450/100 200\r\n\x01PATH: 450/100\r\n"},
      {{"-D2:450/100", "-P2:460/100"}, "SEEN-BY: 450/100 460/100\r\n\x01PATH: 460/100\r\n"},
      {{"-D2:460/100", "-P2:450/100"}, "SEEN-BY: 450/100 460/100\r\n\x01PATH: 450/100\r\n"},
      {{"-D2:40000/1", "-P2:100/5"}, "SEEN-BY: 100/5 40000/1\r\n\x01PATH: 100/5\r\n"},
      {{"-D2:450/7", "-P2:450/40000"}, "SEEN-BY: 450/7 40000\r\n\x01PATH: 450/40000\r\n"},
      {{"-D2:450/100.3", "-P2:450/200.5"}, "SEEN-BY: 450/100 200\r\n\x01PATH: 450/200\r\n"},
      {{"-D2:450/100", "-P2:450/200", "-O3:470/300", "-M4:480/400"},
       "SEEN-BY: 450/100 200\r\n\x01PATH: 450/200\r\n"},
      {{"-D2:450/100", "-P2:450/100.5"}, "SEEN-BY: 450/100\r\n"},
      {{"-D2:450/100", "-P3:450/100"}, "SEEN-BY: 450/100\r\n"},
  };
  for (const auto& c : kCases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    std::vector<std::string> args = c.args;
    args.push_back("-Aecho");
    ToolRun run;
    run_into(&run, args);
    ASSERT_TRUE(made_packet(run));
    const std::string& text = run.made.packet.text;
    const std::size_t origin = text.find(" * Origin: ");
    ASSERT_NE(origin, std::string::npos) << visible(text);
    const std::size_t after = text.find("\r\n", origin) + 2;
    EXPECT_EQ(visible(text.substr(after)), visible(c.lines));
  }
}

}  // namespace
}  // namespace corvane_test

// The CHRS, TZUTC and REPLY options in whole runs: where the lines go, what
// they say, and that the TZUTC offset is the one the header dates were made
// with, on either side of a daylight-saving change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/pkt_reader.h"

namespace corvane_test {
namespace {

struct KludgeRun {
  ScratchDir dir;
  RunResult result;
  MadePacket made;
};

void run_into(KludgeRun* run, std::vector<std::string> args, const std::string& tz = "UTC",
              const std::string& response = "") {
  if (!response.empty()) {
    ASSERT_TRUE(write_file(run->dir.file("opts"), response));
    args.push_back("@" + run->dir.file("opts"));
  }
  args.push_back(run->dir.path());
  RunOptions options;
  options.input = "Body\n";
  options.env = {"TZ=" + tz};
  run->result = run_tool(args, options);
  ASSERT_EQ(run->result.status, 0) << run->result.err;
  run->made =
      read_only_packet(run->dir.path(), response.empty() ? std::vector<std::string>{}
                                                         : std::vector<std::string>{"opts"});
  ASSERT_TRUE(run->made.ok) << run->made.error;
}

std::string serial_hex(const KludgeRun& run) { return run.made.name.substr(0, 8); }

// The lines from the MSGID line up to the first body line.
std::vector<std::string> kludges_from_msgid(const KludgeRun& run) {
  std::vector<std::string> out;
  bool seen = false;
  for (const std::string& line : text_lines(run.made.packet.text)) {
    if (line.compare(0, 7, "\x01MSGID:") == 0) seen = true;
    if (seen && line[0] != '\x01') break;
    if (seen) out.push_back(line);
  }
  return out;
}

TEST(Kludges, WrittenAfterMsgidInTheirOrderAndBeforePid) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string response;
    std::vector<std::string> after_msgid;  // the lines that follow MSGID
  } kCases[] = {
      {"none", {"-D2:450/100", "-P2:450/200", "-X"}, "", {"\x01PID: Corvane 1.7\r"}},
      {"charset, any case, alias",
       {"-D2:450/100", "-P2:450/200", "-ciso-8859-1"},
       "",
       {"\x01"
        "CHRS: LATIN-1 2\r"}},
      {"time zone", {"-D2:450/100", "-P2:450/200", "-z"}, "", {"\x01TZUTC: 0000\r"}},
      {"reply, domain kept",
       {"-D2:450/100", "-P2:450/200", "-y2:450/100@fidonet 0123abcd"},
       "",
       {"\x01REPLY: 2:450/100@fidonet 0123abcd\r"}},
      {"all three, later letters replace earlier ones, PID last",
       {"-D2:450/100", "-P2:450/200.1", "-CCP866", "-Y1:1/1 00000000", "-ZXCutf8",
        "-Y2:450/100.3 1234ABCD"},
       "",
       {"\x01REPLY: 2:450/100.3 1234ABCD\r",
        "\x01"
        "CHRS: UTF-8 4\r",
        "\x01TZUTC: 0000\r", "\x01PID: Corvane 1.7\r"}},
      {"from a response file, the reply quoted",
       {"-D2:450/100", "-P2:450/200"},
       "-CLATIN-1 \"-Y2:450/100 1234ABCD\"\n-Z\n",
       {"\x01REPLY: 2:450/100 1234ABCD\r",
        "\x01"
        "CHRS: LATIN-1 2\r",
        "\x01TZUTC: 0000\r"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    KludgeRun run;
    ASSERT_NO_FATAL_FAILURE(run_into(&run, c.args, "UTC", c.response));
    const std::vector<std::string> lines = kludges_from_msgid(run);
    ASSERT_FALSE(lines.empty()) << run.made.packet.text;
    std::vector<std::string> want = {lines[0]};
    want.insert(want.end(), c.after_msgid.begin(), c.after_msgid.end());
    EXPECT_EQ(lines, want);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 9), serial_hex(run) + "\r");
    // The summary says nothing of the three.
    EXPECT_EQ(run.result.err_after_banner().find("CHRS"), std::string::npos);
  }
}

// The offset in the TZUTC line, in seconds east of UTC.
long tzutc_seconds(const KludgeRun& run) {
  for (const std::string& line : text_lines(run.made.packet.text)) {
    int hours = 0, minutes = 0;
    char sign[2] = "";
    if (std::sscanf(line.c_str(), "\x01TZUTC: %1[-]%2d%2d", sign, &hours, &minutes) == 3 ||
        std::sscanf(line.c_str(), "\x01TZUTC: %2d%2d", &hours, &minutes) == 2) {
      const long seconds = hours * 3600L + minutes * 60L;
      return sign[0] == '-' ? -seconds : seconds;
    }
  }
  return 99 * 3600;
}

// A POSIX zone one hour east of UTC in standard time and two in summer
// time, whose summer time starts at the given moment and lasts a week.
std::string zone_switching_at(std::time_t start) {
  const auto rule = [](std::time_t when) {
    std::tm t{};
    const std::time_t local = when + 3600;  // the rule is in local standard time
    gmtime_r(&local, &t);
    char text[32];
    std::snprintf(text, sizeof text, "%d/%02d:%02d:%02d", t.tm_yday, t.tm_hour, t.tm_min, t.tm_sec);
    return std::string(text);
  };
  return "AAA-1BBB-2," + rule(start) + "," + rule(start + 7 * 86400 - 3600);
}

TEST(Kludges, TimeZoneAgreesWithTheHeaderDates) {
  const struct {
    std::string tz;        // TZ, or "" for the zone that switches at summer_in
    const char* zoneinfo;  // the file the zone needs, or null
    long offset;           // seconds east of UTC, or 1 to only compare with the dates
    int summer_in;         // seconds from the start of the run to the summer time
  } kZones[] = {
      {"UTC", nullptr, 0, 0},
      {"XXX+5", nullptr, -5 * 3600, 0},
      {"XXX-5:45", nullptr, 5 * 3600 + 45 * 60, 0},
      {"XXX+3:30", nullptr, -(3 * 3600 + 30 * 60), 0},
      {"Asia/Kolkata", "/usr/share/zoneinfo/Asia/Kolkata", 5 * 3600 + 30 * 60, 0},
      {"Europe/Berlin", "/usr/share/zoneinfo/Europe/Berlin", 1, 0},
      {"America/New_York", "/usr/share/zoneinfo/America/New_York", 1, 0},
      // Summer time starting a minute after the run, and a second before it.
      {"", nullptr, 3600, 60},
      {"", nullptr, 7200, -1},
  };
  std::string skipped;
  for (const auto& zone : kZones) {
    const std::time_t start = std::time(nullptr);
    const std::string tz = zone.tz.empty() ? zone_switching_at(start + zone.summer_in) : zone.tz;
    SCOPED_TRACE(tz);
    if (zone.zoneinfo != nullptr && access(zone.zoneinfo, R_OK) != 0) {
      skipped += "TZ=" + tz + ": " + zone.zoneinfo + " is missing; ";
      continue;
    }
    KludgeRun run;
    ASSERT_NO_FATAL_FAILURE(run_into(&run, {"-D2:450/100", "-P2:450/200", "-Z"}, tz));
    const long offset = tzutc_seconds(run);
    EXPECT_EQ(date_mismatches(run.made.packet, broken_down(run.made.serial, offset)), "");
    if (zone.summer_in > 0 && std::time(nullptr) >= start + zone.summer_in) {
      skipped += "TZ=" + tz + ": the run outlasted the " + std::to_string(zone.summer_in) +
                 " seconds before its summer time; ";
      continue;
    }
    if (zone.offset != 1) {
      EXPECT_EQ(offset, zone.offset);
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace corvane_test

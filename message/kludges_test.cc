/*
 * Checks the kludge line functions against tables of literal inputs and the exact bytes expected
 * back, from the leading 0x01 to the closing CR. A test walks its table in a loop, and a failure
 * carries the input or expected text of its row. The offset from UTC is tested twice: from
 * broken-down times made by hand, which need no time zone data, then through localtime_r under a
 * changed TZ. The second way alters state of the whole process, so a fixture saves TZ and puts it
 * back.
 */
#include "message/kludges.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "base/console.h"

namespace corvane {
namespace {

TEST(Charset, IdentifiersAndAliasesGiveTheLineWithItsLevel) {
  const struct {
    const char* name;
    // The literals are cut after \x01 because a hex escape takes every hex digit that follows: in
    // "\x01CHRS" the C would become part of the escape. The TZUTC, REPLY and Via literals further
    // down can stay whole, as T, R and V are no hex digits.
    const char* line;
  } kCases[] = {
      {"CP437",
       "\x01"
       "CHRS: CP437 2\r"},
      {"cp850",
       "\x01"
       "CHRS: CP850 2\r"},
      {"Cp866",
       "\x01"
       "CHRS: CP866 2\r"},
      {"cp1251",
       "\x01"
       "CHRS: CP1251 2\r"},
      {"CP10000",
       "\x01"
       "CHRS: CP10000 2\r"},
      {"latin-1",
       "\x01"
       "CHRS: LATIN-1 2\r"},
      {"LATIN-9",
       "\x01"
       "CHRS: LATIN-9 2\r"},
      {"utf-8",
       "\x01"
       "CHRS: UTF-8 4\r"},
      {"ascii",
       "\x01"
       "CHRS: ASCII 1\r"},
      {"CANADIAN",
       "\x01"
       "CHRS: CANADIAN 1\r"},  // 8 characters, the longest
      {"UK",
       "\x01"
       "CHRS: UK 1\r"},
      // Aliases, some longer than an identifier may be.
      {"ISO-8859-1",
       "\x01"
       "CHRS: LATIN-1 2\r"},
      {"iso8859-1",
       "\x01"
       "CHRS: LATIN-1 2\r"},
      {"Latin1",
       "\x01"
       "CHRS: LATIN-1 2\r"},
      {"ISO-8859-15",
       "\x01"
       "CHRS: LATIN-9 2\r"},
      {"UTF8",
       "\x01"
       "CHRS: UTF-8 4\r"},
      {"utf8",
       "\x01"
       "CHRS: UTF-8 4\r"},
      {"windows-1251",
       "\x01"
       "CHRS: CP1251 2\r"},
      {"IBM866",
       "\x01"
       "CHRS: CP866 2\r"},
      {"+7_FIDO",
       "\x01"
       "CHRS: CP866 2\r"},
      {"ibmpc",
       "\x01"
       "CHRS: CP437 2\r"},
      {"koi8-r",
       "\x01"
       "CHRS: KOI8-R 2\r"},
      {"Cp865",
       "\x01"
       "CHRS: CP865 2\r"},
      {"CP1258",
       "\x01"
       "CHRS: CP1258 2\r"},
      {"us-ascii",
       "\x01"
       "CHRS: ASCII 1\r"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const Charset* charset = find_charset(c.name, &error);
    // Must be an ASSERT: it leaves the test on nullptr, which the next line would dereference.
    ASSERT_NE(charset, nullptr) << error;
    EXPECT_EQ(format_chrs_line(*charset), c.line);
    // What the settings keep is found again as itself.
    EXPECT_EQ(find_charset(charset->identifier, &error), charset);
  }
}

// The rows follow the order of the lookup: aliases first, then length, then the table.
// "iso-8859-5" has 10 characters and is no alias, so it fails on length, while "LATIN-1 " with its
// blank has exactly 8, passes that check and fails in the table. The message repeats the name as
// typed, not the upper-cased copy that was searched for.
TEST(Charset, UnknownOrLongNamesAreRejectedWithOneLine) {
  const struct {
    const char* name;
    const char* error;
  } kCases[] = {
      {"", "Unknown character set: "},
      {"KOI8-X", "Unknown character set: KOI8-X"},
      {"cp4370", "Unknown character set: cp4370"},
      {"LATIN-1 ", "Unknown character set: LATIN-1 "},
      {"UTF-8 4", "Unknown character set: UTF-8 4"},
      {"MAC", "Unknown character set: MAC"},
      {"CANADIANS", "Character set name too long (at most 8 characters): CANADIANS"},
      {"iso-8859-5", "Character set name too long (at most 8 characters): iso-8859-5"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(find_charset(c.name, &error), nullptr);
    EXPECT_EQ(error, c.error);
  }
}

// The offset from a hand-made broken-down time: the day count must hold
// across months, leap days, years and the start of the count.
TEST(UtcOffset, FromTheBrokenDownTimeOfTheSerial) {
  // Takes the calendar year and a month from 1 to 12 and stores them the way std::tm counts, from
  // 1900 and from 0. The weekday, day of the year and DST flag stay zero, which is enough because
  // format_utc_offset() doesn't read them.
  const auto tm_of = [](int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
  };
  // Worked row: 01:45 on 1 March against noon UTC on 29 February is 49500 seconds ahead, or 825
  // minutes, giving "1345". If the leap day were lost, the result would be off by a whole day.
  // West of UTC the sign is split off first: 20:30 on the day before second 0 is -210 minutes, so
  // 210 gives "0330" behind the "-".
  const struct {
    std::uint32_t serial;
    std::tm local;
    const char* offset;
  } kCases[] = {
      {0, tm_of(1970, 1, 1, 0, 0, 0), "0000"},
      {0, tm_of(1970, 1, 1, 1, 0, 0), "0100"},
      {0, tm_of(1969, 12, 31, 19, 0, 0), "-0500"},
      {0, tm_of(1969, 12, 31, 20, 30, 0), "-0330"},
      // 2024-02-29 12:00:00 UTC, a leap day.
      {1709208000, tm_of(2024, 2, 29, 17, 30, 0), "0530"},
      {1709208000, tm_of(2024, 3, 1, 1, 45, 0), "1345"},
      {1709208000, tm_of(2024, 2, 28, 23, 0, 0), "-1300"},
      // The last serial: 2106-02-07 06:28:15 UTC.
      {0xFFFFFFFFu, tm_of(2106, 2, 7, 12, 13, 15), "0545"},
      // Seconds of a historical offset are cut, not rounded.
      {0, tm_of(1970, 1, 1, 0, 53, 28), "0053"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(format_utc_offset(c.serial, c.local), c.offset);
  }
}

// Sets TZ for one test and puts the old value back afterwards.
class TimeZoneTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // Unset and empty are different settings of TZ, so the flag records which it was. The text is
    // copied because setenv() may invalidate the pointer getenv() returned.
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps the zone it last read; without this call later tests could still run in
    // the zone of this one.
    tzset();
  }
  // The TZUTC line for serial with TZ=zone, from its local time as the
  // packet headers are dated.
  static std::string line_in(const char* zone, std::uint32_t serial) {
    setenv("TZ", zone, 1);
    // POSIX doesn't require localtime_r() to read TZ again, so the new zone has to be loaded
    // explicitly.
    tzset();
    const std::time_t when = static_cast<std::time_t>(serial);
    std::tm local{};
    // This text can't equal an expected line, so a failed conversion shows up as a failed
    // comparison.
    if (localtime_r(&when, &local) == nullptr) return "localtime_r failed";
    return format_tzutc_line(serial, local);
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(TimeZoneTest, LineFollowsTheZoneAndItsDaylightSaving) {
  constexpr std::uint32_t kWinter = 1705320000;  // 2024-01-15 12:00:00 UTC
  constexpr std::uint32_t kSummer = 1721044800;  // 2024-07-15 12:00:00 UTC
  const struct {
    const char* zone;
    std::uint32_t serial;
    const char* line;
  } kCases[] = {
      {"UTC", kWinter, "\x01TZUTC: 0000\r"},
      {"UTC", kSummer, "\x01TZUTC: 0000\r"},
      {"Europe/Berlin", kWinter, "\x01TZUTC: 0100\r"},
      {"Europe/Berlin", kSummer, "\x01TZUTC: 0200\r"},
      {"America/New_York", kWinter, "\x01TZUTC: -0500\r"},
      {"America/New_York", kSummer, "\x01TZUTC: -0400\r"},
      {"America/St_Johns", kWinter, "\x01TZUTC: -0330\r"},
      {"Asia/Kolkata", kSummer, "\x01TZUTC: 0530\r"},
      {"Asia/Kathmandu", kWinter, "\x01TZUTC: 0545\r"},
      // Berlin springs forward at 2024-03-31 01:00:00 UTC (02:00 becomes 03:00).
      {"Europe/Berlin", 1711846799, "\x01TZUTC: 0100\r"},
      {"Europe/Berlin", 1711846800, "\x01TZUTC: 0200\r"},
      // New York falls back at 2024-11-03 06:00:00 UTC: both sides read 01:xx.
      {"America/New_York", 1730613599, "\x01TZUTC: -0400\r"},
      {"America/New_York", 1730613600, "\x01TZUTC: -0500\r"},
      // A zone written as a rule rather than a file.
      {"EST5EDT,M3.2.0,M11.1.0", kSummer, "\x01TZUTC: -0400\r"},
  };
  // A set, so that a zone used by several rows, such as Europe/Berlin, is named once in the skip
  // message.
  std::set<std::string> missing;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.serial));
    // A zone named by its file (UTC and rules need none) is another zone
    // when the file is missing.
    const std::string file = std::string("/usr/share/zoneinfo/") + c.zone;
    // The slash tells zones kept in files from "UTC" and the written rule, which are tested on any
    // host.
    if (std::strchr(c.zone, '/') != nullptr && access(file.c_str(), R_OK) != 0) {
      missing.insert(file);
      continue;
    }
    EXPECT_EQ(line_in(c.zone, c.serial), c.line);
  }
  // Comes after the loop so that rows whose zone is present have been compared first. A mismatch
  // among them still counts as a failure, not as a skip.
  if (!missing.empty()) {
    std::string files;
    for (const std::string& file : missing) files += " " + file;
    GTEST_SKIP() << "no time zone file:" << files;
  }
}

// The digits keep their case, and zeros are ordinary values in the net, the node and the serial.
TEST(ReplyValue, AddressBlankAndSerialAreKeptAsTheyStand) {
  for (const char* value :
       {"2:450/100 1234ABCD", "2:450/100.7 0000abcd", "2:450/100@fidonet 1234ABCD",
        "21:1/101.3@fsxnet DEADBEEF", "2:0/0 00000000"}) {
    SCOPED_TRACE(value);
    std::string error;
    EXPECT_TRUE(check_reply_value(value, &error)) << error;
    EXPECT_EQ(format_reply_line(value), std::string("\x01REPLY: ") + value + "\r");
  }
}

// Each part of the check has rows here. With nothing after the blank, the digit loop stops at the
// terminating zero; a ninth digit fails because the zero must stand right after the eighth. The
// literal with \x01 in its domain is cut before "do", since d is a hex digit.
TEST(ReplyValue, AnythingElseIsRejectedWithOneLine) {
  for (const char* value : {
           "",
           "2:450/100",
           "2:450/100 ",
           "1234ABCD",
           " 2:450/100 1234ABCD",
           "2:450/100  1234ABCD",
           "2:450/100\t1234ABCD",
           "2:450/100 1234ABC",
           "2:450/100 1234ABCDE",
           "2:450/100 1234ABCD ",
           "2:450/100 1234ABCG",
           "2:450/100 0x1234AB",
           "450/100 1234ABCD",
           "100 1234ABCD",
           "2:450/* 1234ABCD",
           "2:* 1234ABCD",
           "2:450/100.* 1234ABCD",
           "2:450/100@ 1234ABCD",
           "2:450/100,3 1234ABCD",
           "2:450/100 1234ABCD 2:450/100 1234ABCD",
           "2:65534/100 1234ABCD",
           // A control byte in the domain would land inside the kludge line.
           "2:450/100@fi\x01"
           "do 1234ABCD",
           "2:450/100@fido\x1B[2J 1234ABCD",
           "2:450/100@fido\x7F 1234ABCD",
       }) {
    // PrintToString() escapes the control bytes, so a failing row doesn't send them to the
    // terminal.
    SCOPED_TRACE(testing::PrintToString(value));
    std::string error;
    EXPECT_FALSE(check_reply_value(value, &error));
    // The value is shown with its control bytes escaped, as every message
    // that echoes what the user typed.
    EXPECT_EQ(error, "Bad reply value (address, one blank, 8 hex digits): " + printable(value));
  }
}

// A point of 0 is left out of the address. The program name and version are spelled out in the
// expected lines, so these change along with kProgramName or kVersion. Time -1 tests the borrow
// for negative times: the remainder -1 becomes second 86399 of day -1, the end of 1969. The rows
// for 2000 and 2100 cover a century year with a leap day and the eve of 1 March in one without.
TEST(ViaLine, NamesTheSystemTheUtcTimeAndTheProgram) {
  const struct {
    FtnAddress address;
    std::int64_t when;
    const char* line;
  } kCases[] = {
      {{2, 450, 200, 0}, 0x6B2D16F8, "\x01Via 2:450/200 @20261224.125832.UTC Corvane 1.7\r"},
      {{2, 450, 200, 5}, 0, "\x01Via 2:450/200.5 @19700101.000000.UTC Corvane 1.7\r"},
      {{1, 1, 1, 0}, 951782400, "\x01Via 1:1/1 @20000229.000000.UTC Corvane 1.7\r"},
      {{1, 1, 1, 0}, 951868799, "\x01Via 1:1/1 @20000229.235959.UTC Corvane 1.7\r"},
      {{1, 1, 1, 0}, 4107542399, "\x01Via 1:1/1 @21000228.235959.UTC Corvane 1.7\r"},
      {{1, 1, 1, 0}, 4294967295, "\x01Via 1:1/1 @21060207.062815.UTC Corvane 1.7\r"},
      {{1, 1, 1, 0}, -1, "\x01Via 1:1/1 @19691231.235959.UTC Corvane 1.7\r"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(format_via_line(c.address, c.when), c.line) << c.when;
  }
}

TEST(OptionalKludges, OnlyWhatWasAskedForInTheirOrder) {
  // The month stays 0, January, so this is 01:00 on 1970-01-01: 3600 seconds past date 0, hence
  // "0100" below.
  std::tm local{};
  local.tm_year = 70;
  local.tm_mday = 1;
  local.tm_hour = 1;  // serial 0 read one hour east of UTC
  const struct {
    KludgeChoice choice;
    const char* text;
  } kCases[] = {
      {{"", false, ""}, ""},
      {{"LATIN-1", false, ""},
       "\x01"
       "CHRS: LATIN-1 2\r"},
      {{"", true, ""}, "\x01TZUTC: 0100\r"},
      {{"", false, "2:450/100 1234ABCD"}, "\x01REPLY: 2:450/100 1234ABCD\r"},
      {{"UTF-8", true, "2:450/100 1234ABCD"},
       "\x01REPLY: 2:450/100 1234ABCD\r\x01"
       "CHRS: UTF-8 4\r\x01TZUTC: 0100\r"},
  };
  // A charset in these rows must be one find_charset() knows, as build_optional_kludges() asserts
  // that it is found.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(build_optional_kludges(c.choice, 0, local), c.text);
  }
}

}  // namespace
}  // namespace corvane

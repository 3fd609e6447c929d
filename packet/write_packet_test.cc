// write_packet() in-process: a whole packet built into a temporary
// directory from a chosen clock reading, read back by the tests' packet
// reader.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "base/console.h"
#include "message/message.h"
#include "packet/packet.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/pkt_reader.h"

namespace corvane {
namespace {

constexpr std::time_t kNewYear2025Utc = 1735689600;  // 2025-01-01 00:00:00 UTC

class WritePacket : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane_write_packet_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) saved_tz_ = tz;
    message_.pkt_orig = message_.orig = FtnAddress{2, 450, 200, 0};
    message_.pkt_dest = message_.dest = FtnAddress{2, 450, 100, 0};
    message_.to_name = "All";
    message_.from_name = "Corvane";
    message_.attributes = kAttrPrivate;
  }

  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    corvane_test::remove_tree(dir_);
  }

  // Runs write_packet() with the body "Hello\n" and the clock at now.
  // Returns the exit status: kExitOk, or that of the fatal error. Sets
  // stderr_ to what the run wrote there.
  int write(std::time_t now) {
    std::FILE* body = std::tmpfile();
    EXPECT_NE(body, nullptr);
    std::fputs("Hello\n", body);
    std::fflush(body);
    std::rewind(body);
    int status = -1;
    ::testing::internal::CaptureStderr();
    try {
      status = write_packet(message_, dir_, "", now, fileno(body));
    } catch (const FatalError& error) {
      status = error.status;
    }
    stderr_ = ::testing::internal::GetCapturedStderr();
    std::fclose(body);
    return status;
  }

  std::string dir_;
  Message message_;
  std::string stderr_;
  bool had_tz_ = false;
  std::string saved_tz_;
};

TEST_F(WritePacket, SerialIsTheClockWhenItFitsThirtyTwoBits) {
  const struct {
    std::time_t now;
    const char* name;  // nullptr: the clock is out of range
  } kCases[] = {
      {0, "00000000.PKT"},
      {0x12345678, "12345678.PKT"},
      {0xFFFFFFFF, "FFFFFFFF.PKT"},
      {-1, nullptr},
      {static_cast<std::time_t>(0x100000000LL), nullptr},
      {static_cast<std::time_t>(-0x100000000LL), nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<long long>(c.now));
    corvane_test::remove_tree(dir_);
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    const int status = write(c.now);
    if (c.name == nullptr) {
      EXPECT_EQ(status, kExitFailure);
      EXPECT_EQ(stderr_, "System clock out of range (1970-01-01 to 2106-02-07)\n");
      EXPECT_TRUE(corvane_test::list_directory(dir_).empty());
      continue;
    }
    EXPECT_EQ(status, kExitOk) << stderr_;
    const corvane_test::MadePacket made = corvane_test::read_only_packet(dir_);
    ASSERT_TRUE(made.ok) << made.error;
    EXPECT_EQ(made.name, c.name);
    EXPECT_NE(made.packet.text.find("\x01MSGID: 2:450/200 " + made.name.substr(0, 8) + "\r"),
              std::string::npos);
    EXPECT_EQ(stderr_.compare(0, 8, "Writing "), 0) << stderr_;
  }
}

TEST_F(WritePacket, LastSerialTakenEndsTheRun) {
  const std::string last = dir_ + "/FFFFFFFF.PKT";
  ASSERT_TRUE(corvane_test::write_file(last, "someone else's"));
  EXPECT_EQ(write(0xFFFFFFFF), kExitFailure);
  EXPECT_EQ(stderr_,
            last + " exists; trying next name\nCan't create packet " + last + ": File exists\n");
  EXPECT_EQ(corvane_test::list_directory(dir_),
            (std::vector<std::string>{".corvane-serial", "FFFFFFFF.PKT"}));
  EXPECT_EQ(corvane_test::read_file(last), "someone else's");
}

TEST_F(WritePacket, NextFreeSerialMayBeTheLast) {
  ASSERT_TRUE(corvane_test::write_file(dir_ + "/FFFFFFFE.PKT", ""));
  EXPECT_EQ(write(0xFFFFFFFE), kExitOk) << stderr_;
  const corvane_test::MadePacket made = corvane_test::read_only_packet(dir_, {"FFFFFFFE.PKT"});
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_EQ(made.name, "FFFFFFFF.PKT");
  EXPECT_NE(made.packet.text.find("\x01MSGID: 2:450/200 FFFFFFFF\r"), std::string::npos);
}

// The header's date fields and the message date are local time; in a zone
// far from UTC the year turns at a different instant.
TEST_F(WritePacket, NewYearInAFarTimeZone) {
  const struct {
    const char* tz;
    long utc_offset;  // seconds east of UTC
    std::time_t now;
    unsigned year, month, day;
    const char* date;
  } kCases[] = {
      {"<+14>-14", 14 * 3600, kNewYear2025Utc - 14 * 3600, 2025, 0, 1, "Wed  1 Jan 25 00:00"},
      {"<+14>-14", 14 * 3600, kNewYear2025Utc - 14 * 3600 - 1, 2024, 11, 31, "Tue 31 Dec 24 23:59"},
      {"<-12>12", -12 * 3600, kNewYear2025Utc + 12 * 3600 - 1, 2024, 11, 31, "Tue 31 Dec 24 23:59"},
      {"<-12>12", -12 * 3600, kNewYear2025Utc, 2024, 11, 31, "Tue 31 Dec 24 12:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.now));
    corvane_test::remove_tree(dir_);
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    setenv("TZ", c.tz, 1);
    ASSERT_EQ(write(c.now), kExitOk) << stderr_;
    const corvane_test::MadePacket made = corvane_test::read_only_packet(dir_);
    ASSERT_TRUE(made.ok) << made.error;
    const corvane_test::PacketHeaderFields& h = made.packet.header;
    EXPECT_EQ(h.year, c.year);
    EXPECT_EQ(h.month, c.month);
    EXPECT_EQ(h.day, c.day);
    EXPECT_EQ(made.packet.message.date, std::string(c.date) + '\0');
    EXPECT_EQ(corvane_test::date_mismatches(
                  made.packet,
                  corvane_test::broken_down(static_cast<std::uint32_t>(c.now), c.utc_offset)),
              "");
  }
}

// A serial record ahead of the clock gives the packet its name and MSGID
// serial, but the dates and the TZUTC offset are the clock's: a burst that
// moved the record a day on is not dated tomorrow.
TEST_F(WritePacket, RecordAheadOfTheClockDoesNotMoveTheDates) {
  constexpr std::uint32_t kNow = 1735700000;  // 2025-01-01 03:33:20 UTC
  constexpr std::uint32_t kRecorded = kNow + 2 * 24 * 60 * 60;
  setenv("TZ", "<+05>-5", 1);
  message_.kludges.tzutc = true;
  char record[16];
  std::snprintf(record, sizeof record, "%08X\n", static_cast<unsigned>(kRecorded));
  ASSERT_TRUE(corvane_test::write_file(dir_ + "/.corvane-serial", record));
  ASSERT_EQ(write(kNow), kExitOk) << stderr_;
  const corvane_test::MadePacket made = corvane_test::read_only_packet(dir_);
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_EQ(made.serial, kRecorded + 1);
  char msgid[32];
  std::snprintf(msgid, sizeof msgid, "\x01MSGID: 2:450/200 %08X\r",
                static_cast<unsigned>(kRecorded + 1));
  EXPECT_NE(made.packet.text.find(msgid), std::string::npos) << made.packet.text;
  EXPECT_NE(made.packet.text.find("\x01TZUTC: 0500\r"), std::string::npos) << made.packet.text;
  EXPECT_EQ(corvane_test::date_mismatches(made.packet, corvane_test::broken_down(kNow, 5 * 3600)),
            "");
}

}  // namespace
}  // namespace corvane

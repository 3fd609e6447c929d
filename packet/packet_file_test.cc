#include "packet/packet_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "platform/platform.h"
#include "tests/e2e/harness.h"

namespace corvane {
namespace {

constexpr platform::HostRules kPosixRules{"-", "/", '/', false, false};

TEST(PacketPath, SeparatorGoesBetweenUnlessEmptyOrTheRoot) {
  const struct {
    const char* directory;
    const char* path;
  } kCases[] = {
      {"", "N.PKT"},          {"out", "out/N.PKT"},
      {"out/", "out//N.PKT"},  // what is left of "out//"
      {"/", "/N.PKT"},        {"/var/spool", "/var/spool/N.PKT"},
      {"c:", "c:/N.PKT"},  // no drives here: a plain name
      {"a\\", "a\\/N.PKT"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(join_directory(c.directory, "N.PKT", kPosixRules), c.path) << c.directory;
  }
}

TEST(PacketPath, OneTrailingSeparatorGoesButTheRootStays) {
  const struct {
    const char* given;
    const char* kept;
  } kCases[] = {
      {"", ""},         {"out", "out"}, {"out/", "out"}, {"out//", "out/"},
      {"/", "/"},       {"//", "/"},    {"a", "a"},      {"/var/spool/", "/var/spool"},
      {"c:\\", "c:\\"},
  };
  for (const auto& c : kCases) {
    std::string directory = c.given;
    strip_trailing_separator(&directory, kPosixRules);
    EXPECT_EQ(directory, c.kept) << c.given;
  }
}

using corvane_test::list_directory;
using corvane_test::read_file;
using corvane_test::write_file;
// ScratchDir::entries() leaves the serial record out, so these tests list
// the directory whole with list_directory().
using corvane_test::ScratchDir;

enum class Call {
  kNone,
  kCreateExclusive,
  kWriteAll,
  kSyncAndClose,
  kPublish,
  kPublishLeavesTemporary,  // publishes, then reports the old name left
  kRenameReplacing,
  kSyncDirectory,
  kOpenRecord,
  kTryLock,
  kReadRecord,
  kWriteRecord,
  kSync,
  // As fusefat does: a record's write through a descriptor that has read
  // it is dropped, though it reports success and reads back through that
  // descriptor.
  kWriteAfterReadDropped,
  kEveryRecordWriteDropped,  // every record write reports success and is dropped
};

// The host's file system, with one chosen call failing with a chosen error
// (its first `times` calls; the rest go through).
class FaultFileSystem : public platform::FileSystem {
 public:
  FaultFileSystem(Call call, platform::Error error, int times = 1000)
      : call_(call), error_(error), times_(times) {}

  // What the run asked of the record's lock and sync.
  int lock_attempts = 0;
  int syncs = 0;
  unsigned long paused_milliseconds = 0;

  bool exists(const std::string& path) override { return host_.exists(path); }
  platform::Error create_exclusive(const std::string& path, platform::Handle* file) override {
    if (fails(Call::kCreateExclusive)) return error_;
    return host_.create_exclusive(path, file);
  }
  platform::Error write_all(platform::Handle file, const void* data, std::size_t size) override {
    if (fails(Call::kWriteAll)) return error_;
    return host_.write_all(file, data, size);
  }
  platform::Error sync_and_close(platform::Handle file) override {
    if (fails(Call::kSyncAndClose)) {
      host_.close(file);
      return error_;
    }
    return host_.sync_and_close(file);
  }
  void close(platform::Handle file) override {
    read_from_.erase(std::remove(read_from_.begin(), read_from_.end(), file), read_from_.end());
    host_.close(file);
  }
  platform::Error remove(const std::string& path) override { return host_.remove(path); }
  platform::Error publish(const std::string& from, const std::string& to,
                          platform::Error* from_left) override {
    if (fails(Call::kPublish)) return error_;
    const platform::Error error = host_.publish(from, to, from_left);
    if (error == 0 && fails(Call::kPublishLeavesTemporary)) *from_left = error_;
    return error;
  }
  platform::Error rename_replacing(const std::string& from, const std::string& to) override {
    if (fails(Call::kRenameReplacing)) return error_;
    return host_.rename_replacing(from, to);
  }
  platform::Error sync_directory(const std::string& directory) override {
    if (fails(Call::kSyncDirectory)) return error_;
    return host_.sync_directory(directory);
  }
  platform::Error open_record(const std::string& path, platform::Handle* file) override {
    if (fails(Call::kOpenRecord)) return error_;
    return host_.open_record(path, file);
  }
  platform::Error try_lock(platform::Handle file) override {
    ++lock_attempts;
    if (fails(Call::kTryLock)) return error_;
    return host_.try_lock(file);
  }
  platform::Error sync(platform::Handle file) override {
    ++syncs;
    if (fails(Call::kSync)) return error_;
    return host_.sync(file);
  }
  // A wait costs no time here; the pauses are added up instead.
  void pause(unsigned milliseconds) override { paused_milliseconds += milliseconds; }
  platform::Error read_record(platform::Handle file, char* buffer, std::size_t size,
                              std::size_t* length) override {
    if (fails(Call::kReadRecord)) return error_;
    read_from_.push_back(file);
    return host_.read_record(file, buffer, size, length);
  }
  platform::Error write_record(platform::Handle file, const void* data, std::size_t size) override {
    if (fails(Call::kWriteRecord)) return error_;
    const bool has_read = std::count(read_from_.begin(), read_from_.end(), file) > 0;
    if ((call_ == Call::kWriteAfterReadDropped && has_read) ||
        call_ == Call::kEveryRecordWriteDropped) {
      return 0;
    }
    return host_.write_record(file, data, size);
  }
  bool is_directory(const std::string& path) override { return host_.is_directory(path); }
  platform::Error make_directory(const std::string& path) override {
    return host_.make_directory(path);
  }
  platform::Error open_for_append(const std::string& path, platform::Handle* file,
                                  std::uint64_t* length, char* last_byte) override {
    return host_.open_for_append(path, file, length, last_byte);
  }
  platform::Error truncate(platform::Handle file, std::uint64_t length) override {
    return host_.truncate(file, length);
  }
  platform::Error modified_since_boot(const std::string& path, std::int64_t* seconds) override {
    return host_.modified_since_boot(path, seconds);
  }
  platform::Error read_file_start(const std::string& path, char* buffer, std::size_t size,
                                  std::size_t* length) override {
    return host_.read_file_start(path, buffer, size, length);
  }

 private:
  bool fails(Call call) {
    if (call != call_ || times_ == 0) return false;
    --times_;
    return true;
  }

  platform::FileSystem& host_ = platform::host_file_system();
  Call call_;
  platform::Error error_;
  int times_;
  std::vector<platform::Handle> read_from_;  // open handles that have read the record
};

constexpr std::uint32_t kClock = 0x6B2D16F8;

struct Post {
  int status = 0;   // 0, or the status of the FatalError
  std::string err;  // what went to standard error
  std::uint32_t serial = 0;
  std::uint32_t date_serial = 0;
  std::string path;
};

// Makes, writes and publishes one packet holding text, as a run does, with
// the serial record at record (empty: the one in directory).
Post post(const std::string& directory, platform::FileSystem& file_system,
          std::uint32_t clock = kClock, const std::string& text = "packet bytes",
          const std::string& record = "") {
  Post result;
  ::testing::internal::CaptureStderr();
  try {
    PacketFile file(directory, record, clock, file_system);
    result.serial = file.serial();
    result.date_serial = file.date_serial();
    result.path = file.path();
    file.write(text.data(), text.size());
    file.publish();
  } catch (const FatalError& error) {
    result.status = error.status;
  }
  result.err = ::testing::internal::GetCapturedStderr();
  return result;
}

std::string name_of(std::uint32_t serial) {
  char name[16];
  std::snprintf(name, sizeof name, "%08X.PKT", static_cast<unsigned>(serial));
  return name;
}

// Replaces every from in *text with to.
void replace_all(std::string* text, const std::string& from, const std::string& to) {
  for (std::size_t at; (at = text->find(from)) != std::string::npos;) {
    text->replace(at, from.size(), to);
  }
}

std::string record_of(std::uint32_t serial) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X\n", static_cast<unsigned>(serial));
  return text;
}

// Every failure of writing and publishing, in-process: what the run says,
// its status, and what it leaves in the directory (the record aside).
TEST(PacketFile, EveryFailureOfWritingAndPublishing) {
  enum class Left { kNothing, kPacket };
  const std::string packet = "DIR/" + name_of(kClock);
  const struct {
    const char* name;
    Call call;
    platform::Error error;
    const char* message;  // DIR stands for the directory
    Left left;
  } kCases[] = {
      {"create fails", Call::kCreateExclusive, EACCES,
       "Can't create packet PACKET: Permission denied\n", Left::kNothing},
      {"write fails", Call::kWriteAll, ENOSPC, "Write error. Disk full?: No space left on device\n",
       Left::kNothing},
      {"sync or close fails", Call::kSyncAndClose, EIO,
       "Write error. Disk full?: Input/output error\n", Left::kNothing},
      {"final name taken at the rename", Call::kPublish, EEXIST,
       "Can't create packet PACKET: File exists\n", Left::kNothing},
      {"rename fails otherwise", Call::kPublish, EXDEV,
       "Can't create packet PACKET: Invalid cross-device link\n", Left::kNothing},
      // Only ENOTSUP says that a plain rename is the way left.
      {"rename refused", Call::kPublish, EACCES, "Can't create packet PACKET: Permission denied\n",
       Left::kNothing},
      {"read-only file system", Call::kPublish, EROFS,
       "Can't create packet PACKET: Read-only file system\n", Left::kNothing},
      {"old name left by the link path", Call::kPublishLeavesTemporary, EPERM,
       "Packet PACKET is complete, but its temporary name DIR/.NAME.tmp could not be removed: "
       "Operation not permitted\n",
       Left::kPacket},
      // The new record's directory is synced first: the record cannot be
      // used, and the run goes on with the clock's serial.
      {"directory sync fails", Call::kSyncDirectory, EIO,
       "Can't use serial record DIR/.corvane-serial: Can't sync it: Input/output error\n"
       "Packet PACKET is complete, but its directory could not be synced: Input/output error\n",
       Left::kPacket},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    FaultFileSystem file_system(c.call, c.error);
    const Post result = post(dir.path(), file_system);
    EXPECT_EQ(result.status, kExitFailure);
    std::string expected = c.message;
    replace_all(&expected, "PACKET", "DIR/NAME");
    replace_all(&expected, "NAME", name_of(kClock));
    replace_all(&expected, "DIR", dir.path());
    EXPECT_EQ(result.err, expected);
    std::vector<std::string> expected_entries = {kSerialRecordName};
    if (c.left == Left::kPacket) expected_entries.push_back(name_of(kClock));
    EXPECT_EQ(list_directory(dir.path()), expected_entries);
    if (c.left == Left::kPacket) {
      EXPECT_EQ(read_file(dir.file(name_of(kClock))), "packet bytes");
    }
  }
}

// A record that cannot be read or written: the post goes on with one
// warning naming the record.
TEST(PacketFile, RecordFailuresOnlyWarn) {
  const struct {
    const char* name;
    Call call;
    platform::Error error;
    const char* reason;
  } kCases[] = {
      {"cannot be opened", Call::kOpenRecord, EACCES, "Permission denied"},
      {"a symbolic link", Call::kOpenRecord, ELOOP, "it is a symbolic link"},
      {"not a regular file", Call::kOpenRecord, EINVAL, "it is not a regular file"},
      {"cannot be read", Call::kReadRecord, EIO, "Can't read it: Input/output error"},
      {"cannot be written", Call::kWriteRecord, ENOSPC, "Can't write it: No space left on device"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    FaultFileSystem file_system(c.call, c.error);
    const Post result = post(dir.path(), file_system);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.serial, kClock);
    EXPECT_EQ(result.err,
              "Can't use serial record " + dir.file(kSerialRecordName) + ": " + c.reason + "\n");
    EXPECT_EQ(read_file(dir.file(name_of(kClock))), "packet bytes");
  }
}

// Steps that see the record's creation and may refuse it.
class RecordSteps : public PublishSteps {
 public:
  explicit RecordSteps(std::string refusal) : refusal_(std::move(refusal)) {}
  std::string summary() const override { return ""; }
  std::string record_made(const std::string& record_path) override {
    made.push_back(record_path);
    return refusal_;
  }
  void before_publish() override {}
  bool after_publish(const std::string&, std::string*) override { return true; }
  std::vector<std::string> made;  // the records reported new, in order

 private:
  std::string refusal_;
};

// The steps hear of a new (empty) record once, before a serial goes in,
// and never of one that holds a serial; a refusal ends the run with its
// message, leaving no packet and the record without a serial.
TEST(PacketFile, StepsHearOfANewRecordBeforeItsFirstSerial) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    ScratchDir dir;
    const std::string record = dir.file(kSerialRecordName);
    RecordSteps steps(refused ? "Can't give it the group" : "");
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      int status = 0;
      ::testing::internal::CaptureStderr();
      try {
        PacketFile file(dir.path(), "", kClock, platform::host_file_system(), kDefaultWaitSeconds,
                        &steps);
        file.write("x", 1);
        file.publish(&steps);
      } catch (const FatalError& error) {
        status = error.status;
      }
      const std::string err = ::testing::internal::GetCapturedStderr();
      if (refused) {
        EXPECT_EQ(status, kExitFailure);
        EXPECT_EQ(err, "Can't give it the group\n");
        EXPECT_EQ(dir.entries(), std::vector<std::string>{});
        EXPECT_EQ(read_file(record), "");
        EXPECT_EQ(steps.made, std::vector<std::string>(run + 1, record));
      } else {
        EXPECT_EQ(status, 0) << err;
        EXPECT_EQ(read_file(record), record_of(kClock + run));
        EXPECT_EQ(steps.made, std::vector<std::string>{record});
      }
    }
  }
}

// Within one second of the clock, each run takes the serial after the
// last one recorded, whether or not the earlier packets are still there;
// a clock that has moved past the record wins.
TEST(PacketFile, SerialFollowsTheRecordAndTheClock) {
  ScratchDir dir;
  FaultFileSystem file_system(Call::kNone, 0);
  const struct {
    std::uint32_t clock;
    std::uint32_t serial;
  } kRuns[] = {
      {kClock, kClock},         {kClock, kClock + 1},         {kClock, kClock + 2},
      {kClock + 1, kClock + 3}, {kClock + 100, kClock + 100}, {kClock + 50, kClock + 101},
  };
  for (const auto& run : kRuns) {
    SCOPED_TRACE(run.serial - kClock);
    const Post result = post(dir.path(), file_system, run.clock);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.serial, run.serial);
    EXPECT_EQ(read_file(dir.file(kSerialRecordName)), record_of(run.serial));
    std::remove(dir.file(name_of(result.serial)).c_str());
  }
}

// What the record may hold, and what the next serial is then. A recorded
// serial is followed however far ahead of the clock it is, and the packet
// is still dated by the clock; garbage gives way to the clock and is
// overwritten.
TEST(PacketFile, RecordContentDecidesTheSerial) {
  const struct {
    std::string content;
    std::uint32_t serial;
    const char* reason;  // of the warning, or null for none
  } kCases[] = {
      {"", kClock, nullptr},
      {record_of(kClock + 5), kClock + 6, nullptr},
      {record_of(kClock - 5), kClock, nullptr},
      {record_of(kClock - 1), kClock, nullptr},
      {record_of(kClock), kClock + 1, nullptr},
      {record_of(kClock + 2 * 24 * 60 * 60), kClock + 2 * 24 * 60 * 60 + 1, nullptr},
      {record_of(0xFFFFFFFE), 0xFFFFFFFF, nullptr},
      {"6B2D16F8", kClock, "it holds no serial"},
      {"6b2d16f8\n", kClock, "it holds no serial"},
      {"6B2D16F8\n\n", kClock, "it holds no serial"},
      {"+B2D16F8\n", kClock, "it holds no serial"},
      {std::string("6B2D\0"
                   "16F8\n",
                   9),
       kClock, "it holds no serial"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    ScratchDir dir;
    ASSERT_TRUE(write_file(dir.file(kSerialRecordName), c.content));
    const Post result = post(dir.path(), platform::host_file_system());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.serial, c.serial);
    EXPECT_EQ(result.date_serial, kClock);
    const std::string warning =
        c.reason == nullptr
            ? ""
            : "Can't use serial record " + dir.file(kSerialRecordName) + ": " + c.reason + "\n";
    EXPECT_EQ(result.err, warning);
    EXPECT_EQ(read_file(dir.file(kSerialRecordName)), record_of(c.serial));
  }
}

// The last serial there is ends every run, with nothing left and the
// record as it was, rather than wrapping to the clock.
TEST(PacketFile, LastSerialRecordedEndsTheRun) {
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir.file(kSerialRecordName), "FFFFFFFF\n"));
  for (const std::uint32_t clock : {kClock, 0xFFFFFFFFu}) {
    SCOPED_TRACE(clock);
    FaultFileSystem file_system(Call::kNone, 0);
    const Post result = post(dir.path(), file_system, clock);
    EXPECT_EQ(result.status, kExitFailure);
    EXPECT_EQ(result.err, "Serial record " + dir.file(kSerialRecordName) +
                              " holds the last serial there is (FFFFFFFF); remove it to start "
                              "again from the clock\n");
    EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{kSerialRecordName});
    EXPECT_EQ(read_file(dir.file(kSerialRecordName)), "FFFFFFFF\n");
  }
}

// The record is synced whenever it gives out a serial, at the clock too:
// a clock set back after a power cut would give that serial again. A
// failed sync warns like a failed write.
TEST(PacketFile, RecordIsSyncedWheneverItGivesOutASerial) {
  const struct {
    const char* name;
    std::string content;
    bool name_taken;  // a file of the clock's name is in the way
    std::uint32_t serial;
    int syncs;
  } kCases[] = {
      {"new record", "", false, kClock, 1},
      {"record behind the clock", record_of(kClock - 1), false, kClock, 1},
      {"record at the clock", record_of(kClock), false, kClock + 1, 1},
      {"record far ahead", record_of(kClock + 5000), false, kClock + 5001, 1},
      {"garbage", "garbage\n", false, kClock, 1},
      {"a taken name moves the serial ahead", "", true, kClock + 1, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(write_file(dir.file(kSerialRecordName), c.content));
    if (c.name_taken) {
      ASSERT_TRUE(write_file(dir.file(name_of(kClock)), "older"));
    }
    FaultFileSystem file_system(Call::kNone, 0);
    const Post result = post(dir.path(), file_system);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.serial, c.serial);
    EXPECT_EQ(file_system.syncs, c.syncs);
    EXPECT_EQ(read_file(dir.file(kSerialRecordName)), record_of(c.serial));
  }

  ScratchDir dir;
  ASSERT_TRUE(write_file(dir.file(kSerialRecordName), record_of(kClock + 5)));
  FaultFileSystem file_system(Call::kSync, EIO);
  const Post result = post(dir.path(), file_system);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.serial, kClock + 6);
  EXPECT_EQ(result.err, "Can't use serial record " + dir.file(kSerialRecordName) +
                            ": Can't sync it: Input/output error\n");
}

// On a file system that drops a write made through a descriptor that has
// read the file (fusefat), the record still moves on: five runs in one
// second get five serials. One that drops every write is found out when
// the serial is read back, and the run posts nothing.
TEST(PacketFile, RecordThatDropsWritesStillMovesOnOrStopsThePost) {
  {
    SCOPED_TRACE("drops writes after a read");
    ScratchDir dir;
    FaultFileSystem file_system(Call::kWriteAfterReadDropped, 0);
    std::vector<std::uint32_t> serials;
    for (int run = 0; run < 5; ++run) {
      const Post result = post(dir.path(), file_system);
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      serials.push_back(result.serial);
      // The tosser takes the packet before the next run.
      ASSERT_EQ(unlink(result.path.c_str()), 0);
    }
    EXPECT_EQ(serials,
              (std::vector<std::uint32_t>{kClock, kClock + 1, kClock + 2, kClock + 3, kClock + 4}));
  }
  {
    SCOPED_TRACE("drops every write");
    ScratchDir dir;
    ASSERT_TRUE(write_file(dir.file(kSerialRecordName), record_of(kClock + 3)));
    FaultFileSystem file_system(Call::kEveryRecordWriteDropped, 0);
    const Post result = post(dir.path(), file_system);
    EXPECT_EQ(result.status, kExitFailure);
    EXPECT_EQ(result.err, "Serial record " + dir.file(kSerialRecordName) +
                              " does not keep what is written: it gave back 6B2D16FB for "
                              "6B2D16FC; nothing is posted with a serial that may have been "
                              "given out before\n");
    EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{kSerialRecordName});
  }
}

// The record's lock is tried again every few milliseconds for the wait,
// kDefaultWaitSeconds unless told. Held all that time, it ends the run with nothing
// left; let go before, the run goes on; a record that cannot be locked at
// all is one that cannot be used.
TEST(PacketFile, RecordLockIsWaitedForUpToTheLimit) {
  constexpr unsigned long kLimit = kDefaultWaitSeconds * 1000ul;
  {
    SCOPED_TRACE("held throughout");
    ScratchDir dir;
    ASSERT_TRUE(write_file(dir.file(kSerialRecordName), record_of(kClock + 7)));
    FaultFileSystem file_system(Call::kTryLock, EWOULDBLOCK, /*times=*/1 << 30);
    const Post result = post(dir.path(), file_system);
    EXPECT_EQ(result.status, kExitTryAgain);
    EXPECT_EQ(result.err, "Serial record " + dir.file(kSerialRecordName) +
                              " is locked by another program; waiting up to 60 s\n"
                              "Serial record " +
                              dir.file(kSerialRecordName) +
                              " is locked by another program; try again later\n");
    EXPECT_EQ(file_system.paused_milliseconds, kLimit);
    EXPECT_GE(file_system.lock_attempts, 100) << "polled, not tried once";
    EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{kSerialRecordName});
    EXPECT_EQ(read_file(dir.file(kSerialRecordName)), record_of(kClock + 7));
  }
  {
    SCOPED_TRACE("let go after a few attempts");
    ScratchDir dir;
    ASSERT_TRUE(write_file(dir.file(kSerialRecordName), record_of(kClock + 7)));
    FaultFileSystem file_system(Call::kTryLock, EWOULDBLOCK, /*times=*/3);
    const Post result = post(dir.path(), file_system);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.serial, kClock + 8);
    EXPECT_EQ(file_system.lock_attempts, 4);
    EXPECT_GT(file_system.paused_milliseconds, 0ul);
    EXPECT_LT(file_system.paused_milliseconds, 100ul);
  }
  {
    SCOPED_TRACE("cannot be locked at all");
    ScratchDir dir;
    ASSERT_TRUE(write_file(dir.file(kSerialRecordName), record_of(kClock + 7)));
    FaultFileSystem file_system(Call::kTryLock, ENOLCK);
    const Post result = post(dir.path(), file_system);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.serial, kClock);
    EXPECT_EQ(result.err,
              "Can't use serial record " + dir.file(kSerialRecordName) + ": No locks available\n");
    EXPECT_EQ(file_system.lock_attempts, 1);
    EXPECT_EQ(file_system.paused_milliseconds, 0ul);
  }
}

// A record named for the run serves every directory that names it: runs
// into two directories sharing one record never share a serial, and no
// record appears in either directory.
TEST(PacketFile, SharedRecordKeepsSerialsApartAcrossDirectories) {
  ScratchDir inbound, staging, elsewhere;
  const std::string record = elsewhere.file("serials");
  FaultFileSystem file_system(Call::kNone, 0);
  const struct {
    const ScratchDir* dir;
    std::uint32_t clock;
    std::uint32_t serial;
  } kRuns[] = {
      {&inbound, kClock, kClock},         {&inbound, kClock, kClock + 1},
      {&staging, kClock, kClock + 2},     {&inbound, kClock + 1, kClock + 3},
      {&staging, kClock + 9, kClock + 9},
  };
  for (const auto& run : kRuns) {
    SCOPED_TRACE(run.serial - kClock);
    const Post result = post(run.dir->path(), file_system, run.clock, "packet bytes", record);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.serial, run.serial);
    EXPECT_EQ(result.path, run.dir->file(name_of(run.serial)));
    EXPECT_EQ(read_file(record), record_of(run.serial));
  }
  EXPECT_EQ(list_directory(inbound.path()),
            (std::vector<std::string>{name_of(kClock), name_of(kClock + 1), name_of(kClock + 3)}));
  EXPECT_EQ(list_directory(staging.path()),
            (std::vector<std::string>{name_of(kClock + 2), name_of(kClock + 9)}));
}

// A name taken in the directory still moves the serial on, with its
// warning, and the record then holds the serial that was used.
TEST(PacketFile, TakenNameStillMovesTheSerialOn) {
  ScratchDir dir;
  ASSERT_TRUE(write_file(dir.file(name_of(kClock)), "older"));
  FaultFileSystem file_system(Call::kCreateExclusive, EEXIST, /*times=*/1);
  const Post result = post(dir.path(), file_system);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.serial, kClock + 2);
  EXPECT_EQ(result.date_serial, kClock + 2) << "each taken name dates the packet a second on";
  EXPECT_EQ(result.err, dir.file(name_of(kClock)) + " exists; trying next name\n" +
                            dir.file(name_of(kClock + 1)) + " exists; trying next name\n");
  EXPECT_EQ(read_file(dir.file(kSerialRecordName)), record_of(kClock + 2));
  EXPECT_EQ(read_file(dir.file(name_of(kClock))), "older");

  // Ahead of the clock, a taken name still moves the date one second from
  // the clock, not from the serial.
  ScratchDir ahead;
  ASSERT_TRUE(write_file(ahead.file(kSerialRecordName), record_of(kClock + 100)));
  ASSERT_TRUE(write_file(ahead.file(name_of(kClock + 101)), "older"));
  const Post moved = post(ahead.path(), platform::host_file_system());
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.serial, kClock + 102);
  EXPECT_EQ(moved.date_serial, kClock + 1);
}

// A file system that can neither rename exclusively nor link (FAT through
// FUSE, an SMB share without Unix extensions): publish() reports ENOTSUP
// and does nothing. Logs the calls that publishing by a plain rename is
// made of, in their order.
class NoExclusiveNameFileSystem : public FaultFileSystem {
 public:
  // After the first publish(), open_record() fails with record_error
  // (0: goes through), and before its ENOTSUP, publish() runs
  // while_publishing, if any.
  NoExclusiveNameFileSystem(Call call, platform::Error error, platform::Error record_error,
                            std::function<void(const std::string& path)> while_publishing)
      : FaultFileSystem(call, error),
        record_error_(record_error),
        while_publishing_(std::move(while_publishing)) {}

  platform::Error publish(const std::string&, const std::string& to, platform::Error*) override {
    log.push_back("publish");
    publishing_ = true;
    if (while_publishing_) while_publishing_(to);
    return ENOTSUP;
  }
  platform::Error open_record(const std::string& path, platform::Handle* file) override {
    if (!publishing_) return FaultFileSystem::open_record(path, file);
    const platform::Error error =
        record_error_ != 0 ? record_error_ : FaultFileSystem::open_record(path, file);
    log.push_back(error == 0 ? "lock record" : "record: " + platform::error_text(error));
    if (error == 0) record_ = *file;
    return error;
  }
  void close(platform::Handle file) override {
    if (publishing_ && file == record_) {
      log.push_back("unlock record");
      record_ = platform::kNoHandle;
    }
    FaultFileSystem::close(file);
  }
  bool exists(const std::string& path) override {
    const bool found = FaultFileSystem::exists(path);
    if (publishing_) log.push_back("exists " + base_name(path) + ": " + (found ? "yes" : "no"));
    return found;
  }
  platform::Error rename_replacing(const std::string& from, const std::string& to) override {
    log.push_back("rename " + base_name(from) + " " + base_name(to));
    return FaultFileSystem::rename_replacing(from, to);
  }

  std::vector<std::string> log;  // from the first publish() on

 private:
  static std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

  platform::Error record_error_;
  std::function<void(const std::string&)> while_publishing_;
  bool publishing_ = false;
  platform::Handle record_ = platform::kNoHandle;
};

// Where only a plain rename can give the final name, the name is found
// free and renamed to while the record's lock is held, so that no other
// run chooses it in between; a name taken by then is never replaced, and
// every failure removes the temporary file but never the record.
TEST(PacketFile, PlainRenameOnlyUnderTheLockAndOnlyToAFreeName) {
  const std::string name = name_of(kClock);
  const std::string temp = "." + name + ".tmp";
  const std::vector<std::string> kLockedRename = {"publish", "lock record",
                                                  "exists " + name + ": no",
                                                  "rename " + temp + " " + name, "unlock record"};
  const auto take_name = [](const std::string& path) { write_file(path, "another packet"); };
  enum class Left { kNothing, kPacket, kOther };
  const struct {
    const char* name;
    Call call;  // fails with error
    platform::Error error;
    platform::Error record_error;  // of open_record() at the publish
    std::function<void(const std::string&)> while_publishing;
    int status;
    const char* message;  // PACKET and RECORD stand for the paths
    std::vector<std::string> log;
    Left left;  // under the packet's name
  } kCases[] = {
      {"the name is free", Call::kNone, 0, 0, nullptr, 0, "", kLockedRename, Left::kPacket},
      {"the name was taken meanwhile",
       Call::kNone,
       0,
       0,
       take_name,
       kExitFailure,
       "Can't create packet PACKET: File exists\n",
       {"publish", "lock record", "exists " + name + ": yes", "unlock record"},
       Left::kOther},
      {"the rename fails", Call::kRenameReplacing, EIO, 0, nullptr, kExitFailure,
       "Can't create packet PACKET: Input/output error\n", kLockedRename, Left::kNothing},
      // The record was told of when the serial was chosen; the name is
      // checked and given without the lock.
      {"no usable record",
       Call::kOpenRecord,
       EACCES,
       EACCES,
       nullptr,
       0,
       "Can't use serial record RECORD: Permission denied\n",
       {"publish", "record: Permission denied", "exists " + name + ": no",
        "rename " + temp + " " + name},
       Left::kPacket},
      {"another program holds the lock",
       Call::kNone,
       0,
       EWOULDBLOCK,
       nullptr,
       kExitTryAgain,
       "Serial record RECORD is locked by another program; try again later\n",
       {"publish", "record: " + platform::error_text(EWOULDBLOCK)},
       Left::kNothing},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    NoExclusiveNameFileSystem file_system(c.call, c.error, c.record_error, c.while_publishing);
    const Post result = post(dir.path(), file_system);
    std::string expected = c.message;
    replace_all(&expected, "PACKET", dir.file(name));
    replace_all(&expected, "RECORD", dir.file(kSerialRecordName));
    EXPECT_EQ(result.err, expected);
    EXPECT_EQ(file_system.log, c.log);
    EXPECT_EQ(result.status, c.status);
    std::vector<std::string> entries;
    if (c.call != Call::kOpenRecord) entries.push_back(kSerialRecordName);
    if (c.left != Left::kNothing) entries.push_back(name);
    EXPECT_EQ(list_directory(dir.path()), entries);
    if (c.left != Left::kNothing) {
      EXPECT_EQ(read_file(dir.file(name)),
                c.left == Left::kPacket ? "packet bytes" : "another packet");
    }
  }
}

// An exception from inside the constructor, once the temporary file is
// there (here: the record's update runs out of memory), removes that file
// on its way out: no destructor runs for an object that was never made.
TEST(PacketFile, ExceptionInTheConstructorLeavesNothing) {
  class ThrowingRecordFileSystem : public FaultFileSystem {
   public:
    ThrowingRecordFileSystem() : FaultFileSystem(Call::kNone, 0) {}
    platform::Error write_record(platform::Handle, const void*, std::size_t) override {
      throw std::bad_alloc();
    }
  };
  ScratchDir dir;
  ThrowingRecordFileSystem file_system;
  EXPECT_THROW(PacketFile(dir.path(), "", kClock, file_system), std::bad_alloc);
  EXPECT_EQ(list_directory(dir.path()), std::vector<std::string>{kSerialRecordName});
}

}  // namespace
}  // namespace corvane

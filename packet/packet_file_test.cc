#include "packet/packet_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "base/console.h"
#include "platform/platform.h"
#include "tests/e2e/harness.h"

namespace corvane {
namespace {

constexpr platform::HostRules kPosixRules{"-", "/", '/', false};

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
  kSyncDirectory,
  kOpenRecord,
  kReadRecord,
  kWriteRecord,
};

// The host's file system, with one chosen call failing with a chosen error
// (its first `times` calls; the rest go through).
class FaultFileSystem : public platform::FileSystem {
 public:
  FaultFileSystem(Call call, platform::Error error, int times = 1000)
      : call_(call), error_(error), times_(times) {}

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
  void close(platform::Handle file) override { host_.close(file); }
  platform::Error remove(const std::string& path) override { return host_.remove(path); }
  platform::Error publish(const std::string& from, const std::string& to,
                          platform::Error* from_left) override {
    if (fails(Call::kPublish)) return error_;
    const platform::Error error = host_.publish(from, to, from_left);
    if (error == 0 && fails(Call::kPublishLeavesTemporary)) *from_left = error_;
    return error;
  }
  platform::Error sync_directory(const std::string& directory) override {
    if (fails(Call::kSyncDirectory)) return error_;
    return host_.sync_directory(directory);
  }
  platform::Error open_record(const std::string& path, platform::Handle* file) override {
    if (fails(Call::kOpenRecord)) return error_;
    return host_.open_record(path, file);
  }
  platform::Error read_record(platform::Handle file, char* buffer, std::size_t size,
                              std::size_t* length) override {
    if (fails(Call::kReadRecord)) return error_;
    return host_.read_record(file, buffer, size, length);
  }
  platform::Error write_record(platform::Handle file, const void* data, std::size_t size) override {
    if (fails(Call::kWriteRecord)) return error_;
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
};

constexpr std::uint32_t kClock = 0x6B2D16F8;

struct Post {
  int status = 0;   // 0, or the status of the FatalError
  std::string err;  // what went to standard error
  std::uint32_t serial = 0;
  std::string path;
};

// Makes, writes and publishes one packet holding text, as a run does.
Post post(const std::string& directory, platform::FileSystem& file_system,
          std::uint32_t clock = kClock, const std::string& text = "packet bytes") {
  Post result;
  ::testing::internal::CaptureStderr();
  try {
    PacketFile file(directory, "", clock, file_system);
    result.serial = file.serial();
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
      {"create fails", Call::kCreateExclusive, EACCES, "Can't create packet PACKET\n",
       Left::kNothing},
      {"write fails", Call::kWriteAll, ENOSPC, "Write error. Disk full?\n", Left::kNothing},
      {"sync or close fails", Call::kSyncAndClose, EIO, "Write error. Disk full?\n",
       Left::kNothing},
      {"final name taken at the rename", Call::kPublish, EEXIST, "Can't create packet PACKET\n",
       Left::kNothing},
      {"rename fails otherwise", Call::kPublish, EXDEV, "Can't create packet PACKET\n",
       Left::kNothing},
      {"old name left by the link path", Call::kPublishLeavesTemporary, EPERM,
       "Packet PACKET is complete, but its temporary name DIR/.NAME.tmp could not be removed: "
       "Operation not permitted\n",
       Left::kPacket},
      {"directory sync fails", Call::kSyncDirectory, EIO,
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
    const auto replace = [&expected](const std::string& from, const std::string& to) {
      for (std::size_t at; (at = expected.find(from)) != std::string::npos;) {
        expected.replace(at, from.size(), to);
      }
    };
    replace("PACKET", "DIR/NAME");
    replace("NAME", name_of(kClock));
    replace("DIR", dir.path());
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

// What the record may hold, and what the next serial is then.
TEST(PacketFile, RecordContentDecidesTheSerial) {
  const struct {
    std::string content;
    std::uint32_t serial;
    const char* reason;  // of the warning, or null for none
  } kCases[] = {
      {"", kClock, nullptr},
      {record_of(kClock + 5), kClock + 6, nullptr},
      {record_of(kClock - 5), kClock, nullptr},
      {record_of(kClock + kSerialRecordMaxAhead), kClock + kSerialRecordMaxAhead + 1, nullptr},
      {record_of(kClock + kSerialRecordMaxAhead + 1), kClock,
       "its serial is more than a day ahead of the clock"},
      {"6B2D16F8", kClock, "it holds no serial"},
      {"6b2d16f8\n", kClock, "it holds no serial"},
      {"6B2D16F8\n\n", kClock, "it holds no serial"},
      {"+B2D16F8\n", kClock, "it holds no serial"},
      {std::string("6B2D\0"
                   "16F8\n",
                   9),
       kClock, "it holds no serial"},
      {"FFFFFFFF\n", kClock, "its serial is more than a day ahead of the clock"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    ScratchDir dir;
    ASSERT_TRUE(write_file(dir.file(kSerialRecordName), c.content));
    const Post result = post(dir.path(), platform::host_file_system());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.serial, c.serial);
    const std::string warning =
        c.reason == nullptr
            ? ""
            : "Can't use serial record " + dir.file(kSerialRecordName) + ": " + c.reason + "\n";
    EXPECT_EQ(result.err, warning);
    EXPECT_EQ(read_file(dir.file(kSerialRecordName)), record_of(c.serial));
  }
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
  EXPECT_EQ(result.err, dir.file(name_of(kClock)) + " exists; trying next name\n" +
                            dir.file(name_of(kClock + 1)) + " exists; trying next name\n");
  EXPECT_EQ(read_file(dir.file(kSerialRecordName)), record_of(kClock + 2));
  EXPECT_EQ(read_file(dir.file(name_of(kClock))), "older");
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

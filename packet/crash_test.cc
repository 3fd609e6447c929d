// A power cut at every point of a run: write_packet() runs on a file system
// in memory that knows what was made durable (tests/unit/crash_file_system.h);
// after each of its calls the disk is cut in every way a power cut may cut
// it, and the disk that is left is checked:
//   1. every NNNNNNNN.PKT name holds a complete packet, byte for byte;
//   2. once the run has ended with 0, its packet is there;
//   3. no flow line names a packet that is not there;
//   4. a second run on that disk, its clock no earlier, posts with status 0
//      and gives no serial that a packet left there already has (nor, where
//      a tosser took the packets before it, one that such a packet had);
//   5. a left-over temporary file or record does not stop it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "message/message.h"
#include "packet/packet.h"
#include "packet/packet_file.h"
#include "tests/e2e/pkt_reader.h"
#include "tests/unit/crash_file_system.h"

namespace corvane {
namespace {

using corvane_test::CrashFileSystem;
using corvane_test::DataLoss;
using corvane_test::Disk;

constexpr std::uint32_t kClock = 0x6B2D16F8;
constexpr char kDir[] = "out";
constexpr DataLoss kDataLosses[] = {DataLoss::kAllLost, DataLoss::kHalfKept,
                                    DataLoss::kSizeKeptZeroed, DataLoss::kNoneLost};

const char* name_of(DataLoss loss) {
  switch (loss) {
    case DataLoss::kAllLost:
      return "unsynced data lost";
    case DataLoss::kHalfKept:
      return "unsynced data half kept";
    case DataLoss::kSizeKeptZeroed:
      return "unsynced data zeroed";
    case DataLoss::kNoneLost:
      return "unsynced data kept";
  }
  return "";
}

std::string path_in(const std::string& directory, const std::string& name) {
  return directory + "/" + name;
}

std::string packet_name(std::uint32_t serial) {
  char name[16];
  std::snprintf(name, sizeof name, "%08X.PKT", static_cast<unsigned>(serial));
  return name;
}

std::string record_of(std::uint32_t serial) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X\n", static_cast<unsigned>(serial));
  return text;
}

Message test_message(bool echomail) {
  Message message;
  message.pkt_orig = message.orig = FtnAddress{2, 450, 200, 0};
  message.pkt_dest = message.dest = FtnAddress{2, 450, 100, 0};
  message.to_name = "All";
  message.from_name = "Corvane";
  message.subject = "Power cut";
  if (echomail) {
    message.area_tag = "CORVANE.TEST";
    message.origin = "Corvane crash test";
  } else {
    message.attributes = kAttrPrivate;
  }
  return message;
}

enum class Body {
  kLine,         // one line, from a file
  kPipeOfReads,  // 200 KB through a pipe, read in pieces of its buffer
  kFileOfReads,  // 300 KB from a file, more than one read's chunk
};

// The body of a run as a handle write_packet() reads, for as long as the
// object lives.
class BodyInput {
 public:
  explicit BodyInput(Body body) {
    if (body == Body::kPipeOfReads) {
      int ends[2];
      if (pipe(ends) != 0) return;
      fd_ = ends[0];
      writer_ = std::thread([out = ends[1]] {
        const std::string text = body_text(200 * 1024);
        for (std::size_t at = 0; at < text.size();) {
          const ssize_t written = ::write(out, text.data() + at, text.size() - at);
          if (written <= 0) break;
          at += static_cast<std::size_t>(written);
        }
        ::close(out);
      });
      return;
    }
    std::FILE* file = std::tmpfile();
    if (file == nullptr) return;
    const std::string text = body == Body::kLine ? "Hello\n" : body_text(300 * 1024);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
    fd_ = dup(fileno(file));
    std::fclose(file);
    lseek(fd_, 0, SEEK_SET);
  }
  ~BodyInput() {
    if (fd_ >= 0) ::close(fd_);
    if (writer_.joinable()) writer_.join();
  }
  BodyInput(const BodyInput&) = delete;
  BodyInput& operator=(const BodyInput&) = delete;

  platform::Handle handle() const { return fd_; }

  // Lines of text, numbered so that a piece lost or repeated shows.
  static std::string body_text(std::size_t size) {
    std::string text;
    for (int line = 0; text.size() < size; ++line) {
      text += "Line " + std::to_string(line) + " of a long body, all of it kept.\n";
    }
    return text;
  }

 private:
  int fd_ = -1;
  std::thread writer_;
};

struct Outcome {
  int status = -1;
  std::string err;
};

Outcome post(const Message& message, std::uint32_t clock, platform::Handle input,
             platform::FileSystem& file_system) {
  Outcome outcome;
  ::testing::internal::CaptureStderr();
  try {
    outcome.status = write_packet(message, kDir, clock, input, file_system);
  } catch (const FatalError& error) {
    outcome.status = error.status;
  }
  outcome.err = ::testing::internal::GetCapturedStderr();
  return outcome;
}

// The lines of a run's standard error that are warnings, with their paths
// cut away, so that equal warnings about different names count as one.
std::vector<std::string> warnings_in(const std::string& err) {
  std::vector<std::string> warnings;
  std::size_t start = 0;
  for (std::size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = err.substr(start, end - start);
    static const char* const kSummary[] = {"Writing ", "From ", "Subj: ", "Attr: ", "Area: "};
    bool summary = false;
    for (const char* prefix : kSummary) summary = summary || line.rfind(prefix, 0) == 0;
    if (summary) continue;
    if (line.find(" exists; trying next name") != std::string::npos) {
      warnings.push_back("NAME exists; trying next name");
    } else if (line.rfind("Can't use serial record ", 0) == 0) {
      warnings.push_back("Can't use serial record RECORD" + line.substr(line.find(": ")));
    } else {
      warnings.push_back(line);
    }
  }
  return warnings;
}

// The last line of a run's standard error: its fatal error.
std::string last_line(std::string err) {
  if (!err.empty() && err.back() == '\n') err.pop_back();
  return err.substr(err.rfind('\n') + 1);  // npos + 1: the whole text
}

bool is_flow_file(const std::string& name) {
  static const char* const kFlowExtensions[] = {".flo", ".clo", ".hlo", ".dlo", ".ilo"};
  for (const char* extension : kFlowExtensions) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, extension) == 0) return true;
  }
  return false;
}

// Whether data is a packet the tests' reader takes whole, with nothing
// after the zero word that ends it. Sets *why otherwise.
bool is_complete_packet(const std::string& data, std::string* why) {
  corvane_test::DecodedPacket packet;
  if (!corvane_test::decode_packet(data, &packet, why)) return false;
  if (packet.trail != std::string(2, '\0')) {
    *why = "it does not end in the zero word";
    return false;
  }
  return true;
}

// What the directory holds before the run.
enum class Before {
  kEmpty,              // nothing: the run creates the serial record
  kTakenName,          // another program's packet under the clock's name, no record
  kLeftOverTemporary,  // half the temporary file of a run cut off at the clock's second
  kBurst,              // a record 1000 serials ahead of the clock, the packets gone
};

struct Case {
  const char* name;
  bool echomail;
  Body body;
  Before before;
  CrashFileSystem::Publish publish;
  std::uint32_t second_run_later;  // seconds from the first run's clock
  bool tossed;                     // a tosser takes the packets before the second run
  const char* todo;                // why the row cannot run yet, or null
};

// A seam that leaves out one step the packet code relies on, as a fault in
// the code above it would: the crash checks must catch each.
enum class Planted {
  kNone,
  kNoDirectorySync,      // sync_directory() syncs nothing
  kNoFileSync,           // sync_and_close() only closes
  kFileSyncAfterRename,  // the data is synced only once the final name is given
  kNoExclusiveName,      // no name counts as taken, and publish() replaces
  kTakenNameIsFatal,     // creating a taken name fails with EACCES, not EEXIST
};

class PlantedFaultFileSystem : public CrashFileSystem {
 public:
  PlantedFaultFileSystem(Disk disk, Publish publish, Planted planted)
      : CrashFileSystem(std::move(disk), publish), planted_(planted) {}

  bool exists(const std::string& path) override {
    return planted_ != Planted::kNoExclusiveName && CrashFileSystem::exists(path);
  }
  platform::Error create_exclusive(const std::string& path, platform::Handle* file) override {
    const platform::Error error = CrashFileSystem::create_exclusive(path, file);
    return planted_ == Planted::kTakenNameIsFatal && error == EEXIST ? EACCES : error;
  }
  platform::Error sync_and_close(platform::Handle file) override {
    if (planted_ != Planted::kNoFileSync && planted_ != Planted::kFileSyncAfterRename) {
      return CrashFileSystem::sync_and_close(file);
    }
    if (planted_ == Planted::kFileSyncAfterRename) unsynced_ = file;
    return 0;
  }
  platform::Error publish(const std::string& from, const std::string& to,
                          platform::Error* from_left) override {
    if (planted_ == Planted::kNoExclusiveName && CrashFileSystem::exists(to)) remove(to);
    const platform::Error error = CrashFileSystem::publish(from, to, from_left);
    if (unsynced_ != platform::kNoHandle) CrashFileSystem::sync_and_close(unsynced_);
    return error;
  }
  platform::Error sync_directory(const std::string& directory) override {
    if (planted_ == Planted::kNoDirectorySync) return 0;
    return CrashFileSystem::sync_directory(directory);
  }

 private:
  Planted planted_;
  platform::Handle unsynced_ = platform::kNoHandle;
};

// The disk before the run.
Disk disk_before(const Case& c) {
  Disk disk;
  disk.add_directory(kDir);
  switch (c.before) {
    case Before::kEmpty:
      break;
    case Before::kTakenName: {
      CrashFileSystem other(disk);
      BodyInput body(Body::kLine);
      post(test_message(false), kClock, body.handle(), other);
      disk.add_file(path_in(kDir, packet_name(kClock)),
                    *other.disk().content(path_in(kDir, packet_name(kClock))));
      break;
    }
    case Before::kLeftOverTemporary: {
      CrashFileSystem cut(disk);
      BodyInput body(Body::kLine);
      post(test_message(false), kClock, body.handle(), cut);
      const std::string& whole = *cut.disk().content(path_in(kDir, packet_name(kClock)));
      disk.add_file(path_in(kDir, "." + packet_name(kClock) + ".tmp"),
                    whole.substr(0, whole.size() / 2));
      disk.add_file(path_in(kDir, kSerialRecordName), record_of(kClock - 1));
      break;
    }
    case Before::kBurst:
      disk.add_file(path_in(kDir, kSerialRecordName), record_of(kClock + 1000));
      break;
  }
  return disk;
}

struct Sweep {
  std::size_t crash_points = 0;  // calls of the run, and the point before the first
  std::size_t states = 0;        // disks checked, all ways of cutting at every point
  std::vector<std::string> failures;
  std::map<std::string, int> second_run_warnings;
  std::set<std::string> checks_failed;  // "1" to "5"
};

// The packets of the directory on disk, by serial.
std::map<std::uint32_t, std::string> packets_on(const Disk& disk) {
  std::map<std::uint32_t, std::string> packets;
  for (const std::string& name : disk.names(kDir)) {
    std::uint32_t serial;
    if (corvane_test::serial_from_name(name, &serial)) {
      packets[serial] = *disk.content(path_in(kDir, name));
    }
  }
  return packets;
}

// Checks 1 to 5 on a disk cut by a power cut; records what fails.
void check_cut_disk(const Case& c, const Disk& cut, bool run_ended_ok,
                    const std::map<std::string, std::string>& complete, const std::string& posted,
                    const std::string& where, platform::Handle second_body, Planted planted,
                    Sweep* sweep) {
  const auto fail = [&](const char* check, const std::string& what) {
    sweep->checks_failed.insert(check);
    if (sweep->failures.size() < 5) sweep->failures.push_back(where + ": " + check + ". " + what);
  };
  // 1. Every packet name holds a complete packet, the one that was written.
  const std::map<std::uint32_t, std::string> packets = packets_on(cut);
  for (const auto& [serial, data] : packets) {
    const std::string name = packet_name(serial);
    std::string why;
    if (!is_complete_packet(data, &why)) {
      fail("1", name + " is not a complete packet: " + why);
    } else if (complete.count(name) == 0 || complete.at(name) != data) {
      fail("1", name + " is not the packet written under that name");
    }
  }
  // 2. A run that ended with 0 has its packet there.
  if (run_ended_ok) {
    const std::string* data = cut.content(path_in(kDir, posted));
    if (data == nullptr || *data != complete.at(posted)) {
      fail("2", "the run ended with 0, but its packet " + posted + " is not there whole");
    }
  }
  // 3. Every flow line names a complete packet.
  for (const std::string& name : cut.names(kDir)) {
    if (!is_flow_file(name)) continue;
    const std::string& flow = *cut.content(path_in(kDir, name));
    std::size_t start = 0;
    for (std::size_t end; (end = flow.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = flow.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && (line[0] == '^' || line[0] == '#' || line[0] == '~')) line.erase(0, 1);
      const std::string* data = cut.content(line);
      std::string why;
      if (data == nullptr || !is_complete_packet(*data, &why)) {
        fail("3", "the flow line of " + name + " names " + line + ", which is not a packet");
      }
    }
  }
  // 4 and 5. A second run posts, with a serial no packet there has had.
  Disk second_disk = cut;
  std::set<std::uint32_t> used;
  for (const auto& packet : packets) used.insert(packet.first);
  if (c.tossed) {
    for (const auto& packet : packets) second_disk.unlink(path_in(kDir, packet_name(packet.first)));
    second_disk.sync_directory(kDir);
    std::uint32_t serial;
    if (run_ended_ok && corvane_test::serial_from_name(posted, &serial)) used.insert(serial);
  }
  lseek(static_cast<int>(second_body), 0, SEEK_SET);
  PlantedFaultFileSystem second(second_disk, c.publish, planted);
  const Outcome outcome =
      post(test_message(c.echomail), kClock + c.second_run_later, second_body, second);
  if (outcome.status != 0) {
    fail("5", "the second run ended with " + std::to_string(outcome.status) + ": " +
                  last_line(outcome.err));
    return;
  }
  for (const std::string& warning : warnings_in(outcome.err)) ++sweep->second_run_warnings[warning];
  std::map<std::uint32_t, std::string> after = packets_on(second.disk());
  for (const auto& packet : packets_on(second_disk)) {
    if (after.at(packet.first) != packet.second) {
      fail("4", "the second run changed " + packet_name(packet.first));
    }
    after.erase(packet.first);
  }
  if (after.size() != 1) {
    fail("4", "the second run left " + std::to_string(after.size()) + " new packets");
    return;
  }
  std::string why;
  if (used.count(after.begin()->first) != 0) {
    fail("4", "the second run gave serial " + packet_name(after.begin()->first) + " out again");
  } else if (!is_complete_packet(after.begin()->second, &why)) {
    fail("4", "the second run's packet is not complete: " + why);
  }
}

// Runs c once on the crash file system, then cuts the power after every
// call in every way and checks each disk that is left.
Sweep sweep_run(const Case& c, Planted planted = Planted::kNone) {
  Sweep sweep;
  const Disk before = disk_before(c);
  PlantedFaultFileSystem first(before, c.publish, planted);
  Outcome outcome;
  {
    BodyInput body(c.body);
    outcome = post(test_message(c.echomail), kClock, body.handle(), first);
  }
  if (outcome.status != 0) {
    sweep.failures.push_back("the run itself ended with " + std::to_string(outcome.status) + ": " +
                             last_line(outcome.err));
    return sweep;
  }
  // The packets that may be found whole: those there before, and the run's.
  std::map<std::string, std::string> complete;
  for (const auto& packet : packets_on(before)) complete[packet_name(packet.first)] = packet.second;
  std::string posted;
  for (const auto& packet : packets_on(first.disk())) {
    if (complete.count(packet_name(packet.first)) == 0) posted = packet_name(packet.first);
    complete[packet_name(packet.first)] = packet.second;
  }
  if (posted.empty()) {
    sweep.failures.push_back("the run ended with 0 and left no packet");
    return sweep;
  }

  BodyInput second_body(Body::kLine);
  const std::vector<std::string>& log = first.log();
  sweep.crash_points = log.size() + 1;
  for (std::size_t k = 0; k <= log.size(); ++k) {
    const Disk& at = first.after_call(k);
    const std::size_t pending = at.pending_entries();
    // Any subset of the unsynced entry changes, or, past 10 of them, the
    // first i for every i.
    const bool subsets = pending <= 10;
    const std::uint64_t ways = subsets ? std::uint64_t{1} << pending : pending + 1;
    for (std::uint64_t way = 0; way < ways; ++way) {
      const std::uint64_t kept = subsets ? way : (std::uint64_t{1} << way) - 1;
      for (const DataLoss loss : kDataLosses) {
        std::string where =
            "power cut " + (k == 0 ? "before the first call" : "after \"" + log[k - 1] + "\"");
        where += " (" + std::string(name_of(loss)) + ", entries kept:";
        for (std::size_t i = 0; i < pending; ++i) where += (kept >> i & 1) != 0 ? " yes" : " no";
        where += ")";
        ++sweep.states;
        check_cut_disk(c, at.after_power_cut(loss, kept), k == log.size(), complete, posted, where,
                       second_body.handle(), planted, &sweep);
      }
    }
  }
  return sweep;
}

// Names the row in a failure.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class PowerCut : public ::testing::TestWithParam<Case> {};

TEST_P(PowerCut, LosesNoPostedMessageAndLeavesNoTornPacket) {
  const Case& c = GetParam();
  if (c.todo != nullptr) GTEST_SKIP() << c.todo;
  const Sweep sweep = sweep_run(c);
  for (const std::string& failure : sweep.failures) ADD_FAILURE() << failure;
  std::string warnings;
  for (const auto& [text, count] : sweep.second_run_warnings) {
    warnings += "\n  " + std::to_string(count) + " x " + text;
  }
  std::printf("%s: %zu crash points, %zu disks checked; warnings of the second runs:%s\n", c.name,
              sweep.crash_points, sweep.states, warnings.empty() ? " none" : warnings.c_str());
}

const Case kRuns[] = {
    {"netmail", false, Body::kLine, Before::kEmpty, CrashFileSystem::Publish::kRename, 0, false,
     nullptr},
    {"echomail", true, Body::kLine, Before::kEmpty, CrashFileSystem::Publish::kRename, 0, false,
     nullptr},
    {"taken_name", false, Body::kLine, Before::kTakenName, CrashFileSystem::Publish::kRename, 0,
     false, nullptr},
    {"left_over_temporary", false, Body::kLine, Before::kLeftOverTemporary,
     CrashFileSystem::Publish::kRename, 0, false, nullptr},
    {"body_of_reads_from_a_pipe", false, Body::kPipeOfReads, Before::kEmpty,
     CrashFileSystem::Publish::kRename, 0, false, nullptr},
    {"body_of_reads_from_a_file", true, Body::kFileOfReads, Before::kEmpty,
     CrashFileSystem::Publish::kRename, 0, false, nullptr},
    {"published_by_hard_link", false, Body::kLine, Before::kTakenName,
     CrashFileSystem::Publish::kLink, 0, false, nullptr},
    // The packets imported before a second run a minute later: at the
    // clock, the clock alone keeps the serials apart.
    {"tossed_before_a_run_a_minute_later", false, Body::kLine, Before::kEmpty,
     CrashFileSystem::Publish::kRename, 60, true, nullptr},
    {"burst_ahead_of_the_clock", false, Body::kLine, Before::kBurst,
     CrashFileSystem::Publish::kRename, 0, false, nullptr},
    // A burst ran the record 1000 serials ahead; the power cut takes a
    // minute, and meanwhile the tosser imports what is left.
    {"burst_tossed_before_the_next_run", false, Body::kLine, Before::kBurst,
     CrashFileSystem::Publish::kRename, 60, true,
     "TODO after the serial-record work: the record is synced when its serial is ahead of the "
     "clock, through the new sync(Handle) call, which CrashFileSystem maps to "
     "Disk::sync_data(); today the record's write is never durable, and the second run gives "
     "the posted serial again (check 4)"},
    {"record_named_by_N", false, Body::kLine, Before::kBurst, CrashFileSystem::Publish::kRename, 60,
     true,
     "TODO after -N: the record in a directory of its own (disk_before adds \"shared\" and the "
     "record there; write_packet gets record_path \"shared/.corvane-serial\"); "
     "try_lock(Handle) and sync(Handle) go into CrashFileSystem as a log line and "
     "Disk::sync_data()"},
    {"outbound_with_L", false, Body::kLine, Before::kEmpty, CrashFileSystem::Publish::kRename, 0,
     false,
     "TODO after -L: the outbound's .bsy by create_exclusive, the flow file appended to and "
     "synced (append and truncate map to Disk::write/truncate, its sync to Disk::sync_data); "
     "check 3 already reads the flow files in the directory, check 5 must then also accept a "
     "left .bsy"},
};

INSTANTIATE_TEST_SUITE_P(Runs, PowerCut, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<Case>& run) {
                           return std::string(run.param.name);
                         });

// The sweep is only worth something if it fails when the packet code
// leaves out a step: each planted fault is caught, by the check named.
TEST(PowerCutSweep, CatchesEveryPlantedFault) {
  const struct {
    Planted planted;
    Before before;
    const char* check;
  } kCases[] = {
      {Planted::kNoDirectorySync, Before::kEmpty, "2"},
      {Planted::kNoFileSync, Before::kEmpty, "1"},
      {Planted::kFileSyncAfterRename, Before::kEmpty, "1"},
      {Planted::kNoExclusiveName, Before::kEmpty, "4"},
      {Planted::kTakenNameIsFatal, Before::kEmpty, "5"},
  };
  for (const auto& planted : kCases) {
    SCOPED_TRACE(static_cast<int>(planted.planted));
    const Case c{"planted", false, Body::kLine, planted.before, CrashFileSystem::Publish::kRename,
                 0,         false, nullptr};
    const Sweep sweep = sweep_run(c, planted.planted);
    EXPECT_EQ(sweep.checks_failed.count(planted.check), 1u)
        << (sweep.failures.empty() ? "no failure" : sweep.failures[0]);
  }
}

// What the disk model keeps at a power cut, so that a model too kind to
// the code cannot make the sweep pass.
TEST(CrashDisk, PowerCutKeepsOnlyWhatTheRulesAllow) {
  Disk disk;
  disk.add_directory("d");
  int inode;
  ASSERT_EQ(disk.create("d/a", &inode), 0);
  disk.write(inode, 0, "abcd");
  // Unsynced: the create may go, and the data any of the four ways.
  const struct {
    DataLoss loss;
    std::uint64_t kept;
    bool there;
    std::string content;  // of d/a
  } kCuts[] = {
      {DataLoss::kNoneLost, 0, false, ""},
      {DataLoss::kNoneLost, 1, true, "abcd"},
      {DataLoss::kAllLost, 1, true, ""},
      {DataLoss::kHalfKept, 1, true, "ab"},
      {DataLoss::kSizeKeptZeroed, 1, true, std::string(4, '\0')},
  };
  for (const auto& cut : kCuts) {
    SCOPED_TRACE(std::string(name_of(cut.loss)) + " " + std::to_string(cut.kept));
    const Disk after = disk.after_power_cut(cut.loss, cut.kept);
    const std::string* content = after.content("d/a");
    ASSERT_EQ(content != nullptr, cut.there);
    if (content != nullptr) {
      EXPECT_EQ(*content, cut.content);
    }
  }
  // A synced file renamed: its name is the old, the new, or none, and its
  // data whole; a directory sync makes the rename durable.
  disk.sync_data(inode);
  ASSERT_EQ(disk.rename_exclusive("d/a", "d/b"), 0);
  EXPECT_EQ(disk.rename_exclusive("d/b", "d/b"), EEXIST);
  ASSERT_EQ(disk.pending_entries(), 2u);
  const struct {
    std::uint64_t kept;
    std::vector<std::string> names;
  } kRenames[] = {{0, {}}, {1, {"a"}}, {2, {"b"}}, {3, {"b"}}};
  for (const auto& rename : kRenames) {
    const Disk after = disk.after_power_cut(DataLoss::kAllLost, rename.kept);
    EXPECT_EQ(after.names("d"), rename.names) << rename.kept;
    for (const std::string& name : rename.names) EXPECT_EQ(*after.content("d/" + name), "abcd");
  }
  ASSERT_EQ(disk.sync_directory("d/"), 0);
  EXPECT_EQ(disk.pending_entries(), 0u);
  EXPECT_EQ(disk.after_power_cut(DataLoss::kAllLost, 0).names("d"), std::vector<std::string>{"b"});
  // Overwritten in place and cut: the old bytes stay where the new ones
  // were not synced.
  disk.write(inode, 0, "xy");
  EXPECT_EQ(*disk.after_power_cut(DataLoss::kSizeKeptZeroed, 0).content("d/b"), "abcd");
  EXPECT_EQ(*disk.after_power_cut(DataLoss::kHalfKept, 0).content("d/b"), "xbcd");
}

}  // namespace
}  // namespace corvane

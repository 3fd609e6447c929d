// A power cut at every point of a run: write_packet() and write_to_outbound()
// run on a file system in memory that knows what was made durable
// (tests/unit/crash_file_system.h); after each of its calls the disk is cut
// in every way a power cut may cut it, and the disk that is left is checked:
//   1. every NNNNNNNN.PKT name holds a complete packet, byte for byte;
//   2. once the run has ended with 0, its packet is there, and through an
//      outbound its flow line too, and no busy lock of the run;
//   3. no flow line names a packet that is not there;
//   4. a second run on that disk, its clock no earlier, posts with status 0
//      and gives no serial that a packet left there has, a flow line names,
//      or a run before it gave out (where a tosser took the packets first);
//   5. a left-over temporary file, record or busy lock does not stop it:
//      the power cut restarts the machine, so a lock that the cut run left
//      dates from before the start and names no process that runs, and the
//      second run removes it with a warning, posts, and leaves no lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "message/message.h"
#include "outbound/attach.h"
#include "outbound/outbound.h"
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

// Where a run puts its packet and its serial record.
enum class Target {
  kDirectory,          // a packet directory, the record in it
  kRecordElsewhere,    // a packet directory, the record in a directory of its own (-N)
  kOutbound,           // a mailer's outbound, with a flow file and a busy lock (-L)
  kOutboundPoint,      // the same, to the point 2:450/100.7, in a point directory
  kOutboundOtherZone,  // the same, to 3:633/100, in the zone directory beside it
};

bool is_outbound(Target target) {
  return target == Target::kOutbound || target == Target::kOutboundPoint ||
         target == Target::kOutboundOtherZone;
}

// The outbound is given absolute, as the flow line names the packet.
constexpr char kOutbound[] = "/ob";
constexpr char kSharedRecord[] = "shared/.corvane-serial";

const char* directory_of(Target target) {
  switch (target) {
    case Target::kOutbound:
      return kOutbound;
    case Target::kOutboundPoint:
      return "/ob/01c20064.pnt";
    case Target::kOutboundOtherZone:
      return "/ob.003";
    default:
      return "out";
  }
}

// The link's busy lock.
std::string lock_of(Target target) {
  switch (target) {
    case Target::kOutboundPoint:
      return "/ob/01c20064.pnt/00000007.bsy";
    case Target::kOutboundOtherZone:
      return "/ob.003/02790064.bsy";
    default:
      return "/ob/01c20064.bsy";
  }
}

std::string record_path_of(Target target) {
  if (target == Target::kRecordElsewhere) return kSharedRecord;
  if (is_outbound(target)) return path_in(kOutbound, kSerialRecordName);
  return path_in(directory_of(target), kSerialRecordName);
}

Outcome post(Target target, const Message& message, std::uint32_t clock, platform::Handle input,
             platform::FileSystem& file_system) {
  Outcome outcome;
  ::testing::internal::CaptureStderr();
  try {
    if (is_outbound(target)) {
      Message to_link = message;
      if (target == Target::kOutboundPoint) to_link.pkt_dest = FtnAddress{2, 450, 100, 7};
      if (target == Target::kOutboundOtherZone) to_link.pkt_dest = FtnAddress{3, 633, 100, 0};
      to_link.dest = to_link.pkt_dest;
      OutboundRequest request;
      request.directory = kOutbound;
      outcome.status = write_to_outbound(to_link, request, clock, input, file_system);
    } else {
      const std::string record = target == Target::kRecordElsewhere ? kSharedRecord : "";
      outcome.status =
          write_packet(message, directory_of(target), record, clock, input, file_system);
    }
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
    static const char* const kSummary[] = {
        "Writing ", "From ", "Subj: ", "Attr: ", "Area: ", "Flow file: "};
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
  kEmpty,                  // nothing: the run creates the serial record
  kTakenName,              // another program's packet under the clock's name, no record
  kLeftOverTemporary,      // half the temporary file of a run cut off at the clock's second
  kBurst,                  // a record 1000 serials ahead of the clock, the packets gone
  kBurstOfANewRecord,      // three runs in the clock's second, which made the record
  kUnsyncedZoneDirectory,  // the zone directory made by another program, its name not synced
};

// How the run goes wrong on its own, before any power cut.
enum class Failure {
  kNone,
  kFlowWriteFails,  // the flow line is half written, then the disk is full
  kDiskFull,        // the disk fills up while the packet is written
};

struct Case {
  const char* name;
  Target target;
  bool echomail;
  Body body;
  Before before;
  CrashFileSystem::Publish publish;
  int second_run_later;  // seconds from the first run's clock; below 0, the clock was set back
  bool tossed;           // a tosser takes the packets before the second run
  Failure failure = Failure::kNone;
};

constexpr CrashFileSystem::Publish kRename = CrashFileSystem::Publish::kRename;
constexpr CrashFileSystem::Publish kLink = CrashFileSystem::Publish::kLink;
constexpr CrashFileSystem::Publish kPlainRename = CrashFileSystem::Publish::kPlainRename;

// A seam that leaves out one step the packet code relies on, as a fault in
// the code above it would: the crash checks must catch each.
enum class Planted {
  kNone,
  kNoDirectorySync,      // sync_directory() syncs nothing
  kNoFileSync,           // sync_and_close() only closes
  kFileSyncAfterRename,  // the data is synced only once the final name is given
  kNoExclusiveName,      // no name counts as taken, and publish() replaces
  kTakenNameIsFatal,     // creating a taken name fails with EACCES, not EEXIST
  // Through an outbound:
  kDirectorySyncAfterFlowLine,  // the directory is synced only once the flow line is
  kLockRemovalUnsynced,         // the sync after the busy lock's removal syncs nothing
};

class PlantedFaultFileSystem : public CrashFileSystem {
 public:
  // skipped_sync: the number of the sync (of a file, a record or a
  // directory, counted from 0) that does nothing, or -1 for none.
  PlantedFaultFileSystem(Disk disk, Publish publish, Planted planted,
                         Failure failure = Failure::kNone, int skipped_sync = -1)
      : CrashFileSystem(std::move(disk), publish),
        planted_(planted),
        failure_(failure),
        skipped_sync_(skipped_sync) {}

  // The syncs made so far, each as the log names it, skipped ones too.
  const std::vector<std::string>& syncs() const { return syncs_; }

  platform::Error write_all(platform::Handle file, const void* data, std::size_t size) override {
    if (failure_ == Failure::kFlowWriteFails && file == flow_) {
      CrashFileSystem::write_all(file, data, size / 2);
      return ENOSPC;
    }
    if (failure_ == Failure::kDiskFull && file != flow_ && ++packet_writes_ == 2) return ENOSPC;
    return CrashFileSystem::write_all(file, data, size);
  }
  platform::Error sync(platform::Handle file) override {
    if (skips("sync record")) return 0;
    return CrashFileSystem::sync(file);
  }

  bool exists(const std::string& path) override {
    return planted_ != Planted::kNoExclusiveName && CrashFileSystem::exists(path);
  }
  platform::Error create_exclusive(const std::string& path, platform::Handle* file) override {
    const platform::Error error = CrashFileSystem::create_exclusive(path, file);
    return planted_ == Planted::kTakenNameIsFatal && error == EEXIST ? EACCES : error;
  }
  platform::Error open_for_append(const std::string& path, platform::Handle* file,
                                  std::uint64_t* length, char* last_byte) override {
    const platform::Error error = CrashFileSystem::open_for_append(path, file, length, last_byte);
    if (error == 0) flow_ = *file;
    return error;
  }
  platform::Error remove(const std::string& path) override {
    lock_removed_ = path.size() > 4 && path.compare(path.size() - 4, 4, ".bsy") == 0;
    return CrashFileSystem::remove(path);
  }
  platform::Error sync_and_close(platform::Handle file) override {
    if (skips(file == flow_ ? "sync and close the flow file" : "sync and close the packet")) {
      close(file);
      return 0;
    }
    if (planted_ == Planted::kDirectorySyncAfterFlowLine && file == flow_) {
      const platform::Error error = CrashFileSystem::sync_and_close(file);
      for (const std::string& directory : deferred_) CrashFileSystem::sync_directory(directory);
      deferred_.clear();
      return error;
    }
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
    if (skips("sync directory " + directory + (lock_removed_ ? " after the lock's removal" : ""))) {
      return 0;
    }
    if (planted_ == Planted::kNoDirectorySync) return 0;
    if (planted_ == Planted::kLockRemovalUnsynced && lock_removed_) return 0;
    if (planted_ == Planted::kDirectorySyncAfterFlowLine && flow_ == platform::kNoHandle) {
      deferred_.push_back(directory);
      return 0;
    }
    return CrashFileSystem::sync_directory(directory);
  }

 private:
  // Names the sync by what it is and the last change before it, paths
  // left out, so that the same sync in another case has the same name.
  bool skips(const std::string& what) {
    std::string change = "nothing";
    for (auto entry = log().rbegin(); entry != log().rend(); ++entry) {
      if (entry->rfind("sync", 0) == 0) continue;
      change.clear();
      std::size_t start = 0;
      for (std::size_t end; start < entry->size(); start = end + 1) {
        end = entry->find(' ', start);
        if (end == std::string::npos) end = entry->size();
        const std::string word = entry->substr(start, end - start);
        if (word.find_first_of("/.0123456789") != std::string::npos || word == "out") break;
        change += (change.empty() ? "" : " ") + word;
      }
      break;
    }
    std::string kind = what;
    const std::size_t path = kind.find(" /");
    if (kind.rfind("sync directory", 0) == 0) kind = "sync directory";
    (void)path;
    if (what.find("after the lock's removal") != std::string::npos) kind += " (lock removed)";
    syncs_.push_back(kind + " after \"" + change + "\"");
    return static_cast<int>(syncs_.size()) - 1 == skipped_sync_;
  }

  Planted planted_;
  Failure failure_;
  int skipped_sync_;
  int packet_writes_ = 0;
  std::vector<std::string> syncs_;
  platform::Handle unsynced_ = platform::kNoHandle;
  platform::Handle flow_ = platform::kNoHandle;  // the flow file, once opened
  std::vector<std::string> deferred_;            // directories whose sync waits for it
  bool lock_removed_ = false;                    // the last removal was the busy lock's
};

// The disk before the run.
Disk disk_before(const Case& c) {
  const std::string directory = directory_of(c.target);
  const std::string record = record_path_of(c.target);
  Disk disk;
  disk.add_directory("/");
  if (c.target == Target::kRecordElsewhere) disk.add_directory("shared");
  if (is_outbound(c.target)) disk.add_directory(kOutbound);
  // A point's or another zone's directory is made by the run.
  if (directory == kOutbound || !is_outbound(c.target)) disk.add_directory(directory);
  const std::string first_name = path_in(directory, packet_name(kClock));
  // Where another run makes the packet that this one finds.
  Disk scratch;
  scratch.add_directory("out");
  switch (c.before) {
    case Before::kEmpty:
      break;
    case Before::kTakenName: {
      CrashFileSystem other(scratch);
      BodyInput body(Body::kLine);
      post(Target::kDirectory, test_message(false), kClock, body.handle(), other);
      disk.add_file(first_name, *other.disk().content(path_in("out", packet_name(kClock))));
      break;
    }
    case Before::kLeftOverTemporary: {
      CrashFileSystem cut(scratch);
      BodyInput body(Body::kLine);
      post(Target::kDirectory, test_message(false), kClock, body.handle(), cut);
      const std::string& whole = *cut.disk().content(path_in("out", packet_name(kClock)));
      disk.add_file(path_in(directory, "." + packet_name(kClock) + ".tmp"),
                    whole.substr(0, whole.size() / 2));
      disk.add_file(record, record_of(kClock - 1));
      break;
    }
    case Before::kBurst:
      disk.add_file(record, record_of(kClock + 1000));
      break;
    case Before::kUnsyncedZoneDirectory:
      disk.make_directory(directory);
      break;
    case Before::kBurstOfANewRecord: {
      // The disk as they left it, what they did not sync still unsynced.
      CrashFileSystem burst(disk);
      for (int run = 0; run < 3; ++run) {
        BodyInput body(Body::kLine);
        post(c.target, test_message(false), kClock, body.handle(), burst);
      }
      disk = burst.disk();
      break;
    }
  }
  return disk;
}

struct Sweep {
  std::size_t crash_points = 0;  // calls of the run, and the point before the first
  std::size_t states = 0;        // disks checked, all ways of cutting at every point
  std::vector<std::string> failures;
  std::map<std::string, int> second_run_warnings;
  std::set<std::string> checks_failed;  // "1" to "5"
  std::size_t locks_left = 0;           // disks on which the run's busy lock stayed
};

// The packets of the directory on disk, by serial.
std::map<std::uint32_t, std::string> packets_on(const Disk& disk, const std::string& directory) {
  std::map<std::uint32_t, std::string> packets;
  for (const std::string& name : disk.names(directory)) {
    std::uint32_t serial;
    if (corvane_test::serial_from_name(name, &serial)) {
      packets[serial] = *disk.content(path_in(directory, name));
    }
  }
  return packets;
}

// The paths that the flow lines in directory name, whatever their flow
// file, in their order.
std::vector<std::string> flow_lines_in(const Disk& disk, const std::string& directory) {
  std::vector<std::string> lines;
  for (const std::string& name : disk.names(directory)) {
    if (!is_flow_file(name)) continue;
    const std::string& flow = *disk.content(path_in(directory, name));
    std::size_t start = 0;
    for (std::size_t end; (end = flow.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = flow.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && (line[0] == '^' || line[0] == '#' || line[0] == '~')) line.erase(0, 1);
      lines.push_back(line);
    }
  }
  return lines;
}

// The serial in the packet name at the end of path, if it is one.
bool serial_of_path(const std::string& path, std::uint32_t* serial) {
  return corvane_test::serial_from_name(path.substr(path.rfind('/') + 1), serial);
}

// Checks 1 to 5 on a disk cut by a power cut; records what fails.
void check_cut_disk(const Case& c, const Disk& cut, bool run_ended, bool run_ended_ok,
                    const std::map<std::string, std::string>& complete,
                    const std::set<std::string>& before_names, const std::string& posted,
                    const std::string& where, platform::Handle second_body, Planted planted,
                    Sweep* sweep) {
  const auto fail = [&](const char* check, const std::string& what) {
    sweep->checks_failed.insert(check);
    if (sweep->failures.size() < 5) sweep->failures.push_back(where + ": " + check + ". " + what);
  };
  const std::string directory = directory_of(c.target);
  // 1. Every packet name holds a complete packet, the one that was written.
  const std::map<std::uint32_t, std::string> packets = packets_on(cut, directory);
  for (const auto& [serial, data] : packets) {
    const std::string name = packet_name(serial);
    std::string why;
    if (!is_complete_packet(data, &why)) {
      fail("1", name + " is not a complete packet: " + why);
    } else if (complete.count(name) == 0 || complete.at(name) != data) {
      fail("1", name + " is not the packet written under that name");
    }
  }
  // 2. A run that ended with 0 has its packet there, and through an
  // outbound the flow line that hands it to the mailer.
  const std::vector<std::string> flow_lines = flow_lines_in(cut, directory);
  const std::string posted_path = path_in(directory, posted);
  if (run_ended_ok) {
    const std::string* data = cut.content(posted_path);
    if (data == nullptr || *data != complete.at(posted)) {
      fail("2", "the run ended with 0, but its packet " + posted + " is not there whole");
    }
    if (is_outbound(c.target) &&
        std::find(flow_lines.begin(), flow_lines.end(), posted_path) == flow_lines.end()) {
      fail("2", "the run ended with 0, but no flow line names its packet " + posted);
    }
    // The mailer keeps off a link while its lock is there: a lock left by
    // a run that ended with 0 holds up the packet it posted.
    if (is_outbound(c.target) && cut.content(lock_of(c.target)) != nullptr) {
      fail("2", "the run ended with 0, but its busy lock stayed");
    }
  }
  // 3. Every flow line names a complete packet.
  for (const std::string& line : flow_lines) {
    const std::string* data = cut.content(line);
    std::string why;
    if (data == nullptr || !is_complete_packet(*data, &why)) {
      fail("3", "a flow line names " + line + ", which is not a packet");
    }
  }
  // 4 and 5. A second run posts, with a serial that no packet there has,
  // nor a flow line names.
  Disk second_disk = cut;
  std::set<std::uint32_t> used;
  for (const auto& packet : packets) used.insert(packet.first);
  for (const auto& packet : complete) {
    std::uint32_t serial;
    // Given out before the run. A failed run's packet, which no flow line
    // named and which went again, may have its serial given out again.
    if (corvane_test::serial_from_name(packet.first, &serial) && packet.first != posted &&
        (c.failure == Failure::kNone || before_names.count(packet.first) != 0)) {
      used.insert(serial);
    }
  }
  if (c.before == Before::kBurst) {
    for (std::uint32_t serial = kClock; serial <= kClock + 1000; ++serial) used.insert(serial);
  }
  for (const std::string& line : flow_lines) {
    std::uint32_t serial;
    if (serial_of_path(line, &serial)) used.insert(serial);
  }
  if (c.tossed) {
    for (const auto& packet : packets) {
      second_disk.unlink(path_in(directory, packet_name(packet.first)));
    }
    second_disk.sync_directory(directory);
    std::uint32_t serial;
    if (run_ended_ok && corvane_test::serial_from_name(posted, &serial)) used.insert(serial);
  }
  // 5. A busy lock that the cut run left is from before the machine
  // restarted: the second run removes it, says so, and posts.
  const bool lock_left = is_outbound(c.target) && second_disk.content(lock_of(c.target)) != nullptr;
  if (lock_left) ++sweep->locks_left;
  lseek(static_cast<int>(second_body), 0, SEEK_SET);
  PlantedFaultFileSystem second(second_disk, c.publish, planted);
  const Outcome outcome =
      post(c.target, test_message(c.echomail),
           kClock + static_cast<std::uint32_t>(c.second_run_later), second_body, second);
  if (outcome.status != 0) {
    fail("5", "the second run ended with " + std::to_string(outcome.status) + ": " +
                  last_line(outcome.err));
    return;
  }
  for (const std::string& warning : warnings_in(outcome.err)) ++sweep->second_run_warnings[warning];
  const std::string removed =
      "Removed busy lock " + lock_of(c.target) + " left from before this system started\n";
  if ((outcome.err.find(removed) != std::string::npos) != lock_left) {
    fail("5", lock_left ? "the second run removed the lock left without a word"
                        : "the second run warned of a lock that was not there");
  }
  if (is_outbound(c.target) && second.disk().content(lock_of(c.target)) != nullptr) {
    fail("5", "the second run left a busy lock");
  }
  std::map<std::uint32_t, std::string> after = packets_on(second.disk(), directory);
  for (const auto& packet : packets_on(second_disk, directory)) {
    if (after.at(packet.first) != packet.second) {
      fail("4", "the second run changed " + packet_name(packet.first));
    }
    after.erase(packet.first);
  }
  if (after.size() != 1) {
    fail("4", "the second run left " + std::to_string(after.size()) + " new packets");
    return;
  }
  const std::string second_path = path_in(directory, packet_name(after.begin()->first));
  std::string why;
  if (used.count(after.begin()->first) != 0) {
    fail("4", "the second run gave serial " + packet_name(after.begin()->first) + " out again");
  } else if (!is_complete_packet(after.begin()->second, &why)) {
    fail("4", "the second run's packet is not complete: " + why);
  } else if (is_outbound(c.target)) {
    const std::vector<std::string> lines = flow_lines_in(second.disk(), directory);
    if (std::count(lines.begin(), lines.end(), second_path) != 1) {
      fail("4", "no single flow line names the second run's packet " + second_path);
    }
    // Once the run has ended, failed or not, a power cut must not bring
    // back a part of a line (which the second run's line end would make a
    // line): a flow file cut back is synced. Before, it may: the line is
    // written and synced in two steps.
    std::vector<std::string> added = lines;
    for (const std::string& line : flow_lines) {
      const auto found = std::find(added.begin(), added.end(), line);
      if (found != added.end()) added.erase(found);
    }
    for (const std::string& line : added) {
      if (run_ended && line != second_path) {
        fail("3", "after the second run, a flow line names " + printable(line) +
                      ": a part of a line came back");
      }
    }
  }
}

// Runs c once on the crash file system, then cuts the power after every
// call in every way and checks each disk that is left. With skipped_sync
// (0 on), that sync of the run does nothing; *syncs, when given, gets
// the run's syncs as the log names them.
Sweep sweep_run(const Case& c, Planted planted = Planted::kNone, int skipped_sync = -1,
                std::vector<std::string>* syncs = nullptr) {
  Sweep sweep;
  const Disk before = disk_before(c);
  PlantedFaultFileSystem first(before, c.publish, planted, c.failure, skipped_sync);
  Outcome outcome;
  {
    BodyInput body(c.body);
    outcome = post(c.target, test_message(c.echomail), kClock, body.handle(), first);
  }
  if (syncs != nullptr) *syncs = first.syncs();
  const bool fails = c.failure != Failure::kNone;
  if (outcome.status != (fails ? kExitFailure : 0)) {
    sweep.failures.push_back("the run itself ended with " + std::to_string(outcome.status) + ": " +
                             last_line(outcome.err));
    return sweep;
  }
  // The packets that may be found whole: those there before, and the run's
  // at any point.
  std::map<std::string, std::string> complete;
  std::set<std::string> before_names;
  const std::string directory = directory_of(c.target);
  for (const auto& packet : packets_on(before, directory)) {
    complete[packet_name(packet.first)] = packet.second;
    before_names.insert(packet_name(packet.first));
  }
  std::string posted;
  const std::map<std::uint32_t, std::string> after_run = packets_on(first.disk(), directory);
  for (const auto& packet : packets_on(before, directory)) {
    const auto found = after_run.find(packet.first);
    if (found == after_run.end() || found->second != packet.second) {
      sweep.checks_failed.insert("4");
      sweep.failures.push_back("the run replaced or removed " + packet_name(packet.first));
      return sweep;
    }
  }
  for (std::size_t k = 0; k <= first.log().size(); ++k) {
    for (const auto& packet : packets_on(first.after_call(k), directory)) {
      const std::string name = packet_name(packet.first);
      if (complete.count(name) == 0 && after_run.count(packet.first) != 0) posted = name;
      if (complete.count(name) == 0) complete[name] = packet.second;
    }
  }
  if (fails) {
    if (!posted.empty()) sweep.failures.push_back("the failed run left " + posted);
    posted.clear();
  } else if (posted.empty()) {
    // It wrote over a packet of the same name, which here held the same bytes.
    sweep.checks_failed.insert("4");
    sweep.failures.push_back("the run ended with 0 and left no new packet");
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
        check_cut_disk(c, at.after_power_cut(loss, kept), k == log.size(),
                       k == log.size() && !fails, complete, before_names, posted, where,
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
  const Sweep sweep = sweep_run(c);
  for (const std::string& failure : sweep.failures) ADD_FAILURE() << failure;
  std::string warnings;
  for (const auto& [text, count] : sweep.second_run_warnings) {
    warnings += "\n  " + std::to_string(count) + " x " + text;
  }
  std::printf(
      "%s: %zu crash points, %zu disks checked, %zu with the busy lock left; warnings of "
      "the second runs:%s\n",
      c.name, sweep.crash_points, sweep.states, sweep.locks_left,
      warnings.empty() ? " none" : warnings.c_str());
}

const Case kRuns[] = {
    // name, target, echomail, body, before, publish, second_run_later, tossed
    {"netmail", Target::kDirectory, false, Body::kLine, Before::kEmpty, kRename, 0, false},
    {"echomail", Target::kDirectory, true, Body::kLine, Before::kEmpty, kRename, 0, false},
    {"taken_name", Target::kDirectory, false, Body::kLine, Before::kTakenName, kRename, 0, false},
    {"left_over_temporary", Target::kDirectory, false, Body::kLine, Before::kLeftOverTemporary,
     kRename, 0, false},
    {"body_of_reads_from_a_pipe", Target::kDirectory, false, Body::kPipeOfReads, Before::kEmpty,
     kRename, 0, false},
    {"body_of_reads_from_a_file", Target::kDirectory, true, Body::kFileOfReads, Before::kEmpty,
     kRename, 0, false},
    {"published_by_hard_link", Target::kDirectory, false, Body::kLine, Before::kTakenName, kLink, 0,
     false},
    {"published_by_plain_rename", Target::kDirectory, false, Body::kLine, Before::kTakenName,
     kPlainRename, 0, false},
    // The packets imported before a second run a minute later: at the
    // clock, the clock alone keeps the serials apart.
    {"tossed_before_a_run_a_minute_later", Target::kDirectory, false, Body::kLine, Before::kEmpty,
     kRename, 60, true},
    {"burst_ahead_of_the_clock", Target::kDirectory, false, Body::kLine, Before::kBurst, kRename, 0,
     false},
    // A burst ran the record 1000 serials ahead; the power cut takes a
    // minute, and meanwhile the tosser imports what is left: the record
    // alone keeps the serials apart.
    {"burst_tossed_before_the_next_run", Target::kDirectory, false, Body::kLine, Before::kBurst,
     kRename, 60, true},
    {"record_named_by_N", Target::kRecordElsewhere, false, Body::kLine, Before::kEmpty, kRename, 0,
     false},
    {"record_named_by_N_ahead_and_tossed", Target::kRecordElsewhere, false, Body::kLine,
     Before::kBurst, kRename, 60, true},
    // A burst made the record and ran it ahead of the clock; a second
    // later the tosser has imported its packets, and the record alone keeps
    // their serials from coming back.
    {"burst_of_a_new_record_tossed", Target::kDirectory, false, Body::kLine,
     Before::kBurstOfANewRecord, kRename, 1, true},
    {"record_named_by_N_new_in_a_burst_tossed", Target::kRecordElsewhere, false, Body::kLine,
     Before::kBurstOfANewRecord, kRename, 1, true},
    {"outbound_with_L", Target::kOutbound, false, Body::kLine, Before::kEmpty, kRename, 0, false},
    {"outbound_with_L_echomail_of_reads", Target::kOutbound, true, Body::kFileOfReads,
     Before::kEmpty, kRename, 0, false},
    {"outbound_with_L_taken_name", Target::kOutbound, false, Body::kLine, Before::kTakenName,
     kRename, 0, false},
    {"outbound_with_L_by_hard_link", Target::kOutbound, false, Body::kLine, Before::kEmpty, kLink,
     0, false},
    {"outbound_with_L_by_plain_rename", Target::kOutbound, false, Body::kLine, Before::kEmpty,
     kPlainRename, 0, false},
    // A point's directory and another zone's, made by the run: a power cut
    // may take a new directory's name until its parent is synced.
    {"outbound_to_a_point", Target::kOutboundPoint, false, Body::kLine, Before::kEmpty, kRename, 0,
     false},
    {"outbound_to_another_zone", Target::kOutboundOtherZone, false, Body::kLine, Before::kEmpty,
     kRename, 0, false},
    {"outbound_to_another_zone_by_plain_rename", Target::kOutboundOtherZone, false, Body::kLine,
     Before::kEmpty, kPlainRename, 0, false},
    // Another program made the zone directory and never synced its name.
    {"outbound_zone_directory_not_synced_by_its_maker", Target::kOutboundOtherZone, false,
     Body::kLine, Before::kUnsyncedZoneDirectory, kRename, 0, false},
    // A board without a real-time clock: after the power cut its clock is
    // back at the run's second (a saved time restored) or half a minute
    // before, and the tosser has taken the packets: the record alone keeps
    // the serials apart.
    {"clock_back_at_the_same_second_tossed", Target::kDirectory, false, Body::kLine, Before::kEmpty,
     kRename, 0, true},
    {"outbound_clock_back_at_the_same_second_tossed", Target::kOutbound, false, Body::kLine,
     Before::kEmpty, kRename, 0, true},
    {"clock_set_back_after_the_cut_tossed", Target::kDirectory, false, Body::kLine, Before::kEmpty,
     kRename, -30, true},
    {"outbound_clock_set_back_after_the_cut_tossed", Target::kOutbound, false, Body::kLine,
     Before::kEmpty, kRename, -30, true},
    {"record_named_by_N_clock_set_back_tossed", Target::kRecordElsewhere, false, Body::kLine,
     Before::kEmpty, kRename, -30, true},
    {"outbound_point_burst_clock_set_back_tossed", Target::kOutboundPoint, false, Body::kLine,
     Before::kBurst, kRename, -30, true},
    // Power cut on the way out of a failed run.
    {"outbound_flow_write_fails", Target::kOutbound, false, Body::kLine, Before::kEmpty, kRename, 0,
     false, Failure::kFlowWriteFails},
    {"outbound_point_flow_write_fails_clock_set_back", Target::kOutboundPoint, false, Body::kLine,
     Before::kEmpty, kRename, -30, true, Failure::kFlowWriteFails},
    {"disk_full", Target::kDirectory, false, Body::kFileOfReads, Before::kEmpty, kRename, 0, false,
     Failure::kDiskFull},
    {"outbound_other_zone_disk_full", Target::kOutboundOtherZone, false, Body::kFileOfReads,
     Before::kEmpty, kRename, 0, false, Failure::kDiskFull},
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
    Target target;
    Before before;
    const char* check;
  } kCases[] = {
      {Planted::kNoDirectorySync, Target::kDirectory, Before::kEmpty, "2"},
      {Planted::kNoFileSync, Target::kDirectory, Before::kEmpty, "1"},
      {Planted::kFileSyncAfterRename, Target::kDirectory, Before::kEmpty, "1"},
      // The record alone no longer lets a serial come back: a packet of
      // the clock's name that the record does not know of must be seen.
      {Planted::kNoExclusiveName, Target::kDirectory, Before::kTakenName, "4"},
      {Planted::kTakenNameIsFatal, Target::kDirectory, Before::kEmpty, "5"},
      {Planted::kNoDirectorySync, Target::kOutbound, Before::kEmpty, "2"},
      {Planted::kDirectorySyncAfterFlowLine, Target::kOutbound, Before::kEmpty, "3"},
      {Planted::kLockRemovalUnsynced, Target::kOutbound, Before::kEmpty, "2"},
  };
  for (const auto& planted : kCases) {
    SCOPED_TRACE(static_cast<int>(planted.planted));
    const Case c{"planted", planted.target, false, Body::kLine, planted.before, kRename, 0, false};
    const Sweep sweep = sweep_run(c, planted.planted);
    EXPECT_EQ(sweep.checks_failed.count(planted.check), 1u)
        << (sweep.failures.empty() ? "no failure" : sweep.failures[0]);
  }
}

// A file attach through an outbound: the run's flow lines, the packet's and
// one for each attached file, go into the flow file all at once and only
// once the packet is durable. After a power cut at any point the flow file
// holds its old lines alone, or those and all of the run's, never some;
// with the run's lines there, the packet they name is complete; once the
// run has ended with 0 they are there. A second attach run on the cut disk
// posts, whatever the first left.
constexpr char kAttachFlow[] = "/ob/01c20064.flo";
constexpr char kAttachOldLines[] = "^/ob/00000001.PKT\n#/files/old.log";  // no last line end

std::vector<AttachedFile> attached_files() {
  std::vector<AttachedFile> files(3);
  files[0].path = "/files/nodelist.003";
  files[1].prefix = '^';
  files[1].path = "/files/game.dat";
  files[2].prefix = '#';
  files[2].path = "/files/news.txt";
  for (AttachedFile& file : files) {
    file.given = file.path;
    file.name = file.path.substr(file.path.rfind('/') + 1);
  }
  return files;
}

Outcome post_attach(std::uint32_t clock, platform::Handle input,
                    platform::FileSystem& file_system) {
  Outcome outcome;
  Message message = test_message(false);
  message.attributes |= kAttrFileAttached;
  message.subject = "nodelist.003 game.dat news.txt";
  OutboundRequest request;
  request.directory = kOutbound;
  request.files = attached_files();
  ::testing::internal::CaptureStderr();
  try {
    outcome.status = write_to_outbound(message, request, clock, input, file_system);
  } catch (const FatalError& error) {
    outcome.status = error.status;
  }
  outcome.err = ::testing::internal::GetCapturedStderr();
  return outcome;
}

// The lines a run adds for the packet at packet_path.
std::string attach_lines(const std::string& packet_path) {
  return "^" + packet_path + "\n/files/nodelist.003\n^/files/game.dat\n#/files/news.txt\n";
}

// Sweeps one attach run as sweep_run() does; the failures, at most 5.
// With old_flow, the flow file holds two lines before the run; else there
// is none, and the run creates it.
std::vector<std::string> sweep_attach(CrashFileSystem::Publish publish, Planted planted,
                                      bool old_flow = true) {
  std::vector<std::string> failures;
  const auto fail = [&failures](const std::string& what) {
    if (failures.size() < 5) failures.push_back(what);
  };
  Disk before;
  before.add_directory("/");
  before.add_directory(kOutbound);
  if (old_flow) before.add_file(kAttachFlow, kAttachOldLines);
  PlantedFaultFileSystem first(before, publish, planted);
  Outcome outcome;
  {
    BodyInput body(Body::kLine);
    outcome = post_attach(kClock, body.handle(), first);
  }
  if (outcome.status != 0) {
    fail("the run itself ended with " + std::to_string(outcome.status) + ": " +
         last_line(outcome.err));
    return failures;
  }
  const std::string packet = path_in(kOutbound, packet_name(kClock));
  const std::string* whole = first.disk().content(packet);
  if (whole == nullptr) {
    fail("the run ended with 0 and left no packet " + packet);
    return failures;
  }
  const std::string packet_bytes = *whole;
  const std::string old_lines = old_flow ? kAttachOldLines : "";
  const std::string new_lines = old_lines + (old_flow ? "\n" : "") + attach_lines(packet);
  if (*first.disk().content(kAttachFlow) != new_lines) {
    fail("the flow file after the run: " + *first.disk().content(kAttachFlow));
  }

  BodyInput second_body(Body::kLine);
  const std::vector<std::string>& log = first.log();
  for (std::size_t k = 0; k <= log.size(); ++k) {
    const Disk& at = first.after_call(k);
    const std::size_t pending = at.pending_entries();
    const bool subsets = pending <= 10;
    const std::uint64_t ways = subsets ? std::uint64_t{1} << pending : pending + 1;
    for (std::uint64_t way = 0; way < ways; ++way) {
      const std::uint64_t kept = subsets ? way : (std::uint64_t{1} << way) - 1;
      for (const DataLoss loss : kDataLosses) {
        const std::string where =
            "power cut " + (k == 0 ? "before the first call" : "after \"" + log[k - 1] + "\"") +
            " (" + name_of(loss) + ", entries kept " + std::to_string(kept) + ")";
        const Disk cut = at.after_power_cut(loss, kept);
        const std::string* flow = cut.content(kAttachFlow);
        std::string lines = flow != nullptr ? *flow : old_flow ? "(no flow file)" : "";
        // A rename over the flow file that is not atomic, cut in its
        // middle: the lines wait, whole, under the temporary name, and the
        // next run puts them in place.
        const std::string* waiting = cut.content("/ob/.01c20064.flo.new");
        if (flow == nullptr && waiting != nullptr && *waiting == new_lines) lines = new_lines;
        if (lines == new_lines) {
          const std::string* data = cut.content(packet);
          if (data == nullptr || *data != packet_bytes) {
            fail(where + ": the flow file names the packet, which is not there whole");
          }
        } else if (lines != old_lines) {
          fail(where + ": the flow file holds some of the run's lines: " + lines);
        } else if (k == log.size()) {
          fail(where + ": the run ended with 0, but its lines are not in the flow file");
        }
        // A second attach run on this disk posts, and its lines follow
        // what the flow file held, whole.
        lseek(static_cast<int>(second_body.handle()), 0, SEEK_SET);
        CrashFileSystem second(cut, publish);
        const Outcome next = post_attach(kClock + 60, second_body.handle(), second);
        if (next.status != 0) {
          fail(where + ": the second run ended with " + std::to_string(next.status) + ": " +
               last_line(next.err));
          continue;
        }
        const std::string* after = second.disk().content(kAttachFlow);
        const std::string second_packet = path_in(kOutbound, packet_name(kClock + 60));
        if (after == nullptr || *after != lines +
                                              (lines.empty() || lines.back() == '\n' ? "" : "\n") +
                                              attach_lines(second_packet)) {
          fail(where + ": after the second run the flow file holds " +
               (after == nullptr ? "nothing" : *after));
        }
      }
    }
  }
  return failures;
}

TEST(PowerCutAttach, FlowFileNamesNoneOrAllOfTheRunsLinesAndOnlyADurablePacket) {
  for (const auto publish : {kRename, kLink, kPlainRename}) {
    for (const bool old_flow : {true, false}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(publish)) + (old_flow ? " old flow file" : ""));
      for (const std::string& failure : sweep_attach(publish, Planted::kNone, old_flow)) {
        ADD_FAILURE() << failure;
      }
    }
  }
  // The sweep fails when a sync is left out.
  for (const Planted planted : {Planted::kNoFileSync, Planted::kNoDirectorySync}) {
    const std::vector<std::string> failures = sweep_attach(kRename, planted);
    ASSERT_FALSE(failures.empty()) << static_cast<int>(planted);
    std::printf("planted %d: %s\n", static_cast<int>(planted), failures[0].c_str());
  }
}

// The attach run's failures in the flow file's write: the flow file keeps
// its old lines, the packet is removed, no temporary file or lock stays,
// and the one line says what failed.
enum class AttachFault {
  kTemporaryWrite,     // the disk is full while the new flow file is written
  kRenameOver,         // it cannot be renamed over the old one
  kSyncAfterRename,    // the directory's sync after the rename fails once
  kNoSyncAfterRename,  // every sync after the rename fails: the old lines are back, not durably
  kScratchLeft,        // the whole file has its ready name, but its scratch name stays
};

class AttachFaultFileSystem : public CrashFileSystem {
 public:
  AttachFaultFileSystem(Disk disk, AttachFault fault)
      : CrashFileSystem(std::move(disk)), fault_(fault) {}

  platform::Error create_exclusive(const std::string& path, platform::Handle* file) override {
    const platform::Error error = CrashFileSystem::create_exclusive(path, file);
    if (error == 0 && path == "/ob/.01c20064.flo.tmp") temporary_ = *file;
    return error;
  }
  platform::Error write_all(platform::Handle file, const void* data, std::size_t size) override {
    if (fault_ == AttachFault::kTemporaryWrite && file == temporary_) {
      CrashFileSystem::write_all(file, data, size / 2);
      return ENOSPC;
    }
    return CrashFileSystem::write_all(file, data, size);
  }
  platform::Error publish(const std::string& from, const std::string& to,
                          platform::Error* from_left) override {
    const platform::Error error = CrashFileSystem::publish(from, to, from_left);
    if (error == 0 && fault_ == AttachFault::kScratchLeft && to == "/ob/.01c20064.flo.new") {
      *from_left = EIO;
    }
    return error;
  }
  platform::Error rename_replacing(const std::string& from, const std::string& to) override {
    if (fault_ == AttachFault::kRenameOver && to == kAttachFlow) return EIO;
    const platform::Error error = CrashFileSystem::rename_replacing(from, to);
    if (to == kAttachFlow) ++renames_;
    return error;
  }
  platform::Error sync_directory(const std::string& directory) override {
    if (renames_ > 0 && (fault_ == AttachFault::kNoSyncAfterRename ||
                         (fault_ == AttachFault::kSyncAfterRename && renames_ == 1 && !failed_))) {
      failed_ = true;
      return EIO;
    }
    return CrashFileSystem::sync_directory(directory);
  }

 private:
  AttachFault fault_;
  platform::Handle temporary_ = platform::kNoHandle;
  int renames_ = 0;
  bool failed_ = false;
};

TEST(AttachFlowFile, AFailedWriteKeepsTheOldLinesAndRemovesThePacket) {
  const std::string flow_error = std::string("Can't write flow file ") + kAttachFlow + ": ";
  const struct {
    AttachFault fault;
    std::string error;
  } kCases[] = {
      {AttachFault::kTemporaryWrite, flow_error + std::strerror(ENOSPC)},
      {AttachFault::kRenameOver, flow_error + std::strerror(EIO)},
      {AttachFault::kSyncAfterRename, flow_error + std::strerror(EIO)},
      {AttachFault::kNoSyncAfterRename,
       flow_error + std::strerror(EIO) + "; nor cut it back: " + std::strerror(EIO)},
      // The ready name must go too: a later run would take it for lines
      // that a cut kept from the flow file.
      {AttachFault::kScratchLeft, flow_error + std::strerror(EIO)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    Disk before;
    before.add_directory("/");
    before.add_directory(kOutbound);
    before.add_file(kAttachFlow, kAttachOldLines);
    AttachFaultFileSystem file_system(before, c.fault);
    BodyInput body(Body::kLine);
    const Outcome outcome = post_attach(kClock, body.handle(), file_system);
    EXPECT_EQ(outcome.status, kExitFailure);
    EXPECT_EQ(last_line(outcome.err), c.error);
    std::vector<std::string> left = file_system.disk().names(kOutbound);
    left.erase(std::remove(left.begin(), left.end(), kSerialRecordName), left.end());
    EXPECT_EQ(left, std::vector<std::string>{"01c20064.flo"});
    EXPECT_EQ(*file_system.disk().content(kAttachFlow), kAttachOldLines);
  }
}

// What an attach run cut off by a power cut left beside the flow file:
// a ".tmp" file may be cut short and never counts, a ".new" file is whole
// and takes the place of a missing flow file. Any later run to the link,
// attach or not, sets it right first.
TEST(AttachFlowFile, WhatACutLeftBesideTheFlowFileIsSetRightByTheNextRun) {
  const std::string tmp = "/ob/.01c20064.flo.tmp";
  const std::string ready = "/ob/.01c20064.flo.new";
  const std::string cut_lines = "^/ob/00000005.PKT\n/files/a\n";
  const struct {
    const char* name;
    const char* flow;  // nullptr: none
    const char* tmp;
    const char* ready;
    std::string kept;  // what the flow file holds before the run's lines
  } kCases[] = {
      // The mailer sent and removed the flow file after the cut.
      {"short scratch, no flow file", nullptr, "^/ob/00000005.PKT\n/fi", nullptr, ""},
      {"short scratch beside the flow file", "^/ob/1.PKT\n", "^/ob/1.PKT\n^/o", nullptr,
       "^/ob/1.PKT\n"},
      {"whole file, no flow file", nullptr, nullptr, "^/ob/00000005.PKT\n/files/a\n", cut_lines},
      {"whole file beside the flow file", "^/ob/1.PKT\n", nullptr, "^/ob/1.PKT\n/x\n",
       "^/ob/1.PKT\n"},
      {"both, no flow file", nullptr, "^/o", "^/ob/00000005.PKT\n/files/a\n", cut_lines},
  };
  for (const bool attach : {true, false}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (attach ? ", attach run" : ", plain run"));
      Disk before;
      before.add_directory("/");
      before.add_directory(kOutbound);
      if (c.flow != nullptr) before.add_file(kAttachFlow, c.flow);
      if (c.tmp != nullptr) before.add_file(tmp, c.tmp);
      if (c.ready != nullptr) before.add_file(ready, c.ready);
      CrashFileSystem file_system(before);
      BodyInput body(Body::kLine);
      const Outcome outcome =
          attach ? post_attach(kClock, body.handle(), file_system)
                 : post(Target::kOutbound, test_message(false), kClock, body.handle(), file_system);
      ASSERT_EQ(outcome.status, 0) << outcome.err;
      const std::string packet = path_in(kOutbound, packet_name(kClock));
      const std::string added = attach ? attach_lines(packet) : "^" + packet + "\n";
      const Disk after = file_system.disk().after_power_cut(DataLoss::kAllLost, 0);
      ASSERT_NE(after.content(kAttachFlow), nullptr);
      EXPECT_EQ(*after.content(kAttachFlow), c.kept + added);
      EXPECT_EQ(after.content(tmp), nullptr);
      EXPECT_EQ(after.content(ready), nullptr);
    }
  }
}

// Each sync that a run makes is needed: a run whose one sync does nothing,
// in turn each of them, fails some check after some power cut in one of
// these cases. Prints which check catches which sync.
TEST(PowerCutSweep, CatchesEverySingleSyncLeftOut) {
  const Case kCases[] = {
      {"netmail", Target::kDirectory, false, Body::kLine, Before::kEmpty, kRename, 0, false},
      {"new record, clock back at the same second", Target::kDirectory, false, Body::kLine,
       Before::kEmpty, kRename, 0, true},
      {"record by -N, clock back at the same second", Target::kRecordElsewhere, false, Body::kLine,
       Before::kEmpty, kRename, 0, true},
      {"outbound", Target::kOutbound, false, Body::kLine, Before::kEmpty, kRename, 0, false},
      {"outbound, clock back at the same second", Target::kOutbound, false, Body::kLine,
       Before::kEmpty, kRename, 0, true},
      {"point", Target::kOutboundPoint, false, Body::kLine, Before::kEmpty, kRename, 0, false},
      {"other zone", Target::kOutboundOtherZone, false, Body::kLine, Before::kEmpty, kRename, 0,
       false},
      {"unsynced zone directory", Target::kOutboundOtherZone, false, Body::kLine,
       Before::kUnsyncedZoneDirectory, kRename, 0, false},
      {"flow write fails", Target::kOutbound, false, Body::kLine, Before::kEmpty, kRename, 0, false,
       Failure::kFlowWriteFails},
  };
  // Each sync, by name, and the cases and checks that caught it.
  std::map<std::string, std::set<std::string>> caught;
  for (const Case& c : kCases) {
    std::vector<std::string> syncs;
    ASSERT_TRUE(sweep_run(c, Planted::kNone, -1, &syncs).failures.empty()) << c.name;
    for (std::size_t k = 0; k < syncs.size(); ++k) {
      const Sweep sweep = sweep_run(c, Planted::kNone, static_cast<int>(k));
      std::set<std::string>& by = caught[syncs[k]];
      for (const std::string& check : sweep.checks_failed) {
        by.insert(std::string(c.name) + " (check " + check + ")");
      }
    }
  }
  for (const auto& [sync, by] : caught) {
    EXPECT_FALSE(by.empty()) << "\"" << sync << "\" left out, every check holds in every case";
    std::string cases;
    for (const std::string& name : by) cases += "\n    " + name;
    std::printf("%s, caught by:%s\n", sync.c_str(), cases.empty() ? " nothing" : cases.c_str());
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
  // A new directory is an entry of its parent: lost with everything in it
  // unless the parent is synced, whatever was synced inside it.
  {
    Disk tree;
    tree.add_directory("top");
    ASSERT_EQ(tree.make_directory("top/zone"), 0);
    ASSERT_EQ(tree.make_directory("top/zone/point"), 0);
    int file;
    ASSERT_EQ(tree.create("top/zone/point/f", &file), 0);
    tree.sync_data(file);
    ASSERT_EQ(tree.sync_directory("top/zone/point"), 0);
    ASSERT_EQ(tree.sync_directory("top/zone"), 0);
    ASSERT_EQ(tree.pending_entries(), 1u);  // zone's name in top
    EXPECT_FALSE(tree.after_power_cut(DataLoss::kNoneLost, 0).has_directory("top/zone"));
    EXPECT_FALSE(tree.after_power_cut(DataLoss::kNoneLost, 0).has_directory("top/zone/point"));
    EXPECT_EQ(tree.after_power_cut(DataLoss::kNoneLost, 0).content("top/zone/point/f"), nullptr);
    EXPECT_NE(tree.after_power_cut(DataLoss::kAllLost, 1).content("top/zone/point/f"), nullptr);
    ASSERT_EQ(tree.sync_directory("top"), 0);
    EXPECT_TRUE(tree.after_power_cut(DataLoss::kAllLost, 0).has_directory("top/zone/point"));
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
  // A plain rename over another file: the removal of the file it replaces
  // and the rename are two changes, each kept or lost.
  int other;
  ASSERT_EQ(disk.create("d/c", &other), 0);
  disk.write(other, 0, "old");
  disk.sync_data(other);
  ASSERT_EQ(disk.sync_directory("d"), 0);
  ASSERT_EQ(disk.rename_replacing("d/b", "d/c"), 0);
  EXPECT_EQ(*disk.content("d/c"), "abcd");
  ASSERT_EQ(disk.pending_entries(), 2u);
  const struct {
    std::uint64_t kept;
    std::vector<std::string> names;
    std::string c;  // the content of d/c, if there
  } kReplacements[] = {
      {0, {"b", "c"}, "old"}, {1, {"b"}, ""}, {2, {"c"}, "abcd"}, {3, {"c"}, "abcd"}};
  for (const auto& cut : kReplacements) {
    const Disk after = disk.after_power_cut(DataLoss::kAllLost, cut.kept);
    EXPECT_EQ(after.names("d"), cut.names) << cut.kept;
    if (!cut.c.empty()) {
      EXPECT_EQ(*after.content("d/c"), cut.c) << cut.kept;
    }
  }
  ASSERT_EQ(disk.rename_replacing("d/c", "d/b"), 0);
  ASSERT_EQ(disk.sync_directory("d"), 0);
  // Overwritten in place and cut: the old bytes stay where the new ones
  // were not synced.
  disk.write(inode, 0, "xy");
  EXPECT_EQ(*disk.after_power_cut(DataLoss::kSizeKeptZeroed, 0).content("d/b"), "abcd");
  EXPECT_EQ(*disk.after_power_cut(DataLoss::kHalfKept, 0).content("d/b"), "xbcd");
}

}  // namespace
}  // namespace corvane

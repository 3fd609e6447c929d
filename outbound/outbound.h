// A mailer's outbound in the BinkleyTerm style (FTS-5005): where the files
// for one link go, the flow file that asks the mailer to send a packet, and
// the busy lock that keeps the mailer and other runs off the link's files
// while they change.
//
// Layout, for an outbound directory OUT whose own zone is Z:
//   OUT/NNNNnnnn.flo          a node of zone Z: net and node, four
//                             lower-case hex digits each
//   OUT.zzz/NNNNnnnn.flo      a node of another zone zzz: three lower-case
//                             hex digits, four from zone 4096 on
//   .../NNNNnnnn.pnt/0000pppp.flo   a point pppp of that node
// The flow file's extension gives its flavour: .flo normal, .clo crash,
// .hlo hold, .dlo direct, .ilo immediate. The busy lock is the same name
// with .bsy. Domain outbounds (a directory per network) are not used.
//
// A flow line is "^" and the packet's absolute path: the mailer sends the
// file, then deletes it. Lines end in the host's line end.
#ifndef OUTBOUND_OUTBOUND_H_
#define OUTBOUND_OUTBOUND_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/flavour.h"
#include "ftnaddr/ftnaddr.h"
#include "message/message.h"
#include "outbound/attach.h"
#include "packet/packet.h"
#include "packet/packet_file.h"
#include "platform/platform.h"

namespace corvane {

// How often a run looks whether another program's busy lock has gone;
// how long it waits is the run's wait (-K, kDefaultWaitSeconds unless
// given).
constexpr unsigned kBusyPollMs = 100;

// How long after this system's start a busy lock must have been made for
// it to count as made since the start. The start is worked out from two
// clock readings, and FAT keeps modification times to 2 seconds.
constexpr std::int64_t kBootSlackSeconds = 5;

// Whether the busy lock at path is left from before this system started,
// so that no program can hold it: it was last modified more than
// kBootSlackSeconds before the start, and names no process that runs. Its
// first line, blanks around it aside, names a process when it is a
// decimal number that can be a process id; empty or any other content
// names none. The process id keeps the lock of a mailer that runs while
// the clock was set forward after the start (a board without a real-time
// clock, set by NTP). False when either fact cannot be had: the lock
// stays. Only this machine's processes are seen; an outbound shared with
// a mailer on another machine is not guarded by the second fact.
bool left_before_boot(const std::string& path, platform::FileSystem& file_system);

// The line, without its line end, that a run's busy lock holds: the
// process id first, as a mailer writes it, then "corvane", this host's
// name and this boot's id, "12345 corvane node1 3f2a9c1e07bd", the host
// cut so that the line stays shorter than 70 characters (FTS-5005). The
// process id alone when host or boot is empty.
std::string busy_lock_line(long pid, const std::string& host, const std::string& boot);

// What a busy lock found in the way is.
enum class LockState {
  kMayBeLive,       // anything else: it is waited for
  kLeftBeforeBoot,  // left_before_boot()
  kLeftByEndedRun,  // a run's line naming this host and boot, whose process no longer runs
};

// Judges the busy lock at path: left_before_boot() first, then whether
// its first line is busy_lock_line() of this host and boot (as
// file_system.host_and_boot() tells them) for a process that does not run.
// Sets *pid to the process id the line names (0 for none). Any fact that
// cannot be had makes it kMayBeLive.
LockState judge_lock(const std::string& path, platform::FileSystem& file_system, long* pid);

// The flavour of a run: the one given (-V) when given, else crash when the
// message has the Crash attribute, else normal.
Flavour choose_flavour(bool given, Flavour flavour, std::uint16_t attributes);

// The names of one link's files in an outbound.
struct OutboundNames {
  std::string outbound;         // the outbound itself, whose group and modes new entries take
  std::string zone_directory;   // the link's zone: the outbound itself or OUT.zzz
  std::string point_directory;  // NNNNnnnn.pnt for a point, else empty
  std::string directory;        // where the link's files go: one of the two
  std::string flow_path;
  std::string lock_path;
};

// The names for link in the outbound at outbound (no trailing separator)
// whose own zone is own_zone. A link of zone 0 counts as own_zone.
OutboundNames outbound_names(const std::string& outbound, std::uint16_t own_zone,
                             const FtnAddress& link, Flavour flavour,
                             const platform::HostRules& rules);

// The outbound directory given on the command line made absolute, without
// trailing separators. Ends the run with "Outbound %s does not exist" when
// nothing has that name, "Can't reach outbound %s: %s" when a directory on
// its way cannot be searched, "Outbound %s is not a directory" when it is
// not a directory, "Outbound %s is a root directory" for a root, "Outbound
// %s holds a line break" when its absolute path has a CR or LF, which a
// flow line cannot hold, and "Can't find the current directory: %s".
std::string outbound_directory(const std::string& given, platform::FileSystem& file_system);

// One run's delivery to a link through its outbound: the steps around the
// packet's publication (PacketFile::publish()).
// - Every file and directory the run makes in the outbound (the packet,
//   the flow file, the busy lock, the zone and point directories, the
//   outbound's own serial record) takes the outbound directory's group and
//   its group permission bits (and, for a directory, its set-group-ID
//   bit); nothing is left world-writable.
//   When the outbound is group-writable and a new entry cannot be given
//   its group, the run ends with "Can't give %s the group %s of outbound
//   %s: %s" and posts nothing; otherwise that is let be.
// - before_publish() takes the busy lock: it creates lock_path exclusively,
//   holding busy_lock_line() and a line end. While the name exists it tries
//   again every kBusyPollMs for the wait; once it has waited kWaitNoticeMs
//   it warns "Link %s is busy; waiting up to %u s", once; then it ends the
//   run with "Link %s is busy: %s stayed for %u seconds" and status
//   kExitTryAgain; a lock that names a process that does not run here adds
//   " (it names process %ld, which does not run here; if no mailer is in
//   session with %s, delete the lock)". Another error ends the run with
//   "Can't create busy lock %s: %s". A lock of another program is never
//   removed while it may be live; one that judge_lock() finds stale (at
//   the first try, then once a second): under the serial record's lock at
//   record_path, and judged again there, it is renamed to a name of this
//   run's own and, if the renamed file is the one judged (same file, size,
//   time and content), removed, with the warning "Removed busy lock
//   %s left from before this system started" or "Removed busy lock %s
//   left by process %ld, which no longer runs"; else it is put back,
//   replacing nothing, and waited for. When it cannot be removed the run
//   ends with "Can't remove busy lock %s left from before this system
//   started: %s" or "Can't remove busy lock %s left by process %ld: %s".
//   When the record's lock stays taken the lock is waited for as any
//   other; a record that cannot be used at all is done without, as the
//   packet's publication does.
// - after_publish() appends "^" + the packet path + line end to the flow
//   file in one write, a line end first when the file does not end in one,
//   and syncs it. The flow file is opened without following a link; a
//   link or anything but a regular file under its name is an error. With
//   attached files (attach()), their lines follow the packet's, and all of
//   them go in at once (add_flow_lines()): a power cut leaves none or all.
//   When the write fails, the flow file is cut back to its old length and
//   synced (with attached files, its old lines are kept or put back), and
//   the error is "Can't write flow file %s: %s", with "; nor cut it back:
//   %s" when that fails too; a new flow file that cannot be shared ends
//   with the "Can't give" line above.
// The lock this run made is removed by the destructor, which then syncs its
// directory (making the flow file's name durable with it), and by an
// interrupt.
class OutboundDelivery : public PublishSteps {
 public:
  // The waits between tries for the lock are file_system's pause().
  // record_path is the serial record that the run's packet takes its
  // serial from.
  OutboundDelivery(const OutboundNames& names, const FtnAddress& link, Flavour flavour,
                   const std::string& record_path, platform::FileSystem& file_system,
                   unsigned wait_seconds = kDefaultWaitSeconds);
  ~OutboundDelivery() override;

  OutboundDelivery(const OutboundDelivery&) = delete;
  OutboundDelivery& operator=(const OutboundDelivery&) = delete;

  // Creates the zone and point directories that are missing, and syncs the
  // directory that holds each one, made now or before. Ends the run with
  // "Can't create directory %s: %s".
  void make_directories();

  // The files that after_publish() names after the packet, in order:
  // checked files (check_attached_file()). None by default.
  void attach(const std::vector<AttachedFile>& files) { files_ = files; }

  // "Flow file: %s (%s)\n", the flow file and the flavour's name, then the
  // attached files' lines (attach_summary()).
  std::string summary() const override;
  // Shares a new record in the outbound itself (the outbound's own
  // record) as the other entries; one elsewhere (-N) is left as it is.
  std::string record_made(const std::string& record_path) override;
  void packet_written(const std::string& temp_path) override;
  void before_publish() override;
  bool after_publish(const std::string& packet_path, std::string* error) override;

 private:
  void make_directory(const std::string& path, const std::string& parent);
  // Gives the new entry path the outbound's group and modes; returns the
  // one-line error when that is needed and fails, else empty.
  std::string share(const std::string& path, bool directory);
  // Removes the busy lock when judge_lock() finds it stale; true when it
  // is gone. Ends the run when it cannot be removed.
  bool remove_stale_lock();
  // Gives the renamed lock at aside back its name, replacing nothing.
  void put_back_lock(const std::string& aside);
  // after_publish() with attached files.
  bool add_attached_lines(const std::string& packet_path, std::string* error);

  OutboundNames names_;
  FtnAddress link_;
  Flavour flavour_;
  std::string record_path_;
  platform::FileSystem& file_system_;
  unsigned wait_seconds_;
  const platform::HostRules& rules_;
  std::vector<AttachedFile> files_;
  bool locked_ = false;
  // The outbound's status, when the system keeps group and modes.
  bool shared_ = false;
  platform::FileStatus outbound_status_;
};

// What a run asks of the outbound (-L and -V).
struct OutboundRequest {
  std::string directory;       // as given; the trailing separator may be gone
  std::uint16_t own_zone = 0;  // 0: the zone of the packet origin
  bool flavour_given = false;
  Flavour flavour = Flavour::kNormal;
  std::string record_path;                      // the serial record; empty: the outbound's own
  Conversion* body_conversion = nullptr;        // converts the body on its way in
  unsigned wait_seconds = kDefaultWaitSeconds;  // -K
  std::vector<AttachedFile> files;              // checked files the mailer sends with the packet
};

// Writes the packet of message for its packet destination into the
// outbound of request and has the mailer send it: the packet goes to the
// link's directory, the serial comes from the outbound's record (one for
// every link), and the flow line is appended under the busy lock, with
// the lines of request.files after it. A netmail gets a Via line
// (format_via_line()) for the packet origin and now. Returns kExitOk;
// every failure ends the run with status 254 (kExitTryAgain for a busy
// link or a locked record) and leaves neither packet, flow line nor lock
// of this run behind. Ends the run with "Can't send to %s through an
// outbound: it holds a wildcard" for a wildcard link.
int write_to_outbound(const Message& message, const OutboundRequest& request, std::time_t now,
                      platform::Handle input,
                      platform::FileSystem& file_system = platform::host_file_system());

}  // namespace corvane

#endif  // OUTBOUND_OUTBOUND_H_

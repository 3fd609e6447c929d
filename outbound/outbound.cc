#include "outbound/outbound.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "base/console.h"
#include "message/kludges.h"
#include "packet/packet.h"

namespace corvane {
namespace {

struct FlavourRow {
  Flavour flavour;
  const char* flow_extension;
};

constexpr FlavourRow kFlavours[] = {
    {Flavour::kNormal, ".flo"}, {Flavour::kCrash, ".clo"},     {Flavour::kHold, ".hlo"},
    {Flavour::kDirect, ".dlo"}, {Flavour::kImmediate, ".ilo"},
};

const FlavourRow& row_of(Flavour flavour) {
  for (const FlavourRow& row : kFlavours) {
    if (row.flavour == flavour) return row;
  }
  return kFlavours[0];
}

std::string hex_name(const char* format, unsigned a, unsigned b = 0) {
  char text[16];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// The process id that a busy lock's content names, or 0 for none: the
// decimal number of at most 10 digits that starts its first line, blanks
// before it aside. What follows the number (a host name, say) is left
// alone, so that a lock that names a process in any way keeps it.
long named_process(const char* text, std::size_t length) {
  std::size_t at = 0;
  while (at < length && (text[at] == ' ' || text[at] == '\t')) ++at;
  std::int64_t pid = 0;
  std::size_t digits = 0;
  for (; at < length && text[at] >= '0' && text[at] <= '9'; ++at) {
    if (++digits > 10) return 0;
    pid = pid * 10 + (text[at] - '0');
  }
  // No system gives a process an id beyond this; a long holds it anywhere.
  return pid <= 0x7FFFFFFF ? static_cast<long>(pid) : 0;
}

// What the line that gives up on a busy link adds when its lock names a
// process that does not run on this machine: what to check, and what to do
// then. Empty for any other lock, and for one that cannot be read.
std::string dead_process_hint(const std::string& lock_path, const FtnAddress& link,
                              platform::FileSystem& file_system) {
  char text[64];
  std::size_t length = 0;
  if (file_system.read_file_start(lock_path, text, sizeof text, &length) != 0) return "";
  const long pid = named_process(text, length);
  if (pid == 0 || file_system.process_runs(pid)) return "";
  return " (it names process " + std::to_string(pid) +
         ", which does not run here; if no mailer is in session with " + format_address(link) +
         ", delete the lock)";
}

// A busy lock's line is shorter than this (FTS-5005).
constexpr std::size_t kLockLineLimit = 70;

// How often a run that waits for a busy lock judges it again.
constexpr unsigned kStaleLookMs = 1000;

// How many stale locks a run takes away before it only waits: a lock that
// keeps coming back stale is someone else's business.
constexpr int kMaxStaleRemovals = 3;

bool same_status(const platform::FileStatus& a, const platform::FileStatus& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified_ns == b.modified_ns;
}

// The line for a flow file at flow that could not be written (error),
// and, when cut is not 0, not put back to its old lines either. The open
// refuses a link and anything but a regular file with ELOOP and EINVAL.
std::string flow_write_error(const std::string& flow, platform::Error error, platform::Error cut) {
  std::string text = "Can't write flow file " + printable(flow) + ": ";
  if (error == ELOOP) {
    text += "it is a symbolic link";
  } else if (error == EINVAL) {
    text += "it is not a regular file";
  } else {
    text += platform::error_text(error);
  }
  if (cut != 0) text += "; nor cut it back: " + platform::error_text(cut);
  return text;
}

}  // namespace

bool left_before_boot(const std::string& path, platform::FileSystem& file_system) {
  std::int64_t since_boot = 0;
  if (file_system.modified_since_boot(path, &since_boot) != 0) return false;
  if (since_boot >= -kBootSlackSeconds) return false;
  // A lock holds a process id and a line end; more than this is no id.
  char text[64];
  std::size_t length = 0;
  if (file_system.read_file_start(path, text, sizeof text, &length) != 0) return false;
  const long pid = named_process(text, length);
  return pid == 0 || !file_system.process_runs(pid);
}

std::string busy_lock_line(long pid, const std::string& host, const std::string& boot) {
  std::string line = std::to_string(pid);
  if (host.empty() || boot.empty()) return line;
  line += " corvane ";
  // One for the blank before the boot, one to stay below 70.
  const std::size_t room = line.size() + boot.size() + 2 < kLockLineLimit
                               ? kLockLineLimit - line.size() - boot.size() - 2
                               : 0;
  line += host.substr(0, room) + " " + boot;
  return line;
}

LockState judge_lock(const std::string& path, platform::FileSystem& file_system, long* pid) {
  *pid = 0;
  char text[kLockLineLimit + 16];
  std::size_t length = 0;
  if (file_system.read_file_start(path, text, sizeof text, &length) != 0) {
    return LockState::kMayBeLive;
  }
  *pid = named_process(text, length);
  if (left_before_boot(path, file_system)) return LockState::kLeftBeforeBoot;
  std::string host;
  std::string boot;
  if (*pid == 0 || !file_system.host_and_boot(&host, &boot)) return LockState::kMayBeLive;
  const std::string ours = busy_lock_line(*pid, host, boot);
  std::size_t end = 0;
  while (end < length && text[end] != '\r' && text[end] != '\n') ++end;
  if (std::string(text, end) != ours || ours.find(' ') == std::string::npos) {
    return LockState::kMayBeLive;
  }
  return file_system.process_runs(*pid) ? LockState::kMayBeLive : LockState::kLeftByEndedRun;
}

Flavour choose_flavour(bool given, Flavour flavour, std::uint16_t attributes) {
  if (given) return flavour;
  return (attributes & kAttrCrash) != 0 ? Flavour::kCrash : Flavour::kNormal;
}

OutboundNames outbound_names(const std::string& outbound, std::uint16_t own_zone,
                             const FtnAddress& link, Flavour flavour,
                             const platform::HostRules& rules) {
  OutboundNames names;
  names.outbound = outbound;
  names.zone_directory = outbound;
  if (link.zone != 0 && link.zone != own_zone) {
    // "%03x" gives four digits from zone 0x1000 on.
    names.zone_directory += hex_name(".%03x", link.zone);
  }
  const std::string node = hex_name("%04x%04x", link.net, link.node);
  std::string base = node;
  names.directory = names.zone_directory;
  if (link.point != 0) {
    names.point_directory = join_directory(names.zone_directory, node + ".pnt", rules);
    names.directory = names.point_directory;
    base = hex_name("0000%04x", link.point);
  }
  names.flow_path = join_directory(names.directory, base + row_of(flavour).flow_extension, rules);
  names.lock_path = join_directory(names.directory, base + ".bsy", rules);
  return names;
}

std::string outbound_directory(const std::string& given, platform::FileSystem& file_system) {
  const platform::HostRules& rules = platform::host_rules();
  std::string directory;
  const platform::Error error = platform::absolute_path(given, &directory);
  if (error != 0) {
    fatal_error(kExitFailure, "Can't find the current directory: %s",
                platform::error_text(error).c_str());
  }
  while (ends_with_separator(directory, rules)) directory.pop_back();
  // The zone directories are named after the outbound's last component
  // and sit beside it: a root has neither.
  if (directory.empty() || is_drive(directory, rules)) {
    fatal_error(kExitFailure, "Outbound %s is a root directory", printable(given).c_str());
  }
  if (!file_system.is_directory(directory)) {
    if (!file_system.exists(directory)) {
      // A directory on the way that the run may not search hides whether
      // it is there.
      platform::FileStatus status;
      const platform::Error hidden = file_system.file_status(directory, &status);
      if (hidden != 0 && hidden != ENOENT && hidden != ENOTDIR && hidden != ENOTSUP) {
        fatal_error(kExitFailure, "Can't reach outbound %s: %s", printable(given).c_str(),
                    platform::error_text(hidden).c_str());
      }
      fatal_error(kExitFailure, "Outbound %s does not exist", printable(given).c_str());
    }
    fatal_error(kExitFailure, "Outbound %s is not a directory", printable(given).c_str());
  }
  // A flow line ends at a line break: a path with one would name another
  // file to the mailer.
  if (directory.find_first_of("\r\n") != std::string::npos) {
    fatal_error(kExitFailure, "Outbound %s holds a line break", printable(directory).c_str());
  }
  return directory;
}

OutboundDelivery::OutboundDelivery(const OutboundNames& names, const FtnAddress& link,
                                   Flavour flavour, const std::string& record_path,
                                   platform::FileSystem& file_system, unsigned wait_seconds)
    : names_(names),
      link_(link),
      flavour_(flavour),
      record_path_(record_path),
      file_system_(file_system),
      wait_seconds_(wait_seconds),
      rules_(platform::host_rules()) {}

OutboundDelivery::~OutboundDelivery() {
  if (!locked_) return;
  platform::Error error;
  {
    platform::InterruptHold hold;
    error = file_system_.remove(names_.lock_path);
    platform::set_interrupt_cleanup(nullptr, platform::CleanupSlot::kLock);
    locked_ = false;
  }
  // The mailer keeps off the link while the lock is there: the operator
  // must hear of it, whatever the run's outcome.
  if (error != 0 && error != ENOENT) {
    warning("Can't remove busy lock %s: %s; the mailer keeps off the link until it is deleted",
            printable(names_.lock_path).c_str(), platform::error_text(error).c_str());
  }
  // The packet's name was synced with the lock still there: without this
  // sync a power cut after the run may bring the lock back, and the mailer
  // would keep off the link, and off the packet just posted, until someone
  // removes it; or take the name of a new flow file, and the packet with
  // it. An error leaves nothing to do.
  file_system_.sync_directory(names_.directory);
}

std::string OutboundDelivery::share(const std::string& path, bool directory) {
  if (!shared_) return "";
  platform::FileStatus status;
  platform::Error error = file_system_.file_status(path, &status);
  if (error == 0) {
    const unsigned outbound = outbound_status_.mode;
    // The owner's and the world's bits as the umask left them, but never
    // world-writable; the group's from the outbound.
    unsigned mode = status.mode & 0707u & ~0002u;
    mode |= directory ? outbound & 02070u : outbound & 0060u;
    const long group = status.group != outbound_status_.group ? outbound_status_.group : -1;
    if (group == -1 && mode == status.mode) return "";
    error = file_system_.set_group_and_mode(path, group, mode);
  }
  // An outbound that its group may not write was not made for sharing.
  if (error == 0 || (outbound_status_.mode & 0020u) == 0) return "";
  return "Can't give " + printable(path) + " the group " +
         platform::group_name(outbound_status_.group) + " of outbound " +
         printable(names_.outbound) + ": " + platform::error_text(error);
}

void OutboundDelivery::make_directory(const std::string& path, const std::string& parent) {
  platform::Error error = file_system_.make_directory(path);
  if (error == EEXIST && file_system_.is_directory(path)) {
    error = 0;
  } else if (error == 0) {
    const std::string problem = share(path, true);
    if (!problem.empty()) fatal_error(kExitFailure, "%s", problem.c_str());
  }
  // Also when it was there: whoever made it may not have synced its name,
  // and what the run publishes in it would go with it at a power cut.
  if (error == 0) error = file_system_.sync_directory(parent);
  if (error != 0) {
    fatal_error(kExitFailure, "Can't create directory %s: %s", printable(path).c_str(),
                platform::error_text(error).c_str());
  }
}

void OutboundDelivery::make_directories() {
  shared_ = file_system_.file_status(names_.outbound, &outbound_status_) == 0;
  if (names_.zone_directory != names_.outbound) {
    make_directory(names_.zone_directory, parent_directory(names_.zone_directory, rules_));
  }
  if (!names_.point_directory.empty()) {
    make_directory(names_.point_directory, names_.zone_directory);
  }
}

std::string OutboundDelivery::record_made(const std::string& record_path) {
  // Every user who posts through the outbound takes serials from it.
  if (parent_directory(record_path, rules_) != names_.outbound) return "";
  return share(record_path, false);
}

void OutboundDelivery::packet_written(const std::string& temp_path) {
  const std::string problem = share(temp_path, false);
  if (!problem.empty()) fatal_error(kExitFailure, "%s", problem.c_str());
}

std::string OutboundDelivery::summary() const {
  return "Flow file: " + names_.flow_path + " (" + flavour_name(flavour_) + ")\n" +
         attach_summary(files_);
}

void OutboundDelivery::put_back_lock(const std::string& aside) {
  platform::Error left = 0;
  platform::Error error = file_system_.publish(aside, names_.lock_path, &left);
  if (error == ENOTSUP && !file_system_.exists(names_.lock_path)) {
    error = file_system_.rename_replacing(aside, names_.lock_path);
  }
  // Taken again meanwhile: the link is busy either way, and the renamed
  // lock stays under its aside name rather than replace the new one. No
  // sync: a power cut ends whatever session the lock was for.
  (void)error;
}

bool OutboundDelivery::remove_stale_lock() {
  const std::string& path = names_.lock_path;
  long pid = 0;
  if (judge_lock(path, file_system_, &pid) == LockState::kMayBeLive) return false;
  LockState state;
  platform::Error error = 0;
  {
    // Another run that found the same lock may have removed it and taken
    // the link since: the lock is judged again under the record's lock,
    // which every run takes for this, so that none removes another's new
    // lock. A record that cannot be used leaves only the moment between
    // the judgement and the removal, which the rename below closes.
    // Held by another run for a few calls at most: the next look, a
    // second on, tries again.
    RecordLock record(file_system_, std::min(wait_seconds_, 1u));
    if (record.take(record_path_) == EWOULDBLOCK) return false;
    platform::FileStatus judged;
    const platform::Error status_error = file_system_.file_status(path, &judged);
    if (status_error != 0 && status_error != ENOTSUP) return status_error == ENOENT;
    char before[kLockLineLimit + 16];
    std::size_t before_length = 0;
    if (file_system_.read_file_start(path, before, sizeof before, &before_length) != 0) {
      return false;
    }
    state = judge_lock(path, file_system_, &pid);
    if (state == LockState::kMayBeLive) return false;
    if (status_error == ENOTSUP) {
      // Nothing tells one file from another here: the lock goes by its name.
      error = file_system_.remove(path);
    } else {
      // A mailer that removes a stale lock of its own and makes a new one
      // takes no record lock: the lock is moved aside first, and goes only
      // when what was moved is what was judged.
      const std::string aside = join_directory(names_.directory,
                                               "." + path.substr(names_.directory.size() + 1) +
                                                   "." + std::to_string(platform::process_id()),
                                               rules_);
      error = file_system_.rename_replacing(path, aside);
      if (error == 0) {
        platform::FileStatus moved;
        char after[kLockLineLimit + 16];
        std::size_t after_length = 0;
        const bool same =
            file_system_.file_status(aside, &moved) == 0 && same_status(judged, moved) &&
            file_system_.read_file_start(aside, after, sizeof after, &after_length) == 0 &&
            after_length == before_length && std::memcmp(before, after, before_length) == 0;
        if (!same) {
          put_back_lock(aside);
          return false;
        }
        error = file_system_.remove(aside);
        if (error != 0) put_back_lock(aside);
      }
    }
    // No sync: a power cut that brings the lock back brings it back stale,
    // and the removal of this run's own lock is synced with it.
  }
  if (error == ENOENT) return true;  // the mailer removed it meanwhile
  if (error != 0 && state == LockState::kLeftBeforeBoot) {
    fatal_error(kExitFailure, "Can't remove busy lock %s left from before this system started: %s",
                printable(path).c_str(), platform::error_text(error).c_str());
  }
  if (error != 0) {
    fatal_error(kExitFailure, "Can't remove busy lock %s left by process %ld: %s",
                printable(path).c_str(), pid, platform::error_text(error).c_str());
  }
  if (state == LockState::kLeftBeforeBoot) {
    warning("Removed busy lock %s left from before this system started", printable(path).c_str());
  } else {
    warning("Removed busy lock %s left by process %ld, which no longer runs",
            printable(path).c_str(), pid);
  }
  return true;
}

void OutboundDelivery::before_publish() {
  platform::Handle lock = platform::kNoHandle;
  const unsigned wait_ms = wait_seconds_ * 1000u;
  int removals = 0;
  bool told = false;
  for (unsigned waited = 0;;) {
    platform::Error error;
    {
      platform::InterruptHold hold;
      error = file_system_.create_exclusive(names_.lock_path, &lock);
      if (error == 0) {
        locked_ = true;
        platform::set_interrupt_cleanup(names_.lock_path.c_str(), platform::CleanupSlot::kLock);
      }
    }
    if (error == 0) break;
    if (error != EEXIST) {
      fatal_error(kExitFailure, "Can't create busy lock %s: %s",
                  printable(names_.lock_path).c_str(), platform::error_text(error).c_str());
    }
    // A lock that another program then takes in between is waited for.
    if (waited % kStaleLookMs == 0 && removals < kMaxStaleRemovals && remove_stale_lock()) {
      ++removals;
      continue;
    }
    if (waited >= wait_ms) {
      fatal_error(kExitTryAgain, "Link %s is busy: %s stayed for %u seconds%s",
                  format_address(link_).c_str(), printable(names_.lock_path).c_str(), wait_seconds_,
                  dead_process_hint(names_.lock_path, link_, file_system_).c_str());
    }
    if (waited >= kWaitNoticeMs && !told) {
      warning("Link %s is busy; waiting up to %u s", format_address(link_).c_str(), wait_seconds_);
      told = true;
    }
    file_system_.pause(kBusyPollMs);
    waited += kBusyPollMs;
  }
  std::string host;
  std::string boot;
  if (!file_system_.host_and_boot(&host, &boot)) host.clear();
  const std::string line = busy_lock_line(platform::process_id(), host, boot) + rules_.line_end;
  platform::Error error = file_system_.write_all(lock, line.data(), line.size());
  file_system_.close(lock);
  if (error != 0) {
    fatal_error(kExitFailure, "Can't create busy lock %s: %s", printable(names_.lock_path).c_str(),
                platform::error_text(error).c_str());
  }
  const std::string problem = share(names_.lock_path, false);
  if (!problem.empty()) fatal_error(kExitFailure, "%s", problem.c_str());
}

bool OutboundDelivery::after_publish(const std::string& packet_path, std::string* error_text) {
  if (!files_.empty()) return add_attached_lines(packet_path, error_text);
  const std::string& flow = names_.flow_path;
  platform::Handle file = platform::kNoHandle;
  std::uint64_t length = 0;
  char last = '\n';
  // A file attach cut off by a power cut may have left the flow file's
  // lines under another name.
  platform::Error error = recover_flow_file(flow, rules_, file_system_);
  const bool existed = file_system_.exists(flow);
  if (error == 0) error = file_system_.open_for_append(flow, &file, &length, &last);
  if (error == 0 && !existed) {
    // The mailer, as another user, rewrites the flow file once it has
    // sent what it names.
    const std::string problem = share(flow, false);
    if (!problem.empty()) {
      file_system_.close(file);
      file_system_.remove(flow);
      *error_text = problem;
      return false;
    }
  }
  platform::Error cut = 0;
  if (error == 0) {
    std::string line = length > 0 && last != '\n' ? rules_.line_end : "";
    line += "^" + packet_path + rules_.line_end;
    error = file_system_.write_all(file, line.data(), line.size());
    if (error != 0) {
      // Synced cut back, or a power cut could bring back the part written.
      cut = file_system_.truncate(file, length);
      if (cut == 0) {
        cut = file_system_.sync_and_close(file);
      } else {
        file_system_.close(file);
      }
    } else {
      error = file_system_.sync_and_close(file);
      if (error != 0) {
        // The line may be in the file: it goes, as the packet it names will.
        platform::Handle again = platform::kNoHandle;
        std::uint64_t now_length = 0;
        cut = file_system_.open_for_append(flow, &again, &now_length, &last);
        if (cut == 0) {
          cut = file_system_.truncate(again, length);
          if (cut == 0) {
            cut = file_system_.sync_and_close(again);
          } else {
            file_system_.close(again);
          }
        }
      }
    }
  }
  if (error == 0) return true;
  *error_text = flow_write_error(flow, error, cut);
  return false;
}

bool OutboundDelivery::add_attached_lines(const std::string& packet_path, std::string* error_text) {
  std::string lines = "^" + packet_path + rules_.line_end;
  for (const AttachedFile& attached : files_) lines += attach_flow_line(attached) + rules_.line_end;
  // The new flow file is the run's own: it is shared with the mailer as a
  // flow file that the run creates is.
  std::string problem;
  const auto share_new = [this, &problem](const std::string& path) -> platform::Error {
    problem = share(path, false);
    return problem.empty() ? 0 : EPERM;
  };
  platform::Error cut = 0;
  const platform::Error error =
      add_flow_lines(names_.flow_path, lines, rules_, file_system_, &cut, share_new);
  if (error == 0) return true;
  if (!problem.empty()) {
    *error_text = problem;
    return false;
  }
  *error_text = flow_write_error(names_.flow_path, error, cut);
  return false;
}

int write_to_outbound(const Message& message, const OutboundRequest& request, std::time_t now,
                      platform::Handle input, platform::FileSystem& file_system) {
  const FtnAddress& link = message.pkt_dest;
  if (has_wildcard(link)) {
    fatal_error(kExitFailure, "Can't send to %s through an outbound: it holds a wildcard",
                format_address(link).c_str());
  }
  const platform::HostRules& rules = platform::host_rules();
  const std::string outbound = outbound_directory(request.directory, file_system);
  const std::uint16_t own_zone = request.own_zone != 0 ? request.own_zone : message.pkt_orig.zone;
  const Flavour flavour =
      choose_flavour(request.flavour_given, request.flavour, message.attributes);
  const OutboundNames names = outbound_names(outbound, own_zone, link, flavour, rules);
  const std::string record_path = request.record_path.empty()
                                      ? join_directory(outbound, kSerialRecordName, rules)
                                      : request.record_path;
  OutboundDelivery delivery(names, link, flavour, record_path, file_system, request.wait_seconds);
  delivery.attach(request.files);
  delivery.make_directories();
  // The system that packs a netmail for a link says so in a Via line.
  Message packed = message;
  if (!is_echomail(packed)) packed.via_line = format_via_line(message.pkt_orig, now);
  return write_packet(packed, names.directory, record_path, now, input, file_system,
                      request.body_conversion, &delivery, request.wait_seconds);
}

}  // namespace corvane

#include "outbound/outbound.h"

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

Flavour choose_flavour(bool given, Flavour flavour, std::uint16_t attributes) {
  if (given) return flavour;
  return (attributes & kAttrCrash) != 0 ? Flavour::kCrash : Flavour::kNormal;
}

OutboundNames outbound_names(const std::string& outbound, std::uint16_t own_zone,
                             const FtnAddress& link, Flavour flavour,
                             const platform::HostRules& rules) {
  OutboundNames names;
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
                                   platform::FileSystem& file_system)
    : names_(names),
      link_(link),
      flavour_(flavour),
      record_path_(record_path),
      file_system_(file_system),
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
  // removes it. An error leaves nothing to do.
  file_system_.sync_directory(names_.directory);
}

void OutboundDelivery::make_directory(const std::string& path, const std::string& parent) {
  platform::Error error = file_system_.make_directory(path);
  if (error == EEXIST && file_system_.is_directory(path)) return;
  if (error == 0) error = file_system_.sync_directory(parent);
  if (error != 0) {
    fatal_error(kExitFailure, "Can't create directory %s: %s", printable(path).c_str(),
                platform::error_text(error).c_str());
  }
}

void OutboundDelivery::make_directories() {
  make_directory(names_.zone_directory, parent_directory(names_.zone_directory, rules_));
  if (!names_.point_directory.empty()) {
    make_directory(names_.point_directory, names_.zone_directory);
  }
}

std::string OutboundDelivery::summary() const {
  return "Flow file: " + names_.flow_path + " (" + flavour_name(flavour_) + ")\n" +
         attach_summary(files_);
}

bool OutboundDelivery::remove_lock_left_before_boot() {
  const std::string& path = names_.lock_path;
  if (!left_before_boot(path, file_system_)) return false;
  platform::Error error;
  {
    // Another run that found the same lock may have removed it and taken
    // the link since: the lock is judged again under the record's lock,
    // which every run takes for this, so that none removes another's new
    // lock. A record that cannot be used leaves only the moment between
    // the judgement and the removal.
    RecordLock record(file_system_);
    if (record.take(record_path_) == EWOULDBLOCK) return false;
    if (!left_before_boot(path, file_system_)) return false;
    error = file_system_.remove(path);
    // Without the sync, a power cut could bring the lock back; it would
    // then be found again.
    if (error == 0) file_system_.sync_directory(names_.directory);
  }
  if (error == ENOENT) return true;  // the mailer removed it meanwhile
  if (error != 0) {
    fatal_error(kExitFailure, "Can't remove busy lock %s left from before this system started: %s",
                printable(path).c_str(), platform::error_text(error).c_str());
  }
  warning("Removed busy lock %s left from before this system started", printable(path).c_str());
  return true;
}

void OutboundDelivery::before_publish() {
  platform::Handle lock = platform::kNoHandle;
  bool first_try = true;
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
    if (first_try && remove_lock_left_before_boot()) {
      first_try = false;
      continue;
    }
    first_try = false;
    if (waited >= kBusyWaitMs) {
      fatal_error(kExitFailure, "Link %s is busy: %s stayed for %u seconds%s",
                  format_address(link_).c_str(), printable(names_.lock_path).c_str(),
                  kBusyWaitMs / 1000,
                  dead_process_hint(names_.lock_path, link_, file_system_).c_str());
    }
    file_system_.pause(kBusyPollMs);
    waited += kBusyPollMs;
  }
  const std::string line = std::to_string(platform::process_id()) + rules_.line_end;
  const platform::Error error = file_system_.write_all(lock, line.data(), line.size());
  file_system_.close(lock);
  if (error != 0) {
    fatal_error(kExitFailure, "Can't create busy lock %s: %s", printable(names_.lock_path).c_str(),
                platform::error_text(error).c_str());
  }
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
  if (error == 0) error = file_system_.open_for_append(flow, &file, &length, &last);
  platform::Error cut = 0;
  if (error == 0) {
    std::string line = length > 0 && last != '\n' ? rules_.line_end : "";
    line += "^" + packet_path + rules_.line_end;
    error = file_system_.write_all(file, line.data(), line.size());
    if (error != 0) {
      cut = file_system_.truncate(file, length);
      file_system_.close(file);
    } else {
      error = file_system_.sync_and_close(file);
      if (error != 0) {
        // The line may be in the file: it goes, as the packet it names will.
        platform::Handle again = platform::kNoHandle;
        std::uint64_t now_length = 0;
        cut = file_system_.open_for_append(flow, &again, &now_length, &last);
        if (cut == 0) {
          cut = file_system_.truncate(again, length);
          file_system_.close(again);
        }
      }
    }
  }
  if (error == 0) return true;
  *error_text = "Can't write flow file " + printable(flow) + ": " + platform::error_text(error);
  if (cut != 0) *error_text += "; nor cut it back: " + platform::error_text(cut);
  return false;
}

bool OutboundDelivery::add_attached_lines(const std::string& packet_path, std::string* error_text) {
  std::string lines = "^" + packet_path + rules_.line_end;
  for (const AttachedFile& attached : files_) lines += attach_flow_line(attached) + rules_.line_end;
  platform::Error cut = 0;
  const platform::Error error = add_flow_lines(names_.flow_path, lines, rules_, file_system_, &cut);
  if (error == 0) return true;
  *error_text =
      "Can't write flow file " + printable(names_.flow_path) + ": " + platform::error_text(error);
  if (cut != 0) *error_text += "; nor cut it back: " + platform::error_text(cut);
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
  OutboundDelivery delivery(names, link, flavour, record_path, file_system);
  delivery.attach(request.files);
  delivery.make_directories();
  // The system that packs a netmail for a link says so in a Via line.
  Message packed = message;
  if (!is_echomail(packed)) packed.via_line = format_via_line(message.pkt_orig, now);
  return write_packet(packed, names.directory, record_path, now, input, file_system,
                      request.body_conversion, &delivery);
}

}  // namespace corvane

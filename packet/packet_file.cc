#include "packet/packet_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/console.h"

namespace corvane {
namespace {

// The record's content: the last serial given out, 8 upper-case hex
// digits, and a line feed. It is written whole in one call, so a run
// killed at any moment leaves either the old serial or the new one.
constexpr std::size_t kRecordSize = 9;

std::string packet_name(std::uint32_t serial) {
  char name[16];
  std::snprintf(name, sizeof name, "%08X.PKT", static_cast<unsigned>(serial));
  return name;
}

bool parse_record(const char* text, std::size_t length, std::uint32_t* serial) {
  if (length != kRecordSize || text[kRecordSize - 1] != '\n') return false;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i + 1 < kRecordSize; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  *serial = value;
  return true;
}

std::string open_problem(platform::Error error) {
  if (error == ELOOP) return "it is a symbolic link";
  if (error == EINVAL) return "it is not a regular file";
  return platform::error_text(error);
}

// The messages of a packet that cannot be created or published, and of one
// that cannot be written, synced or closed, with the system's reason: a
// missing directory, a permission, a read-only file system and a full disk
// each call for a different fix.
[[noreturn]] void fail_create(const std::string& path, platform::Error error) {
  fatal_error(kExitFailure, "Can't create packet %s: %s", printable(path).c_str(),
              platform::error_text(error).c_str());
}

[[noreturn]] void fail_write(platform::Error error) {
  fatal_error(kExitFailure, "Write error. Disk full?: %s", platform::error_text(error).c_str());
}

// How often a run tries for the record's lock while another run holds it.
// A run holds it for a few file calls, so a short poll keeps a queue of
// runs moving.
constexpr unsigned kRecordLockPollMilliseconds = 10;

// How often a run writes the record and reads it back before it takes the
// record for one that does not keep what is written.
constexpr int kRecordStoreAttempts = 3;

// Ends the run when another program holds the record's lock too long.
[[noreturn]] void record_locked(const std::string& path) {
  fatal_error(kExitTryAgain, "Serial record %s is locked by another program; try again later",
              printable(path).c_str());
}

// Whether text starts with a drive: exactly one ASCII letter and ":". "CC:"
// or "1:" is no drive; on NTFS, "CC:NAME" names a stream of the file CC.
bool starts_with_drive(const std::string& text) {
  return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':';
}

// The prefix of a Windows path that the system takes as it stands, with no
// rewriting of "/" or of "." and ".." and no length limit.
constexpr char kVerbatimPrefix[] = "\\\\?\\";
constexpr std::size_t kVerbatimPrefixSize = sizeof kVerbatimPrefix - 1;

// Whether directory is a root: a separator alone or, where drives exist,
// a drive, ":" and a separator ("C:\", the root of drive C), also in its
// verbatim form ("\\?\C:\", where only "\" separates).
bool is_root(const std::string& directory, const platform::HostRules& rules) {
  if (directory.size() == 1) return is_separator(directory[0], rules);
  if (!rules.drive_letters) return false;
  if (directory.size() == 3)
    return starts_with_drive(directory) && is_separator(directory[2], rules);
  return directory.size() == kVerbatimPrefixSize + 3 &&
         directory.compare(0, kVerbatimPrefixSize, kVerbatimPrefix) == 0 &&
         starts_with_drive(directory.substr(kVerbatimPrefixSize)) && directory.back() == '\\';
}

// Writes serial to the record at path, whose lock the caller holds, syncs
// it, and, for a new record, its directory; then reads it back. Returns
// what failed, for "Can't use serial record", or nothing, with *lost set
// when what came back is not what was written. The write and the read go
// through descriptors of their own: fusefat drops a write made through a
// descriptor that has read the file, even after a sync, and answers a
// read through that descriptor from what it wrote.
std::string store_serial(const std::string& path, std::uint32_t serial, bool record_new,
                         platform::FileSystem& file_system, const platform::HostRules& rules,
                         std::string* lost) {
  char text[kRecordSize + 1];
  std::snprintf(text, sizeof text, "%08X\n", static_cast<unsigned>(serial));
  // fusefat, with other runs at its files, can answer the read back from
  // a stale page: the record is written and read again before it counts
  // as one that does not keep what is written. The caller holds its lock,
  // so nothing else writes it meanwhile.
  for (int attempt = 1;; ++attempt) {
    platform::Handle file = platform::kNoHandle;
    platform::Error error = file_system.open_record(path, &file);
    if (error != 0) return "Can't open it again: " + open_problem(error);
    error = file_system.write_record(file, text, kRecordSize);
    if (error != 0) {
      file_system.close(file);
      return "Can't write it: " + platform::error_text(error);
    }
    // A serial that a power cut takes back would be given out again once
    // the clock is set back to it (a board without a real-time clock).
    error = file_system.sync(file);
    file_system.close(file);
    // The entry of a new record is durable only once its directory is
    // synced; a record that had a serial was made by a run that did so.
    if (error == 0 && record_new) {
      error = file_system.sync_directory(parent_directory(path, rules));
    }
    if (error != 0) return "Can't sync it: " + platform::error_text(error);
    error = file_system.open_record(path, &file);
    if (error != 0) return "Can't open it again: " + open_problem(error);
    char back[kRecordSize + 1];
    std::size_t length = 0;
    error = file_system.read_record(file, back, sizeof back, &length);
    file_system.close(file);
    if (error != 0) return "Can't read it back: " + platform::error_text(error);
    if (length == kRecordSize && std::memcmp(back, text, kRecordSize) == 0) return "";
    if (attempt < kRecordStoreAttempts) {
      file_system.pause(kRecordLockPollMilliseconds);
      continue;
    }
    std::uint32_t kept = 0;
    const std::string written(text, kRecordSize - 1);
    *lost = parse_record(back, length, &kept)
                ? "it gave back " + std::string(back, kRecordSize - 1) + " for " + written
                : "it gave back no serial for " + written;
    return "";
  }
}

}  // namespace

bool is_separator(char c, const platform::HostRules& rules) {
  return std::strchr(rules.separators, c) != nullptr;
}

std::size_t last_separator(const std::string& path, const platform::HostRules& rules) {
  std::size_t last = std::string::npos;
  for (std::size_t at = 0; at < path.size(); ++at) {
    const unsigned char byte = static_cast<unsigned char>(path[at]);
    if (rules.lead_byte != nullptr && rules.lead_byte(byte)) {
      ++at;  // the second byte, whatever it is
    } else if (is_separator(path[at], rules)) {
      last = at;
    }
  }
  return last;
}

bool ends_with_separator(const std::string& path, const platform::HostRules& rules) {
  return !path.empty() && last_separator(path, rules) == path.size() - 1;
}

bool is_drive(const std::string& directory, const platform::HostRules& rules) {
  return rules.drive_letters && directory.size() == 2 && starts_with_drive(directory);
}

platform::Error RecordLock::take(const std::string& path) {
  platform::Handle handle = platform::kNoHandle;
  platform::Error error = file_system_.open_record(path, &handle);
  if (error != 0) return error;
  const unsigned wait_milliseconds = wait_seconds_ * 1000u;
  for (unsigned waited = 0;; waited += kRecordLockPollMilliseconds) {
    error = file_system_.try_lock(handle);
    if (error != EWOULDBLOCK || waited >= wait_milliseconds) break;
    if (waited == kWaitNoticeMs) {
      warning("Serial record %s is locked by another program; waiting up to %u s",
              printable(path).c_str(), wait_seconds_);
    }
    file_system_.pause(kRecordLockPollMilliseconds);
  }
  if (error != 0) {
    file_system_.close(handle);
    return error;
  }
  handle_ = handle;
  return 0;
}

void RecordLock::release() {
  if (handle_ != platform::kNoHandle) file_system_.close(handle_);
  handle_ = platform::kNoHandle;
}

std::string join_directory(const std::string& directory, const std::string& name,
                           const platform::HostRules& rules) {
  if (directory.empty() || is_root(directory, rules) || is_drive(directory, rules)) {
    return directory + name;
  }
  return directory + rules.separator + name;
}

std::string parent_directory(const std::string& path, const platform::HostRules& rules) {
  const std::size_t separator = last_separator(path, rules);
  const std::size_t at = separator == std::string::npos ? 0 : separator + 1;
  if (at == 0) {
    // "C:NAME" is in drive C's current directory.
    return rules.drive_letters && starts_with_drive(path) ? path.substr(0, 2) : "";
  }
  const std::string parent = path.substr(0, at - 1);
  if (parent.empty() || is_drive(parent, rules) || is_root(path.substr(0, at), rules)) {
    return path.substr(0, at);
  }
  return parent;
}

void strip_trailing_separator(std::string* directory, const platform::HostRules& rules) {
  if (directory->empty() || is_root(*directory, rules)) return;
  if (ends_with_separator(*directory, rules)) directory->pop_back();
}

bool names_device(const std::string& directory, const platform::HostRules& rules) {
  if (!rules.device_names) return false;
  std::string last = directory;
  const std::string::size_type separator = last_separator(last, rules);
  if (separator != std::string::npos) {
    last.erase(0, separator + 1);
  } else if (rules.drive_letters && starts_with_drive(last)) {
    last.erase(0, 2);  // "D:NUL": NUL in drive D's current directory
  }
  // The system drops trailing dots and blanks, and a device name may end
  // in ":" ("COM1:"); what follows the first dot is an extension.
  while (!last.empty() && (last.back() == '.' || last.back() == ' ' || last.back() == ':')) {
    last.pop_back();
  }
  last = last.substr(0, last.find('.'));
  while (!last.empty() && last.back() == ' ') last.pop_back();
  for (char& c : last) c = ascii_upper(c);
  if (last == "CON" || last == "NUL" || last == "AUX" || last == "PRN") return true;
  return last.size() == 4 && (last.compare(0, 3, "COM") == 0 || last.compare(0, 3, "LPT") == 0) &&
         last[3] >= '1' && last[3] <= '9';
}

PacketFile::PacketFile(const std::string& directory, const std::string& record_path,
                       std::uint32_t clock_serial, platform::FileSystem& file_system,
                       unsigned wait_seconds, PublishSteps* steps)
    : file_system_(file_system),
      wait_seconds_(wait_seconds),
      rules_(platform::host_rules()),
      directory_(directory),
      record_path_(record_path.empty() ? join_directory(directory, kSerialRecordName, rules_)
                                       : record_path) {
  std::string problem;
  RecordLock record(file_system_, wait_seconds_);
  serial_ = clock_serial;
  bool record_read = false;
  bool record_new = false;
  platform::Error error = record.take(record_path_);
  if (error == EWOULDBLOCK) {
    // The serial it holds cannot be known: the clock's could repeat one.
    record_locked(record_path_);
  } else if (error != 0) {
    problem = open_problem(error);
  } else {
    char text[kRecordSize + 1];
    std::size_t length = 0;
    error = file_system_.read_record(record.handle(), text, sizeof text, &length);
    std::uint32_t last = 0;
    if (error != 0) {
      problem = "Can't read it: " + platform::error_text(error);
    } else if (length == 0) {
      record_read = true;  // new: no serial given out yet
      record_new = true;
    } else if (!parse_record(text, length, &last)) {
      record_read = true;
      problem = "it holds no serial";
    } else if (last == UINT32_MAX) {
      record.release();
      fatal_error(kExitFailure,
                  "Serial record %s holds the last serial there is (FFFFFFFF); remove it to "
                  "start again from the clock",
                  printable(record_path_).c_str());
    } else {
      record_read = true;
      if (last >= clock_serial) serial_ = last + 1;
    }
  }

  std::vector<std::string> taken;
  bool created = false;
  platform::Error create_error = 0;
  try {
    create_error = create_temporary(&taken);
    created = create_error == 0;
    // Each name in the way moved the serial on by one second, so the date
    // does the same; a record ahead of the clock does not move it.
    date_serial_ = clock_serial + static_cast<std::uint32_t>(taken.size());
    std::string lost;
    // Before the first serial goes in, so that no serial is given out
    // through a record the steps refuse.
    std::string refused;
    if (created && record_new && steps != nullptr) refused = steps->record_made(record_path_);
    if (created && record_read && refused.empty()) {
      const std::string stored =
          store_serial(record_path_, serial_, record_new, file_system_, rules_, &lost);
      if (!stored.empty()) problem = stored;
    }
    // Nothing is written to the console under the lock: a run whose
    // standard error is a full pipe must not hold up the other runs.
    record.release();
    if (!refused.empty()) fatal_error(kExitFailure, "%s", refused.c_str());
    // A run that cannot create its packet has no word on the record.
    if (created && !problem.empty()) {
      warning("Can't use serial record %s: %s", printable(record_path_).c_str(), problem.c_str());
    }
    for (const std::string& path : taken) {
      warning("%s exists; trying next name", printable(path).c_str());
    }
    if (!lost.empty()) {
      fatal_error(kExitFailure,
                  "Serial record %s does not keep what is written: %s; nothing is posted with a "
                  "serial that may have been given out before",
                  printable(record_path_).c_str(), lost.c_str());
    }
  } catch (...) {
    // No destructor runs for an object whose constructor throws: the
    // temporary file and its interrupt cleanup, which names a member, go
    // here.
    discard();
    throw;
  }
  if (!created) fail_create(path_, create_error);
}

platform::Error PacketFile::create_temporary(std::vector<std::string>* taken) {
  for (;;) {
    const std::string name = packet_name(serial_);
    path_ = join_directory(directory_, name, rules_);
    if (!file_system_.exists(path_)) {
      temp_path_ = join_directory(directory_, "." + name + ".tmp", rules_);
      platform::InterruptHold hold;
      const platform::Error error = file_system_.create_exclusive(temp_path_, &file_);
      if (error == 0) {
        temp_created_ = true;
        platform::set_interrupt_cleanup(temp_path_.c_str());
        // A run that held this serial may have published it just now.
        if (!file_system_.exists(path_)) return 0;
        discard();
      } else if (error != EEXIST) {
        file_ = platform::kNoHandle;
        return error;
      }
    }
    taken->push_back(path_);
    if (serial_ == UINT32_MAX) return EEXIST;  // every name from the serial on is taken
    ++serial_;
  }
}

PacketFile::~PacketFile() {
  if (!published_) discard();
}

void PacketFile::discard() {
  platform::InterruptHold hold;
  if (file_ != platform::kNoHandle) {
    file_system_.close(file_);
    file_ = platform::kNoHandle;
  }
  if (temp_created_) {
    file_system_.remove(temp_path_);
    platform::set_interrupt_cleanup(nullptr);
    temp_created_ = false;
  }
}

void PacketFile::write(const void* data, std::size_t size) {
  const platform::Error error = file_system_.write_all(file_, data, size);
  if (error != 0) fail_write(error);
}

void PacketFile::publish(PublishSteps* steps) {
  if (steps != nullptr) steps->packet_written(temp_path_);
  const platform::Handle file = file_;
  file_ = platform::kNoHandle;
  const platform::Error close_error = file_system_.sync_and_close(file);
  if (close_error != 0) fail_write(close_error);
  if (steps != nullptr) steps->before_publish();
  platform::Error temp_left = 0;
  platform::Error error;
  {
    platform::InterruptHold hold;
    error = file_system_.publish(temp_path_, path_, &temp_left);
    if (error == 0) complete_publish(steps, temp_left);
  }
  if (error == ENOTSUP) error = publish_by_rename(steps);
  // The destructor removes the temporary file.
  if (error != 0) fail_create(path_, error);
  // The packet is complete and in place; syncing the directory only makes
  // its name durable. The messages say so, so that a caller that retries on
  // failure knows the message was posted. With steps the directory was
  // synced before they ran, and they make what they add durable.
  const platform::Error sync_error =
      steps != nullptr ? steps_sync_error_ : file_system_.sync_directory(directory_);
  if (temp_left != 0) {
    fatal_error(kExitFailure,
                "Packet %s is complete, but its temporary name %s could not be removed: %s",
                printable(path_).c_str(), printable(temp_path_).c_str(),
                platform::error_text(temp_left).c_str());
  }
  if (sync_error != 0) {
    fatal_error(kExitFailure, "Packet %s is complete, but its directory could not be synced: %s",
                printable(path_).c_str(), platform::error_text(sync_error).c_str());
  }
}

platform::Error PacketFile::publish_by_rename(PublishSteps* steps) {
  // The lock is waited for before the interrupt hold, so that an interrupt
  // still ends a run that waits.
  RecordLock record(file_system_, wait_seconds_);
  const platform::Error lock_error = record.take(record_path_);
  if (lock_error == EWOULDBLOCK) record_locked(record_path_);
  // A record that cannot be used was told of when the serial was chosen;
  // the run goes on without it, as it did then.
  platform::InterruptHold hold;
  if (file_system_.exists(path_)) return EEXIST;
  const platform::Error error = file_system_.rename_replacing(temp_path_, path_);
  if (error == 0) complete_publish(steps, 0);
  return error;
}

void PacketFile::complete_publish(PublishSteps* steps, platform::Error temp_left) {
  if (steps != nullptr) {
    // The packet's new name must be durable before a line that names it
    // is: after a power cut, a flow line naming a packet that is not there
    // would be worse than a packet that no flow line names. A failure here
    // is reported once the flow line is written.
    steps_sync_error_ = file_system_.sync_directory(directory_);
    std::string steps_error;
    if (!steps->after_publish(path_, &steps_error)) {
      // Both names go: the packet was never handed over.
      file_system_.remove(path_);
      if (temp_left != 0) file_system_.remove(temp_path_);
      temp_created_ = false;
      platform::set_interrupt_cleanup(nullptr);
      fatal_error(kExitFailure, "%s", steps_error.c_str());
    }
  }
  mark_published();
}

void PacketFile::mark_published() {
  // The message is posted: a run ended by an interrupt from here on would
  // look failed to a caller, which would post it again. The run finishes
  // instead. The temporary name, if the link path left it, is a second
  // name of the complete packet and stays.
  temp_created_ = false;
  published_ = true;
  platform::set_interrupt_cleanup(nullptr);
  platform::ignore_interrupts_from_now();
}

}  // namespace corvane

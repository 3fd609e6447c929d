// The packet file on disk: its name, its serial, its temporary twin and its
// publication.
//
// A packet is named by its serial, "%08X.PKT" (8 upper-case hex digits). The
// serial is the clock's second when no earlier run sharing the serial
// record used it, else the next unused one: the serial record, by default
// a hidden file named kSerialRecordName in the packet directory, holds the
// last serial given out, read and updated under a lock held only while
// the serial is chosen. Every directory that one tosser reads (an inbound
// and a staging folder moved into it) shares one record, so that a serial
// is never given twice there. A serial once recorded is never given again
// while the record exists, however far ahead of the clock it is; the last
// serial there is, FFFFFFFF, ends every later run until the record is
// removed. Every serial given out is synced to the record before the
// packet is written (and the record's directory with it when the record
// was new), so that neither a power cut nor a clock set back after one
// can hand it out again. The new serial is written through a descriptor
// of its own and read back through another: some file systems (fusefat)
// drop a write made through a descriptor that has read the file, and may
// answer a read from a stale page. A record that does not give back what
// was written, at each of three writes and reads in a row, ends the
// run, since the serial it holds may have been given out before.
//
// A record that cannot be used (it cannot be opened, locked, written or
// synced, is not a regular file or holds garbage) never stops a post: the
// run takes the clock's serial and warns once, and garbage is overwritten.
// A record locked by another program for the whole wait (-K,
// kDefaultWaitSeconds unless given) ends the run with kExitTryAgain
// instead, since the serial it holds cannot be known. Whatever the record
// says, a name counts as taken when any directory entry of that name
// exists, final or temporary, and the search moves on with a warning.
//
// The packet is written under a temporary name in the same directory, "." +
// name + ".tmp", which no tosser takes for a packet, and gets its final
// name only when it is complete and synced. Until then the temporary file
// is removed on every way out: a fatal error (the destructor) and every
// interrupt the platform's cleanup covers. Only SIGKILL, a crash or a power
// loss can leave it behind; it is then safe to delete.
//
// The final name is given without ever replacing a file. Where the file
// system can neither rename exclusively nor link (FAT, SMB shares without
// Unix extensions, many FUSE file systems), the run takes the record's
// lock again, makes sure that the name is still free and renames plainly
// while it holds the lock: every other run chooses its name under that
// lock, so none can take the name in between. Another program that
// creates that very name in that instant is not kept out; its file would
// be replaced. Without a usable record the check and the rename are made
// without the lock. The record itself is never removed: a run may be
// waiting for its lock.
#ifndef PACKET_PACKET_FILE_H_
#define PACKET_PACKET_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/wait.h"
#include "platform/platform.h"

namespace corvane {

// The serial record's file name. It starts with a dot and has no packet,
// bundle or flow-file extension, so no tosser or mailer takes it.
constexpr const char kSerialRecordName[] = ".corvane-serial";

// How long a run waits before it says that it waits, in milliseconds.
constexpr unsigned kWaitNoticeMs = 1000;

// Whether c is one of rules.separators. A byte of a path is a separator
// only where a character starts: see last_separator().
bool is_separator(char c, const platform::HostRules& rules);

// The position of the last separator in path, or std::string::npos for
// none. Where rules.lead_byte is set, path is read a character at a time,
// so that the second byte of a two-byte character ("\x83\x5C", KATAKANA
// LETTER SO in code page 932) is never taken for a "\".
std::size_t last_separator(const std::string& path, const platform::HostRules& rules);

// Whether path ends in a separator, read as last_separator() reads it.
bool ends_with_separator(const std::string& path, const platform::HostRules& rules);

// Whether, where rules.drive_letters holds, directory is a drive alone:
// exactly one ASCII letter and ":" (that drive's current directory).
bool is_drive(const std::string& directory, const platform::HostRules& rules);

// directory + name, with rules.separator between them unless directory is
// empty (the current directory), a root ("/"; where rules.drive_letters
// holds, also "\", "C:\" and "\\?\C:\"), or, with drive letters, a drive
// alone: exactly one ASCII letter and ":" (a drive's current directory).
// Any other directory ending in ":" gets the separator.
std::string join_directory(const std::string& directory, const std::string& name,
                           const platform::HostRules& rules);

// The directory that holds path: everything before its last separator (any
// of rules.separators, found by last_separator()), which stays when it is
// a root's ("/", "C:\");
// empty, the current directory, when path has none.
std::string parent_directory(const std::string& path, const platform::HostRules& rules);

// Removes one trailing separator (any of rules.separators) from a packet
// directory given on the command line, unless the directory is a root: the
// separator alone, or, where rules.drive_letters holds, a drive letter, ":"
// and the separator ("C:\", also as "\\?\C:\").
void strip_trailing_separator(std::string* directory, const platform::HostRules& rules);

// Whether, where rules.device_names holds, the last component of directory
// is a reserved device name: CON, NUL, AUX, PRN, COM1 to COM9 or LPT1 to
// LPT9, in any case, with or without an extension ("NUL.txt"), ignoring
// trailing dots, blanks and a ":". Such a name opens the device in every
// directory, never a directory of that name.
bool names_device(const std::string& directory, const platform::HostRules& rules);

// The serial record's lock, held from take() until release() or the end of
// the object: for a step in a directory that a record serves that must not
// run beside another run's choice of a serial, or beside the same step of
// another run. Nothing is written to the console while it is held: a run
// whose standard error is a full pipe must not hold up the others.
class RecordLock {
 public:
  // Waits up to wait_seconds for the lock.
  explicit RecordLock(platform::FileSystem& file_system,
                      unsigned wait_seconds = kDefaultWaitSeconds)
      : file_system_(file_system), wait_seconds_(wait_seconds) {}
  ~RecordLock() { release(); }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

  // Opens the record at path, creating it, and takes its lock, trying
  // again for the wait while another holder has it; once it has waited
  // kWaitNoticeMs, it warns "Serial record %s is locked by another
  // program; waiting up to %u s", once. Returns 0;
  // open_record()'s error; try_lock()'s error other than EWOULDBLOCK; or
  // EWOULDBLOCK when the lock stayed taken. On an error nothing is held.
  // REQUIRES: nothing is held.
  platform::Error take(const std::string& path);

  // The open record while the lock is held, else platform::kNoHandle.
  platform::Handle handle() const { return handle_; }

  // Closes the record, and with it the lock; nothing when none is held.
  void release();

 private:
  platform::FileSystem& file_system_;
  unsigned wait_seconds_;
  platform::Handle handle_ = platform::kNoHandle;
};

// Steps that a caller adds around a packet's publication, to hand the
// packet to a program that takes it from there (a mailer's outbound).
class PublishSteps {
 public:
  virtual ~PublishSteps() = default;

  // The lines, each ending in "\n", that the console summary adds.
  virtual std::string summary() const = 0;

  // Runs when the serial record at record_path is found new (empty), under
  // its lock, before the first serial is written to it: it may give the
  // record the group and modes that the other posting users need. Returns
  // a one-line message when the record must not be used, else empty; the
  // run then ends with it and posts nothing.
  virtual std::string record_made(const std::string& record_path) {
    (void)record_path;
    return "";
  }

  // Runs when the packet is written whole under its temporary name
  // temp_path, before it is synced: it may give the file the group and
  // modes its reader needs. May end the run through fatal_error(); the
  // temporary file is then removed.
  virtual void packet_written(const std::string& temp_path) { (void)temp_path; }

  // Runs when the packet is complete and synced under its temporary name,
  // before it gets its final name. May end the run through fatal_error();
  // the temporary file is then removed.
  virtual void before_publish() = 0;

  // Runs with interrupts held, just after the packet got its final name
  // packet_path. Returns false with *error set to a one-line message when
  // the packet must not stay; publish() then removes it and ends the run
  // with that message. Must not end the run itself.
  virtual bool after_publish(const std::string& packet_path, std::string* error) = 0;
};

class PacketFile {
 public:
  // Chooses the serial from clock_serial and the serial record at
  // record_path (empty: kSerialRecordName in directory), finds the first
  // free name from it on, warning "%s exists; trying next name" for each
  // taken one, and creates its temporary file exclusively with mode 0666
  // less the umask. file_system is used for every file call. Ends the run,
  // leaving nothing behind, with:
  // - "Serial record %s is locked by another program; try again later"
  //   when the record's lock cannot be had within wait_seconds, with
  //   status kExitTryAgain;
  // - "Serial record %s does not keep what is written: %s; nothing is
  //   posted with a serial that may have been given out before" when the
  //   serial written cannot be read back, written and read again up to
  //   three times in all;
  // - "Serial record %s holds the last serial there is (FFFFFFFF); remove
  //   it to start again from the clock";
  // - "Can't create packet %s: %s" (the path, the system's reason) when the
  //   file cannot be created;
  // - the message of steps->record_made(), when there are steps and the
  //   record is new.
  PacketFile(const std::string& directory, const std::string& record_path,
             std::uint32_t clock_serial,
             platform::FileSystem& file_system = platform::host_file_system(),
             unsigned wait_seconds = kDefaultWaitSeconds, PublishSteps* steps = nullptr);

  // Removes the temporary file unless the packet was published.
  ~PacketFile();

  PacketFile(const PacketFile&) = delete;
  PacketFile& operator=(const PacketFile&) = delete;

  // The serial of the chosen name and the packet's final path.
  std::uint32_t serial() const { return serial_; }
  // The time the packet is dated with: clock_serial plus one second for
  // each name found taken. It differs from serial() when the record is
  // ahead of the clock, and never lies ahead of the clock by more than the
  // names in the way.
  std::uint32_t date_serial() const { return date_serial_; }
  // The serial record used, kept or chosen by default.
  const std::string& record_path() const { return record_path_; }
  const std::string& path() const { return path_; }

  // Writes all size bytes or ends the run with "Write error. Disk full?: %s"
  // (the system's reason).
  void write(const void* data, std::size_t size);

  // Syncs and closes the file, gives it its final name without ever
  // replacing an existing file, and syncs the directory.
  // - The file's sync or close fails: "Write error. Disk full?: %s".
  // - The final name cannot be given: "Can't create packet %s: %s" ("File
  //   exists" when another entry took it meanwhile).
  // - Where only a plain rename can give the name, and the record's lock
  //   is not had within the wait: the run ends as it would have when the
  //   serial was chosen.
  // In both cases the temporary file is removed and nothing is left.
  // - The packet is in place under its final name, but the temporary name
  //   could not be removed, or the directory could not be synced: the run
  //   ends with a message that names the complete packet, which stays.
  // Every failure ends the run with status 254, but for a lock that stayed
  // taken (kExitTryAgain).
  // With steps, publish() runs steps->packet_written() before the sync,
  // steps->before_publish() before the final name is given and
  // steps->after_publish() right after it and the directory's sync; the
  // packet counts as published only once after_publish() succeeded, and
  // what the steps add to the directory is theirs to make durable.
  void publish(PublishSteps* steps = nullptr);

 private:
  // Finds the first free name from serial_ on and creates its temporary
  // file; adds each taken name's path to *taken. Returns 0, or the error of
  // the creation (EEXIST when every name up to the last serial is taken).
  platform::Error create_temporary(std::vector<std::string>* taken);
  // Gives the final name by a plain rename, under the record's lock, once
  // the name is found free: 0, EEXIST when it is taken, or the rename's
  // error.
  platform::Error publish_by_rename(PublishSteps* steps);
  // Runs steps->after_publish(), when there are steps, once the final name
  // is given and its directory synced, and marks the packet as published;
  // when the steps fail, removes the packet and ends the run.
  // REQUIRES: an InterruptHold is alive.
  void complete_publish(PublishSteps* steps, platform::Error temp_left);
  // Marks the packet as published and lets no interrupt end the run.
  // REQUIRES: an InterruptHold is alive.
  void mark_published();
  void discard();

  platform::FileSystem& file_system_;
  unsigned wait_seconds_;
  const platform::HostRules& rules_;
  std::string directory_;
  std::string record_path_;
  std::string path_;
  std::string temp_path_;
  std::uint32_t serial_ = 0;
  std::uint32_t date_serial_ = 0;
  platform::Error steps_sync_error_ = 0;  // the directory's sync before the steps ran
  platform::Handle file_ = platform::kNoHandle;
  bool temp_created_ = false;
  bool published_ = false;
};

}  // namespace corvane

#endif  // PACKET_PACKET_FILE_H_

// The packet file on disk: its name, its serial, its temporary twin and its
// publication.
//
// A packet is named by its serial, "%08X.PKT" (8 upper-case hex digits). The
// serial is the clock's second when no earlier run into the same directory
// used it, else the next unused one: the serial record, a hidden file named
// kSerialRecordName in the packet directory, holds the last serial given
// out there, read and updated under a lock held only while the serial is
// chosen. A record that cannot be used (it cannot be opened or written, is
// not a regular file, holds garbage or a serial more than a day ahead of
// the clock) never stops a post: the run takes the clock's serial and warns
// once. Whatever the record says, a name counts as taken when any directory
// entry of that name exists, final or temporary, and the search moves on
// with a warning.
//
// The packet is written under a temporary name in the same directory, "." +
// name + ".tmp", which no tosser takes for a packet, and gets its final
// name only when it is complete and synced. Until then the temporary file
// is removed on every way out: a fatal error (the destructor) and every
// interrupt the platform's cleanup covers. Only SIGKILL, a crash or a power
// loss can leave it behind; it is then safe to delete.
#ifndef PACKET_PACKET_FILE_H_
#define PACKET_PACKET_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace corvane {

// The serial record's file name. It starts with a dot and has no packet,
// bundle or flow-file extension, so no tosser or mailer takes it.
constexpr const char kSerialRecordName[] = ".corvane-serial";

// How far ahead of the clock a recorded serial may be and still be used.
constexpr std::uint32_t kSerialRecordMaxAhead = 24 * 60 * 60;

// directory + name, with rules.separator between them unless directory is
// empty (the current directory), a root ("/"; where rules.drive_letters
// holds, also "\", "C:\" and "\\?\C:\"), or, with drive letters, a drive
// alone: exactly one ASCII letter and ":" (a drive's current directory).
// Any other directory ending in ":" gets the separator.
std::string join_directory(const std::string& directory, const std::string& name,
                           const platform::HostRules& rules);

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

class PacketFile {
 public:
  // Chooses the serial from clock_serial and the serial record, finds the
  // first free name from it on, warning "%s exists; trying next name" for
  // each taken one, and creates its temporary file exclusively with mode
  // 0666 less the umask. Ends the run with "Can't create packet %s" when the
  // file cannot be created. file_system is used for every file call.
  PacketFile(const std::string& directory, std::uint32_t clock_serial,
             platform::FileSystem& file_system = platform::host_file_system());

  // Removes the temporary file unless the packet was published.
  ~PacketFile();

  PacketFile(const PacketFile&) = delete;
  PacketFile& operator=(const PacketFile&) = delete;

  // The serial of the chosen name and the packet's final path.
  std::uint32_t serial() const { return serial_; }
  const std::string& path() const { return path_; }

  // Writes all size bytes or ends the run with "Write error. Disk full?".
  void write(const void* data, std::size_t size);

  // Syncs and closes the file, gives it its final name without ever
  // replacing an existing file, and syncs the directory.
  // - The file's sync or close fails: "Write error. Disk full?".
  // - The final name cannot be given (another entry took it meanwhile):
  //   "Can't create packet %s".
  // In both cases the temporary file is removed and nothing is left.
  // - The packet is in place under its final name, but the temporary name
  //   could not be removed, or the directory could not be synced: the run
  //   ends with a message that names the complete packet, which stays.
  // Every failure ends the run with status 254.
  void publish();

 private:
  void choose_serial(std::uint32_t clock_serial, std::string* record_problem);
  // Finds the first free name from serial_ on and creates its temporary
  // file; adds each taken name's path to *taken. False when the file
  // cannot be created.
  bool create_temporary(std::vector<std::string>* taken);
  void discard();

  platform::FileSystem& file_system_;
  const platform::HostRules& rules_;
  std::string directory_;
  std::string path_;
  std::string temp_path_;
  std::uint32_t serial_ = 0;
  platform::Handle file_ = platform::kNoHandle;
  bool temp_created_ = false;
  bool published_ = false;
};

}  // namespace corvane

#endif  // PACKET_PACKET_FILE_H_

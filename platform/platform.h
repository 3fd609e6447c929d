// The operating system as one run meets it: the host's rules for command
// lines and directories, standard input, local time, the interrupt cleanup
// and the file-system calls that write and publish a packet and keep the
// serial record.
//
// Everything outside platform/ is portable C++ and reaches the system only
// through this header. One implementation is built per target: posix.cc or
// windows.cc. Operating-system #if belongs in those files alone.
//
// Errors are errno values (the Windows implementation maps its system
// errors to the nearest one), 0 meaning success, so that one message text
// serves every platform.
#ifndef PLATFORM_PLATFORM_H_
#define PLATFORM_PLATFORM_H_

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace platform {

using Error = int;

// One argument of a command line that the host has in wide form
// (Windows), beside the narrow form that argv holds.
struct WideArgument {
  std::string utf8;            // the argument in UTF-8
  bool utf8_exact = true;      // false: it holds a lone surrogate, and utf8 a lossy form
  std::uint32_t unmapped = 0;  // the first character argv's form has no place for; 0: none
};

// The text of an error, as strerror() gives it.
std::string error_text(Error error);

// An open file: a descriptor on POSIX, a HANDLE on Windows.
using Handle = std::intptr_t;
constexpr Handle kNoHandle = -1;

// How the host writes command lines and directories.
struct HostRules {
  const char* option_chars;  // what starts an option on the command line
  const char* separators;    // every directory separator accepted
  char separator;            // the separator put between a directory and a name
  bool drive_letters;        // "C:" names the current directory of a drive
  bool device_names;         // "NUL", "CON" and the like name devices in every directory

  // How a line ends in a text file that other programs read (a flow file).
  const char* line_end = "\n";

  // Whether a byte starts a two-byte character of the narrow encoding that
  // paths are given in (the ANSI code page of a Japanese, Chinese or Korean
  // Windows), whose second byte may be any of the separators' bytes: "\"
  // is the second byte of several characters there. nullptr: every byte
  // below 0x80 is a character of its own.
  bool (*lead_byte)(unsigned char byte) = nullptr;
};

// POSIX: "-", "/", '/', no drives, no device names, "\n", no lead bytes.
// Windows: "-/", "\\/", '\\', drives and device names, "\r\n", and the
// ANSI code page's lead bytes.
const HostRules& host_rules();

// Writes text, the diagnostics or the summary, to standard error. On
// Windows, when standard error is a console, text is read as the ANSI code
// page's and shown by its characters (WriteConsoleW), whatever the
// console's own code page, each "\n" as a line end; else, and on POSIX,
// its bytes are written as they are. Errors are not reported: there is no
// one left to tell.
void write_standard_error(const std::string& text);

// One piece of a text for standard error: its bytes, and, when the run
// knows which set they are in and it is not the system's own (a text
// given in the -E set), the same characters in UTF-8.
struct ShownPiece {
  std::string bytes;
  std::optional<std::string> utf8;
};

// Writes the pieces as one text, as write_standard_error() above, except
// that at a Windows console a piece with a UTF-8 form is shown from that.
// Redirected, and on POSIX, the pieces' bytes are written one after the
// other, exactly.
void write_standard_error(const std::vector<ShownPiece>& text);

// Standard input, read as bytes with no translation of any kind.
Handle standard_input();

// Reads up to size bytes from input into buffer. Returns the count, 0 at
// the end of the input, or -1 with *error set. An interrupted read is
// retried; on an input set non-blocking it waits until data or the end
// arrives, so a slow writer is never taken for an error.
long read_input(Handle input, char* buffer, std::size_t size, Error* error);

// Opens the existing file path for reading with read_input(), shared with
// other readers and writers; close it with close_input(). A directory
// opens on POSIX and then fails to read (EISDIR); Windows refuses to open
// it.
Error open_input(const std::string& path, Handle* file);
void close_input(Handle file);

// Opens the existing path for reading without waiting for anything (a
// FIFO without a writer, a device) and closes it again: 0 when it is a
// regular file that the run may read, EISDIR for a directory, EINVAL for
// a file of any other kind, else the open's error (ENOENT, EACCES, ...).
// A symbolic link is followed: it names the file it points to.
Error check_regular_file(const std::string& path);

// The local broken-down time of when, under the host's time-zone rules;
// false when it cannot be converted.
bool local_time(std::time_t when, std::tm* local);

// The value of TZ when the host's time functions cannot take it (the
// Windows C runtime knows no zone names such as "Europe/Moscow", and would
// take one for UTC); local_time() then follows the system's own zone. ""
// when TZ is unset, empty or understood (always on POSIX). Call it once,
// before the first local_time().
std::string time_zone_not_understood();

// While an InterruptHold lives, an interrupt (a signal on POSIX, a console
// control event on Windows) that would end the process waits; it takes
// effect when the last hold ends. Holds nest.
class InterruptHold {
 public:
  InterruptHold();
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;
};

// From now on an interrupt no longer ends the process: the run has done
// what it was for, and it finishes with its own status. An interrupt that
// is waiting on a hold is dropped too. There is no way back.
void ignore_interrupts_from_now();

// The files an interrupt removes, one of each kind: the packet's
// temporary file, and a mailer's busy lock that this run made.
enum class CleanupSlot { kPacket, kLock };

// Names the file of slot that an interrupt removes before it ends the
// process, or nullptr for none; the packet's file goes first, then the
// lock. The string must outlive the registration.
// REQUIRES: an InterruptHold is alive, so that the cleanup never sees half
// a change.
void set_interrupt_cleanup(const char* path, CleanupSlot slot = CleanupSlot::kPacket);

// The id of this process, as a mailer's busy lock holds it.
long process_id();

// Sets *host to this machine's name and *boot to an id of its current
// start, both of letters, digits, "-", "." and "_" only: on Linux, the
// kernel's boot id (its first 12 hex digits); on Windows, the start's time
// in units of 16 seconds, worked out from the clock and the tick count.
// False, and neither set, when either cannot be had.
bool host_and_boot(std::string* host, std::string* boot);

// The name of the group with the id group, or the id in decimal when it
// has none.
std::string group_name(long group);

// Whether a process with the id pid runs on this machine. False only when
// the system says that no process has that id (POSIX kill(pid, 0) fails
// with ESRCH; Windows OpenProcess() with ERROR_INVALID_PARAMETER), and for
// an id that no process can have (0 or below, or beyond the system's ids).
// A process of another user runs; so does one the system cannot tell of.
bool process_runs(long pid);

// Sets *absolute to path made absolute against the current directory (on
// Windows, against the drive's, "\\" and "/" both separators); empty means
// the current directory. "." and ".." components are taken as names: "."
// goes, ".." takes the component before it with it, and repeated
// separators become one, so the last component names the directory
// itself. Nothing else is resolved: no link is followed. Returns the
// error when the current directory cannot be read.
Error absolute_path(const std::string& path, std::string* absolute);

// Suspends the calling thread for about milliseconds (at least that long,
// give or take the system's timer resolution).
void sleep_milliseconds(unsigned milliseconds);

// What a run knows of a file: enough to tell it from any other file (a
// busy lock judged stale, and the one found later), and its group and
// permission bits, so that a new file can be given those of an outbound.
struct FileStatus {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // nanoseconds since 1970
  long group = -1;               // the group id; -1 where the system has none
  unsigned mode = 0;             // permission bits with set-ID and sticky bits (07777); 0 where
                                 // the system has none
  bool regular = false;
  bool directory = false;
};

// The file-system calls of a run. An interface, so that tests can put an
// implementation in its place that fails a chosen call.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Whether a directory entry named path exists; a symbolic link counts,
  // whatever it points to.
  virtual bool exists(const std::string& path) = 0;

  // Creates path exclusively for writing, mode 0666 less the umask, and
  // sets *file. EEXIST when the name is taken. The handle is never that of
  // a standard stream, even when the tool started with one closed.
  virtual Error create_exclusive(const std::string& path, Handle* file) = 0;

  // Writes all size bytes, retrying short and interrupted writes.
  virtual Error write_all(Handle file, const void* data, std::size_t size) = 0;

  // Flushes file to stable storage and closes it. The handle is closed
  // whatever the result.
  virtual Error sync_and_close(Handle file) = 0;

  // Closes file without a sync; errors are ignored.
  virtual void close(Handle file) = 0;

  // Removes the directory entry path.
  virtual Error remove(const std::string& path) = 0;

  // Gives the file named from the name to, never replacing an existing
  // file: EEXIST when to exists. Where the file system cannot rename
  // without replacing, a hard link makes the new name and the old one is
  // then removed; if that removal fails, *from_left is set to its error:
  // the file is published, but still has its old name too. Otherwise
  // *from_left is 0. A link whose answer says the name is taken, but which
  // made that name for this very file (NFS retransmits a request whose
  // reply was lost), counts as made.
  // ENOTSUP, and nothing done, when the file system can do neither (FAT,
  // SMB shares without Unix extensions, many FUSE file systems): only
  // rename_replacing() can give the name there. An error that says the
  // name is taken, or that the caller may not make it (EEXIST, EACCES,
  // EROFS), is never reported as ENOTSUP.
  virtual Error publish(const std::string& from, const std::string& to, Error* from_left) = 0;

  // Renames from to to, replacing a file that has that name: a plain
  // rename, for a file system where publish() reports ENOTSUP. Whether the
  // name is free must be made sure of by the caller.
  virtual Error rename_replacing(const std::string& from, const std::string& to) = 0;

  // Makes the directory's entries durable. A directory that may be written
  // but not read (a drop box), which cannot be opened for this, counts as
  // done; so, on Windows, does one that the system or the file system
  // refuses to open or flush (FAT, some network shares). Empty means the
  // current directory.
  virtual Error sync_directory(const std::string& directory) = 0;

  // Opens the serial record at path for reading and writing, creating it
  // with mode 0666 less the umask. A symbolic link is never followed
  // (ELOOP) and only a regular file is used (EINVAL). Takes no lock.
  virtual Error open_record(const std::string& path, Handle* file) = 0;

  // One attempt at an exclusive advisory lock on the whole of file, an
  // open record: 0 when it is taken, EWOULDBLOCK when another holder has
  // it, another error when the file cannot be locked at all. Never waits.
  // The lock ends with close().
  virtual Error try_lock(Handle file) = 0;

  // Flushes file, an open record, to stable storage; it stays open.
  virtual Error sync(Handle file) = 0;

  // Sets *seconds to the time from this system's start to the last
  // modification of the file path, in whole seconds rounded down: negative
  // when the file was last changed before the system started. The start is
  // the clock's time now less the time since the start (Linux
  // CLOCK_BOOTTIME, Windows GetTickCount64() since the cold boot or, when
  // the system has woken since, the time since its last wake: a boot with
  // Fast Startup is a wake from hibernation), so a clock set forward since
  // the start moves the start with it. ENOENT when there is no such
  // file; ENOTSUP where the system does not tell the time since its start.
  virtual Error modified_since_boot(const std::string& path, std::int64_t* seconds) = 0;

  // Reads up to size bytes from the start of the existing file path into
  // buffer and sets *length to the count read; the file is shared with
  // every other opener and left as it was.
  virtual Error read_file_start(const std::string& path, char* buffer, std::size_t size,
                                std::size_t* length) = 0;

  // Whether a process with the id pid runs, as platform::process_runs()
  // says. A member, so that a test can answer for a machine of its own.
  virtual bool process_runs(long pid) { return platform::process_runs(pid); }

  // Pauses the run for about milliseconds, as sleep_milliseconds() does.
  // A member, so that a test can count the pauses of a wait instead of
  // spending them.
  virtual void pause(unsigned milliseconds) { sleep_milliseconds(milliseconds); }

  // Reads up to size bytes from the start of the record into buffer and
  // sets *length to the count read.
  virtual Error read_record(Handle file, char* buffer, std::size_t size, std::size_t* length) = 0;

  // Replaces the record's content with data[0, size), written from its
  // start in one call.
  virtual Error write_record(Handle file, const void* data, std::size_t size) = 0;

  // Whether path names a directory, a symbolic link to one included.
  virtual bool is_directory(const std::string& path) = 0;

  // Creates the directory path, mode 0777 less the umask. EEXIST when the
  // name is taken, by a directory or anything else.
  virtual Error make_directory(const std::string& path) = 0;

  // Opens path for appending, creating it with mode 0666 less the umask,
  // never truncating it. Sets *length to its size and, when that is not 0,
  // *last_byte to its last byte. A symbolic link (on Windows a reparse
  // point) is never followed (ELOOP), a FIFO is not waited on, and only a
  // regular file is used (EINVAL). Every write_all() to the handle goes to
  // the end of the file; sync_and_close() or close() ends it.
  virtual Error open_for_append(const std::string& path, Handle* file, std::uint64_t* length,
                                char* last_byte) = 0;

  // Cuts the open file back to length bytes.
  virtual Error truncate(Handle file, std::uint64_t length) = 0;

  // Sets *status from the directory entry path itself: a symbolic link is
  // never followed (it is neither regular nor a directory). On Windows
  // device and inode are the volume's serial number and the file's index
  // (on NTFS and ReFS; 0 elsewhere, where a rename may change it), and a
  // reparse point counts as a link. ENOTSUP where the system keeps no such
  // facts.
  virtual Error file_status(const std::string& path, FileStatus* status) {
    (void)path;
    (void)status;
    return ENOTSUP;
  }

  // Gives the file or directory path the group group (none when -1) and
  // then the permission bits mode (07777). A symbolic link is never
  // followed (ELOOP). ENOTSUP where the system has no such facts.
  virtual Error set_group_and_mode(const std::string& path, long group, unsigned mode) {
    (void)path;
    (void)group;
    (void)mode;
    return ENOTSUP;
  }

  // This host and this boot, as platform::host_and_boot() gives them. A
  // member, so that a test can answer for a machine of its own.
  virtual bool host_and_boot(std::string* host, std::string* boot) {
    return platform::host_and_boot(host, boot);
  }
};

// The host's file system.
FileSystem& host_file_system();

}  // namespace platform

// The program, defined in app/main.cc. The host's entry point calls it
// with the command line as narrow strings in the host's encoding: on POSIX
// (platform/posix_main.cc) as the system hands them over, with wide empty;
// on Windows (platform/windows_main.cc) each argument as the C runtime
// split the wide command line, converted to the ANSI code page with no
// "best fit" look-alikes, and wide holding one entry per argument. An
// argument whose entry names an unmapped character holds a lossy form of
// it in argv.
int program_main(int argc, char** argv, const std::vector<platform::WideArgument>& wide);

}  // namespace corvane

#endif  // PLATFORM_PLATFORM_H_

// File attaches sent through a mailer's outbound: a netmail with the File
// attribute whose subject names the files, and the flow lines that ask the
// mailer to send them with the packet.
//
// The subject names the files, separated by blanks (spaces or tabs). Each
// name may start with one flow-file prefix (FTS-5005) that says what the
// mailer does with the file once it is sent:
//   none  send it and keep it
//   "^"   send it, then delete it
//   "#"   send it, then truncate it to zero length
// The other prefixes ("~", "!", "@", "-") are refused, and so is a name
// that starts with a prefix character after its prefix: what it asks of
// the mailer cannot be told. A relative name is taken from the current
// directory.
//
// The link's inbound receives each file under its last component, so the
// packet's subject holds those, separated by one blank, as the receiving
// system finds them. A flow line is the prefix and the file's absolute
// path: on Windows in the drive ("C:\dir\name") or UNC
// ("\\server\share\name") form, never with the "\\?\" prefix, which
// mailers do not read.
#ifndef OUTBOUND_ATTACH_H_
#define OUTBOUND_ATTACH_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace corvane {

// The longest subject the packet holds, in bytes.
constexpr std::size_t kAttachSubjectMax = 71;

// One file of a file attach.
struct AttachedFile {
  char prefix = '\0';  // '\0', '^' or '#'
  std::string given;   // the name as the subject gives it, without its prefix
  std::string name;    // its last component: the name the link receives
  std::string path;    // absolute, as the flow line writes it; set by check_attached_file()
};

// Splits subject into its files: prefix, given name and name. Returns
// false with a one-line message in *error, naming the file, when the
// subject names no file ("File attach (-BF) with -L: the subject (-S)
// names no file"), for a prefix that is refused ("Can't attach %s: the
// flow prefix %c is not supported; use none, ^ or #"), for a second
// prefix ("Can't attach %s: a second flow prefix after %c; use one of
// none, ^ or #"), for a prefix alone ("Can't attach %s: no file name after
// the flow prefix %c"), for a name without a last component ("Can't
// attach %s: not a file name"), and for a second file of the same last
// component, ignoring case ("Can't attach %s: another file named %s is
// attached").
bool parse_attach_subject(const std::string& subject, const platform::HostRules& rules,
                          std::vector<AttachedFile>* files, std::string* error);

// The form of the absolute path that a flow line names: where
// rules.drive_letters holds, "\\?\C:\..." becomes "C:\..." and
// "\\?\UNC\server\share\..." becomes "\\server\share\...", and every "/"
// becomes "\"; elsewhere absolute as it stands.
std::string mailer_path(const std::string& absolute, const platform::HostRules& rules);

// Makes file->given absolute (file->path, mailer_path()'s form) and makes
// sure it is an existing regular file that the run can read, without
// waiting on a FIFO or a device. Returns false with a one-line message in
// *error: "Can't attach %s: %s" with the name as given and the reason
// ("No such file or directory", "Is a directory", "Not a regular file",
// "Permission denied", "Its path holds a line break", "this system names
// it %s" when the absolute path ends in another name than the one given,
// as Windows makes "a.txt." "a.txt", ...).
bool check_attached_file(AttachedFile* file, std::string* error);

// The packet's subject for files: their names separated by one blank.
// Returns false with "Names of the attached files too long for the subject
// (at most 71 characters): %s" when it would be longer than
// kAttachSubjectMax.
bool attach_subject(const std::vector<AttachedFile>& files, std::string* subject,
                    std::string* error);

// The flow line of file, without its line end: the prefix and file.path.
std::string attach_flow_line(const AttachedFile& file);

// Adds lines (each with its line end) to the end of the flow file at
// flow, all of them or none: the old content, a line end when it does not
// end in one, and lines are written under the name "." + the flow file's
// name + ".tmp" beside it and synced, renamed to "." + name + ".new" (a
// file of that name is always whole), the directory synced, renamed over
// the flow file, and the directory synced again. After a power cut the
// flow file holds its old lines, or those and all of lines; where a
// rename over a file is not atomic (FAT) it may be missing, and the
// ".new" file then holds them all until recover_flow_file() puts it back.
// Calls recover_flow_file() first. Returns 0 or the error of the step that
// failed; the flow file then holds its old lines, unless putting them back
// failed too, whose error is then in *restore_error (else 0). The flow
// file's mode is not kept: the new one has 0666 less the umask, and then
// what prepare, when given, makes of the ".tmp" file before it is renamed
// (an error of prepare is the step's error).
// REQUIRES: the busy lock of the flow file is held.
platform::Error add_flow_lines(
    const std::string& flow, const std::string& lines, const platform::HostRules& rules,
    platform::FileSystem& file_system, platform::Error* restore_error,
    const std::function<platform::Error(const std::string& path)>& prepare = nullptr);

// What a power cut during add_flow_lines() left: a ".tmp" file may be cut
// short and is removed; a ".new" file is whole, and becomes the flow file
// when that is missing (the rename over it was cut in its middle), else it
// is removed (cut before the rename). Then the directory is synced.
// Returns 0 or the error of the step that failed.
// REQUIRES: the busy lock of the flow file is held.
platform::Error recover_flow_file(const std::string& flow, const platform::HostRules& rules,
                                  platform::FileSystem& file_system);

// The summary's lines for files, one a file, each ending in "\n":
// "Attached: %s (%s)\n" with the path and what the mailer does with it.
std::string attach_summary(const std::vector<AttachedFile>& files);

}  // namespace corvane

#endif  // OUTBOUND_ATTACH_H_

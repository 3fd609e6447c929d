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
// flow prefix %c is not supported; use none, ^ or #"), and for a name
// without a last component ("Can't attach %s: not a file name").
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
// "Permission denied", "Its path holds a line break", ...).
bool check_attached_file(AttachedFile* file, std::string* error);

// The packet's subject for files: their names separated by one blank.
// Returns false with "Names of the attached files too long for the subject
// (at most 71 characters): %s" when it would be longer than
// kAttachSubjectMax.
bool attach_subject(const std::vector<AttachedFile>& files, std::string* subject,
                    std::string* error);

// The flow line of file, without its line end: the prefix and file.path.
std::string attach_flow_line(const AttachedFile& file);

// The summary's lines for files, one a file, each ending in "\n":
// "Attached: %s (%s)\n" with the path and what the mailer does with it.
std::string attach_summary(const std::vector<AttachedFile>& files);

}  // namespace corvane

#endif  // OUTBOUND_ATTACH_H_

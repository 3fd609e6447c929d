#include "outbound/attach.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/console.h"
#include "packet/packet_file.h"

namespace corvane {
namespace {

// The prefixes of FTS-5005 that a file attach may not use: "~" and "!"
// (skip), "@" (send as it is), "-" (another form of delete).
constexpr const char kRefusedPrefixes[] = "~!@-";
constexpr const char kTakenPrefixes[] = "^#";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_prefix(char c) {
  return c != '\0' &&
         (std::strchr(kRefusedPrefixes, c) != nullptr || std::strchr(kTakenPrefixes, c) != nullptr);
}

// The last component of name: after its last separator and, with drive
// letters, after "X:" (the current directory of a drive).
std::string last_component(const std::string& name, const platform::HostRules& rules) {
  std::size_t start = 0;
  if (rules.drive_letters && name.size() >= 2 && name[1] == ':') start = 2;
  for (std::size_t at = start; at < name.size(); ++at) {
    if (is_separator(name[at], rules)) start = at + 1;
  }
  return name.substr(start);
}

// Names compared as an inbound on a file system that ignores case would.
bool same_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

const char* what_the_mailer_does(char prefix) {
  switch (prefix) {
    case '^':
      return "deleted once sent";
    case '#':
      return "truncated once sent";
    default:
      return "kept once sent";
  }
}

}  // namespace

bool parse_attach_subject(const std::string& subject, const platform::HostRules& rules,
                          std::vector<AttachedFile>* files, std::string* error) {
  files->clear();
  for (std::size_t at = 0; at < subject.size();) {
    if (is_blank(subject[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < subject.size() && !is_blank(subject[end])) ++end;
    const std::string word = subject.substr(at, end - at);
    at = end;
    AttachedFile file;
    std::size_t name_at = 0;
    if (std::strchr(kRefusedPrefixes, word[0]) != nullptr) {
      *error = "Can't attach " + printable(word) + ": the flow prefix " + word[0] +
               " is not supported; use none, ^ or #";
      return false;
    }
    if (std::strchr(kTakenPrefixes, word[0]) != nullptr) {
      file.prefix = word[0];
      name_at = 1;
    }
    file.given = word.substr(name_at);
    file.name = last_component(file.given, rules);
    if (file.given.empty()) {
      *error =
          "Can't attach " + printable(word) + ": no file name after the flow prefix " + word[0];
      return false;
    }
    if (is_prefix(file.given[0])) {
      *error = "Can't attach " + printable(word) + ": a second flow prefix after " + word[0] +
               "; use one of none, ^ or #";
      return false;
    }
    if (file.name.empty() || file.name == "." || file.name == "..") {
      *error = "Can't attach " + printable(word) + ": not a file name";
      return false;
    }
    // The link's inbound holds one file of a name: a second would be
    // renamed or refused there, and the subject would not tell them apart.
    for (const AttachedFile& earlier : *files) {
      if (same_name(earlier.name, file.name)) {
        *error = "Can't attach " + printable(word) + ": another file named " +
                 printable(file.name) + " is attached";
        return false;
      }
    }
    files->push_back(file);
  }
  if (files->empty()) {
    *error = "File attach (-BF) with -L: the subject (-S) names no file";
    return false;
  }
  return true;
}

std::string mailer_path(const std::string& absolute, const platform::HostRules& rules) {
  if (!rules.drive_letters) return absolute;
  std::string path = absolute;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  const auto starts_with = [&path](const char* text) {
    return path.compare(0, std::strlen(text), text) == 0;
  };
  if (starts_with("\\\\?\\UNC\\")) {
    path = "\\\\" + path.substr(8);
  } else if (starts_with("\\\\?\\")) {
    path = path.substr(4);
  }
  return path;
}

bool check_attached_file(AttachedFile* file, std::string* error) {
  std::string absolute;
  platform::Error failure = platform::absolute_path(file->given, &absolute);
  std::string reason;
  if (failure == 0) {
    const platform::HostRules& rules = platform::host_rules();
    file->path = mailer_path(absolute, rules);
    const std::string sent_as = last_component(file->path, rules);
    // The mailer reads a flow line up to its line end: a path with a line
    // break would name another file.
    if (file->path.find_first_of("\r\n") != std::string::npos) {
      reason = "Its path holds a line break";
    } else if (sent_as != last_component(file->given, rules)) {
      // Windows drops a name's trailing dots: the mailer would send the
      // file under another name than the subject gives.
      reason = "this system names it " + printable(sent_as);
    } else {
      failure = platform::check_regular_file(file->path);
    }
  }
  if (failure == EINVAL) {
    reason = "Not a regular file";
  } else if (failure != 0) {
    reason = platform::error_text(failure);
  }
  if (reason.empty()) return true;
  *error = "Can't attach " + printable(file->given) + ": " + reason;
  return false;
}

bool attach_subject(const std::vector<AttachedFile>& files, std::string* subject,
                    std::string* error) {
  std::string text;
  for (const AttachedFile& file : files) {
    if (!text.empty()) text += ' ';
    text += file.name;
  }
  if (text.size() > kAttachSubjectMax) {
    *error = "Names of the attached files too long for the subject (at most " +
             std::to_string(kAttachSubjectMax) + " characters): " + printable(text);
    return false;
  }
  *subject = text;
  return true;
}

std::string attach_flow_line(const AttachedFile& file) {
  return file.prefix == '\0' ? file.path : file.prefix + file.path;
}

namespace {

// A name beside the flow file, "." + its name + suffix: no mailer takes it
// for a flow file.
std::string beside_flow(const std::string& flow, const char* suffix,
                        const platform::HostRules& rules) {
  const std::string directory = parent_directory(flow, rules);
  const std::size_t name_at =
      directory.empty() ? 0 : flow.size() - last_component(flow, rules).size();
  return join_directory(directory, "." + flow.substr(name_at) + suffix, rules);
}

// Gives from the name to, which does not exist: exclusively where the file
// system can, else by a plain rename. When from cannot be removed after to
// was linked, to is removed again: the ready name must not outlive a
// failed run, since a later one would put it in place of a missing flow
// file.
platform::Error rename_to_free_name(const std::string& from, const std::string& to,
                                    platform::FileSystem& file_system) {
  platform::Error from_left = 0;
  platform::Error error = file_system.publish(from, to, &from_left);
  if (error == ENOTSUP) return file_system.rename_replacing(from, to);
  if (error == 0 && from_left != 0) {
    file_system.remove(to);
    error = from_left;
  }
  return error;
}

// Writes content as the new flow file: under the scratch name, synced,
// then renamed to the ready name and the directory synced, so that a file
// of the ready name is always whole; then renamed over flow. The flow file
// is removed only by that last rename: a power cut in the middle of a
// rename that is not atomic (FAT) may leave the ready file alone, which
// recover_flow_file() puts in its place. Putting the old lines back
// (restoring) goes on even when a name could not be made durable: the
// lines in place come first.
platform::Error replace_with(const std::string& flow, const std::string& content,
                             const platform::HostRules& rules, platform::FileSystem& file_system,
                             const std::function<platform::Error(const std::string& path)>& prepare,
                             bool restoring = false) {
  const std::string directory = parent_directory(flow, rules);
  const std::string scratch = beside_flow(flow, ".tmp", rules);
  const std::string ready = beside_flow(flow, ".new", rules);
  platform::Handle file = platform::kNoHandle;
  platform::Error error = file_system.create_exclusive(scratch, &file);
  if (error != 0) return error;
  error = file_system.write_all(file, content.data(), content.size());
  if (error != 0) {
    file_system.close(file);
  } else {
    error = file_system.sync_and_close(file);
  }
  if (error == 0 && prepare) error = prepare(scratch);
  if (error == 0) error = rename_to_free_name(scratch, ready, file_system);
  if (error != 0) {
    file_system.remove(scratch);
    return error;
  }
  error = file_system.sync_directory(directory);
  if (restoring) error = 0;
  if (error == 0) error = file_system.rename_replacing(ready, flow);
  if (error != 0) file_system.remove(ready);
  return error;
}

}  // namespace

platform::Error recover_flow_file(const std::string& flow, const platform::HostRules& rules,
                                  platform::FileSystem& file_system) {
  const std::string scratch = beside_flow(flow, ".tmp", rules);
  const std::string ready = beside_flow(flow, ".new", rules);
  const bool scratch_left = file_system.exists(scratch);
  const bool ready_left = file_system.exists(ready);
  if (!scratch_left && !ready_left) return 0;
  platform::Error error = 0;
  // A scratch file may be cut short: it never counts.
  if (scratch_left) error = file_system.remove(scratch);
  if (error == 0 && ready_left) {
    // Whole, but the rename over the flow file was cut: in its middle
    // when the flow file is gone, else before it began.
    error = file_system.exists(flow) ? file_system.remove(ready)
                                     : file_system.rename_replacing(ready, flow);
  }
  if (error == 0) error = file_system.sync_directory(parent_directory(flow, rules));
  return error;
}

platform::Error add_flow_lines(
    const std::string& flow, const std::string& lines, const platform::HostRules& rules,
    platform::FileSystem& file_system, platform::Error* restore_error,
    const std::function<platform::Error(const std::string& path)>& prepare) {
  *restore_error = 0;
  platform::Error error = recover_flow_file(flow, rules, file_system);
  if (error != 0) return error;
  // The open makes sure the flow file is one to write, and tells its size;
  // one it creates is made durable with the ".new" file's name.
  const std::string directory = parent_directory(flow, rules);
  platform::Handle file = platform::kNoHandle;
  std::uint64_t length = 0;
  char last = '\n';
  error = file_system.open_for_append(flow, &file, &length, &last);
  if (error != 0) return error;
  file_system.close(file);
  std::string old(static_cast<std::size_t>(length) + 1, '\0');
  std::size_t got = 0;
  error = file_system.read_file_start(flow, &old[0], old.size(), &got);
  if (error != 0) return error;
  if (got != length) return EIO;  // it changed under the lock
  old.resize(got);
  std::string content = old;
  if (!content.empty() && last != '\n') content += rules.line_end;
  content += lines;

  error = replace_with(flow, content, rules, file_system, prepare);
  if (error != 0) return error;
  error = file_system.sync_directory(directory);
  if (error != 0) {
    // The new lines may stay after a power cut: they go, as the packet
    // they name will.
    *restore_error = replace_with(flow, old, rules, file_system, prepare, true);
    if (*restore_error == 0) *restore_error = file_system.sync_directory(directory);
  }
  return error;
}

std::string attach_summary(const std::vector<AttachedFile>& files) {
  std::string text;
  for (const AttachedFile& file : files) {
    text += "Attached: " + printable(file.path) + " (" + what_the_mailer_does(file.prefix) + ")\n";
  }
  return text;
}

}  // namespace corvane

#include "outbound/attach.h"

#include <cerrno>
#include <cstring>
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
    if (file.given.empty() || is_prefix(file.given[0])) {
      *error = "Can't attach " + printable(word) + ": the flow prefix " + word[0] +
               " is not supported; use none, ^ or #";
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
    file->path = mailer_path(absolute, platform::host_rules());
    // The mailer reads a flow line up to its line end: a path with a line
    // break would name another file.
    if (file->path.find_first_of("\r\n") != std::string::npos) {
      reason = "Its path holds a line break";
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

std::string attach_summary(const std::vector<AttachedFile>& files) {
  std::string text;
  for (const AttachedFile& file : files) {
    text += "Attached: " + printable(file.path) + " (" + what_the_mailer_does(file.prefix) + ")\n";
  }
  return text;
}

}  // namespace corvane

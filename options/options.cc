#include "options/options.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/console.h"

namespace corvane {
namespace {

constexpr char kQuote = '"';
constexpr int kTextEnd = 0x1A;          // a ^Z byte ends a text file
constexpr std::size_t kLineSize = 512;  // a piece holds up to 511 bytes

char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_option_char(char c) { return c == '-' || c == '/'; }

struct AttributeLetter {
  char letter;
  std::uint16_t bit;
};

constexpr AttributeLetter kAttributeLetters[] = {
    {'P', kAttrPrivate},       {'C', kAttrCrash}, {'F', kAttrFileAttached},
    {'R', kAttrReturnReceipt}, {'A', kAttrAudit},
};

void set_area_tag(Settings* settings, const char* value) {
  // A cut tag would post into another area, so a long one ends the run.
  if (std::strlen(value) > kAreaTagMax) {
    fatal_error(kExitFailure, "Area tag too long (at most %zu characters): %s", kAreaTagMax, value);
  }
  copy_bounded(settings->area_tag, value, sizeof settings->area_tag);
  for (char* p = settings->area_tag; *p != '\0'; ++p) *p = to_upper(*p);
}

void set_password(Settings* settings, const char* value) {
  std::size_t length = std::strlen(value);
  if (length > kPasswordSize) length = kPasswordSize;
  std::memset(settings->packet_password, 0, kPasswordSize);
  std::memcpy(settings->packet_password, value, length);
}

}  // namespace

void copy_bounded(char* destination, const char* text, std::size_t size) {
  std::size_t length = std::strlen(text);
  if (length > size - 1) length = size - 1;
  std::memcpy(destination, text, length);
  std::memset(destination + length, 0, size - length);
}

const char* skip_blanks(const char* text) {
  while (is_blank(*text)) ++text;
  return text;
}

bool letter_in_set(const char* set, char letter) {
  const char wanted = to_upper(letter);
  for (; *set != '\0'; ++set) {
    if (to_upper(*set) == wanted) return true;
  }
  return false;
}

std::uint16_t parse_attributes(const char* text) {
  std::uint16_t word = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    const char letter = to_upper(*p);
    bool known = false;
    for (const AttributeLetter& a : kAttributeLetters) {
      if (a.letter == letter) {
        word = static_cast<std::uint16_t>(word | a.bit);
        known = true;
      }
    }
    if (!known) fatal_error(kExitFailure, "Bad message attr: %c", *p);
  }
  return word;
}

void set_address(Settings* settings, const char* text, FtnAddress* target) {
  const bool is_dest = target == &settings->pkt_dest;
  if (!is_dest && !settings->dest_given) {
    fatal_error(kExitFailure, "Destination address should be the first");
  }
  const FtnAddress reference = settings->pkt_dest;
  if (parse_address(target, text, is_dest ? nullptr : &reference) == nullptr) {
    fatal_error(kExitFailure, "Bad address: %s", text);
  }
  if (is_dest) settings->dest_given = true;
}

void handle_option(Settings* settings, char letter, const char* value) {
  switch (letter) {
    case 'A':
      set_area_tag(settings, value);
      break;
    case 'B':
      settings->attributes = parse_attributes(value);
      break;
    case 'D':
      set_address(settings, value, &settings->pkt_dest);
      break;
    case 'F':
      copy_bounded(settings->from_name, value, sizeof settings->from_name);
      break;
    case 'I':
      settings->force_intl = true;
      break;
    case 'M':
      set_address(settings, value, &settings->msg_dest);
      break;
    case 'O':
      set_address(settings, value, &settings->msg_orig);
      break;
    case 'P':
      set_address(settings, value, &settings->pkt_orig);
      break;
    case 'R':
      // 79, not 80: the origin text keeps at most 78 characters.
      copy_bounded(settings->origin, value, sizeof settings->origin - 1);
      break;
    case 'S':
      copy_bounded(settings->subject, value, sizeof settings->subject);
      break;
    case 'T':
      copy_bounded(settings->to_name, value, sizeof settings->to_name);
      break;
    case 'W':
      set_password(settings, value);
      break;
    case 'X':
      settings->use_tearline = false;
      break;
    default:
      fatal_error(kExitFailure, "Bad option: %c", letter);
  }
}

int scan_command_line(int count, char** vector, const char* option_chars, const char* value_letters,
                      const OptionHandler& handler) {
  int index = 1;
  while (index < count) {
    const char* entry = vector[index];
    if (entry[0] == '\0' || std::strchr(option_chars, entry[0]) == nullptr) {
      ++index;
      continue;
    }
    for (const char* p = entry + 1; *p != '\0'; ++p) {
      const char letter = to_upper(*p);
      if (letter_in_set(value_letters, letter)) {
        handler(letter, p + 1);
        break;
      }
      handler(letter, nullptr);
    }
    for (int i = index; i < count; ++i) vector[i] = vector[i + 1];
    --count;
  }
  return count;
}

void scan_response_line(char* line, const char* value_letters, const OptionHandler& handler) {
  char* p = const_cast<char*>(skip_blanks(line));
  while (*p != '\0') {
    const bool quoted = *p == kQuote;
    if (quoted) ++p;
    if (!is_option_char(*p)) fatal_error(kExitFailure, "option char expected");
    ++p;
    while (*p != '\0') {
      const char letter = to_upper(*p);
      // Blanks (unquoted) and quotes (quoted) are skipped between letters.
      if (quoted ? letter == kQuote : is_blank(letter)) {
        ++p;
        continue;
      }
      if (letter_in_set(value_letters, letter)) {
        char* value = p + 1;
        char* end = value;
        while (*end != '\0' && !(quoted ? *end == kQuote : is_blank(*end))) ++end;
        p = end;
        if (*end != '\0') {
          *end = '\0';
          ++p;
        }
        handler(letter, value);
        break;
      }
      handler(letter, nullptr);
      ++p;
    }
    p = const_cast<char*>(skip_blanks(p));
  }
}

int scan_response_file(const char* name, const char* value_letters, const OptionHandler& handler) {
  std::FILE* file = std::fopen(name, "rb");
  if (file == nullptr) return -1;
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{file};

  char line[kLineSize];
  std::size_t length = 0;
  bool at_end = false;
  while (!at_end) {
    const int c = std::getc(file);
    if (c == EOF || c == kTextEnd) {
      if (c == EOF && std::ferror(file)) fatal_error(kExitFailure, "Can't read %s", name);
      at_end = true;
    } else if (c != '\r') {
      line[length++] = static_cast<char>(c);
    }
    if (length > 0 && (at_end || c == '\n' || length == kLineSize - 1)) {
      line[length] = '\0';
      length = 0;
      scan_response_line(line, value_letters, handler);
    }
  }
  return 0;
}

}  // namespace corvane

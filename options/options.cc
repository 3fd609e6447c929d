#include "options/options.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/console.h"
#include "charset/charset.h"
#include "message/kludges.h"
#include "platform/platform.h"

namespace corvane {
namespace {

constexpr char kQuote = '"';
constexpr int kTextEnd = 0x1A;          // a ^Z byte ends a text file
constexpr std::size_t kLineSize = 512;  // a piece holds up to 511 bytes

bool is_option_char(char c) { return c == '-' || c == '/'; }

bool is_ascii(char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; }

struct AttributeLetter {
  char letter;
  std::uint16_t bit;
};

constexpr AttributeLetter kAttributeLetters[] = {
    {'P', kAttrPrivate},       {'C', kAttrCrash}, {'F', kAttrFileAttached},
    {'R', kAttrReturnReceipt}, {'A', kAttrAudit},
};

// One character of the user's text, as a diagnostic shows it.
std::string printable_char(char c) { return printable(std::string_view(&c, 1)); }

void set_area_tag(Settings* settings, const char* value) {
  // A cut tag would post into another area, so a long one ends the run. The
  // AREA line holds the tag alone: a blank or a control byte in it makes a
  // name no tosser knows, or breaks the line.
  if (std::strlen(value) > kAreaTagMax) {
    fatal_error(kExitFailure, "Area tag too long (at most %u characters): %s",
                static_cast<unsigned>(kAreaTagMax), printable(value).c_str());
  }
  for (const char* p = value; *p != '\0'; ++p) {
    if (is_blank(*p) || is_control(*p)) {
      fatal_error(kExitFailure, "Area tag holds a blank or control character: %s",
                  printable(value).c_str());
    }
  }
  copy_bounded(settings->area_tag, value, sizeof settings->area_tag);
  for (char* p = settings->area_tag; *p != '\0'; ++p) *p = ascii_upper(*p);
  // Not upper-cased: in a set given with -E an ASCII byte may be the second
  // byte of a character; the tag is upper-cased once converted.
  settings->given_area_tag = value;
  settings->wide_area_tag.reset();
}

void set_origin(Settings* settings, const char* value) {
  // The origin line ends in the origin's address, which a tosser reads: a
  // CR or LF in the text would put the address on a line of its own.
  if (std::strpbrk(value, "\r\n") != nullptr) {
    fatal_error(kExitFailure, "Origin holds a line break: %s", printable(value).c_str());
  }
  // 79, not 80: the origin text keeps at most 78 characters.
  copy_bounded(settings->origin, value, sizeof settings->origin - 1);
  settings->given_origin = value;
  settings->wide_origin.reset();
}

// A header string: cut to its field, and kept whole for conversion.
template <std::size_t kSize>
void set_text(char (&field)[kSize], std::optional<std::string>* given,
              std::optional<std::string>* wide, const char* value) {
  copy_bounded(field, value, kSize);
  *given = value;
  wide->reset();
}

void set_to_name(Settings* s, const char* v) {
  set_text(s->to_name, &s->given_to_name, &s->wide_to_name, v);
}
void set_from_name(Settings* s, const char* v) {
  set_text(s->from_name, &s->given_from_name, &s->wide_from_name, v);
}
void set_subject(Settings* s, const char* v) {
  set_text(s->subject, &s->given_subject, &s->wide_subject, v);
}

// The wide form of the text of letter, one of kTextLetters.
std::optional<std::string>* wide_text(Settings* settings, char letter) {
  switch (letter) {
    case 'T':
      return &settings->wide_to_name;
    case 'F':
      return &settings->wide_from_name;
    case 'S':
      return &settings->wide_subject;
    case 'R':
      return &settings->wide_origin;
    default:
      assert(letter == 'A');
      return &settings->wide_area_tag;
  }
}

void set_password(Settings* settings, const char* value) {
  std::size_t length = std::strlen(value);
  if (length > kPasswordSize) length = kPasswordSize;
  std::memset(settings->packet_password, 0, kPasswordSize);
  std::memcpy(settings->packet_password, value, length);
}

void set_charset(Settings* settings, const char* value) {
  std::string error;
  const Charset* charset = find_charset(value, &error);
  if (charset == nullptr) fatal_error(kExitFailure, "%s", error.c_str());
  settings->charset = charset->identifier;
}

void set_reply(Settings* settings, const char* value) {
  std::string error;
  if (!check_reply_value(value, &error)) fatal_error(kExitFailure, "%s", error.c_str());
  settings->reply = value;
}

// -L: empty, or a zone number from 1 to 65533.
void set_outbound_zone(Settings* settings, const char* value) {
  unsigned long zone = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || zone > kMaxComponent) {
      fatal_error(kExitFailure, "Bad zone: %s", printable(value).c_str());
    }
    zone = zone * 10 + static_cast<unsigned long>(*p - '0');
  }
  if (*value != '\0' && (zone == 0 || zone > kMaxComponent)) {
    fatal_error(kExitFailure, "Bad zone: %s", printable(value).c_str());
  }
  settings->use_outbound = true;
  settings->outbound_zone = static_cast<std::uint16_t>(zone);
}

void set_flavour(Settings* settings, const char* value) {
  if (!parse_flavour(value, &settings->flavour)) {
    fatal_error(kExitFailure, "Bad flavour: %s", printable(value).c_str());
  }
  settings->flavour_given = true;
}

// -K: the seconds to wait for a lock, 0 to kMaxWaitSeconds.
void set_wait(Settings* settings, const char* value) {
  unsigned long seconds = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || seconds > kMaxWaitSeconds) {
      fatal_error(kExitFailure, "Bad wait: %s", printable(value).c_str());
    }
    seconds = seconds * 10 + static_cast<unsigned long>(*p - '0');
  }
  if (*value == '\0' || seconds > kMaxWaitSeconds) {
    fatal_error(kExitFailure, "Bad wait: %s", printable(value).c_str());
  }
  settings->wait_seconds = static_cast<unsigned>(seconds);
}

// What one option letter does to the settings. value is never nullptr for
// a letter of kValueLetters and always nullptr for any other.
struct OptionRule {
  char letter;
  void (*store)(Settings* settings, const char* value);
};

// One row per option letter, in alphabetical order.
constexpr OptionRule kOptionRules[] = {
    {'A', set_area_tag},
    {'B', [](Settings* s, const char* v) { s->attributes = parse_attributes(v); }},
    {'C', set_charset},
    {'D', [](Settings* s, const char* v) { set_address(s, v, &s->pkt_dest); }},
    {'E', [](Settings* s, const char* v) { s->text_charset = v; }},
    {'F', set_from_name},
    {'I', [](Settings* s, const char*) { s->force_intl = true; }},
    {'K', set_wait},
    {'L', set_outbound_zone},
    {'M', [](Settings* s, const char* v) { set_address(s, v, &s->msg_dest); }},
    {'N', [](Settings* s, const char* v) { s->serial_record = v; }},
    {'O', [](Settings* s, const char* v) { set_address(s, v, &s->msg_orig); }},
    {'P', [](Settings* s, const char* v) { set_address(s, v, &s->pkt_orig); }},
    {'R', set_origin},
    {'S', set_subject},
    {'T', set_to_name},
    {'V', set_flavour},
    {'W', set_password},
    {'X', [](Settings* s, const char*) { s->use_tearline = false; }},
    {'Y', set_reply},
    {'Z', [](Settings* s, const char*) { s->tzutc = true; }},
};

// Hands one option of a response file to handler; an error it ends the run
// with names the file and the line.
void handle_at(const OptionHandler& handler, char letter, const char* value, const char* name,
               unsigned long line_number) {
  const ErrorPlace place(printable(name) + ", line " + std::to_string(line_number));
  handler(letter, value);
}

// Scans one piece of a response file held in line, which is edited in
// place (each value's terminator is overwritten). name and line_number (from
// 1) say where the piece is, for the message.
void scan_response_line(char* line, const OptionHandler& handler, const char* name,
                        unsigned long line_number) {
  char* p = const_cast<char*>(skip_blanks(line));
  while (*p != '\0') {
    const bool quoted = *p == kQuote;
    if (quoted) ++p;
    if (!is_option_char(*p)) {
      fatal_error(kExitFailure, "option char expected in %s, line %lu", printable(name).c_str(),
                  line_number);
    }
    ++p;
    while (*p != '\0') {
      const char letter = ascii_upper(*p);
      // Blanks (unquoted) and quotes (quoted) are skipped between letters.
      if (quoted ? letter == kQuote : is_blank(letter)) {
        ++p;
        continue;
      }
      if (takes_value(letter)) {
        char* value = p + 1;
        char* end = value;
        while (*end != '\0' && !(quoted ? *end == kQuote : is_blank(*end))) ++end;
        p = end;
        if (*end != '\0') {
          *end = '\0';
          ++p;
        }
        handle_at(handler, letter, value, name, line_number);
        break;
      }
      handle_at(handler, letter, nullptr, name, line_number);
      ++p;
    }
    p = const_cast<char*>(skip_blanks(p));
  }
}

// text, given in the set charset names (-E), in UTF-8, for a console to
// show; none when the set does not decode it.
std::optional<std::string> decoded_to_utf8(const std::string& charset, const std::string& text,
                                           const char* option) {
  std::string error;
  const std::unique_ptr<Conversion> decode = Conversion::open(charset, "UTF-8", &error);
  std::string out;
  if (decode == nullptr || !decode->convert_text(text, option, &out, &error)) return std::nullopt;
  return out;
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
  const char wanted = ascii_upper(letter);
  for (; *set != '\0'; ++set) {
    if (ascii_upper(*set) == wanted) return true;
  }
  return false;
}

bool takes_value(char letter) { return letter_in_set(kValueLetters, letter); }

std::uint16_t parse_attributes(const char* text) {
  std::uint16_t word = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    const char letter = ascii_upper(*p);
    bool known = false;
    for (const AttributeLetter& a : kAttributeLetters) {
      if (a.letter == letter) {
        word = static_cast<std::uint16_t>(word | a.bit);
        known = true;
      }
    }
    if (!known) fatal_error(kExitFailure, "Bad message attr: %s", printable_char(*p).c_str());
  }
  return word;
}

void set_address(Settings* settings, const char* text, FtnAddress* target) {
  const bool is_dest = target == &settings->pkt_dest;
  if (!is_dest && !settings->dest_given) {
    fatal_error(kExitFailure, "Destination address should be the first");
  }
  const FtnAddress reference = settings->pkt_dest;
  FtnAddress address;
  const char* end = parse_address(&address, text, is_dest ? nullptr : &reference);
  // The parser stops after one address; anything it left (a letter O for a
  // zero, a second point, a list after a comma) would be dropped silently
  // and the mail sent from or to another node. A wildcard addresses no node
  // at all.
  if (end == nullptr || *end != '\0' || has_wildcard(address)) {
    const char letter = target == &settings->pkt_dest   ? 'D'
                        : target == &settings->pkt_orig ? 'P'
                        : target == &settings->msg_orig ? 'O'
                                                        : 'M';
    if (*text == '\0') fatal_error(kExitFailure, "Bad address: (nothing given to -%c)", letter);
    fatal_error(kExitFailure, "Bad address: %s (option -%c)", printable(text).c_str(), letter);
  }
  *target = address;
  if (is_dest) settings->dest_given = true;
}

void handle_option(Settings* settings, char letter, const char* value) {
  for (const OptionRule& rule : kOptionRules) {
    if (rule.letter != letter) continue;
    settings->places[letter - 'A'] = error_place();
    if (!takes_value(letter)) {
      rule.store(settings, nullptr);
    } else {
      rule.store(settings, value != nullptr ? value : "");
    }
    return;
  }
  fatal_error(kExitFailure, "Bad option: %s", printable_char(letter).c_str());
}

int scan_command_line(int count, char** vector, const char* option_chars,
                      const OptionHandler& handler) {
  int index = 1;
  while (index < count) {
    const char* entry = vector[index];
    if (entry[0] == '\0' || std::strchr(option_chars, entry[0]) == nullptr) {
      ++index;
      continue;
    }
    for (const char* p = entry + 1; *p != '\0'; ++p) {
      const char letter = ascii_upper(*p);
      if (takes_value(letter)) {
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

std::size_t text_value_at(const std::string& entry, const char* option_chars, char* letter) {
  if (entry.empty() || std::strchr(option_chars, entry[0]) == nullptr) return std::string::npos;
  for (std::size_t i = 1; i < entry.size(); ++i) {
    // The scan hands any other byte over as a letter, and no letter is one.
    if (!is_ascii(entry[i])) return std::string::npos;
    const char c = ascii_upper(entry[i]);
    if (!takes_value(c)) continue;
    if (!letter_in_set(kTextLetters, c)) return std::string::npos;
    *letter = c;
    return i + 1;
  }
  return std::string::npos;
}

void take_wide_texts(Settings* settings, const std::vector<platform::WideArgument>& wide,
                     const char* option_chars) {
  for (std::size_t i = 1; i < wide.size(); ++i) {
    char letter = 0;
    const std::size_t at = text_value_at(wide[i].utf8, option_chars, &letter);
    if (at == std::string::npos) continue;
    std::optional<std::string>* text = wide_text(settings, letter);
    if (!wide[i].utf8_exact) {
      text->reset();
      continue;
    }
    *text = wide[i].utf8.substr(at);  // a tag is upper-cased once converted
  }
}

int refused_argument(const std::vector<platform::WideArgument>& wide, const char* option_chars,
                     bool texts_from_wide) {
  for (std::size_t i = 1; i < wide.size(); ++i) {
    if (wide[i].unmapped == 0) continue;
    char letter = 0;
    const bool excused = texts_from_wide && wide[i].utf8_exact &&
                         text_value_at(wide[i].utf8, option_chars, &letter) != std::string::npos;
    if (!excused) return static_cast<int>(i);
  }
  return 0;
}

void scan_response_file(const char* name, const OptionHandler& handler) {
  platform::Handle file = platform::kNoHandle;
  const platform::Error open_error = platform::open_input(name, &file);
  if (open_error != 0) {
    if (*name == '\0') fatal_error(kExitFailure, "Can't open the response file: no name after @");
    fatal_error(kExitFailure, "Can't open %s: %s", printable(name).c_str(),
                platform::error_text(open_error).c_str());
  }
  struct Closer {
    platform::Handle file;
    ~Closer() { platform::close_input(file); }
  } closer{file};

  char buffer[4096];
  std::size_t buffered = 0;
  std::size_t next = 0;
  const auto fill = [&](std::size_t from) {
    platform::Error error = 0;
    const long got = platform::read_input(file, buffer + from, sizeof buffer - from, &error);
    if (got < 0) {
      fatal_error(kExitFailure, "Can't read %s: %s", printable(name).c_str(),
                  platform::error_text(error).c_str());
    }
    return static_cast<std::size_t>(got);
  };
  // The file's first bytes, enough for a byte order mark, however they come.
  for (std::size_t got = 1; buffered < 3 && got > 0;) {
    got = fill(buffered);
    buffered += got;
  }
  const auto starts_with = [&](const char* mark, std::size_t size) {
    return buffered >= size && std::memcmp(buffer, mark, size) == 0;
  };
  // Editors save "UTF-8 with BOM": the mark is no text. A UTF-16 file
  // would read as one byte in two being zero.
  if (starts_with("\xEF\xBB\xBF", 3)) next = 3;
  if (starts_with("\xFF\xFE", 2) || starts_with("\xFE\xFF", 2)) {
    fatal_error(kExitFailure, "%s is in UTF-16: save it as UTF-8 or in the system's code page",
                printable(name).c_str());
  }
  char line[kLineSize];
  std::size_t length = 0;
  // Counts the lines of the file, not the pieces: a long line is one line.
  unsigned long line_number = 1;
  bool at_end = false;
  while (!at_end) {
    if (next == buffered) {
      buffered = fill(0);
      next = 0;
    }
    const int c = buffered == 0 ? kTextEnd : static_cast<unsigned char>(buffer[next++]);
    if (c == '\0') {
      // The scanner would end the line at it, and drop the options after.
      fatal_error(kExitFailure, "Zero byte in %s, line %lu", printable(name).c_str(), line_number);
    }
    if (c == kTextEnd) {
      at_end = true;
    } else if (c != '\r') {
      line[length++] = static_cast<char>(c);
    }
    if (length > 0 && (at_end || c == '\n' || length == kLineSize - 1)) {
      line[length] = '\0';
      length = 0;
      scan_response_line(line, handler, name, line_number);
      if (c == '\n') ++line_number;
    }
  }
}

std::unique_ptr<Conversion> convert_texts(Settings* settings) {
  std::string error;
  std::unique_ptr<Conversion> conversion;
  if (!settings->text_charset.empty()) {
    if (settings->charset.empty()) {
      fatal_error(kExitFailure, "Option -E needs -C (the character set to write)");
    }
    const Charset* given = find_charset(settings->text_charset.c_str(), &error);
    if (given == nullptr || settings->charset != given->identifier) {
      conversion = Conversion::open(settings->text_charset, settings->charset, &error);
      if (conversion == nullptr) fatal_error(kExitFailure, "%s", error.c_str());
    }
  }
  const bool utf8 = settings->charset == "UTF-8";
  const struct {
    const char* option;
    const std::optional<std::string>& text;
    const std::optional<std::string>& wide;
    char* field;
    std::size_t limit;  // bytes
  } kTexts[] = {
      {"-T", settings->given_to_name, settings->wide_to_name, settings->to_name,
       sizeof settings->to_name - 1},
      {"-F", settings->given_from_name, settings->wide_from_name, settings->from_name,
       sizeof settings->from_name - 1},
      {"-S", settings->given_subject, settings->wide_subject, settings->subject,
       sizeof settings->subject - 1},
      {"-R", settings->given_origin, settings->wide_origin, settings->origin,
       sizeof settings->origin - 2},
      {"-A", settings->given_area_tag, settings->wide_area_tag, settings->area_tag, kAreaTagMax},
  };
  const auto store = [](const auto& t, const std::string& text) {
    std::memset(t.field, 0, t.limit + 1);
    std::memcpy(t.field, text.data(), text.size());
  };
  // A wide command line's texts are UTF-8, whatever set -E names; without
  // -E they are not used.
  std::unique_ptr<Conversion> from_wide;
  if (!settings->text_charset.empty() &&
      std::any_of(std::begin(kTexts), std::end(kTexts),
                  [](const auto& t) { return t.wide.has_value(); })) {
    from_wide = Conversion::open("UTF-8", settings->charset, &error);
    if (from_wide == nullptr) fatal_error(kExitFailure, "%s", error.c_str());
  }

  for (const auto& t : kTexts) {
    Conversion* const through = t.wide.has_value() ? from_wide.get() : conversion.get();
    if (through == nullptr) {
      // Given in the -C set: the option cut the text in bytes, which in
      // UTF-8 must not split a character.
      if (utf8 && t.text.has_value() && t.text->size() > t.limit) {
        store(t, cut_text(*t.text, t.limit, true));
      }
      continue;
    }
    const std::string text = t.wide.has_value()   ? *t.wide
                             : t.text.has_value() ? *t.text
                                                  : std::string(t.field);
    // A text from the response file: its errors name the option's line.
    const ErrorPlace place(t.wide.has_value() ? "" : settings->places[t.option[1] - 'A']);
    std::string converted;
    if (!through->convert_text(text, t.option, &converted, &error)) {
      fatal_error(kExitFailure, "%s", error.c_str());
    }
    if (t.field == settings->area_tag) {
      // A cut tag would post into another area.
      if (converted.size() > kAreaTagMax) {
        fatal_error_with_text(
            kExitFailure,
            "Area tag too long (at most " + std::to_string(kAreaTagMax) + " characters): ", text,
            t.wide.has_value() ? t.wide : decoded_to_utf8(settings->text_charset, text, t.option));
      }
      for (char& c : converted) c = ascii_upper(c);
    }
    store(t, cut_text(converted, t.limit, utf8));
  }
  settings->converted = conversion != nullptr || from_wide != nullptr;
  return conversion;
}

namespace {

// With -E: the texts the summary shows, in UTF-8, so that a console shows
// their characters whatever its code page. A text from a wide command line
// has its UTF-8 form already; one from the response file (or from argv
// where the wide form was not exact) is in the -E set. A default text is
// ASCII and needs none, as does a text the -E set does not decode.
MessageTextsUtf8 shown_in_utf8(const Settings& settings, const Message& message) {
  MessageTextsUtf8 utf8;
  if (settings.text_charset.empty()) return utf8;
  const auto shown = [&settings](const std::optional<std::string>& given,
                                 const std::optional<std::string>& wide, const std::string& field,
                                 const char* option) -> std::optional<std::string> {
    if (!given.has_value()) return std::nullopt;
    if (wide.has_value()) return wide;
    // Converted, the summary shows the text as given; else the field
    // holds it, cut to its limit.
    return decoded_to_utf8(settings.text_charset, settings.converted ? *given : field, option);
  };
  utf8.to_name = shown(settings.given_to_name, settings.wide_to_name, message.to_name, "-T");
  utf8.from_name =
      shown(settings.given_from_name, settings.wide_from_name, message.from_name, "-F");
  utf8.subject = shown(settings.given_subject, settings.wide_subject, message.subject, "-S");
  utf8.area_tag = shown(settings.given_area_tag, settings.wide_area_tag, message.area_tag, "-A");
  return utf8;
}

}  // namespace

Message make_message(const Settings& settings) {
  Message message;
  message.pkt_orig = settings.pkt_orig;
  message.pkt_dest = settings.pkt_dest;
  message.orig = settings.msg_orig.net != 0 ? settings.msg_orig : settings.pkt_orig;
  message.dest = settings.msg_dest.net != 0 ? settings.msg_dest : settings.pkt_dest;
  message.to_name = settings.to_name;
  message.from_name = settings.from_name;
  message.subject = settings.subject;
  message.area_tag = settings.area_tag;
  message.origin = settings.origin;
  std::memcpy(message.password, settings.packet_password, kPasswordSize);
  message.attributes = settings.attributes;
  if (!is_echomail(message) && message.attributes == 0) message.attributes = kAttrPrivate;
  message.force_intl = settings.force_intl;
  message.use_tearline = settings.use_tearline;
  message.kludges = {settings.charset, settings.tzutc, settings.reply};
  if (settings.converted) {
    // The summary shows the texts as given, in the user's own set.
    const auto given = [](const std::optional<std::string>& text, const std::string& field) {
      return text.has_value() ? *text : field;
    };
    message.given = MessageTexts{given(settings.given_to_name, message.to_name),
                                 given(settings.given_from_name, message.from_name),
                                 given(settings.given_subject, message.subject),
                                 given(settings.given_area_tag, message.area_tag)};
  }
  message.given_utf8 = shown_in_utf8(settings, message);
  message.utf8_cuts = settings.charset == "UTF-8";
  return message;
}

}  // namespace corvane

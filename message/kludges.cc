#include "message/kludges.h"

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/ascii.h"
#include "base/console.h"
#include "base/version.h"
#include "ftnaddr/ftnaddr.h"

namespace corvane {
namespace {

constexpr std::size_t kReplySerialDigits = 8;

// The FTS-5003 identifiers this tool writes, then the code pages of the
// 8-bit sets sysops use beyond that table, named as the CHRS lines of
// their networks name them. The obsolete identifiers are not written:
// +7_FIDO is read as the alias of CP866 and IBMPC as that of CP437, the PC
// set it stood for; MAC does not say which set it means.
constexpr Charset kCharsets[] = {
    {"ASCII", 1},   {"DUTCH", 1},   {"FINNISH", 1}, {"FRENCH", 1},  {"CANADIAN", 1}, {"GERMAN", 1},
    {"ITALIAN", 1}, {"NORWEIG", 1}, {"PORTU", 1},   {"SPANISH", 1}, {"SWEDISH", 1},  {"SWISS", 1},
    {"UK", 1},      {"CP437", 2},   {"CP850", 2},   {"CP852", 2},   {"CP848", 2},    {"CP866", 2},
    {"CP1250", 2},  {"CP1251", 2},  {"CP1252", 2},  {"CP10000", 2}, {"LATIN-1", 2},  {"LATIN-2", 2},
    {"LATIN-5", 2}, {"LATIN-9", 2}, {"UTF-8", 4},   {"KOI8-R", 2},  {"KOI8-U", 2},   {"CP737", 2},
    {"CP775", 2},   {"CP857", 2},   {"CP860", 2},   {"CP861", 2},   {"CP862", 2},    {"CP863", 2},
    {"CP865", 2},   {"CP869", 2},   {"CP1253", 2},  {"CP1254", 2},  {"CP1255", 2},   {"CP1256", 2},
    {"CP1257", 2},  {"CP1258", 2},
};

struct CharsetAlias {
  const char* alias;
  const char* identifier;
};

constexpr CharsetAlias kCharsetAliases[] = {
    {"US-ASCII", "ASCII"},      {"IBM437", "CP437"},        {"IBM850", "CP850"},
    {"IBM852", "CP852"},        {"IBM866", "CP866"},        {"+7_FIDO", "CP866"},
    {"IBMPC", "CP437"},         {"WINDOWS-1250", "CP1250"}, {"WINDOWS-1251", "CP1251"},
    {"WINDOWS-1252", "CP1252"}, {"ISO-8859-1", "LATIN-1"},  {"ISO8859-1", "LATIN-1"},
    {"LATIN1", "LATIN-1"},      {"ISO-8859-2", "LATIN-2"},  {"ISO8859-2", "LATIN-2"},
    {"LATIN2", "LATIN-2"},      {"ISO-8859-9", "LATIN-5"},  {"ISO8859-9", "LATIN-5"},
    {"LATIN5", "LATIN-5"},      {"ISO-8859-15", "LATIN-9"}, {"ISO8859-15", "LATIN-9"},
    {"LATIN9", "LATIN-9"},      {"UTF8", "UTF-8"},
};

std::string upper_cased(const char* text) {
  std::string upper(text);
  for (char& c : upper) c = ascii_upper(c);
  return upper;
}

const Charset* charset_named(const std::string& identifier) {
  for (const Charset& charset : kCharsets) {
    if (identifier == charset.identifier) return &charset;
  }
  return nullptr;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar
// (month 1-12), counted in 400-year eras so that it holds for any year.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

}  // namespace

const Charset* find_charset(const char* name, std::string* error) {
  std::string identifier = upper_cased(name);
  for (const CharsetAlias& a : kCharsetAliases) {
    if (identifier == a.alias) identifier = a.identifier;
  }
  if (identifier.size() > kCharsetIdentifierMax) {
    *error = "Character set name too long (at most 8 characters): " + printable(name);
    return nullptr;
  }
  const Charset* charset = charset_named(identifier);
  if (charset == nullptr) *error = "Unknown character set: " + printable(name);
  return charset;
}

std::string format_chrs_line(const Charset& charset) {
  return std::string("\x01") + "CHRS: " + charset.identifier + " " + std::to_string(charset.level) +
         "\r";
}

std::string format_utc_offset(std::uint32_t date, const std::tm& local) {
  // The local time read as if it were UTC, less date, is the offset.
  // tm_gmtoff would say the same, but it is not standard C++.
  const std::int64_t days =
      days_from_civil(std::int64_t{local.tm_year} + 1900, static_cast<unsigned>(local.tm_mon + 1),
                      static_cast<unsigned>(local.tm_mday));
  const std::int64_t local_seconds =
      days * 86400 + local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  const std::int64_t offset_minutes = (local_seconds - std::int64_t{date}) / 60;
  const std::int64_t magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char text[16];
  std::snprintf(text, sizeof text, "%s%02u%02u", offset_minutes < 0 ? "-" : "",
                static_cast<unsigned>(magnitude / 60 % 100), static_cast<unsigned>(magnitude % 60));
  return text;
}

std::string format_tzutc_line(std::uint32_t date, const std::tm& local) {
  return "\x01TZUTC: " + format_utc_offset(date, local) + "\r";
}

bool check_reply_value(const char* text, std::string* error) {
  const char* blank = text;
  while (*blank != '\0' && !is_blank(*blank)) ++blank;
  const std::string address_text(text, blank);
  const char* serial = blank + 1;

  // The value goes into the kludge line as it stands: a control byte in it
  // (the domain takes any other byte) would break that line.
  bool good = *blank == ' ' && !address_text.empty() && address_text.back() != '@';
  for (const char* p = text; good && *p != '\0'; ++p) good = !is_control(*p);
  if (good) {
    FtnAddress address;
    const char* stop = parse_address(&address, address_text.c_str(), nullptr);
    good = stop != nullptr && *stop == '\0' && !has_wildcard(address);
  }
  for (std::size_t i = 0; good && i < kReplySerialDigits; ++i) good = is_hex_digit(serial[i]);
  if (good) good = serial[kReplySerialDigits] == '\0';
  if (!good) {
    *error = "Bad reply value (address, one blank, 8 hex digits): " + printable(text);
  }
  return good;
}

std::string format_reply_line(const std::string& value) { return "\x01REPLY: " + value + "\r"; }

std::string build_optional_kludges(const KludgeChoice& choice, std::uint32_t date,
                                   const std::tm& local) {
  // REPLY pairs with MSGID (FTS-0009), CHRS precedes the text (FTS-5003), then TZUTC (FTS-4008).
  std::string text;
  if (!choice.reply.empty()) text += format_reply_line(choice.reply);
  if (!choice.charset.empty()) {
    std::string error;
    const Charset* charset = find_charset(choice.charset.c_str(), &error);
    assert(charset != nullptr && "the charset was checked when it was given");
    if (charset != nullptr) text += format_chrs_line(*charset);
  }
  if (choice.tzutc) text += format_tzutc_line(date, local);
  return text;
}

std::string format_via_line(const FtnAddress& address, std::int64_t when) {
  // Days since 1970-01-01 to the civil date (proleptic Gregorian), so that
  // no time zone of the host takes part.
  std::int64_t days = when / 86400;
  std::int64_t seconds = when % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  const std::int64_t shifted = days + 719468;  // from 0000-03-01
  const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  const std::int64_t day_of_era = shifted - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;  // March is 0
  const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04lld%02d%02d.%02d%02d%02d.UTC",
                static_cast<long long>(year), static_cast<int>(month), static_cast<int>(day),
                static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60));
  return std::string("\x01Via ") + format_address(address) + " @" + stamp + " " + kProgramName +
         " " + kVersion + "\r";
}

}  // namespace corvane

// Three optional kludge lines that tell readers how to show a message:
//   "\x01CHRS: <identifier> <level>\r"  character set of the text (FTS-5003)
//   "\x01TZUTC: <offset>\r"             local offset from UTC (FTS-4008)
//   "\x01REPLY: <address> <serial>\r"   the MSGID of the message answered (FTS-0009)
//
// Pure functions, no state: the checks report by their result and leave
// ending the run to the caller. A message with none of the three asked for
// gets no line at all.
#ifndef MESSAGE_KLUDGES_H_
#define MESSAGE_KLUDGES_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "ftnaddr/ftnaddr.h"

namespace corvane {

// Longest identifier a CHRS line may carry.
constexpr std::size_t kCharsetIdentifierMax = 8;

// One entry of the FTS-5003 table: the identifier as written and its level
// (1: 7-bit ISO 646 sets, 2: 8-bit sets, 4: UTF-8).
struct Charset {
  const char* identifier;
  int level;
};

// Looks up name, in any case, among the FTS-5003 identifiers and the common
// aliases users type (ISO-8859-1 for LATIN-1, UTF8 for UTF-8, ...). Returns
// the table entry, which lives as long as the program, or nullptr with a
// one-line message in *error for a name that is longer than 8 characters
// and no alias, or that is not in the table.
const Charset* find_charset(const char* name, std::string* error);

// "\x01CHRS: LATIN-1 2\r".
std::string format_chrs_line(const Charset& charset);

// The local offset from UTC at date (seconds since 1970), as TZUTC writes
// it: "hhmm", with a leading "-" west of UTC and never a "+": "0100",
// "-0500", "0530", "0000". date is the time the packet headers are dated
// with, which is not always the MSGID serial, and local must be its local
// broken-down time, so the offset always agrees with those dates. An
// offset that is not a whole number of minutes is cut to minutes.
std::string format_utc_offset(std::uint32_t date, const std::tm& local);

// "\x01TZUTC: 0100\r" for the same arguments.
std::string format_tzutc_line(std::uint32_t date, const std::tm& local);

// Whether text is a REPLY value: an FTN address in full form (zone, net and
// node, optionally a point and a domain; no "*", no control byte), exactly
// one blank, then exactly 8 hexadecimal digits and nothing else. Returns
// false with a one-line message in *error otherwise.
bool check_reply_value(const char* text, std::string* error);

// "\x01REPLY: 2:450/100 1234ABCD\r"; value is a checked REPLY value, written
// as it stands.
std::string format_reply_line(const std::string& value);

// "\x01Via 2:450/200 @20270103.061500.UTC Corvane 1.7\r" (FTS-4009): the
// system at address packed the message at when (seconds since 1970), in
// UTC, with this program.
std::string format_via_line(const FtnAddress& address, std::int64_t when);

// What a run asked for; empty or false means no line.
struct KludgeChoice {
  std::string charset;  // an identifier find_charset() gave
  bool tzutc = false;
  std::string reply;  // a value check_reply_value() accepted
};

// The lines asked for in choice, in the order they go after MSGID: REPLY,
// CHRS, TZUTC. date and local as for format_utc_offset().
std::string build_optional_kludges(const KludgeChoice& choice, std::uint32_t date,
                                   const std::tm& local);

}  // namespace corvane

#endif  // MESSAGE_KLUDGES_H_

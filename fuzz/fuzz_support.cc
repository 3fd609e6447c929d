/*
 * Checks shared by the fuzz targets, all of which report through check() and end the process at
 * the first failure. checked_handler() tests each option as a scanner delivers it and then passes
 * it to the tool's handler, which fills the settings. Once scanning is over, build_packet_text()
 * turns those settings into a message and builds headers, leading text, summary, tear line and
 * echomail trailer from it, testing each piece in turn. silence_console() has to run first if the
 * tool's own messages are to stay hidden while check() remains visible.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "base/console.h"
#include "packet/packet.h"

namespace corvane_fuzz {
namespace {

// Null until silence_console() runs; check() then falls back to the current stderr.
std::FILE* g_report = nullptr;

constexpr std::size_t kOriginLineMax = 79;  // characters before CR LF
constexpr std::size_t kDateTextLength = 19;

}  // namespace

// A second call would save the /dev/null stream as g_report and so hide the reports of check().
void silence_console() {
  // glibc's stderr is a plain variable. Pointing it at /dev/null quiets
  // fatal_error() and warning() while file descriptor 2 stays open for
  // libFuzzer, which keeps its own copy of the old stream, and for the
  // sanitizers, which write to the descriptor.
  g_report = stderr;
  if (std::FILE* null = std::fopen("/dev/null", "w")) stderr = null;
}

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(g_report != nullptr ? g_report : stderr, "fuzz check failed: %s\n", what);
  // The abort raises SIGABRT, which libFuzzer treats as a crash and saves the input for.
  std::abort();
}

// The handler keeps both pointers, not copies, so the settings and the forbidden bytes must
// outlive it.
corvane::OptionHandler checked_handler(corvane::Settings* settings, const char* extra_forbidden) {
  return [settings, extra_forbidden](char letter, const char* value) {
    check(!(letter >= 'a' && letter <= 'z'), "a letter reached the handler in lower case");
    check((value != nullptr) == corvane::takes_value(letter),
          "a value came with a letter that takes none, or none with one that does");
    // Has to come before the strchr() below, which would find a zero letter at the terminator of
    // extra_forbidden.
    check(letter != '\0', "the end of a string was handed over as a letter");
    if (extra_forbidden != nullptr) {
      check(std::strchr(extra_forbidden, letter) == nullptr, "a letter the scanner must drop");
      check(value == nullptr || std::strpbrk(value, extra_forbidden) == nullptr,
            "a value kept a byte the scanner must drop");
    }
    corvane::handle_option(settings, letter, value);
  };
}

void build_packet_text(const corvane::Settings& settings) {
  if (settings.pkt_dest.net == 0 || settings.pkt_orig.net == 0) return;
  for (const char* p = settings.area_tag; *p != '\0'; ++p) {
    check(!corvane::is_blank(*p) && !corvane::is_control(*p),
          "a blank or a control byte in the area tag");
  }
  for (const corvane::FtnAddress* a :
       {&settings.pkt_dest, &settings.pkt_orig, &settings.msg_orig, &settings.msg_dest}) {
    check(!corvane::has_wildcard(*a), "an address option stored a wildcard");
  }
  const corvane::Message message = corvane::make_message(settings);
  check(message.orig.net != 0 && message.dest.net != 0, "a message address was left incomplete");
  check(message.attributes != 0 || corvane::is_echomail(message),
        "netmail without attributes is not Private");
  // A fixed clock, 13:03:00 on 4 June 1995, keeps runs repeatable: tm_year counts from 1900 and
  // tm_mon from 0.
  std::tm local{};
  local.tm_year = 95;
  local.tm_mon = 5;
  local.tm_mday = 4;
  local.tm_hour = 13;
  local.tm_min = 3;

  std::uint8_t headers[corvane::kPacketHeaderSize + corvane::kMessageHeaderSize];
  corvane::encode_packet_header(corvane::make_packet_header(message, local), headers);
  corvane::encode_message_header(corvane::make_message_header(message, local),
                                 headers + corvane::kPacketHeaderSize);
  const char* date = reinterpret_cast<const char*>(headers + corvane::kPacketHeaderSize + 14);
  // strnlen() stops at the field's size, so a date without a zero byte fails the check instead of
  // being read past its end.
  check(strnlen(date, corvane::kDateTextSize) == kDateTextLength, "the date text is not 19 long");

  const corvane::LeadingText lead =
      corvane::build_leading_text(message, 0x12345678u, 0x12345678u, local);
  const std::string strings =
      message.to_name + '\0' + message.from_name + '\0' + message.subject + '\0';
  check(lead.bytes.compare(0, strings.size(), strings) == 0,
        "the leading text lost a header string");
  // The search starts behind the three terminated header strings, whose own zero bytes are
  // expected.
  check(lead.bytes.find('\0', strings.size()) == std::string::npos, "a zero byte in the kludges");

  const std::string summary = corvane::build_summary("out/12345678.PKT", message, lead.shown);
  check(!summary.empty() && summary.back() == '\n', "the summary does not end its line");
  // Writing, From and Subj, then Attr and Area when there are any: user text
  // never adds a line or puts a control byte on the terminal.
  const std::size_t summary_lines =
      3 + (message.attributes != 0 ? 1 : 0) + (corvane::is_echomail(message) ? 1 : 0);
  std::size_t line_feeds = 0;
  for (const char c : summary) {
    if (c == '\n') {
      ++line_feeds;
    } else {
      check(!corvane::is_control(c), "a control byte in the summary");
    }
  }
  // Netmail with attributes must give exactly 4 line feeds, echomail with attributes 5.
  check(line_feeds == summary_lines, "user text broke a summary line");
  const std::string tear = corvane::build_tear_line(message);
  check(tear.find('\0') == std::string::npos, "a zero byte in the tear line");

  if (!corvane::is_echomail(message)) return;
  const std::string trailer = corvane::build_echo_trailer(message);
  check(trailer.find('\0') == std::string::npos, "a zero byte in the echomail trailer");
  // The index of the first CR LF equals the number of characters before it, so 79 still passes and
  // 80 fails.
  const std::size_t origin_end = trailer.find("\r\n");
  check(origin_end != std::string::npos && origin_end <= kOriginLineMax,
        "the origin line is longer than 79 characters");
}

}  // namespace corvane_fuzz

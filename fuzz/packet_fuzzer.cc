// Fuzzes the whole packet: a message record, a clock reading, a time zone
// and a body are drawn from the input, write_packet() builds the packet in
// a temporary directory, and the tests' packet reader reads it back. Every
// header field must equal its source, the text must keep the packet's
// rules, and the terminators must be in place.
#include <fuzzer/FuzzedDataProvider.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/version.h"
#include "ftnaddr/ftnaddr.h"
#include "fuzz/fuzz_support.h"
#include "message/message.h"
#include "packet/packet.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/pkt_reader.h"

namespace {

using corvane_fuzz::check;

constexpr std::size_t kOriginLineMax = 79;  // characters before CR LF

const char* g_temp_base = "/tmp";
std::FILE* g_body = nullptr;

// The signals that both libFuzzer and the packet file's cleanup handle.
// The cleanup's handlers end the process by the signal, so that libFuzzer
// would neither save the input of a failed check (SIGABRT) nor report a
// timeout (SIGALRM); libFuzzer's handlers are put back after every run.
constexpr int kSharedSignals[] = {SIGABRT, SIGALRM, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGXFSZ};
struct sigaction g_fuzzer_actions[sizeof kSharedSignals / sizeof kSharedSignals[0]];

void save_fuzzer_handlers() {
  static bool saved = false;
  if (saved) return;
  saved = true;
  for (std::size_t i = 0; i < sizeof kSharedSignals / sizeof kSharedSignals[0]; ++i) {
    sigaction(kSharedSignals[i], nullptr, &g_fuzzer_actions[i]);
  }
}

void restore_fuzzer_handlers() {
  for (std::size_t i = 0; i < sizeof kSharedSignals / sizeof kSharedSignals[0]; ++i) {
    sigaction(kSharedSignals[i], &g_fuzzer_actions[i], nullptr);
  }
}

corvane::FtnAddress draw_address(FuzzedDataProvider* in) {
  corvane::FtnAddress a;
  a.zone = in->ConsumeIntegral<std::uint16_t>();
  a.net = in->ConsumeIntegral<std::uint16_t>();
  a.node = in->ConsumeIntegral<std::uint16_t>();
  a.point = in->ConsumeIntegral<std::uint16_t>();
  return a;
}

// Text of at most max bytes without a zero byte; without CR and LF too
// when line is set, as a line of the message text needs.
std::string draw_text(FuzzedDataProvider* in, std::size_t max, bool line) {
  std::string text = in->ConsumeRandomLengthString(max);
  for (char& c : text) {
    if (c == '\0' || (line && (c == '\r' || c == '\n'))) c = '_';
  }
  return text;
}

// The body rules, one byte at a time: CR dropped, LF becomes CR, 0x1A ends
// the input, a zero byte drops the rest of its line, an open last line is
// closed with a CR.
std::string expected_body(const std::string& body) {
  std::string out;
  bool dropping = false;
  bool open = false;
  for (char c : body) {
    if (c == '\x1A') break;
    if (dropping && c != '\n') continue;
    if (c == '\r') continue;
    if (c == '\n') {
      out += '\r';
      dropping = open = false;
    } else if (c == '\0') {
      dropping = open = true;
    } else {
      out += c;
      open = true;
    }
  }
  if (open) out += '\r';
  return out;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Removes the last line of *text, ended by CR LF, and returns it without
// its line end; "" when the text does not end in such a line. Every line
// before it ends in CR or CR LF.
std::string take_last_crlf_line(std::string* text) {
  if (!ends_with(*text, "\r\n")) return "";
  const std::size_t body_end = text->size() - 2;
  const std::size_t start =
      body_end == 0 ? std::string::npos : text->find_last_of("\r\n", body_end - 1);
  const std::size_t from = start == std::string::npos ? 0 : start + 1;
  std::string line = text->substr(from, body_end - from);
  text->resize(from);
  return line;
}

struct NetNode {
  unsigned net, node;
  bool operator<(const NetNode& o) const { return net < o.net || (net == o.net && node < o.node); }
  bool operator==(const NetNode& o) const { return net == o.net && node == o.node; }
};

// Parses "SEEN-BY: net/node [net/node | node]...", a bare node keeping the
// net before it.
bool parse_seen_by(const std::string& line, std::vector<NetNode>* entries) {
  const std::string kStart = "SEEN-BY: ";
  if (line.compare(0, kStart.size(), kStart) != 0) return false;
  unsigned net = 0;
  bool have_net = false;
  std::size_t at = kStart.size();
  while (at < line.size()) {
    std::size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    const std::string token = line.substr(at, end - at);
    unsigned a = 0, b = 0;
    char extra = 0;
    if (std::sscanf(token.c_str(), "%u/%u%c", &a, &b, &extra) == 2) {
      net = a;
      have_net = true;
      entries->push_back({a, b});
    } else if (have_net && std::sscanf(token.c_str(), "%u%c", &a, &extra) == 1) {
      entries->push_back({net, a});
    } else {
      return false;
    }
    at = end + 1;
  }
  return !entries->empty();
}

void check_headers(const corvane_test::DecodedPacket& p, const corvane::Message& m) {
  const corvane_test::PacketHeaderFields& h = p.header;
  check(h.orig_node == m.pkt_orig.node && h.dest_node == m.pkt_dest.node, "packet header nodes");
  check(h.orig_net == m.pkt_orig.net && h.dest_net == m.pkt_dest.net, "packet header nets");
  check(h.aux_net == m.pkt_orig.net, "auxiliary net");
  check(h.orig_zone == m.pkt_orig.zone && h.dest_zone == m.pkt_dest.zone, "packet header zones");
  check(h.orig_zone_q == m.pkt_orig.zone && h.dest_zone_q == m.pkt_dest.zone,
        "packet header zone copies");
  check(h.orig_point == m.pkt_orig.point && h.dest_point == m.pkt_dest.point,
        "packet header points");
  check(h.password == std::string(m.password, corvane::kPasswordSize), "packet password");
  check(h.baud == 0 && h.packet_type == 2, "baud or packet type");
  check(h.product_low == 0xFE && h.product_high == 0, "product code");
  check(h.major_revision == 1 && h.minor_revision == 6, "revision");
  check(h.capability == 1 && h.capability_copy == 0x0100, "capability word");
  check(h.product_data == "XPKT", "product data");

  const corvane_test::MessageHeaderFields& mh = p.message;
  check(mh.message_type == 2 && mh.cost == 0, "message type or cost");
  check(mh.orig_node == m.orig.node && mh.dest_node == m.dest.node, "message header nodes");
  check(mh.orig_net == m.orig.net && mh.dest_net == m.dest.net, "message header nets");
  check(mh.attributes == m.attributes, "message attributes");
  check(p.to_name == m.to_name && p.from_name == m.from_name && p.subject == m.subject,
        "header strings");
}

// The text after the body: the tear line, then for echomail the origin,
// SEEN-BY and PATH lines. Removes them from *text.
void check_trailer(std::string* text, const corvane::Message& m) {
  if (corvane::is_echomail(m)) {
    const NetNode orig{m.pkt_orig.net, m.pkt_orig.node};
    const NetNode dest{m.pkt_dest.net, m.pkt_dest.node};
    const bool one_system = orig == dest;
    if (!one_system) {
      const std::string path = take_last_crlf_line(text);
      check(path == "\x01PATH: " + corvane::format_address({0, m.pkt_orig.net, m.pkt_orig.node, 0}),
            "the PATH line");
    }
    const std::string seen_by = take_last_crlf_line(text);
    // A wildcard component is written "*" and hides what follows it; then
    // only the line's start is checked.
    const bool wild = orig.net == corvane::kWildcard || orig.node == corvane::kWildcard ||
                      dest.net == corvane::kWildcard || dest.node == corvane::kWildcard;
    if (wild) {
      check(seen_by.compare(0, 9, "SEEN-BY: ") == 0, "no SEEN-BY line");
    } else {
      std::vector<NetNode> seen;
      check(parse_seen_by(seen_by, &seen), "no SEEN-BY line");
      for (std::size_t i = 1; i < seen.size(); ++i) {
        check(seen[i - 1] < seen[i], "SEEN-BY out of order");
      }
      const std::vector<NetNode> want =
          one_system
              ? std::vector<NetNode>{orig}
              : (orig < dest ? std::vector<NetNode>{orig, dest} : std::vector<NetNode>{dest, orig});
      check(seen == want, "SEEN-BY does not list the packet's two systems");
    }

    const std::string origin = take_last_crlf_line(text);
    check(origin.size() <= kOriginLineMax, "the origin line is longer than 79 characters");
    check(origin.compare(0, 11, " * Origin: ") == 0, "no origin line");
    const std::string address = " (" + corvane::format_address(m.orig) + ")";
    check(ends_with(origin, address), "the origin line does not end with the message origin");
    const std::string head = origin.substr(0, origin.size() - address.size());
    const std::string full = " * Origin: " + m.origin;
    check(full.compare(0, head.size(), head) == 0 &&
              (head == full || origin.size() == kOriginLineMax),
          "the origin text is not the message's, cut only to fit");
  }
  std::string tear;
  if (m.use_tearline) {
    tear = std::string("--- ") + corvane::kProgramName + " ver. " + corvane::kVersion + "\r";
  } else if (corvane::is_echomail(m)) {
    tear = "---\r";
  }
  check(ends_with(*text, tear), "the tear line");
  text->resize(text->size() - tear.size());
}

void check_packet(const std::string& bytes, const corvane::Message& m, std::uint32_t serial,
                  const std::string& body, long utc_offset) {
  corvane_test::DecodedPacket p;
  std::string error;
  check(corvane_test::decode_packet(bytes, &p, &error), "the packet does not decode");
  check(p.trail == std::string(2, '\0'), "the text is not followed by exactly the zero word");
  check_headers(p, m);
  check(corvane_test::date_mismatches(p, corvane_test::broken_down(serial, utc_offset)).empty(),
        "the packet's dates are not the serial's local time");

  std::string text = p.text;
  check(!text.empty() && (text.back() == '\r' || ends_with(text, "\r\n")),
        "the text does not end its last line");
  for (std::size_t i = 0; i < text.size(); ++i) {
    check(text[i] != '\n' || (i > 0 && text[i - 1] == '\r'), "a line ended by LF alone");
  }
  check_trailer(&text, m);
  const std::string want_body = expected_body(body);
  check(ends_with(text, want_body), "the body is not the filtered input");
  text.resize(text.size() - want_body.size());

  // What is left are the AREA line and the kludges, one CR-ended line each.
  if (corvane::is_echomail(m)) {
    const std::string area = "AREA:" + m.area_tag + "\r";
    check(text.compare(0, area.size(), area) == 0, "no AREA line first");
    text.erase(0, area.size());
  }
  char msgid_serial[16];
  std::snprintf(msgid_serial, sizeof msgid_serial, " %08X\r", static_cast<unsigned>(serial));
  check(text.find("\x01MSGID: " + corvane::format_address(m.orig) + msgid_serial) !=
            std::string::npos,
        "no MSGID with the packet's serial");
  for (const std::string& line : corvane_test::text_lines(text)) {
    check(line.size() >= 2 && line[0] == '\x01' && line.back() == '\r' &&
              line.find('\r') == line.size() - 1,
          "a kludge line that is not one 0x01 line ended by CR");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane_fuzz::silence_console();
  // tmpfs where there is one: every packet is synced, and there that is cheap.
  if (access("/dev/shm", W_OK) == 0) g_temp_base = "/dev/shm";
  g_body = std::tmpfile();
  check(g_body != nullptr, "can't make the body file");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  corvane::Message m;
  m.pkt_orig = draw_address(&in);
  m.pkt_dest = draw_address(&in);
  m.orig = draw_address(&in);
  m.dest = draw_address(&in);
  m.to_name = draw_text(&in, 35, false);
  m.from_name = draw_text(&in, 35, false);
  m.subject = draw_text(&in, 71, false);
  m.area_tag = draw_text(&in, 79, true);
  m.origin = draw_text(&in, 79, true);
  for (char& c : m.password) c = static_cast<char>(in.ConsumeIntegral<std::uint8_t>());
  m.attributes = in.ConsumeIntegral<std::uint16_t>();
  m.force_intl = in.ConsumeBool();
  m.use_tearline = in.ConsumeBool();
  // Mostly a clock in range; now and then one outside it.
  const std::int64_t now = in.ConsumeProbability<double>() < 0.95
                               ? static_cast<std::int64_t>(in.ConsumeIntegral<std::uint32_t>())
                               : in.ConsumeIntegral<std::int64_t>();
  // A zone without daylight saving time, from UTC-12 to UTC+14, in quarter hours.
  const int quarters = in.ConsumeIntegralInRange<int>(-48, 56);
  const long utc_offset = quarters * 15L * 60;
  char tz[32];
  std::snprintf(tz, sizeof tz, "<FUZ>%c%02d:%02d", quarters > 0 ? '-' : '+', std::abs(quarters) / 4,
                std::abs(quarters) % 4 * 15);
  setenv("TZ", tz, 1);
  const std::string body = in.ConsumeRemainingBytesAsString();

  const int fd = fileno(g_body);
  check(ftruncate(fd, 0) == 0 &&
            pwrite(fd, body.data(), body.size(), 0) == static_cast<ssize_t>(body.size()),
        "can't write the body file");
  check(lseek(fd, 0, SEEK_SET) == 0, "can't rewind the body file");

  // libFuzzer sets its handlers after LLVMFuzzerInitialize.
  save_fuzzer_handlers();
  // A directory of its own for each run, removed when the run is done: a
  // fuzzer stopped by its time limit runs no exit handlers.
  std::string dir = std::string(g_temp_base) + "/corvane_packet_fuzzer_XXXXXX";
  check(mkdtemp(&dir[0]) != nullptr, "can't make the temporary directory");
  const bool in_range = now >= 0 && now <= static_cast<std::int64_t>(UINT32_MAX);
  try {
    const int status = corvane::write_packet(m, dir, "", static_cast<std::time_t>(now), fd);
    restore_fuzzer_handlers();
    check(status == corvane::kExitOk, "write_packet returned a failure");
  } catch (const corvane::FatalError& error) {
    restore_fuzzer_handlers();
    check(!in_range, "a fatal error with the clock in range");
    check(error.status == corvane::kExitFailure, "a fatal error with status not 254");
    check(corvane_test::list_directory(dir).empty(), "a failed run left a file behind");
    check(rmdir(dir.c_str()) == 0, "can't remove the temporary directory");
    return 0;
  }
  check(in_range, "a packet from a clock out of range");
  const std::uint32_t serial = static_cast<std::uint32_t>(now);
  // The packet and the serial record it was chosen by, sorted by name.
  const std::vector<std::string> names = corvane_test::list_directory(dir);
  check(names.size() == 2 && names[0] == ".corvane-serial",
        "the run did not leave exactly the packet and the serial record");
  std::uint32_t named = 0;
  check(corvane_test::serial_from_name(names[1], &named) && named == serial,
        "the packet is not named by the clock's serial");
  const std::string path = dir + "/" + names[1];
  const std::string record = dir + "/" + names[0];
  const std::string bytes = corvane_test::read_file(path);
  check(unlink(path.c_str()) == 0 && unlink(record.c_str()) == 0 && rmdir(dir.c_str()) == 0,
        "can't remove the packet");
  check_packet(bytes, m, serial, body, utc_offset);
  return 0;
}

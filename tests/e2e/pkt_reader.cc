/*
 * Checks packet files byte by byte for the end-to-end tests. read_only_packet() picks the packet
 * out of a directory listing by its name, loads it and passes the bytes to decode_packet(), which
 * takes the fixed headers by offset and then walks the zero-terminated strings with one moving
 * position. The date helpers are separate: a serial goes through broken_down() and the result is
 * compared with the decoded fields by date_mismatches(). Failures come back as text rather than
 * exceptions, so a test can print them.
 */
#include "tests/e2e/pkt_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "packet/packet_file.h"
#include "tests/e2e/harness.h"

namespace corvane_test {
namespace {

constexpr std::size_t kPacketHeaderSize = 58;
constexpr std::size_t kMessageHeaderSize = 34;

// Going through unsigned char keeps bytes of 0x80 and above from being sign-extended where char is
// signed.
unsigned byte_at(const std::string& data, std::size_t at) {
  return static_cast<unsigned char>(data[at]);
}

// Low byte first: the bytes CB 07 give 0xCB | 0x07 << 8 = 0x07CB, or 1995. The caller must ensure
// that at + 1 is in range.
unsigned word_at(const std::string& data, std::size_t at) {
  return byte_at(data, at) | byte_at(data, at + 1) << 8;
}

// Reads the zero-terminated string at *at into *value and moves *at past
// its zero byte. Returns false when there is no zero byte.
bool read_string(const std::string& data, std::size_t* at, std::string* value) {
  // A position equal to data.size() is allowed and finds nothing, so data that stops right after
  // one string fails on the next.
  const std::size_t end = data.find('\0', *at);
  if (end == std::string::npos) return false;
  *value = data.substr(*at, end - *at);
  *at = end + 1;
  return true;
}

}  // namespace

bool decode_packet(const std::string& data, DecodedPacket* packet, std::string* error) {
  // The fixed-offset reads below have no bounds checks of their own; they rely on these 92 bytes
  // being present.
  if (data.size() < kPacketHeaderSize + kMessageHeaderSize) {
    *error = "only " + std::to_string(data.size()) + " bytes, less than the two headers";
    return false;
  }
  PacketHeaderFields& h = packet->header;
  h.orig_node = word_at(data, 0);
  h.dest_node = word_at(data, 2);
  h.year = word_at(data, 4);
  h.month = word_at(data, 6);
  h.day = word_at(data, 8);
  h.hour = word_at(data, 10);
  h.minute = word_at(data, 12);
  h.second = word_at(data, 14);
  h.baud = word_at(data, 16);
  h.packet_type = word_at(data, 18);
  h.orig_net = word_at(data, 20);
  h.dest_net = word_at(data, 22);
  h.product_low = byte_at(data, 24);
  h.major_revision = byte_at(data, 25);
  h.password = data.substr(26, 8);
  h.orig_zone_q = word_at(data, 34);
  h.dest_zone_q = word_at(data, 36);
  h.aux_net = word_at(data, 38);
  h.capability_copy = word_at(data, 40);
  h.product_high = byte_at(data, 42);
  h.minor_revision = byte_at(data, 43);
  h.capability = word_at(data, 44);
  h.orig_zone = word_at(data, 46);
  h.dest_zone = word_at(data, 48);
  h.orig_point = word_at(data, 50);
  h.dest_point = word_at(data, 52);
  h.product_data = data.substr(54, 4);

  const std::size_t m0 = kPacketHeaderSize;
  MessageHeaderFields& m = packet->message;
  m.message_type = word_at(data, m0 + 0);
  m.orig_node = word_at(data, m0 + 2);
  m.dest_node = word_at(data, m0 + 4);
  m.orig_net = word_at(data, m0 + 6);
  m.dest_net = word_at(data, m0 + 8);
  m.attributes = word_at(data, m0 + 10);
  m.cost = word_at(data, m0 + 12);
  m.date = data.substr(m0 + 14, 20);

  std::size_t at = m0 + kMessageHeaderSize;
  // The strings have no stored lengths, so each call starts where the last one ended, and this
  // order must match the file.
  if (!read_string(data, &at, &packet->to_name) || !read_string(data, &at, &packet->from_name) ||
      !read_string(data, &at, &packet->subject)) {
    *error = "a header string has no terminating zero byte";
    return false;
  }
  if (!read_string(data, &at, &packet->text)) {
    *error = "the message text has no terminating zero byte";
    return false;
  }
  // If nothing follows the text, at equals data.size() and trail is empty; its content is left to
  // the caller to check.
  packet->trail = data.substr(at);
  return true;
}

std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\r', start);
    if (end == std::string::npos) {
      end = text.size();
    } else {
      ++end;
      // Taking the LF here keeps it from starting the next line: "a\r\nb" gives "a\r\n" and "b".
      // An LF without a CR before it doesn't split.
      if (end < text.size() && text[end] == '\n') ++end;
    }
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

bool serial_from_name(const std::string& name, std::uint32_t* serial) {
  // The length test comes first because compare() throws when its start lies past the end of the
  // name.
  if (name.size() != 12 || name.compare(8, 4, ".PKT") != 0) return false;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const char c = name[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // Eight digits of four bits exactly fill the 32-bit value, so nothing is shifted out.
    // "0000001F.PKT" gives 1 << 4 | 15 = 31.
    value = value << 4 | digit;
  }
  *serial = value;
  return true;
}

bool is_packet_name(const std::string& name) {
  std::uint32_t serial;
  return serial_from_name(name, &serial);
}

MadePacket read_only_packet(const std::string& dir, const std::vector<std::string>& also_present) {
  MadePacket made;
  std::vector<std::string> others;
  for (const std::string& name : list_directory(dir)) {
    if (std::find(also_present.begin(), also_present.end(), name) != also_present.end()) continue;
    if (name == corvane::kSerialRecordName) continue;
    std::uint32_t serial;
    // Only the first packet name listed is taken; a second one lands in others and makes the
    // result an error.
    if (made.name.empty() && serial_from_name(name, &serial)) {
      made.name = name;
      made.serial = serial;
    } else {
      others.push_back(name);
    }
  }
  if (made.name.empty()) {
    made.error = "no packet in " + dir;
  } else if (!others.empty()) {
    made.error = "besides " + made.name + ", " + dir + " holds";
    for (const std::string& name : others) made.error += " " + name;
  }
  // On this path name and serial may already be set although ok is false.
  if (!made.error.empty()) return made;
  made.bytes = read_file(dir + "/" + made.name);
  made.ok = decode_packet(made.bytes, &made.packet, &made.error);
  return made;
}

std::tm broken_down(std::uint32_t serial, long utc_offset) {
  // Shifting the time first makes the UTC conversion yield local fields: serial 0 with offset 3600
  // gives 01:00.
  const std::time_t when = static_cast<std::time_t>(serial) + utc_offset;
  std::tm t{};
  gmtime_r(&when, &t);
  return t;
}

std::string date_mismatches(const DecodedPacket& packet, const std::tm& t) {
  const PacketHeaderFields& h = packet.header;
  std::string out;
  const auto check = [&out](const char* field, unsigned got, int want) {
    if (got != static_cast<unsigned>(want)) {
      out += std::string(field) + " is " + std::to_string(got) + ", not " + std::to_string(want) +
             "; ";
    }
  };
  check("year", h.year, t.tm_year + 1900);
  // Both sides count months from 0, so unlike the year this needs no adjustment.
  check("month", h.month, t.tm_mon);
  check("day", h.day, t.tm_mday);
  check("hour", h.hour, t.tm_hour);
  check("minute", h.minute, t.tm_min);
  check("second", h.second, t.tm_sec);
  // The C locale's %a, %e and %b are the English abbreviations and the
  // blank-padded day.
  char text[32];
  std::strftime(text, sizeof text, "%a %e %b %y %H:%M", &t);
  // The stored field is compared at its full 20 bytes, padding included. "Sun  4 Jun 95 13:03" has
  // 19 characters and gets one zero byte.
  const std::string want = std::string(text) + std::string(20 - std::strlen(text), '\0');
  if (packet.message.date != want) {
    out += "date text is \"" + packet.message.date.substr(0, packet.message.date.find('\0')) +
           "\", not \"" + text + "\"; ";
  }
  return out;
}

}  // namespace corvane_test

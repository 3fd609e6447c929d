// A small reader of type 2+ packets for the end-to-end tests: it decodes
// every field of the two binary headers by its offset, the three header
// strings and the message text, so that a test can check what a run wrote
// without trusting the writer's own code.
//
// The file read: a 58-byte packet header, a 34-byte packed-message header,
// To, From and subject each ended by a zero byte, the message text ended by
// a zero byte, then the zero word that ends the packet. All numbers are
// little-endian 16-bit words.
#ifndef TESTS_E2E_PKT_READER_H_
#define TESTS_E2E_PKT_READER_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace corvane_test {

// The packet header, one member per field, named after the field at its
// offset.
struct PacketHeaderFields {
  unsigned orig_node = 0;        // 0
  unsigned dest_node = 0;        // 2
  unsigned year = 0;             // 4
  unsigned month = 0;            // 6, 0-11
  unsigned day = 0;              // 8
  unsigned hour = 0;             // 10
  unsigned minute = 0;           // 12
  unsigned second = 0;           // 14
  unsigned baud = 0;             // 16
  unsigned packet_type = 0;      // 18
  unsigned orig_net = 0;         // 20
  unsigned dest_net = 0;         // 22
  unsigned product_low = 0;      // 24, byte
  unsigned major_revision = 0;   // 25, byte
  std::string password;          // 26, all 8 bytes as stored
  unsigned orig_zone_q = 0;      // 34, first copy of the origin zone
  unsigned dest_zone_q = 0;      // 36, first copy of the destination zone
  unsigned aux_net = 0;          // 38
  unsigned capability_copy = 0;  // 40, the word as stored
  unsigned product_high = 0;     // 42, byte
  unsigned minor_revision = 0;   // 43, byte
  unsigned capability = 0;       // 44
  unsigned orig_zone = 0;        // 46
  unsigned dest_zone = 0;        // 48
  unsigned orig_point = 0;       // 50
  unsigned dest_point = 0;       // 52
  std::string product_data;      // 54, all 4 bytes as stored
};

// The packed-message header.
struct MessageHeaderFields {
  unsigned message_type = 0;  // 0
  unsigned orig_node = 0;     // 2
  unsigned dest_node = 0;     // 4
  unsigned orig_net = 0;      // 6
  unsigned dest_net = 0;      // 8
  unsigned attributes = 0;    // 10
  unsigned cost = 0;          // 12
  std::string date;           // 14, all 20 bytes as stored
};

struct DecodedPacket {
  PacketHeaderFields header;
  MessageHeaderFields message;
  std::string to_name, from_name, subject;
  std::string text;   // the message text, without the zero byte that ends it
  std::string trail;  // everything after that zero byte (the zero word)
};

// Decodes data as a packet of one message. Returns false and fills *error
// when the data is too short for the headers or a string or the text has
// no terminating zero byte.
bool decode_packet(const std::string& data, DecodedPacket* packet, std::string* error);

// Splits message text into lines, each kept with its line end: a CR, or a
// CR and the LF right after it. A last piece without a CR is kept as it is.
std::vector<std::string> text_lines(const std::string& text);

// Reads the serial out of a packet name, "%08X.PKT" (upper-case hex digits
// only). Returns false for any other name.
bool serial_from_name(const std::string& name, std::uint32_t* serial);

// Whether name is a packet name as serial_from_name() reads one.
bool is_packet_name(const std::string& name);

// The one packet a run left in a directory.
struct MadePacket {
  bool ok = false;
  std::string error;  // why not ok: no packet, other entries, undecodable
  std::string name;   // "XXXXXXXX.PKT"
  std::uint32_t serial = 0;
  std::string bytes;  // the whole file
  DecodedPacket packet;
};

// Finds and decodes the packet in dir, which must hold that packet and
// nothing else but the entries named in also_present.
MadePacket read_only_packet(const std::string& dir,
                            const std::vector<std::string>& also_present = {});

// The broken-down time of serial in a zone utc_offset seconds east of UTC
// (a zone without daylight saving time), from gmtime_r.
std::tm broken_down(std::uint32_t serial, long utc_offset);

// Lists where the packet's dates differ from the time t: the six header
// fields and the message date text ("Sun  4 Jun 95 13:03"); "" when none.
std::string date_mismatches(const DecodedPacket& packet, const std::tm& t);

}  // namespace corvane_test

#endif  // TESTS_E2E_PKT_READER_H_

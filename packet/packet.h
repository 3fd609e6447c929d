// The type 2+ packet of one message: its two binary headers, the message
// text with its kludges and echomail trailer, and the run that writes it.
// The rest of packet/ is the packet's file: its naming, its serial and its
// publishing under the final name (packet_file.h), and the filter that turns
// the body into packet text (body.h).
//
// Layout of the file: the 58-byte packet header, the 34-byte packed-message
// header, the To, From and subject strings each ended by a zero byte, the
// message text (CR line ends; kludge lines start with 0x01; the origin,
// SEEN-BY and PATH lines end in CR LF), then three zero bytes: one ends the
// text, two are the zero word that ends the packet. Every multi-byte number
// is little-endian.

#ifndef PACKET_PACKET_H_
#define PACKET_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "message/message.h"
#include "packet/packet_file.h"
#include "platform/platform.h"

namespace corvane {

class Conversion;
class PublishSteps;

constexpr std::size_t kPacketHeaderSize = 58;
constexpr std::size_t kMessageHeaderSize = 34;
constexpr std::size_t kDateTextSize = 20;  // 19 characters and a zero byte

// The packet header, one member per field in file order; the comment is
// the field's offset. The initialisers are the fields this tool always
// writes the same.
struct PacketHeader {
  std::uint16_t orig_node = 0;                  // 0
  std::uint16_t dest_node = 0;                  // 2
  std::uint16_t year = 0;                       // 4, full
  std::uint16_t month = 0;                      // 6, 0-11
  std::uint16_t day = 0;                        // 8, 1-31
  std::uint16_t hour = 0;                       // 10
  std::uint16_t minute = 0;                     // 12
  std::uint16_t second = 0;                     // 14
  std::uint16_t baud = 0;                       // 16
  std::uint16_t packet_type = 2;                // 18
  std::uint16_t orig_net = 0;                   // 20
  std::uint16_t dest_net = 0;                   // 22
  std::uint8_t product_low = 0xFE;              // 24, product code low byte
  std::uint8_t major_revision = 1;              // 25
  char password[kPasswordSize] = {};            // 26, zero-padded
  std::uint16_t orig_zone_q = 0;                // 34, origin zone
  std::uint16_t dest_zone_q = 0;                // 36, destination zone
  std::uint16_t aux_net = 0;                    // 38, the origin net
  std::uint16_t capability_copy = 0x0100;       // 40, capability word swapped
  std::uint8_t product_high = 0;                // 42, product code high byte
  std::uint8_t minor_revision = 6;              // 43
  std::uint16_t capability = 0x0001;            // 44, type 2+
  std::uint16_t orig_zone = 0;                  // 46
  std::uint16_t dest_zone = 0;                  // 48
  std::uint16_t orig_point = 0;                 // 50
  std::uint16_t dest_point = 0;                 // 52
  char product_data[4] = {'X', 'P', 'K', 'T'};  // 54
};

// The packed-message header, likewise.
struct MessageHeader {
  std::uint16_t message_type = 2;  // 0
  std::uint16_t orig_node = 0;     // 2
  std::uint16_t dest_node = 0;     // 4
  std::uint16_t orig_net = 0;      // 6
  std::uint16_t dest_net = 0;      // 8
  std::uint16_t attributes = 0;    // 10
  std::uint16_t cost = 0;          // 12
  char date[kDateTextSize] = {};   // 14, format_packet_date()
};

// Writes the message date, "Sun  4 Jun 95 13:03", and its zero byte.
void format_packet_date(char* buffer, const std::tm& local);

// The packet header of message, dated local (the local time of the
// packet's serial).
PacketHeader make_packet_header(const Message& message, const std::tm& local);

// The packed-message header of message, dated local.
MessageHeader make_message_header(const Message& message, const std::tm& local);

// Write exactly kPacketHeaderSize and kMessageHeaderSize bytes to out,
// every word little-endian.
void encode_packet_header(const PacketHeader& header, std::uint8_t* out);
void encode_message_header(const MessageHeader& header, std::uint8_t* out);

// The message addresses as the console summary shows them: without the
// origin's point, and without the destination's when INTL is written (the
// kludges carry the points).
struct ShownAddresses {
  FtnAddress orig;
  FtnAddress dest;
};

struct LeadingText {
  std::string bytes;
  ShownAddresses shown;
};

// The text after the message header up to the body: the three strings,
// AREA for echomail, and the INTL, FMPT, TOPT, MSGID, REPLY, CHRS, TZUTC and
// PID kludges; and the addresses the summary shows for them. serial goes
// into the MSGID line; local is the local time of date (the time the
// headers are dated with), whose offset from UTC a TZUTC line gives.
LeadingText build_leading_text(const Message& message, std::uint32_t serial, std::uint32_t date,
                               const std::tm& local);

// The console summary of the message written to path, lines ending in "\n".
// The path, the names, the subject and the area tag are shown through
// printable(), so every line stays one line of plain text.
std::string build_summary(const std::string& path, const Message& message,
                          const ShownAddresses& shown);

// The same summary in pieces for the console: each text with its UTF-8
// form, where the message has one (given_utf8), beside its bytes.
std::vector<platform::ShownPiece> build_shown_summary(const std::string& path,
                                                      const Message& message,
                                                      const ShownAddresses& shown);

// The tear line, or nothing for netmail without one.
std::string build_tear_line(const Message& message);

// Echomail only: the origin line, with the message origin, then the SEEN-BY
// and PATH lines, which speak of the packet's two systems.
std::string build_echo_trailer(const Message& message);

// Writes the whole packet of message into directory (empty: the current
// one), with the body read from input, and publishes it through
// file_system, with steps around the publication when given (see
// PacketFile::publish()). With body_conversion, the body is converted
// after the line rules, and a conversion failure ends the run with its
// message. Its serial comes from now, the clock's seconds since 1970, and
// the serial record at record_path (empty: the one in directory), as
// PacketFile chooses it; the headers and the TZUTC offset are dated by
// PacketFile::date_serial(). A record locked by another program is waited
// for up to wait_seconds.
// Returns kExitOk. Every failure ends the run through fatal_error() with
// status 254 (kExitTryAgain for a lock that stayed taken): "System clock
// out of range (1970-01-01 to 2106-02-07)" when now does not fit 32 bits
// unsigned. A failure before the packet has its final name leaves no
// packet behind; one after it (the directory sync, the removal of a second
// name) names the complete packet in its message, and the packet stays.
int write_packet(const Message& message, const std::string& directory,
                 const std::string& record_path, std::time_t now, platform::Handle input,
                 platform::FileSystem& file_system = platform::host_file_system(),
                 Conversion* body_conversion = nullptr, PublishSteps* steps = nullptr,
                 unsigned wait_seconds = kDefaultWaitSeconds);

}  // namespace corvane

#endif  // PACKET_PACKET_H_

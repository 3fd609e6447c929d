// The type 2+ packet of one message: its two binary headers, the message
// text with its kludges and echomail trailer, and the run that writes it.
//
// Layout of the file: the 58-byte packet header, the 34-byte packed-message
// header, the To, From and subject strings each ended by a zero byte, the
// message text (CR line ends; kludge lines start with 0x01; the origin,
// SEEN-BY and PATH lines end in CR LF), then three zero bytes: one ends the
// text, two are the zero word that ends the packet. Every multi-byte number
// is little-endian.
//
// Packet header, offset: field.
//    0 origin node      2 destination node   4 year (full)    6 month (0-11)
//    8 day (1-31)      10 hour              12 minute        14 second
//   16 baud (0)        18 packet type (2)   20 origin net    22 destination net
//   24 product code low (0xFE)              25 major revision (1)
//   26 password, 8 bytes, zero-padded       34 origin zone   36 destination zone
//   38 auxiliary net (origin net)           40 capability word copy, swapped (0x0100)
//   42 product code high (0)                43 minor revision (6)
//   44 capability word (0x0001)             46 origin zone   48 destination zone
//   50 origin point    52 destination point 54 product data "XPKT"
// Packed-message header, offset: field.
//    0 message type (2) 2 origin node        4 destination node  6 origin net
//    8 destination net 10 attributes        12 cost (0)         14 date text, 20 bytes
#ifndef PACKET_PACKET_H_
#define PACKET_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/platform.h"

namespace corvane {

struct Settings;

constexpr std::size_t kPacketHeaderSize = 58;
constexpr std::size_t kMessageHeaderSize = 34;
constexpr std::size_t kDateTextSize = 20;  // 19 characters and a zero byte

// Writes the message date, "Sun  4 Jun 95 13:03", and its zero byte.
void format_packet_date(char* buffer, const std::tm& local);

// Fills the packet header from the packet addresses and password of
// settings and the local time of the packet's serial.
void fill_packet_header(std::uint8_t* header, const Settings& settings, const std::tm& local);

// Completes the message addresses (a message origin or destination whose
// net is 0 becomes the whole packet origin or destination), then fills the
// packed-message header.
void fill_message_header(std::uint8_t* header, Settings* settings, const std::tm& local);

// The points of the message addresses before the kludges cleared them.
struct SavedPoints {
  std::uint16_t origin = 0;
  std::uint16_t destination = 0;
};

// The text after the message header up to the body: the three strings,
// AREA for echomail, and the INTL, FMPT, TOPT, MSGID and PID kludges. Saves
// the message points in *saved and leaves them cleared in settings as the
// summary shows them: the origin's always, the destination's after INTL.
std::string build_leading_text(Settings* settings, std::uint32_t serial, SavedPoints* saved);

// The console summary of the message, lines ending in "\n".
std::string build_summary(const std::string& path, const Settings& settings);

// The tear line, or nothing for netmail without one.
std::string build_tear_line(const Settings& settings);

// Echomail only: the origin, SEEN-BY and PATH lines. Overwrites the message
// addresses of settings with the packet's, as SEEN-BY and PATH speak of the
// packet's two systems.
std::string build_echo_trailer(Settings* settings, const SavedPoints& saved);

// Writes the whole packet from settings, with the body read from input,
// and publishes it through file_system. Returns kExitOk. Every failure ends
// the run through fatal_error() with status 254. A failure before the
// packet has its final name leaves no packet behind; one after it (the
// directory sync, the removal of a second name) names the complete packet
// in its message, and the packet stays.
int write_packet(Settings* settings, platform::Handle input,
                 platform::FileSystem& file_system = platform::host_file_system());

}  // namespace corvane

#endif  // PACKET_PACKET_H_

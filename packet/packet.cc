/*
 * Turns one message into a complete packet, with write_packet() driving the rest. It constructs
 * the PacketFile first, because the serial and date settled there go into both headers and the
 * leading text. The make_ functions gather header values and the encode_ functions lay them out as
 * bytes, while the build_ functions only return text and touch no file. The body is then streamed
 * through a BodyFilter, with or without a Conversion, between the leading text and the tail.
 * Publishing comes last, and failures end the run through fatal_error() instead of travelling back
 * as return values.
 */
#include "packet/packet.h"

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/version.h"
#include "charset/charset.h"
#include "ftnaddr/ftnaddr.h"
#include "message/kludges.h"
#include "message/message.h"
#include "packet/body.h"
#include "packet/packet_file.h"
#include "platform/platform.h"

// The packet's bytes: the packet header and the packed-message header
// encoded field by field, the message text with its kludges and trailer,
// and the run that streams them with the body into a PacketFile, which
// names and publishes the file.
namespace corvane {
namespace {

constexpr std::size_t kBodyChunk = 128 * 1024;
constexpr int kOriginLineMax = 79;  // characters before CR LF

// Little-endian encoders; each returns the position after what it wrote.
std::uint8_t* put_fixed8(std::uint8_t* at, std::uint8_t value) {
  *at = value;
  return at + 1;
}

// Shifting and masking make the result independent of the host's byte order: 0x0102 is written as
// 02 01.
std::uint8_t* put_fixed16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value & 0xFF);
  at[1] = static_cast<std::uint8_t>(value >> 8);
  return at + 2;
}

// Copies exactly size bytes and adds no terminator, so callers pass the sizeof of a fixed-width
// field and its padding goes out with it.
std::uint8_t* put_bytes(std::uint8_t* at, const char* bytes, std::size_t size) {
  std::memcpy(at, bytes, size);
  return at + size;
}

std::uint16_t u16(int value) { return static_cast<std::uint16_t>(value); }

// Differing zones call for INTL by themselves; force_intl adds it for two addresses in the same
// zone.
bool uses_intl(const Message& message) {
  return message.force_intl || message.orig.zone != message.dest.zone;
}

FtnAddress without_point(FtnAddress address) {
  address.point = 0;
  return address;
}

std::string printf_string(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes: the first only measures, the second fills a string of that size. The
// caller's format must match its arguments, which the attribute on the declaration lets the
// compiler check.
std::string printf_string(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up args, so the second pass needs a copy taken before it.
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A negative length, which is a formatting error, gives an empty string just as a zero length
  // does.
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  // The extra 1 is room for the zero byte vsnprintf writes, which lands on the string's own
  // terminator.
  if (length > 0) std::vsnprintf(&text[0], text.size() + 1, format, again);
  va_end(again);
  return text;
}

// The serial is the clock's seconds since 1970 as an unsigned 32-bit count.
std::uint32_t clock_serial(std::time_t now) {
  // The sign is tested first, so the cast sees no negative value. 4294967295 still passes;
  // 4294967296 ends the run.
  if (now < 0 || static_cast<unsigned long long>(now) > UINT32_MAX) {
    fatal_error(kExitFailure, "System clock out of range (1970-01-01 to 2106-02-07)");
  }
  return static_cast<std::uint32_t>(now);
}

std::tm local_time(std::uint32_t date) {
  const std::time_t when = static_cast<std::time_t>(date);
  std::tm local{};
  if (!platform::local_time(when, &local)) {
    fatal_error(kExitFailure, "Can't convert the packet time to local time");
  }
  return local;
}

void copy_body(platform::Handle input, PacketFile* file) {
  // Page-aligned: the kernel copies into and out of an aligned buffer much
  // faster than an unaligned one, and the copy is otherwise all syscalls.
  alignas(4096) static char chunk[kBodyChunk];
  // One filter serves the whole input, because a line can straddle two reads.
  BodyFilter filter;
  // The filter can declare the body ended before the input is; what is left of the input is then
  // not read.
  while (!filter.ended()) {
    platform::Error error = 0;
    const long got = platform::read_input(input, chunk, kBodyChunk, &error);
    if (got < 0) {
      fatal_error(kExitFailure, "Can't read standard input: %s",
                  platform::error_text(error).c_str());
    }
    if (got == 0) break;
    const std::size_t length = filter.filter(chunk, static_cast<std::size_t>(got));
    // A length of 0 means only that this chunk left nothing to write; the loop goes on to the next
    // read.
    if (length > 0) file->write(chunk, length);
  }
  // Closes an unfinished last line, so that the tear line or whatever else follows the body starts
  // on a line of its own.
  if (filter.line_open()) file->write("\r", 1);
}

// The same with the body converted after the line rules: the rules see the
// bytes of the set the body is given in.
void copy_converted_body(platform::Handle input, PacketFile* file, Conversion* conversion) {
  alignas(4096) static char chunk[kBodyChunk];
  BodyFilter filter;
  // Converted bytes go straight into the packet through this sink. A failed write ends the run
  // inside write(), so the error string below carries conversion failures only.
  const ByteSink sink = [file](const char* data, std::size_t size) { file->write(data, size); };
  std::string error;
  while (!filter.ended()) {
    platform::Error read_error = 0;
    const long got = platform::read_input(input, chunk, kBodyChunk, &read_error);
    if (got < 0) {
      fatal_error(kExitFailure, "Can't read standard input: %s",
                  platform::error_text(read_error).c_str());
    }
    if (got == 0) break;
    const std::size_t length = filter.filter(chunk, static_cast<std::size_t>(got));
    if (!conversion->convert_body(chunk, length, sink, &error)) {
      fatal_error(kExitFailure, "%s", error.c_str());
    }
  }
  // The closing CR is the same byte in every set allowed.
  if (filter.line_open() && !conversion->convert_body("\r", 1, sink, &error)) {
    fatal_error(kExitFailure, "%s", error.c_str());
  }
  // Must follow the closing CR, as the last call on the conversion: it is given the sink and can
  // still write, and it can still fail.
  if (!conversion->finish_body(sink, &error)) fatal_error(kExitFailure, "%s", error.c_str());
}

}  // namespace

// The buffer must hold kDateTextSize bytes. Day and month names are cut from the packed strings by
// offset, with the precision in %3.3s stopping after three letters: tm_mon 5 starts at offset 15,
// "Jun".
void format_packet_date(char* buffer, const std::tm& local) {
  static const char kDays[] = "SunMonTueWedThuFriSat";
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // Every field is brought into its range, so the text is always 19 characters.
  const auto in_range = [](int value, int limit) {
    // The second modulo repairs negative values, since % keeps the sign: -1 with limit 7 becomes
    // -1, then 6. A tm_year of 126 becomes 26.
    return static_cast<unsigned>(((value % limit) + limit) % limit);
  };
  std::snprintf(buffer, kDateTextSize, "%3.3s %2u %3.3s %02u %02u:%02u",
                kDays + 3 * in_range(local.tm_wday, 7), in_range(local.tm_mday, 100),
                kMonths + 3 * in_range(local.tm_mon, 12), in_range(local.tm_year, 100),
                in_range(local.tm_hour, 100), in_range(local.tm_min, 100));
}

// Uses pkt_orig and pkt_dest, the two systems the packet travels between, where
// make_message_header() uses the message's own addresses. Fields not set here keep the
// initialisers of PacketHeader.
PacketHeader make_packet_header(const Message& message, const std::tm& local) {
  const FtnAddress& orig = message.pkt_orig;
  const FtnAddress& dest = message.pkt_dest;
  PacketHeader h;
  h.orig_node = orig.node;
  h.dest_node = dest.node;
  h.year = u16(local.tm_year + 1900);
  // tm_mon already counts from 0 as the field does, so it gets no correction, unlike the year
  // above.
  h.month = u16(local.tm_mon);
  h.day = u16(local.tm_mday);
  h.hour = u16(local.tm_hour);
  h.minute = u16(local.tm_min);
  h.second = u16(local.tm_sec);
  h.orig_net = orig.net;
  h.dest_net = dest.net;
  // Copies the full field width, so message.password must supply all kPasswordSize bytes, zero
  // padding included.
  std::memcpy(h.password, message.password, kPasswordSize);
  h.orig_zone_q = orig.zone;
  h.dest_zone_q = dest.zone;
  h.aux_net = orig.net;
  h.orig_zone = orig.zone;
  h.dest_zone = dest.zone;
  h.orig_point = orig.point;
  h.dest_point = dest.point;
  return h;
}

// This header has room for net and node only; zones and points travel in the kludges that
// build_leading_text() writes.
MessageHeader make_message_header(const Message& message, const std::tm& local) {
  MessageHeader h;
  h.orig_node = message.orig.node;
  h.dest_node = message.dest.node;
  h.orig_net = message.orig.net;
  h.dest_net = message.dest.net;
  h.attributes = message.attributes;
  format_packet_date(h.date, local);
  return h;
}

// Writes field by field instead of copying the struct, which keeps compiler padding and host byte
// order out of the file. The order of these calls is the file layout.
void encode_packet_header(const PacketHeader& h, std::uint8_t* out) {
  std::uint8_t* at = out;
  at = put_fixed16(at, h.orig_node);
  at = put_fixed16(at, h.dest_node);
  at = put_fixed16(at, h.year);
  at = put_fixed16(at, h.month);
  at = put_fixed16(at, h.day);
  at = put_fixed16(at, h.hour);
  at = put_fixed16(at, h.minute);
  at = put_fixed16(at, h.second);
  at = put_fixed16(at, h.baud);
  at = put_fixed16(at, h.packet_type);
  at = put_fixed16(at, h.orig_net);
  at = put_fixed16(at, h.dest_net);
  at = put_fixed8(at, h.product_low);
  at = put_fixed8(at, h.major_revision);
  at = put_bytes(at, h.password, sizeof h.password);
  at = put_fixed16(at, h.orig_zone_q);
  at = put_fixed16(at, h.dest_zone_q);
  at = put_fixed16(at, h.aux_net);
  at = put_fixed16(at, h.capability_copy);
  at = put_fixed8(at, h.product_high);
  at = put_fixed8(at, h.minor_revision);
  at = put_fixed16(at, h.capability);
  at = put_fixed16(at, h.orig_zone);
  at = put_fixed16(at, h.dest_zone);
  at = put_fixed16(at, h.orig_point);
  at = put_fixed16(at, h.dest_point);
  at = put_bytes(at, h.product_data, sizeof h.product_data);
  // Catches a missing, extra or wrongly sized field, but not two fields of equal size in the wrong
  // order.
  assert(at == out + kPacketHeaderSize);
  (void)at;
}

void encode_message_header(const MessageHeader& h, std::uint8_t* out) {
  std::uint8_t* at = out;
  at = put_fixed16(at, h.message_type);
  at = put_fixed16(at, h.orig_node);
  at = put_fixed16(at, h.dest_node);
  at = put_fixed16(at, h.orig_net);
  at = put_fixed16(at, h.dest_net);
  at = put_fixed16(at, h.attributes);
  at = put_fixed16(at, h.cost);
  at = put_bytes(at, h.date, sizeof h.date);
  // Seven words make 14 bytes, and the 20 of the date, zero byte included, bring it to 34.
  assert(at == out + kMessageHeaderSize);
  (void)at;
}

LeadingText build_leading_text(const Message& message, std::uint32_t serial, std::uint32_t date,
                               const std::tm& local) {
  const FtnAddress& orig = message.orig;
  const FtnAddress& dest = message.dest;
  LeadingText lead;
  std::string& text = lead.bytes;
  text.append(message.to_name).push_back('\0');
  text.append(message.from_name).push_back('\0');
  text.append(message.subject).push_back('\0');
  if (is_echomail(message)) text += "AREA:" + message.area_tag + "\r";

  lead.shown.orig = without_point(orig);
  lead.shown.dest = dest;
  // INTL carries both addresses without points, destination first. Only in this case does the
  // summary drop the destination's point as well.
  if (uses_intl(message)) {
    lead.shown.dest = without_point(dest);
    text += "\x01INTL " + format_address(without_point(dest)) + " " +
            format_address(without_point(orig)) + "\r";
  }
  // The literal is split after \x01 because F is a hex digit: joined, the escape would swallow it.
  // The T of TOPT and the M of MSGID are not, so those literals stay whole.
  if (orig.point != 0)
    text += printf_string(
        "\x01"
        "FMPT %u\r",
        orig.point);
  if (dest.point != 0) text += printf_string("\x01TOPT %u\r", dest.point);
  // Unlike INTL, this line gives the origin with its point. The serial has the same eight
  // upper-case hex digits as the packet's file name.
  text += printf_string("\x01MSGID: %s %08X\r", format_address(orig).c_str(),
                        static_cast<unsigned>(serial));
  text += build_optional_kludges(message.kludges, date, local);
  // The program names itself once: here, or in the tear line that build_tear_line() writes when
  // use_tearline is set.
  if (!message.use_tearline) text += printf_string("\x01PID: %s %s\r", kProgramName, kVersion);
  return lead;
}

std::vector<platform::ShownPiece> build_shown_summary(const std::string& path,
                                                      const Message& message,
                                                      const ShownAddresses& shown) {
  // Every text the user gave is shown as given and as the diagnostics show
  // it: a control byte from a robot's input must not reach the operator's
  // terminal raw.
  const MessageTexts texts = message.given.value_or(
      MessageTexts{message.to_name, message.from_name, message.subject, message.area_tag});
  const MessageTextsUtf8& utf8 = message.given_utf8;
  // Starts with one empty piece, so that add() has a last piece to look at.
  std::vector<platform::ShownPiece> pieces(1);
  const auto add = [&pieces](const std::string& bytes) {
    // Plain text must not join a piece that has a UTF-8 form, or the two forms would no longer say
    // the same; a new piece is opened instead.
    if (pieces.back().utf8.has_value()) pieces.emplace_back();
    pieces.back().bytes += bytes;
  };
  const auto add_text = [&pieces, &add](const std::string& text,
                                        const std::optional<std::string>& text_utf8) {
    if (!text_utf8.has_value()) {
      add(printable(text));
    } else {
      pieces.push_back({printable(text), printable(*text_utf8)});
    }
  };
  add("Writing " + printable(path) + ": " + format_address(message.pkt_orig) + " -> " +
      format_address(message.pkt_dest) + "\n");
  add("From ");
  add_text(texts.from_name, utf8.from_name);
  add(" (" + format_address(shown.orig) + ") to ");
  add_text(texts.to_name, utf8.to_name);
  add(" (" + format_address(shown.dest) + ")\n");
  add("Subj: ");
  add_text(texts.subject, utf8.subject);
  add("\n");
  if (message.attributes != 0) {
    static const struct {
      std::uint16_t bit;
      const char* word;
    } kWords[] = {{kAttrPrivate, "Pvt "},
                  {kAttrCrash, "Cra "},
                  {kAttrFileAttached, "Att "},
                  {kAttrReturnReceipt, "RRQ "},
                  {kAttrAudit, "ARQ "}};
    std::string text = "Attr: ";
    // Words follow the table's order, not the bits' values: private and crash together give "Attr:
    // Pvt Cra ". A set bit outside the table adds no word, though the line still appears.
    for (const auto& w : kWords) {
      if (message.attributes & w.bit) text += w.word;
    }
    add(text + "\n");
  }
  if (is_echomail(message)) {
    add("Area: ");
    add_text(texts.area_tag, utf8.area_tag);
    add("\n");
  }
  return pieces;
}

std::string build_summary(const std::string& path, const Message& message,
                          const ShownAddresses& shown) {
  std::string text;
  for (const platform::ShownPiece& piece : build_shown_summary(path, message, shown)) {
    text += piece.bytes;
  }
  return text;
}

std::string build_tear_line(const Message& message) {
  if (message.use_tearline) return printf_string("--- %s ver. %s\r", kProgramName, kVersion);
  return is_echomail(message) ? "---\r" : "";
}

std::string build_echo_trailer(const Message& message) {
  std::string text = " * Origin: " + message.origin;
  const std::string address = format_address(message.orig);
  // The 3 counts " (" and ")". Only the text before the address is cut: with an address of 10
  // characters it is limited to 66, and 66 + 10 + 3 is 79.
  if (text.size() + address.size() + 3 > kOriginLineMax) {
    text = cut_text(text, kOriginLineMax - 3 - address.size(), message.utf8_cuts);
  }
  text += " (" + address + ")\r\n";

  // SEEN-BY and PATH carry net/node only.
  const FtnAddress orig{0, message.pkt_orig.net, message.pkt_orig.node, 0};
  const FtnAddress dest{0, message.pkt_dest.net, message.pkt_dest.node, 0};
  // With one system at both ends, a single SEEN-BY entry is enough and no PATH line is written.
  if (orig.net == dest.net && orig.node == dest.node) {
    text += "SEEN-BY: " + format_address(orig) + "\r\n";
    return text;
  }
  // SEEN-BY lists the lower net first, then the lower node: from 5030/100 to 5030/20, the
  // destination leads. PATH names the origin whichever comes first.
  const bool orig_first = orig.net < dest.net || (orig.net == dest.net && orig.node < dest.node);
  const FtnAddress& first = orig_first ? orig : dest;
  const FtnAddress& second = orig_first ? dest : orig;
  text +=
      "SEEN-BY: " + format_address(first) + " " + format_address_relative(second, first) + "\r\n";
  text += "\x01PATH: " + format_address(orig) + "\r\n";
  return text;
}

int write_packet(const Message& message, const std::string& directory,
                 const std::string& record_path, std::time_t now, platform::Handle input,
                 platform::FileSystem& file_system, Conversion* body_conversion,
                 PublishSteps* steps, unsigned wait_seconds) {
  // Checks the clock, then settles the serial and the path and creates the temporary file, so
  // everything below can rely on them.
  PacketFile file(directory, record_path, clock_serial(now), file_system, wait_seconds, steps);
  // Dated by date_serial(), not serial(), since the record may be ahead of the clock: with the
  // clock at 1000 and the record at 5000, the serial is 5001 but the date stays 1000.
  const std::tm local = local_time(file.date_serial());

  std::uint8_t headers[kPacketHeaderSize + kMessageHeaderSize];
  encode_packet_header(make_packet_header(message, local), headers);
  encode_message_header(make_message_header(message, local), headers + kPacketHeaderSize);
  const LeadingText lead = build_leading_text(message, file.serial(), file.date_serial(), local);
  // The size is passed explicitly because the headers contain zero bytes, at which a plain C
  // string would end.
  std::string start(reinterpret_cast<const char*>(headers), sizeof headers);
  start += lead.bytes;
  file.write(start.data(), start.size());

  // The summary comes before the body, so that a user typing it sees it.
  std::vector<platform::ShownPiece> summary = build_shown_summary(file.path(), message, lead.shown);
  if (steps != nullptr) summary.push_back({steps->summary(), std::nullopt});
  platform::write_standard_error(summary);

  if (body_conversion != nullptr) {
    copy_converted_body(input, &file, body_conversion);
  } else {
    copy_body(input, &file);
  }
  std::string tail = build_tear_line(message);
  if (!is_echomail(message)) tail += message.via_line;
  if (is_echomail(message)) tail += build_echo_trailer(message);
  // The zero bytes become part of the string's size, so the write below includes them.
  tail.append(3, '\0');
  file.write(tail.data(), tail.size());
  // Nothing can be written after this, as it closes the file. If the run leaves this function
  // earlier by an exception, the PacketFile destructor discards the temporary file.
  file.publish(steps);
  return kExitOk;
}

}  // namespace corvane

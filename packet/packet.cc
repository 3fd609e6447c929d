#include "packet/packet.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/console.h"
#include "base/version.h"
#include "ftnaddr/ftnaddr.h"
#include "options/options.h"
#include "packet/body.h"
#include "packet/packet_file.h"
#include "platform/platform.h"

namespace corvane {
namespace {

constexpr std::size_t kBodyChunk = 128 * 1024;
constexpr int kOriginLineMax = 79;  // characters before CR LF

void put_u16le(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value & 0xFF);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t u16(int value) { return static_cast<std::uint16_t>(value); }

bool is_echomail(const Settings& settings) { return settings.area_tag[0] != '\0'; }

std::string printf_string(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printf_string(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(&text[0], text.size() + 1, format, again);
  va_end(again);
  return text;
}

// The serial is the clock's seconds since 1970 as an unsigned 32-bit count.
std::uint32_t clock_serial() {
  const std::time_t now = std::time(nullptr);
  if (now < 0 || static_cast<unsigned long long>(now) > UINT32_MAX) {
    fatal_error(kExitFailure, "System clock out of range (1970-01-01 to 2106-02-07)");
  }
  return static_cast<std::uint32_t>(now);
}

std::tm local_time(std::uint32_t serial) {
  const std::time_t when = static_cast<std::time_t>(serial);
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
  BodyFilter filter;
  while (!filter.ended()) {
    platform::Error error = 0;
    const long got = platform::read_input(input, chunk, kBodyChunk, &error);
    if (got < 0) {
      fatal_error(kExitFailure, "Can't read standard input: %s",
                  platform::error_text(error).c_str());
    }
    if (got == 0) break;
    const std::size_t length = filter.filter(chunk, static_cast<std::size_t>(got));
    if (length > 0) file->write(chunk, length);
  }
  if (filter.line_open()) file->write("\r", 1);
}

}  // namespace

void format_packet_date(char* buffer, const std::tm& local) {
  static const char kDays[] = "SunMonTueWedThuFriSat";
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // Every field is brought into its range, so the text is always 19 characters.
  const auto in_range = [](int value, int limit) {
    return static_cast<unsigned>(((value % limit) + limit) % limit);
  };
  std::snprintf(buffer, kDateTextSize, "%3.3s %2u %3.3s %02u %02u:%02u",
                kDays + 3 * in_range(local.tm_wday, 7), in_range(local.tm_mday, 100),
                kMonths + 3 * in_range(local.tm_mon, 12), in_range(local.tm_year, 100),
                in_range(local.tm_hour, 100), in_range(local.tm_min, 100));
}

void fill_packet_header(std::uint8_t* header, const Settings& settings, const std::tm& local) {
  const FtnAddress& orig = settings.pkt_orig;
  const FtnAddress& dest = settings.pkt_dest;
  std::memset(header, 0, kPacketHeaderSize);
  put_u16le(header + 0, orig.node);
  put_u16le(header + 2, dest.node);
  put_u16le(header + 4, u16(local.tm_year + 1900));
  put_u16le(header + 6, u16(local.tm_mon));
  put_u16le(header + 8, u16(local.tm_mday));
  put_u16le(header + 10, u16(local.tm_hour));
  put_u16le(header + 12, u16(local.tm_min));
  put_u16le(header + 14, u16(local.tm_sec));
  put_u16le(header + 16, 0);  // baud
  put_u16le(header + 18, 2);  // packet type
  put_u16le(header + 20, orig.net);
  put_u16le(header + 22, dest.net);
  header[24] = 0xFE;  // product code, low byte
  header[25] = 1;     // major revision
  std::memcpy(header + 26, settings.packet_password, kPasswordSize);
  put_u16le(header + 34, orig.zone);
  put_u16le(header + 36, dest.zone);
  put_u16le(header + 38, orig.net);  // auxiliary net
  put_u16le(header + 40, 0x0100);    // capability word, byte-swapped copy
  header[42] = 0;                    // product code, high byte
  header[43] = 6;                    // minor revision
  put_u16le(header + 44, 0x0001);    // capability word: type 2+
  put_u16le(header + 46, orig.zone);
  put_u16le(header + 48, dest.zone);
  put_u16le(header + 50, orig.point);
  put_u16le(header + 52, dest.point);
  std::memcpy(header + 54, "XPKT", 4);
}

void fill_message_header(std::uint8_t* header, Settings* settings, const std::tm& local) {
  if (settings->msg_orig.net == 0) settings->msg_orig = settings->pkt_orig;
  if (settings->msg_dest.net == 0) settings->msg_dest = settings->pkt_dest;
  std::memset(header, 0, kMessageHeaderSize);
  put_u16le(header + 0, 2);  // message type
  put_u16le(header + 2, settings->msg_orig.node);
  put_u16le(header + 4, settings->msg_dest.node);
  put_u16le(header + 6, settings->msg_orig.net);
  put_u16le(header + 8, settings->msg_dest.net);
  put_u16le(header + 10, settings->attributes);
  put_u16le(header + 12, 0);  // cost
  format_packet_date(reinterpret_cast<char*>(header + 14), local);
}

std::string build_leading_text(Settings* settings, std::uint32_t serial, SavedPoints* saved) {
  FtnAddress& orig = settings->msg_orig;
  FtnAddress& dest = settings->msg_dest;
  std::string text;
  text.append(settings->to_name).push_back('\0');
  text.append(settings->from_name).push_back('\0');
  text.append(settings->subject).push_back('\0');
  if (is_echomail(*settings)) text += printf_string("AREA:%s\r", settings->area_tag);

  saved->origin = orig.point;
  saved->destination = dest.point;
  if (settings->force_intl || orig.zone != dest.zone) {
    orig.point = 0;
    dest.point = 0;
    text += "\x01INTL " + format_address(dest) + " " + format_address(orig) + "\r";
  }
  if (saved->origin != 0)
    text += printf_string(
        "\x01"
        "FMPT %u\r",
        saved->origin);
  if (saved->destination != 0) text += printf_string("\x01TOPT %u\r", saved->destination);
  orig.point = saved->origin;
  text += printf_string("\x01MSGID: %s %08X\r", format_address(orig).c_str(),
                        static_cast<unsigned>(serial));
  orig.point = 0;
  if (!settings->use_tearline) text += printf_string("\x01PID: %s %s\r", kProgramName, kVersion);
  return text;
}

std::string build_summary(const std::string& path, const Settings& settings) {
  std::string text = "Writing " + path + ": " + format_address(settings.pkt_orig) + " -> " +
                     format_address(settings.pkt_dest) + "\n";
  text += std::string("From ") + settings.from_name + " (" + format_address(settings.msg_orig) +
          ") to " + settings.to_name + " (" + format_address(settings.msg_dest) + ")\n";
  text += std::string("Subj: ") + settings.subject + "\n";
  if (settings.attributes != 0) {
    static const struct {
      std::uint16_t bit;
      const char* word;
    } kWords[] = {{kAttrPrivate, "Pvt "},
                  {kAttrCrash, "Cra "},
                  {kAttrFileAttached, "Att "},
                  {kAttrReturnReceipt, "RRQ "},
                  {kAttrAudit, "ARQ "}};
    text += "Attr: ";
    for (const auto& w : kWords) {
      if (settings.attributes & w.bit) text += w.word;
    }
    text += "\n";
  }
  if (is_echomail(settings)) text += std::string("Area: ") + settings.area_tag + "\n";
  return text;
}

std::string build_tear_line(const Settings& settings) {
  if (settings.use_tearline) return printf_string("--- %s ver. %s\r", kProgramName, kVersion);
  return is_echomail(settings) ? "---\r" : "";
}

std::string build_echo_trailer(Settings* settings, const SavedPoints& saved) {
  FtnAddress& orig = settings->msg_orig;
  FtnAddress& dest = settings->msg_dest;

  std::string text = std::string(" * Origin: ") + settings->origin;
  orig.point = saved.origin;
  const std::string address = format_address(orig);
  orig.point = 0;
  if (text.size() + address.size() + 3 > kOriginLineMax) {
    text.resize(kOriginLineMax - 3 - address.size());
  }
  text += " (" + address + ")\r\n";

  orig = settings->pkt_orig;
  dest = settings->pkt_dest;
  orig.zone = orig.point = 0;
  dest.zone = dest.point = 0;
  if (orig.net == dest.net && orig.node == dest.node) {
    text += "SEEN-BY: " + format_address(orig) + "\r\n";
    return text;
  }
  const bool orig_first = orig.net < dest.net || (orig.net == dest.net && orig.node < dest.node);
  const FtnAddress& first = orig_first ? orig : dest;
  const FtnAddress& second = orig_first ? dest : orig;
  text +=
      "SEEN-BY: " + format_address(first) + " " + format_address_relative(second, first) + "\r\n";
  text += "\x01PATH: " + format_address(orig) + "\r\n";
  return text;
}

int write_packet(Settings* settings, platform::Handle input, platform::FileSystem& file_system) {
  PacketFile file(settings->packet_dir, clock_serial(), file_system);
  const std::tm local = local_time(file.serial());

  std::uint8_t headers[kPacketHeaderSize + kMessageHeaderSize];
  fill_packet_header(headers, *settings, local);
  fill_message_header(headers + kPacketHeaderSize, settings, local);
  SavedPoints saved;
  std::string lead(reinterpret_cast<const char*>(headers), sizeof headers);
  lead += build_leading_text(settings, file.serial(), &saved);
  file.write(lead.data(), lead.size());

  // The summary comes before the body, so that a user typing it sees it.
  std::fputs(build_summary(file.path(), *settings).c_str(), stderr);

  copy_body(input, &file);
  std::string tail = build_tear_line(*settings);
  if (is_echomail(*settings)) tail += build_echo_trailer(settings, saved);
  tail.append(3, '\0');
  file.write(tail.data(), tail.size());
  file.publish();
  return kExitOk;
}

}  // namespace corvane

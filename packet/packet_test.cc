#include "packet/packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "ftnaddr/ftnaddr_printer.h"
#include "options/options.h"

namespace corvane {
namespace {

// Every address component has a distinct high and low byte, so a swapped
// byte order or a field written at the wrong offset shows.
const FtnAddress kOrig{0x0203, 0x0405, 0x0607, 0x0809};
const FtnAddress kDest{0x0A0B, 0x0C0D, 0x0E0F, 0x1011};

std::tm make_tm(int year, int month, int day, int hour, int minute, int second, int weekday) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_wday = weekday;
  return t;
}

// Wednesday 25 December 2024, 23:59:58.
const std::tm kChristmas = make_tm(2024, 11, 25, 23, 59, 58, 3);

std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string bytes_of(const std::vector<int>& values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(PacketHeader, ExactBytes) {
  Message m;
  m.pkt_orig = kOrig;
  m.pkt_dest = kDest;
  std::memcpy(m.password, "abc", 3);
  std::uint8_t header[kPacketHeaderSize + 4];
  std::memset(header, 0xAA, sizeof header);
  encode_packet_header(make_packet_header(m, kChristmas), header);
  const std::string want = bytes_of({
      0x07, 0x06, 0x0F, 0x0E,                          // 0 origin node, 2 destination node
      0xE8, 0x07, 0x0B, 0x00, 0x19, 0x00,              // 4 year, 6 month (0-11), 8 day
      0x17, 0x00, 0x3B, 0x00, 0x3A, 0x00,              // 10 hour, 12 minute, 14 second
      0x00, 0x00, 0x02, 0x00,                          // 16 baud, 18 packet type
      0x05, 0x04, 0x0D, 0x0C,                          // 20 origin net, 22 destination net
      0xFE, 0x01,                                      // 24 product low, 25 major revision
      'a',  'b',  'c',  0,    0,    0,    0,    0,     // 26 password
      0x03, 0x02, 0x0B, 0x0A,                          // 34, 36 zones
      0x05, 0x04,                                      // 38 auxiliary net
      0x00, 0x01,                                      // 40 capability word, swapped
      0x00, 0x06,                                      // 42 product high, 43 minor revision
      0x01, 0x00,                                      // 44 capability word
      0x03, 0x02, 0x0B, 0x0A, 0x09, 0x08, 0x11, 0x10,  // 46, 48 zones, 50, 52 points
      'X',  'P',  'K',  'T',                           // 54 product data
  });
  ASSERT_EQ(want.size(), kPacketHeaderSize);
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(header), kPacketHeaderSize)), hex(want));
  for (std::size_t i = kPacketHeaderSize; i < sizeof header; ++i) {
    EXPECT_EQ(header[i], 0xAA) << "wrote past the header at " << i;
  }
}

// A full password field has no terminator: all eight bytes go into the
// header, and nothing after them. (How the W option fills the field, at
// every length, is the option handler's test.)
TEST(PacketHeader, FullPasswordTakesAllEightBytes) {
  Settings s;
  s.pkt_orig = kOrig;
  s.pkt_dest = kDest;
  std::memcpy(s.packet_password, "12345678", sizeof s.packet_password);
  std::uint8_t header[kPacketHeaderSize];
  encode_packet_header(make_packet_header(make_message(s), kChristmas), header);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(header + 26), 8), "12345678");
  EXPECT_EQ(header[34], 0x03);  // the origin zone after it is whole
}

TEST(MessageHeader, ExactBytesAfterCompletingTheOrigin) {
  Settings s;
  s.pkt_orig = kOrig;
  s.pkt_dest = kDest;
  s.msg_orig = FtnAddress{7, 0, 9, 1};  // net 0: the packet origin, whole
  s.msg_dest = FtnAddress{3, 0x1415, 0x1617, 4};
  s.attributes = 0x5013;
  const Message m = make_message(s);
  std::uint8_t header[kMessageHeaderSize + 4];
  std::memset(header, 0xAA, sizeof header);
  encode_message_header(make_message_header(m, kChristmas), header);
  const std::string want = bytes_of({
                               0x02, 0x00,              // 0 message type
                               0x07, 0x06, 0x17, 0x16,  // 2 origin node, 4 destination node
                               0x05, 0x04, 0x15, 0x14,  // 6 origin net, 8 destination net
                               0x13, 0x50,              // 10 attributes
                               0x00, 0x00,              // 12 cost
                           }) +
                           std::string("Wed 25 Dec 24 23:59\0", 20);  // 14 date text
  ASSERT_EQ(want.size(), kMessageHeaderSize);
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(header), kMessageHeaderSize)), hex(want));
  for (std::size_t i = kMessageHeaderSize; i < sizeof header; ++i) {
    EXPECT_EQ(header[i], 0xAA) << "wrote past the header at " << i;
  }
  EXPECT_EQ(m.orig, kOrig);
  EXPECT_EQ(m.dest, (FtnAddress{3, 0x1415, 0x1617, 4}));
}

TEST(PacketDate, NineteenCharactersAndAZeroByte) {
  const struct {
    std::tm time;
    const char* text;
  } kCases[] = {
      {make_tm(1995, 5, 4, 13, 3, 0, 0), "Sun  4 Jun 95 13:03"},
      {make_tm(2000, 0, 1, 0, 0, 59, 6), "Sat  1 Jan 00 00:00"},
      {make_tm(2039, 11, 31, 23, 59, 0, 6), "Sat 31 Dec 39 23:59"},
      {make_tm(2106, 1, 7, 6, 28, 15, 0), "Sun  7 Feb 06 06:28"},
      {make_tm(2024, 8, 10, 9, 5, 0, 2), "Tue 10 Sep 24 09:05"},
      {make_tm(2023, 3, 19, 20, 10, 0, 3), "Wed 19 Apr 23 20:10"},
      {make_tm(2023, 6, 20, 20, 10, 0, 4), "Thu 20 Jul 23 20:10"},
      {make_tm(2023, 7, 18, 1, 1, 0, 5), "Fri 18 Aug 23 01:01"},
      {make_tm(2023, 9, 16, 1, 1, 0, 1), "Mon 16 Oct 23 01:01"},
      {make_tm(2023, 10, 15, 1, 1, 0, 3), "Wed 15 Nov 23 01:01"},
      {make_tm(2023, 2, 1, 1, 1, 0, 3), "Wed  1 Mar 23 01:01"},
      {make_tm(2023, 4, 1, 1, 1, 0, 1), "Mon  1 May 23 01:01"},
  };
  for (const auto& c : kCases) {
    char buffer[kDateTextSize + 4];
    std::memset(buffer, 'Z', sizeof buffer);
    format_packet_date(buffer, c.time);
    EXPECT_EQ(std::string(buffer, kDateTextSize), std::string(c.text) + '\0');
    EXPECT_EQ(std::string(buffer + kDateTextSize, 4), "ZZZZ") << c.text;
  }
}

TEST(PacketDate, FieldsOutOfRangeStillGiveNineteenCharacters) {
  const std::tm kOdd[] = {
      make_tm(2023, 12, 100, 100, 100, 0, 7),
      make_tm(1800, -1, -5, -1, -1, 0, -1),
      make_tm(12345, 99, 0, 24, 60, 0, 100),
  };
  for (const std::tm& t : kOdd) {
    char buffer[kDateTextSize + 4];
    std::memset(buffer, 'Z', sizeof buffer);
    format_packet_date(buffer, t);
    EXPECT_EQ(std::strlen(buffer), kDateTextSize - 1) << buffer;
    EXPECT_EQ(std::string(buffer + kDateTextSize, 4), "ZZZZ");
  }
}

// A message from orig to dest in a packet between the same two systems,
// with the names the tool gives by default.
Message message_of(const FtnAddress& orig, const FtnAddress& dest) {
  Message m;
  m.to_name = "All";
  m.from_name = "Corvane";
  m.pkt_orig = m.orig = orig;
  m.pkt_dest = m.dest = dest;
  return m;
}

TEST(LeadingText, StringsAreaAndKludges) {
  const struct {
    const char* name;
    std::function<void(Message*)> setup;
    std::uint32_t serial;
    std::string text;
    std::uint16_t orig_point_shown, dest_point_shown;  // in the summary
  } kCases[] = {
      {"netmail across zones, points, no tear line",
       [](Message* m) {
         *m = message_of({2, 460, 200, 5}, {1, 450, 100, 3});
         m->to_name = "joe";
         m->from_name = "ann";
         m->subject = "Hi";
         m->use_tearline = false;
       },
       0x0BADCAFE,
       std::string("joe\0ann\0Hi\0", 11) + "\x01INTL 1:450/100 2:460/200\r"
                                           "\x01"
                                           "FMPT 5\r"
                                           "\x01TOPT 3\r"
                                           "\x01MSGID: 2:460/200.5 0BADCAFE\r"
                                           "\x01PID: Corvane 1.7\r",
       0, 0},
      {"echomail in one zone with a destination point",
       [](Message* m) {
         *m = message_of({2, 450, 200, 0}, {2, 450, 100, 3});
         m->area_tag = "USERS";
       },
       0xFFFFFFFF,
       std::string("All\0Corvane\0\0", 13) + "AREA:USERS\r"
                                             "\x01TOPT 3\r"
                                             "\x01MSGID: 2:450/200 FFFFFFFF\r",
       0, 3},
      {"INTL forced in one zone",
       [](Message* m) {
         *m = message_of({2, 450, 200, 0}, {2, 450, 100, 0});
         m->force_intl = true;
       },
       1,
       std::string("All\0Corvane\0\0", 13) + "\x01INTL 2:450/100 2:450/200\r"
                                             "\x01MSGID: 2:450/200 00000001\r",
       0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Message m;
    c.setup(&m);
    const LeadingText lead = build_leading_text(m, c.serial, c.serial, kChristmas);
    EXPECT_EQ(hex(lead.bytes), hex(c.text));
    FtnAddress orig_shown = m.orig, dest_shown = m.dest;
    orig_shown.point = c.orig_point_shown;
    dest_shown.point = c.dest_point_shown;
    EXPECT_EQ(lead.shown.orig, orig_shown);
    EXPECT_EQ(lead.shown.dest, dest_shown);
  }
}

// Attribute bits outside the five known ones are not shown; a word with
// none of the known bits still gets its (empty) Attr line.
TEST(Summary, AttributeWordsInBitOrder) {
  const struct {
    std::uint16_t attributes;
    const char* attr_line;  // null: none
  } kCases[] = {
      {0x0000, nullptr},
      {0x0001, "Attr: Pvt \n"},
      {0x4000 | 0x0002, "Attr: Cra ARQ \n"},
      {0xFFFF, "Attr: Pvt Cra Att RRQ ARQ \n"},
      {0x0004 | 0x0100 | 0x8000, "Attr: \n"},
  };
  for (const auto& c : kCases) {
    // The Writing line shows the packet addresses, the From line the
    // message addresses: here they differ in their points.
    Message m = message_of({2, 450, 200, 0}, {1, 450, 100, 0});
    m.pkt_orig.point = 5;
    m.dest.point = 3;
    m.subject = "Re: x";
    m.attributes = c.attributes;
    const std::string want =
        "Writing out/0BADCAFE.PKT: 2:450/200.5 -> 1:450/100\n"
        "From Corvane (2:450/200) to All (1:450/100.3)\n"
        "Subj: Re: x\n" +
        std::string(c.attr_line != nullptr ? c.attr_line : "");
    EXPECT_EQ(build_summary("out/0BADCAFE.PKT", m, {m.orig, m.dest}), want) << c.attributes;
  }
}

TEST(Summary, EchomailEndsWithTheArea) {
  Message m = message_of({2, 450, 200, 0}, {2, 450, 100, 0});
  m.area_tag = "FIDO.CHAT";
  m.attributes = kAttrCrash;
  EXPECT_EQ(build_summary("0BADCAFE.PKT", m, {m.orig, m.dest}),
            "Writing 0BADCAFE.PKT: 2:450/200 -> 2:450/100\n"
            "From Corvane (2:450/200) to All (2:450/100)\n"
            "Subj: \n"
            "Attr: Cra \n"
            "Area: FIDO.CHAT\n");
}

// Every text the user gave reaches the terminal as the diagnostics show
// it: a control byte escaped, so that each line stays one line and no
// escape sequence reaches the operator's terminal. Other bytes, 8-bit text
// and the backslash included, are shown as they are.
TEST(Summary, UserTextIsShownEscaped) {
  Message m = message_of({2, 450, 200, 0}, {2, 450, 100, 0});
  m.from_name = "Robot\x1b[31m";
  m.to_name = "Sysop\r";
  m.subject = "Alert\x1b]0;owned\x07\nFrom Admin (1:1/1)";
  m.area_tag = "BAD\x7f";
  m.attributes = 0;
  EXPECT_EQ(build_summary("out\ndir/0BADCAFE.PKT", m, {m.orig, m.dest}),
            "Writing out\\ndir/0BADCAFE.PKT: 2:450/200 -> 2:450/100\n"
            "From Robot\\x1B[31m (2:450/200) to Sysop\\r (2:450/100)\n"
            "Subj: Alert\\x1B]0;owned\\x07\\nFrom Admin (1:1/1)\n"
            "Area: BAD\\x7F\n");
  m.subject =
      "Gr\xfc\xdf"
      "e C:\\OUT";
  const std::string summary = build_summary("0BADCAFE.PKT", m, {m.orig, m.dest});
  EXPECT_NE(summary.find("Subj: Gr\xfc\xdf"
                         "e C:\\OUT\n"),
            std::string::npos)
      << summary;
}

// For the console each text with a UTF-8 form is a piece of its own, shown
// escaped as its bytes are; the bytes, put together, are the summary.
TEST(Summary, TextsWithAUtf8FormAreSeparatePieces) {
  Message m = message_of({2, 450, 200, 0}, {2, 450, 100, 0});
  m.area_tag = "RU.\x8F";
  m.attributes = 0;
  m.given = MessageTexts{"All", "\x8F\r", "??", "RU.\x8F"};
  m.given_utf8.from_name = "\xD0\x9F\r";
  m.given_utf8.subject = "\xE6\x97\xA5\xE6\x9C\xAC";
  m.given_utf8.area_tag = "RU.\xD0\x9F";
  const std::vector<platform::ShownPiece> pieces =
      build_shown_summary("0BADCAFE.PKT", m, {m.orig, m.dest});
  std::string bytes, console;
  for (const platform::ShownPiece& piece : pieces) {
    bytes += piece.bytes;
    console += piece.utf8.has_value() ? "[" + *piece.utf8 + "]" : piece.bytes;
  }
  EXPECT_EQ(bytes, build_summary("0BADCAFE.PKT", m, {m.orig, m.dest}));
  EXPECT_EQ(bytes,
            "Writing 0BADCAFE.PKT: 2:450/200 -> 2:450/100\n"
            "From \x8F\\r (2:450/200) to All (2:450/100)\n"
            "Subj: ??\n"
            "Area: RU.\x8F\n");
  EXPECT_EQ(console,
            "Writing 0BADCAFE.PKT: 2:450/200 -> 2:450/100\n"
            "From [\xD0\x9F\\r] (2:450/200) to All (2:450/100)\n"
            "Subj: [\xE6\x97\xA5\xE6\x9C\xAC]\n"
            "Area: [RU.\xD0\x9F]\n");
}

TEST(TearLine, ByMailKindAndSwitch) {
  const struct {
    bool echomail, tearline;
    const char* text;
  } kCases[] = {
      {false, true, "--- Corvane ver. 1.7\r"},
      {true, true, "--- Corvane ver. 1.7\r"},
      {false, false, ""},
      {true, false, "---\r"},
  };
  for (const auto& c : kCases) {
    Message m;
    if (c.echomail) m.area_tag = "A";
    m.use_tearline = c.tearline;
    EXPECT_EQ(build_tear_line(m), c.text) << c.echomail << c.tearline;
  }
}

TEST(EchoTrailer, OriginCutDependsOnTheAddressLength) {
  const struct {
    const char* name;
    FtnAddress orig, dest;
    std::uint16_t origin_point;
    std::string origin;
    std::string text;
  } kCases[] = {
      {"longest address",
       {65533, 65533, 65533, 0},
       {1, 1, 1, 0},
       65533,
       std::string(78, 'x'),
       " * Origin: " + std::string(42, 'x') +
           " (65533:65533/65533.65533)\r\n"
           "SEEN-BY: 1/1 65533/65533\r\n"
           "\x01PATH: 65533/65533\r\n"},
      {"empty origin text, a point",
       {2, 450, 200, 0},
       {2, 450, 100, 0},
       9,
       "",
       " * Origin:  (2:450/200.9)\r\n"
       "SEEN-BY: 450/100 200\r\n"
       "\x01PATH: 450/200\r\n"},
      {"text that just fits",
       {2, 450, 200, 0},
       {2, 450, 200, 0},
       0,
       std::string(56, 'y'),
       " * Origin: " + std::string(56, 'y') +
           " (2:450/200)\r\n"
           "SEEN-BY: 450/200\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Message m = message_of(c.orig, c.dest);
    m.orig.point = c.origin_point;
    m.area_tag = "A";
    m.origin = c.origin;
    const std::string text = build_echo_trailer(m);
    EXPECT_EQ(text, c.text);
    EXPECT_LE(text.find("\r\n"), 79u);
  }
}

// The origin line names the message's origin; SEEN-BY and PATH the
// packet's two systems.
TEST(EchoTrailer, OriginFromTheMessageSeenByFromThePacket) {
  Message m = message_of({2, 450, 200, 0}, {2, 450, 100, 0});
  m.orig = {3, 470, 300, 7};
  m.dest = {3, 470, 400, 0};
  m.area_tag = "A";
  m.origin = "here";
  EXPECT_EQ(build_echo_trailer(m),
            " * Origin: here (3:470/300.7)\r\n"
            "SEEN-BY: 450/100 200\r\n"
            "\x01PATH: 450/200\r\n");
}

}  // namespace
}  // namespace corvane

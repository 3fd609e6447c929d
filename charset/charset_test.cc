// The conversions through the host's iconv: texts whole, the body in
// pieces cut anywhere, and the messages of every failure.
#include "charset/charset.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "message/kludges.h"

namespace corvane {
namespace {

std::unique_ptr<Conversion> open_or_fail(const std::string& from, const std::string& to) {
  std::string error;
  std::unique_ptr<Conversion> conversion = Conversion::open(from, to, &error);
  EXPECT_NE(conversion, nullptr) << from << " to " << to << ": " << error;
  return conversion;
}

// The body given in pieces of the sizes listed (the rest in one last
// piece); the converted bytes, or "error: " and the message.
std::string convert_body_in_pieces(Conversion* conversion, const std::string& body,
                                   const std::vector<std::size_t>& sizes) {
  std::string out;
  const ByteSink sink = [&out](const char* data, std::size_t size) {
    EXPECT_LE(size, Conversion::kBodyOutput);
    out.append(data, size);
  };
  std::string error;
  std::size_t at = 0;
  std::vector<std::size_t> pieces = sizes;
  pieces.push_back(body.size());
  for (std::size_t size : pieces) {
    if (size > body.size() - at) size = body.size() - at;
    if (!conversion->convert_body(body.data() + at, size, sink, &error)) return "error: " + error;
    at += size;
  }
  if (!conversion->finish_body(sink, &error)) return "error: " + error;
  return out;
}

struct Case {
  const char* from;
  const char* to;
  std::string text;
  std::string expected;  // the bytes written, or "error: " and the message
};

// Each row once as an option text and once as a body.
const Case kCases[] = {
    {"UTF-8", "CP866", "Привет, мир", "\x8f\xe0\xa8\xa2\xa5\xe2, \xac\xa8\xe0"},
    {"UTF-8", "CP866", "Цена 5 €",
     "error: Character U+20AC (\\xE2\\x82\\xAC) in WHERE cannot be written in CP866"},
    {"UTF-8", "CP1251", "Ёлка №1",
     "\xa8\xeb\xea\xe0 \xb9"
     "1"},
    {"UTF-8", "CP1251", "Ωμέγα",
     "error: Character U+03A9 (\\xCE\\xA9) in WHERE cannot be written in CP1251"},
    {"UTF-8", "CP1250", "Žluťoučký kůň", "\x8elu\x9dou\xe8k\xfd k\xf9\xf2"},
    {"UTF-8", "CP1250", "Ž Ж",
     "error: Character U+0416 (\\xD0\\x96) in WHERE cannot be written in CP1250"},
    {"UTF-8", "CP437", "Grüße ½ ░",
     "Gr\x81\xe1"
     "e \xab \xb0"},
    {"UTF-8", "CP437", "\xF0\x9F\x98\x80",
     "error: Character U+1F600 (\\xF0\\x9F\\x98\\x80) in WHERE cannot be written in CP437"},
    {"UTF-8", "LATIN-1", "café ÿ", "caf\xe9 \xff"},
    {"UTF-8", "LATIN-1", "Ÿ",
     "error: Character U+0178 (\\xC5\\xB8) in WHERE cannot be written in LATIN-1"},
    {"iso8859-1", "UTF-8", "caf\xe9", "café"},
    {"CP866", "UTF-8", "\x8f\xe0\xa8\xa2\xa5\xe2 \xf0", "Привет Ё"},
    {"IBM866", "CP1251", "\x8f\xe0\xa8\xa2\xa5\xe2", "\xcf\xf0\xe8\xe2\xe5\xf2"},
    {"KOI8-R", "CP866", "\xf0\xd2\xc9\xd7\xc5\xd4", "\x8f\xe0\xa8\xa2\xa5\xe2"},
    // Bytes that are no UTF-8: a stray byte, a lead byte without its
    // continuation, an overlong form, a surrogate; the first bad byte shown.
    {"UTF-8", "CP866", "ok \xff", "error: Invalid UTF-8 in WHERE: \\xFF"},
    {"UTF-8", "CP866", "\xc3(", "error: Invalid UTF-8 in WHERE: \\xC3"},
    {"UTF-8", "CP866", "a\xc0\xaf", "error: Invalid UTF-8 in WHERE: \\xC0"},
    {"UTF-8", "CP866", "\xed\xa0\x80", "error: Invalid UTF-8 in WHERE: \\xED"},
    // A 4-byte form past U+10FFFF, which the C library's wide form takes.
    {"UTF-8", "CP866", "a\xf7\xac\xac\xac", "error: Invalid UTF-8 in WHERE: \\xF7"},
    {"UTF8", "CP866", "ab\xd0", "error: Invalid UTF-8 in WHERE: \\xD0 (cut short)"},
};

std::string with_where(const std::string& expected, const std::string& where) {
  const std::size_t at = expected.find("WHERE");
  if (at == std::string::npos) return expected;
  return expected.substr(0, at) + where + expected.substr(at + 5);
}

TEST(Conversion, ConvertsOptionTextsOrSaysWhichCharacterFails) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.from) + " to " + c.to + ": " + c.text);
    const std::unique_ptr<Conversion> conversion = open_or_fail(c.from, c.to);
    ASSERT_NE(conversion, nullptr);
    std::string out;
    std::string error;
    const bool ok = conversion->convert_text(c.text, "-S", &out, &error);
    std::string expected = with_where(c.expected, "-S");
    if (std::string(c.from) == "UTF8") {
      // The message names the set as the user wrote it.
      expected.replace(expected.find("UTF-8"), 5, "UTF8");
    }
    EXPECT_EQ(ok ? out : "error: " + error, expected);
    // The conversion is reusable after a failure.
    ASSERT_TRUE(conversion->convert_text("abc", "-T", &out, &error)) << error;
    EXPECT_EQ(out, "abc");
  }
}

// Every row as a body of three lines, the text on the second, given in two
// pieces split at every position, and in one-byte pieces: a character cut
// by a read is carried over, and the line of a failure is counted right.
TEST(Conversion, BodySplitAnywhereGivesTheSameBytesAndLine) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.from) + " to " + c.to + ": " + c.text);
    std::string body = "first\r" + c.text + "\rlast\r";
    std::string expected = c.expected.compare(0, 7, "error: ") == 0
                               ? with_where(c.expected, "body line 2")
                               : "first\r" + c.expected + "\rlast\r";
    if (std::string(c.from) == "UTF8") {
      expected.replace(expected.find("UTF-8"), 5, "UTF8");
      // Cut short in the middle of a line is invalid, not incomplete.
      expected = with_where("error: Invalid UTF8 in WHERE: \\xD0", "body line 2");
    }
    for (std::size_t split = 0; split <= body.size(); ++split) {
      SCOPED_TRACE("split at " + std::to_string(split));
      const std::unique_ptr<Conversion> conversion = open_or_fail(c.from, c.to);
      ASSERT_NE(conversion, nullptr);
      EXPECT_EQ(convert_body_in_pieces(conversion.get(), body, {split}), expected);
    }
    const std::unique_ptr<Conversion> conversion = open_or_fail(c.from, c.to);
    ASSERT_NE(conversion, nullptr);
    EXPECT_EQ(
        convert_body_in_pieces(conversion.get(), body, std::vector<std::size_t>(body.size(), 1)),
        expected);
  }
}

// Characters of two, three and four bytes around long ASCII runs (which
// take the copy around the converter), cut between every two reads.
TEST(Conversion, CharactersCutByAnyTwoReadBoundariesAreCarriedOver) {
  const std::string ascii(40, 'a');
  const std::string body = "Ж" + ascii + "€\r" + ascii + "\xF0\x9F\x98\x80" + "x€Ж\r";
  ASSERT_TRUE(open_or_fail("UTF-8", "UTF-8")->ascii_fast_path());
  for (std::size_t first = 0; first <= body.size(); ++first) {
    for (std::size_t second = 0; first + second <= body.size(); ++second) {
      SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
      const std::unique_ptr<Conversion> conversion = open_or_fail("UTF-8", "UTF-8");
      ASSERT_NE(conversion, nullptr);
      ASSERT_EQ(convert_body_in_pieces(conversion.get(), body, {first, second}), body);
    }
  }
}

// A body's text at its end: an incomplete character left over is invalid,
// on the line it is on.
TEST(Conversion, BodyEndingInsideACharacterIsInvalid) {
  const std::unique_ptr<Conversion> conversion = open_or_fail("UTF-8", "CP866");
  ASSERT_NE(conversion, nullptr);
  EXPECT_EQ(convert_body_in_pieces(conversion.get(), "one\rtwo\r\xd0", {}),
            "error: Invalid UTF-8 in body line 3: \\xD0 (cut short)");
}

// A target with shift states: the ASCII copied around the converter must
// come after the sequence that returns to ASCII, as in one whole
// conversion.
TEST(Conversion, TargetShiftStateEndsBeforeCopiedAscii) {
  const std::string body = "日本" + std::string(40, 'a') + "語\r";
  std::string whole;
  std::string error;
  {
    const std::unique_ptr<Conversion> conversion = open_or_fail("UTF-8", "ISO-2022-JP");
    ASSERT_NE(conversion, nullptr);
    ASSERT_TRUE(conversion->convert_text(body, "-S", &whole, &error)) << error;
  }
  EXPECT_NE(whole.find("\x1b(B" + std::string(40, 'a')), std::string::npos);
  for (std::size_t split = 0; split <= body.size(); ++split) {
    SCOPED_TRACE(split);
    const std::unique_ptr<Conversion> conversion = open_or_fail("UTF-8", "ISO-2022-JP");
    ASSERT_NE(conversion, nullptr);
    EXPECT_EQ(convert_body_in_pieces(conversion.get(), body, {split}), whole);
  }
}

TEST(Conversion, AsciiCopyOnlyWhereAsciiBytesAreAlwaysCharacters) {
  const struct {
    const char* from;
    const char* to;
    bool fast;
  } kPairs[] = {
      {"UTF-8", "CP866", true},
      {"CP866", "UTF-8", true},
      {"LATIN-1", "CP1252", true},
      // In Shift_JIS an ASCII byte may be the second byte of a character.
      {"SHIFT_JIS", "UTF-8", false},
      // In the German ISO 646 set "[" is a letter.
      {"GERMAN", "UTF-8", false},
      {"UTF-8", "GERMAN", false},
      // In ISO-2022-JP, ASCII bytes after ESC $ B are the bytes of JIS characters.
      {"ISO-2022-JP", "UTF-8", false},
      // The CP1258 decoder holds an ASCII letter back for a combining mark;
      // the CP1255 one holds Hebrew letters only.
      {"CP1258", "UTF-8", false},
      {"CP1255", "UTF-8", true},
  };
  for (const auto& p : kPairs) {
    SCOPED_TRACE(std::string(p.from) + " to " + p.to);
    const std::unique_ptr<Conversion> conversion = open_or_fail(p.from, p.to);
    ASSERT_NE(conversion, nullptr);
    EXPECT_EQ(conversion->ascii_fast_path(), p.fast);
  }
  // Either way, a Shift_JIS character whose second byte is "\" converts.
  const std::unique_ptr<Conversion> conversion = open_or_fail("SHIFT_JIS", "UTF-8");
  ASSERT_NE(conversion, nullptr);
  const std::string body = "\x95\x5c" + std::string(40, 'a') + "\r";  // U+8868
  EXPECT_EQ(convert_body_in_pieces(conversion.get(), body, {1}),
            "表" + std::string(40, 'a') + "\r");
  // A body in a set with shift states, all of it 7-bit bytes.
  const std::unique_ptr<Conversion> shifted = open_or_fail("ISO-2022-JP", "UTF-8");
  ASSERT_NE(shifted, nullptr);
  EXPECT_EQ(convert_body_in_pieces(shifted.get(),
                                   "\x1b$B'1'b'Z'S'V'd\x1b(B" + std::string(40, 'a') + "\r", {}),
            "Привет" + std::string(40, 'a') + "\r");
}

// iconv(3) on the whole text at once, from the initial state, its decoder
// flushed at the end: what a conversion must give however the text comes.
bool iconv_whole(const std::string& from, const std::string& to, const std::string& text,
                 std::string* out) {
  const iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string buffer(text.size() * 16 + 64, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* at = &buffer[0];
  std::size_t left = buffer.size();
  const bool ok =
      iconv(cd, &in, &in_left, &at, &left) == 0 && iconv(cd, nullptr, nullptr, &at, &left) == 0;
  iconv_close(cd);
  out->assign(buffer.data(), static_cast<std::size_t>(at - buffer.data()));
  return ok;
}

// The body given in two pieces split at every position, and one byte at
// a time, must give expected each time.
void expect_every_split(const char* from, const char* to, const std::string& body,
                        const std::string& expected) {
  for (std::size_t split = 0; split <= body.size(); ++split) {
    const std::unique_ptr<Conversion> conversion = open_or_fail(from, to);
    ASSERT_NE(conversion, nullptr);
    ASSERT_EQ(convert_body_in_pieces(conversion.get(), body, {split}), expected)
        << "split at " << split;
  }
  const std::unique_ptr<Conversion> conversion = open_or_fail(from, to);
  ASSERT_NE(conversion, nullptr);
  EXPECT_EQ(
      convert_body_in_pieces(conversion.get(), body, std::vector<std::size_t>(body.size(), 1)),
      expected)
      << "one byte at a time";
}

// Sets whose decoder holds a letter back until it knows whether a
// combining mark follows. The text ends in such a letter: it must reach
// the option texts, the body's end, and the body before a run of ASCII.
TEST(Conversion, LetterHeldForACombiningMarkIsNeverLost) {
  const struct {
    const char* from;
    const char* to;
    std::string text;
  } kHeld[] = {
      {"CP1258", "LATIN-1", "VIET.NEWS"},
      {"CP1258", "LATIN-1", "Robot"},
      {"CP1258", "UTF-8", "Ti\xea\xf2ng Vi\xea\xf2t"},
      {"CP1258", "UTF-8", "Vi\xea"},
      {"CP1255", "UTF-8", "\xf9\xc8\xec\xe5\xed"},
      {"CP1255", "UTF-8", "\xf9"},
      {"TCVN", "UTF-8", "Vi\xd5t Nam"},
      {"TCVN", "LATIN-1", "NEWS"},
  };
  for (const auto& h : kHeld) {
    SCOPED_TRACE(std::string(h.from) + " to " + h.to + ": " + h.text);
    std::string error;
    std::unique_ptr<Conversion> conversion = Conversion::open(h.from, h.to, &error);
    if (conversion == nullptr) {
      std::cout << "skipped, the host cannot: " << error << "\n";
      continue;
    }
    std::string expected;
    ASSERT_TRUE(iconv_whole(h.from, host_charset_name(h.to), h.text, &expected));
    std::string out;
    ASSERT_TRUE(conversion->convert_text(h.text, "-A", &out, &error)) << error;
    EXPECT_EQ(out, expected);

    const std::string ascii(40, 'a');
    for (const std::string& body : {h.text, h.text + ascii + "\r" + h.text,
                                    "x\r" + h.text + "\r" + ascii + h.text + ascii + "\r"}) {
      ASSERT_TRUE(iconv_whole(h.from, host_charset_name(h.to), body, &expected));
      expect_every_split(h.from, h.to, body, expected);
    }
  }
}

// A held letter the target cannot hold is named where it is: at the end
// of a line, at the end of the body, and with a mark that joins it.
TEST(Conversion, HeldLetterThatCannotBeWrittenIsNamedOnItsLine) {
  const struct {
    const char* from;
    std::string body;
    std::string message;
  } kFailures[] = {
      {"CP1258", "one\rtwo Vi\xea",
       "Character U+00EA (\\xEA) in body line 2 cannot be written in CP866"},
      {"CP1258", "one\rtwo\rVi\xea\xf2t\r",
       "Character U+1EC7 (\\xEA\\xF2) in body line 3 cannot be written in CP866"},
      {"CP1258", "one\rtwo\r\xea\xf2",
       "Character U+1EC7 (\\xEA\\xF2) in body line 3 cannot be written in CP866"},
      // No single character for shin with qamats: the shin fails alone.
      {"CP1255", "a\rb\r\xf9\xc8\r",
       "Character U+05E9 (\\xF9) in body line 3 cannot be written in CP866"},
      // A held letter before a byte the recoding table writes itself, then
      // a byte that is no character: the letter fails first, as in iconv.
      {"CP1255", "[a0\t6\xed\x1b\xdd/\xdd",
       "Character U+05DD (\\xED) in body line 1 cannot be written in CP866"},
      {"CP1255", "x\r\xed-\xdd",
       "Character U+05DD (\\xED) in body line 2 cannot be written in CP866"},
  };
  for (const auto& f : kFailures) {
    SCOPED_TRACE(f.body);
    expect_every_split(f.from, "CP866", f.body, "error: " + f.message);
  }
}

// Double-byte and stateful sets: a body given in two pieces split at
// every position, and one byte at a time, gives iconv's bytes of the
// whole.
TEST(Conversion, MultiByteBodiesSplitAnywhereEqualIconv) {
  const std::string text = "日本語のテキスト, 中文 ABC\r表示\\能~|\r" + std::string(40, 'x') +
                           "漢字" + std::string(3, 'y') + "\r";
  for (const char* set : {"ISO-2022-JP", "SHIFT_JIS", "EUC-JP", "BIG5", "GB18030"}) {
    SCOPED_TRACE(set);
    // The text without the characters the set lacks, converted whole into
    // the set, shift sequences and all.
    std::string kept;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t length = 1;
      while (i + length < text.size() && (text[i + length] & 0xC0) == 0x80) ++length;
      std::string piece;
      if (iconv_whole("UTF-8", set, text.substr(i, length), &piece)) kept += text.substr(i, length);
      i += length;
    }
    std::string source;
    ASSERT_TRUE(iconv_whole("UTF-8", set, kept, &source));
    std::string expected;
    ASSERT_TRUE(iconv_whole(set, "UTF-8", source, &expected));
    expect_every_split(set, "UTF-8", source, expected);
  }
  // An escape byte that starts no shift sequence, and one that does: each
  // byte converted once, however they come.
  for (const std::string& escapes :
       {std::string("\x1b\x1b\x7c\x7e"), std::string("a\x1b\x1b$BF|")}) {
    std::string expected;
    ASSERT_TRUE(iconv_whole("ISO-2022-JP", "UTF-8", escapes, &expected));
    expect_every_split("ISO-2022-JP", "UTF-8", escapes, expected);
  }
}

// In a stateful set the failing character is found by the decoder that
// read the text, not by decoding again from the initial shift state: the
// line, the code point and the character's own bytes, however the body
// was split.
TEST(Conversion, StatefulSetFailureNamesTheCharacterAndItsLine) {
  const struct {
    const char* to;
    std::string body;
    std::string message;
  } kFailures[] = {
      {"LATIN-1", "one\r\x1b$B$\"\x1b(B\rab\x1b$BF|\x1b(B\r",
       "Character U+3042 ($\") in body line 2 cannot be written in LATIN-1"},
      {"CP866", "one\rtwo\rab\x1b$B'1F|\x1b(B\r",
       "Character U+65E5 (F|) in body line 3 cannot be written in CP866"},
      {"LATIN-1", "one\rtwo\r\x1b$BF|\x1b(B\r",
       "Character U+65E5 (F|) in body line 3 cannot be written in LATIN-1"},
      // JIS-Roman's overline after ESC bytes that start no sequence, which
      // the decoder reads past before it gives them out.
      {"LATIN-1", "one\r\x1b(J\x1b\x1b\x0c~\r",
       "Character U+203E (~) in body line 2 cannot be written in LATIN-1"},
  };
  for (const auto& f : kFailures) {
    SCOPED_TRACE(f.body);
    expect_every_split("ISO-2022-JP", f.to, f.body, "error: " + f.message);
  }
}

// Long stateful bodies, past the converter's batch of code points: the
// bytes are iconv's of the whole, and a failure far into the body, also
// inside one long shift into JIS X 0208, is named with its own bytes and
// its line, in one piece, in pieces of several sizes and in pieces that cut
// characters and shift sequences.
TEST(Conversion, LongStatefulBodiesFailWhereTheCharacterIs) {
  // Cyrillic from JIS X 0208, which CP866 holds; the kanji F| it does not.
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += "\x1b$B'1'2'3\x1b(B ok\r";
  std::string one_shift = "x\r\x1b$B";
  for (int i = 0; i < 20000; ++i) one_shift += "'1";
  const struct {
    std::string body;
    std::string message;
  } kBodies[] = {
      {lines + "\x1b$B'1\x1b(B\r", ""},
      {lines + "ab\x1b$B'1F|\x1b(B\r",
       "Character U+65E5 (F|) in body line 3001 cannot be written in CP866"},
      {one_shift + "F|'1\x1b(B\r",
       "Character U+65E5 (F|) in body line 2 cannot be written in CP866"},
      {lines + "ab\x1b$B'1\xff\x1b(B\r", "Invalid ISO-2022-JP in body line 3001: \\xFF"},
  };
  for (const auto& b : kBodies) {
    SCOPED_TRACE(b.message);
    std::string expected = "error: " + b.message;
    if (b.message.empty()) {
      ASSERT_TRUE(iconv_whole("ISO-2022-JP", "CP866", b.body, &expected));
    }
    for (const std::vector<std::size_t>& sizes :
         {std::vector<std::size_t>{}, std::vector<std::size_t>(40, 4096),
          std::vector<std::size_t>(200, 1001), std::vector<std::size_t>(3000, 7),
          std::vector<std::size_t>(2000, 30)}) {
      const std::unique_ptr<Conversion> conversion = open_or_fail("ISO-2022-JP", "CP866");
      ASSERT_NE(conversion, nullptr);
      EXPECT_EQ(convert_body_in_pieces(conversion.get(), b.body, sizes), expected)
          << "pieces of " << (sizes.empty() ? 0 : sizes[0]);
    }
  }
}

TEST(Conversion, RefusesSetsTheHostLacksAndSetsWithoutSingleByteLineEnds) {
  const struct {
    const char* from;
    const char* to;
    const char* message;
  } kRefused[] = {
      {"KOI8-Z", "CP866", "Can't convert from KOI8-Z to CP866 on this system"},
      {"UTF-8", "CP848", "Can't convert from UTF-8 to CP848 on this system"},
      {"UTF-16", "CP866",
       "Can't convert text in UTF-16: CR, LF, NUL and 0x1A are not single bytes in it"},
      {"UTF-32LE", "UTF-8",
       "Can't convert text in UTF-32LE: CR, LF, NUL and 0x1A are not single bytes in it"},
      {"UCS-2", "LATIN-1",
       "Can't convert text in UCS-2: CR, LF, NUL and 0x1A are not single bytes in it"},
      {"NO\tSUCH", "CP866", "Can't convert from NO\\tSUCH to CP866 on this system"},
  };
  for (const auto& r : kRefused) {
    SCOPED_TRACE(r.from);
    std::string error;
    EXPECT_EQ(Conversion::open(r.from, r.to, &error), nullptr);
    EXPECT_EQ(error, r.message);
  }
}

TEST(HostCharsetName, TableNamesAndAliasesMapToTheConvertersNames) {
  const struct {
    const char* given;
    const char* host;
  } kNames[] = {
      {"LATIN-1", "ISO-8859-1"},      {"latin1", "ISO-8859-1"},
      {"ISO-8859-1", "ISO-8859-1"},   {"CP10000", "MACINTOSH"},
      {"+7_FIDO", "CP866"},           {"ibm866", "CP866"},
      {"LATIN-9", "ISO-8859-15"},     {"utf8", "UTF-8"},
      {"KOI8-R", "KOI8-R"},           {"windows-1251", "CP1251"},
      {"ISO-2022-JP", "ISO-2022-JP"},
  };
  for (const auto& n : kNames) EXPECT_EQ(host_charset_name(n.given), n.host) << n.given;
}

// The 8-bit sets -C takes beyond the FTS-5003 table: each converts here,
// and ASCII and the line bytes stay themselves.
TEST(HostCharsetName, EveryCodePageIdentifierConverts) {
  for (const char* identifier :
       {"IBMPC", "KOI8-R", "KOI8-U", "CP737", "CP775", "CP857", "CP860", "CP861", "CP862", "CP863",
        "CP865", "CP869", "CP1253", "CP1254", "CP1255", "CP1256", "CP1257", "CP1258"}) {
    SCOPED_TRACE(identifier);
    std::string error;
    ASSERT_NE(find_charset(identifier, &error), nullptr) << error;
    const std::unique_ptr<Conversion> conversion = open_or_fail("UTF-8", identifier);
    ASSERT_NE(conversion, nullptr);
    std::string out;
    ASSERT_TRUE(conversion->convert_text("Hello, 7 \x1a\r\n", "-S", &out, &error)) << error;
    EXPECT_EQ(out, "Hello, 7 \x1a\r\n");
  }
  EXPECT_EQ(host_charset_name("ibmpc"), "CP437");
  EXPECT_EQ(host_charset_name("CP862"), "CP862");
  EXPECT_EQ(host_charset_name("koi8-u"), "KOI8-U");
}

TEST(CutText, NeverSplitsAUtf8Character) {
  const struct {
    std::string text;
    std::size_t limit;
    bool utf8;
    std::string kept;
  } kCuts[] = {
      {"abc", 3, true, "abc"},
      {"abЖ", 3, true, "ab"},
      {"abЖ", 4, true, "abЖ"},
      {"a€", 2, true, "a"},
      {"a€", 3, true, "a"},
      {"a€b", 4, true, "a€"},
      {"a\xF0\x9F\x98\x80", 4, true, "a"},
      {"a\xF0\x9F\x98\x80", 5, true, "a\xF0\x9F\x98\x80"},
      {"abЖ", 3, false, "ab\xd0"},
      {"", 0, true, ""},
  };
  for (const auto& c : kCuts) {
    EXPECT_EQ(cut_text(c.text, c.limit, c.utf8), c.kept) << c.text << " at " << c.limit;
  }
  // The subject: 71 bytes at most, here of two-byte letters after one
  // ASCII letter, so the 71st byte is the first half of a letter.
  std::string subject = "S";
  for (int i = 0; i < 50; ++i) subject += "Ж";
  const std::string cut = cut_text(subject, 71, true);
  EXPECT_EQ(cut.size(), 71u);
  EXPECT_EQ(cut, subject.substr(0, 71));
  const std::string cut_even = cut_text(subject.substr(1), 71, true);
  EXPECT_EQ(cut_even.size(), 70u);
}

}  // namespace
}  // namespace corvane

// The table converter against the host converter it stands in for: for
// every single-byte -C set as the target, from UTF-8 and from every
// single-byte set, the same bytes out, the same stop at the same byte and
// the same character reported, for whole texts and for texts cut anywhere.
#include "charset/byte_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "message/kludges.h"
#include "platform/convert.h"
#include "tests/unit/convert_whole.h"

namespace corvane {
namespace {

using platform::Converter;
using platform::ConvertStop;

// Every single-byte -C identifier the table knows (levels 1 and 2), and
// some that it may come to know; those find_charset() does not know are
// left out.
std::vector<std::string> single_byte_sets() {
  const char* const kNames[] = {
      "ASCII",   "DUTCH",   "FINNISH", "FRENCH", "CANADIAN", "GERMAN",  "ITALIAN", "NORWEIG",
      "PORTU",   "SPANISH", "SWEDISH", "SWISS",  "UK",       "CP437",   "CP850",   "CP852",
      "CP848",   "CP865",   "CP866",   "CP1250", "CP1251",   "CP1252",  "CP10000", "LATIN-1",
      "LATIN-2", "LATIN-5", "LATIN-9", "KOI8-R", "KOI8-U",   "LATIN-3", "LATIN-4", "CP1253",
      "CP1254",  "CP1257",  "CP860",   "CP861",  "CP862",    "CP863",   "CP864",   "CP869",
      "CP737",   "CP775",   "CP857",   "CP1256",
  };
  std::vector<std::string> sets;
  for (const char* name : kNames) {
    std::string error;
    const Charset* charset = find_charset(name, &error);
    if (charset != nullptr && charset->level <= 2) sets.push_back(name);
  }
  return sets;
}

using Result = corvane_test::ConvertResult;

std::string hex(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02X ", static_cast<unsigned char>(c));
    text += digits;
  }
  return text;
}

// What the converter makes of text whole, with an output buffer of
// buffer_size bytes.
Result run(Converter* converter, const std::string& text, std::size_t buffer_size = 256) {
  return corvane_test::convert_whole(converter, text, buffer_size);
}

std::string utf8_of(unsigned long c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// A pair of converters for from and to (-C identifiers): the host's own and
// the table one; null table when the host lacks the pair.
struct Pair {
  std::unique_ptr<Converter> host;
  std::unique_ptr<Converter> table;
  bool built = false;
};

Pair open_pair(const std::string& from_name, const std::string& to_name) {
  const std::string from = host_charset_name(from_name);
  const std::string to = host_charset_name(to_name);
  const bool utf8 = from == host_charset_name("UTF-8");
  Pair pair;
  pair.host = platform::open_converter(from, to);
  pair.table = with_byte_table(platform::open_converter(from, to), from, to, utf8, &pair.built);
  return pair;
}

// Compares the two on text whole, on every cut of it (up to max_cuts) and
// with an output buffer that fills up often.
void compare(Pair* pair, const std::string& text, const std::string& what,
             std::size_t max_cuts = 0) {
  EXPECT_EQ(run(pair->table.get(), text), run(pair->host.get(), text)) << what << ": " << hex(text);
  EXPECT_EQ(run(pair->table.get(), text, 17), run(pair->host.get(), text, 17)) << what;
  for (std::size_t cut = 0; cut < max_cuts && cut < text.size(); ++cut) {
    const std::string front = text.substr(0, cut);
    EXPECT_EQ(run(pair->table.get(), front), run(pair->host.get(), front))
        << what << " cut at " << cut << ": " << hex(front);
  }
}

// ASCII runs of every length from 0 to 40 starting with every letter, each
// followed by the next character of others: a text as mail has it, with
// the runs' ends at every offset of a word or a vector.
std::string words_between(const std::vector<std::string>& others) {
  std::string text;
  if (others.empty()) return text;
  for (std::size_t i = 0; i < 41 * 26; ++i) {
    for (std::size_t k = 0; k < i % 41; ++k) text += static_cast<char>('A' + (i + k) % 26);
    text += others[i % others.size()];
  }
  return text;
}

// Bytes that are no UTF-8 or are cut short, each after and before some
// characters: the host decides what they are and where it stops.
const char* const kBadUtf8[] = {
    "\xff",
    "\x80",
    "\xc3(",
    "\xc0\xaf",
    "\xc1\xbf",
    "\xe0\x80\xaf",
    "\xed\xa0\x80",
    "\xed\xbf\xbf",
    "\xf4\x90\x80\x80",
    "\xf5\x80\x80\x80",
    "\xf8\x88\x80\x80\x80",
    "\xe2\x82",
    "\xf0\x9f\x98",
    "\xc2",
    "\xe2\x28\xa1",
    "\xf0\x28\x8c\xbc",
};

TEST(ByteTable, UnicodeIntoEverySingleByteSetIsTheHostsConversion) {
  std::vector<std::string> not_built;
  const std::vector<std::string> plain = single_byte_sets();
  // Sets whose encoder may write a letter as a base and a mark: the table
  // keeps what is one byte and leaves the rest to the host.
  std::vector<std::string> targets = plain;
  for (const char* composing : {"CP1255", "CP1258", "TCVN"}) targets.push_back(composing);
  for (const std::string& target : targets) {
    SCOPED_TRACE("UTF-8 to " + target);
    Pair pair = open_pair("UTF-8", target);
    if (pair.host == nullptr) continue;  // the host lacks the set
    const bool is_plain = std::find(plain.begin(), plain.end(), target) != plain.end();
    if (!pair.built && is_plain) not_built.push_back(target);
    // Every code point below U+3000 alone, and some beyond; then the ones
    // the target holds, together and in a mix with some it cannot hold.
    std::string held;
    std::string mixed;
    std::vector<std::string> held_beyond_ascii;
    for (unsigned long c = 0; c < 0x3000; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const std::string one = utf8_of(c);
      const Result host = run(pair.host.get(), one);
      EXPECT_EQ(run(pair.table.get(), one), host) << "U+" << std::hex << c;
      if (host.stop == ConvertStop::kDone) held += one;
      if (host.stop == ConvertStop::kDone && c >= 0x80) held_beyond_ascii.push_back(one);
      if (host.stop == ConvertStop::kDone || c % 97 == 0) mixed += one;
    }
    for (const unsigned long c : {0x20ACul, 0x2122ul, 0x2500ul, 0x25A0ul, 0xFB01ul, 0xFFFDul,
                                  0xFEFFul, 0x1F600ul, 0x10FFFFul}) {
      compare(&pair, utf8_of(c), "U+" + std::to_string(c));
    }
    compare(&pair, held + held, "every character held, twice");
    compare(&pair, mixed, "a mix");
    compare(&pair, words_between(held_beyond_ascii), "ASCII words between other characters");
    const std::string some = held.substr(0, 40);
    for (const char* bad : kBadUtf8) {
      compare(&pair, some + bad + some, "bad UTF-8 " + hex(bad), 60);
      compare(&pair, some + bad, "bad UTF-8 at the end " + hex(bad));
    }
  }
  // Each set of the list is plain single-byte for the host on this system.
  EXPECT_TRUE(not_built.empty()) << "no table for: " << ::testing::PrintToString(not_built);
}

TEST(ByteTable, EverySingleByteSetIntoEveryOtherIsTheHostsConversion) {
  const std::vector<std::string> sets = single_byte_sets();
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::size_t built = 0;
  std::size_t pairs = 0;
  for (const std::string& source : sets) {
    for (const std::string& target : sets) {
      SCOPED_TRACE(source + " to " + target);
      Pair pair = open_pair(source, target);
      if (pair.host == nullptr) continue;
      ++pairs;
      built += pair.built;
      // Each byte alone, then the bytes the host takes, together, and all
      // bytes in an order that puts the failing ones among the others.
      std::string taken;
      std::vector<std::string> taken_beyond_ascii;
      for (int b = 0; b < 256; ++b) {
        const std::string one(1, static_cast<char>(b));
        const Result host = run(pair.host.get(), one);
        EXPECT_EQ(run(pair.table.get(), one), host) << "byte " << b;
        if (host.stop == ConvertStop::kDone) taken += one;
        if (host.stop == ConvertStop::kDone && b >= 0x80) taken_beyond_ascii.push_back(one);
      }
      compare(&pair, taken + taken, "every byte taken, twice");
      compare(&pair, words_between(taken_beyond_ascii), "ASCII words between other bytes");
      std::string shuffled;
      std::uint32_t state = 7;
      for (int i = 0; i < 600; ++i) {
        state = state * 1103515245u + 12345u;
        shuffled += static_cast<char>(state >> 24);
      }
      compare(&pair, shuffled, "pseudo-random bytes", 40);
      compare(&pair, all, "all 256 bytes in order");
    }
  }
  EXPECT_EQ(built, pairs) << "a pair of single-byte sets got no table";
}

TEST(ByteTable, NoTableWhereTheTargetHasMoreThanOneByteOrAState) {
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"UTF-8", "UTF-8"},
           {"CP866", "UTF-8"},
           {"UTF-8", "ISO-2022-JP"},
           {"UTF-8", "SHIFT_JIS"},
           {"SHIFT_JIS", "CP1251"},
           {"UTF-8", "UTF-16"},
           // The decoder holds a Hebrew letter back for its points, also
           // when the target cannot hold it at all.
           {"CP1255", "CP866"},
           {"CP1255", "CP862"},
           {"CP1258", "LATIN-1"},
       }) {
    Pair pair = open_pair(from, to);
    if (pair.host == nullptr) continue;
    EXPECT_FALSE(pair.built) << from << " to " << to;
  }
  // Nor where the source's decoder keeps a letter back for a mark that may
  // follow, whatever the target holds of it.
  for (const char* from : {"CP1255", "CP1258", "TCVN"}) {
    for (const char* to : {"CP866", "LATIN-1", "CP1255", "UTF-8"}) {
      Pair pair = open_pair(from, to);
      if (pair.host == nullptr) continue;
      EXPECT_FALSE(pair.built) << from << " to " << to;
    }
  }
  // And the table where it belongs: the bench's conversion.
  EXPECT_TRUE(open_pair("UTF-8", "CP866").built);
}

}  // namespace
}  // namespace corvane

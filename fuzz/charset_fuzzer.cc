// Fuzzes the body conversion differentially. The input's text goes through
// Conversion::convert_body() three ways: in pieces of sizes drawn from the
// input, in one piece, and (when short enough) one byte at a time; with
// the copy of ASCII runs around the converter, the carrying of characters
// cut by a piece, and the decoder's held characters. All three must give
// the same bytes, or the same message. The same text goes whole through
// iconv(3), into UTF-32 and from there into the target: on success the
// bytes must be iconv's; on failure the message
// must name the character where the whole conversion stops, its line, its
// code point and its bytes, found from iconv by decoding prefixes of the
// text only.
//
// The pairs cover sets without state, double-byte sets, a set with shift
// states, and sets whose decoder holds a letter back for a combining mark;
// a text may be repeated to run past the converter's batch of code points.
//
// With CHARSET_FUZZ_DEBUG set in the environment, a failure whose place
// differs prints both messages.
//
// Input: the text is taken from the front; the pair, the repeat count and
// the piece sizes (0 to kMaxPiece) from the back, as FuzzedDataProvider
// hands them out.
#include <errno.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/console.h"
#include "charset/charset.h"
#include "fuzz/fuzz_support.h"

namespace {

using corvane_fuzz::check;

constexpr std::size_t kMaxPiece = 300;
constexpr std::size_t kMaxRepeat = 8;
// Texts up to this size are also given one byte at a time.
constexpr std::size_t kBytewiseMax = 4096;

struct Pair {
  const char* from;  // as -E takes it
  const char* to;    // a -C identifier
  const char* iconv_from;
  const char* iconv_to;
  bool composes = false;  // the source's decoder holds letters back for marks
};

constexpr Pair kPairs[] = {
    {"UTF-8", "CP866", "UTF-8", "CP866"},
    {"UTF-8", "UTF-8", "UTF-8", "UTF-8"},
    {"CP866", "UTF-8", "CP866", "UTF-8"},
    {"UTF-8", "LATIN-1", "UTF-8", "ISO-8859-1"},
    {"SHIFT_JIS", "UTF-8", "SHIFT_JIS", "UTF-8"},
    {"KOI8-R", "CP1251", "KOI8-R", "CP1251"},
    {"EUC-JP", "UTF-8", "EUC-JP", "UTF-8"},
    {"UTF-8", "CP437", "UTF-8", "CP437"},
    {"ISO-2022-JP", "UTF-8", "ISO-2022-JP", "UTF-8"},
    {"ISO-2022-JP", "LATIN-1", "ISO-2022-JP", "ISO-8859-1"},
    {"UTF-8", "ISO-2022-JP", "UTF-8", "ISO-2022-JP"},
    {"BIG5", "UTF-8", "BIG5", "UTF-8"},
    {"GB18030", "CP866", "GB18030", "CP866"},
    {"CP1258", "LATIN-1", "CP1258", "ISO-8859-1", true},
    {"CP1258", "UTF-8", "CP1258", "UTF-8", true},
    {"CP1255", "CP866", "CP1255", "CP866", true},
    {"TCVN", "UTF-8", "TCVN", "UTF-8", true},
    {"UTF-8", "CP1258", "UTF-8", "CP1258"},
};

const char* wide_name() {
  const std::uint32_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1 ? "UTF-32LE" : "UTF-32BE";
}

// iconv(3) of all of text from the initial state, its end flushed.
struct Whole {
  bool ok = false;
  int error = 0;          // errno of a failure
  std::size_t stop = 0;   // where the input stopped
  std::size_t count = 0;  // irreversible conversions
  std::string out;
};

Whole iconv_whole(const char* from, const char* to, const std::string& text) {
  Whole whole;
  const iconv_t cd = iconv_open(to, from);
  check(cd != reinterpret_cast<iconv_t>(-1), "iconv cannot open a pair the fuzzer uses");
  std::vector<char> buffer(text.size() * 16 + 64);
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* at = buffer.data();
  std::size_t at_left = buffer.size();
  errno = 0;
  std::size_t result = iconv(cd, &in, &in_left, &at, &at_left);
  whole.error = result == static_cast<std::size_t>(-1) ? errno : 0;
  if (whole.error == 0) {
    whole.count = result;
    result = iconv(cd, nullptr, nullptr, &at, &at_left);
    if (result == static_cast<std::size_t>(-1)) whole.error = errno;
  }
  whole.ok = whole.error == 0 && whole.count == 0;
  whole.stop = text.size() - in_left;
  iconv_close(cd);
  whole.out.assign(buffer.data(), static_cast<std::size_t>(at - buffer.data()));
  return whole;
}

std::uint32_t unit(const std::string& wide, std::size_t index) {
  std::uint32_t u;
  std::memcpy(&u, wide.data() + index * 4, 4);
  return u;
}

// The code points of text[0, size) decoded alone and flushed, and whether
// the prefix decodes whole.
std::string decode_prefix(const Pair& pair, const std::string& text, std::size_t size,
                          bool* whole) {
  const Whole decoded = iconv_whole(pair.iconv_from, wide_name(), text.substr(0, size));
  *whole = decoded.error == 0;
  return decoded.out;
}

// How far the decoder reads text when it has room for units code points.
std::size_t decode_with_room(const Pair& pair, const std::string& text, std::size_t units) {
  const iconv_t cd = iconv_open(wide_name(), pair.iconv_from);
  check(cd != reinterpret_cast<iconv_t>(-1), "iconv cannot open a pair the fuzzer uses");
  std::vector<char> buffer(units * 4 + 4);
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* at = buffer.data();
  std::size_t at_left = units * 4;
  iconv(cd, &in, &in_left, &at, &at_left);
  iconv_close(cd);
  return text.size() - in_left;
}

// The bytes as the messages show them: ASCII as printable() shows it, any
// other byte as "\xHH".
std::string escaped(const std::string& bytes) {
  std::string text;
  for (const char c : bytes) {
    if ((static_cast<unsigned char>(c) & 0x80) == 0) {
      text += corvane::printable(std::string(1, c));
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
      text += hex;
    }
  }
  return text;
}

std::string line_at(const std::string& text, std::size_t offset) {
  return std::to_string(1 + std::count(text.begin(), text.begin() + offset, '\r'));
}

// The message of the whole conversion's stop: the decoder's failure, or
// the first code point the target cannot hold; "" when there is no one
// place to name (an irreversible conversion).
std::string reference_message(const Pair& pair, const std::string& text) {
  const Whole decoded = iconv_whole(pair.iconv_from, wide_name(), text);
  if (decoded.count != 0) return "";
  const Whole encoded = iconv_whole(wide_name(), pair.iconv_to, decoded.out);
  if (encoded.count != 0) return "";
  if (encoded.error == EILSEQ) {
    // Code point index fails. It ends at the shortest prefix that gives it,
    // and starts after the longest whole prefix before that which gives
    // the code points before it.
    const std::size_t index = encoded.stop / 4;
    const std::uint32_t code_point = unit(decoded.out, index);
    std::size_t low = 0;
    std::size_t high = decoded.error == 0 ? text.size() : decoded.stop;
    bool whole = false;
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      if (decode_prefix(pair, text, middle, &whole).size() / 4 > index) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    std::size_t end = low;
    for (; end < text.size(); ++end) {
      const std::string prefix = decode_prefix(pair, text, end, &whole);
      if (prefix.size() / 4 > index && unit(prefix, index) == code_point) break;
    }
    // Where it starts: where the decoder stands once it has given the code
    // points before it and has no room for more (past any shift sequence
    // in front). A decoder that holds letters back has read further by
    // then: there, after the longest prefix that gives no more than them.
    // Either way, the character's bytes start no earlier than the longest
    // whole prefix that gives no more than the code points before it: a
    // shift sequence that the decoder has not reached yet (ESC ESC $B: the
    // first ESC is a character of its own) is not the character's.
    std::size_t start = end;
    while (start > 0) {
      --start;
      const std::string prefix = decode_prefix(pair, text, start, &whole);
      if (whole && prefix.size() / 4 <= index) break;
    }
    if (!pair.composes) start = std::max(start, decode_with_room(pair, text, index));
    char code[16];
    std::snprintf(code, sizeof code, "U+%04lX", static_cast<unsigned long>(code_point));
    return "Character " + std::string(code) + " (" + escaped(text.substr(start, end - start)) +
           ") in body line " + line_at(text, start) + " cannot be written in " + pair.to;
  }
  check(encoded.error == 0, "iconv fails to encode code points it decoded");
  if (decoded.error == EILSEQ) {
    return "Invalid " + std::string(pair.from) + " in body line " + line_at(text, decoded.stop) +
           ": " + escaped(text.substr(decoded.stop, 1));
  }
  if (decoded.error == EINVAL) {
    return "Invalid " + std::string(pair.from) + " in body line " + line_at(text, decoded.stop) +
           ": " + escaped(text.substr(decoded.stop)) + " (cut short)";
  }
  return "";
}

// The body in pieces of the sizes given (the rest in one last piece), each
// piece a copy of its own; "bytes: " and the bytes, or "error: " and the
// message.
std::string convert(const Pair& pair, const std::string& text,
                    const std::vector<std::size_t>& sizes) {
  std::string error;
  const std::unique_ptr<corvane::Conversion> conversion =
      corvane::Conversion::open(pair.from, pair.to, &error);
  check(conversion != nullptr, "a pair the fuzzer uses is refused");
  std::string out;
  const corvane::ByteSink sink = [&out](const char* bytes, std::size_t length) {
    check(length <= corvane::Conversion::kBodyOutput, "a piece larger than promised");
    out.append(bytes, length);
  };
  std::size_t at = 0;
  for (std::size_t i = 0; at < text.size(); ++i) {
    const std::size_t piece = std::min(i < sizes.size() ? sizes[i] : text.size(), text.size() - at);
    const std::unique_ptr<char[]> copy(new char[piece + 1]);
    std::copy(text.data() + at, text.data() + at + piece, copy.get());
    if (!conversion->convert_body(copy.get(), piece, sink, &error)) return "error: " + error;
    at += piece;
  }
  if (!conversion->finish_body(sink, &error)) return "error: " + error;
  return "bytes: " + out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane_fuzz::silence_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const Pair& pair = kPairs[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kPairs) - 1)];
  const std::size_t repeat = input.ConsumeIntegralInRange<std::size_t>(1, kMaxRepeat);

  // The text as the body's rules leave it: no zero byte, no 0x1A, CR ends
  // a line and no LF remains.
  std::string piece = input.ConsumeRandomLengthString(4096);
  piece.erase(std::remove_if(piece.begin(), piece.end(),
                             [](char c) { return c == '\0' || c == '\x1a' || c == '\n'; }),
              piece.end());
  std::string text;
  for (std::size_t i = 0; i < repeat; ++i) text += piece;

  std::vector<std::size_t> sizes;
  while (input.remaining_bytes() > 0) {
    sizes.push_back(input.ConsumeIntegralInRange<std::size_t>(0, kMaxPiece));
  }
  const std::string in_pieces = convert(pair, text, sizes);
  check(convert(pair, text, {}) == in_pieces, "one piece and many give different results");
  if (text.size() <= kBytewiseMax) {
    check(convert(pair, text, std::vector<std::size_t>(text.size(), 1)) == in_pieces,
          "one byte at a time and many pieces give different results");
  }

  // Through UTF-32, as the direct conversion between two UTF-8 sets would
  // take 4-byte forms past U+10FFFF.
  const Whole decoded = iconv_whole(pair.iconv_from, wide_name(), text);
  Whole want = iconv_whole(wide_name(), pair.iconv_to, decoded.out);
  want.ok = want.ok && decoded.ok;
  const bool ok = in_pieces.compare(0, 7, "bytes: ") == 0;
  check(ok == want.ok, "convert_body() and iconv disagree on whether the text converts");
  if (ok) {
    check(in_pieces == "bytes: " + want.out, "convert_body() and iconv give different bytes");
    return 0;
  }
  const std::string message = reference_message(pair, text);
  if (!message.empty()) {
    if (in_pieces != "error: " + message && std::getenv("CHARSET_FUZZ_DEBUG") != nullptr) {
      dprintf(2, "pair %s to %s\n got: %s\nwant: %s\n", pair.from, pair.to, in_pieces.c_str(),
              message.c_str());
    }
    check(in_pieces == "error: " + message, "a failure names another place than iconv's stop");
  }
  return 0;
}

#include "charset/byte_table.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvane {
namespace {

using platform::Converter;
using platform::ConvertStop;
using platform::StopDetail;

// A table entry: kNone, or kByte with the target byte in the low eight bits.
using Entry = std::uint16_t;
constexpr Entry kNone = 0;
constexpr Entry kByte = 0x100;

constexpr unsigned long kMaxCodePoint = 0x10FFFF;
constexpr std::size_t kPageBits = 8;
constexpr std::size_t kPageSize = std::size_t{1} << kPageBits;
constexpr std::size_t kPages = (kMaxCodePoint >> kPageBits) + 1;

// Converts text whole with host from its initial state: the output before
// finish() in *out, what finish() writes in *tail. Returns the stop; *held,
// when given, tells whether the stop came from finish(): the decoder kept
// a character back until the end (a set that composes).
ConvertStop convert_alone(Converter* host, const std::string& text, std::string* out,
                          std::string* tail, bool* held = nullptr) {
  host->reset();
  out->clear();
  tail->clear();
  if (held != nullptr) *held = false;
  char buffer[256];
  const char* in = text.data();
  const char* in_end = in + text.size();
  StopDetail detail;
  ConvertStop stop;
  for (;;) {
    char* at = buffer;
    stop = host->convert(&in, in_end, &at, buffer + sizeof buffer, &detail);
    out->append(buffer, static_cast<std::size_t>(at - buffer));
    if (stop != ConvertStop::kOutputFull || in == in_end) break;
  }
  if (stop == ConvertStop::kDone) {
    char* at = buffer;
    stop = host->finish(&at, buffer + sizeof buffer, &detail);
    tail->append(buffer, static_cast<std::size_t>(at - buffer));
    if (held != nullptr) *held = stop != ConvertStop::kDone || !tail->empty();
  }
  host->reset();
  return stop;
}

// The one target byte host makes of text, a single character, with no
// shift state around it; kNone for anything else.
Entry byte_of(Converter* host, const std::string& text) {
  std::string out;
  std::string tail;
  if (convert_alone(host, text, &out, &tail) != ConvertStop::kDone || out.size() != 1 ||
      !tail.empty()) {
    return kNone;
  }
  return static_cast<Entry>(kByte | static_cast<unsigned char>(out[0]));
}

std::string utf8_of(unsigned long code_point) {
  std::string s;
  if (code_point < 0x80) {
    s += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    s += static_cast<char>(0xC0 | (code_point >> 6));
    s += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    s += static_cast<char>(0xE0 | (code_point >> 12));
    s += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (code_point >> 18));
    s += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return s;
}

// The code point of the UTF-8 text s, when it is one well-formed character.
bool code_point_of(const std::string& s, unsigned long* code_point) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned long c = 0;
  std::size_t length = 0;
  if (s.empty()) return false;
  if (p[0] < 0x80) {
    c = p[0];
    length = 1;
  } else if (p[0] >= 0xC2 && p[0] <= 0xDF) {
    c = p[0] & 0x1Fu;
    length = 2;
  } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
    c = p[0] & 0x0Fu;
    length = 3;
  } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
    c = p[0] & 0x07u;
    length = 4;
  } else {
    return false;
  }
  if (s.size() != length) return false;
  for (std::size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return false;
    c = (c << 6) | (p[i] & 0x3Fu);
  }
  *code_point = c;
  return utf8_of(c) == s && !(c >= 0xD800 && c <= 0xDFFF) && c <= kMaxCodePoint;
}

class ByteTableConverter : public Converter {
 public:
  ByteTableConverter(std::unique_ptr<Converter> host, bool source_is_utf8)
      : host_(std::move(host)), utf8_(source_is_utf8), pages_(kPages, 0) {
    // Page 0 of the pool stays empty: the page of every code point the
    // table does not hold.
    pool_.emplace_back(kPageSize, kNone);
  }

  // The host converter, handed back when no table could be built.
  std::unique_ptr<Converter> release_host() {
    host_->reset();
    return std::move(host_);
  }

  // A single-byte source: each of its 256 bytes through the host alone.
  // False when a byte is the start of a longer character, or when one
  // byte alone makes no output until finish() (a set that composes), even
  // when finish() then finds the target cannot hold it: the host would
  // still hold that letter back among the bytes that follow it.
  bool build_from_bytes() {
    for (int b = 0; b < 256; ++b) {
      const std::string byte(1, static_cast<char>(b));
      std::string out;
      std::string tail;
      bool held = false;
      const ConvertStop stop = convert_alone(host_.get(), byte, &out, &tail, &held);
      // A byte the decoder keeps back for what may follow, even one the
      // target then cannot hold: its fate depends on its neighbours.
      if (held) return false;
      switch (stop) {
        case ConvertStop::kDone:
          if (out.size() != 1 || !tail.empty()) return false;
          bytes_[b] = static_cast<Entry>(kByte | static_cast<unsigned char>(out[0]));
          break;
        case ConvertStop::kInvalidInput:
        case ConvertStop::kCannotHold:
          bytes_[b] = kNone;  // the host says so, at that byte
          break;
        default:
          return false;
      }
    }
    return true;
  }

  // A UTF-8 source: the characters of the target, found by decoding each
  // of its bytes with decode (the target into UTF-8), each kept when the
  // host converts it back into that one byte. False unless each byte alone
  // is one character or none (invalid): a byte that starts a longer
  // character or an escape, shifts, or waits for what follows (a set that
  // composes) means a target with more than one byte or a state.
  bool build_from_target(Converter* decode) {
    bool found = false;
    for (int b = 0; b < 256; ++b) {
      std::string out;
      std::string tail;
      switch (convert_alone(decode, std::string(1, static_cast<char>(b)), &out, &tail)) {
        case ConvertStop::kDone:
          break;
        case ConvertStop::kInvalidInput:
        case ConvertStop::kCannotHold:
          continue;
        default:
          return false;
      }
      unsigned long code_point = 0;
      if (!tail.empty() || !code_point_of(out, &code_point)) return false;
      const Entry entry = byte_of(host_.get(), out);
      if (entry == kNone) continue;
      set(code_point, entry);
      found = true;
    }
    for (int c = 0; c < 0x80; ++c) {
      bytes_[c] = lookup(static_cast<unsigned long>(c));
    }
    return found;
  }

  // The characters of the table together, converted by the host in one go,
  // give the table's bytes: no character changes what the host makes of
  // its neighbours.
  bool check_together() {
    std::string text;
    std::string expected;
    if (utf8_) {
      for (std::size_t page = 0; page < kPages; ++page) {
        if (pages_[page] == 0) continue;
        const std::vector<Entry>& entries = pool_[pages_[page]];
        for (std::size_t i = 0; i < kPageSize; ++i) {
          if (entries[i] == kNone) continue;
          text += utf8_of((page << kPageBits) | i);
          expected += static_cast<char>(entries[i] & 0xFF);
        }
      }
    } else {
      for (int b = 0; b < 256; ++b) {
        if (bytes_[b] == kNone) continue;
        text += static_cast<char>(b);
        expected += static_cast<char>(bytes_[b] & 0xFF);
      }
    }
    // Twice over, so that every character also follows every other kind.
    text += text;
    expected += expected;
    std::string out;
    std::string tail;
    return convert_alone(host_.get(), text, &out, &tail) == ConvertStop::kDone && tail.empty() &&
           out == expected;
  }

  ConvertStop convert(const char** in, const char* in_end, char** out, char* out_end,
                      StopDetail* detail) override {
    const auto* p = reinterpret_cast<const unsigned char*>(*in);
    const auto* end = reinterpret_cast<const unsigned char*>(in_end);
    auto* o = reinterpret_cast<unsigned char*>(*out);
    auto* o_end = reinterpret_cast<unsigned char*>(out_end);
    ConvertStop stop = ConvertStop::kDone;
    while (p < end) {
      if (o == o_end) {
        stop = ConvertStop::kOutputFull;
        break;
      }
      // The letters of most texts, one or two bytes, in one loop and one
      // table, two_bytes_: U+0000 to U+007F as themselves, U+0080 to U+07FF
      // in two bytes. (The branches on the form are predicted well enough
      // to run ahead; computing the form without them chains each step to
      // the one before and is slower.)
      while (utf8_ && end - p >= 2 && o < o_end) {
        const unsigned c0 = p[0];
        const unsigned c1 = p[1];
        const bool two = c0 >= 0xC2 && c0 <= 0xDF && (c1 & 0xC0) == 0x80;
        const unsigned index = two ? ((c0 & 0x1Fu) << 6) | (c1 & 0x3Fu) : c0;
        const Entry entry = two_bytes_[index];
        if (entry == kNone || (c0 >= 0x80 && !two)) break;
        *o++ = static_cast<unsigned char>(entry & 0xFF);
        p += 1 + static_cast<std::size_t>(two);
      }
      // A single-byte source, byte by byte.
      while (!utf8_ && p < end && o < o_end) {
        const Entry entry = bytes_[*p];
        if (entry == kNone) break;
        *o++ = static_cast<unsigned char>(entry & 0xFF);
        ++p;
      }
      if (p == end) break;
      if (o == o_end) {
        stop = ConvertStop::kOutputFull;
        break;
      }
      const unsigned char c = *p;
      std::size_t length = 1;
      Entry entry = kNone;
      if (!utf8_ || c < 0x80) {
        entry = bytes_[c];
      } else if (!decode(p, end, &length, &entry)) {
        // No well-formed character here, or one cut short: the host
        // decides, from here on.
        return from_host(&p, end, &o, o_end, detail, in, out);
      }
      if (entry == kNone) {
        // A character the table does not hold: the host converts it, or
        // says why it cannot.
        stop = from_host(&p, p + length, &o, o_end, detail, in, out);
        if (stop != ConvertStop::kDone) return stop;
        continue;
      }
      *o++ = static_cast<unsigned char>(entry & 0xFF);
      p += length;
    }
    *in = reinterpret_cast<const char*>(p);
    *out = reinterpret_cast<char*>(o);
    return stop;
  }

  ConvertStop finish(char** out, char* out_end, StopDetail* detail) override {
    return host_->finish(out, out_end, detail);
  }

  void reset() override { host_->reset(); }

  // Fills the table of UTF-8's one- and two-byte forms.
  void finish_tables() {
    for (unsigned long c = 0; c < 0x800; ++c) two_bytes_[c] = lookup(c);
  }

 private:
  Entry lookup(unsigned long code_point) const {
    return pool_[pages_[code_point >> kPageBits]][code_point & (kPageSize - 1)];
  }

  void set(unsigned long code_point, Entry entry) {
    std::uint16_t& page = pages_[code_point >> kPageBits];
    if (page == 0) {
      page = static_cast<std::uint16_t>(pool_.size());
      pool_.emplace_back(kPageSize, kNone);
    }
    pool_[page][code_point & (kPageSize - 1)] = entry;
  }

  // A well-formed UTF-8 character of two to four bytes at p, within end:
  // its length and table entry. False for anything else, which the host
  // judges.
  bool decode(const unsigned char* p, const unsigned char* end, std::size_t* length,
              Entry* entry) const {
    const std::size_t left = static_cast<std::size_t>(end - p);
    const unsigned char c = p[0];
    unsigned long code_point;
    if (c >= 0xC2 && c <= 0xDF) {
      if (left < 2 || (p[1] & 0xC0) != 0x80) return false;
      code_point = ((c & 0x1Fu) << 6) | (p[1] & 0x3Fu);
      *length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
      code_point = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      if (code_point < 0x800 || (code_point >= 0xD800 && code_point <= 0xDFFF)) return false;
      *length = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) {
        return false;
      }
      code_point =
          ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
      if (code_point < 0x10000 || code_point > kMaxCodePoint) return false;
      *length = 4;
    } else {
      return false;
    }
    *entry = lookup(code_point);
    return true;
  }

  // The host converts [*p, end); the pointers move on as it says. Returns
  // its stop, with *in and *out set, unless it converted all of it.
  ConvertStop from_host(const unsigned char** p, const unsigned char* end, unsigned char** o,
                        unsigned char* o_end, StopDetail* detail, const char** in, char** out) {
    const char* from = reinterpret_cast<const char*>(*p);
    char* to = reinterpret_cast<char*>(*o);
    const ConvertStop stop = host_->convert(&from, reinterpret_cast<const char*>(end), &to,
                                            reinterpret_cast<char*>(o_end), detail);
    *p = reinterpret_cast<const unsigned char*>(from);
    *o = reinterpret_cast<unsigned char*>(to);
    *in = from;
    *out = to;
    return stop;
  }

  std::unique_ptr<Converter> host_;
  bool utf8_;
  Entry two_bytes_[0x800] = {};           // U+0000 to U+07FF, for UTF-8's two-byte form
  Entry bytes_[256] = {};                 // a single-byte source's bytes, or UTF-8's ASCII
  std::vector<std::uint16_t> pages_;      // code point >> 8: its page in pool_
  std::vector<std::vector<Entry>> pool_;  // pages of 256 entries
};

}  // namespace

std::unique_ptr<platform::Converter> with_byte_table(std::unique_ptr<platform::Converter> host,
                                                     const std::string& from, const std::string& to,
                                                     bool source_is_utf8, bool* table_built) {
  if (table_built != nullptr) *table_built = false;
  if (host == nullptr) return host;
  auto table = std::make_unique<ByteTableConverter>(std::move(host), source_is_utf8);
  bool built = false;
  if (source_is_utf8) {
    const std::unique_ptr<platform::Converter> decode = platform::open_converter(to, from);
    built = decode != nullptr && table->build_from_target(decode.get());
  } else {
    built = table->build_from_bytes();
  }
  built = built && table->check_together();
  if (!built) return table->release_host();
  table->finish_tables();
  if (table_built != nullptr) *table_built = true;
  return table;
}

}  // namespace corvane

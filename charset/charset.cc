#include "charset/charset.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "base/console.h"
#include "charset/byte_table.h"
#include "message/kludges.h"
#include "platform/convert.h"

namespace corvane {
namespace {

// The -C identifiers as the host converter names them: iconv's names and
// the Windows code pages. An empty iconv name or a zero code page: the
// host is given the identifier itself, and may not know it.
struct HostName {
  const char* identifier;
  const char* iconv_name;
  unsigned code_page;
};

constexpr HostName kHostNames[] = {
    {"ASCII", "ASCII", 20127},
    {"CANADIAN", "CSA_Z243.4-1985-1", 0},
    {"FINNISH", "SEN_850200_B", 0},
    {"FRENCH", "NF_Z_62-010", 0},
    {"GERMAN", "DIN_66003", 20106},
    {"ITALIAN", "IT", 0},
    {"NORWEIG", "NS_4551-1", 20108},
    {"PORTU", "PT", 0},
    {"SPANISH", "ES", 0},
    {"SWEDISH", "SEN_850200_B", 20107},
    {"UK", "BS_4730", 0},
    {"CP437", "CP437", 437},
    {"CP850", "CP850", 850},
    {"CP852", "CP852", 852},
    {"CP866", "CP866", 866},
    {"CP1250", "CP1250", 1250},
    {"CP1251", "CP1251", 1251},
    {"CP1252", "CP1252", 1252},
    {"CP10000", "MACINTOSH", 10000},
    {"LATIN-1", "ISO-8859-1", 28591},
    {"LATIN-2", "ISO-8859-2", 28592},
    {"LATIN-5", "ISO-8859-9", 28599},
    {"LATIN-9", "ISO-8859-15", 28605},
    {"UTF-8", "UTF-8", 65001},
    {"KOI8-R", "KOI8-R", 20866},
    {"KOI8-U", "KOI8-U", 21866},
    {"CP737", "CP737", 737},
    {"CP775", "CP775", 775},
    {"CP857", "CP857", 857},
    {"CP860", "CP860", 860},
    {"CP861", "CP861", 861},
    {"CP862", "CP862", 862},
    {"CP863", "CP863", 863},
    {"CP865", "CP865", 865},
    {"CP869", "CP869", 869},
    {"CP1253", "CP1253", 1253},
    {"CP1254", "CP1254", 1254},
    {"CP1255", "CP1255", 1255},
    {"CP1256", "CP1256", 1256},
    {"CP1257", "CP1257", 1257},
    {"CP1258", "CP1258", 1258},
};

// The line rules' bytes, which must be these single bytes in every set.
constexpr char kLineBytes[] = {'\r', '\n', '\0', '\x1a'};

std::string host_utf8() { return host_charset_name("UTF-8"); }

bool is_ascii(char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; }

// The bytes of a character for a message: ASCII as printable() shows it,
// every other byte as "\xHH".
std::string escaped(const char* bytes, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    if (is_ascii(bytes[i])) {
      text += printable(std::string_view(bytes + i, 1));
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(bytes[i]));
      text += hex;
    }
  }
  return text;
}

// Converts text whole with converter, from its initial state and back to
// it, into *out. Returns kDone, or why the conversion stopped.
platform::ConvertStop convert_all(platform::Converter* converter, const std::string& text,
                                  std::string* out) {
  converter->reset();
  out->clear();
  char buffer[256];
  const char* in = text.data();
  const char* in_end = in + text.size();
  platform::StopDetail detail;
  for (;;) {
    char* at = buffer;
    const platform::ConvertStop stop =
        converter->convert(&in, in_end, &at, buffer + sizeof buffer, &detail);
    out->append(buffer, static_cast<std::size_t>(at - buffer));
    if (stop == platform::ConvertStop::kOutputFull) continue;
    if (stop != platform::ConvertStop::kDone) return stop;
    at = buffer;
    const platform::ConvertStop end = converter->finish(&at, buffer + sizeof buffer, &detail);
    out->append(buffer, static_cast<std::size_t>(at - buffer));
    converter->reset();
    return end;
  }
}

// Whether the line rules' bytes are themselves, one byte each, in both
// directions between the set and UTF-8.
bool keeps_line_bytes(const std::string& host_name) {
  const std::string utf8 = host_utf8();
  if (host_name == utf8) return true;
  const std::string bytes(kLineBytes, sizeof kLineBytes);
  for (const auto& [from, to] :
       {std::make_pair(host_name, utf8), std::make_pair(utf8, host_name)}) {
    const std::unique_ptr<platform::Converter> converter = platform::open_converter(from, to);
    std::string out;
    if (converter == nullptr ||
        convert_all(converter.get(), bytes, &out) != platform::ConvertStop::kDone || out != bytes) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string host_charset_name(const std::string& name) {
  std::string ignored;
  const Charset* charset = find_charset(name.c_str(), &ignored);
  if (charset == nullptr) return name;
  for (const HostName& host : kHostNames) {
    if (std::strcmp(host.identifier, charset->identifier) != 0) continue;
    if (platform::converter_naming() == platform::ConverterNaming::kCodePages) {
      return host.code_page != 0 ? std::to_string(host.code_page) : charset->identifier;
    }
    return host.iconv_name;
  }
  return charset->identifier;
}

std::string cut_text(const std::string& text, std::size_t limit, bool utf8) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  if (utf8) {
    // A continuation byte (10xxxxxx) at the cut belongs to the character
    // before it; a character is at most 4 bytes.
    while (cut > 0 && limit - cut < 4 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
      --cut;
    }
  }
  return text.substr(0, cut);
}

Conversion::Conversion(std::unique_ptr<platform::Converter> converter, std::string from_name,
                       std::string to_name)
    : converter_(std::move(converter)),
      from_name_(std::move(from_name)),
      to_name_(std::move(to_name)),
      output_(new char[kBodyOutput]) {}

Conversion::~Conversion() = default;

std::unique_ptr<Conversion> Conversion::open(const std::string& from_name,
                                             const std::string& to_name, std::string* error) {
  const std::string from = host_charset_name(from_name);
  const std::string to = host_charset_name(to_name);
  // Into a single-byte set, a table of the host's own results (byte_table.h).
  std::unique_ptr<platform::Converter> converter =
      with_byte_table(platform::open_converter(from, to), from, to, from == host_utf8());
  if (converter == nullptr) {
    *error = "Can't convert from " + printable(from_name) + " to " + printable(to_name) +
             " on this system";
    return nullptr;
  }
  for (const std::string* name : {&from_name, &to_name}) {
    if (!keeps_line_bytes(host_charset_name(*name))) {
      *error = "Can't convert text in " + printable(*name) +
               ": CR, LF, NUL and 0x1A are not single bytes in it";
      return nullptr;
    }
  }
  std::unique_ptr<Conversion> conversion(new Conversion(std::move(converter), from_name, to_name));

  // The ASCII copy needs ASCII to be itself from one set to the other, and
  // an ASCII byte never to be the second byte of a character in the source
  // (as in Shift_JIS or GBK): UTF-8 and the sets in which no byte alone is
  // the start of a longer character. Each ASCII byte alone must be itself
  // too: one that is not (ESC, SO) may shift the source into a state in
  // which ASCII bytes are other characters (ISO-2022-JP).
  std::string ascii;
  for (int c = 0; c < 0x80; ++c) ascii += static_cast<char>(c);
  std::string out;
  bool fast =
      convert_all(conversion->converter_.get(), ascii, &out) == platform::ConvertStop::kDone &&
      out == ascii;
  for (int c = 0; fast && c < 0x80; ++c) {
    const std::string byte(1, static_cast<char>(c));
    fast = convert_all(conversion->converter_.get(), byte, &out) == platform::ConvertStop::kDone &&
           out == byte;
  }
  // Nor may the source's decoder hold an ASCII character back to see
  // whether a combining mark follows (CP1258, TCVN): the mark may be the
  // first byte after the run.
  for (int c = 0; fast && c < 0x80; ++c) {
    platform::Converter* probe = conversion->converter_.get();
    probe->reset();
    const char byte = static_cast<char>(c);
    const char* in = &byte;
    char written[256];
    char* at = written;
    platform::StopDetail detail;
    fast = probe->convert(&in, &byte + 1, &at, written + sizeof written, &detail) ==
               platform::ConvertStop::kDone &&
           at == written + 1 && written[0] == byte;
  }
  for (int c = 0x80; fast && from != host_utf8() && c < 0x100; ++c) {
    fast = convert_all(conversion->converter_.get(), std::string(1, static_cast<char>(c)), &out) !=
           platform::ConvertStop::kIncomplete;
  }
  conversion->ascii_fast_ = fast;
  conversion->converter_->reset();
  return conversion;
}

std::string Conversion::where(const char* begin, const char* at) const {
  if (option_ != nullptr) return option_;
  return "body line " + std::to_string(line_ + scan_.count_lines(begin, at));
}

void Conversion::flush(const ByteSink& sink) {
  if (output_size_ > 0) sink(output_.get(), output_size_);
  output_size_ = 0;
}

void Conversion::emit(const char* data, std::size_t size, const ByteSink& sink) {
  if (size >= kBodyOutput / 2) {
    // Long runs bypass the buffer.
    flush(sink);
    for (std::size_t done = 0; done < size;) {
      const std::size_t piece = size - done < kBodyOutput ? size - done : kBodyOutput;
      sink(data + done, piece);
      done += piece;
    }
    return;
  }
  if (kBodyOutput - output_size_ < size) flush(sink);
  std::memcpy(output_.get() + output_size_, data, size);
  output_size_ += size;
}

std::string Conversion::cannot_hold(const platform::StopDetail& detail,
                                    const std::string& place) const {
  char code[16];
  std::snprintf(code, sizeof code, "U+%04lX", detail.code_point);
  return "Character " + std::string(code) + " (" + escaped(detail.bytes, detail.length) + ") in " +
         place + " cannot be written in " + to_name_;
}

bool Conversion::end_text(const ByteSink& sink, std::string* error) {
  platform::StopDetail detail;
  char* out = output_.get() + output_size_;
  platform::ConvertStop stop = converter_->finish(&out, output_.get() + kBodyOutput, &detail);
  if (stop == platform::ConvertStop::kOutputFull) {
    flush(sink);
    out = output_.get();
    stop = converter_->finish(&out, output_.get() + kBodyOutput, &detail);
  }
  output_size_ = static_cast<std::size_t>(out - output_.get());
  if (stop == platform::ConvertStop::kCannotHold) {
    // The character the decoder held back is the last before here: no
    // line ends while one is held.
    *error = cannot_hold(detail, where(nullptr, nullptr));
    return false;
  }
  return true;
}

bool Conversion::convert_run(const char* begin, const char* end, bool ends_piece,
                             const ByteSink& sink, std::string* error, const char** stopped) {
  const char* in = begin;
  platform::StopDetail detail;
  for (;;) {
    char* out = output_.get() + output_size_;
    const platform::ConvertStop stop =
        converter_->convert(&in, end, &out, output_.get() + kBodyOutput, &detail);
    output_size_ = static_cast<std::size_t>(out - output_.get());
    switch (stop) {
      case platform::ConvertStop::kDone:
        *stopped = end;
        return true;
      case platform::ConvertStop::kOutputFull:
        flush(sink);
        continue;
      case platform::ConvertStop::kIncomplete:
        if (ends_piece) {
          *stopped = in;
          return true;
        }
        if (option_ == nullptr) {
          // In the body, the run ends where copied ASCII follows, which
          // no character takes as its continuation.
          *error = "Invalid " + printable(from_name_) + " in " + where(begin, in) + ": " +
                   escaped(in, 1);
          return false;
        }
        *error = "Invalid " + printable(from_name_) + " in " + where(begin, in) + ": " +
                 escaped(in, static_cast<std::size_t>(end - in)) + " (cut short)";
        return false;
      case platform::ConvertStop::kInvalidInput:
        *error =
            "Invalid " + printable(from_name_) + " in " + where(begin, in) + ": " + escaped(in, 1);
        return false;
      case platform::ConvertStop::kCannotHold:
        *error = cannot_hold(detail, where(begin, in));
        return false;
    }
  }
}

bool Conversion::convert_span(const char* begin, const char* end, const ByteSink& sink,
                              std::string* error, const char** stopped) {
  const char* p = begin;
  while (p < end) {
    if (ascii_fast_) {
      const char* ascii_end = scan_.skip_ascii(p, end);
      if (ascii_end > p) {
        // The ASCII copied must meet the target in its initial state, and
        // follow what the decoder holds back.
        if (shifted_ && !end_text(sink, error)) return false;
        shifted_ = false;
        emit(p, static_cast<std::size_t>(ascii_end - p), sink);
        line_ += scan_.count_lines(p, ascii_end);
        p = ascii_end;
        if (p == end) break;
      }
    }
    const char* run_end = ascii_fast_ ? scan_.find_long_ascii_run(p, end) : end;
    const char* run_stop = nullptr;
    if (!convert_run(p, run_end, run_end == end, sink, error, &run_stop)) return false;
    line_ += scan_.count_lines(p, run_stop);
    if (run_stop < run_end) {
      *stopped = run_stop;
      return true;
    }
    shifted_ = true;
    p = run_end;
  }
  *stopped = end;
  return true;
}

bool Conversion::convert_text(const std::string& text, const char* where_given, std::string* out,
                              std::string* error) {
  option_ = where_given;
  converter_->reset();
  output_size_ = 0;
  out->clear();
  const ByteSink append = [out](const char* data, std::size_t size) { out->append(data, size); };
  const char* stopped = nullptr;
  const char* begin = text.data();
  const char* end = begin + text.size();
  bool ok = convert_run(begin, end, false, append, error, &stopped) && end_text(append, error);
  if (ok) flush(append);
  output_size_ = 0;
  converter_->reset();
  option_ = nullptr;
  return ok;
}

bool Conversion::convert_body(const char* text, std::size_t size, const ByteSink& sink,
                              std::string* error) {
  if (size == 0) return true;
  const char* p = text;
  const char* end = text + size;
  if (carry_size_ > 0) {
    // The character carried over is completed from the front of this piece
    // in carry_, then the piece goes on from where that ended.
    const std::size_t old = carry_size_;
    const std::size_t added = size < kCarryMax ? size : kCarryMax;
    std::memcpy(carry_ + old, text, added);
    const char* stopped = nullptr;
    if (!convert_span(carry_, carry_ + old + added, sink, error, &stopped)) return false;
    const std::size_t used = static_cast<std::size_t>(stopped - carry_);
    if (used < old) {
      // Still incomplete: with more of the piece left, no character is
      // that long. What was converted in front of it is dropped from the
      // carry, so that no byte is converted twice.
      const std::size_t left = old + added - used;
      if (added < size || left > kCarryMax) {
        *error = "Invalid " + printable(from_name_) + " in " + where(stopped, stopped) + ": " +
                 escaped(stopped, left);
        return false;
      }
      std::memmove(carry_, stopped, left);
      carry_size_ = left;
      return true;
    }
    carry_size_ = 0;
    p = text + (used - old);
  }
  const char* stopped = nullptr;
  if (!convert_span(p, end, sink, error, &stopped)) return false;
  const std::size_t tail = static_cast<std::size_t>(end - stopped);
  if (tail > kCarryMax) {
    *error = "Invalid " + printable(from_name_) + " in " + where(stopped, stopped) + ": " +
             escaped(stopped, 1);
    return false;
  }
  std::memcpy(carry_, stopped, tail);
  carry_size_ = tail;
  return true;
}

bool Conversion::finish_body(const ByteSink& sink, std::string* error) {
  if (carry_size_ > 0) {
    *error = "Invalid " + printable(from_name_) + " in " + where(carry_, carry_) + ": " +
             escaped(carry_, carry_size_) + " (cut short)";
    return false;
  }
  if (!end_text(sink, error)) return false;
  flush(sink);
  return true;
}

}  // namespace corvane

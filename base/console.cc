/*
 * Builds each diagnostic as a complete line, passes it to the platform layer, and for fatal errors
 * throws only once that line is written. Live ErrorPlace objects form a stack linked through
 * outer_, with innermost_place as its top. Fatal errors read that top to end their message, while
 * warning() leaves it out.
 */
#include "base/console.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace corvane {
namespace {

ErrorPlace* innermost_place = nullptr;

// The one output routine of the diagnostics: a whole line at a time, so
// that a console shows it by its characters; place, when not null, ends
// the message.
void console_message(const char* format, va_list args, const char* place = nullptr) {
  va_list again;
  // The measuring pass uses up args, so the writing pass needs a copy taken beforehand.
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  std::string line(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  // The extra byte is for the terminating null, which lands on the string's own terminator.
  if (size > 0) std::vsnprintf(&line[0], line.size() + 1, format, again);
  va_end(again);
  if (place != nullptr) {
    line += " in ";
    line += place;
  }
  line += '\n';
  platform::write_standard_error(line);
}

}  // namespace

ErrorPlace::ErrorPlace(std::string place) : place_(std::move(place)), outer_(innermost_place) {
  innermost_place = this;
}

// Right only while places die in reverse order of construction, as scoped objects do, also during
// unwinding.
ErrorPlace::~ErrorPlace() { innermost_place = outer_; }

std::string error_place() { return innermost_place != nullptr ? innermost_place->place_ : ""; }

void warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  console_message(format, args);
  va_end(args);
}

void fatal_error(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string place = error_place();
  console_message(format, args, place.empty() ? nullptr : place.c_str());
  va_end(args);
  throw FatalError{status};
}

void fatal_error_with_text(int status, const std::string& before, const std::string& text,
                           const std::optional<std::string>& text_utf8, const std::string& after) {
  std::string end = after;
  const std::string place = error_place();
  if (!place.empty()) end += " in " + place;
  end += '\n';
  // Escaped like the plain bytes, so that a line feed in the UTF-8 form cannot split the line
  // either.
  const std::optional<std::string> shown_utf8 =
      text_utf8.has_value() ? std::optional<std::string>(printable(*text_utf8)) : std::nullopt;
  platform::write_standard_error(std::vector<platform::ShownPiece>{
      {before, std::nullopt}, {printable(text), shown_utf8}, {end, std::nullopt}});
  throw FatalError{status};
}

bool is_control(char c) {
  // Where char is signed, bytes from 0x80 up would be negative and pass for codes below 0x20.
  const unsigned char byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

std::string printable(std::string_view text) {
  static const char kHexDigits[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    if (!is_control(c)) {
      shown += c;
      continue;
    }
    shown += '\\';
    switch (c) {
      case '\t':
        shown += 't';
        break;
      case '\n':
        shown += 'n';
        break;
      case '\r':
        shown += 'r';
        break;
      default: {
        const unsigned char byte = static_cast<unsigned char>(c);
        shown += 'x';
        // High half first: 0x1B gives digits 1 and B, hence "\x1B".
        shown += kHexDigits[byte >> 4];
        shown += kHexDigits[byte & 0x0F];
      }
    }
  }
  return shown;
}

}  // namespace corvane

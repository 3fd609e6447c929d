// Fuzzes the response-file scanner against a model of the file's grammar.
// The input is the file's content; it lives in a memory file that the
// scanner opens by name, like any response file.
//
// The model reads the bytes as a string with its length, never as C text,
// so a byte the scanner drops (a zero byte taken for the end of a line) or
// an option it loses shows as a difference: the scanner must hand over
// exactly the model's options, in order, and end the run exactly where the
// model does, with the model's message. The same file then goes through
// the tool's own option handler, which may end the run at any option.
//
// The grammar: a UTF-16 byte order mark ends the run; a UTF-8 one is
// skipped. A zero byte ends the run naming its line; 0x1A ends the file; CR
// bytes are dropped. Lines are cut into pieces of at most 511 bytes. In a
// piece, tokens are separated by blanks; a token is an optional quote, "-"
// or "/", then letters: a letter of the value set takes the rest of the
// token as its value (up to a blank, or up to the closing quote in a quoted
// token, which also lets blanks through), any other is an option alone.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "fuzz/fuzz_support.h"
#include "options/options.h"

namespace {

using corvane_fuzz::check;

constexpr std::size_t kPieceMax = 511;

int g_file = -1;
std::string g_name;

using Call = std::pair<char, std::optional<std::string>>;

struct Outcome {
  std::vector<Call> calls;
  bool fatal = false;
  std::string message;  // without the line feed
};

bool blank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool value_letter(char c) {
  for (const char* p = corvane::kValueLetters; *p != '\0'; ++p) {
    if (*p == c) return true;
  }
  return false;
}

// The tokens of one piece into *calls; false for a token that does not
// start with an option character.
bool model_piece(const std::string& piece, std::vector<Call>* calls) {
  std::size_t p = 0;
  const auto skip = [&] {
    while (p < piece.size() && blank(piece[p])) ++p;
  };
  skip();
  while (p < piece.size()) {
    const bool quoted = piece[p] == '"';
    if (quoted) ++p;
    if (p == piece.size() || (piece[p] != '-' && piece[p] != '/')) return false;
    ++p;
    while (p < piece.size()) {
      const char letter = upper(piece[p]);
      if (quoted ? letter == '"' : blank(letter)) {
        ++p;
        continue;
      }
      if (value_letter(letter)) {
        std::size_t end = p + 1;
        while (end < piece.size() && !(quoted ? piece[end] == '"' : blank(piece[end]))) ++end;
        calls->emplace_back(letter, piece.substr(p + 1, end - p - 1));
        p = end < piece.size() ? end + 1 : end;
        break;
      }
      calls->emplace_back(letter, std::nullopt);
      ++p;
    }
    skip();
  }
  return true;
}

Outcome model(const std::string& file) {
  Outcome outcome;
  const auto fail = [&](const std::string& message) {
    outcome.fatal = true;
    outcome.message = message;
    return outcome;
  };
  const std::string shown = corvane::printable(g_name);
  if (file.compare(0, 2, "\xFF\xFE") == 0 || file.compare(0, 2, "\xFE\xFF") == 0) {
    return fail(shown + " is in UTF-16: save it as UTF-8 or in the system's code page");
  }
  std::size_t at = file.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  unsigned long line = 1;
  std::string piece;
  const auto scan = [&] {
    const bool ok = model_piece(piece, &outcome.calls);
    piece.clear();
    return ok;
  };
  for (; at < file.size(); ++at) {
    const char c = file[at];
    if (c == '\0') return fail("Zero byte in " + shown + ", line " + std::to_string(line));
    if (c == '\x1a') break;
    if (c == '\r') continue;
    piece += c;
    if (c == '\n' || piece.size() == kPieceMax) {
      if (!scan())
        return fail("option char expected in " + shown + ", line " + std::to_string(line));
      if (c == '\n') ++line;
    }
  }
  if (!piece.empty() && !scan()) {
    return fail("option char expected in " + shown + ", line " + std::to_string(line));
  }
  return outcome;
}

// The scanner's outcome with handler, the message caught from the console.
Outcome scan(const corvane::OptionHandler& handler, std::vector<Call>* calls) {
  Outcome outcome;
  char* text = nullptr;
  std::size_t text_size = 0;
  std::FILE* quiet = stderr;
  std::FILE* caught = open_memstream(&text, &text_size);
  check(caught != nullptr, "open_memstream failed");
  stderr = caught;
  try {
    corvane::scan_response_file(g_name.c_str(), handler);
  } catch (const corvane::FatalError& error) {
    check(error.status == corvane::kExitFailure, "a fatal error with status not 254");
    outcome.fatal = true;
  }
  stderr = quiet;
  std::fclose(caught);
  outcome.message.assign(text, text_size);
  std::free(text);
  if (outcome.fatal) {
    check(!outcome.message.empty() && outcome.message.back() == '\n' &&
              outcome.message.find('\n') == outcome.message.size() - 1,
          "a fatal error without exactly one line");
    outcome.message.pop_back();
  }
  if (calls != nullptr) outcome.calls = std::move(*calls);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane_fuzz::silence_console();
  g_file = memfd_create("response", 0);
  check(g_file >= 0, "memfd_create failed");
  g_name = "/proc/self/fd/" + std::to_string(g_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(ftruncate(g_file, 0) == 0, "ftruncate failed");
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = pwrite(g_file, data + written, size - written, static_cast<off_t>(written));
    check(n > 0, "pwrite failed");
    written += static_cast<std::size_t>(n);
  }
  const std::string file(reinterpret_cast<const char*>(data), size);

  // The scanner alone, against the model.
  std::vector<Call> calls;
  const Outcome got = scan(
      [&calls](char letter, const char* value) {
        calls.emplace_back(letter,
                           value != nullptr ? std::optional<std::string>(value) : std::nullopt);
      },
      &calls);
  const Outcome want = model(file);
  check(got.calls == want.calls, "the scanner's options differ from the grammar's");
  check(got.fatal == want.fatal,
        "the scanner and the grammar disagree on whether the file is good");
  check(got.message == want.message, "the scanner's message differs from the grammar's");

  // The same file through the tool's option handler.
  corvane::Settings settings;
  try {
    // Text mode: no CR and no ^Z byte ever reaches the handler.
    corvane::scan_response_file(g_name.c_str(), corvane_fuzz::checked_handler(&settings, "\r\x1a"));
    corvane_fuzz::build_packet_text(settings);
  } catch (const corvane::FatalError& error) {
    check(error.status == corvane::kExitFailure, "a fatal error with status not 254");
  }
  return 0;
}

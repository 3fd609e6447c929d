// Options: the settings record, its option handler and the two scanners
// that feed it from the command line and from a response file.
//
// The scanners only split text into option letters and values; they know
// nothing of what a letter means but whether it takes a value, which
// kValueLetters alone says. Each letter reaches the handler upper-cased
// (ASCII a-z only). A value letter always comes with a value, possibly
// empty; any other letter comes with nullptr. Errors end the run through
// fatal_error() (base/console.h).
#ifndef OPTIONS_OPTIONS_H_
#define OPTIONS_OPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/flavour.h"
#include "base/wait.h"
#include "ftnaddr/ftnaddr.h"
#include "message/message.h"

namespace corvane {

class Conversion;
namespace platform {
struct WideArgument;
}

// The letters that take a value, and the only list of them: the scanners
// and handle_option() both ask takes_value(). A new option letter that
// takes a value is added here, and handle_option() gets its row.
constexpr const char* kValueLetters = "DPOMTFSARWBCYNELVK";

// Whether letter, in either case, is one of kValueLetters.
bool takes_value(char letter);

// The letters of the text options, whose values -E converts.
constexpr const char* kTextLetters = "TFSRA";

constexpr std::size_t kAreaTagMax = 79;  // characters; a longer tag is rejected

// Everything one run needs to build its message. The initialisers are the
// defaults. Text fields are fixed-size and zero-terminated, except that
// packet_password holds exactly 8 bytes with no terminator when full.
struct Settings {
  char to_name[36] = "All";
  char from_name[36] = "Corvane";
  char subject[72] = "";
  char origin[80] = " ***** Automatically posted message ***** ";
  char area_tag[kAreaTagMax + 1] = "";  // upper-case; empty means netmail
  char packet_password[kPasswordSize] = {};
  std::string packet_dir;  // empty means the current directory
  // The serial record, a path as given (a relative one from the current
  // directory); empty means the record in the packet directory.
  std::string serial_record;
  bool force_intl = false;
  bool use_tearline = true;
  std::uint16_t attributes = 0;
  bool dest_given = false;
  FtnAddress pkt_dest;
  FtnAddress pkt_orig;
  FtnAddress msg_orig;       // net 0: taken from pkt_orig by make_message()
  FtnAddress msg_dest;       // net 0: taken from pkt_dest by make_message()
  std::string charset;       // CHRS identifier (message/kludges.h); empty means no CHRS line
  bool tzutc = false;        // write a TZUTC line
  std::string reply;         // checked REPLY value; empty means no REPLY line
  std::string text_charset;  // -E: the set the texts and the body are given in; empty: none
  // The texts as given, whole, for conversion (which upper-cases the tag):
  // the fields above hold them cut to their limits. Empty where the option
  // was not given and the default stands.
  std::optional<std::string> given_to_name, given_from_name, given_subject, given_origin,
      given_area_tag;
  // The texts whose last value came from a wide command line (Windows), in
  // UTF-8 from its wide form (take_wide_texts()): convert_texts() converts
  // these from UTF-8, not the given ones (argv's form, in the ANSI code
  // page, which the summary shows) from the -E set. A later value of the
  // same letter, from the response file, clears its wide form.
  std::optional<std::string> wide_to_name, wide_from_name, wide_subject, wide_origin, wide_area_tag;
  // Set by convert_texts(): the fields above hold the texts converted.
  bool converted = false;
  // Where the last value of each option letter A-Z came from, when from a
  // response file ("FILE, line N", the ErrorPlace of its handling); empty
  // for the command line. convert_texts() names it in its errors.
  std::string places[26];

  // A mailer's outbound (-L, -V).
  bool use_outbound = false;        // -L: packet_dir is a mailer's outbound
  std::uint16_t outbound_zone = 0;  // the outbound's own zone; 0: that of pkt_orig
  bool flavour_given = false;       // -V
  Flavour flavour = Flavour::kNormal;

  // -K: how long a run waits for a busy link's lock and for a locked
  // serial record, in seconds.
  unsigned wait_seconds = kDefaultWaitSeconds;
};

// The message record of settings, built once they are complete: a message
// address whose net is 0 becomes the whole packet address, and netmail
// asked for no attributes gets Private.
Message make_message(const Settings& settings);

// With -E: converts the texts given into the -C set, cut to their limits
// as bytes of that set (a UTF-8 character is never split), and returns the
// conversion that the body goes through. A text with a wide form is
// converted from that, from UTF-8, whatever -E names. Returns nullptr
// when -E names the -C set (after aliases), and then converts only the
// wide forms; without -E, returns nullptr and converts nothing. A text
// not converted into a -C of UTF-8 is cut again from the text given, so
// that it too keeps its characters whole. Call it once the options are
// all read, with or without -E. Ends the run with "Option -E needs -C
// (the character set to write)", with the messages of Conversion::open()
// and Conversion::convert_text(), and with "Area tag too long (at most 79
// characters): %s" for a tag longer than that once converted; an error
// about a text from the response file ends with its place (places).
std::unique_ptr<Conversion> convert_texts(Settings* settings);

// Receives one option: an upper-cased letter and its value or nullptr.
using OptionHandler = std::function<void(char letter, const char* value)>;

// Stores one option in *settings, replacing an earlier value of the same
// letter. letter is upper-case, as the scanners hand it over. A value letter
// given nullptr is stored as if its value were empty; a value given with
// any other letter is ignored. Ends the run with "Bad option: %c" for an
// unknown letter (a control byte shown escaped), with the messages of
// set_address() and parse_attributes(), with "Area tag too long (at most 79
// characters): %s" or "Area tag holds a blank or control character: %s",
// with "Origin holds a line break: %s", with "Bad zone: %s" (-L), "Bad
// flavour: %s" (-V) and "Bad wait: %s" (-K: a decimal number of seconds, 0
// to kMaxWaitSeconds), and with the character set and reply checks of
// message/kludges.h. Every message shows the user's text through
// printable().
void handle_option(Settings* settings, char letter, const char* value);

// Parses an address option into *target, one of the four address records
// of *settings. The packet destination must come first: the other three are
// read relative to it. The whole text must be one address: only an
// "@domain" and trailing blanks may follow it, and no component may be the
// wildcard "*", since a packet or message goes to one node. Ends the run
// with "Destination address should be the first", "Bad address: %s (option
// -%c)" (the text and the letter of the option, D, P, O or M, that target
// names), or "Bad address: (nothing given to -%c)" for an empty text;
// *target changes only on success.
void set_address(Settings* settings, const char* text, FtnAddress* target);

// Turns attribute letters (any of PCFRA, any case) into the attribute word;
// empty text gives 0. Ends the run with "Bad message attr: %c".
std::uint16_t parse_attributes(const char* text);

// Copies at most size - 1 characters of text into destination, zero-fills
// the rest of the field and puts a zero byte in its last position.
// REQUIRES: size >= 1.
void copy_bounded(char* destination, const char* text, std::size_t size);

// Returns the position of the first non-blank character of text.
const char* skip_blanks(const char* text);

// Whether letter occurs in set, both compared upper-cased.
bool letter_in_set(const char* set, char letter);

// Walks vector[1..count-1]: every entry that starts with one of
// option_chars (the host's: "-" on POSIX, where "/" starts an absolute
// path, "-" and "/" on Windows) is an option entry; its letters go to
// handler and the entry is removed. Other entries (paths, "@file") stay, in
// order. Returns the new count; vector stays terminated by its null entry.
int scan_command_line(int count, char** vector, const char* option_chars,
                      const OptionHandler& handler);

// Where the value of a text option (a letter of kTextLetters) starts in
// entry, were scan_command_line() given it with option_chars, with the
// letter, upper-cased, in *letter; std::string::npos when the entry gives
// no text option. Only ASCII may come before the value, so the value
// starts at the same offset in every ASCII-compatible form of the entry.
std::size_t text_value_at(const std::string& entry, const char* option_chars, char* letter);

// Takes the wide forms of the texts from a wide command line (Windows; wide
// holds one entry per argument): for each text option that arguments 1 on
// give, the value of the last entry that gives it, from that entry's UTF-8
// form, as typed (convert_texts() upper-cases the tag). An entry whose
// UTF-8 form is not exact gives none. Call it after scan_command_line() and before the
// response file, whose texts replace these.
void take_wide_texts(Settings* settings, const std::vector<platform::WideArgument>& wide,
                     const char* option_chars);

// The index of the first argument after argv[0] of a wide command line
// (wide as above) that argv could not hold exactly and that the run must
// refuse, or 0 for none. With texts_from_wide (the run has -E), an
// argument that gives a text option and whose UTF-8 form is exact is not
// refused: convert_texts() converts its text from that form. Without it,
// every such argument is.
int refused_argument(const std::vector<platform::WideArgument>& wide, const char* option_chars,
                     bool texts_from_wide);

// Reads the response file name, opened through the platform seam, in text
// mode (CR bytes dropped, 0x1A ends the file), in pieces of at most 511
// bytes, and hands its option tokens to handler, each inside an ErrorPlace
// naming the file and the line, so that an error the handler ends the run
// with says where the option was. A UTF-8 byte order mark at the start is
// skipped.
// Ends the run with "Can't open %s: %s" (the file's name, the system's
// reason) when it cannot be opened ("Can't open the response file: no name
// after @" for an empty name), "option char expected in %s, line %lu"
// (the file's name, and its line counted from 1 whatever its length) for a
// token that does not start with "-" or "/", with "Zero byte in %s, line
// %lu" for a zero byte before the end, with "%s is in UTF-16: save it as
// UTF-8 or in the system's code page" for a file that starts with a UTF-16
// byte order mark, and with "Can't read %s: %s" when reading fails.
void scan_response_file(const char* name, const OptionHandler& handler);

}  // namespace corvane

#endif  // OPTIONS_OPTIONS_H_

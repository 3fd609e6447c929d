// FTN addresses: zone:net/node.point@domain, read from text and written back.
//
// Every component is an unsigned 16-bit value. Zone 0 means "no zone" and
// point 0 "no point"; kWildcard (65535) in any component stands for "*".
// Numbers written in digits must lie in 0..kMaxComponent: 65534 and 65535
// cannot be typed, since they would be read as a failure or as "*".
// The domain is accepted and skipped; it is never stored or written.
#ifndef FTNADDR_FTNADDR_H_
#define FTNADDR_FTNADDR_H_

#include <cstdint>
#include <string>

namespace corvane {

constexpr std::uint16_t kWildcard = 65535;
constexpr std::uint16_t kMaxComponent = 65533;

struct FtnAddress {
  std::uint16_t zone = 0;
  std::uint16_t net = 0;
  std::uint16_t node = 0;
  std::uint16_t point = 0;
};

bool operator==(const FtnAddress& a, const FtnAddress& b);
inline bool operator!=(const FtnAddress& a, const FtnAddress& b) { return !(a == b); }

// Whether any component of address is kWildcard: such an address stands
// for many nodes and cannot be the address of one packet or message.
bool has_wildcard(const FtnAddress& address);

// Space or a character of codes 9 to 13; shared with the option scanners.
bool is_blank(char c);

// Reads one component at *cursor: "*" (when followed by the end of the text,
// a blank or ",") gives kWildcard, a run of digits gives its value. Returns
// false, leaving *cursor alone, for anything else and for a number above
// kMaxComponent; on success *cursor is moved past what was read.
bool read_address_number(const char** cursor, std::uint16_t* value);

// Parses one address from text into *target. With a reference, the short
// forms net/node, node, .point and "*" take their missing leading components
// from it; without one (nullptr) only forms that start with a zone parse.
// Returns the position where parsing stopped: a "," that follows the
// address, or else the first non-blank character after it (possibly the
// end of the text). Returns nullptr on failure, leaving *target partly
// overwritten.
const char* parse_address(FtnAddress* target, const char* text, const FtnAddress* reference);

// Full form: "2:450/100.7", "450/100" without zone, "2:*", "2:450/*",
// "2:450/100.*".
std::string format_address(const FtnAddress& address);

// The form that leaves out the zone and net shared with reference: "200"
// for 450/200 against 450/100, "460/100" against 450/100.
std::string format_address_relative(const FtnAddress& address, const FtnAddress& reference);

}  // namespace corvane

#endif  // FTNADDR_FTNADDR_H_

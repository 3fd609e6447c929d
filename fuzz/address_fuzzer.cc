// Fuzzes the address parser and the two address text forms.
//
// Input: reference text, a zero byte, address text. Without a zero byte
// the whole input is the address and the reference is 2:450/100. The
// reference text is parsed as the tool parses the packet destination; when
// that fails, the address is parsed without a reference only. The first 16
// bytes also serve as two raw records for the formatters.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "ftnaddr/ftnaddr.h"
#include "fuzz/fuzz_support.h"

namespace {

using corvane::FtnAddress;
using corvane::kMaxComponent;
using corvane::kWildcard;
using corvane_fuzz::check;

constexpr std::size_t kLongestText = 23;  // four 5-digit components, 3 separators

bool typeable(std::uint16_t value) { return value <= kMaxComponent; }

// The node and point a text can give back: a wildcard node ends the
// address, so it comes back only with point 0.
bool node_and_point_typeable(const FtnAddress& a) {
  if (a.node == kWildcard) return a.point == 0;
  return typeable(a.node) && (a.point == kWildcard || typeable(a.point));
}

// Whether the full form of a parses back, without a reference, to a. The
// form leaves out zone 0 (the text then needs a reference), writes nothing
// after a wildcard net or node, and a text cannot hold 65534 or a wildcard
// zone.
bool full_form_round_trips(const FtnAddress& a) {
  if (a.zone == 0 || !typeable(a.zone)) return false;
  if (a.net == kWildcard) return a.node == 0 && a.point == 0;
  return typeable(a.net) && node_and_point_typeable(a);
}

// Whether the relative form of a against reference parses back, with that
// reference, to a. The form only reads back when the zones agree: it would
// write the zone without the net it shares with the reference. A wildcard
// net is written as a bare "*", which reads back as a wildcard node.
bool relative_form_round_trips(const FtnAddress& a, const FtnAddress& reference) {
  if (a.zone != reference.zone || a.zone == kWildcard || a.net == kWildcard) return false;
  if (a.net != reference.net && !typeable(a.net)) return false;
  return node_and_point_typeable(a);
}

// A copy of text in a buffer of exactly its size, so that any read past
// its end is an overflow the address sanitizer sees.
std::unique_ptr<char[]> exact_copy(const std::string& text) {
  std::unique_ptr<char[]> copy(new char[text.size() + 1]);
  std::memcpy(copy.get(), text.c_str(), text.size() + 1);
  return copy;
}

// Parses text and checks where parsing stopped. Follows a "," the way a
// list would be read.
const char* parse_checked(FtnAddress* target, const char* text, const FtnAddress* reference) {
  const char* stop = corvane::parse_address(target, text, reference);
  if (stop == nullptr) return nullptr;
  check(stop >= text && stop <= text + std::strlen(text), "the stop lies outside the text");
  check(*stop == ',' || !corvane::is_blank(*stop), "the stop is a blank");
  return stop;
}

void check_forms(const FtnAddress& a, const FtnAddress& reference) {
  const std::string full = corvane::format_address(a);
  const std::string relative = corvane::format_address_relative(a, reference);
  check(!full.empty() && full.size() <= kLongestText, "the full form has a wrong length");
  check(!relative.empty() && relative.size() <= kLongestText,
        "the relative form has a wrong length");

  FtnAddress back;
  const std::unique_ptr<char[]> full_text = exact_copy(full);
  const char* stop = parse_checked(&back, full_text.get(), nullptr);
  if (full_form_round_trips(a)) {
    check(stop != nullptr && *stop == '\0', "the full form does not parse to its end");
    check(back == a, "the full form parses to another address");
  }
  const std::unique_ptr<char[]> relative_text = exact_copy(relative);
  stop = parse_checked(&back, relative_text.get(), &reference);
  if (relative_form_round_trips(a, reference)) {
    check(stop != nullptr && *stop == '\0', "the relative form does not parse to its end");
    check(back == a, "the relative form parses to another address");
  }
}

void parse_list(const std::string& text, const FtnAddress* reference) {
  const std::unique_ptr<char[]> copy = exact_copy(text);
  const char* cursor = copy.get();
  while (true) {
    FtnAddress with_reference;
    const char* stop = parse_checked(&with_reference, cursor, reference);
    FtnAddress alone;
    const char* stop_alone = parse_checked(&alone, cursor, nullptr);
    if (stop_alone != nullptr) {
      // A text that needs no reference must not be changed by one.
      check(stop == stop_alone, "a reference moved the stop of a full address");
      check(with_reference == alone, "a reference changed a full address");
      check_forms(alone, reference != nullptr ? *reference : alone);
    }
    if (stop == nullptr) return;
    if (reference != nullptr) check_forms(with_reference, *reference);
    if (*stop != ',') return;
    cursor = stop + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane_fuzz::silence_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string reference_text =
      split == std::string::npos ? "2:450/100" : input.substr(0, split);
  const std::string text = split == std::string::npos ? input : input.substr(split + 1);

  FtnAddress reference;
  const std::unique_ptr<char[]> reference_copy = exact_copy(reference_text);
  const bool have_reference = parse_checked(&reference, reference_copy.get(), nullptr) != nullptr;
  parse_list(text, have_reference ? &reference : nullptr);

  if (size >= 16) {
    FtnAddress raw[2];
    for (int i = 0; i < 8; ++i) {
      std::uint16_t* field = i % 4 == 0   ? &raw[i / 4].zone
                             : i % 4 == 1 ? &raw[i / 4].net
                             : i % 4 == 2 ? &raw[i / 4].node
                                          : &raw[i / 4].point;
      *field = static_cast<std::uint16_t>(data[2 * i] | data[2 * i + 1] << 8);
    }
    check_forms(raw[0], raw[1]);
  }
  return 0;
}

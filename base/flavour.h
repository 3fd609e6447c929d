// The flavour of a flow file: how a mailer sends what it lists (normal,
// crash, hold, direct, immediate). The option scanner reads it (-V) and the
// outbound names the flow file after it; this header is all the two share.
#ifndef BASE_FLAVOUR_H_
#define BASE_FLAVOUR_H_

#include "base/ascii.h"

namespace corvane {

enum class Flavour { kNormal, kCrash, kHold, kDirect, kImmediate };

// The names, in the order of the enum.
inline constexpr const char* kFlavourNames[] = {"normal", "crash", "hold", "direct", "immediate"};

// "normal", "crash", ...
inline const char* flavour_name(Flavour flavour) {
  return kFlavourNames[static_cast<int>(flavour)];
}

// Reads a flavour by name ("normal", "crash", "hold", "direct",
// "immediate") or first letter, in any case; empty text is normal. False
// for anything else.
inline bool parse_flavour(const char* text, Flavour* flavour) {
  if (*text == '\0') {
    *flavour = Flavour::kNormal;
    return true;
  }
  for (int i = 0; i < static_cast<int>(sizeof kFlavourNames / sizeof kFlavourNames[0]); ++i) {
    const char* name = kFlavourNames[i];
    const char* a = text;
    const char* b = name;
    while (*a != '\0' && *b != '\0' && ascii_lower(*a) == *b) ++a, ++b;
    const bool whole = *a == '\0' && *b == '\0';
    const bool letter = text[1] == '\0' && ascii_lower(text[0]) == name[0];
    if (whole || letter) {
      *flavour = static_cast<Flavour>(i);
      return true;
    }
  }
  return false;
}

}  // namespace corvane

#endif  // BASE_FLAVOUR_H_

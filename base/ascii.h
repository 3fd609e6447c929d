// Case of ASCII letters, the same in every character set the packets are
// written in and whatever the C locale says: option letters, flavour and
// character set names, device names, drive letters and area tags.
#ifndef BASE_ASCII_H_
#define BASE_ASCII_H_

namespace corvane {

inline bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

inline char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace corvane

#endif  // BASE_ASCII_H_

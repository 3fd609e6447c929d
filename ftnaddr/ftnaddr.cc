/*
 * Reads an address from text in one pass from left to right, and writes one back in full or
 * relative to a reference. parse_address takes a number or "*" at a time through
 * read_address_number and picks the form by the character that follows it. Both formatters return
 * at a wildcard zone, net or node and leave the point to append_point. No state is kept between
 * calls, so a list is read by calling again from the returned position, once the caller has
 * stepped over the comma.
 */
#include "ftnaddr/ftnaddr.h"

#include <cstdint>
#include <string>

namespace corvane {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool ends_component(char c) { return c == '\0' || c == ',' || is_blank(c); }

void append_number(std::string* text, std::uint16_t value) { *text += std::to_string(value); }

// Point 0 writes nothing, so "2:450/200.0" comes back as "2:450/200".
void append_point(std::string* text, std::uint16_t point) {
  if (point == kWildcard) {
    *text += ".*";
  } else if (point != 0) {
    *text += '.';
    append_number(text, point);
  }
}

}  // namespace

bool operator==(const FtnAddress& a, const FtnAddress& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

bool has_wildcard(const FtnAddress& a) {
  return a.zone == kWildcard || a.net == kWildcard || a.node == kWildcard || a.point == kWildcard;
}

bool is_blank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

bool read_address_number(const char** cursor, std::uint16_t* value) {
  const char* p = *cursor;
  if (*p == '*' && ends_component(p[1])) {
    *value = kWildcard;
    *cursor = p + 1;
    return true;
  }
  if (!is_digit(*p)) return false;
  // Accumulate in a wider type and stop once out of range, so that no digit
  // string wraps around into another node's address.
  std::uint32_t number = 0;
  for (; is_digit(*p); ++p) {
    number = number * 10 + static_cast<std::uint32_t>(*p - '0');
    // Before each step number is at most 65533, so the product stays below 655340 and cannot
    // overflow. 70000 fails at its fifth digit.
    if (number > kMaxComponent) return false;
  }
  *value = static_cast<std::uint16_t>(number);
  *cursor = p;
  return true;
}

const char* parse_address(FtnAddress* target, const char* text, const FtnAddress* reference) {
  const char* p = text;
  // target and reference must be different objects: net and node are cleared here, before the
  // reference's are read.
  target->net = 0;
  target->node = 0;
  target->point = 0;

  bool finished = false;
  // p stays on the dot for the point step below: ".4" against 2:450/100.9 gives 2:450/100.4.
  if (*p == '.') {
    if (reference == nullptr) return nullptr;
    target->zone = reference->zone;
    target->net = reference->net;
    target->node = reference->node;
  } else {
    std::uint16_t n;
    if (!read_address_number(&p, &n)) return nullptr;
    bool read_node = false;
    if (*p == '/') {
      if (reference == nullptr) return nullptr;
      target->zone = reference->zone;
      target->net = n;
      read_node = true;
    } else if (*p == ':') {
      target->zone = n;
      ++p;
      if (!read_address_number(&p, &target->net)) return nullptr;
      if (!ends_component(*p) && *p != '/') return nullptr;
      if (target->net == kWildcard) {
        finished = true;
      } else if (*p != '/') {
        return nullptr;
      } else {
        read_node = true;
      }
    } else {
      // With neither "/" nor ":" behind it the number is a node, and a lone "*" means every node
      // of the reference's net.
      if (reference == nullptr) return nullptr;
      target->zone = reference->zone;
      target->net = reference->net;
      target->node = n;
    }
    if (read_node) {
      ++p;  // past the "/"
      if (!read_address_number(&p, &target->node)) return nullptr;
      finished = target->node == kWildcard;
    }
  }

  if (!finished) {
    if (*p == '.') {
      ++p;
      if (!read_address_number(&p, &target->point)) return nullptr;
    }
    if (*p == '@') {
      ++p;
      while (!ends_component(*p)) ++p;
    }
  }
  if (*p == ',') return p;
  while (is_blank(*p)) ++p;
  return p;
}

std::string format_address(const FtnAddress& address) {
  if (address.zone == kWildcard) return "*";
  std::string text;
  if (address.zone != 0) {
    append_number(&text, address.zone);
    text += ':';
  }
  if (address.net == kWildcard) return text + "*";
  append_number(&text, address.net);
  text += '/';
  if (address.node == kWildcard) return text + "*";
  append_number(&text, address.node);
  append_point(&text, address.point);
  return text;
}

std::string format_address_relative(const FtnAddress& address, const FtnAddress& reference) {
  if (address.zone == kWildcard) return "*";
  std::string text;
  // Zone 0 is not special here: 0:460/5 against 2:450/100 gives "0:460/5".
  if (address.zone != reference.zone) {
    append_number(&text, address.zone);
    text += ':';
  }
  if (address.net == kWildcard) return text + "*";
  if (address.net != reference.net) {
    append_number(&text, address.net);
    text += '/';
  }
  if (address.node == kWildcard) return text + "*";
  append_number(&text, address.node);
  append_point(&text, address.point);
  return text;
}

}  // namespace corvane

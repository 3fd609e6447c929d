// The message record: everything a packet of one message says, settled
// before the packet is written. The packet code reads it and never changes
// it.
#ifndef MESSAGE_MESSAGE_H_
#define MESSAGE_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ftnaddr/ftnaddr.h"
#include "message/kludges.h"

namespace corvane {

// Message attribute bits, as the packed-message header stores them.
constexpr std::uint16_t kAttrPrivate = 0x0001;
constexpr std::uint16_t kAttrCrash = 0x0002;
constexpr std::uint16_t kAttrFileAttached = 0x0010;
constexpr std::uint16_t kAttrReturnReceipt = 0x1000;
constexpr std::uint16_t kAttrAudit = 0x4000;

// The packet password field: 8 bytes, zero-padded, no terminator when full.
constexpr std::size_t kPasswordSize = 8;

// The header strings and the area tag as the user gave them.
struct MessageTexts {
  std::string to_name;
  std::string from_name;
  std::string subject;
  std::string area_tag;
};

// The texts as given, in UTF-8, each where the run knows the set it was
// given in (-E, or a wide command line): a console shows these.
struct MessageTextsUtf8 {
  std::optional<std::string> to_name;
  std::optional<std::string> from_name;
  std::optional<std::string> subject;
  std::optional<std::string> area_tag;
};

// The text fields hold no zero byte. The header strings are at most 35
// (to_name, from_name) and 71 (subject) characters; origin and area_tag at
// most 79.
struct Message {
  FtnAddress pkt_orig;  // the packet header's addresses
  FtnAddress pkt_dest;
  FtnAddress orig;  // the message's addresses, whole
  FtnAddress dest;
  std::string to_name;
  std::string from_name;
  std::string subject;
  std::string area_tag;  // empty means netmail
  std::string origin;    // the origin line's text, echomail only
  char password[kPasswordSize] = {};
  std::uint16_t attributes = 0;
  bool force_intl = false;   // INTL even when both addresses share a zone
  bool use_tearline = true;  // the tear line names the program; else a PID kludge
  KludgeChoice kludges;      // CHRS, TZUTC and REPLY, each when asked for
  // When the texts were converted from another set: the texts as given,
  // which the summary shows in place of the fields above.
  std::optional<MessageTexts> given;
  MessageTextsUtf8 given_utf8;
  bool utf8_cuts = false;  // a cut of the origin keeps UTF-8 characters whole
  // Netmail only: the Via line written at the end of the text, after the
  // tear line; empty for none.
  std::string via_line;
};

inline bool is_echomail(const Message& message) { return !message.area_tag.empty(); }

}  // namespace corvane

#endif  // MESSAGE_MESSAGE_H_

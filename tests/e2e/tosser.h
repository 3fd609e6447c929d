// A real tosser's reading of our packets: CrashMail (Debian's crashmail)
// run in a throwaway configuration made for one packet.
//
// The configuration: our node is the packet's destination, the sender is a
// known node with the packet's password, and there are a NETMAIL area, a
// BAD area and one echo area named after the packet's AREA tag (all *.MSG).
// crashmail exits 0 even when it rejects a packet, so the verdict comes from
// its log, a ".bad" rename in the inbound and what landed in BAD.
#ifndef TESTS_E2E_TOSSER_H_
#define TESTS_E2E_TOSSER_H_

#include <string>
#include <vector>

namespace corvane_test {

// Whether crashmail can be run here.
bool crashmail_available();

// Skips the calling test when crashmail is missing, except under CI
// (CI=true in the environment), where the test fails instead.
#define REQUIRE_CRASHMAIL()                                                 \
  do {                                                                      \
    if (!::corvane_test::crashmail_available()) {                           \
      if (::corvane_test::running_under_ci()) {                             \
        FAIL() << "crashmail is not installed (apt-get install crashmail)"; \
      }                                                                     \
      GTEST_SKIP() << "crashmail is not installed; tosser check skipped";   \
    }                                                                       \
  } while (0)

bool running_under_ci();

// One message as crashmail stored it.
struct TossedMessage {
  std::string area;  // "NETMAIL", "BAD" or the echo tag
  std::string from_name, to_name, subject;
  std::string date;        // the 20-byte date field, up to its zero byte
  std::string orig, dest;  // as crashmail gives them, "zone:net/node.point"
  unsigned attributes = 0;
  std::vector<std::string> lines;  // message text split at CR, 0x01 kept, LF after CR dropped
};

struct TossResult {
  bool accepted = false;       // read as type 2+, no .bad file, nothing in BAD
  bool read_as_2plus = false;  // the "Tossing" log line shows the flag "4d"
  // From crashmail's "Tossing NAME (..K) from ADDRESS (DATE) / FLAGS" line:
  std::string packet_from;              // the packet origin as read, "2:450/200.5"
  std::string packet_date;              // the packet header date as read, "23-Dec-26 08:50:08"
  std::string packet_flags;             // the flags after "/", e.g. "pw, 4d"
  std::string reason;                   // why not accepted; empty when accepted
  std::string log;                      // crashmail's log, for failure messages
  std::vector<TossedMessage> messages;  // everything stored, every area
};

// Tosses a copy of the packet at path (the file itself is left alone).
// Each call works in a directory of its own under TMPDIR and removes it
// before returning, so calls may run at the same time from several threads
// or processes. A crashmail run that takes longer than a minute is killed
// and the packet counts as not accepted.
TossResult toss_packet(const std::string& path);

// A tosser that keeps its dupe database from one toss to the next, as a
// system's tosser does, so that a repeated MSGID shows as a duplicate.
// Each toss's result holds only the messages that toss stored.
class TossSession {
 public:
  TossSession();
  ~TossSession();
  TossSession(const TossSession&) = delete;
  TossSession& operator=(const TossSession&) = delete;

  // Tosses a copy of the packet at path (the file itself is left alone).
  TossResult toss(const std::string& path);

 private:
  std::string work_;
  std::string error_;
};

}  // namespace corvane_test

#endif  // TESTS_E2E_TOSSER_H_

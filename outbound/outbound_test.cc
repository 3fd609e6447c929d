/*
 * Checks the parts of the outbound code that work on values alone: building a link's file names,
 * reading a flavour from text, and choosing a run's flavour. Each test walks a table of inputs and
 * expected results, so a new case is a new row. The tests call neither the delivery class nor the
 * file system, and the paths in the tables need not exist.
 */
#include "outbound/outbound.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "message/message.h"
#include "platform/platform.h"

namespace corvane {
namespace {

// Fixed rule sets, passed in place of platform::host_rules(), let both path styles be checked on
// whichever system runs the tests. The values are positional, so they must follow the member order
// of HostRules.
constexpr platform::HostRules kPosixRules{"-", "/", '/', false, false, "\n"};
constexpr platform::HostRules kWindowsRules{"-/", "\\/", '\\', true, true, "\r\n"};

// The expected names are written out in full instead of being computed, so a slip in the
// formatting can't hide in both places. For net 5020 and node 1042, "%04x%04x" gives 139c and
// 0412, hence 139c0412.
TEST(OutboundNames, FollowTheZoneNodeAndPointOfTheLink) {
  const struct {
    const platform::HostRules& rules;
    const char* outbound;
    std::uint16_t own_zone;
    // Zone, net, node and point, in that order; point 0 means the node itself.
    FtnAddress link;
    Flavour flavour;
    const char* zone_directory;
    // Empty when the link is no point; the check of names.directory below also picks its expected
    // value by this.
    const char* point_directory;
    const char* flow;
    const char* lock;
  } kCases[] = {
      // clang-format off
      // The own zone: the outbound itself.
      {kPosixRules, "/ftn/out", 2, {2, 5020, 1042, 0}, Flavour::kNormal, "/ftn/out", "",
       "/ftn/out/139c0412.flo", "/ftn/out/139c0412.bsy"},
      // A link without a zone is in the own zone.
      {kPosixRules, "/ftn/out", 2, {0, 450, 100, 0}, Flavour::kNormal, "/ftn/out", "",
       "/ftn/out/01c20064.flo", "/ftn/out/01c20064.bsy"},
      // Another zone: three hex digits up to 4095, four above.
      {kPosixRules, "/ftn/out", 2, {3, 633, 2, 0}, Flavour::kCrash, "/ftn/out.003", "",
       "/ftn/out.003/02790002.clo", "/ftn/out.003/02790002.bsy"},
      {kPosixRules, "/ftn/out", 2, {1, 1, 1, 0}, Flavour::kNormal, "/ftn/out.001", "",
       "/ftn/out.001/00010001.flo", "/ftn/out.001/00010001.bsy"},
      {kPosixRules, "/ftn/out", 2, {4095, 65533, 65533, 0}, Flavour::kHold, "/ftn/out.fff", "",
       "/ftn/out.fff/fffdfffd.hlo", "/ftn/out.fff/fffdfffd.bsy"},
      {kPosixRules, "/ftn/out", 2, {4096, 1, 2, 0}, Flavour::kDirect, "/ftn/out.1000", "",
       "/ftn/out.1000/00010002.dlo", "/ftn/out.1000/00010002.bsy"},
      {kPosixRules, "/ftn/out", 2, {46000, 10, 11, 0}, Flavour::kImmediate, "/ftn/out.b3b0", "",
       "/ftn/out.b3b0/000a000b.ilo", "/ftn/out.b3b0/000a000b.bsy"},
      // The own zone is what -L or -P says, not zone 2: zone 2 is then another.
      {kPosixRules, "/ftn/out", 3, {2, 450, 100, 0}, Flavour::kNormal, "/ftn/out.002", "",
       "/ftn/out.002/01c20064.flo", "/ftn/out.002/01c20064.bsy"},
      {kPosixRules, "/ftn/out", 3, {3, 450, 100, 0}, Flavour::kNormal, "/ftn/out", "",
       "/ftn/out/01c20064.flo", "/ftn/out/01c20064.bsy"},
      // Points: a directory per node, files named by the point.
      {kPosixRules, "/ftn/out", 2, {2, 450, 100, 7}, Flavour::kNormal, "/ftn/out",
       "/ftn/out/01c20064.pnt", "/ftn/out/01c20064.pnt/00000007.flo",
       "/ftn/out/01c20064.pnt/00000007.bsy"},
      {kPosixRules, "/ftn/out", 2, {3, 450, 100, 65533}, Flavour::kCrash, "/ftn/out.003",
       "/ftn/out.003/01c20064.pnt", "/ftn/out.003/01c20064.pnt/0000fffd.clo",
       "/ftn/out.003/01c20064.pnt/0000fffd.bsy"},
      // Windows: the same names with "\" and drives.
      {kWindowsRules, "C:\\ftn\\out", 2, {2, 450, 100, 0}, Flavour::kNormal, "C:\\ftn\\out", "",
       "C:\\ftn\\out\\01c20064.flo", "C:\\ftn\\out\\01c20064.bsy"},
      {kWindowsRules, "C:\\ftn\\out", 2, {3, 450, 100, 1}, Flavour::kHold, "C:\\ftn\\out.003",
       "C:\\ftn\\out.003\\01c20064.pnt", "C:\\ftn\\out.003\\01c20064.pnt\\00000001.hlo",
       "C:\\ftn\\out.003\\01c20064.pnt\\00000001.bsy"},
      // clang-format on
  };
  for (const auto& c : kCases) {
    // The rows share the same checks, so a failure has to say which link and own zone it came
    // from.
    SCOPED_TRACE(std::string(c.outbound) + " " + format_address(c.link) + " own zone " +
                 std::to_string(c.own_zone));
    const OutboundNames names = outbound_names(c.outbound, c.own_zone, c.link, c.flavour, c.rules);
    EXPECT_EQ(names.zone_directory, c.zone_directory);
    EXPECT_EQ(names.point_directory, c.point_directory);
    // The directory has no column of its own: it is the point directory when there is one, else
    // the zone directory.
    EXPECT_EQ(names.directory, *c.point_directory != '\0' ? c.point_directory : c.zone_directory);
    EXPECT_EQ(names.flow_path, c.flow);
    // The lock's name doesn't depend on the flavour, so runs of different flavours to one link
    // meet at the same lock.
    EXPECT_EQ(names.lock_path, c.lock);
  }
}

TEST(OutboundFlavour, ReadByNameOrFirstLetterInAnyCase) {
  const struct {
    const char* text;
    Flavour flavour;
  } kGood[] = {
      {"", Flavour::kNormal},
      {"normal", Flavour::kNormal},
      {"N", Flavour::kNormal},
      {"crash", Flavour::kCrash},
      {"c", Flavour::kCrash},
      {"CRASH", Flavour::kCrash},
      {"Hold", Flavour::kHold},
      {"h", Flavour::kHold},
      {"direct", Flavour::kDirect},
      {"D", Flavour::kDirect},
      {"immediate", Flavour::kImmediate},
      {"i", Flavour::kImmediate},
  };
  for (const auto& c : kGood) {
    // The start value always differs from the expected one: kHold, or kNormal where kHold is
    // expected. A parse that returned true without storing a flavour would therefore fail the next
    // check.
    Flavour flavour = Flavour::kHold;
    if (c.flavour == Flavour::kHold) flavour = Flavour::kNormal;
    EXPECT_TRUE(parse_flavour(c.text, &flavour)) << c.text;
    EXPECT_EQ(flavour, c.flavour) << c.text;
  }
  // A shortened name counts only as a single letter, so "cr" and "imm" are refused, and blanks
  // aren't trimmed. "crashy" matches "crash" up to its end, then fails because the text goes on.
  for (const char* bad : {"x", "f", "o", "cr", "crashy", "nor", " normal", "normal ", "imm"}) {
    Flavour flavour = Flavour::kNormal;
    EXPECT_FALSE(parse_flavour(bad, &flavour)) << bad;
  }
}

// A given kNormal must survive the Crash attribute: the flag decides, not whether the flavour
// differs from the default. The rows with kAttrPrivate show that other attribute bits don't
// matter.
TEST(OutboundFlavour, GivenWinsElseCrashAttributeElseNormal) {
  const struct {
    bool given;
    Flavour flavour;
    std::uint16_t attributes;
    Flavour chosen;
  } kCases[] = {
      {false, Flavour::kNormal, 0, Flavour::kNormal},
      {false, Flavour::kNormal, kAttrPrivate, Flavour::kNormal},
      {false, Flavour::kNormal, kAttrCrash | kAttrPrivate, Flavour::kCrash},
      {true, Flavour::kNormal, kAttrCrash, Flavour::kNormal},
      {true, Flavour::kHold, kAttrCrash, Flavour::kHold},
      {true, Flavour::kDirect, 0, Flavour::kDirect},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(choose_flavour(c.given, c.flavour, c.attributes), c.chosen)
        << c.given << " " << flavour_name(c.flavour) << " " << c.attributes;
  }
}

}  // namespace
}  // namespace corvane

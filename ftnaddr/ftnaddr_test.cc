/*
 * Checks the parser, the component reader and both formatters, mostly with tables of literal rows.
 * The accepted texts serve two tests: one compares the components and the stop position, the other
 * formats the parsed address and parses that text again. Rejected texts have their own table,
 * where the returned pointer alone is checked. Each loop names its row in a trace, so a failure
 * can be matched to its text.
 */
#include "ftnaddr/ftnaddr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ftnaddr/ftnaddr_printer.h"

namespace corvane {
namespace {

// A shorter name for the tables. It is the real wildcard value, so a row holding it compares equal
// to a parsed "*".
constexpr std::uint16_t kStar = kWildcard;

// Filled into the target before each parse, so that a component the parser
// forgets to set shows up as 7.
constexpr FtnAddress kGarbage{7, 7, 7, 7};

// The reference of the short forms. Its point must never be borrowed.
constexpr FtnAddress kReference{2, 450, 100, 9};

// One text and all that is expected of it. A new row is used by both the parsing test and the
// round trip, so full_form has to be filled in even when the row is about the stop position.
struct Accepted {
  const char* text;
  // False passes nullptr, which shows that the form needs no reference; true passes kReference.
  bool with_reference;
  FtnAddress expected;
  // Counted in bytes from the start of text. In "2:450/200 \t x" the address takes 9 bytes and the
  // three blanks 3 more, so the stop is 12, at the "x".
  std::size_t stop;       // offset of the returned position
  // Differs from text where the parser drops or fills in something: "2:0450/0200" loses its
  // leading zeros, "2:450/200.7@net" its domain, and "300" gains the zone and net, giving
  // "2:450/300".
  const char* full_form;  // format_address of the result
};

// Rows with a reference would expose a borrowed point: "300" must give point 0 and ".4" point 4,
// while kReference has 9.
const Accepted kAccepted[] = {
    // Complete forms, no reference needed.
    {"2:450/200", false, {2, 450, 200, 0}, 9, "2:450/200"},
    {"2:450/200.7", false, {2, 450, 200, 7}, 11, "2:450/200.7"},
    {"2:450/200.7@net", false, {2, 450, 200, 7}, 15, "2:450/200.7"},
    {"2:450/200@fidonet.org", false, {2, 450, 200, 0}, 21, "2:450/200"},
    {"2:450/200@", false, {2, 450, 200, 0}, 10, "2:450/200"},
    {"2:450/200.0", false, {2, 450, 200, 0}, 11, "2:450/200"},
    {"2:0450/0200", false, {2, 450, 200, 0}, 11, "2:450/200"},
    {"0:450/200", false, {0, 450, 200, 0}, 9, "450/200"},
    {"2:0/5", false, {2, 0, 5, 0}, 5, "2:0/5"},
    {"2:*", false, {2, kStar, 0, 0}, 3, "2:*"},
    {"2:450/*", false, {2, 450, kStar, 0}, 7, "2:450/*"},
    {"2:450/200.*", false, {2, 450, 200, kStar}, 11, "2:450/200.*"},
    // The largest number that can be typed, in every component.
    {"65533:65533/65533.65533", false, {65533, 65533, 65533, 65533}, 23, "65533:65533/65533.65533"},
    // Where parsing stops: junk after a complete address is not examined,
    // a comma is returned as is, blanks are skipped up to what follows.
    {"2:450/200junk", false, {2, 450, 200, 0}, 9, "2:450/200"},
    {"2:450/200, 2:450/201", false, {2, 450, 200, 0}, 9, "2:450/200"},
    {"2:450/200   ", false, {2, 450, 200, 0}, 12, "2:450/200"},
    {"2:450/200\n", false, {2, 450, 200, 0}, 10, "2:450/200"},
    {"2:450/200 \t x", false, {2, 450, 200, 0}, 12, "2:450/200"},
    {"2:450/200@a b", false, {2, 450, 200, 0}, 12, "2:450/200"},
    {"2:450/200@a,b", false, {2, 450, 200, 0}, 11, "2:450/200"},
    {"2:450/200.7 ,", false, {2, 450, 200, 7}, 12, "2:450/200.7"},
    {"2:* rest", false, {2, kStar, 0, 0}, 4, "2:*"},
    {"2:*,3:*", false, {2, kStar, 0, 0}, 3, "2:*"},
    {"2:450/*\tx", false, {2, 450, kStar, 0}, 8, "2:450/*"},
    // A complete form ignores the reference.
    {"3:460/1.2", true, {3, 460, 1, 2}, 9, "3:460/1.2"},
    {"3:*", true, {3, kStar, 0, 0}, 3, "3:*"},
    // Short forms borrow the zone (and net, and node) of the reference.
    {"460/300", true, {2, 460, 300, 0}, 7, "2:460/300"},
    {"460/300.5", true, {2, 460, 300, 5}, 9, "2:460/300.5"},
    {"460/*", true, {2, 460, kStar, 0}, 5, "2:460/*"},
    {"300", true, {2, 450, 300, 0}, 3, "2:450/300"},
    {"300.4", true, {2, 450, 300, 4}, 5, "2:450/300.4"},
    {"300@dom x", true, {2, 450, 300, 0}, 8, "2:450/300"},
    {"300,301", true, {2, 450, 300, 0}, 3, "2:450/300"},
    {".4", true, {2, 450, 100, 4}, 2, "2:450/100.4"},
    {".*", true, {2, 450, 100, kStar}, 2, "2:450/100.*"},
    {"*", true, {2, 450, kStar, 0}, 1, "2:450/*"},
    {"* x", true, {2, 450, kStar, 0}, 2, "2:450/*"},
};

TEST(ParseAddress, AcceptedFormsYieldTheirComponentsAndStopPosition) {
  for (const Accepted& c : kAccepted) {
    // PrintToString writes control characters as escapes, so a tab or newline in a row stays
    // visible in the trace.
    SCOPED_TRACE(testing::PrintToString(c.text));
    FtnAddress target = kGarbage;
    const char* stop = parse_address(&target, c.text, c.with_reference ? &kReference : nullptr);
    // Fatal, because the offset below cannot be computed from a null pointer. It ends the whole
    // test, so the rows after a failing one are not run.
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(target, c.expected);
    EXPECT_EQ(static_cast<std::size_t>(stop - c.text), c.stop);
  }
}

// The round trip holds because the addresses come from the parser, which leaves 0 behind a
// wildcard net or node. One built by hand as {2, kStar, 100, 5} is written "2:*" and would come
// back with node and point 0.
TEST(ParseAddress, FullFormParsesBackToTheSameAddress) {
  for (const Accepted& c : kAccepted) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    FtnAddress first = kGarbage;
    ASSERT_NE(parse_address(&first, c.text, c.with_reference ? &kReference : nullptr), nullptr);
    const std::string text = format_address(first);
    EXPECT_EQ(text, c.full_form);
    // A full form without zone ("450/200") is itself a short form.
    FtnAddress second = kGarbage;
    // Supplies zone 0 to a text without zone, so "450/200" returns as {0, 450, 200, 0}. Net 1 is
    // in no accepted row, so a net borrowed by mistake would show.
    const FtnAddress zone_zero_reference{0, 1, 1, 0};
    const char* stop = parse_address(&second, text.c_str(), &zone_zero_reference);
    ASSERT_NE(stop, nullptr) << text;
    // The parser accepts an address with junk behind it, so a non-null result alone would not
    // prove that the whole text was read.
    EXPECT_EQ(*stop, '\0') << text;
    EXPECT_EQ(second, first) << text;
  }
}

// A text may be listed both with and without the reference, to show that its form is refused in
// either case. The short forms listed without one are different: they fail for want of it.
// "2,450/1" is such a row, since with a reference it would be read as node 2, stopping at the
// comma.
TEST(ParseAddress, RejectedForms) {
  // The large numbers are chosen for what 16 bits would make of them: 65536 would become 0, 70000
  // would become 4464, and 131071 would become 65535, the wildcard.
  const struct {
    const char* text;
    bool with_reference;
  } kRejected[] = {
      {"", false},
      {"", true},
      {"x", false},
      {"x", true},
      {"2:450", false},     // no node
      {"2:450x/1", false},  // junk after the net
      {"2:*/1", false},     // "*" followed by "/" is no wildcard
      {"2:*x", false},
      {"2:**", false},
      {"*:450/1", false},
      {"*:450/1", true},
      {"2:450/*.1", false},  // nor is "*" followed by "."
      {"2:450/*.1", true},
      {"*.1", true},
      {"1:2:3/4", false},
      {"2:/1", false},
      {":450/1", false},
      {"2:450/", false},
      {"2:450/x", false},
      {"2:450/200.", false},
      {"2:450/200.x", false},
      // Blanks are not skipped before or inside an address.
      {" 2:450/1", false},
      {"\t2:450/1", false},
      {" 300", true},
      {"2: 450/1", false},
      {"2:450 /1", false},
      {"2:450/ 1", false},
      {"2:450/1. 2", false},
      // Short forms need a reference.
      {"460/300", false},
      {"300", false},
      {"300.4", false},
      {".4", false},
      {".*", false},
      {"*", false},
      {"2,450/1", false},
      // Incomplete short forms.
      {"460/", true},
      {"300.", true},
      {".", true},
      {"./1", true},
      // A number above 65533 in any component: 65534 and 65535 are taken,
      // and nothing wraps around into another address.
      {"2:65534/1", false},
      {"2:65535/1", false},
      {"2:65536/1", false},
      {"2:70000/1", false},
      {"2:131070/1", false},
      {"2:131071/1", false},
      {"65534:1/1", false},
      {"2:1/65534", false},
      {"2:1/1.65535", false},
      {"2:1/1.99999999999999999999", false},
      {"65534", true},
      {"460/65535", true},
      {".65536", true},
  };
  for (const auto& c : kRejected) {
    // The suffix tells apart rows that have the same text, such as the two for "*:450/1".
    SCOPED_TRACE(testing::PrintToString(c.text) + (c.with_reference ? " with reference" : ""));
    FtnAddress target = kGarbage;
    // The target is not compared, since a failure may leave it half filled: "2:450/x" has already
    // stored zone 2 and net 450 when the node fails.
    EXPECT_EQ(parse_address(&target, c.text, c.with_reference ? &kReference : nullptr), nullptr);
  }
}

TEST(ReadAddressNumber, ReadsDigitsOrWildcardAndMovesPastThem) {
  const struct {
    const char* text;
    bool ok;
    std::uint16_t value;
    // 0 in the failing rows, as the cursor must not move then, even when digits were scanned
    // before the number proved too large.
    std::size_t consumed;
  } kCases[] = {
      {"0", true, 0, 1},           {"450/1", true, 450, 3},
      {"007.", true, 7, 3},        {"65533", true, 65533, 5},
      {"65533x", true, 65533, 5},  {"*", true, kStar, 1},
      {"* ", true, kStar, 1},      {"*\n", true, kStar, 1},
      {"*,", true, kStar, 1},      {"*/", false, 0, 0},
      {"*.", false, 0, 0},         {"*:", false, 0, 0},
      {"*1", false, 0, 0},         {"", false, 0, 0},
      {"x1", false, 0, 0},         {" 1", false, 0, 0},
      {"-1", false, 0, 0},         {"65534", false, 0, 0},
      {"65535", false, 0, 0},      {"65536", false, 0, 0},
      {"4294967296", false, 0, 0},  // 2^32: would be 0 in 32-bit arithmetic
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const char* cursor = c.text;
    // No row expects 12345, so a success that stored nothing would be noticed.
    std::uint16_t value = 12345;
    EXPECT_EQ(read_address_number(&cursor, &value), c.ok);
    EXPECT_EQ(static_cast<std::size_t>(cursor - c.text), c.consumed);
    // On failure the value is unspecified, and the 0 in those rows is a filler.
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(HasWildcard, AnyComponentCounts) {
  EXPECT_FALSE(has_wildcard({}));
  // 65533 is the largest number that can be typed and must still count as an ordinary point.
  EXPECT_FALSE(has_wildcard({2, 450, 100, kMaxComponent}));
  // One wildcard at a time, in each of the four positions, so that leaving any one comparison out
  // of has_wildcard fails a line here.
  EXPECT_TRUE(has_wildcard({kStar, 450, 100, 0}));
  EXPECT_TRUE(has_wildcard({2, kStar, 0, 0}));
  EXPECT_TRUE(has_wildcard({2, 450, kStar, 0}));
  EXPECT_TRUE(has_wildcard({2, 450, 100, kStar}));
}

TEST(FormatAddress, FullForm) {
  const struct {
    FtnAddress address;
    const char* text;
  } kCases[] = {
      {{2, 450, 100, 0}, "2:450/100"},
      {{2, 450, 100, 7}, "2:450/100.7"},
      {{0, 450, 100, 0}, "450/100"},
      {{0, 450, 100, 3}, "450/100.3"},
      {{0, 0, 0, 0}, "0/0"},
      {{2, 450, 100, kStar}, "2:450/100.*"},
      {{2, 450, kStar, 5}, "2:450/*"},
      {{2, kStar, 100, 5}, "2:*"},
      {{0, kStar, 0, 0}, "*"},
      {{kStar, 450, 100, 5}, "*"},
      {{65533, 65533, 65533, 65533}, "65533:65533/65533.65533"},
      {{1, 65534, 65534, 65534}, "1:65534/65534.65534"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_address(c.address), c.text);
  }
}

// The node is written even when it equals the reference's, so an address relative to itself gives
// "100" and not an empty text. Three rows of zone 0 or a wildcard zone give a bare "*", for a
// wildcard node, net and zone, so that text alone does not tell which component it was.
TEST(FormatAddress, RelativeFormLeavesOutWhatTheReferenceShares) {
  const struct {
    FtnAddress address;
    FtnAddress reference;
    const char* text;
  } kCases[] = {
      {{0, 450, 200, 0}, {0, 450, 100, 0}, "200"},
      {{0, 450, 100, 0}, {0, 450, 100, 0}, "100"},
      {{0, 460, 100, 0}, {0, 450, 100, 0}, "460/100"},
      {{0, 460, 300, 0}, {0, 450, 100, 0}, "460/300"},
      {{0, 450, 200, 3}, {0, 450, 100, 0}, "200.3"},
      {{0, 450, 200, kStar}, {0, 450, 100, 0}, "200.*"},
      {{0, 450, 200, 0}, {0, 450, 100, 5}, "200"},  // the reference's point is no matter
      {{0, 450, kStar, 0}, {0, 450, 100, 0}, "*"},
      {{0, 460, kStar, 0}, {0, 450, 100, 0}, "460/*"},
      {{0, kStar, 0, 0}, {0, 450, 100, 0}, "*"},
      {{2, 450, 200, 0}, {2, 450, 100, 0}, "200"},
      {{2, 450, 200, 0}, {1, 450, 100, 0}, "2:200"},
      {{2, 460, 5, 0}, {1, 450, 100, 0}, "2:460/5"},
      {{2, kStar, 0, 0}, {1, 450, 100, 0}, "2:*"},
      {{kStar, 450, 200, 0}, {0, 450, 100, 0}, "*"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_address_relative(c.address, c.reference), c.text);
  }
}

}  // namespace
}  // namespace corvane

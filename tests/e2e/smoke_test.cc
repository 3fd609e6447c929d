/*
 * Runs the tool once on a fresh scratch directory and expects status 0 and a single entry there.
 */
#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace corvane_test {
namespace {

TEST(Smoke, NetmailRunWritesOnePacket) {
  ScratchDir dir;
  RunResult r = run_tool({"-D2:450/100", "-P2:450/200", "-SHello", dir.path()}, {"Body\n"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(dir.entries().size(), 1u);
}

}  // namespace
}  // namespace corvane_test

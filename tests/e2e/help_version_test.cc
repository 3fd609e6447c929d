// --help and --version: an argument of exactly one of them is answered on
// standard output before the option scan, and the run ends without a
// packet. Every other argument is scanned as an option or a path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/expected_text.h"
#include "tests/e2e/harness.h"

namespace corvane_test {
namespace {

// "{dir}" in an argument stands for the scratch directory.
std::vector<std::string> expand(std::vector<std::string> args, const ScratchDir& dir) {
  for (std::string& arg : args) {
    const std::size_t at = arg.find("{dir}");
    if (at != std::string::npos) arg.replace(at, 5, dir.path());
  }
  return args;
}

void expect_banner_only(const RunResult& r) {
  EXPECT_EQ(r.err.rfind(kBannerStart, 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
  EXPECT_EQ(r.err_after_banner(), "");
}

TEST(HelpVersion, AnsweredBeforeAnythingElseIsChecked) {
  struct Case {
    std::vector<std::string> args;
    const char* out;
  };
  const Case cases[] = {
      {{"--help"}, kUsage},
      {{"--version"}, kVersionLine},
      // Each of these would end the run in the option scan or the checks.
      {{"-Q", "--help"}, kUsage},
      {{"--version", "-Bx"}, kVersionLine},
      {{"-P2:450/200", "--help"}, kUsage},
      {{"@{dir}/no-such-file", "--version"}, kVersionLine},
      {{"{dir}", "--help"}, kUsage},
      // A complete run is not made either.
      {{"-D2:450/100", "-P2:450/200", "-SHi", "{dir}", "--version"}, kVersionLine},
      {{"-D2:450/100", "-P2:450/200", "--help", "{dir}"}, kUsage},
      // The first of the two wins.
      {{"--version", "--help"}, kVersionLine},
      {{"--help", "-X", "--version"}, kUsage},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::vector<std::string> args = expand(c.args, dir);
    SCOPED_TRACE(testing::PrintToString(args));
    const RunResult r = run_tool(args, {"Body\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    expect_banner_only(r);
    EXPECT_TRUE(dir.entries().empty()) << testing::PrintToString(dir.entries());
  }
}

// Only the exact arguments count; anything near them is an ordinary option
// and fails as one, wherever it is read.
TEST(HelpVersion, NearMissesAreScannedAsOptions) {
  struct Case {
    std::vector<std::string> args;
    const char* response_file;  // written to {dir}/resp when not null
    const char* diagnostic;
  };
  const Case cases[] = {
      {{"--HELP"}, nullptr, "Bad option: -\n"},
      {{"--help=yes"}, nullptr, "Bad option: -\n"},
      {{"--versions"}, nullptr, "Bad option: -\n"},
      {{"-help"}, nullptr, "Bad option: H\n"},
      {{"-version"}, nullptr, "Bad flavour: ersion\n"},
      {{"-D2:450/100", "-P2:450/200", "@{dir}/resp", "{dir}"},
       "--help\n",
       "Bad option: - in {dir}/resp, line 1\n"},
      {{"-D2:450/100", "-P2:450/200", "@{dir}/resp", "{dir}"},
       "-V\n",
       "Flavour (-V) needs an outbound (-L)\n"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    if (c.response_file != nullptr) write_file(dir.file("resp"), c.response_file);
    const std::vector<std::string> args = expand(c.args, dir);
    SCOPED_TRACE(testing::PrintToString(args));
    const RunResult r = run_tool(args, {"Body\n"});
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err_after_banner(), expand({c.diagnostic}, dir)[0]);
    const std::vector<std::string> left = dir.entries();
    EXPECT_EQ(left.size(), c.response_file != nullptr ? 1u : 0u) << testing::PrintToString(left);
  }
}

// As an option's value the words are text like any other: the packet is made.
TEST(HelpVersion, AsAValueTheWordsAreText) {
  for (const char* word : {"--help", "--version"}) {
    SCOPED_TRACE(word);
    ScratchDir dir;
    const RunResult r =
        run_tool({"-D2:450/100", "-P2:450/200", std::string("-S") + word, dir.path()}, {"Body\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err_after_banner().find(std::string("Subj: ") + word + "\n"), std::string::npos)
        << r.err;
    const std::vector<std::string> left = dir.entries();
    ASSERT_EQ(left.size(), 1u) << testing::PrintToString(left);
    const std::string packet = read_file(dir.file(left[0]));
    EXPECT_NE(packet.find(std::string("\0", 1) + word + std::string("\0", 1)), std::string::npos);
  }
}

// Standard output that cannot be written is an error, not a success: the
// text is buffered, so the failure shows only when it is flushed.
TEST(HelpVersion, UnwritableStandardOutputFails) {
  const bool have_full = access("/dev/full", W_OK) == 0;
  struct Case {
    const char* arg;
    bool closed;  // standard output closed; otherwise /dev/full
    int error;
  };
  const Case cases[] = {
      {"--help", false, ENOSPC},
      {"--version", false, ENOSPC},
      {"--help", true, EBADF},
      {"--version", true, EBADF},
  };
  for (const Case& c : cases) {
    if (!c.closed && !have_full) continue;
    SCOPED_TRACE(std::string(c.arg) + (c.closed ? " >&-" : " >/dev/full"));
    RunOptions options;
    options.before_exec = [closed = c.closed] {
      if (closed) {
        close(STDOUT_FILENO);
        return;
      }
      const int fd = open("/dev/full", O_WRONLY);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(127);
      close(fd);
    };
    const RunResult r = run_tool({c.arg}, options);
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.err.rfind(kBannerStart, 0), 0u) << r.err;
    EXPECT_EQ(r.err_after_banner(),
              std::string("Can't write standard output: ") + std::strerror(c.error) + "\n");
  }
  if (!have_full) GTEST_SKIP() << "no /dev/full: only the closed-output cases ran";
}

}  // namespace
}  // namespace corvane_test

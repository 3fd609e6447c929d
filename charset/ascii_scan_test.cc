#include "charset/ascii_scan.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/unit/ascii_scan_model.h"

namespace corvane {
namespace {

using corvane_test::model_count;
using corvane_test::model_find_run;
using corvane_test::model_skip;

std::vector<AsciiScan> paths() {
  std::vector<AsciiScan> available;
  for (const AsciiScan path : {AsciiScan::kPortable, AsciiScan::kSse2}) {
    if (ascii_scan_available(path)) available.push_back(path);
  }
  return available;
}

const char* path_name(AsciiScan path) { return path == AsciiScan::kSse2 ? "SSE2" : "portable"; }

// Every scan of every path over [from, to) of text, for each from below
// starts and each to up to from + span, against the model; with the text
// at two offsets of a 16-byte block, for the loads.
void expect_like_model(const std::string& text, const std::string& what, std::size_t starts,
                       std::size_t span) {
  for (std::size_t shift : {0, 5}) {
    const std::string moved = std::string(shift, 'x') + text;
    const char* base = moved.data() + shift;
    for (const AsciiScan path : paths()) {
      const AsciiScanner scan(path);
      for (std::size_t from = 0; from < starts && from <= text.size(); ++from) {
        const std::size_t last = from + span < text.size() ? from + span : text.size();
        for (std::size_t to = from; to <= last; ++to) {
          const char* p = base + from;
          const char* end = base + to;
          SCOPED_TRACE(what + ", " + path_name(path) + ", bytes " + std::to_string(from) + " to " +
                       std::to_string(to) + ", shifted by " + std::to_string(shift));
          ASSERT_EQ(scan.find_long_ascii_run(p, end) - base, model_find_run(p, end) - base);
          ASSERT_EQ(scan.skip_ascii(p, end) - base, model_skip(p, end) - base);
          ASSERT_EQ(scan.count_lines(p, end), model_count(p, end));
        }
      }
    }
  }
}

TEST(AsciiScan, EveryPathOfThisCpuIsTested) {
  std::string names;
  for (const AsciiScan path : paths()) names += std::string(" ") + path_name(path);
  std::printf("ASCII scans tested:%s\n", names.c_str());
#if defined(__x86_64__) || defined(_M_X64)
  EXPECT_TRUE(ascii_scan_available(AsciiScan::kSse2));
  EXPECT_EQ(best_ascii_scan(), AsciiScan::kSse2);
#endif
}

// ASCII runs of every length around the long run's threshold, at every
// place among bytes that are not ASCII (two-byte Cyrillic letters, and
// bytes with only the high bit), with CRs in them and around them.
TEST(AsciiScan, RunsOfEveryLengthAtEveryPlace) {
  const std::vector<std::string> fillers = {"\xD0\xB0", "\x80", "\xFF\r"};
  const std::vector<std::string> ascii = {"a", "\r", "ab\rcd"};
  for (const std::string& filler : fillers) {
    for (const std::string& letters : ascii) {
      for (std::size_t length : {1, 15, 16, 17, 30, 31, 32, 33, 47, 48, 49, 63, 64, 65, 100}) {
        std::string run;
        while (run.size() < length) run += letters;
        run.resize(length);
        for (std::size_t before = 0; before < 18; ++before) {
          std::string text;
          while (text.size() < before) text += filler;
          text += run;
          for (int i = 0; i < 10; ++i) text += filler;
          expect_like_model(text,
                            "run of " + std::to_string(length) + " after " +
                                std::to_string(text.size() - run.size() - 10 * filler.size()),
                            3, text.size());
        }
      }
    }
  }
}

// Several runs: short ones just under the threshold before the long one,
// runs that touch the text's ends, runs split only by one byte.
TEST(AsciiScan, ShortRunsBeforeALongOne) {
  const std::string short_run(31, 's');
  const std::string long_run(32, 'L');
  const std::vector<std::string> texts = {
      short_run + "\x80" + short_run + "\x80" + long_run + "\x80" + short_run,
      "\x80" + short_run + "\xC0" + std::string(15, 'a') + "\xC0" + long_run,
      long_run + "\x80" + long_run,
      std::string(16, 'a') + "\x80" + std::string(16, 'b') + "\x80" + std::string(33, 'c'),
      std::string(200, 'a'),
      std::string(200, '\x80'),
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    expect_like_model(texts[i], "text " + std::to_string(i), texts[i].size(), texts[i].size());
  }
}

// Pseudo-random bytes, ASCII from sparse to dense, in windows of up to 160
// bytes.
TEST(AsciiScan, RandomTextsOfEveryDensity) {
  std::uint32_t state = 12345;
  const auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  for (unsigned density : {0u, 50u, 90u, 97u, 100u}) {
    std::string text;
    while (text.size() < 600) {
      const bool ascii = next() % 100 < density;
      text += static_cast<char>(ascii ? (next() % 4 == 0 ? '\r' : 'a' + next() % 26)
                                      : 0x80 + next() % 128);
    }
    expect_like_model(text, "density " + std::to_string(density), text.size(), 160);
  }
}

// Long texts: the line count's per-lane sums (at most 255 steps before they
// are added up) and the 64-byte steps of the block search.
TEST(AsciiScan, LongTexts) {
  const std::size_t size = 16 * 1000 + 7;
  const std::vector<std::string> texts = {
      std::string(size, '\r'),
      std::string(size, '\x8D'),
      std::string(size - 40, '\x80') + std::string(40, 'a'),
      std::string(size - 31, '\xD0') + std::string(31, '\r'),
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const char* begin = texts[i].data();
    const char* end = begin + texts[i].size();
    for (const AsciiScan path : paths()) {
      SCOPED_TRACE("text " + std::to_string(i) + ", " + path_name(path));
      const AsciiScanner scan(path);
      for (std::size_t from : {0, 1, 15, 16, 17, 4095}) {
        EXPECT_EQ(scan.count_lines(begin + from, end), model_count(begin + from, end));
        EXPECT_EQ(scan.find_long_ascii_run(begin + from, end), model_find_run(begin + from, end));
        EXPECT_EQ(scan.skip_ascii(begin + from, end), model_skip(begin + from, end));
      }
    }
  }
}

}  // namespace
}  // namespace corvane

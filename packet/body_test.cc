#include "packet/body.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace corvane {
namespace {

using namespace std::string_literals;  // "\0" inside literals

// The body rules one byte at a time: the packet text a whole input gives,
// including the CR that closes a last line without LF.
struct Expected {
  std::string text;
  bool line_open = false;
  bool ended = false;
};

Expected model(const std::string& input) {
  Expected e;
  bool dropping = false;
  for (const char c : input) {
    if (c == '\x1a') {
      e.ended = true;
      break;
    }
    if (c == '\r') continue;
    if (c == '\n') {
      e.text += '\r';
      dropping = false;
      e.line_open = false;
    } else if (c == '\0') {
      dropping = true;
      e.line_open = true;
    } else if (!dropping) {
      e.text += c;
      e.line_open = true;
    }
  }
  return e;
}

// Feeds input to one filter in chunks of the given sizes (the rest as a
// last chunk), each in a buffer of exactly its size, and returns the packet
// text as the writer makes it. Checks the in-place contract on the way.
std::string run_filter(BodyCopy path, const std::string& input, std::vector<std::size_t> sizes,
                       bool* line_open, bool* ended) {
  BodyFilter filter(path);
  std::string text;
  std::size_t at = 0;
  std::size_t planned = 0;
  for (std::size_t size : sizes) planned += size;
  if (planned < input.size()) sizes.push_back(input.size() - planned);
  for (std::size_t size : sizes) {
    if (size > input.size() - at) size = input.size() - at;
    std::unique_ptr<char[]> chunk(new char[size == 0 ? 1 : size]);
    input.copy(chunk.get(), size, at);
    at += size;
    const bool was_ended = filter.ended();
    const std::size_t length = filter.filter(chunk.get(), size);
    EXPECT_LE(length, size);
    if (was_ended) {
      EXPECT_EQ(length, 0u) << "text after the end of the input";
    }
    text.append(chunk.get(), length);
  }
  *line_open = filter.line_open();
  *ended = filter.ended();
  if (filter.line_open()) text += '\r';
  return text;
}

// Every copy path this build has and this CPU runs: each must give the
// model's text.
std::vector<BodyCopy> available_paths() {
  std::vector<BodyCopy> paths;
  for (const BodyCopy path :
       {BodyCopy::kPortable, BodyCopy::kSse2, BodyCopy::kAvx2, BodyCopy::kAvx512}) {
    if (body_copy_available(path)) paths.push_back(path);
  }
  return paths;
}

std::string path_name(BodyCopy path) {
  switch (path) {
    case BodyCopy::kPortable:
      return "portable";
    case BodyCopy::kSse2:
      return "SSE2";
    case BodyCopy::kAvx2:
      return "AVX2";
    case BodyCopy::kAvx512:
      return "AVX-512";
  }
  return "?";
}

// Readable names for the special bytes, for failure messages.
std::string show(const std::string& s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '\r':
        out += "<CR>";
        break;
      case '\n':
        out += "<LF>";
        break;
      case '\0':
        out += "<NUL>";
        break;
      case '\x1a':
        out += "<EOF>";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void check(BodyCopy path, const std::string& input, const std::vector<std::size_t>& sizes,
           const Expected& expected, const std::string& how) {
  bool line_open = false;
  bool ended = false;
  const std::string text = run_filter(path, input, sizes, &line_open, &ended);
  EXPECT_EQ(show(text), show(expected.text + (expected.line_open ? "\r" : "")))
      << how << " of " << show(input);
  EXPECT_EQ(line_open, expected.line_open) << how << " of " << show(input);
  EXPECT_EQ(ended, expected.ended) << how << " of " << show(input);
}

// A deterministic mix of plain text and every special byte, with runs long
// enough to cross the filter's 16- and 64-byte blocks.
std::string mixed_input(std::uint32_t seed, std::size_t length, bool with_end) {
  std::string s;
  std::uint32_t state = seed;
  while (s.size() < length) {
    state = state * 1103515245u + 12345u;
    const std::uint32_t r = (state >> 16) % 100;
    if (r < 55) {
      s.append(1 + (state >> 8) % 70, static_cast<char>('a' + r % 26));
    } else if (r < 70) {
      s += '\n';
    } else if (r < 80) {
      s += '\r';
    } else if (r < 88) {
      s += "\r\n";
    } else if (r < 95) {
      s += '\0';
    } else if (r < 97 || !with_end) {
      s += static_cast<char>(0x80 + r);  // high bytes pass unchanged
    } else {
      s += '\x1a';
    }
  }
  return s;
}

std::vector<std::string> inputs() {
  std::vector<std::string> v = {
      "",
      "a",
      "\n",
      "hello\n",
      "hello\r\nworld\r\n",
      "a\rb\n",
      "\r\r\r",
      "\r\n\r\n",
      "line1\nline2",
      "a\0b\nc\n"s,
      "\0\n"s,
      "\0"s,
      "abc\0def"s,
      "a\0\r\n"s,
      "a\0b\0c\n\0\nz"s,
      "before\x1a after\n",
      "\x1a",
      "\x1a\x1a text",
      "open\x1a",
      "x\0yy\x1a\nafter"s,
      "\n\n\n",
      std::string(200, 'x') + "\r\n" + std::string(70, 'y') + '\0' + std::string(100, 'z') + "\n" +
          std::string(33, 'w') + "\x1a" + std::string(50, 'v'),
      std::string(63, 'p') + "\n" + std::string(64, 'q') + "\r" + std::string(65, 'r') + '\0' +
          std::string(15, 's') + "\n" + std::string(16, 't'),
      std::string(5000, 'l') + "\n" + std::string(5000, 'm'),
  };
  // Special bytes at every offset within a 64-byte run.
  for (const char special : {'\n', '\r', '\0'}) {
    std::string s;
    for (std::size_t offset = 0; offset < 70; ++offset) s += std::string(offset, 'k') + special;
    v.push_back(s + "tail");
  }
  for (std::size_t offset = 0; offset < 70; ++offset) {
    v.push_back(std::string(offset, 'k') + "\x1a" + "after\n");
  }
  // CR LF text with its CRs at every offset of the widest runs (two 64-byte
  // vectors), a zero byte or 0x1A at every offset after a CR in them, and
  // runs of CRs shorter and longer than a vector.
  {
    std::string s;
    for (std::size_t length = 0; length < 140; ++length) s += std::string(length, 'c') + "\r\n";
    v.push_back(s);
    for (const char stop : {'\0', '\x1a'}) {
      for (std::size_t offset = 0; offset < 140; offset += 3) {
        v.push_back(std::string(7, 'e') + "\r\n" + std::string(offset, 'f') + stop + "\r\ng\r\n");
      }
    }
    for (const std::size_t run : {15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 300}) {
      v.push_back("a" + std::string(run, '\r') + "b\r\n");
      std::string pairs;
      for (std::size_t i = 0; i < run; ++i) pairs += "\r\n";
      v.push_back(pairs + std::string(run, 'x') + "\r" + std::string(run, 'y'));
    }
  }
  // Neighbours of the special bytes (LF and 0x0B, a zero byte and 0x01,
  // 0x19 and 0x1A) at every offset in a word: a word-at-a-time search that
  // borrows across bytes mistakes one for the other.
  for (const std::string& pair : {"\n\x0b"s, "\0\x01"s, "\x0b\n"s, "\x01\0"s, "\x19\x1a"s}) {
    for (std::size_t offset = 0; offset < 17; ++offset) {
      v.push_back(std::string(offset, 'k') + pair + std::string(17 - offset, 'j') + "\n");
    }
  }
  // Every byte value; the first copy without 0x1A.
  std::string all;
  for (int c = 0; c < 256; ++c) {
    if (c != 0x1a) all += static_cast<char>(c);
  }
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  v.push_back(all);
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    v.push_back(mixed_input(seed, 250 + seed * 7, seed % 3 == 0));
  }
  return v;
}

TEST(BodyFilter, RulesForSmallInputs) {
  const struct {
    std::string input;
    std::string text;  // as the writer puts it into the packet
    bool ended;
  } kCases[] = {
      {"", "", false},
      {"a\nb\n", "a\rb\r", false},
      {"a\r\nb\r\n", "a\rb\r", false},  // CR LF is LF
      {"a\rb\n", "ab\r", false},        // a lone CR is dropped
      {"\r\r", "", false},
      {"last", "last\r", false},  // a last line without LF still counts
      {"a\0b\nc\n"s, "a\rc\r", false},
      {"\0abc"s, "\r", false},
      {"a\0\r\n"s, "a\r", false},
      {"a\x1a"
       "b\nc\n",
       "a\r", true},
      {"\x1a\n", "", true},
      {"a\n\x1a", "a\r", true},
      {"\xff\x80\x01\t\n", "\xff\x80\x01\t\r", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(show(c.input));
    const Expected e = model(c.input);
    ASSERT_EQ(show(e.text + (e.line_open ? "\r" : "")), show(c.text)) << "the model is wrong";
    for (const BodyCopy path : available_paths()) check(path, c.input, {}, e, path_name(path));
  }
}

void check_every_chunking(BodyCopy path) {
  for (const std::string& input : inputs()) {
    const Expected e = model(input);
    check(path, input, {}, e, "one chunk");
    check(path, input, std::vector<std::size_t>(input.size(), 1), e, "byte by byte");
    // Empty chunks between the bytes change nothing.
    std::vector<std::size_t> with_empty;
    for (std::size_t i = 0; i < input.size() && i < 300; ++i) {
      with_empty.push_back(0);
      with_empty.push_back(1);
    }
    check(path, input, with_empty, e, "bytes between empty chunks");
    if (input.size() <= 1000) {
      for (std::size_t cut = 0; cut <= input.size(); ++cut) {
        check(path, input, {cut}, e, "cut at " + std::to_string(cut));
      }
    }
    for (std::size_t size = 2; size <= 80; ++size) {
      check(path, input, std::vector<std::size_t>(input.size() / size + 1, size), e,
            "chunks of " + std::to_string(size));
    }
  }
}

TEST(BodyFilter, EveryPathOfThisCpuIsTested) {
  // The default filter's path is among those tested, and an x86-64 build
  // has at least SSE2 beside the portable path.
  const std::vector<BodyCopy> paths = available_paths();
  std::string names;
  for (const BodyCopy path : paths) names += " " + path_name(path);
  RecordProperty("paths", names);
  std::printf("body copy paths tested:%s (default %s)\n", names.c_str(),
              path_name(best_body_copy()).c_str());
  EXPECT_TRUE(body_copy_available(best_body_copy()));
  EXPECT_EQ(paths.back(), best_body_copy());
#if defined(__x86_64__) && !defined(CORVANE_PORTABLE_BODY)
  EXPECT_TRUE(body_copy_available(BodyCopy::kSse2));
#endif
}

TEST(BodyFilter, EveryChunkingGivesTheSameText) {
  for (const BodyCopy path : available_paths()) {
    SCOPED_TRACE(path_name(path));
    check_every_chunking(path);
  }
}

TEST(BodyFilter, NothingAfterTheEndMarkInLaterChunks) {
  BodyFilter filter;
  std::string first = "one\ntwo\x1athree\n";
  EXPECT_EQ(filter.filter(&first[0], first.size()), 4u + 3u);
  EXPECT_EQ(first.substr(0, 7), "one\rtwo");
  EXPECT_TRUE(filter.ended());
  EXPECT_TRUE(filter.line_open());
  std::string later = "more text\n";
  EXPECT_EQ(filter.filter(&later[0], later.size()), 0u);
  EXPECT_TRUE(filter.ended());
  EXPECT_TRUE(filter.line_open());  // "two" still needs its CR
}

TEST(BodyFilter, ZeroByteDropsTheRestOfItsLineAcrossChunks) {
  BodyFilter filter;
  std::string pieces[] = {"keep\0drop"s, std::string(100, 'd'), "d\rd", "\nnext\n"};
  std::string text;
  for (std::string& piece : pieces) {
    text.append(piece.data(), filter.filter(&piece[0], piece.size()));
    EXPECT_FALSE(filter.ended());
  }
  EXPECT_EQ(show(text), show("keep\rnext\r"));
  EXPECT_FALSE(filter.line_open());
}

}  // namespace
}  // namespace corvane

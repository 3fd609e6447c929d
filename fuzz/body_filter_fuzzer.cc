// Fuzzes the body filter differentially: the input's bytes go, in chunks of
// sizes drawn from the input, through every copy path this CPU can run
// (portable, SSE2, AVX2, AVX-512) and a model that applies the rules one
// byte at a time. Every chunk's output and the ended() and line_open()
// states after it must agree.
//
// Input: the body text is taken from the front, the chunk sizes (0 to
// kMaxChunk) from the back, as FuzzedDataProvider hands them out. Chunks
// go on after the input has ended, as they would from standard input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "packet/body.h"

namespace {

using corvane_fuzz::check;

constexpr std::size_t kMaxChunk = 1024;

// The rules of packet/body.h, one byte at a time: CR is dropped, LF becomes
// CR, 0x1A ends the input, and a zero byte drops the rest of its line.
class ModelFilter {
 public:
  std::string filter(const std::string& chunk) {
    std::string out;
    for (const char c : chunk) {
      if (ended_) break;
      switch (c) {
        case '\x1a':
          ended_ = true;
          break;
        case '\r':
          break;
        case '\n':
          out += '\r';
          dropping_ = false;
          line_open_ = false;
          break;
        case '\0':
          dropping_ = true;
          line_open_ = true;
          break;
        default:
          if (!dropping_) {
            out += c;
            line_open_ = true;
          }
      }
    }
    return out;
  }
  bool ended() const { return ended_; }
  bool line_open() const { return line_open_; }

 private:
  bool dropping_ = false;
  bool line_open_ = false;
  bool ended_ = false;
};

// Runs one chunk through filter in a buffer of exactly its size, so that
// the address sanitizer sees any access outside it, and returns the output.
template <typename Filter>
std::string run_chunk(Filter* filter, const std::string& chunk) {
  const std::unique_ptr<char[]> buffer(new char[chunk.size()]);
  std::memcpy(buffer.get(), chunk.data(), chunk.size());
  const std::size_t length = filter->filter(buffer.get(), chunk.size());
  check(length <= chunk.size(), "the filter returned more than its input");
  return std::string(buffer.get(), length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  static const std::vector<corvane::BodyCopy> kPaths = [] {
    std::vector<corvane::BodyCopy> paths;
    for (const corvane::BodyCopy path : {corvane::BodyCopy::kPortable, corvane::BodyCopy::kSse2,
                                         corvane::BodyCopy::kAvx2, corvane::BodyCopy::kAvx512}) {
      if (corvane::body_copy_available(path)) paths.push_back(path);
    }
    return paths;
  }();
  std::vector<corvane::BodyFilter> filters;
  for (const corvane::BodyCopy path : kPaths) filters.emplace_back(path);
  ModelFilter model;
  // Each chunk takes at least one byte of the input while there is any; a
  // last, empty chunk checks that nothing comes out of nothing.
  bool last = false;
  while (!last) {
    last = input.remaining_bytes() == 0;
    const std::size_t chunk_size = input.ConsumeIntegralInRange<std::size_t>(0, kMaxChunk);
    const std::string chunk = input.ConsumeBytesAsString(chunk_size);

    const std::string want = model.filter(chunk);
    for (corvane::BodyFilter& filter : filters) {
      check(run_chunk(&filter, chunk) == want, "a copy path's output differs from the model");
      check(filter.ended() == model.ended(), "a copy path's ended() differs from the model");
      check(filter.line_open() == model.line_open(),
            "a copy path's line_open() differs from the model");
    }
  }
  return 0;
}

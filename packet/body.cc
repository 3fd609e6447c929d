#include "packet/body.h"

#include <cstddef>

namespace corvane {
namespace {

constexpr unsigned char kCr = '\r';
constexpr unsigned char kLf = '\n';
constexpr unsigned char kEndOfText = 0x1A;

// Whether data holds a byte that needs more than the LF-to-CR mapping.
// Written as a branch-free reduction so that the compiler vectorises it.
bool has_special(const unsigned char* data, std::size_t size) {
  unsigned char found = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = data[i];
    found |= static_cast<unsigned char>((c == kCr) | (c == 0) | (c == kEndOfText));
  }
  return found != 0;
}

}  // namespace

std::size_t BodyFilter::filter(char* data, std::size_t size) {
  if (size == 0 || ended_) return 0;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(data);
  if (dropping_ || has_special(bytes, size)) return filter_slow(data, size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = bytes[i] == kLf ? kCr : bytes[i];
  }
  line_open_ = data[size - 1] != '\r';
  return size;
}

std::size_t BodyFilter::filter_slow(char* data, std::size_t size) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == kEndOfText) {
      ended_ = true;
      break;
    }
    if (c == kCr) continue;
    if (c == kLf) {
      data[out++] = '\r';
      dropping_ = false;
      line_open_ = false;
    } else if (!dropping_) {
      line_open_ = true;
      if (c == 0) {
        dropping_ = true;
      } else {
        data[out++] = static_cast<char>(c);
      }
    }
  }
  return out;
}

}  // namespace corvane

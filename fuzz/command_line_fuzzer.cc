// Fuzzes the command-line scanner with the tool's option handler. The
// input is split at zero bytes into arguments, argv[1] on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/console.h"
#include "fuzz/fuzz_support.h"
#include "options/options.h"

namespace {

using corvane_fuzz::check;

constexpr std::size_t kMaxArguments = 64;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane_fuzz::silence_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each argument in a buffer of its own exact size, and the vector with
  // exactly one null entry after them, so that overruns are seen.
  std::vector<std::unique_ptr<char[]>> storage;
  storage.emplace_back(new char[8]);
  std::memcpy(storage.back().get(), "corvane", 8);
  const char* input = reinterpret_cast<const char*>(data);
  for (std::size_t at = 0; at <= size && storage.size() <= kMaxArguments;) {
    std::size_t end = at;
    while (end < size && input[end] != '\0') ++end;
    storage.emplace_back(new char[end - at + 1]);
    if (end > at) std::memcpy(storage.back().get(), input + at, end - at);
    storage.back()[end - at] = '\0';
    at = end + 1;
  }
  const int count = static_cast<int>(storage.size());
  std::unique_ptr<char*[]> vector(new char*[storage.size() + 1]);
  std::vector<char*> positional;
  for (std::size_t i = 0; i < storage.size(); ++i) {
    vector[i] = storage[i].get();
    if (i > 0 && vector[i][0] != '-') positional.push_back(vector[i]);
  }
  vector[storage.size()] = nullptr;

  corvane::Settings settings;
  try {
    const int left = corvane::scan_command_line(count, vector.get(), "-",
                                                corvane_fuzz::checked_handler(&settings, nullptr));
    check(left >= 1 && left <= count, "the new count is out of range");
    check(vector[left] == nullptr, "the vector lost its null entry");
    check(static_cast<std::size_t>(left - 1) == positional.size(),
          "positional arguments were dropped or options kept");
    for (int i = 1; i < left; ++i) {
      check(vector[i] == positional[static_cast<std::size_t>(i - 1)],
            "positional arguments changed order");
    }
    corvane_fuzz::build_packet_text(settings);
  } catch (const corvane::FatalError& error) {
    check(error.status == corvane::kExitFailure, "a fatal error with status not 254");
  }
  return 0;
}

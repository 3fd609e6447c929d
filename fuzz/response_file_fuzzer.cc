// Fuzzes the response-file scanner with the tool's option handler. The
// input is the file's content; it lives in a memory file that the scanner
// opens by name, like any response file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/console.h"
#include "fuzz/fuzz_support.h"
#include "options/options.h"

namespace {

int g_file = -1;
std::string g_name;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane_fuzz::silence_console();
  g_file = memfd_create("response", 0);
  corvane_fuzz::check(g_file >= 0, "memfd_create failed");
  g_name = "/proc/self/fd/" + std::to_string(g_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane_fuzz::check(ftruncate(g_file, 0) == 0, "ftruncate failed");
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = pwrite(g_file, data + written, size - written, static_cast<off_t>(written));
    corvane_fuzz::check(n > 0, "pwrite failed");
    written += static_cast<std::size_t>(n);
  }

  corvane::Settings settings;
  try {
    // Text mode: no CR and no ^Z byte ever reaches the handler.
    corvane::scan_response_file(g_name.c_str(), corvane_fuzz::checked_handler(&settings, "\r\x1a"));
    corvane_fuzz::build_packet_text(settings);
  } catch (const corvane::FatalError& error) {
    corvane_fuzz::check(error.status == corvane::kExitFailure, "a fatal error with status not 254");
  }
  return 0;
}

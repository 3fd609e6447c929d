// Scans of text for the conversion's copy of ASCII around the converter:
// where ASCII ends, where the next long ASCII run starts, how many lines
// (CR bytes) a stretch holds. Each scan has a portable form, 8 bytes at a
// time, and on x86-64 an SSE2 form, 16 bytes at a time; both give exactly
// the results of a byte-at-a-time scan.
#ifndef CHARSET_ASCII_SCAN_H_
#define CHARSET_ASCII_SCAN_H_

#include <cstddef>

namespace corvane {

// The ways the scans can run: the same results, each fastest on its CPUs.
// kSse2 exists on x86-64 (and x86 with SSE2) only; kPortable everywhere.
enum class AsciiScan { kPortable, kSse2 };

// True when this build has path and the CPU running it can execute it.
bool ascii_scan_available(AsciiScan path);

// The fastest path available.
AsciiScan best_ascii_scan();

// The shortest ASCII run that find_long_ascii_run() looks for: the
// conversion leaves shorter ones to the converter, as the copy around it
// pays only for long runs.
constexpr std::size_t kLongAsciiRun = 32;

class AsciiScanner {
 public:
  // Scans with best_ascii_scan().
  AsciiScanner();
  // Scans with path, or with kPortable when path is not available.
  explicit AsciiScanner(AsciiScan path);

  // The first byte of [p, end) that is not ASCII, or end.
  const char* skip_ascii(const char* p, const char* end) const { return skip_(p, end); }

  // The start of the first run of at least kLongAsciiRun ASCII bytes in
  // [p, end), a run being as long as [p, end) lets it be (one that starts
  // at p or runs to end counts with the bytes it has there), or end.
  const char* find_long_ascii_run(const char* p, const char* end) const {
    return find_run_(p, end);
  }

  // The number of CR bytes in [p, end).
  unsigned long count_lines(const char* p, const char* end) const { return count_(p, end); }

 private:
  const char* (*skip_)(const char*, const char*);
  const char* (*find_run_)(const char*, const char*);
  unsigned long (*count_)(const char*, const char*);
};

}  // namespace corvane

#endif  // CHARSET_ASCII_SCAN_H_

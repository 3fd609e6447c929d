// The message body filter: standard input read as text and turned into
// packet text, in place, one chunk at a time and in constant memory.
//
// Rules: every CR byte is dropped; LF ends a line and becomes CR; a 0x1A
// byte ends the input; a zero byte ends its line's content and the rest of
// that line is dropped (the packet text never holds a zero byte). A line
// may be of any length and may span any number of chunks.
#ifndef PACKET_BODY_H_
#define PACKET_BODY_H_

#include <cstddef>

namespace corvane {

// The ways the filter can copy the text between special bytes (dropping
// CRs, turning LF into CR): the same output, each fastest on its CPUs.
// kSse2 and the wider ones exist on x86-64 only; kPortable everywhere.
enum class BodyCopy { kPortable, kSse2, kAvx2, kAvx512 };

// True when this build has path and the CPU running it can execute it.
bool body_copy_available(BodyCopy path);

// The fastest path available, chosen once for the CPU.
BodyCopy best_body_copy();

class BodyFilter {
 public:
  // A filter copying with best_body_copy().
  BodyFilter();
  // A filter copying with path, or with kPortable when path is not
  // available (the tests compare every available path).
  explicit BodyFilter(BodyCopy path);

  // Rewrites data[0, size) into packet text in place and returns the length
  // of the result, never more than size. Once a 0x1A byte is seen, ended()
  // is true and the rest of data (and of the input) is dropped.
  std::size_t filter(char* data, std::size_t size);

  // True once the input has ended with a 0x1A byte.
  bool ended() const { return ended_; }

  // True when the text so far ends inside a line: the input's last line had
  // no LF, and the writer must close it with a CR.
  bool line_open() const { return line_open_; }

 private:
  bool dropping_ = false;  // after a zero byte, until the end of the line
  bool line_open_ = false;
  bool ended_ = false;
  // Copies from *in up to the first zero or 0x1A byte; see body.cc.
  void (*copy_)(unsigned char* data, std::size_t size, std::size_t* in, std::size_t* out);
};

}  // namespace corvane

#endif  // PACKET_BODY_H_

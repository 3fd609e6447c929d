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

class BodyFilter {
 public:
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
};

}  // namespace corvane

#endif  // PACKET_BODY_H_

// The packet file on disk: its name, its temporary twin and its publication.
//
// A packet is named by its serial, "%08X.PKT" (8 upper-case hex digits). It
// is written under a temporary name in the same directory, "." + name +
// ".tmp", which no tosser takes for a packet, and gets its final name only
// when it is complete and synced. Until then the temporary file is removed
// on every way out: a fatal error (the destructor) and every signal that
// ends the process by default and can reach a run, crash signals aside
// (HUP, INT, QUIT, TERM, ALRM, USR1, USR2, PIPE, XCPU, XFSZ, ABRT): a
// handler removes it and then ends the process by the same signal. A name counts as taken when any
// directory entry of that name exists, final or temporary, so runs that start in the same second in
// one directory each get a serial of their own.
#ifndef PACKET_PACKET_FILE_H_
#define PACKET_PACKET_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane {

// The path of the packet named by serial in directory (empty: the current
// directory); "/" is put between them unless directory already ends in it.
std::string packet_path(const std::string& directory, std::uint32_t serial);

class PacketFile {
 public:
  // Finds the first free name from serial on, warning "%s exists; trying
  // next name" for each taken one, and creates its temporary file
  // exclusively with mode 0666 before the umask. Ends the run with "Can't
  // create packet %s" when the file cannot be created.
  PacketFile(const std::string& directory, std::uint32_t serial);

  // Removes the temporary file unless the packet was published.
  ~PacketFile();

  PacketFile(const PacketFile&) = delete;
  PacketFile& operator=(const PacketFile&) = delete;

  // The serial of the chosen name and the packet's final path.
  std::uint32_t serial() const { return serial_; }
  const std::string& path() const { return path_; }

  // Writes all size bytes or ends the run with "Write error. Disk full?".
  void write(const void* data, std::size_t size);

  // Syncs and closes the file, gives it its final name without ever
  // replacing an existing file, and syncs the directory. Ends the run with
  // "Write error. Disk full?" when the file's sync or close fails, and with
  // "Can't create packet %s" when the final name cannot be given; in both
  // cases the temporary file is removed. A failed directory sync after the
  // rename ends the run with a message that names the complete packet.
  void publish();

 private:
  void discard();

  std::string directory_;
  std::string path_;
  std::string temp_path_;
  std::uint32_t serial_;
  int fd_ = -1;
  bool published_ = false;
};

}  // namespace corvane

#endif  // PACKET_PACKET_FILE_H_

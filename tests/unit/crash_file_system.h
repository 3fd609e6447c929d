// A file system in memory that knows what a power cut would keep, for the
// crash tests. Behind platform::FileSystem it holds, for every file, its
// content and the part made durable by its last sync, and for every
// directory its entries and those made durable by its last directory sync.
// It logs every call that changes something, and keeps the whole disk as it
// was after each of them, so that a test can cut the power after any call
// and look at what is left.
//
// What a power cut keeps, at the harshest the POSIX rules allow:
// - A file's data written since its last sync is lost, kept in part (the
//   writes in their order, up to half of their bytes), kept with its new
//   size but zero bytes past the old one, or kept whole (DataLoss).
// - A directory's entry changes (a create, a link, a rename, an unlink) are
//   durable once that directory is synced, all those before the sync with
//   it. Of the changes since its last sync any subset may be lost; those
//   kept take effect in their order. A file's sync does not make its name
//   durable, nor a directory's sync its files' data.
// - Open files and locks end with the power.
// - A power cut restarts the machine: every file on the disk after it was
//   last modified before the start (by a minute), and no process of before
//   runs.
// - A directory made by make_directory() is an entry change of its
//   parent: until the parent is synced, a power cut may lose it, and with
//   it everything below it.
//
// Paths are plain strings: "a/b" is the entry b of directory "a"; a name
// without "/" is in directory "" (the current one). Repeated and trailing
// "/" are ignored. Only directories made with add_directory() exist.
#ifndef TESTS_UNIT_CRASH_FILE_SYSTEM_H_
#define TESTS_UNIT_CRASH_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace corvane_test {

// What happens at a power cut to file data written since the last sync.
enum class DataLoss {
  kAllLost,         // the file is as it was at its last sync
  kHalfKept,        // the writes in order, up to half of their bytes
  kSizeKeptZeroed,  // the new size, zero bytes past the synced size
  kNoneLost,        // as the run left it (as after SIGKILL)
};

// The disk: directories, their entries, and the files they name.
class Disk {
 public:
  // Setting up a disk, everything durable at once.
  void add_directory(const std::string& path);
  void add_file(const std::string& path, const std::string& data);

  bool has_directory(const std::string& path) const;
  // The names in directory, sorted; none when it does not exist.
  std::vector<std::string> names(const std::string& directory) const;
  // The content of the file at path, or nullptr when there is none.
  const std::string* content(const std::string& path) const;

  // The changes the seam's calls are made of. Each returns 0 or an errno
  // value; an inode is the number of a file, whatever its names.
  corvane::platform::Error create(const std::string& path, int* inode);  // EEXIST, ENOENT
  int inode_of(const std::string& path) const;                           // -1: no such entry
  corvane::platform::Error link(int inode, const std::string& path);     // EEXIST, ENOENT
  corvane::platform::Error unlink(const std::string& path);              // ENOENT
  corvane::platform::Error rename_exclusive(const std::string& from, const std::string& to);
  corvane::platform::Error sync_directory(const std::string& path);  // ENOENT
  // Adds the directory path, an entry change of its parent; EEXIST when an
  // entry or a directory has the name, ENOENT without its parent.
  corvane::platform::Error make_directory(const std::string& path);
  // A plain rename, replacing the entry to.
  corvane::platform::Error rename_replacing(const std::string& from, const std::string& to);
  const std::string& data(int inode) const;
  void write(int inode, std::size_t offset, const std::string& bytes);
  void truncate(int inode, std::size_t size);
  void sync_data(int inode);
  // How many changes the file of inode has had: its modification time.
  std::uint64_t version(int inode) const { return files_.at(inode).version; }

  // Entry changes not yet made durable, in the order they were made.
  std::size_t pending_entries() const { return pending_.size(); }

  // The power cuts this disk has been through: 0 for a new one.
  int power_cuts() const { return power_cuts_; }
  // Whether the file of inode was last modified before the last power cut.
  bool modified_before_power_cut(int inode) const {
    return files_.at(inode).power_cuts < power_cuts_;
  }

  // The disk after a power cut now: file data as loss says, and of the
  // pending entry changes those whose bit is set in kept_entries (bit i
  // for the i-th). Everything on it is durable.
  Disk after_power_cut(DataLoss loss, std::uint64_t kept_entries) const;

 private:
  struct File {
    std::string data;
    std::string durable;
    struct Change {
      std::size_t offset;
      std::string bytes;  // empty with truncate
      bool truncate;      // the size becomes offset
    };
    std::vector<Change> pending;
    int power_cuts = 0;  // those of the disk at its last modification
    std::uint64_t version = 0;
  };
  struct Directory {
    std::map<std::string, int> entries;
    std::map<std::string, int> durable;
  };
  struct EntryChange {
    enum Kind { kAdd, kRemove, kRename, kMakeDirectory } kind;
    std::string directory;
    std::string name;
    std::string to;  // kRename: the new name, in the same directory
    int inode;
  };
  static void apply(const EntryChange& change, std::map<std::string, int>* entries);
  std::string file_after_power_cut(const File& file, DataLoss loss) const;

  std::map<int, File> files_;
  std::map<std::string, Directory> directories_;
  std::vector<EntryChange> pending_;
  int next_inode_ = 1;
  int power_cuts_ = 0;
};

// platform::FileSystem on a Disk, logging each call that changes it.
class CrashFileSystem : public corvane::platform::FileSystem {
 public:
  // How publish() gives the final name: an exclusive rename; as on a file
  // system without one, a hard link and then the removal of the old name
  // (two entry changes, each of which may be lost); or not at all
  // (ENOTSUP), as on FAT, which leaves rename_replacing() to do it.
  enum class Publish { kRename, kLink, kPlainRename };

  explicit CrashFileSystem(Disk disk, Publish publish = Publish::kRename);

  const Disk& disk() const { return disk_; }
  // One line per call that changed the disk ("create out/.X.tmp").
  const std::vector<std::string>& log() const { return log_; }
  // The disk after the first k of those calls; k = 0 is before any.
  const Disk& after_call(std::size_t k) const { return snapshots_[k]; }

  bool exists(const std::string& path) override;
  corvane::platform::Error create_exclusive(const std::string& path,
                                            corvane::platform::Handle* file) override;
  corvane::platform::Error write_all(corvane::platform::Handle file, const void* data,
                                     std::size_t size) override;
  corvane::platform::Error sync_and_close(corvane::platform::Handle file) override;
  void close(corvane::platform::Handle file) override;
  corvane::platform::Error remove(const std::string& path) override;
  corvane::platform::Error publish(const std::string& from, const std::string& to,
                                   corvane::platform::Error* from_left) override;
  corvane::platform::Error rename_replacing(const std::string& from,
                                            const std::string& to) override;
  corvane::platform::Error sync_directory(const std::string& directory) override;
  corvane::platform::Error open_record(const std::string& path,
                                       corvane::platform::Handle* file) override;
  // Every lock is had: one run at a time uses the disk.
  corvane::platform::Error try_lock(corvane::platform::Handle file) override;
  corvane::platform::Error sync(corvane::platform::Handle file) override;
  // Counts the pause instead of spending it.
  void pause(unsigned milliseconds) override;
  corvane::platform::Error read_record(corvane::platform::Handle file, char* buffer,
                                       std::size_t size, std::size_t* length) override;
  corvane::platform::Error write_record(corvane::platform::Handle file, const void* data,
                                        std::size_t size) override;
  bool is_directory(const std::string& path) override;
  corvane::platform::Error make_directory(const std::string& path) override;
  corvane::platform::Error open_for_append(const std::string& path, corvane::platform::Handle* file,
                                           std::uint64_t* length, char* last_byte) override;
  corvane::platform::Error truncate(corvane::platform::Handle file, std::uint64_t length) override;
  // A file last modified before the disk's last power cut: a minute before
  // the start; else at the start.
  corvane::platform::Error modified_since_boot(const std::string& path,
                                               std::int64_t* seconds) override;
  corvane::platform::Error read_file_start(const std::string& path, char* buffer, std::size_t size,
                                           std::size_t* length) override;
  // A run on the disk is this process; after a power cut no process of
  // before runs, and its id names none.
  bool process_runs(long pid) override;
  // The inode, size and version of a file; a directory is one.
  corvane::platform::Error file_status(const std::string& path,
                                       corvane::platform::FileStatus* status) override;
  // The machine "crash", whose boot changes with each power cut.
  bool host_and_boot(std::string* host, std::string* boot) override;

  // The milliseconds of the pauses so far.
  std::uint64_t paused() const { return paused_; }

 private:
  struct Open {
    int inode;
    std::size_t offset;  // where write_all() goes on
    bool append;         // every write_all() goes to the end
  };
  corvane::platform::Handle open(int inode);
  // Logs a call that changed the disk and keeps the disk as it left it.
  void changed(const std::string& what);

  Disk disk_;
  Publish publish_;
  std::map<corvane::platform::Handle, Open> open_;
  corvane::platform::Handle next_handle_ = 100;
  std::vector<std::string> log_;
  std::vector<Disk> snapshots_;
  std::uint64_t paused_ = 0;
};

}  // namespace corvane_test

#endif  // TESTS_UNIT_CRASH_FILE_SYSTEM_H_

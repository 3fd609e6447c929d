/*
 * Keeps a disk in memory twice over, as running calls see it and as a power cut would find it, and
 * runs file system calls on it. Each change acts on the live side at once and is queued, entry
 * changes in one list for the disk and data changes in one list per file; a sync copies live to
 * durable and drops what was queued. after_power_cut() builds a new disk from the durable side
 * plus the queued changes chosen to survive. The file system part turns handles into inodes and,
 * once a call has changed or synced the disk, records a log line and a full copy together, so the
 * two stay in step.
 */
#include "tests/unit/crash_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace corvane_test {
namespace {

using corvane::platform::Error;
using corvane::platform::Handle;

// Brings a path to the one spelling used as a key of directories_: "a//b/" becomes "a/b", "/"
// stays, and "." alone becomes "". A path looked up without this would miss its directory.
std::string normalized(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out == ".") out.clear();
  return out;
}

// The directory and the name of the entry at path.
std::pair<std::string, std::string> split(const std::string& path) {
  const std::string whole = normalized(path);
  const std::size_t slash = whole.rfind('/');
  if (slash == std::string::npos) return {"", whole};
  // For "/a" the part before the slash is empty, which would mean the current directory, so the
  // root is named outright: {"/", "a"}.
  return {slash == 0 ? "/" : whole.substr(0, slash), whole.substr(slash + 1)};
}

}  // namespace

void Disk::add_directory(const std::string& path) { directories_[normalized(path)]; }

// Replaces the content of an existing file or creates one; without its directory nothing happens.
// The directory sync at the end makes durable all changes pending in that directory, not just this
// name.
void Disk::add_file(const std::string& path, const std::string& data) {
  int inode = inode_of(path);
  if (inode < 0 && create(path, &inode) != 0) return;
  files_[inode].data = data;
  files_[inode].pending.clear();
  sync_data(inode);
  sync_directory(split(path).first);
}

bool Disk::has_directory(const std::string& path) const {
  return directories_.count(normalized(path)) != 0;
}

std::vector<std::string> Disk::names(const std::string& directory) const {
  std::vector<std::string> names;
  const auto found = directories_.find(normalized(directory));
  if (found == directories_.end()) return names;
  for (const auto& entry : found->second.entries) names.push_back(entry.first);
  return names;
}

// The pointer leads into files_, so later writes to the file show through it.
const std::string* Disk::content(const std::string& path) const {
  const int inode = inode_of(path);
  return inode < 0 ? nullptr : &files_.at(inode).data;
}

// Finds files only: directories live as keys of directories_ and have no entry in their parent, so
// the path of a directory gives -1.
int Disk::inode_of(const std::string& path) const {
  const auto [directory, name] = split(path);
  const auto found = directories_.find(directory);
  if (found == directories_.end()) return -1;
  const auto entry = found->second.entries.find(name);
  return entry == found->second.entries.end() ? -1 : entry->second;
}

Error Disk::create(const std::string& path, int* inode) {
  *inode = next_inode_;
  // The name is linked before the file exists, which link() allows because it does not look the
  // inode up. If it fails, next_inode_ is not advanced and the number goes to the next create.
  const Error error = link(*inode, path);
  if (error == 0) files_[next_inode_++].power_cuts = power_cuts_;
  return error;
}

Error Disk::link(int inode, const std::string& path) {
  const auto [directory, name] = split(path);
  const auto found = directories_.find(directory);
  if (found == directories_.end()) return ENOENT;
  if (found->second.entries.count(name) != 0) return EEXIST;
  // The same record is applied now and queued for replay after a power cut, so both go through
  // apply() and cannot differ in effect.
  const EntryChange change{EntryChange::kAdd, directory, name, "", inode};
  apply(change, &found->second.entries);
  pending_.push_back(change);
  return 0;
}

// Only the name goes. The file stays in files_, so open handles and other links to the inode go on
// working.
Error Disk::unlink(const std::string& path) {
  const auto [directory, name] = split(path);
  const int inode = inode_of(path);
  if (inode < 0) return ENOENT;
  const EntryChange change{EntryChange::kRemove, directory, name, "", inode};
  apply(change, &directories_[directory].entries);
  pending_.push_back(change);
  return 0;
}

Error Disk::rename_exclusive(const std::string& from, const std::string& to) {
  const auto [directory, name] = split(from);
  const auto [to_directory, to_name] = split(to);
  const int inode = inode_of(from);
  if (inode < 0 || !has_directory(to_directory)) return ENOENT;
  if (inode_of(to) >= 0) return EEXIST;
  // An EntryChange holds a single directory, so a move between two cannot be expressed. Within
  // one, the rename is one change: a power cut keeps it or loses it, with no state between.
  if (to_directory != directory) return EXDEV;
  const EntryChange change{EntryChange::kRename, directory, name, to_name, inode};
  apply(change, &directories_[directory].entries);
  pending_.push_back(change);
  return 0;
}

Error Disk::sync_directory(const std::string& path) {
  const std::string directory = normalized(path);
  const auto found = directories_.find(directory);
  if (found == directories_.end()) return ENOENT;
  found->second.durable = found->second.entries;
  // Erasing moves the remaining changes to lower positions, and with them the bits that stand for
  // them in kept_entries. A directory's own creation is queued under its parent, so syncing "a/b"
  // leaves the making of "b" in "a" pending.
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [&directory](const EntryChange& change) {
                                  return change.directory == directory;
                                }),
                 pending_.end());
  return 0;
}

Error Disk::make_directory(const std::string& path) {
  const std::string directory = normalized(path);
  if (has_directory(directory) || inode_of(directory) >= 0) return EEXIST;
  if (!has_directory(split(directory).first)) return ENOENT;
  directories_[directory];
  const auto [parent, name] = split(directory);
  pending_.push_back({EntryChange::kMakeDirectory, parent, name, "", -1});
  return 0;
}

Error Disk::rename_replacing(const std::string& from, const std::string& to) {
  const auto [directory, name] = split(from);
  const auto [to_directory, to_name] = split(to);
  const int inode = inode_of(from);
  if (inode < 0 || !has_directory(to_directory)) return ENOENT;
  if (to_directory != directory) return EXDEV;
  // The replaced entry goes as a change of its own, ahead of the rename. With a and b both durable
  // and a renamed over b, keeping only the first change leaves a alone, keeping only the second
  // leaves the new b, and keeping neither leaves both as they were.
  if (inode_of(to) >= 0) {
    const EntryChange removal{EntryChange::kRemove, directory, to_name, "", inode_of(to)};
    apply(removal, &directories_[directory].entries);
    pending_.push_back(removal);
  }
  const EntryChange change{EntryChange::kRename, directory, name, to_name, inode};
  apply(change, &directories_[directory].entries);
  pending_.push_back(change);
  return 0;
}

const std::string& Disk::data(int inode) const { return files_.at(inode).data; }

void Disk::write(int inode, std::size_t offset, const std::string& bytes) {
  File& file = files_.at(inode);
  // Grows the file only when the write reaches past its end, filling a gap with zero bytes; it
  // never shrinks it. Two bytes written at 3 into "abcd" make it 5 long, the first three as
  // before.
  if (file.data.size() < offset + bytes.size()) file.data.resize(offset + bytes.size());
  file.data.replace(offset, bytes.size(), bytes);
  file.pending.push_back({offset, bytes, false});
  // Compared with the disk's own count to tell whether the last change came before the latest
  // power cut.
  file.power_cuts = power_cuts_;
  ++file.version;
}

void Disk::truncate(int inode, std::size_t size) {
  File& file = files_.at(inode);
  file.data.resize(size);
  // The offset carries the new size and the bytes are empty, so a truncation adds nothing to the
  // count that kHalfKept halves.
  file.pending.push_back({size, "", true});
  file.power_cuts = power_cuts_;
  ++file.version;
}

// Leaves version and power_cuts alone, as a sync is no modification.
void Disk::sync_data(int inode) {
  File& file = files_.at(inode);
  file.durable = file.data;
  file.pending.clear();
}

void Disk::apply(const EntryChange& change, std::map<std::string, int>* entries) {
  switch (change.kind) {
    // Assigns rather than inserts: in a replay where an earlier removal was lost, the name may
    // still be there and must take the new inode.
    case EntryChange::kAdd:
      (*entries)[change.name] = change.inode;
      break;
    // Erasing a name that is not there does nothing, which a replay needs when the change that
    // added it was lost.
    case EntryChange::kRemove:
      entries->erase(change.name);
      break;
    case EntryChange::kRename:
      // The file keeps its inode whether or not the entry it had survived.
      entries->erase(change.name);
      (*entries)[change.to] = change.inode;
      break;
    case EntryChange::kMakeDirectory:
      break;  // the directory itself is kept or dropped as a whole
  }
}

std::string Disk::file_after_power_cut(const File& file, DataLoss loss) const {
  switch (loss) {
    case DataLoss::kAllLost:
      return file.durable;
    case DataLoss::kNoneLost:
      return file.data;
    case DataLoss::kSizeKeptZeroed: {
      std::string data(file.data.size(), '\0');
      // Both lengths are capped because the file may have shrunk: durable "abcdef" with a live
      // size of 4 gives "abcd", and durable "ab" with a live size of 5 gives "ab" and three zero
      // bytes. Unsynced overwrites within the old size are undone.
      data.replace(0, std::min(file.durable.size(), data.size()), file.durable, 0,
                   std::min(file.durable.size(), data.size()));
      return data;
    }
    case DataLoss::kHalfKept:
      break;
  }
  std::size_t unsynced = 0;
  for (const File::Change& change : file.pending) unsynced += change.bytes.size();
  // Rounds down. Writes of 5 and 4 bytes make 9, so 4 are kept: the first write loses its last
  // byte and the second is lost whole. A single write of one byte is lost.
  std::size_t budget = unsynced / 2;
  std::string data = file.durable;
  for (const File::Change& change : file.pending) {
    // Truncations cost no budget, but are replayed only while every write before them was kept
    // whole.
    if (change.truncate) {
      data.resize(change.offset);
      continue;
    }
    const std::size_t kept = std::min(budget, change.bytes.size());
    if (data.size() < change.offset + kept) data.resize(change.offset + kept);
    data.replace(change.offset, kept, change.bytes, 0, kept);
    budget -= kept;
    // The first write cut short ends the replay, so nothing later survives without what came
    // before it.
    if (kept < change.bytes.size()) break;
  }
  return data;
}

// Works in three passes: find the new directories that are lost, start the others from their
// durable entries and replay the kept changes in order, then build the files that still have a
// name. This disk itself is not changed.
Disk Disk::after_power_cut(DataLoss loss, std::uint64_t kept_entries) const {
  Disk after;
  // Carried over so that files created later do not take the number of one that survived.
  after.next_inode_ = next_inode_;
  after.power_cuts_ = power_cuts_ + 1;
  // New directories whose entry is lost go, with everything below them.
  std::vector<std::string> lost;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    // With kept_entries 5, changes 0 and 2 survive. A shift by 64 or more is undefined for this
    // type, so changes from position 64 on are lost.
    const bool kept = i < 64 && (kept_entries >> i & 1) != 0;
    if (pending_[i].kind == EntryChange::kMakeDirectory && !kept) {
      const std::string& parent = pending_[i].directory;
      lost.push_back(parent == "/"    ? "/" + pending_[i].name
                     : parent.empty() ? pending_[i].name
                                      : parent + "/" + pending_[i].name);
    }
  }
  const auto is_lost = [&lost](const std::string& path) {
    for (const std::string& gone : lost) {
      // The slash in the comparison keeps the match to whole names: losing "a" takes "a/b" with it
      // but not "ab".
      if (path == gone || path.compare(0, gone.size() + 1, gone + "/") == 0) return true;
    }
    return false;
  };
  for (const auto& [path, directory] : directories_) {
    if (!is_lost(path)) after.directories_[path].entries = directory.durable;
  }
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    // Changes inside a lost directory must be skipped, since the lookup in the next line would
    // create that directory again.
    if (i < 64 && (kept_entries >> i & 1) != 0 && !is_lost(pending_[i].directory)) {
      apply(pending_[i], &after.directories_[pending_[i].directory].entries);
    }
  }
  for (auto& [path, directory] : after.directories_) {
    directory.durable = directory.entries;
    for (const auto& entry : directory.entries) {
      // Two names can share an inode, as between the link and the removal in publish(); the file
      // is built once for both.
      if (after.files_.count(entry.second) != 0) continue;
      File& file = after.files_[entry.second];
      file.data = file_after_power_cut(files_.at(entry.second), loss);
      file.durable = file.data;
      // Keeps the old count, which is below the new disk's, so the file reads as modified before
      // the power cut until it is written again.
      file.power_cuts = files_.at(entry.second).power_cuts;
    }
  }
  return after;
}

CrashFileSystem::CrashFileSystem(Disk disk, Publish publish)
    : disk_(std::move(disk)), publish_(publish) {
  // The starting disk is snapshot 0, so there is one more snapshot than log lines and
  // after_call(k) matches the first k lines.
  snapshots_.push_back(disk_);
}

// Must run after the disk has changed, as it copies the disk as it is now.
void CrashFileSystem::changed(const std::string& what) {
  log_.push_back(what);
  snapshots_.push_back(disk_);
}

Handle CrashFileSystem::open(int inode) {
  // Each open has an offset of its own, starting at 0, even when two handles share an inode.
  open_[next_handle_] = Open{inode, 0, false};
  return next_handle_++;
}

bool CrashFileSystem::exists(const std::string& path) { return disk_.inode_of(path) >= 0; }

Error CrashFileSystem::create_exclusive(const std::string& path, Handle* file) {
  int inode;
  const Error error = disk_.create(path, &inode);
  if (error != 0) return error;
  *file = open(inode);
  changed("create " + path);
  return 0;
}

Error CrashFileSystem::write_all(Handle file, const void* data, std::size_t size) {
  Open& opened = open_.at(file);
  // Read anew for each write, so an append lands at the current end even if another handle wrote
  // or the file was truncated since.
  if (opened.append) opened.offset = disk_.data(opened.inode).size();
  disk_.write(opened.inode, opened.offset, std::string(static_cast<const char*>(data), size));
  opened.offset += size;
  changed("write " + std::to_string(size) + " bytes");
  return 0;
}

Error CrashFileSystem::sync_and_close(Handle file) {
  // Has to come before the erase, which drops the handle's link to its inode.
  disk_.sync_data(open_.at(file).inode);
  open_.erase(file);
  changed("sync and close");
  return 0;
}

// Syncs nothing, so unsynced writes stay pending, and logs nothing because the disk is unchanged.
void CrashFileSystem::close(Handle file) { open_.erase(file); }

Error CrashFileSystem::remove(const std::string& path) {
  const Error error = disk_.unlink(path);
  if (error == 0) changed("remove " + path);
  return error;
}

// The link variant records a snapshot after each of its two steps, so the log has a point where
// both names exist. Once the link is made the call returns 0, and a failed removal of the old name
// is told only through from_left.
Error CrashFileSystem::publish(const std::string& from, const std::string& to, Error* from_left) {
  *from_left = 0;
  if (publish_ == Publish::kPlainRename) return ENOTSUP;
  if (publish_ == Publish::kRename) {
    const Error error = disk_.rename_exclusive(from, to);
    if (error == 0) changed("rename " + from + " to " + to);
    return error;
  }
  const int inode = disk_.inode_of(from);
  if (inode < 0) return ENOENT;
  const Error error = disk_.link(inode, to);
  if (error != 0) return error;
  changed("link " + from + " to " + to);
  *from_left = disk_.unlink(from);
  if (*from_left == 0) changed("remove " + from);
  return 0;
}

Error CrashFileSystem::rename_replacing(const std::string& from, const std::string& to) {
  const Error error = disk_.rename_replacing(from, to);
  // One log line, though replacing an existing entry queues two changes that a power cut can
  // separate.
  if (error == 0) changed("rename " + from + " over " + to);
  return error;
}

Error CrashFileSystem::sync_directory(const std::string& directory) {
  const Error error = disk_.sync_directory(directory);
  if (error == 0) changed("sync directory " + directory);
  return error;
}

Error CrashFileSystem::open_record(const std::string& path, Handle* file) {
  int inode = disk_.inode_of(path);
  if (inode < 0) {
    const Error error = disk_.create(path, &inode);
    if (error != 0) return error;
    changed("create " + path);
  }
  *file = open(inode);
  return 0;
}

Error CrashFileSystem::try_lock(Handle) { return 0; }

Error CrashFileSystem::sync(Handle file) {
  disk_.sync_data(open_.at(file).inode);
  changed("sync");
  return 0;
}

void CrashFileSystem::pause(unsigned milliseconds) { paused_ += milliseconds; }

// Reads from the start of the file whatever the handle's offset, and cuts the content off at size
// without an error.
Error CrashFileSystem::read_record(Handle file, char* buffer, std::size_t size,
                                   std::size_t* length) {
  const std::string& data = disk_.data(open_.at(file).inode);
  *length = std::min(size, data.size());
  std::memcpy(buffer, data.data(), *length);
  return 0;
}

Error CrashFileSystem::write_record(Handle file, const void* data, std::size_t size) {
  const int inode = open_.at(file).inode;
  disk_.write(inode, 0, std::string(static_cast<const char*>(data), size));
  // Cuts off the tail of a longer old record. With 10 synced bytes and a new record of 6, both
  // steps share one snapshot, yet under kHalfKept only 3 new bytes survive, followed by 7 old
  // ones, as the replay stops before the truncation.
  if (disk_.data(inode).size() > size) disk_.truncate(inode, size);
  changed("write record");
  return 0;
}

bool CrashFileSystem::is_directory(const std::string& path) { return disk_.has_directory(path); }

Error CrashFileSystem::make_directory(const std::string& path) {
  const Error error = disk_.make_directory(path);
  if (error == 0) changed("make directory " + path);
  return error;
}

Error CrashFileSystem::open_for_append(const std::string& path, Handle* file, std::uint64_t* length,
                                       char* last_byte) {
  int inode = disk_.inode_of(path);
  if (inode < 0) {
    const Error error = disk_.create(path, &inode);
    if (error != 0) return error;
    changed("create " + path);
  }
  const std::string& data = disk_.data(inode);
  *length = data.size();
  // Left unset for an empty file, so the caller has to look at length first.
  if (!data.empty()) *last_byte = data.back();
  *file = open(inode);
  // Set after open(), which starts every handle with append off.
  open_.at(*file).append = true;
  return 0;
}

Error CrashFileSystem::truncate(Handle file, std::uint64_t length) {
  disk_.truncate(open_.at(file).inode, static_cast<std::size_t>(length));
  changed("truncate to " + std::to_string(length));
  return 0;
}

Error CrashFileSystem::modified_since_boot(const std::string& path, std::int64_t* seconds) {
  const int inode = disk_.inode_of(path);
  if (inode < 0) return ENOENT;
  *seconds = disk_.modified_before_power_cut(inode) ? -60 : 0;
  return 0;
}

Error CrashFileSystem::read_file_start(const std::string& path, char* buffer, std::size_t size,
                                       std::size_t* length) {
  const std::string* data = disk_.content(path);
  if (data == nullptr) return ENOENT;
  *length = std::min(size, data->size());
  std::memcpy(buffer, data->data(), *length);
  return 0;
}

Error CrashFileSystem::file_status(const std::string& path, corvane::platform::FileStatus* status) {
  *status = corvane::platform::FileStatus{};
  // The status was reset first, so a directory reports no inode or size, and a missing path leaves
  // only default values.
  if (disk_.has_directory(path)) {
    status->directory = true;
    return 0;
  }
  const int inode = disk_.inode_of(path);
  if (inode < 0) return ENOENT;
  status->inode = static_cast<std::uint64_t>(inode);
  status->size = disk_.data(inode).size();
  // A count of changes stands in for a time: any write or truncation alters it, even one that
  // leaves the size the same.
  status->modified_ns = static_cast<std::int64_t>(disk_.version(inode));
  status->regular = true;
  return 0;
}

bool CrashFileSystem::host_and_boot(std::string* host, std::string* boot) {
  *host = "crash";
  *boot = "boot" + std::to_string(disk_.power_cuts());
  return true;
}

bool CrashFileSystem::process_runs(long pid) {
  // Compares the count first, so after a power cut even this process's own id is reported as not
  // running.
  return disk_.power_cuts() == 0 && pid == corvane::platform::process_id();
}

}  // namespace corvane_test

// The platform seam on Windows: the wide (UTF-16) Win32 file calls. Names
// reach it in the ANSI code page, as the arguments were converted to it
// (platform/windows_main.cc), and are converted back exactly; a name too
// long for MAX_PATH gets the "\\?\" prefix (platform/long_path.h).
//
// A packet's temporary file is created with CREATE_NEW and shared for
// deletion, so that the console control handler can remove it by name
// while the run still writes through its handle; the name then goes when
// the process ends and the system closes the handle. Publishing is
// MoveFileEx without MOVEFILE_REPLACE_EXISTING, which fails rather than
// replace a file, and then a flush of the directory.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>

#include "platform/long_path.h"
#include "platform/platform.h"
#include "platform/win32.h"

// The C runtime's start-up code expands wildcards in the arguments when
// this is non-zero. A subject such as "-S*** Report ***" must reach the
// packet as typed, as it does from a POSIX shell that was told to quote it.
extern "C" {
int _dowildcard = 0;
}

namespace corvane {
namespace platform {
namespace {

// The largest count one ReadFile or WriteFile call is given.
constexpr DWORD kMaxTransfer = 1u << 30;
// A console read may fail with a large buffer on older systems.
constexpr DWORD kMaxConsoleRead = 16 * 1024;
// The character that, at the start of a line typed at the console, ends
// the input.
constexpr char kCtrlZ = 0x1A;
// How often, and how far apart, a move that another program's open handle
// refuses is tried: for two seconds in all.
constexpr int kMoveAttempts = 40;
constexpr DWORD kMoveRetryMs = 50;

// FILE_DISPOSITION_INFO_EX of Windows 10, which the headers offer only to a
// program that needs Windows 10; older systems refuse it, and the removal
// falls back to DeleteFile.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
struct DispositionEx {
  DWORD flags;
};

// The status of a process ended by Ctrl-C, as the system's own handler
// ends it (STATUS_CONTROL_C_EXIT).
constexpr UINT kInterruptedStatus = 0xC000013A;

HANDLE to_handle(Handle file) { return reinterpret_cast<HANDLE>(file); }
Handle from_handle(HANDLE file) { return reinterpret_cast<Handle>(file); }

// The errno value nearest to a system error code.
Error errno_from(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_DELETE_PENDING:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOSYS;
    case ERROR_OPERATION_ABORTED:
      return EINTR;
    default:
      return EIO;
  }
}

Error last_error() { return errno_from(GetLastError()); }

// Writes all size bytes at the file's position.
Error write_fully(HANDLE file, const char* bytes, std::size_t size) {
  while (size > 0) {
    const DWORD want = size > kMaxTransfer ? kMaxTransfer : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file, bytes, want, &written, nullptr)) return last_error();
    if (written == 0) return ENOSPC;
    bytes += written;
    size -= written;
  }
  return 0;
}

Error seek_to_start(HANDLE file) {
  LARGE_INTEGER zero{};
  return SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) ? 0 : last_error();
}

// Interrupt handling. The control handler runs on a thread of its own; it
// takes this lock, which every InterruptHold holds, so it waits for the run
// to finish a change. A critical section may be entered again by the
// thread that holds it, so holds nest.
class HoldLock {
 public:
  HoldLock() { InitializeCriticalSection(&section_); }
  void lock() { EnterCriticalSection(&section_); }
  void unlock() { LeaveCriticalSection(&section_); }

 private:
  CRITICAL_SECTION section_;
};

HoldLock g_hold;
// The system paths of the files an interrupt removes, one per
// CleanupSlot, or null. Set under a hold, which the handler waits for, so
// it sees whole paths.
constexpr int kCleanupSlots = 2;
std::wstring g_cleanup_storage[kCleanupSlots];
std::atomic<const wchar_t*> g_cleanup_paths[kCleanupSlots] = {{nullptr}, {nullptr}};
// Set once the run has done what it was for: an interrupt is then ignored.
std::atomic<bool> g_ignore_interrupts{false};

// Removes the file named path that this process still holds open. With
// POSIX semantics (NTFS since Windows 10) the name goes at once; else, as
// DeleteFile does, when the last handle is closed, here when the process
// ends. The open handle itself never gets a delete disposition: a file
// pending deletion cannot be moved, and a name pending deletion answers
// another run's CREATE_NEW with "access denied" rather than "exists".
void remove_while_open(const wchar_t* path) {
  const HANDLE file =
      CreateFileW(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    DispositionEx now{kDispositionDelete | kDispositionPosixSemantics};
    const BOOL removed = SetFileInformationByHandle(file, kFileDispositionInfoEx, &now, sizeof now);
    CloseHandle(file);
    if (removed) return;
  }
  DeleteFileW(path);
}

// Removes what the run made and ends the process with the interrupt's
// status, unless the run has already done what it was for; then returns.
// Called by the handler and by a console read that an interrupt cut short.
void end_by_interrupt() {
  g_hold.lock();
  // Read under the lock: an event that waited on the hold in which the
  // packet was published is ignored as well.
  if (g_ignore_interrupts.load()) {
    g_hold.unlock();
    return;
  }
  // The main thread may be writing through the packet's handle at this
  // moment, so the handle is left alone: closed here, its number could be
  // reused under the writer. The file was opened shared for deletion, so
  // the name can go now, by a handle of its own.
  for (const std::atomic<const wchar_t*>& slot : g_cleanup_paths) {
    if (const wchar_t* path = slot.load()) remove_while_open(path);
  }
  // The lock stays taken: the run must not go on to publish. The process
  // ends here, without the exit-time work of the C runtime, which could
  // wait for a lock the interrupted thread holds.
  TerminateProcess(GetCurrentProcess(), kInterruptedStatus);
  Sleep(INFINITE);  // TerminateProcess() does not return for this process
}

// Whether this process runs in session 0, that of the services: a task
// that runs whether a user is logged on or not, or a child of a service.
bool in_services_session() {
  DWORD session = 0;
  return ProcessIdToSessionId(GetCurrentProcessId(), &session) && session == 0;
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (console_event_action(event, in_services_session())) {
    case ConsoleEventAction::kPassOn:
      return FALSE;
    case ConsoleEventAction::kIgnore:
      return TRUE;
    case ConsoleEventAction::kEndRun:
      break;
  }
  end_by_interrupt();
  // The run had done what it was for. After the console closed, and at
  // logoff and shutdown, the system ends the process once the handler
  // returns; until its time-out, the run may still finish with its status.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(INFINITE);
  return TRUE;
}

// Whether byte starts a two-byte character of the ANSI code page, in which
// the names of files reach the run (932, 936, 949 and 950 have them).
bool ansi_lead_byte(unsigned char byte) { return IsDBCSLeadByteEx(CP_ACP, byte) != FALSE; }

// Sets *wide to text, bytes of the ANSI code page; false when text is not
// valid there.
bool from_code_page(const std::string& text, std::wstring* wide) {
  wide->clear();
  if (text.empty()) return true;
  const int count = static_cast<int>(text.size());
  const int size =
      MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), count, nullptr, 0);
  if (size <= 0) return false;
  wide->assign(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), count, &(*wide)[0], size);
  return true;
}

// The absolute form of path, as the system would resolve it against the
// current directory (of its drive); false when it cannot say.
bool full_path(const std::wstring& path, std::wstring* absolute) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return false;
  absolute->assign(size, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), size, &(*absolute)[0], nullptr);
  if (length == 0 || length >= size) return false;
  absolute->resize(length);
  return true;
}

// Calls with the system form of path, or returns its conversion error.
template <typename Call>
Error with_system_path(const std::string& path, Call call) {
  std::wstring wide;
  if (const Error error = system_path(path, &wide)) return error;
  return call(wide.c_str());
}

// Whether a flush of a directory failed because the system or the file
// system does not offer it, rather than because the disk failed.
bool flush_refused(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_FUNCTION ||
         code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_PARAMETER ||
         code == ERROR_INVALID_HANDLE;
}

// The interrupt time, in 100 ns ticks since the boot, at which the system
// last woke from sleep or hibernation (a Fast Startup boot among them), as
// the power manager tells it; 0 when it never woke or cannot say. The
// call's DLL is loaded from the system directory when first needed, so
// that the program imports nothing beyond KERNEL32.
std::uint64_t last_wake_ticks() {
  using PowerCall = LONG(WINAPI*)(int level, void* in, ULONG in_size, void* out, ULONG out_size);
  constexpr int kLastWakeTime = 14;  // POWER_INFORMATION_LEVEL LastWakeTime
  static const PowerCall call = []() -> PowerCall {
    const HMODULE dll = LoadLibraryExW(L"powrprof.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) return nullptr;
    const FARPROC found = GetProcAddress(dll, "CallNtPowerInformation");
    return reinterpret_cast<PowerCall>(reinterpret_cast<void (*)()>(found));
  }();
  ULONGLONG wake = 0;
  if (call == nullptr || call(kLastWakeTime, nullptr, 0, &wake, sizeof wake) != 0) return 0;
  return wake;
}

// The error of a call that found no path to path: ENOTDIR when a
// component on the way is a file, as POSIX says, else ENOENT.
Error missing_path(const std::wstring& path) {
  for (std::size_t at = path.find_first_of(L"\\/", 1); at != std::wstring::npos;
       at = path.find_first_of(L"\\/", at + 1)) {
    const DWORD attributes = GetFileAttributesW(path.substr(0, at).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return ENOTDIR;
    }
  }
  return ENOENT;
}

// The error of a call on path that failed with code.
Error path_error(const std::wstring& path, DWORD code) {
  return code == ERROR_PATH_NOT_FOUND ? missing_path(path) : errno_from(code);
}

// 0 when opened is a regular disk file; EINVAL for a device such as NUL
// or CON, a pipe or a directory, ELOOP for a reparse point (a symbolic link
// or a junction opened itself).
Error disk_file_error(HANDLE opened) {
  if (GetFileType(opened) != FILE_TYPE_DISK) return EINVAL;
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(opened, &information)) return last_error();
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return ELOOP;
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EINVAL;
  return 0;
}

class WindowsFileSystem : public FileSystem {
 public:
  bool exists(const std::string& path) override {
    std::wstring wide;
    if (system_path(path, &wide) != 0) return false;
    if (GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    // A file held open without sharing is there. Access denied is not
    // taken for a name in use: in a directory that may not be read it
    // would be the answer for every name, and the search would never end;
    // creating the file then fails and says so.
    return GetLastError() == ERROR_SHARING_VIOLATION;
  }

  Error create_exclusive(const std::string& path, Handle* file) override {
    // A handle made here is never one of the standard handles, and is not
    // inherited by child processes.
    return with_system_path(path, [file](const wchar_t* wide) {
      // A device is never opened: a busy lock named COM1 would be the port.
      if (names_a_device(wide)) return EINVAL;
      const HANDLE created =
          CreateFileW(wide, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (created == INVALID_HANDLE_VALUE) return path_error(wide, GetLastError());
      *file = from_handle(created);
      return 0;
    });
  }

  Error write_all(Handle file, const void* data, std::size_t size) override {
    return write_fully(to_handle(file), static_cast<const char*>(data), size);
  }

  Error sync_and_close(Handle file) override {
    Error error = FlushFileBuffers(to_handle(file)) ? 0 : last_error();
    if (!CloseHandle(to_handle(file)) && error == 0) error = last_error();
    return error;
  }

  void close(Handle file) override {
    // The record's lock goes at once rather than when the system gets to
    // it; on any other file this fails, harmlessly.
    UnlockFile(to_handle(file), 0, 0, MAXDWORD, MAXDWORD);
    CloseHandle(to_handle(file));
  }

  Error remove(const std::string& path) override {
    return with_system_path(
        path, [](const wchar_t* wide) { return DeleteFileW(wide) ? 0 : last_error(); });
  }

  Error publish(const std::string& from, const std::string& to, Error* from_left) override {
    *from_left = 0;
    std::wstring wide_from, wide_to;
    if (const Error error = system_path(from, &wide_from)) return error;
    if (const Error error = system_path(to, &wide_to)) return error;
    // A virus scanner or an indexer may have the file just closed open for
    // a moment, and the move then fails; it is tried again for a while.
    // Any other failure, a file under the new name among them, is final.
    for (int attempt = 1;; ++attempt) {
      if (MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
      const DWORD code = GetLastError();
      if ((code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED) ||
          attempt == kMoveAttempts) {
        return errno_from(code);
      }
      Sleep(kMoveRetryMs);
    }
  }

  // publish() never reports ENOTSUP here: a move that refuses to replace
  // works on every file system the system writes. This is for the seam's
  // sake.
  Error rename_replacing(const std::string& from, const std::string& to) override {
    std::wstring wide_from;
    std::wstring wide_to;
    if (const Error error = system_path(from, &wide_from)) return error;
    if (const Error error = system_path(to, &wide_to)) return error;
    if (MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return 0;
    }
    return last_error();
  }

  // MOVEFILE_WRITE_THROUGH promises nothing for a rename within one
  // volume: the directory is flushed for that. A system or file system that
  // refuses to open or flush a directory (FAT, some network shares) leaves
  // the new name to its own time; the publish still counts as done.
  Error sync_directory(const std::string& directory) override {
    std::wstring wide;
    if (const Error error = system_path(directory.empty() ? "." : directory, &wide)) return error;
    // "C:" is drive C's current directory: the absolute form names it.
    std::wstring absolute;
    if (full_path(wide, &absolute)) wide = path_for_system(absolute, absolute);
    const HANDLE opened = CreateFileW(wide.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return 0;
    Error error = 0;
    if (!FlushFileBuffers(opened) && !flush_refused(GetLastError())) error = last_error();
    CloseHandle(opened);
    return error;
  }

  Error open_record(const std::string& path, Handle* file) override {
    std::wstring wide;
    if (const Error error = system_path(path, &wide)) return error;
    // A device (-NCOM1) is never opened, not even to be refused: opening a
    // serial port or a printer has effects of its own.
    if (names_a_device(wide)) return EINVAL;
    // A reparse point (a symbolic link or a junction) is opened itself,
    // never followed, and then refused.
    const HANDLE opened = CreateFileW(
        wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      // A directory cannot be opened as a file at all.
      const DWORD attributes = GetFileAttributesW(wide.c_str());
      if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return EINVAL;
      }
      return path_error(wide, code);
    }
    if (const Error error = disk_file_error(opened)) {
      CloseHandle(opened);
      return error;
    }
    *file = from_handle(opened);
    return 0;
  }

  Error try_lock(Handle file) override {
    OVERLAPPED whole{};
    if (LockFileEx(to_handle(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                   MAXDWORD, MAXDWORD, &whole)) {
      return 0;
    }
    const DWORD code = GetLastError();
    return code == ERROR_LOCK_VIOLATION ? EWOULDBLOCK : errno_from(code);
  }

  Error sync(Handle file) override { return FlushFileBuffers(to_handle(file)) ? 0 : last_error(); }

  Error read_record(Handle file, char* buffer, std::size_t size, std::size_t* length) override {
    *length = 0;
    const HANDLE handle = to_handle(file);
    if (const Error error = seek_to_start(handle)) return error;
    while (*length < size) {
      const std::size_t left = size - *length;
      const DWORD want = left > kMaxTransfer ? kMaxTransfer : static_cast<DWORD>(left);
      DWORD got = 0;
      if (!ReadFile(handle, buffer + *length, want, &got, nullptr)) return last_error();
      if (got == 0) break;
      *length += got;
    }
    return 0;
  }

  Error write_record(Handle file, const void* data, std::size_t size) override {
    const HANDLE handle = to_handle(file);
    if (const Error error = seek_to_start(handle)) return error;
    if (const Error error = write_fully(handle, static_cast<const char*>(data), size)) {
      return error;
    }
    return SetEndOfFile(handle) ? 0 : last_error();
  }

  bool is_directory(const std::string& path) override {
    std::wstring wide;
    if (system_path(path, &wide) != 0 || names_a_device(wide)) return false;
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  Error make_directory(const std::string& path) override {
    // CreateDirectoryW() has a lower limit than the other calls.
    std::wstring wide;
    if (const Error error = system_path(path, &wide, kMaxPlainDirectory)) return error;
    if (names_a_device(wide)) return EEXIST;
    return CreateDirectoryW(wide.c_str(), nullptr) ? 0 : path_error(wide, GetLastError());
  }

  Error open_for_append(const std::string& path, Handle* file, std::uint64_t* length,
                        char* last_byte) override {
    std::wstring wide;
    if (const Error error = system_path(path, &wide)) return error;
    if (names_a_device(wide)) return EINVAL;
    // A reparse point (a symbolic link or a junction) is opened itself,
    // never followed, and then refused.
    const HANDLE opened =
        CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return path_error(wide, GetLastError());
    LARGE_INTEGER size{};
    Error error = disk_file_error(opened);
    if (error == 0 && !GetFileSizeEx(opened, &size)) {
      error = last_error();
    } else if (error == 0 && size.QuadPart > 0) {
      LARGE_INTEGER last{};
      last.QuadPart = size.QuadPart - 1;
      DWORD got = 0;
      if (!SetFilePointerEx(opened, last, nullptr, FILE_BEGIN) ||
          !ReadFile(opened, last_byte, 1, &got, nullptr)) {
        error = last_error();
      } else if (got != 1) {
        error = EIO;
      }
    }
    // Every write goes to the end: the pointer is there now, and only this
    // handle writes while the busy lock is held.
    LARGE_INTEGER zero{};
    if (error == 0 && !SetFilePointerEx(opened, zero, nullptr, FILE_END)) error = last_error();
    if (error != 0) {
      CloseHandle(opened);
      return error;
    }
    *length = static_cast<std::uint64_t>(size.QuadPart);
    *file = from_handle(opened);
    return 0;
  }

  Error truncate(Handle file, std::uint64_t length) override {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFilePointerEx(to_handle(file), at, nullptr, FILE_BEGIN)) return last_error();
    return SetEndOfFile(to_handle(file)) ? 0 : last_error();
  }

  Error modified_since_boot(const std::string& path, std::int64_t* seconds) override {
    std::wstring wide;
    if (const Error error = system_path(path, &wide)) return error;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return last_error();
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    constexpr std::int64_t kTicksPerSecond = 1000 * 1000 * 10;
    const std::int64_t start = system_start(ticks_of(now), GetTickCount64(), last_wake_ticks());
    const std::int64_t since = ticks_of(data.ftLastWriteTime) - start;
    *seconds = since / kTicksPerSecond - (since % kTicksPerSecond < 0 ? 1 : 0);
    return 0;
  }

  Error read_file_start(const std::string& path, char* buffer, std::size_t size,
                        std::size_t* length) override {
    *length = 0;
    return with_system_path(path, [buffer, size, length](const wchar_t* wide) {
      const HANDLE opened =
          CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (opened == INVALID_HANDLE_VALUE) return last_error();
      Error error = 0;
      while (*length < size) {
        const std::size_t left = size - *length;
        const DWORD want = left > kMaxTransfer ? kMaxTransfer : static_cast<DWORD>(left);
        DWORD got = 0;
        if (!ReadFile(opened, buffer + *length, want, &got, nullptr)) error = last_error();
        if (error != 0 || got == 0) break;
        *length += got;
      }
      CloseHandle(opened);
      return error;
    });
  }

  // What tells one file from another here: the volume's serial number and
  // the file's index on it, which a rename within an NTFS or ReFS volume
  // keeps, with its size and last write. On FAT the index is the place of
  // the file's directory entry, which a rename to a longer name moves: it
  // is left 0 there and on any other file system, and the rest tells.
  // Asks for the attributes only, which no opener's sharing refuses, and
  // opens the entry itself: a symbolic link or another reparse point is
  // neither regular nor a directory. Windows has no group and no
  // permission bits: group -1 and mode 0, which no outbound asks to change.
  Error file_status(const std::string& path, FileStatus* status) override {
    return with_system_path(path, [status](const wchar_t* wide) {
      if (names_a_device(wide)) return EINVAL;
      const HANDLE opened = CreateFileW(
          wide, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
          nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
          nullptr);
      if (opened == INVALID_HANDLE_VALUE) return path_error(wide, GetLastError());
      BY_HANDLE_FILE_INFORMATION info;
      const Error error = GetFileInformationByHandle(opened, &info) ? 0 : last_error();
      wchar_t kind[16] = L"";
      const bool lasting_index =
          GetVolumeInformationByHandleW(opened, nullptr, 0, nullptr, nullptr, nullptr, kind,
                                        sizeof kind / sizeof kind[0]) &&
          (wcscmp(kind, L"NTFS") == 0 || wcscmp(kind, L"ReFS") == 0);
      CloseHandle(opened);
      if (error != 0) return error;
      // FILETIME counts 100 ns ticks from 1601.
      constexpr std::int64_t kTicksTo1970 = 116444736000000000;
      status->device = info.dwVolumeSerialNumber;
      status->inode =
          lasting_index ? static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow
                        : 0;
      status->size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
      status->modified_ns = (ticks_of(info.ftLastWriteTime) - kTicksTo1970) * 100;
      status->group = -1;
      status->mode = 0;
      const bool reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      status->directory = !reparse && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      status->regular = !reparse && !status->directory;
      return 0;
    });
  }

 private:
  static std::int64_t ticks_of(const FILETIME& time) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(time.dwHighDateTime) << 32 |
                                     time.dwLowDateTime);
  }
};

}  // namespace

std::string error_text(Error error) {
  // The C runtime has no text of its own for these.
  switch (error) {
    case ELOOP:
      return "Too many levels of symbolic links";
    case ENOTSUP:
      return "Operation not supported";
    default:
      return std::strerror(error);
  }
}

const HostRules& host_rules() {
  static const HostRules rules = {"-/", "\\/", '\\', true, true, "\r\n", ansi_lead_byte};
  return rules;
}

std::wstring console_text(const std::string& text, unsigned code_page) {
  std::wstring wide;
  if (!text.empty()) {
    const int count = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(code_page, 0, text.data(), count, nullptr, 0);
    if (size > 0) {
      wide.assign(static_cast<std::size_t>(size), L'\0');
      MultiByteToWideChar(code_page, 0, text.data(), count, &wide[0], size);
    }
  }
  std::wstring shown;
  shown.reserve(wide.size() + 8);
  for (const wchar_t c : wide) {
    if (c == L'\n') shown += L'\r';
    shown += c;
  }
  return shown;
}

std::wstring console_text(const std::vector<ShownPiece>& text, unsigned code_page) {
  std::wstring shown;
  for (const ShownPiece& piece : text) {
    shown += piece.utf8.has_value() ? console_text(*piece.utf8, CP_UTF8)
                                    : console_text(piece.bytes, code_page);
  }
  return shown;
}

namespace {

// Whether standard error, handle, is a console.
bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode);
}

// Shows text at the console handle; false when the console took none or
// only part of it.
bool write_console(HANDLE handle, const std::wstring& shown) {
  std::fflush(stderr);
  const wchar_t* at = shown.data();
  std::size_t left = shown.size();
  while (left > 0) {
    const DWORD want = left > 8192 ? 8192 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteConsoleW(handle, at, want, &written, nullptr) || written == 0) return false;
    at += written;
    left -= written;
  }
  return true;
}

}  // namespace

void write_standard_error(const std::string& text) {
  // The console shows its own code page's bytes (the OEM one, 866 where
  // the ANSI one is 1251): the characters themselves read right in any.
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (is_console(handle) && write_console(handle, console_text(text, CP_ACP))) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void write_standard_error(const std::vector<ShownPiece>& text) {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (is_console(handle) && write_console(handle, console_text(text, CP_ACP))) return;
  for (const ShownPiece& piece : text) {
    std::fwrite(piece.bytes.data(), 1, piece.bytes.size(), stderr);
  }
}

Handle standard_input() { return from_handle(GetStdHandle(STD_INPUT_HANDLE)); }

namespace {

// Puts the console control handler in place, once; on the run's thread.
void install_handler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace

long read_input_through(const InputCalls& calls, char* buffer, std::size_t size, Error* error,
                        bool* interrupted) {
  *interrupted = false;
  if (size == 0) return 0;
  unsigned long want = size > kMaxTransfer ? kMaxTransfer : static_cast<unsigned long>(size);
  if (calls.console && want > kMaxConsoleRead) want = kMaxConsoleRead;
  for (;;) {
    // Whatever the buffer held could pass for the Ctrl-Z of a line.
    buffer[0] = '\0';
    const InputRead read = calls.read(buffer, want);
    if (read.ok && read.got > 0) return static_cast<long>(read.got);
    // At a console only a line that starts with Ctrl-Z ends the input: an
    // empty read without it (Ctrl-C, Ctrl-Break) does not, nor does one
    // that fails (the console closed, whose event the handler gets).
    if (calls.console) {
      if (read.ok && read.code != ERROR_OPERATION_ABORTED && buffer[0] == kCtrlZ) {
        return 0;  // Ctrl-Z and Enter
      }
      *interrupted = true;
      *error = EINTR;
      return -1;
    }
    // An empty read is the end: a file's end, or (under Wine) a pipe whose
    // writers are gone.
    if (read.ok) return 0;
    switch (read.code) {
      case ERROR_BROKEN_PIPE:  // every writer closed the pipe
      case ERROR_HANDLE_EOF:
        return 0;
      case ERROR_NO_DATA:  // a pipe set not to wait, empty for now
        Sleep(1);
        continue;
      case ERROR_OPERATION_ABORTED:  // a cancelled read, retried
        continue;
      default:
        *error = errno_from(static_cast<DWORD>(read.code));
        return -1;
    }
  }
}

long read_input(Handle input, char* buffer, std::size_t size, Error* error) {
  const HANDLE handle = to_handle(input);
  DWORD mode = 0;
  InputCalls calls;
  calls.console = GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode);
  // The handler is in place for the first console read too: without it
  // the system's own would end the process at Ctrl-C, the cleanup aside.
  if (calls.console) install_handler();
  calls.read = [handle](char* into, unsigned long want) {
    InputRead read;
    DWORD got = 0;
    // A call that succeeds leaves the last error as it was.
    SetLastError(ERROR_SUCCESS);
    read.ok = ReadFile(handle, into, static_cast<DWORD>(want), &got, nullptr) != FALSE;
    read.got = got;
    read.code = GetLastError();
    return read;
  };
  bool interrupted = false;
  const long got = read_input_through(calls, buffer, size, error, &interrupted);
  // What the run made goes, and the process ends, as the handler would
  // have ended it; a run that has done what it was for reads no more.
  if (interrupted) end_by_interrupt();
  return got;
}

Error open_input(const std::string& path, Handle* file) {
  return with_system_path(path, [file](const wchar_t* wide) {
    const HANDLE opened =
        CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return last_error();
    *file = from_handle(opened);
    return 0;
  });
}

void close_input(Handle file) { CloseHandle(to_handle(file)); }

Error check_regular_file(const std::string& path) {
  return with_system_path(path, [](const wchar_t* wide) -> Error {
    const DWORD attributes = GetFileAttributesW(wide);
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EISDIR;
    // Overlapped: a named pipe or device does not hold up the open.
    const HANDLE opened =
        CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return last_error();
    const Error error = GetFileType(opened) == FILE_TYPE_DISK ? 0 : EINVAL;
    CloseHandle(opened);
    return error;
  });
}

bool local_time(std::time_t when, std::tm* local) { return localtime_s(local, &when) == 0; }

bool runtime_understands_tz(const std::string& tz) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t at = 0;
  for (; at < 3; ++at) {
    if (at >= tz.size() || !letter(tz[at])) return false;
  }
  if (at == tz.size()) return true;  // "UTC": no offset
  if (tz[at] == '+' || tz[at] == '-') ++at;
  // Hours, then minutes and seconds of two digits each.
  std::size_t digits = 0;
  while (at < tz.size() && digit(tz[at]) && digits < 2) ++at, ++digits;
  if (digits == 0 || (digits == 2 && (tz[at - 2] - '0') * 10 + (tz[at - 1] - '0') > 24)) {
    return false;
  }
  for (int part = 0; part < 2 && at < tz.size() && tz[at] == ':'; ++part) {
    if (at + 2 >= tz.size() || !digit(tz[at + 1]) || !digit(tz[at + 2]) || tz[at + 1] > '5') {
      return false;
    }
    at += 3;
  }
  const std::size_t daylight = at;
  while (at < tz.size() && letter(tz[at])) ++at;
  return at == tz.size() && (at == daylight || at - daylight >= 3);
}

std::string time_zone_not_understood() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr || *tz == '\0' || runtime_understands_tz(tz)) return "";
  const std::string given = tz;
  // Without TZ the C runtime takes the system's zone, daylight-saving
  // rules and all.
  _putenv("TZ=");
  _tzset();
  return given;
}

InterruptHold::InterruptHold() {
  g_hold.lock();
  // The handler is in place before the first change a hold covers, such as
  // the creation of the temporary file, so that an event during it waits.
  install_handler();
}

InterruptHold::~InterruptHold() { g_hold.unlock(); }

void ignore_interrupts_from_now() { g_ignore_interrupts = true; }

void set_interrupt_cleanup(const char* path, CleanupSlot slot) {
  // Converted here, on the run's own thread: the handler only reads it.
  const int index = static_cast<int>(slot);
  if (path == nullptr || system_path(path, &g_cleanup_storage[index]) != 0) {
    g_cleanup_paths[index] = nullptr;
  } else {
    g_cleanup_paths[index] = g_cleanup_storage[index].c_str();
  }
}

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

bool host_and_boot(std::string* host, std::string* boot) {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size) || size == 0) return false;
  std::string word;
  for (DWORD i = 0; i < size; ++i) {
    const char c = name[i];
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    word += kept ? c : '_';
  }
  // The start's time, in units of 16 seconds so that the two clock
  // readings it is worked out from agree; a run that lands on the other
  // side of a unit sees another boot, and keeps the lock.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  constexpr std::int64_t kTicksPerMs = 10 * 1000;
  const std::int64_t ticks = static_cast<std::int64_t>(
      static_cast<std::uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime);
  const std::int64_t start = ticks - static_cast<std::int64_t>(GetTickCount64()) * kTicksPerMs;
  char text[32];
  std::snprintf(text, sizeof text, "%llx",
                static_cast<unsigned long long>(start / (16 * 1000 * kTicksPerMs)));
  *host = word;
  *boot = text;
  return true;
}

std::string group_name(long group) { return std::to_string(group); }

bool process_runs(long pid) {
  if (pid <= 0) return false;
  const HANDLE process =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process != nullptr) {
    CloseHandle(process);
    return true;
  }
  // Access denied: a process of another user, or a protected one.
  return GetLastError() != ERROR_INVALID_PARAMETER;
}

Error absolute_path(const std::string& path, std::string* absolute) {
  std::wstring given;
  if (!from_code_page(path.empty() ? "." : path, &given)) return EILSEQ;
  std::wstring full;
  if (!full_path(given, &full)) return last_error();
  // Back in the code page the rest of the run writes; a current directory
  // that it cannot hold cannot be named in a flow line either.
  // A flow line names the path in its drive or UNC form: mailers do not
  // expect the "\\?\" prefix there.
  full = without_verbatim_prefix(full);
  std::uint32_t unmapped = 0;
  std::string narrow;
  if (!narrow_argument(full.c_str(), CP_ACP, &narrow, &unmapped)) return EILSEQ;
  *absolute = narrow;
  return 0;
}

void sleep_milliseconds(unsigned milliseconds) { Sleep(milliseconds); }

bool narrow_argument(const wchar_t* wide, unsigned code_page, std::string* narrow,
                     std::uint32_t* unmapped) {
  // UTF-8 takes neither the best-fit flag nor a default character; it
  // fails on a lone surrogate instead.
  const bool utf8 = code_page == CP_UTF8;
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  // Converts units [0, count) of text (count -1: to its null, included),
  // appending to *out; false when a character had no mapping.
  const auto convert = [code_page, utf8, flags](const wchar_t* text, int count, std::string* out) {
    BOOL used_default = FALSE;
    BOOL* const used = utf8 ? nullptr : &used_default;
    const int size = WideCharToMultiByte(code_page, flags, text, count, nullptr, 0, nullptr, used);
    if (size <= 0) return false;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(code_page, flags, text, count, &bytes[0], size, nullptr, used);
    if (used_default) return false;
    if (count < 0) bytes.pop_back();  // the null
    *out += bytes;
    return true;
  };
  narrow->clear();
  *unmapped = 0;
  if (convert(wide, -1, narrow)) return true;
  // One character at a time, to find the first without a mapping; the
  // others keep their bytes and it becomes "?", for a lossy form.
  narrow->clear();
  for (const wchar_t* p = wide; *p != L'\0';) {
    const bool pair = p[0] >= 0xD800 && p[0] <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF;
    const int units = pair ? 2 : 1;
    if (!convert(p, units, narrow)) {
      if (*unmapped == 0) {
        *unmapped = pair ? 0x10000 + ((static_cast<std::uint32_t>(p[0]) - 0xD800) << 10) +
                               (static_cast<std::uint32_t>(p[1]) - 0xDC00)
                         : static_cast<std::uint32_t>(p[0]);
      }
      *narrow += '?';
    }
    p += units;
  }
  // Whole, the text failed; a character of it must have.
  if (*unmapped == 0) *unmapped = 0xFFFD;
  return false;
}

std::int64_t system_start(std::int64_t now_ticks, std::uint64_t tick_count_ms,
                          std::uint64_t wake_ticks) {
  constexpr std::uint64_t kTicksPerMs = 10 * 1000;
  const std::uint64_t since_boot = tick_count_ms * kTicksPerMs;
  const std::uint64_t since_start = wake_ticks <= since_boot ? since_boot - wake_ticks : since_boot;
  return now_ticks - static_cast<std::int64_t>(since_start);
}

ConsoleEventAction console_event_action(unsigned long event, bool services_session) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return ConsoleEventAction::kEndRun;
    case CTRL_LOGOFF_EVENT:
      // Every console process gets it when any user logs off; only one in
      // the services' session outlives that, and it is not its logoff.
      return services_session ? ConsoleEventAction::kIgnore : ConsoleEventAction::kEndRun;
    default:
      return ConsoleEventAction::kPassOn;
  }
}

Error system_path(const std::string& path, std::wstring* wide, std::size_t limit) {
  wide->clear();
  if (path.empty()) return 0;
  std::wstring given;
  if (!from_code_page(path, &given)) return EILSEQ;
  std::wstring absolute;
  *wide = full_path(given, &absolute) ? path_for_system(given, absolute, limit) : given;
  return 0;
}

bool names_a_device(const std::wstring& path) {
  // A verbatim path is never rewritten into a device's name.
  if (path.compare(0, 4, L"\\\\?\\") == 0) return false;
  std::wstring absolute;
  if (path.compare(0, 4, L"\\\\.\\") == 0) {
    absolute = path;
  } else if (!full_path(path, &absolute)) {
    return false;
  }
  // "\\.\COM1", but not a file in the device namespace ("\\.\C:\FTN").
  return absolute.compare(0, 4, L"\\\\.\\") == 0 &&
         absolute.find_first_of(L"\\/", 4) == std::wstring::npos;
}

FileSystem& host_file_system() {
  static WindowsFileSystem file_system;
  return file_system;
}

}  // namespace platform
}  // namespace corvane

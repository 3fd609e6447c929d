// The Windows file system and input calls, run against the real system
// (or Wine): exclusive creation, publication that never replaces, the
// serial record's lock, and standard input read from a pipe.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/long_path.h"
#include "platform/platform.h"
#include "platform/win32.h"
#include "tests/unit/temp_dir.h"

namespace corvane {
namespace platform {
namespace {

using corvane_test::TempDir;

std::string contents(const std::string& path) {
  std::string data;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) data.append(buffer, got);
    std::fclose(file);
  }
  return data;
}

Handle from_std(DWORD which) { return reinterpret_cast<Handle>(GetStdHandle(which)); }

// Creates path holding data through the seam.
void make_file(const std::string& path, const std::string& data) {
  FileSystem& fs = host_file_system();
  Handle file = kNoHandle;
  ASSERT_EQ(fs.create_exclusive(path, &file), 0) << path;
  ASSERT_EQ(fs.write_all(file, data.data(), data.size()), 0);
  ASSERT_EQ(fs.sync_and_close(file), 0);
}

TEST(WindowsFileSystem, CreatesExclusivelyAndNeverOverAnExistingFile) {
  TempDir dir;
  FileSystem& fs = host_file_system();
  const std::string path = dir.file("0000ABCD.PKT");
  EXPECT_FALSE(fs.exists(path));
  make_file(path, "first");
  EXPECT_TRUE(fs.exists(path));
  EXPECT_TRUE(fs.exists(dir.path()));

  Handle again = kNoHandle;
  EXPECT_EQ(fs.create_exclusive(path, &again), EEXIST);
  EXPECT_EQ(contents(path), "first");

  Handle standard[] = {from_std(STD_INPUT_HANDLE), from_std(STD_OUTPUT_HANDLE),
                       from_std(STD_ERROR_HANDLE)};
  Handle file = kNoHandle;
  ASSERT_EQ(fs.create_exclusive(dir.file("other"), &file), 0);
  for (Handle h : standard) EXPECT_NE(file, h);
  fs.close(file);

  Handle missing = kNoHandle;
  EXPECT_EQ(fs.create_exclusive(dir.file("no such dir\\X.PKT"), &missing), ENOENT);
}

TEST(WindowsFileSystem, WritesLargeDataWhole) {
  TempDir dir;
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  make_file(dir.file("big"), data);
  EXPECT_EQ(contents(dir.file("big")), data);
}

// The interrupt handler removes the temporary file by name while the run
// may still be writing through its handle: the writer must not fail, and
// the name must go once the handle is closed.
TEST(WindowsFileSystem, RemovesAFileThatIsStillOpen) {
  TempDir dir;
  FileSystem& fs = host_file_system();
  const std::string path = dir.file(".0000ABCD.PKT.tmp");
  Handle file = kNoHandle;
  ASSERT_EQ(fs.create_exclusive(path, &file), 0);
  ASSERT_EQ(fs.write_all(file, "abc", 3), 0);
  EXPECT_EQ(fs.remove(path), 0);
  EXPECT_EQ(fs.write_all(file, "def", 3), 0);
  fs.close(file);
  EXPECT_FALSE(fs.exists(path));
  EXPECT_EQ(fs.remove(path), ENOENT);
}

TEST(WindowsFileSystem, PublishesWithoutReplacing) {
  TempDir dir;
  FileSystem& fs = host_file_system();
  const std::string temp = dir.file(".00000001.PKT.tmp");
  const std::string final_path = dir.file("00000001.PKT");
  make_file(temp, "new");
  make_file(final_path, "old");

  Error from_left = -1;
  EXPECT_EQ(fs.publish(temp, final_path, &from_left), EEXIST);
  EXPECT_EQ(contents(final_path), "old");
  EXPECT_EQ(contents(temp), "new");

  // Both separators are accepted in the names.
  std::string backslashed = dir.file("00000002.PKT");
  for (char& c : backslashed) {
    if (c == '/') c = '\\';
  }
  from_left = -1;
  EXPECT_EQ(fs.publish(temp, backslashed, &from_left), 0);
  EXPECT_EQ(from_left, 0);
  EXPECT_FALSE(fs.exists(temp));
  EXPECT_EQ(contents(dir.file("00000002.PKT")), "new");
  EXPECT_EQ(fs.sync_directory(dir.path()), 0);
  EXPECT_EQ(fs.sync_directory(""), 0);
}

// A virus scanner that opens the packet just closed, without sharing it for
// deletion, holds up the move for a moment; the packet is still published.
TEST(WindowsFileSystem, PublishesOnceAnotherOpenerLetsGo) {
  TempDir dir;
  FileSystem& fs = host_file_system();
  const std::string temp = dir.file(".00000003.PKT.tmp");
  const std::string final_path = dir.file("00000003.PKT");
  make_file(temp, "scanned");
  const HANDLE scanner = CreateFileA(temp.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
  std::thread release([scanner] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CloseHandle(scanner);
  });
  Error from_left = -1;
  const Error error = fs.publish(temp, final_path, &from_left);
  release.join();
  EXPECT_EQ(error, 0);
  EXPECT_EQ(from_left, 0);
  EXPECT_FALSE(fs.exists(temp));
  EXPECT_EQ(contents(final_path), "scanned");
}

TEST(WindowsFileSystem, RecordReadsWritesAndTruncates) {
  TempDir dir;
  FileSystem& fs = host_file_system();
  const std::string path = dir.file("corvane.sn");
  Handle record = kNoHandle;
  ASSERT_EQ(fs.open_record(path, &record), 0);
  char buffer[64];
  std::size_t length = 99;
  ASSERT_EQ(fs.read_record(record, buffer, sizeof buffer, &length), 0);
  EXPECT_EQ(length, 0u);
  ASSERT_EQ(fs.write_record(record, "0000ABCD\n", 9), 0);
  ASSERT_EQ(fs.write_record(record, "12\n", 3), 0);
  ASSERT_EQ(fs.read_record(record, buffer, sizeof buffer, &length), 0);
  EXPECT_EQ(std::string(buffer, length), "12\n");
  fs.close(record);
  EXPECT_EQ(contents(path), "12\n");

  Handle directory = kNoHandle;
  EXPECT_EQ(fs.open_record(dir.path(), &directory), EINVAL);
  EXPECT_EQ(fs.open_record("NUL", &directory), EINVAL);
}

// Opening the record takes no lock; one attempt at the lock fails at once
// with EWOULDBLOCK while another opener holds it, and succeeds once that
// opener has closed the record. A synced record keeps what was written.
TEST(WindowsFileSystem, RecordLockIsTriedOnceAndEndsWithClose) {
  TempDir dir;
  FileSystem& fs = host_file_system();
  const std::string path = dir.file("corvane.sn");
  Handle first = kNoHandle, second = kNoHandle;
  ASSERT_EQ(fs.open_record(path, &first), 0);
  ASSERT_EQ(fs.open_record(path, &second), 0);
  ASSERT_EQ(fs.try_lock(first), 0);
  ASSERT_EQ(fs.write_record(first, "1\n", 2), 0);
  ASSERT_EQ(fs.sync(first), 0);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fs.try_lock(second), EWOULDBLOCK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  fs.close(first);
  EXPECT_EQ(fs.try_lock(second), 0);
  char buffer[8];
  std::size_t length = 0;
  ASSERT_EQ(fs.read_record(second, buffer, sizeof buffer, &length), 0);
  EXPECT_EQ(std::string(buffer, length), "1\n");
  fs.close(second);
}

// Sets the last write of path to time, through a handle of its own.
void set_write_time(const std::string& path, const FILETIME& time) {
  const HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &time));
  CloseHandle(file);
}

// What tells a busy lock judged stale from the one found after moving it
// aside: the move keeps the file's volume, index, size and time, also
// while another program holds it open without sharing; a new file with the
// same content and time is another file, and a write in place shows.
TEST(WindowsFileSystem, FileStatusTellsOneFileFromAnotherAcrossARename) {
  TempDir dir;
  FileSystem& fs = host_file_system();
  const std::string lock = dir.file("01c20064.bsy");
  const std::string aside = dir.file(".01c20064.bsy.1234");
  const std::string line = "1234 corvane node1 3f2a9c1e07bd\n";
  make_file(lock, line);
  FILETIME time;
  time.dwHighDateTime = 0x01D00000;  // in 2014
  time.dwLowDateTime = 0x12345670;
  set_write_time(lock, time);
  FileStatus judged;
  ASSERT_EQ(fs.file_status(lock, &judged), 0);
  EXPECT_TRUE(judged.regular);
  EXPECT_FALSE(judged.directory);
  EXPECT_EQ(judged.size, line.size());
  EXPECT_NE(judged.inode, 0u);  // the prefix's drive is NTFS to programs
  const std::int64_t ticks = static_cast<std::int64_t>(
      static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime);
  EXPECT_EQ(judged.modified_ns, (ticks - 116444736000000000) * 100);
  EXPECT_EQ(judged.group, -1);
  EXPECT_EQ(judged.mode, 0u);

  const HANDLE held = CreateFileA(lock.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  FileStatus while_held;
  EXPECT_EQ(fs.file_status(lock, &while_held), 0);
  EXPECT_EQ(while_held.inode, judged.inode);
  CloseHandle(held);

  ASSERT_EQ(fs.rename_replacing(lock, aside), 0);
  FileStatus moved;
  ASSERT_EQ(fs.file_status(aside, &moved), 0);
  EXPECT_EQ(moved.device, judged.device);
  EXPECT_EQ(moved.inode, judged.inode);
  EXPECT_EQ(moved.size, judged.size);
  EXPECT_EQ(moved.modified_ns, judged.modified_ns);

  make_file(lock, line);
  set_write_time(lock, time);
  FileStatus other;
  ASSERT_EQ(fs.file_status(lock, &other), 0);
  EXPECT_EQ(other.device, judged.device);
  EXPECT_NE(other.inode, judged.inode);
  EXPECT_EQ(other.size, judged.size);
  EXPECT_EQ(other.modified_ns, judged.modified_ns);

  Handle file = kNoHandle;
  std::uint64_t length = 0;
  char last = 0;
  ASSERT_EQ(fs.open_for_append(aside, &file, &length, &last), 0);
  ASSERT_EQ(fs.write_all(file, "x", 1), 0);
  fs.close(file);
  FileStatus written;
  ASSERT_EQ(fs.file_status(aside, &written), 0);
  EXPECT_EQ(written.inode, judged.inode);
  EXPECT_EQ(written.size, judged.size + 1);
  EXPECT_NE(written.modified_ns, judged.modified_ns);

  FileStatus directory;
  ASSERT_EQ(fs.file_status(dir.path(), &directory), 0);
  EXPECT_TRUE(directory.directory);
  EXPECT_FALSE(directory.regular);
  FileStatus none;
  EXPECT_EQ(fs.file_status(dir.file("missing.bsy"), &none), ENOENT);
  EXPECT_EQ(fs.file_status(dir.file("missing/01c20064.bsy"), &none), ENOENT);
  EXPECT_EQ(fs.file_status("NUL", &none), EINVAL);
}

// A busy lock's age against the system's start, its content read while
// another program holds it open, and whether the process it names runs.
TEST(WindowsFileSystem, TellsAFileFromBeforeTheStartAndARunningProcess) {
  TempDir dir;
  FileSystem& fs = host_file_system();
  const std::string path = dir.file("01c20064.bsy");
  make_file(path, "4242\r\n");
  std::int64_t since = 0;
  ASSERT_EQ(fs.modified_since_boot(path, &since), 0);
  EXPECT_GE(since, -1) << "a file made now is made since the start";
  {
    const HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    SYSTEMTIME y2k{};
    y2k.wYear = 2000;
    y2k.wMonth = 1;
    y2k.wDay = 1;
    FILETIME old;
    ASSERT_TRUE(SystemTimeToFileTime(&y2k, &old));
    EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &old));
    CloseHandle(file);
  }
  ASSERT_EQ(fs.modified_since_boot(path, &since), 0);
  EXPECT_LT(since, -3600);
  EXPECT_EQ(fs.modified_since_boot(dir.file("missing"), &since), ENOENT);

  // The mailer may hold its lock open for writing.
  Handle writer = kNoHandle;
  ASSERT_EQ(fs.open_record(path, &writer), 0);
  char text[16];
  std::size_t length = 0;
  EXPECT_EQ(fs.read_file_start(path, text, sizeof text, &length), 0);
  EXPECT_EQ(std::string(text, length), "4242\r\n");
  fs.close(writer);
  EXPECT_EQ(fs.read_file_start(dir.file("missing"), text, sizeof text, &length), ENOENT);

  EXPECT_TRUE(fs.process_runs(static_cast<long>(GetCurrentProcessId())));
  for (const long none : {0L, -4L, 0x7FFFFFFCL}) EXPECT_FALSE(fs.process_runs(none)) << none;
}

// With Fast Startup the tick count goes on from the cold boot before it,
// and the boot is a wake from hibernation: the start is the last wake.
TEST(WindowsFileSystem, TheStartIsTheLastWakeWhenThereIsOne) {
  constexpr std::int64_t kSecond = 10 * 1000 * 1000;
  constexpr std::int64_t kNow = 13'400'000'000LL * kSecond;  // FILETIME ticks, in 2025
  constexpr std::uint64_t kThreeDaysMs = 3ull * 24 * 3600 * 1000;
  const std::int64_t cold_boot = kNow - 3 * 24 * 3600 * kSecond;
  const std::uint64_t woke_an_hour_ago = (kThreeDaysMs - 3600 * 1000) * 10 * 1000;
  EXPECT_EQ(system_start(kNow, kThreeDaysMs, 0), cold_boot);
  EXPECT_EQ(system_start(kNow, kThreeDaysMs, woke_an_hour_ago), kNow - 3600 * kSecond);
  // A lock of the run that the shutdown two hours ago ended is from
  // before the start.
  EXPECT_LT(kNow - 2 * 3600 * kSecond, system_start(kNow, kThreeDaysMs, woke_an_hour_ago));
  // A wake that the tick count cannot hold is no wake.
  EXPECT_EQ(system_start(kNow, kThreeDaysMs, kThreeDaysMs * 10 * 1000 + 1), cold_boot);
}

TEST(WindowsHost, ConsoleEventsThatEndTheRun) {
  const struct {
    DWORD event;
    ConsoleEventAction in_a_user_session;
    ConsoleEventAction in_the_services_session;
  } kCases[] = {
      {CTRL_C_EVENT, ConsoleEventAction::kEndRun, ConsoleEventAction::kEndRun},
      {CTRL_BREAK_EVENT, ConsoleEventAction::kEndRun, ConsoleEventAction::kEndRun},
      {CTRL_CLOSE_EVENT, ConsoleEventAction::kEndRun, ConsoleEventAction::kEndRun},
      {CTRL_LOGOFF_EVENT, ConsoleEventAction::kEndRun, ConsoleEventAction::kIgnore},
      {CTRL_SHUTDOWN_EVENT, ConsoleEventAction::kEndRun, ConsoleEventAction::kEndRun},
      {7, ConsoleEventAction::kPassOn, ConsoleEventAction::kPassOn},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.event);
    EXPECT_EQ(console_event_action(c.event, false), c.in_a_user_session);
    EXPECT_EQ(console_event_action(c.event, true), c.in_the_services_session);
  }
}

// What the C runtime reads in TZ as it stands, and what it would take for
// UTC or for a zone with daylight-saving time.
TEST(WindowsHost, TimeZoneValuesTheRuntimeUnderstands) {
  for (const char* tz : {"UTC", "GMT", "MSK-3", "MSK-03", "EST5EDT", "PST8PDT", "IST-05:30",
                         "NPT-05:45:00", "CET-1CEST", "XYZ+12"}) {
    EXPECT_TRUE(runtime_understands_tz(tz)) << tz;
  }
  for (const char* tz : {"Europe/Moscow", "America/New_York", "Moscow", "CEST", "MS", "<+03>-3",
                         "CET-1CEST,M3.5.0,M10.5.0/3", "MSK-3X", "MSK-99", "MSK-", "MSK-3:6",
                         "MSK-3:60", "MSK-123", ":Europe/Moscow", "UTC0 "}) {
    EXPECT_FALSE(runtime_understands_tz(tz)) << tz;
  }
}

// A device is never opened through the seam, and a file on the way to a
// path is "Not a directory", as on POSIX.
TEST(WindowsFileSystem, DevicesAreNeverOpenedAndAFileIsNoDirectory) {
  for (const wchar_t* device : {L"COM1", L"nul", L"LPT2.txt", L"\\\\.\\COM1", L"\\\\.\\C:"}) {
    EXPECT_TRUE(names_a_device(device)) << device;
  }
  for (const wchar_t* file : {L"COM10", L"OUT", L"C:\\FTN\\rec", L"\\\\?\\C:\\FTN\\NUL",
                              L"\\\\.\\C:\\FTN", L"\\\\?\\UNC\\server\\share\\COM1"}) {
    EXPECT_FALSE(names_a_device(file)) << file;
  }
  FileSystem& fs = host_file_system();
  Handle file = kNoHandle;
  EXPECT_EQ(fs.open_record("COM1", &file), EINVAL);
  EXPECT_EQ(fs.create_exclusive("COM2", &file), EINVAL);
  std::uint64_t length = 0;
  char last = 0;
  EXPECT_EQ(fs.open_for_append("LPT1", &file, &length, &last), EINVAL);
  EXPECT_FALSE(fs.is_directory("NUL"));

  TempDir dir;
  make_file(dir.file("plain"), "x");
  EXPECT_EQ(fs.create_exclusive(dir.file("plain\\0000ABCD.PKT"), &file), ENOTDIR);
  EXPECT_EQ(fs.open_record(dir.file("plain\\.corvane-serial"), &file), ENOTDIR);
  EXPECT_EQ(fs.make_directory(dir.file("plain\\OUT.003")), ENOTDIR);
  EXPECT_EQ(fs.create_exclusive(dir.file("none\\0000ABCD.PKT"), &file), ENOENT);
}

// A directory of 248 to 259 characters, which CreateDirectoryW() takes
// only with the long-path prefix, and a file in it.
TEST(WindowsFileSystem, MakesDirectoriesUpToTheLongPathLimit) {
  TempDir dir;
  FileSystem& fs = host_file_system();
  std::wstring root;
  ASSERT_EQ(system_path(dir.path(), &root), 0);
  ASSERT_LT(root.size(), 200u);
  for (const std::size_t length : {std::size_t{248}, std::size_t{255}, std::size_t{259}}) {
    SCOPED_TRACE(length);
    const std::string path = dir.path() + "\\" + std::string(length - root.size() - 1, 'z');
    ASSERT_EQ(path.size(), length);
    ASSERT_EQ(fs.make_directory(path), 0);
    EXPECT_TRUE(fs.is_directory(path));
    make_file(path + "\\01c20064.flo", "^x\r\n");
    EXPECT_EQ(fs.make_directory(path), EEXIST);
  }
}

// At a console the diagnostics are shown by their characters: the bytes
// of a Russian Windows' ANSI code page (1251) read right whatever the
// console's code page, and each line ends in CR LF.
TEST(WindowsHost, ConsoleTextIsShownByItsCharacters) {
  EXPECT_EQ(console_text("Subj: \xCF\xEE\xF7\xF2\xE0\n", 1251),
            L"Subj: \u041F\u043E\u0447\u0442\u0430\r\n");
  EXPECT_EQ(console_text("C:\\FTN\\\x83\x5C\\\n\n", 932), L"C:\\FTN\\\u30BD\\\r\n\r\n");
  EXPECT_EQ(console_text("", 1252), L"");
}

// A piece given in UTF-8 is shown from that; the others from the code page.
TEST(WindowsHost, ConsoleTextOfPiecesTakesEachFromItsOwnForm) {
  const std::vector<ShownPiece> text = {{"Subj: ", std::nullopt},
                                        {"\x8F\xAE", std::string("\xD0\x9F\xD0\xBE")},
                                        {"\n\xCF\n", std::nullopt}};
  EXPECT_EQ(console_text(text, 1251), L"Subj: \u041F\u043E\r\n\u041F\r\n");
  EXPECT_EQ(console_text(std::vector<ShownPiece>{}, 1251), L"");
}

// Reads a pipe whose writer sends data and an empty write, then closes.
TEST(WindowsInput, ReadsAPipeToItsEnd) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  std::thread writer([write_end] {
    DWORD written = 0;
    WriteFile(write_end, "line one\r\n\x1a", 11, &written, nullptr);
    Sleep(50);
    WriteFile(write_end, "tail", 4, &written, nullptr);
    CloseHandle(write_end);
  });
  std::string got;
  char buffer[5];
  Error error = 0;
  long count;
  while ((count = read_input(reinterpret_cast<Handle>(read_end), buffer, sizeof buffer, &error)) >
         0) {
    got.append(buffer, static_cast<std::size_t>(count));
  }
  writer.join();
  CloseHandle(read_end);
  EXPECT_EQ(count, 0);
  // Bytes as sent: no CR LF translation, no end at 0x1A.
  EXPECT_EQ(got, "line one\r\n\x1atail");
}

// A console, played through the seam. A line that starts with Ctrl-Z is
// read into the buffer and reported as 0 bytes (Windows), or as its bytes
// (Wine); Ctrl-C ends the read with 0 bytes and nothing in the buffer, the
// handler running later or never. Only the Ctrl-Z ends the body.
TEST(WindowsInput, AnEmptyConsoleReadThatCtrlCCausedIsNoEnd) {
  const struct {
    const char* name;
    bool console;
    InputRead read;       // the second read, after "typed"
    const char* written;  // what it puts in the buffer
    long result;          // of the second read_input_through()
    bool interrupted;
  } kCases[] = {
      {"Ctrl-Z and Enter", true, {true, 0, 0}, "\x1a\r\n", 0, false},
      {"Ctrl-Z and Enter, as Wine reads it", true, {true, 3, 0}, "\x1a\r\n", 3, false},
      {"Ctrl-C", true, {true, 0, 0}, "", -1, true},
      {"Ctrl-C, aborted", true, {true, 0, ERROR_OPERATION_ABORTED}, "", -1, true},
      {"Ctrl-C, the read fails", true, {false, 0, ERROR_OPERATION_ABORTED}, "", -1, true},
      {"the console closed", true, {false, 0, ERROR_BROKEN_PIPE}, "", -1, true},
      // A pipe's or a file's end is the end, whatever the buffer holds.
      {"pipe", false, {false, 0, ERROR_BROKEN_PIPE}, "", 0, false},
      {"file", false, {true, 0, 0}, "", 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    InputCalls calls;
    calls.console = c.console;
    calls.read = [&](char* buffer, unsigned long size) {
      EXPECT_GE(size, 5u);
      if (++reads > 2) ADD_FAILURE() << "read again";
      if (reads == 1) {
        std::memcpy(buffer, "\x1atyped", 6);
        return InputRead{true, 6, 0};
      }
      std::memcpy(buffer, c.written, std::strlen(c.written));
      return c.read;
    };
    char buffer[64];
    Error error = 0;
    bool interrupted = true;
    // A Ctrl-Z left in the buffer by the read before is not taken for one.
    EXPECT_EQ(read_input_through(calls, buffer, sizeof buffer, &error, &interrupted), 6);
    EXPECT_FALSE(interrupted);
    EXPECT_EQ(read_input_through(calls, buffer, sizeof buffer, &error, &interrupted), c.result);
    EXPECT_EQ(interrupted, c.interrupted);
    if (c.interrupted) {
      EXPECT_EQ(error, EINTR);
    }
  }
}

TEST(WindowsInput, ReportsABadHandle) {
  char buffer[4];
  Error error = 0;
  EXPECT_EQ(read_input(kNoHandle, buffer, sizeof buffer, &error), -1);
  EXPECT_EQ(error, EBADF);
}

// The arguments as wmain gets them, converted to a code page without
// best fit: a look-alike would change what the run posts.
TEST(WindowsArguments, ConvertedWithoutLookAlikes) {
  const struct {
    const char* name;
    unsigned code_page;
    std::wstring wide;
    bool converted;
    std::string narrow;      // the whole argument, or its lossy form
    std::uint32_t unmapped;  // when not converted
  } kCases[] = {
      {"ASCII", 1252, L"-SWeekly report", true, "-SWeekly report", 0},
      {"empty", 1252, L"", true, "", 0},
      {"Latin-1 letter", 1252, L"-SCaf\u00E9", true, "-SCaf\xE9", 0},
      {"curly quote of 1252", 1252, L"-S\u201Cx\u201D", true, "-S\x93x\x94", 0},
      // Best fit would give '"', which could split the argument.
      {"full-width quote", 1252, L"-SX\uFF02 -AECHO", false, "-SX? -AECHO", 0xFF02},
      {"best fit A", 1252, L"-S\u0100bc", false, "-S?bc", 0x100},
      {"first of two", 1252, L"\u0101\uFF02", false, "??", 0x101},
      {"outside the BMP", 1252, L"-S\U0001F600", false, "-S?", 0x1F600},
      {"lone surrogate", 1252, L"-S\xD800x", false, "-S?x", 0xD800},
      {"the default char itself", 1252, L"-S?", true, "-S?", 0},
      {"CP866", 866, L"-S\u041F\u0440\u0438", true, "-S\x8F\xE0\xA8", 0},
      {"CP866 lacks it", 866, L"-S\u00E9", false, "-S?", 0xE9},
      {"Shift-JIS has it", 932, L"-S\uFF02", true, "-S\xFA\x57", 0},
      {"UTF-8", CP_UTF8, L"-SX\uFF02\U0001F600", true, "-SX\xEF\xBC\x82\xF0\x9F\x98\x80", 0},
      {"UTF-8, lone surrogate", CP_UTF8, L"-S\xDC00", false, "-S?", 0xDC00},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string narrow = "stale";
    std::uint32_t unmapped = 1;
    EXPECT_EQ(narrow_argument(c.wide.c_str(), c.code_page, &narrow, &unmapped), c.converted);
    EXPECT_EQ(narrow, c.narrow);
    if (!c.converted) {
      EXPECT_EQ(unmapped, c.unmapped);
    }
  }
}

// A path longer than MAX_PATH goes to the system absolute and with the
// "\\?\" prefix; a short one as it is.
TEST(WindowsPaths, LongPathsGetTheVerbatimPrefix) {
  std::wstring wide;
  ASSERT_EQ(system_path("OUT\\N.PKT", &wide), 0);
  EXPECT_EQ(wide, L"OUT\\N.PKT");

  const std::string deep = "C:\\" + std::string(300, 'd');
  ASSERT_EQ(system_path(deep, &wide), 0);
  EXPECT_EQ(wide, L"\\\\?\\C:\\" + std::wstring(300, L'd'));
  ASSERT_EQ(system_path("C:/FTN/../" + std::string(300, 'd') + "/x", &wide), 0);
  EXPECT_EQ(wide, L"\\\\?\\C:\\" + std::wstring(300, L'd') + L"\\x");
  ASSERT_EQ(system_path("\\\\server\\share\\" + std::string(300, 'd'), &wide), 0);
  EXPECT_EQ(wide, L"\\\\?\\UNC\\server\\share\\" + std::wstring(300, L'd'));

  // A relative name that is long only once the current directory is put
  // in front of it.
  wchar_t current[1024];
  const DWORD length = GetCurrentDirectoryW(1024, current);
  ASSERT_GT(length, 0u);
  const std::string relative(kMaxPlainPath - 1, 'r');
  ASSERT_EQ(system_path(relative, &wide), 0);
  EXPECT_EQ(wide.compare(0, 4, L"\\\\?\\"), 0) << std::string(wide.begin(), wide.end());
  EXPECT_EQ(wide.size(), 4 + length + (current[length - 1] == L'\\' ? 0 : 1) + relative.size());

  // Names are text in the ANSI code page (1252 here).
  EXPECT_EQ(system_path("\xE9t\xE9", &wide), 0);
  EXPECT_EQ(wide, L"\u00E9t\u00E9");
}

// Every file call of a run in a packet directory of 300 characters.
TEST(WindowsPaths, EveryFileCallWorksBeyondMaxPath) {
  TempDir dir;
  FileSystem& fs = host_file_system();
  std::string deep = dir.path();
  while (deep.size() < 300) {
    deep += "\\" + std::string(40, 'd');
    std::wstring wide;
    ASSERT_EQ(system_path(deep, &wide), 0);
    ASSERT_TRUE(CreateDirectoryW(wide.c_str(), nullptr)) << deep;
  }
  const std::string temp = deep + "\\.6B2D16F8.PKT.tmp";
  const std::string final_path = deep + "\\6B2D16F8.PKT";
  ASSERT_GT(final_path.size(), static_cast<std::size_t>(MAX_PATH));
  make_file(temp, "long");
  EXPECT_TRUE(fs.exists(temp));
  Error from_left = -1;
  ASSERT_EQ(fs.publish(temp, final_path, &from_left), 0);
  EXPECT_EQ(from_left, 0);
  EXPECT_FALSE(fs.exists(temp));
  EXPECT_TRUE(fs.exists(final_path));
  EXPECT_EQ(fs.sync_directory(deep), 0);

  Handle record = kNoHandle;
  ASSERT_EQ(fs.open_record(deep + "\\.corvane-serial", &record), 0);
  ASSERT_EQ(fs.write_record(record, "6B2D16F8\n", 9), 0);
  fs.close(record);

  Handle input = kNoHandle;
  ASSERT_EQ(open_input(final_path, &input), 0);
  char buffer[16];
  Error error = 0;
  EXPECT_EQ(read_input(input, buffer, sizeof buffer, &error), 4);
  EXPECT_EQ(std::string(buffer, 4), "long");
  close_input(input);
  EXPECT_EQ(fs.remove(final_path), 0);
  EXPECT_FALSE(fs.exists(final_path));
}

TEST(WindowsPaths, InputFilesOpenOnlyWhenTheyExist) {
  TempDir dir;
  make_file(dir.file("post.rsp"), "-SHi\r\n");
  Handle input = kNoHandle;
  ASSERT_EQ(open_input(dir.file("post.rsp"), &input), 0);
  // Shared with other readers and writers, as the C runtime shares it.
  FileSystem& fs = host_file_system();
  Handle writer = kNoHandle;
  EXPECT_EQ(fs.open_record(dir.file("post.rsp"), &writer), 0);
  fs.close(writer);
  close_input(input);
  EXPECT_EQ(open_input(dir.file("missing.rsp"), &input), ENOENT);
  EXPECT_EQ(open_input(dir.path(), &input), EACCES);
}

// The directory's flush after a publish, in each form a packet directory
// takes; a directory the system will not flush counts as done.
TEST(WindowsFileSystem, SyncsTheDirectoryInEveryForm) {
  TempDir dir;
  FileSystem& fs = host_file_system();
  std::string backslashed = dir.path();
  for (char& c : backslashed) {
    if (c == '/') c = '\\';
  }
  for (const std::string& directory :
       {dir.path(), backslashed, "\\\\?\\" + backslashed, std::string(""), std::string("."),
        backslashed.substr(0, 2), backslashed.substr(0, 3)}) {
    SCOPED_TRACE(directory);
    EXPECT_EQ(fs.sync_directory(directory), 0);
  }
}

TEST(WindowsHost, RulesAndLocalTime) {
  const HostRules& rules = host_rules();
  EXPECT_STREQ(rules.option_chars, "-/");
  EXPECT_STREQ(rules.separators, "\\/");
  EXPECT_EQ(rules.separator, '\\');
  EXPECT_TRUE(rules.drive_letters);
  EXPECT_TRUE(rules.device_names);

  _putenv("TZ=UTC0");
  _tzset();
  std::tm local{};
  ASSERT_TRUE(local_time(1782200000, &local));  // 2026-06-23 07:33:20 UTC
  EXPECT_EQ(local.tm_year, 126);
  EXPECT_EQ(local.tm_mon, 5);
  EXPECT_EQ(local.tm_mday, 23);
  EXPECT_EQ(local.tm_hour, 7);
  EXPECT_EQ(local.tm_min, 33);
  EXPECT_EQ(local.tm_sec, 20);
  EXPECT_EQ(error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(error_text(ELOOP), "Too many levels of symbolic links");
}

}  // namespace
}  // namespace platform
}  // namespace corvane

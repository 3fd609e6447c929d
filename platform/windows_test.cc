// The Windows file system and input calls, run against the real system
// (or Wine): exclusive creation, publication that never replaces, the
// serial record's lock, and standard input read from a pipe.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/platform.h"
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

// The interrupt handler removes the temporary file while the run still
// holds it open; the name must go once the handle is closed.
TEST(WindowsFileSystem, RemovesAFileThatIsStillOpen) {
  TempDir dir;
  FileSystem& fs = host_file_system();
  const std::string path = dir.file(".0000ABCD.PKT.tmp");
  Handle file = kNoHandle;
  ASSERT_EQ(fs.create_exclusive(path, &file), 0);
  ASSERT_EQ(fs.write_all(file, "abc", 3), 0);
  EXPECT_EQ(fs.remove(path), 0);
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

TEST(WindowsInput, ReportsABadHandle) {
  char buffer[4];
  Error error = 0;
  EXPECT_EQ(read_input(kNoHandle, buffer, sizeof buffer, &error), -1);
  EXPECT_EQ(error, EBADF);
}

TEST(WindowsHost, RulesAndLocalTime) {
  const HostRules& rules = host_rules();
  EXPECT_STREQ(rules.option_chars, "-/");
  EXPECT_STREQ(rules.separators, "\\/");
  EXPECT_EQ(rules.separator, '\\');
  EXPECT_TRUE(rules.drive_letters);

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

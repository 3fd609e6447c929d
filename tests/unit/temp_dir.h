// A fresh directory for the files of one unit test, under the system's
// temporary directory (TMPDIR on POSIX, TEMP on Windows), removed with its
// contents on destruction. Portable: the unit tests also run on Windows.
#ifndef TESTS_UNIT_TEMP_DIR_H_
#define TESTS_UNIT_TEMP_DIR_H_

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace corvane_test {

class TempDir {
 public:
  TempDir() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device seed;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::filesystem::path candidate = base / ("corvane." + std::to_string(seed()));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) {
        path_ = candidate.string();
        return;
      }
    }
    throw std::runtime_error("cannot create a temporary directory");
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of name in the directory, joined with "/", which Windows
  // accepts too.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace corvane_test

#endif  // TESTS_UNIT_TEMP_DIR_H_

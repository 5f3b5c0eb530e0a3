// Test helpers: a temporary data folder that removes itself.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace kestov::testing_support {

// Creates an empty folder on construction and deletes it with its contents on destruction, so an
// instance must outlive every use of its paths.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    // The pid separates processes, the counter instances within one: pid 42 gets kestov-test-42-0,
    // then kestov-test-42-1.
    path_ = std::filesystem::temp_directory_path() /
            ("kestov-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // A reused pid can meet a folder left by a run that ended before its destructor.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // Takes the removal's error, which thrown from a destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace kestov::testing_support

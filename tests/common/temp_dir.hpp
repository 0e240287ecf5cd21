// Files for tests: a private temporary folder that goes with its owner, and
// whole-file reads and writes that say nothing when they fail (the test's
// own checks do).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tw::test {

// A fresh folder "/tmp/{stem}-XXXXXX", removed with all it holds (also when
// a test narrowed its permissions) when the object is destroyed.
class TempDir {
 public:
  explicit TempDir(std::string_view stem = "tw-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }
  // Writes `text` to `relative` below the folder, making its parents; the
  // file's path.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view text) const;
  // The same, as a program (mode 0755): a fake of a program the code runs.
  std::filesystem::path write_program(const std::filesystem::path& relative,
                                      std::string_view script) const;

 private:
  std::filesystem::path path_;
};

// The file's bytes; "" when it cannot be read.
std::string read_text(const std::filesystem::path& path);
// Replaces the file with `text`.
void write_text(const std::filesystem::path& path, std::string_view text);

}  // namespace tw::test

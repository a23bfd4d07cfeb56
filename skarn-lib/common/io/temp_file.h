#pragma once

#include <filesystem>
#include <string_view>

#include "skarn-lib/common/result.h"

namespace skarn::io {

// A file created beside its final place and renamed over it once complete,
// so a reader never opens a half-written file. Removed when dropped unless
// it was committed.
class TempFile {
 public:
  static Result<TempFile> create_beside(const std::filesystem::path& target);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  Result<void> write(std::string_view data);
  // Flushes and renames over the target; the file is then no longer ours.
  Result<void> commit(const std::filesystem::path& target);

 private:
  TempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_;
};

// Replaces `target` with `data` through a TempFile (parent directories are
// created when missing).
Result<void> replace_file(const std::filesystem::path& target, std::string_view data);

}  // namespace skarn::io

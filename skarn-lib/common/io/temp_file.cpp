/*
 * Writes a file under a temporary name in the target's directory and then renames it into place.
 * The calls run create_beside(), write() as often as needed, then commit(). replace_file()
 * performs the whole sequence. Until commit() succeeds the object owns both descriptor and path,
 * and its destructor releases them.
 */
#include "skarn-lib/common/io/temp_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <utility>

namespace skarn::io {

namespace fs = std::filesystem;

Result<TempFile> TempFile::create_beside(const fs::path& target) {
  fs::path dir = target.parent_path();
  std::error_code ec;
  // A bare file name has no parent, so the current directory is used. An absolute path keeps
  // pointing at the same file if the process later changes directory.
  if (dir.empty()) dir = fs::current_path(ec);
  if (dir.is_relative()) dir = fs::absolute(dir, ec);
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 65536; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += kAlphabet[rng() % kAlphabet.size()];
    fs::path path = dir / name;
    // O_EXCL refuses an existing name, so another file is never opened or truncated. EEXIST leads
    // to a new random name; other errors end the search.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return TempFile(std::move(path), fd);
    if (errno != EEXIST) return SkarnError::io_errno(errno, fmt::format("failed to create {}", path.string()));
  }
  return SkarnError::other("too many temporary files exist");
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
  // A moved-from path has an unspecified value. Clearing it keeps the old object's destructor from
  // deleting the file.
  other.path_.clear();
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

Result<void> TempFile::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so the same data is tried
      // again.
      if (errno == EINTR) continue;
      return SkarnError::io_errno(errno, fmt::format("failed to write {}", path_.string()));
    }
    // write() may accept fewer bytes than offered; the loop continues with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> TempFile::commit(const fs::path& target) {
  // Contents are synced before the rename, so the target's name isn't switched to data still
  // waiting to be written out.
  if (::fsync(fd_) != 0) return SkarnError::io_errno(errno, fmt::format("failed to sync {}", path_.string()));
  ::close(std::exchange(fd_, -1));
  std::error_code ec;
  fs::rename(path_, target, ec);
  if (ec) return SkarnError::io(ec, fmt::format("failed to move download to {}: {}", target.string(), ec.message()));
  // An empty path tells the destructor there is nothing to remove. If the rename failed, the path
  // is still set and the temporary file is deleted.
  path_.clear();
  return {};
}

Result<void> replace_file(const fs::path& target, std::string_view data) {
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return SkarnError::io(ec, fmt::format("failed to create {}: {}", target.parent_path().string(), ec.message()));
  }
  SKARN_TRY(TempFile temp, TempFile::create_beside(target));
  // On failure `temp` is destroyed here, which removes the partial file and leaves the target
  // untouched.
  SKARN_TRY_VOID(temp.write(data));
  return temp.commit(target);
}

}  // namespace skarn::io

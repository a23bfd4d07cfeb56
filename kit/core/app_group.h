#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "kit/core/bytes.h"
#include "kit/core/error.h"

namespace kit {

// The application-group root: the one directory under which every file of
// the application and its providers lives. Opening it is guarded so that no
// store and no clean-up can ever write into, or empty, a directory that is
// not ours: the root must be a real directory of this user carrying the
// application's marker file, or an empty or missing one that then gets it.
class AppGroupRoot {
 public:
  static constexpr std::string_view kMarkerName = ".corvane-app-group";

  // Opens (creating when missing) the root at `path`, mode 0700. Fails with
  // "guardRefused" for a shared, foreign or non-directory path.
  static Result<AppGroupRoot> open(const std::filesystem::path& path);
  // Whether open() refused `path` only because it is a folder of this user
  // that holds files and no marker: one the user may know as the
  // application's (a copy, a folder made by hand) and choose to use.
  static bool holds_unmarked_files(const std::filesystem::path& path);
  // Marks such a folder as the application's and opens it; its files stay.
  // Refuses whatever open() refuses for any other reason.
  static Result<AppGroupRoot> adopt(const std::filesystem::path& path);
  // Renames what is at `path` to the first free sibling "<name>.moved-N"
  // and answers that path; open() then starts an empty folder at `path`.
  // Nothing is deleted.
  static Result<std::filesystem::path> move_aside(const std::filesystem::path& path);
  // $XDG_DATA_HOME/corvane/group (or ~/.local/share/corvane/group).
  static Result<std::filesystem::path> standard_path();

  const std::filesystem::path& path() const { return path_; }

  // The absolute path of a relative name; refuses absolute names, "..",
  // and empty components ("invalidPath").
  Result<std::filesystem::path> resolve(std::string_view relative) const;

  // Writes the file atomically (temporary file, fsync, rename), mode 0600,
  // creating its directories with mode 0700.
  Result<void> write_file(std::string_view relative, ByteView bytes) const;
  // The file's bytes, or none when it does not exist.
  Result<std::optional<Bytes>> read_file(std::string_view relative) const;
  Result<void> remove_file(std::string_view relative) const;
  // Every name directly inside a relative directory (none when missing).
  Result<std::vector<std::string>> list(std::string_view relative_dir) const;
  // Deletes every entry of the root except its marker, after checking the
  // marker once more.
  Result<void> remove_all_contents() const;

  bool operator==(const AppGroupRoot&) const = default;

 private:
  explicit AppGroupRoot(std::filesystem::path path) : path_(std::move(path)) {}
  static Result<AppGroupRoot> open_marking(const std::filesystem::path& path, bool adoptUnmarked);
  Result<void> check_guard() const;

  std::filesystem::path path_;
};

// Writes a whole file atomically with the given mode (used by the root and
// by the key-file fallback).
Result<void> write_file_atomically(const std::filesystem::path& path, ByteView bytes, unsigned mode);

}  // namespace kit

#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Test support: builds zip and tar.gz archives in memory with any entry
// names and kinds, including the hostile ones the extractors must refuse.
namespace skarn::dashboard::testing {

struct ArchiveEntry {
  enum class Kind { File, Directory, Symlink, Hardlink };
  std::string name;
  std::string content;  // file data, or the link target
  Kind kind = Kind::File;
};

std::vector<uint8_t> build_zip(const std::vector<ArchiveEntry>& entries);
std::vector<uint8_t> build_tar_gz(const std::vector<ArchiveEntry>& entries);

}  // namespace skarn::dashboard::testing

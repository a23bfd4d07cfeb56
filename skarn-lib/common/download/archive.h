#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "skarn-lib/common/result.h"

// Unpacking of dashboard archives. Both extractors write under the
// destination only: an entry whose path is absolute, carries a drive or
// network prefix, or would climb out of the destination (also after the
// common root directory is stripped) is skipped with a warning, and so is
// every symbolic or hard link entry.
namespace skarn::dashboard {

// Bounds on what one archive may unpack to, so that a hostile or broken
// archive cannot fill the disk; generous for any real dashboard.
struct ExtractLimits {
  uint64_t max_bytes = uint64_t{512} << 20;  // file contents, all entries together
  size_t max_entries = 100'000;             // entries of every kind, skipped ones too
};

// True exactly when the bytes begin with the zip local-header magic "PK\3\4".
bool is_zip_archive(std::span<const uint8_t> bytes);

// Errors: "zip open failed: {}", "zip entry failed: {}", "zip archive too
// large: more than {} entries" or "... more than {} bytes unpacked", or the
// I/O error of writing a directory or file. On any error every file and
// directory the call created is removed again.
Result<void> extract_zip(std::span<const uint8_t> bytes, const std::filesystem::path& destination,
                         const ExtractLimits& limits = {});

// Errors: "tgz open failed: {}", "tgz entry path: {}", "tgz entry failed: {}",
// "tgz archive too large: ..." as for zip, or the I/O error of writing a
// directory or file; cleaned up as for zip.
Result<void> extract_tar_gz(std::span<const uint8_t> bytes, const std::filesystem::path& destination,
                            const ExtractLimits& limits = {});

}  // namespace skarn::dashboard

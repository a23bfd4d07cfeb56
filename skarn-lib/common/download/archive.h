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

// True exactly when the bytes begin with the zip local-header magic "PK\3\4".
bool is_zip_archive(std::span<const uint8_t> bytes);

// Errors: "zip open failed: {}", "zip entry failed: {}" or the I/O error of
// writing a directory or file.
Result<void> extract_zip(std::span<const uint8_t> bytes, const std::filesystem::path& destination);

// Errors: "tgz open failed: {}", "tgz entry path: {}", "tgz entry failed: {}"
// or the I/O error of writing a directory or file.
Result<void> extract_tar_gz(std::span<const uint8_t> bytes, const std::filesystem::path& destination);

}  // namespace skarn::dashboard

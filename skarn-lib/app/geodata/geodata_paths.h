#pragma once

#include <filesystem>
#include <string_view>

#include "skarn-lib/common/result.h"

namespace skarn::geodata {

// True when the download address contains "force=true" anywhere.
bool wants_forced_download(std::string_view address);

// True when a status query on the path succeeds (any kind of entry).
bool path_exists(const std::filesystem::path& path);

// Places a file or directory named by the profile under the runtime
// directory. Relative names that climb out of it and absolute names outside
// it are refused with InvalidConfig "path `{}` is outside the runtime directory".
Result<std::filesystem::path> runtime_file(const std::filesystem::path& runtime_dir, std::string_view name);

// True when `path` lies lexically inside `dir` (after resolving "." and "..").
bool is_inside(const std::filesystem::path& dir, const std::filesystem::path& path);

}  // namespace skarn::geodata

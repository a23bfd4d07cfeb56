#pragma once

#include <filesystem>
#include <fstream>
#include <optional>

#include "kit/core/bytes.h"

namespace app {

// The whole file in one read; none when it cannot be opened or read.
inline std::optional<kit::Bytes> read_file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const auto size = in.tellg();
  if (size < 0) return std::nullopt;
  kit::Bytes bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!bytes.empty() && !in.read(reinterpret_cast<char*>(bytes.data()), size)) return std::nullopt;
  return bytes;
}

}  // namespace app

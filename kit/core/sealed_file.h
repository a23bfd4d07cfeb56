#pragma once

#include <optional>
#include <string_view>

#include "kit/core/app_group.h"

namespace kit {

// A file under the root whose bytes are sealed under a 32-byte key:
// "CVSF", version 1, then nonce, ciphertext and tag. The file's relative
// name is authenticated, so one sealed file cannot stand in for another.
Result<void> write_sealed_file(const AppGroupRoot& root, std::string_view relative, ByteView key,
                               ByteView plaintext);
// None when the file does not exist; "decryptionFailed" or "malformed" for a
// file that is not ours or not for this key.
Result<std::optional<Bytes>> read_sealed_file(const AppGroupRoot& root, std::string_view relative, ByteView key);

}  // namespace kit

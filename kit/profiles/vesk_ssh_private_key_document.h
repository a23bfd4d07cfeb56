#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kit/core/bytes.h"
#include "kit/core/error.h"

namespace kit {

// An SSH node's private key as the user picks it from a file. The engine
// signs in with OpenSSH-format keys ("-----BEGIN OPENSSH PRIVATE KEY-----"),
// plain or encrypted with a passphrase; other forms are refused here with a
// sentence that says what to do, so a wrong file never reaches a connect.
// Errors carry the code "invalidPrivateKey" and never quote the key.
struct VeskSSHPrivateKeyDocument {
  // Larger files are not keys (an OpenSSH key of the largest kind is a few
  // kilobytes).
  static constexpr std::size_t kMaximumBytes = 64 * 1024;

  // The key text to store: the armoured block alone, with line feeds and a
  // final one, whatever the file had around it.
  static Result<std::string> decode(ByteView data);

  struct Inspection {
    std::string keyType;  // "ssh-ed25519", "ecdsa-sha2-nistp256", ...
    bool isEncrypted = false;
  };
  // Reads a stored key text, as `decode` returns it.
  static Result<Inspection> inspect(std::string_view text);
};

}  // namespace kit

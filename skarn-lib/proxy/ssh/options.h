#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/common/encoding/totp.h"
#include "skarn-lib/proxy/transport/handler_common_options.h"

namespace skarn::proxy::ssh {

enum class HostKeyAlgorithm { Ed25519, EcdsaP256, EcdsaP384, EcdsaP521 };

struct CommonOpts {
  std::string name;
  std::string server;
  uint16_t port = 0;
  HandlerCommonOptions common;
};

struct HandlerOptions {
  CommonOpts common_opts;
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::optional<std::string> private_key_passphrase;
  std::optional<std::vector<std::string>> host_key;
  std::optional<std::vector<HostKeyAlgorithm>> host_key_algorithms;
  // Answers keyboard-interactive prompts for a one-time code.
  std::optional<encoding::Totp> totp;
};

}  // namespace skarn::proxy::ssh

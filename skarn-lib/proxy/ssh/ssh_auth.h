#pragma once

#include <libssh/libssh.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/common/encoding/totp.h"
#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/ssh/options.h"

// User authentication on an SSH connection whose key exchange is done:
// "none" first, then whichever configured method the server still accepts
// (public key, password, keyboard-interactive answered with the password
// or a one-time code), each kind at most once.
namespace skarn::proxy::ssh {

namespace asio = boost::asio;

class SshConnection;

using SshKey = std::shared_ptr<std::remove_pointer_t<ssh_key>>;

// The inline OpenSSH private key of the options, decrypted with the
// passphrase. Costly for an encrypted key (bcrypt): call it off the loop.
Result<SshKey> load_private_key(const std::optional<std::string>& text,
                                    const std::optional<std::string>& passphrase);

// The responses to one keyboard-interactive information request, one per
// prompt: the password for the first prompt holding "Password: ", else the
// one-time code for the first holding "Verification code: "; every other
// response is empty, and so is that one when nothing is configured for it.
std::vector<std::string> keyboard_interactive_answers(const std::vector<std::string>& prompts,
                                                      const std::optional<std::string>& password,
                                                      const std::optional<encoding::Totp>& totp,
                                                      std::uint64_t unix_seconds);

enum class AuthMethod { None, Password, PublicKey, KeyboardInteractive };
inline constexpr int kMaxKeyboardInteractiveRounds = 5;

// The method's name on the wire ("none", "password", ...).
std::string_view auth_method_name(AuthMethod m);

// The method to try after a failure: the first of publickey, password and
// keyboard-interactive (OpenSSH's own order, standing in for the order of
// the server's list) that the server accepts, `offered` holds and `tried`
// does not.
std::optional<AuthMethod> next_auth_method(const std::function<bool(AuthMethod)>& accepted,
                                           const std::set<AuthMethod>& offered, const std::set<AuthMethod>& tried);

struct Credentials {
  std::optional<std::string> password;
  std::optional<encoding::Totp> totp;
  // Null when no key is configured or it could not be loaded.
  SshKey key;
};

// Runs the methods in turn until one succeeds. The error is the last
// method's failure or libssh's error.
asio::awaitable<Result<void>> authenticate(SshConnection& conn, const Credentials& credentials);

}  // namespace skarn::proxy::ssh

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "skarn-lib/proxy/testing/test_peers.h"

// OpenSSH's sshd as a test peer: its own host keys, configuration and PAM
// stack, on a free loopback port. sshd reads its PAM stack from the fixed
// service file /etc/pam.d/sshd; it runs in a private mount namespace where
// a test file is bound over that one, so the machine's configuration is
// never touched. Needs root (PAM, the namespace).
namespace skarn::proxy::ssh::testing {

struct SshdOptions {
  // The password the PAM stack accepts for root (password and
  // keyboard-interactive methods).
  std::string password = "s3cret";
  bool password_method = true;
  bool keyboard_interactive = true;
  bool public_key = true;
  // With an empty password: "none" logs in (the PAM stack takes "").
  bool permit_empty_passwords = false;
  // Base32 secret: google-authenticator asks "Verification code: " after
  // the password.
  std::optional<std::string> totp_secret;
  // Lines of root's authorized_keys.
  std::string authorized_keys;
  // sshd's Ciphers and RekeyLimit lines when set (e.g. "aes128-ctr", "1M").
  std::optional<std::string> ciphers;
  std::optional<std::string> rekey_limit;
};

struct Sshd {
  proxy::testing::TempDir dir;
  std::uint16_t port = 0;
  // The host keys' public lines as ssh-keygen wrote them (with a comment).
  std::string ed25519_pub;
  std::string ecdsa_pub;
  proxy::testing::ChildProcess process;

  // None with the reason in `why` when sshd cannot run here.
  static std::optional<Sshd> start(const SshdOptions& options, std::string& why);
};

// A fresh OpenSSH key pair of `type` ("ed25519", "ecdsa"), encrypted when
// `passphrase` is not empty: the private key text and the public line.
struct KeyPair {
  std::string private_key;
  std::string public_line;
};
std::optional<KeyPair> generate_key(const std::string& type, const std::string& passphrase);

}  // namespace skarn::proxy::ssh::testing

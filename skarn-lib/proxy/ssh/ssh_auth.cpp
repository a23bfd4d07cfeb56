#include "skarn-lib/proxy/ssh/ssh_auth.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstring>
#include <set>

#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/ssh/ssh_connection.h"

namespace skarn::proxy::ssh {

namespace {

constexpr const char* kSshAuthLog = "skarn::proxy::ssh";
constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};

// The cipher an OpenSSH private key is encrypted with ("none" when plain).
Result<std::string> key_cipher(std::string_view body_base64) {
  std::string compact;
  for (char c : body_base64) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact.push_back(c);
  }
  auto bytes = encoding::decode_base64(compact);
  if (!bytes.ok()) return io_error(IoKind::InvalidInput, fmt::format("private key base64: {}", bytes.error().display()));
  const auto& b = *bytes;
  if (b.size() < kMagic.size() + 4 || std::memcmp(b.data(), kMagic.data(), kMagic.size()) != 0) {
    return io_error(IoKind::InvalidInput, "private key is not in the openssh-key-v1 format");
  }
  const std::size_t at = kMagic.size();
  const std::size_t length = (std::size_t{b[at]} << 24) | (std::size_t{b[at + 1]} << 16) |
                             (std::size_t{b[at + 2]} << 8) | std::size_t{b[at + 3]};
  if (length > b.size() - at - 4) return io_error(IoKind::InvalidInput, "private key is truncated");
  return std::string(reinterpret_cast<const char*>(b.data() + at + 4), length);
}

using Method = AuthMethod;

std::string_view kind(Method m) { return auth_method_name(m); }

int method_bit(Method m) {
  switch (m) {
    case Method::None: return SSH_AUTH_METHOD_NONE;
    case Method::Password: return SSH_AUTH_METHOD_PASSWORD;
    case Method::PublicKey: return SSH_AUTH_METHOD_PUBLICKEY;
    case Method::KeyboardInteractive: return SSH_AUTH_METHOD_INTERACTIVE;
  }
  return 0;
}

std::string accepted_methods(int list) {
  std::string out;
  for (auto m : {Method::PublicKey, Method::Password, Method::KeyboardInteractive}) {
    if (!(list & method_bit(m))) continue;
    if (!out.empty()) out += ',';
    out += kind(m);
  }
  return out;
}

std::string describe(int rc, ssh_session session) {
  switch (rc) {
    case SSH_AUTH_SUCCESS: return "success";
    case SSH_AUTH_INFO: return "information request";
    case SSH_AUTH_DENIED:
    case SSH_AUTH_PARTIAL:
      return fmt::format("{}, the server accepts [{}]", rc == SSH_AUTH_DENIED ? "denied" : "partial success",
                         accepted_methods(ssh_userauth_list(session, nullptr)));
    default: return fmt::format("error: {}", ssh_get_error(session));
  }
}

std::string join_prompts(const std::vector<std::string>& prompts) {
  std::string out = "[";
  for (const auto& p : prompts) out += fmt::format("{}\"{}\"", out.size() > 1 ? ", " : "", p);
  return out + "]";
}

asio::awaitable<Result<int>> keyboard_interactive(SshConnection& conn, const Credentials& credentials) {
  ssh_session s = conn.session();
  auto step = [s] { return ssh_userauth_kbdint(s, nullptr, nullptr); };
  for (int rounds = 0;; ++rounds) {
    auto rc = co_await conn.drive(step, SSH_AUTH_AGAIN);
    if (!rc) co_return cancelled();
    if (rounds == kMaxKeyboardInteractiveRounds) {
      co_return io_error(IoKind::Other, "keyboard-interactive authentication gave up after 5 rounds");
    }
    log::trace(kSshAuthLog, "KeyboardInteractiveAuth loop, resp: {}", describe(*rc, s));
    if (*rc != SSH_AUTH_INFO) co_return *rc;
    const int count = std::max(0, ssh_userauth_kbdint_getnprompts(s));
    std::vector<std::string> prompts;
    for (int i = 0; i < count; ++i) {
      char echo = 0;
      const char* p = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
      prompts.emplace_back(p ? p : "");
    }
    const char* name = ssh_userauth_kbdint_getname(s);
    log::trace(kSshAuthLog, "ssh interactive auth, name: {}, prompts: {}", name ? name : "", join_prompts(prompts));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    const auto answers = keyboard_interactive_answers(prompts, credentials.password, credentials.totp,
                                                      static_cast<std::uint64_t>(now));
    for (int i = 0; i < count; ++i) {
      if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), answers[i].c_str()) < 0) {
        co_return io_error(IoKind::Other, conn.last_error());
      }
    }
  }
}

asio::awaitable<Result<int>> attempt(SshConnection& conn, Method method, const Credentials& credentials) {
  ssh_session s = conn.session();
  std::optional<int> rc;
  switch (method) {
    case Method::None: {
      auto none = [s] { return ssh_userauth_none(s, nullptr); };
      rc = co_await conn.drive(none, SSH_AUTH_AGAIN);
      break;
    }
    case Method::Password: {
      const char* password = credentials.password->c_str();
      auto send = [s, password] { return ssh_userauth_password(s, nullptr, password); };
      rc = co_await conn.drive(send, SSH_AUTH_AGAIN);
      break;
    }
    case Method::PublicKey: {
      ssh_key key = credentials.key.get();
      auto sign = [s, key] { return ssh_userauth_publickey(s, nullptr, key); };
      rc = co_await conn.drive(sign, SSH_AUTH_AGAIN);
      break;
    }
    case Method::KeyboardInteractive:
      co_return co_await keyboard_interactive(conn, credentials);
  }
  if (!rc) co_return cancelled();
  co_return *rc;
}

}  // namespace

std::string_view auth_method_name(AuthMethod m) {
  switch (m) {
    case AuthMethod::None: return "none";
    case AuthMethod::Password: return "password";
    case AuthMethod::PublicKey: return "publickey";
    case AuthMethod::KeyboardInteractive: return "keyboard-interactive";
  }
  return "none";
}

std::optional<AuthMethod> next_auth_method(const std::function<bool(AuthMethod)>& accepted,
                                           const std::set<AuthMethod>& offered, const std::set<AuthMethod>& tried) {
  for (auto m : {AuthMethod::PublicKey, AuthMethod::Password, AuthMethod::KeyboardInteractive}) {
    if (accepted(m) && offered.contains(m) && !tried.contains(m)) return m;
  }
  return std::nullopt;
}

Result<SshKey> load_private_key(const std::optional<std::string>& text,
                                    const std::optional<std::string>& passphrase) {
  if (!text) return io_error(IoKind::InvalidInput, "private key not found");
  if (text->find("PRIVATE KEY") == std::string::npos) {
    return io_error(IoKind::InvalidInput, "SSH private-key must be inline in the App Store RuzaRoda profile");
  }
  const auto begin = text->find(kBegin);
  const auto end = begin == std::string::npos ? begin : text->find(kEnd, begin);
  if (end == std::string::npos) {
    return io_error(IoKind::InvalidInput, "private key is not an OpenSSH private key (BEGIN OPENSSH PRIVATE KEY)");
  }
  auto cipher = key_cipher(std::string_view(*text).substr(begin + kBegin.size(), end - begin - kBegin.size()));
  if (!cipher.ok()) return std::move(cipher).error();
  const bool encrypted = *cipher != "none";
  if (encrypted && !passphrase) return io_error(IoKind::InvalidInput, "SSH private-key passphrase missing");
  const std::string armour = text->substr(begin, end + kEnd.size() - begin);
  ssh_key key = nullptr;
  const int rc = ssh_pki_import_privkey_base64(armour.c_str(), encrypted ? passphrase->c_str() : nullptr, nullptr,
                                               nullptr, &key);
  if (rc != SSH_OK || !key) {
    return io_error(IoKind::InvalidInput, encrypted ? "private key could not be decrypted (wrong passphrase?)"
                                                    : "private key could not be decoded");
  }
  return SshKey(key, ssh_key_free);
}

std::vector<std::string> keyboard_interactive_answers(const std::vector<std::string>& prompts,
                                                      const std::optional<std::string>& password,
                                                      const std::optional<encoding::Totp>& totp,
                                                      std::uint64_t unix_seconds) {
  std::vector<std::string> answers(prompts.size());
  auto first_with = [&](std::string_view needle) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < prompts.size(); ++i) {
      if (prompts[i].find(needle) != std::string::npos) return i;
    }
    return std::nullopt;
  };
  if (auto i = first_with("Password: ")) {
    if (password) answers[*i] = *password;
  } else if (auto j = first_with("Verification code: ")) {
    if (totp) answers[*j] = totp->generate(unix_seconds);
  }
  return answers;
}

asio::awaitable<Result<void>> authenticate(SshConnection& conn, const Credentials& credentials) {
  std::set<Method> offered = {Method::KeyboardInteractive};
  if (credentials.password) offered.insert(Method::Password);
  if (credentials.key) offered.insert(Method::PublicKey);
  std::set<Method> tried;
  Method method = Method::None;
  for (;;) {
    auto rc = co_await attempt(conn, method, credentials);
    log::trace(kSshAuthLog, "trying method: {}, ssh auth result: {}", kind(method),
               rc.ok() ? describe(*rc, conn.session()) : rc.error().display());
    if (!rc.ok()) co_return std::move(rc).error();
    if (*rc == SSH_AUTH_SUCCESS) co_return Result<void>();
    if (*rc != SSH_AUTH_DENIED && *rc != SSH_AUTH_PARTIAL) co_return io_error(IoKind::Other, conn.last_error());
    tried.insert(method);
    // libssh keeps the server's list as a set.
    const int list = ssh_userauth_list(conn.session(), nullptr);
    auto next = next_auth_method([list](Method m) { return (list & method_bit(m)) != 0; }, offered, tried);
    if (!next) co_return io_error(IoKind::Other, fmt::format("{} {}", kind(method), describe(*rc, conn.session())));
    method = *next;
  }
}

}  // namespace skarn::proxy::ssh

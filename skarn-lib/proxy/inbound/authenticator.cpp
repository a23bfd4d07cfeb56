#include "skarn-lib/proxy/inbound/authenticator.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "skarn-lib/common/utils/digest.h"

namespace skarn::proxy::inbound {

namespace {

// Fixed-length digests, so the comparison does not depend on lengths.
std::vector<unsigned char> digest(std::string_view text) {
  auto d = utils::sha256(text);
  return {d.begin(), d.end()};
}

bool same(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

PlainAuthenticator::PlainAuthenticator(std::vector<InboundUser> users) {
  users_.reserve(users.size());
  for (auto& u : users) {
    // A name given twice keeps the later password only; left in the table,
    // the earlier one would still log in.
    auto same_name = std::find_if(users_.begin(), users_.end(), [&](const Entry& e) { return e.name == u.name; });
    if (same_name != users_.end()) {
      same_name->password_digest = digest(u.password);
      continue;
    }
    users_.push_back(Entry{u.name, digest(u.name), digest(u.password)});
  }
}

AuthenticatorPtr PlainAuthenticator::create(std::vector<InboundUser> users) {
  return std::make_shared<PlainAuthenticator>(std::move(users));
}

bool PlainAuthenticator::authenticate(std::string_view user, std::string_view password) const {
  const auto d = utils::sha256(password);
  return authenticate_digest(user, d);
}

bool PlainAuthenticator::authenticate_digest(std::string_view user, const utils::Sha256Digest& password) const {
  const auto name = digest(user);
  const std::vector<unsigned char> pass(password.begin(), password.end());
  // Every entry is compared, with no early exit.
  bool accepted = false;
  for (const auto& e : users_) {
    const bool match = same(e.name_digest, name) & same(e.password_digest, pass);
    accepted = accepted | match;
  }
  return accepted;
}

std::vector<std::string> PlainAuthenticator::users() const {
  std::vector<std::string> names;
  for (const auto& e : users_) names.push_back(e.name);
  return names;
}

}  // namespace skarn::proxy::inbound

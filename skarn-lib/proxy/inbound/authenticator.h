#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/common/utils/digest.h"
#include "skarn-lib/proxy/inbound/inbound_user.h"

namespace skarn::proxy::inbound {

// The user check of the HTTP, SOCKS5 and mixed listeners.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // True when the user exists and its password matches byte for byte.
  virtual bool authenticate(std::string_view user, std::string_view password) const = 0;
  // The same for a password known by its SHA-256 digest (a connection let
  // in earlier, checked against the table of a new configuration).
  virtual bool authenticate_digest(std::string_view user, const utils::Sha256Digest& password) const = 0;
  virtual std::vector<std::string> users() const = 0;
  // Authentication is required: at least one user is configured.
  virtual bool enabled() const = 0;
};

using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// The engine's table of configured users. Comparisons take the same time
// whatever the given name and password are, so a client cannot learn a
// user or a password prefix from the reply time. A user name given twice
// keeps its later password.
class PlainAuthenticator final : public Authenticator {
 public:
  explicit PlainAuthenticator(std::vector<InboundUser> users);
  static AuthenticatorPtr create(std::vector<InboundUser> users);

  bool authenticate(std::string_view user, std::string_view password) const override;
  bool authenticate_digest(std::string_view user, const utils::Sha256Digest& password) const override;
  std::vector<std::string> users() const override;
  bool enabled() const override { return !users_.empty(); }

 private:
  struct Entry {
    std::string name;
    std::vector<unsigned char> name_digest;
    std::vector<unsigned char> password_digest;
  };
  std::vector<Entry> users_;
};

}  // namespace skarn::proxy::inbound

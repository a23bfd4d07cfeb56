#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/proxy/inbound/authenticator.h"

namespace skarn::fuzz {

// The listeners' user table for the server targets: user "user", password
// "secret".
class OneUser final : public proxy::inbound::Authenticator {
 public:
  bool authenticate(std::string_view user, std::string_view password) const override {
    return user == "user" && password == "secret";
  }
  bool authenticate_digest(std::string_view user, const utils::Sha256Digest& password) const override {
    return user == "user" && password == utils::sha256(std::string_view("secret"));
  }
  std::vector<std::string> users() const override { return {"user"}; }
  bool enabled() const override { return true; }
};

}  // namespace skarn::fuzz

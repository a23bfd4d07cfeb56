#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "skarn-lib/session/session.h"

namespace skarn::app::router {

// One routing rule: a line of the profile's rules, a line of a classical
// rule set, or a leaf of a logical rule. Immutable once built and shared
// read-only by every session; apply() never blocks and never fails (missing
// data answers false).
class RuleMatcher {
 public:
  virtual ~RuleMatcher() = default;
  // The human-readable form ("DIRECT suffix site.test").
  virtual std::string display() const = 0;
  virtual bool apply(const session::Session& session) const = 0;
  // The outbound or group the rule sends to (empty inside rule sets).
  virtual const std::string& target() const = 0;
  virtual std::string payload() const = 0;
  // "Domain", "GeoIP", "RuleSet" ...
  virtual std::string_view type_name() const = 0;
  // The rule needs the destination's address: the router resolves a domain
  // destination before applying it.
  virtual bool should_resolve_ip() const { return false; }

  // {"type", "proxy", "payload", "size": 0}, as the controller API lists rules.
  nlohmann::json api_view() const;
};

using RuleMatcherPtr = std::unique_ptr<RuleMatcher>;

// What a RULE-SET rule asks of a rule provider. search() never waits: a
// provider that is replacing its content answers false.
class RuleSetProvider {
 public:
  virtual ~RuleSetProvider() = default;
  virtual const std::string& name() const = 0;
  virtual bool search(const session::Session& session) const = 0;
};

using RuleSetProviderPtr = std::shared_ptr<RuleSetProvider>;
using RuleProviderMap = std::map<std::string, RuleSetProviderPtr, std::less<>>;

}  // namespace skarn::app::router

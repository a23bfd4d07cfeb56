#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "skarn-lib/app/geodata/geosite_matcher.h"
#include "skarn-lib/app/geodata/mmdb.h"
#include "skarn-lib/app/router/domain_suffix.h"
#include "skarn-lib/app/router/rule_matcher.h"
#include "skarn-lib/config/rules/parsed_rule.h"

// The rule kinds other than the logical one. Domain rules compare the
// destination's name byte for byte; address rules read the session's
// resolved address, or the destination when it is (or spells) an IP.
namespace skarn::app::router {

// The session's address for rules that need one: resolved_ip, else the
// destination as an IP; none for a domain nobody resolved.
std::optional<boost::asio::ip::address> session_address(const session::Session& session);
// The destination's name; empty for an IP destination.
std::string_view destination_domain(const session::Session& session);
// Destination names arrive lower-cased (session::SocksAddr), so domain
// rules compare against their text lowered the same way; the payload stays
// as written.
std::string lowered_name(std::string_view text);

// A domain rule's text as written and the key it compares: the same text
// unless it holds capitals, and then a lowered copy. Rule lists are nearly
// all lower case, so the key is rarely a second string.
class DomainText {
 public:
  explicit DomainText(std::string text);
  const std::string& written() const { return text_; }
  const std::string& key() const { return lowered_.empty() ? text_ : lowered_; }

 private:
  std::string text_;
  std::string lowered_;  // empty when the text is its own key
};
// The address lies in one of the private, loopback or link-local networks.
bool is_private_address(boost::asio::ip::address address);

class TargetedRule : public RuleMatcher {
 public:
  explicit TargetedRule(std::string target) : target_(std::move(target)) {}
  const std::string& target() const override { return target_; }

 private:
  std::string target_;
};

class DomainRule final : public TargetedRule {
 public:
  DomainRule(std::string target, std::string domain) : TargetedRule(std::move(target)), domain_(std::move(domain)) {}
  std::string display() const override;
  bool apply(const session::Session& session) const override;
  std::string payload() const override { return domain_.written(); }
  std::string_view type_name() const override { return "Domain"; }
  // What a destination name must equal; lives as long as the rule.
  const std::string& key() const { return domain_.key(); }

 private:
  DomainText domain_;
};

class DomainSuffixRule final : public TargetedRule {
 public:
  DomainSuffixRule(std::string target, std::string suffix)
      : TargetedRule(std::move(target)), suffix_(std::move(suffix)) {}
  std::string display() const override;
  bool apply(const session::Session& session) const override;
  std::string payload() const override { return suffix_.written(); }
  std::string_view type_name() const override { return "DomainSuffix"; }
  // The suffix as destination names are compared; lives as long as the rule.
  const std::string& key() const { return suffix_.key(); }

 private:
  DomainText suffix_;
};

class DomainKeywordRule final : public TargetedRule {
 public:
  DomainKeywordRule(std::string target, std::string keyword)
      : TargetedRule(std::move(target)), keyword_(std::move(keyword)) {}
  std::string display() const override;
  bool apply(const session::Session& session) const override;
  std::string payload() const override { return keyword_.written(); }
  std::string_view type_name() const override { return "DomainKeyword"; }
  const std::string& key() const { return keyword_.key(); }

 private:
  DomainText keyword_;
};

class DomainRegexRule final : public TargetedRule {
 public:
  DomainRegexRule(std::string target, config::RuleRegex regex)
      : TargetedRule(std::move(target)), regex_(std::move(regex)) {}
  std::string display() const override;
  bool apply(const session::Session& session) const override;
  std::string payload() const override { return regex_.source; }
  std::string_view type_name() const override { return "DomainRegex"; }
  // Texts a matching name must hold (empty: nothing known); they live as
  // long as the rule.
  const config::RegexLiterals& literals() const;

 private:
  config::RuleRegex regex_;
};

class GeoIpRule final : public TargetedRule {
 public:
  GeoIpRule(std::string target, std::string country_code, mmdb::MmdbLookup country_db, bool no_resolve)
      : TargetedRule(std::move(target)),
        country_code_(std::move(country_code)),
        country_db_(std::move(country_db)),
        no_resolve_(no_resolve) {}
  std::string display() const override;
  bool apply(const session::Session& session) const override;
  std::string payload() const override { return country_code_; }
  std::string_view type_name() const override { return "GeoIP"; }
  bool should_resolve_ip() const override { return !no_resolve_; }

 private:
  std::string country_code_;
  mmdb::MmdbLookup country_db_;
  bool no_resolve_;
};

class GeoSiteRule final : public TargetedRule {
 public:
  GeoSiteRule(std::string target, std::string site, std::shared_ptr<const geodata::GeoSiteMatcher> matcher)
      : TargetedRule(std::move(target)), site_(std::move(site)), matcher_(std::move(matcher)) {}
  std::string display() const override;
  bool apply(const session::Session& session) const override;
  std::string payload() const override { return site_; }
  std::string_view type_name() const override { return "GeoSite"; }

 private:
  std::string site_;
  std::shared_ptr<const geodata::GeoSiteMatcher> matcher_;
};

class IpCidrRule final : public TargetedRule {
 public:
  IpCidrRule(std::string target, config::IpNet net, bool is_source, bool no_resolve)
      : TargetedRule(std::move(target)), net_(net), is_source_(is_source), no_resolve_(no_resolve) {}
  std::string display() const override;
  bool apply(const session::Session& session) const override;
  std::string payload() const override;
  std::string_view type_name() const override { return "IPCIDR"; }
  bool should_resolve_ip() const override { return !no_resolve_; }

 private:
  config::IpNet net_;
  bool is_source_;
  bool no_resolve_;
};

class PortRule final : public TargetedRule {
 public:
  PortRule(std::string target, uint16_t port, bool is_source)
      : TargetedRule(std::move(target)), port_(port), is_source_(is_source) {}
  std::string display() const override;
  bool apply(const session::Session& session) const override;
  std::string payload() const override { return std::to_string(port_); }
  std::string_view type_name() const override { return "Port"; }

 private:
  uint16_t port_;
  bool is_source_;
};

class ProcessRule final : public TargetedRule {
 public:
  enum class By { Name, Path, PathRegex };
  ProcessRule(std::string target, By by, std::string text, std::optional<config::RuleRegex> regex = std::nullopt)
      : TargetedRule(std::move(target)), by_(by), text_(std::move(text)), regex_(std::move(regex)) {}
  std::string display() const override;
  bool apply(const session::Session& session) const override;
  std::string payload() const override { return text_; }
  std::string_view type_name() const override;
  By by() const { return by_; }
  // The name or path compared; lives as long as the rule.
  const std::string& text() const { return text_; }

 private:
  By by_;
  std::string text_;  // the name, the path, or the expression's source
  std::optional<config::RuleRegex> regex_;
};

class VeskAppRule final : public TargetedRule {
 public:
  VeskAppRule(std::string target, config::rule::VeskApp app) : TargetedRule(std::move(target)), app_(std::move(app)) {}
  std::string display() const override;
  bool apply(const session::Session& session) const override;
  std::string payload() const override;
  std::string_view type_name() const override { return "VeskApp"; }

 private:
  config::rule::VeskApp app_;
};

class RuleSetRule final : public TargetedRule {
 public:
  RuleSetRule(std::string target, RuleSetProviderPtr provider)
      : TargetedRule(std::move(target)), provider_(std::move(provider)) {}
  std::string display() const override;
  bool apply(const session::Session& session) const override { return provider_->search(session); }
  std::string payload() const override { return provider_->name(); }
  std::string_view type_name() const override { return "RuleSet"; }

 private:
  RuleSetProviderPtr provider_;
};

class MatchRule final : public TargetedRule {
 public:
  explicit MatchRule(std::string target) : TargetedRule(std::move(target)) {}
  std::string display() const override;
  bool apply(const session::Session&) const override { return true; }
  std::string payload() const override { return {}; }
  std::string_view type_name() const override { return "Match"; }
};

class NetworkRule final : public TargetedRule {
 public:
  NetworkRule(std::string target, session::Network network) : TargetedRule(std::move(target)), network_(network) {}
  std::string display() const override;
  bool apply(const session::Session& session) const override { return session.network == network_; }
  std::string payload() const override { return network_ == session::Network::Tcp ? "TCP" : "UDP"; }
  std::string_view type_name() const override { return "Network"; }

 private:
  session::Network network_;
};

}  // namespace skarn::app::router

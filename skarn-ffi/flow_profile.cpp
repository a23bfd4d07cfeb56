/*
 * Adapts a parsed profile to transparent flows by editing or judging the configuration object it
 * is given. One step switches off what the engine does not use, one returns an error for the first
 * unsupported item, and one confines file providers to the runtime directory and rewrites their
 * paths. The helpers at the top only read the configuration. The steps share no state besides that
 * object.
 */
#include "skarn-ffi/flow_profile.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "skarn-ffi/embedded_profile.h"

namespace skarn::ffi {

namespace {

namespace fs = std::filesystem;

bool named_by_host(const std::vector<config::NameServer>& list) {
  for (const auto& ns : list) {
    // A DHCP server is named by its interface, not by a host; the engine
    // refuses those on its own.
    if (ns.protocol != config::NameServerProtocol::Dhcp && !ns.host_is_ip()) return true;
  }
  return false;
}

bool any_nameserver_named_by_host(const config::DnsConfig& dns) {
  if (named_by_host(dns.nameserver) || named_by_host(dns.fallback) || named_by_host(dns.default_nameserver)) {
    return true;
  }
  if (dns.proxy_server_nameserver && named_by_host(*dns.proxy_server_nameserver)) return true;
  // A policy entry holds a single server, not a list, so the test from named_by_host is repeated
  // here; change both together.
  for (const auto& [pattern, ns] : dns.nameserver_policy) {
    if (ns.protocol != config::NameServerProtocol::Dhcp && !ns.host_is_ip()) return true;
  }
  return false;
}

// A logical rule keeps its operands as text, so they are searched instead of inspected by type.
// With whitespace dropped, "( SRC-PORT , 80)" becomes "(SRC-PORT,80)" and matches. The opening
// parenthesis and the comma tie the match to a whole rule name.
bool is_source_rule(const config::ParsedRule& rule) {
  if (std::holds_alternative<config::rule::SrcIpCidr>(rule.body)) return true;
  if (std::holds_alternative<config::rule::SrcPort>(rule.body)) return true;
  if (const auto* logical = std::get_if<config::rule::Logical>(&rule.body)) {
    std::string squashed;
    // The unsigned type matters: std::isspace is undefined for negative values other than EOF.
    for (unsigned char c : logical->expression) {
      if (!std::isspace(c)) squashed.push_back(char(c));
    }
    return squashed.find("(SRC-IP-CIDR,") != std::string::npos || squashed.find("(SRC-PORT,") != std::string::npos;
  }
  return false;
}

}  // namespace

void reshape_for_flow_engine(config::InternalConfig& config) {
  strip_for_embedding(config);
  if (auto* tun = std::get_if<config::TunOptions>(&config.tun)) tun->enable = false;
  auto& dns = config.dns;
  // A single host-named server in one of these places switches off the whole section. The other
  // branch also runs when DNS was already disabled.
  if (dns.enable && any_nameserver_named_by_host(dns)) {
    dns.enable = false;
  } else {
    fill_proxy_server_nameservers(dns);
  }
}

Result<void> check_flow_profile(config::InternalConfig& config) {
  for (const auto& [name, def] : config.proxy_providers) {
    // Everything except a file provider is refused, so a newly added kind is refused until it is
    // allowed here. The rule provider loop below does the opposite and names the one kind it
    // refuses.
    if (!std::holds_alternative<config::OutboundFileProvider>(def)) {
      return SkarnError::other("remote proxy providers are unavailable for transparent flows");
    }
  }
  for (const auto& [name, def] : config.rule_providers) {
    if (std::holds_alternative<config::HttpRuleProviderDef>(def)) {
      return SkarnError::other("remote rule providers are unavailable for transparent flows");
    }
  }
  for (const auto& rule : config.rules) {
    if (is_source_rule(rule)) return SkarnError::other("source address rules are unavailable for transparent flows");
  }
  // This second pass over the rule providers stays behind the rule loop, so a source address rule
  // is reported before a classical provider.
  for (const auto& [name, def] : config.rule_providers) {
    const auto* file = std::get_if<config::FileRuleProviderDef>(&def);
    const auto* inline_def = std::get_if<config::InlineRuleProviderDef>(&def);
    if ((file && file->behavior == config::RuleSetBehavior::Classical) ||
        (inline_def && inline_def->behavior == config::RuleSetBehavior::Classical)) {
      return SkarnError::other("classical rule providers are unavailable for transparent flows");
    }
  }
  return validate_embedded_profile(config, true);
}

// With a runtime directory of /data/p, "rules/a.yaml" becomes /data/p/rules/a.yaml and comes back
// as "rules/a.yaml". The directory must already be canonical, because it is compared with a
// canonical path.
Result<std::string> resolve_provider_snapshot_path(const fs::path& runtime_dir, const std::string& configured) {
  const auto escapes = [] { return SkarnError::other("provider snapshot path escapes the profile directory"); };
  const auto unavailable = [] { return SkarnError::other("provider snapshot path is unavailable"); };
  fs::path relative(configured);
  if (configured.empty() || relative.is_absolute()) return escapes();
  // Any ".." is refused, even in "a/../b", which would stay inside.
  for (const auto& part : relative) {
    if (part == ".." || part.has_root_directory() || part.has_root_name()) return escapes();
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(runtime_dir / relative, ec);
  if (ec) return unavailable();
  // Symbolic links are resolved by now, so a link leading outside fails here. Comparing by
  // component keeps /data/p2/a from passing as part of /data/p. If the canonical path ends where
  // the directory ends, as for ".", it names the directory itself.
  auto [dir_end, at] = std::mismatch(runtime_dir.begin(), runtime_dir.end(), canonical.begin(), canonical.end());
  if (dir_end != runtime_dir.end() || at == canonical.end() || !fs::is_regular_file(canonical, ec)) {
    return SkarnError::other("provider snapshot must be a regular file in the profile directory");
  }
  fs::path inside = canonical.lexically_relative(runtime_dir);
  if (inside.empty()) return unavailable();
  return inside.string();
}

// Entries are rewritten one by one, so an error part-way leaves the earlier ones already changed.
Result<void> resolve_provider_paths(config::InternalConfig& config, const fs::path& runtime_dir) {
  for (auto& [name, def] : config.proxy_providers) {
    if (auto* file = std::get_if<config::OutboundFileProvider>(&def)) {
      SKARN_TRY(auto resolved, resolve_provider_snapshot_path(runtime_dir, file->path));
      file->path = std::move(resolved);
    }
  }
  for (auto& [name, def] : config.rule_providers) {
    if (auto* file = std::get_if<config::FileRuleProviderDef>(&def)) {
      SKARN_TRY(auto resolved, resolve_provider_snapshot_path(runtime_dir, file->path));
      file->path = std::move(resolved);
    }
  }
  return {};
}

}  // namespace skarn::ffi

/*
 * Turns the text of one rule into a ParsedRule, or into an error that says what was wrong.
 * parse_rule_line cuts a line into parts and sorts them into kind, payload, target and options,
 * while parse_rule_without_target is given them already apart. Both end in parse_rule_parts, which
 * reads the options, builds the body for the kind and then checks that the two fit together. No
 * state is kept between calls.
 */
#include "skarn-lib/config/rules/rule_line_parser.h"

#include <fmt/format.h>

#include <climits>
#include <string>
#include <vector>

#include "skarn-lib/config/rules/vesk_app_payload.h"
#include "skarn-lib/config/trim.h"

namespace skarn::config {

// Splits at commas outside parentheses, so a logical rule's expression stays
// one part. A stray ")" drives the depth negative, which also keeps commas.
std::vector<std::string_view> split_rule_parts(std::string_view line) {
  // The parts are views into the line, so its text must outlive them.
  // "AND,((DOMAIN,a),(DST-PORT,80)),proxy" gives three parts, since the inner commas sit at depth
  // 1 or 2.
  std::vector<std::string_view> parts;
  int32_t depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '(') {
      // The limits here and below keep a very long run of parentheses from overflowing the signed
      // depth, which would be undefined behaviour.
      if (depth < INT32_MAX) ++depth;
    } else if (c == ')') {
      if (depth > INT32_MIN) --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(trim(line.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The rest is added even when empty, so an empty line gives one empty part and a trailing comma
  // gives an empty last one.
  parts.push_back(trim(line.substr(start)));
  return parts;
}

namespace {

std::optional<uint16_t> parse_port(std::string_view text) {
  // Five digits reach 99999 at most, so the sum below cannot overflow before the range check.
  // Leading zeros count towards the length: "00080" is port 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

struct Options {
  bool no_resolve = false;
  std::optional<std::string> interface;
};

// Options match exactly, case included, and the first bad one ends the parse. Their order does not
// matter, but a repeated one is an error, even with the same value.
Result<Options> parse_options(const std::vector<std::string_view>& options) {
  Options out;
  for (auto option : options) {
    if (option == "no-resolve") {
      if (out.no_resolve)
        return SkarnError::invalid_config("rule option `no-resolve` can only be specified once");
      out.no_resolve = true;
    } else if (option.starts_with("interface=")) {
      auto name = option.substr(std::string_view("interface=").size());
      if (name.empty()) return SkarnError::invalid_config("rule interface cannot be empty");
      if (out.interface)
        return SkarnError::invalid_config("rule interface can only be specified once");
      out.interface = std::string(name);
    } else {
      return SkarnError::invalid_config(fmt::format("unsupported rule option: {}", option));
    }
  }
  return out;
}

// Only the GEOIP and CIDR kinds store no_resolve; for the others it is dropped here, and
// parse_rule_parts must reject it afterwards. Kind words are case-sensitive, and domain, site,
// process and provider texts are stored without any check.
Result<RuleBody> parse_body(std::string_view kind, std::string_view payload, bool no_resolve) {
  using namespace rule;
  auto text = std::string(payload);
  if (kind == "DOMAIN") return RuleBody(Domain{text});
  if (kind == "DOMAIN-SUFFIX") return RuleBody(DomainSuffix{text});
  if (kind == "DOMAIN-REGEX") {
    SKARN_TRY(auto regex, RuleRegex::compile(payload));
    return RuleBody(DomainRegex{std::move(regex)});
  }
  if (kind == "DOMAIN-KEYWORD") return RuleBody(DomainKeyword{text});
  if (kind == "GEOIP") return RuleBody(GeoIp{text, no_resolve});
  if (kind == "GEOSITE") return RuleBody(GeoSite{text});
  if (kind == "IP-CIDR" || kind == "IP-CIDR6") {
    SKARN_TRY(auto net, parse_ip_net(payload));
    return RuleBody(IpCidr{net, no_resolve});
  }
  if (kind == "SRC-IP-CIDR") {
    SKARN_TRY(auto net, parse_ip_net(payload));
    return RuleBody(SrcIpCidr{net, no_resolve});
  }
  if (kind == "SRC-PORT") {
    auto port = parse_port(payload);
    if (!port) return SkarnError::invalid_config("invalid source port rule");
    return RuleBody(SrcPort{*port});
  }
  if (kind == "DST-PORT") {
    auto port = parse_port(payload);
    if (!port) return SkarnError::invalid_config("invalid destination port rule");
    return RuleBody(DstPort{*port});
  }
  if (kind == "PROCESS-NAME") return RuleBody(ProcessName{text});
  if (kind == "PROCESS-PATH") return RuleBody(ProcessPath{text});
  if (kind == "PROCESS-PATH-REGEX") {
    SKARN_TRY(auto regex, RuleRegex::compile(payload));
    return RuleBody(ProcessPathRegex{std::move(regex)});
  }
  if (kind == "VESK-APP") {
    auto app = parse_vesk_app_payload(payload);
    if (!app) return SkarnError::invalid_config(fmt::format("invalid VESK-APP payload: {}", payload));
    return RuleBody(std::move(*app));
  }
  if (kind == "RULE-SET") return RuleBody(RuleSet{text});
  if (kind == "MATCH") return RuleBody(Match{});
  if (kind == "NETWORK") {
    // Only these two spellings of each network pass; "Tcp" is an error.
    if (payload == "TCP" || payload == "tcp") return RuleBody(Network{RuleNetwork::Tcp});
    if (payload == "UDP" || payload == "udp") return RuleBody(Network{RuleNetwork::Udp});
    return SkarnError::invalid_config(
        fmt::format("invalid network type: {}, expected TCP or UDP", payload));
  }
  // The word is stored as op, because kind_word() returns it from there.
  if (kind == "AND" || kind == "OR" || kind == "NOT") return RuleBody(Logical{std::string(kind), text});
  return SkarnError::invalid_config(fmt::format("unsupported rule type: {}", kind));
}

}  // namespace

Result<ParsedRule> parse_rule_line(std::string_view line) {
  auto parts = split_rule_parts(line);
  if (parts.size() < 2) return SkarnError::invalid_config(fmt::format("invalid rule line: {}", line));

  std::string_view kind = parts[0];
  std::string_view payload;
  std::string_view target;
  std::vector<std::string_view> options;
  if (parts.size() == 2) {
    target = parts[1];
  } else if (kind == "MATCH") {
    // MATCH has no payload, so its options begin one part earlier: in "MATCH,proxy,interface=en0"
    // the third part is already an option.
    target = parts[1];
    options.assign(parts.begin() + 2, parts.end());
  } else {
    payload = parts[1];
    target = parts[2];
    options.assign(parts.begin() + 3, parts.end());
  }

  return parse_rule_parts(kind, payload, target, options);
}

Result<ParsedRule> parse_rule_without_target(std::string_view kind, std::string_view payload,
                                             const std::vector<std::string_view>& options) {
  // The rule comes back with an empty target, which the caller has to allow for.
  return parse_rule_parts(kind, payload, {}, options);
}

Result<ParsedRule> parse_rule_parts(std::string_view kind, std::string_view payload, std::string_view target,
                                    const std::vector<std::string_view>& options) {
  // Options come first because the body needs the no-resolve flag, so a bad option is reported
  // ahead of a bad payload.
  SKARN_TRY(Options opts, parse_options(options));
  SKARN_TRY(RuleBody body, parse_body(kind, payload, opts.no_resolve));
  // Asks the built body rather than the kind word, so IP-CIDR6 is covered through IpCidr. A new
  // kind that stores the flag must be added here and in ParsedRule::no_resolve().
  bool takes_no_resolve = std::holds_alternative<rule::GeoIp>(body) ||
                          std::holds_alternative<rule::IpCidr>(body) ||
                          std::holds_alternative<rule::SrcIpCidr>(body);
  if (opts.no_resolve && !takes_no_resolve)
    return SkarnError::invalid_config(
        fmt::format("rule option `no-resolve` is not supported for {}", kind));
  return ParsedRule{std::move(opts.interface), std::string(target), std::move(body)};
}

}  // namespace skarn::config

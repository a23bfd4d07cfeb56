/*
 * Turns the DNS section of a profile into the resolver's configuration, parsing addresses,
 * networks and nameservers and checking that they fit together. Settings that live outside the
 * section, such as hosts, ipv6 and the routing mark, arrive through a separate inputs value. The
 * result is built in a local object and returned only at the end, so the first hard fault yields
 * an error and no partial configuration. Two kinds of fault are softer: an unusable policy entry
 * is skipped and a bad fallback range switches range filtering off, both with a warning.
 */
#include "skarn-lib/config/internal/dns_config.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include "skarn-lib/common/log.h"

namespace skarn::config {

namespace {

constexpr std::string_view kDnsConfigLog = "skarn::config";

// Strips whitespace from both ends and dots from the right only, in any mixture, so " example.com.
// " becomes "example.com". Text made only of these characters becomes empty. The result points
// into the caller's text and must not outlive it.
std::string_view trim_host(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && (space(s.back()) || s.back() == '.')) s.remove_suffix(1);
  return s;
}

// Appends one code point as one to four UTF-8 bytes. The value is not range-checked, so callers
// must pass a real code point.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For example U+00E9 gives 0xc3 here from its upper bits and 0xa9 from the low six.
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Upper-cases every code point with the C.UTF-8 tables (one-to-one
// mappings); text that is not UTF-8 is upper-cased byte-wise as ASCII.
std::string upper(std::string_view text) {
  // Created once on first use and kept for the life of the process. If the system has no such
  // locale the handle is null, and characters beyond ASCII are then left as they are.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    auto b0 = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length. Zero marks a byte that cannot start a sequence,
    // such as a stray continuation byte.
    size_t len = b0 < 0x80 ? 1 : (b0 & 0xe0) == 0xc0 ? 2 : (b0 & 0xf0) == 0xe0 ? 3 : (b0 & 0xf8) == 0xf0 ? 4 : 0;
    uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
    // A sequence cut off by the end of the text is invalid; testing this first keeps the loop
    // below from reading past the end.
    bool valid = len != 0 && i + len <= text.size();
    for (size_t k = 1; valid && k < len; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xc0) != 0x80) valid = false;
      cp = (cp << 6) | (b & 0x3f);
    }
    if (!valid) {
      char c = text[i];
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
      // Only one byte is consumed, so decoding picks up again at the very next byte and a valid
      // character after a broken one is still recognised.
      ++i;
      continue;
    }
    uint32_t up = cp;
    if (cp < 0x80) {
      if (cp >= 'a' && cp <= 'z') up = cp - 32;
    } else if (utf8 != static_cast<locale_t>(0)) {
      up = static_cast<uint32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
    }
    append_utf8(out, up);
    i += len;
  }
  return out;
}

// Only the address is parsed here. Certificate, key and host name are passed along as given.
Result<DnsTlsListen> tls_listen(const std::string& addr, const std::optional<std::string>& cert,
                                const std::optional<std::string>& key,
                                const std::optional<std::string>& hostname) {
  SKARN_TRY(SocketAddr socket, parse_dns_listen_addr(std::string_view(addr)));
  return DnsTlsListen{socket, cert, key, hostname};
}

// With no listen setting the set stays empty. A plain string means UDP only; the structured form
// sets each protocol on its own.
Result<DnsListenSet> convert_listen(const std::optional<DnsListen>& listen) {
  DnsListenSet set;
  if (!listen) return set;
  if (auto* text = std::get_if<std::string>(&*listen)) {
    SKARN_TRY(set.udp, parse_dns_listen_addr(std::string_view(*text)));
    return set;
  }
  const auto& multi = std::get<DnsMultipleListenDef>(*listen);
  SKARN_TRY(set.udp, parse_optional_dns_listen_addr(multi.udp));
  SKARN_TRY(set.tcp, parse_optional_dns_listen_addr(multi.tcp));
  if (multi.dot) {
    // The DoT entry is given no host name, unlike DoH and DoH3.
    SKARN_TRY(set.dot, tls_listen(multi.dot->addr, multi.dot->ca_cert, multi.dot->ca_key, std::nullopt));
  }
  if (multi.doh) {
    SKARN_TRY(set.doh, tls_listen(multi.doh->addr, multi.doh->ca_cert, multi.doh->ca_key,
                                  multi.doh->hostname));
  }
  if (multi.doh3) {
    SKARN_TRY(set.doh3, tls_listen(multi.doh3->addr, multi.doh3->ca_cert, multi.doh3->ca_key,
                                   multi.doh3->hostname));
  }
  return set;
}

}  // namespace

Result<DnsConfig> convert_dns(const DnsSection& dns, const DnsInputs& inputs,
                              const InterfaceLookup& interfaces) {
  DnsConfig out;
  // Only this check depends on DNS being enabled. The rest run for a disabled section too, so it
  // can still fail the profile, for instance over an empty default nameserver list.
  if (dns.enable && dns.nameserver.empty())
    return SkarnError::invalid_config("dns enabled, no nameserver specified");

  SKARN_TRY(out.nameserver, parse_nameservers(dns.nameserver, interfaces));
  SKARN_TRY(out.fallback, parse_nameservers(dns.fallback, interfaces));

  for (const auto& [domain, text] : dns.nameserver_policy) {
    // Each policy text is parsed as a list of one, which is why only the front element is used
    // later. It is parsed before the domain is checked, so when both are wrong the nameserver
    // error is reported.
    SKARN_TRY(auto servers, parse_nameservers({text}, interfaces));
    if (!StringTrie<HostTarget>::valid_and_split_domain(domain))
      return SkarnError::invalid_config(fmt::format("DNS ResolverRule invalid domain: {}", domain));
    // "system" converts to no nameserver: the policy entry has nothing to
    // send to and is left out.
    if (servers.empty()) {
      log::warn(kDnsConfigLog, "nameserver-policy entry {} has no usable nameserver, skipping", domain);
      continue;
    }
    out.nameserver_policy.emplace_back(domain, std::move(servers.front()));
  }

  if (dns.default_nameserver.empty()) return SkarnError::invalid_config("default nameserver empty");
  SKARN_TRY(out.default_nameserver, parse_nameservers(dns.default_nameserver, interfaces));
  for (const auto& server : out.default_nameserver) {
    // A default nameserver given by host name would itself need resolving before it could be asked
    // anything.
    if (!server.host_is_ip()) return SkarnError::invalid_config("default dns must be ip address");
  }

  if (!dns.proxy_server_nameserver.empty()) {
    SKARN_TRY(auto servers, parse_nameservers(dns.proxy_server_nameserver, interfaces));
    // Leaving the list out is fine and keeps the field unset, but a list that was written and
    // yields nothing is an error.
    if (servers.empty())
      return SkarnError::invalid_config("proxy-server-nameserver has no usable entries (all skipped)");
    out.proxy_server_nameserver = std::move(servers);
  }

  if (dns.edns_client_subnet) {
    const auto& ecs = *dns.edns_client_subnet;
    DnsEcs converted;
    if (ecs.ipv4) {
      auto net = parse_ipv4_net(*ecs.ipv4);
      if (!net.ok())
        return SkarnError::invalid_config(fmt::format("invalid edns-client-subnet ipv4 network: {}", *ecs.ipv4));
      converted.ipv4 = *net;
    }
    if (ecs.ipv6) {
      auto net = parse_ipv6_net(*ecs.ipv6);
      if (!net.ok())
        return SkarnError::invalid_config(fmt::format("invalid edns-client-subnet ipv6 network: {}", *ecs.ipv6));
      converted.ipv6 = *net;
    }
    // Either family alone is enough, but a section that sets neither is refused.
    if (!converted.ipv4 && !converted.ipv6)
      return SkarnError::invalid_config("edns-client-subnet requires at least one of ipv4/ipv6");
    out.edns_client_subnet = converted;
  }

  out.enable = dns.enable;
  // IPv6 needs both switches: the profile-wide one and the one in the DNS section.
  out.ipv6 = inputs.ipv6 && dns.ipv6;
  out.fallback_filter.geoip = dns.fallback_filter.geoip;
  // The code is stored in upper case, so cn and CN in a profile give the same result.
  out.fallback_filter.geoip_code = upper(dns.fallback_filter.geoip_code);
  out.fallback_filter.domain = dns.fallback_filter.domain;
  std::vector<IpNet> ranges;
  for (const auto& text : dns.fallback_filter.ipcidr) {
    auto net = parse_ip_net(text);
    if (!net.ok()) {
      // One bad range drops range filtering as a whole; say which one.
      log::warn(kDnsConfigLog, "invalid fallback-filter ipcidr entry {}, ip range filtering disabled", text);
      ranges.clear();
      break;
    }
    ranges.push_back(*net);
  }
  // The sizes differ only after a bad entry: with three entries and the second one bad, ranges was
  // cleared and 0 is not 3, so the filter is left unset. An empty list matches as 0 and 0.
  if (ranges.size() == dns.fallback_filter.ipcidr.size()) out.fallback_filter.ipcidr = std::move(ranges);

  SKARN_TRY(out.listen, convert_listen(dns.listen));

  auto fake_range = parse_ip_net(dns.fake_ip_range);
  if (!fake_range.ok()) return SkarnError::invalid_config("invalid fake ip range");
  out.fake_ip_range = *fake_range;
  out.fake_ip_filter = dns.fake_ip_filter;

  // Records a host in both the lookup trie and the plain list, so the two stay in step. A name the
  // trie cannot hold is dropped silently. The trie must be filled first, because the last step
  // moves the name and the target away.
  auto insert = [&out](std::string domain, HostTarget target) {
    if (!StringTrie<HostTarget>::valid_and_split_domain(domain)) return;
    out.hosts.insert(domain, std::make_shared<const HostTarget>(target));
    out.host_entries.emplace_back(std::move(domain), std::move(target));
  };
  // Added before the profile's own entries and regardless of use_hosts, so localhost has an entry
  // even with hosts turned off.
  insert("localhost", boost::asio::ip::make_address_v4("127.0.0.1"));
  if (dns.use_hosts && inputs.hosts) {
    for (const auto& [raw_key, raw_value] : *inputs.hosts) {
      std::string_view key = trim_host(raw_key);
      std::string_view value = trim_host(raw_value);
      // Trimming can leave nothing, as for a key of a single dot; such a pair is ignored.
      if (key.empty() || value.empty()) continue;
      // A value that parses as an IP address is stored as one; other text is kept as the name of
      // another host.
      if (auto ip = parse_ip_addr(value))
        insert(std::string(key), *ip);
      else
        insert(std::string(key), std::string(value));
    }
  }

  out.enhanced_mode = dns.enhanced_mode;
  out.respect_rules = dns.respect_rules;
  out.routing_mark = inputs.routing_mark;
  out.store_fake_ip = inputs.profile.store_fake_ip;
  out.store_smart_stats = inputs.profile.store_smart_stats;
  return out;
}

}  // namespace skarn::config

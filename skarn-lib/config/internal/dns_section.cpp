/*
 * Reads the `dns` mapping of a profile into a DnsSection, keeping addresses, networks and server
 * entries as plain text for the later conversion to check. read_dns_section starts from the
 * defaults and binds a key to a field of that record, so a key that is left out keeps its default.
 * Nested mappings have readers of their own, built on the same dns_record base so that they see
 * through tags too. An error in a nested reader is passed up and ends the read, except in the
 * sequence form of `listen`.
 */
#include "skarn-lib/config/internal/dns_section.h"

#include <type_traits>

#include "skarn-lib/config/yaml/read_error.h"
#include "skarn-lib/config/yaml/record_reader.h"
#include "skarn-lib/config/yaml/value_reader.h"

namespace skarn::config {

namespace {

using yaml::Node;
using yaml::OnNull;
using yaml::Path;
using yaml::RecordReader;

// Every value of the section is read through a YAML tag it carries.
RecordReader dns_record(std::string_view expecting) {
  RecordReader reader(expecting);
  reader.through_tags();
  return reader;
}

// The element reader for the text lists and for the policy map; it takes off an element's own tag
// before reading the string.
Result<std::string> read_text(const Node& v, const Path& p) {
  return yaml::read_string(v.untagged(), p);
}

// A list key given null reads as an empty list (not as the default).
yaml::RecordReader::Handler string_list_into(std::vector<std::string>& out) {
  // The handler holds a reference to `out`, so the record it belongs to must still exist when the
  // reader runs. The callers here bind fields of a local and read within the same statement.
  return [&out](const Node& v, const Path& p) -> Result<void> {
    if (v.is_null()) {
      // Matters for default-nameserver, whose default has two addresses: a null there leaves none,
      // and the conversion then refuses the empty list.
      out.clear();
      return ok();
    }
    SKARN_TRY(out, yaml::read_list<std::string>(v, p, &read_text));
    return ok();
  };
}

// A null mapping is taken as an empty one and so gives the default filter.
Result<FallbackFilter> read_fallback_filter(const Node& node, const Path& path) {
  FallbackFilter filter = default_fallback_filter();
  SKARN_TRY_VOID(dns_record("struct FallbackFilter")
                     .with_default("geoip", filter.geoip)
                     .with_default("geoip-code", filter.geoip_code)
                     .field("ipcidr", string_list_into(filter.ipcidr))
                     .field("domain", string_list_into(filter.domain))
                     .read(node, path, yaml::NullRecord::Empty));
  return filter;
}

// Both fields are optional at this stage, so `{}` reads without an error; the conversion is what
// asks for at least one of them.
Result<EdnsClientSubnet> read_ecs(const Node& node, const Path& path) {
  EdnsClientSubnet ecs;
  SKARN_TRY_VOID(dns_record("struct EdnsClientSubnet")
                     .optional("ipv4", ecs.ipv4)
                     .optional("ipv6", ecs.ipv6)
                     .read(node, path));
  return ecs;
}

// An encrypted listener: `addr`, `ca-cert`, `ca-key` and, for DoH, `hostname`;
// also written as a sequence of those in that order.
template <typename Def>
Result<Def> read_tls_listen(const Node& node, const Path& path, std::string_view expecting) {
  Def def;
  RecordReader reader = dns_record(expecting);
  // In the sequence form the order of these calls decides which element fills which field, so they
  // must not be reordered: the second element is the certificate, the third the key.
  reader.positional()
      .required("addr", def.addr)
      .optional("ca-cert", def.ca_cert)
      .optional("ca-key", def.ca_key);
  // Added last to be the fourth element. DotListenDef has no such member, so the test has to be
  // `if constexpr` for the DoT case to compile.
  if constexpr (std::is_same_v<Def, DohListenDef>) reader.optional("hostname", def.hostname);
  SKARN_TRY_VOID(reader.read(node, path));
  return def;
}

Result<DotListenDef> read_dot(const Node& node, const Path& path) {
  return read_tls_listen<DotListenDef>(node, path, "struct DotListenDef");
}

Result<DohListenDef> read_doh(const Node& node, const Path& path) {
  return read_tls_listen<DohListenDef>(node, path, "struct DohListenDef");
}

// The order of registration is the order of the sequence form: the third element is doh and the
// fourth dot.
Result<DnsMultipleListenDef> read_multiple_listen(const Node& node, const Path& path) {
  DnsMultipleListenDef def;
  SKARN_TRY_VOID(dns_record("struct DnsMultipleListenDef")
                     .positional()
                     .optional("udp", def.udp)
                     .optional("tcp", def.tcp)
                     .optional("doh", def.doh, &read_doh)
                     .optional("dot", def.dot, &read_dot)
                     .optional("doh3", def.doh3, &read_doh)
                     .read(node, path));
  return def;
}

Result<DnsListen> read_listen(const Node& node, const Path& path) {
  // A text is the UDP listener; a mapping names the listeners. A failure
  // inside the mapping form is reported as such (it is clearly that form).
  // The sequence form gives the five listeners in order; a sequence that
  // does not read so (a list of texts) matches neither form.
  if (node.is_string()) return DnsListen(node.text());
  if (node.is_mapping()) {
    SKARN_TRY(DnsMultipleListenDef def, read_multiple_listen(node, path));
    return DnsListen(std::move(def));
  }
  if (node.is_sequence()) {
    // The result is kept instead of being passed on with SKARN_TRY, so a sequence that does not
    // fit falls through to the general mismatch below and its own error is dropped.
    auto def = read_multiple_listen(node, path);
    if (def.ok()) return DnsListen(std::move(def).value());
  }
  return yaml::untagged_mismatch(path, node, "DNSListen");
}

}  // namespace

std::string_view dns_mode_name(DnsMode mode) {
  switch (mode) {
    case DnsMode::Normal: return "normal";
    case DnsMode::FakeIp: return "fake-ip";
    case DnsMode::RedirHost: return "redir-host";
  }
  // Reached only by a value outside the three enumerators.
  return "normal";
}

FallbackFilter default_fallback_filter() { return FallbackFilter{}; }

DnsSection default_dns_config() { return DnsSection{}; }

Result<DnsSection> read_dns_section(const Node& node, const Path& path) {
  DnsSection dns = default_dns_config();
  SKARN_TRY_VOID(
      dns_record("struct DNS")
          .with_default("enable", dns.enable)
          .with_default("ipv6", dns.ipv6)
          .with_default("use-hosts", dns.use_hosts)
          .field("nameserver", string_list_into(dns.nameserver))
          .field("fallback", string_list_into(dns.fallback))
          .field("fallback-filter",
                 [&dns](const Node& v, const Path& p) -> Result<void> {
                   SKARN_TRY(dns.fallback_filter, read_fallback_filter(v, p));
                   return ok();
                 })
          .optional("listen", dns.listen, &read_listen)
          .field("enhanced-mode",
                 [&dns](const Node& v, const Path& p) -> Result<void> {
                   // read_variant gives the position in this list, which is cast straight to the
                   // enum. The list must therefore keep the numbering of DnsMode: "fake-ip" is at
                   // position 1 and FakeIp is 1. A new mode goes in at the same place in both, and
                   // into dns_mode_name.
                   SKARN_TRY(size_t i, yaml::read_variant(v, p, {"normal", "fake-ip", "redir-host"},
                                                          "enum DNSMode"));
                   dns.enhanced_mode = static_cast<DnsMode>(i);
                   return ok();
                 })
          .with_default("fake-ip-range", dns.fake_ip_range)
          .field("fake-ip-filter", string_list_into(dns.fake_ip_filter))
          .field("default-nameserver", string_list_into(dns.default_nameserver))
          .field("proxy-server-nameserver", string_list_into(dns.proxy_server_nameserver))
          .field("nameserver-policy",
                 [&dns](const Node& v, const Path& p) -> Result<void> {
                   // Same rule as for the lists: null empties the policy and is no error.
                   if (v.is_null()) {
                     dns.nameserver_policy.clear();
                     return ok();
                   }
                   SKARN_TRY(dns.nameserver_policy,
                             yaml::read_map<std::string>(v, p, &read_text));
                   return ok();
                 })
          .optional("edns-client-subnet", dns.edns_client_subnet, &read_ecs)
          .with_default("respect-rules", dns.respect_rules)
          .read(node, path, yaml::NullRecord::Empty));
  return dns;
}

}  // namespace skarn::config

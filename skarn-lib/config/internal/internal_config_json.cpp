/*
 * Renders an InternalConfig for display, either as a JSON value or directly as indented text.
 * Small converters turn the parts into JSON, and config_json puts them together in a fixed key
 * order. The text form takes that same tree with nulls in place of the three long lists, prints
 * the short parts through the JSON printer and writes the lists by hand, the rules on several
 * threads. Passwords, private keys and the controller secret are replaced by a mask, and provider
 * addresses lose their credentials and query. Whatever the list writers emit has to match the
 * converters, or the two forms drift apart.
 */
#include "skarn-lib/config/internal/internal_config_json.h"

#include "skarn-lib/config/config_json.h"
#include "skarn-lib/common/overloaded.h"
#include "skarn-lib/common/utils/parallel_indexed.h"

namespace skarn::config {

namespace {

using Json = nlohmann::ordered_json;

// An absent value leaves the key out altogether; it does not become null.
template <typename T>
void put(Json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

// Shows that a secret is set without showing it; an absent one leaves no key.
void put_masked(Json& j, const char* key, const std::optional<std::string>& value) {
  if (value) j[key] = kMaskedSecret;
}

// Subscription addresses often carry a token in their credentials or query.
std::string redact_url(const std::string& url) {
  std::string out = url;
  // Without a scheme the authority is taken to start at the first character, so `user:pw@host/x`
  // is handled as well.
  auto scheme_end = out.find("://");
  size_t authority_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  // The search stops at the first of these marks so that an '@' in the path or query is not taken
  // for the end of the credentials.
  size_t authority_end = out.find_first_of("/?#", authority_start);
  if (authority_end == std::string::npos) authority_end = out.size();
  // Looks for the last '@', as a password may contain one itself. With an empty authority at
  // position 0, as in "/a@b", the subtraction wraps and the whole text is searched; the bounds
  // test below then rejects the hit.
  auto at = out.rfind('@', authority_end - 1);
  if (at != std::string::npos && at >= authority_start && at < authority_end) {
    out.replace(authority_start, at - authority_start, kMaskedSecret);
  }
  // Searched only now, because the replacement above may have shifted the positions.
  auto query = out.find('?');
  if (query != std::string::npos) {
    auto fragment = out.find('#', query);
    // Keeps the '?' and a fragment after the query: of "?token=a#top" only "token=a" is replaced.
    // An empty query gets the mask too.
    out.replace(query + 1, (fragment == std::string::npos ? out.size() : fragment) - query - 1, kMaskedSecret);
  }
  return out;
}

// Both alternatives come out as plain text, so the output does not tell an address from a name.
Json ip_or_name(const std::variant<boost::asio::ip::address, std::string>& v) {
  if (auto* ip = std::get_if<boost::asio::ip::address>(&v)) return ip->to_string();
  return std::get<std::string>(v);
}

Json nameserver_json(const NameServer& ns) {
  Json j;
  j["protocol"] = nameserver_protocol_label(ns.protocol);
  j["host"] = ns.host_text();
  j["port"] = ns.port;
  if (ns.interface) j["interface"] = ns.interface->name;
  put(j, "proxy", ns.proxy);
  return j;
}

Json nameservers_json(const std::vector<NameServer>& list) {
  Json arr = Json::array();
  for (const auto& ns : list) arr.push_back(nameserver_json(ns));
  return arr;
}

// Serves the DoT, DoH and DoH3 listeners alike. The certificate is shown as given; the key is
// masked.
Json tls_listen_json(const DnsTlsListen& l) {
  Json j;
  j["addr"] = l.addr.to_string();
  put(j, "ca-cert", l.certificate);
  put_masked(j, "ca-key", l.key);
  put(j, "hostname", l.hostname);
  return j;
}

// Fields are listed by hand, so a new one in DnsConfig appears only once it is added here. The
// fake-IP cache key and the reserved addresses, which do not come from the profile, are left out.
Json dns_json(const DnsConfig& dns) {
  Json j;
  j["enable"] = dns.enable;
  j["ipv6"] = dns.ipv6;
  j["enhanced-mode"] = dns_mode_name(dns.enhanced_mode);
  j["nameserver"] = nameservers_json(dns.nameserver);
  j["fallback"] = nameservers_json(dns.fallback);
  Json filter;
  filter["geoip"] = dns.fallback_filter.geoip;
  filter["geoip-code"] = dns.fallback_filter.geoip_code;
  if (dns.fallback_filter.ipcidr) {
    Json nets = Json::array();
    for (const auto& net : *dns.fallback_filter.ipcidr) nets.push_back(net.to_string());
    filter["ipcidr"] = nets;
  } else {
    // Null says that range filtering is off because an entry failed to parse, while an empty array
    // says that there are no ranges.
    filter["ipcidr"] = nullptr;
  }
  filter["domain"] = dns.fallback_filter.domain;
  j["fallback-filter"] = filter;
  j["default-nameserver"] = nameservers_json(dns.default_nameserver);
  if (dns.proxy_server_nameserver)
    j["proxy-server-nameserver"] = nameservers_json(*dns.proxy_server_nameserver);
  // Started as an object because a default-made value is null: an empty policy is to print as
  // `{}`. The same goes for the listeners and hosts below.
  Json policy = Json::object();
  for (const auto& [domain, ns] : dns.nameserver_policy) policy[domain] = nameserver_json(ns);
  j["nameserver-policy"] = policy;
  Json listen = Json::object();
  if (dns.listen.udp) listen["udp"] = dns.listen.udp->to_string();
  if (dns.listen.tcp) listen["tcp"] = dns.listen.tcp->to_string();
  if (dns.listen.dot) listen["dot"] = tls_listen_json(*dns.listen.dot);
  if (dns.listen.doh) listen["doh"] = tls_listen_json(*dns.listen.doh);
  if (dns.listen.doh3) listen["doh3"] = tls_listen_json(*dns.listen.doh3);
  j["listen"] = listen;
  j["fake-ip-range"] = dns.fake_ip_range.to_string();
  j["fake-ip-filter"] = dns.fake_ip_filter;
  if (dns.edns_client_subnet) {
    // No start as an object is needed here, since the conversion refuses a subnet setting with
    // neither family.
    Json ecs;
    if (dns.edns_client_subnet->ipv4) ecs["ipv4"] = dns.edns_client_subnet->ipv4->to_string();
    if (dns.edns_client_subnet->ipv6) ecs["ipv6"] = dns.edns_client_subnet->ipv6->to_string();
    j["edns-client-subnet"] = ecs;
  }
  Json hosts = Json::object();
  // Taken from host_entries, which holds the stored entries in insertion order, so the trie need
  // not be walked.
  for (const auto& [domain, target] : dns.host_entries) hosts[domain] = ip_or_name(target);
  j["hosts"] = hosts;
  put(j, "routing-mark", dns.routing_mark);
  j["store-fake-ip"] = dns.store_fake_ip;
  j["store-smart-stats"] = dns.store_smart_stats;
  j["respect-rules"] = dns.respect_rules;
  return j;
}

Json tun_json(const std::variant<TunOptions, SkarnError>& tun) {
  // A failed conversion is shown as an object with the error as its one member. The doubled braces
  // make it an object; with single ones it would be an array of two texts.
  if (auto* error = std::get_if<SkarnError>(&tun)) return Json{{"error", error->display()}};
  const auto& t = std::get<TunOptions>(tun);
  Json j;
  j["enable"] = t.enable;
  j["device-id"] = t.device_id;
  j["gateway"] = t.gateway.to_string();
  if (t.gateway_v6) j["gateway-v6"] = t.gateway_v6->to_string();
  Json routes = Json::array();
  for (const auto& r : t.routes) routes.push_back(r.to_string());
  j["routes"] = routes;
  j["route-all"] = t.route_all;
  put(j, "mtu", t.mtu);
  put(j, "so-mark", t.so_mark);
  j["route-table"] = t.route_table;
  j["dns-hijack"] = t.dns_hijack;
  return j;
}

Json users_json(const std::vector<InboundUser>& users) {
  Json arr = Json::array();
  for (const auto& u : users) arr.push_back(Json{{"name", u.name}, {"password", kMaskedSecret}});
  return arr;
}

Json listener_json(const InboundOpts& l) {
  Json j;
  j["type"] = l.type_name();
  j["name"] = l.common.name;
  j["listen"] = l.common.listen.to_string();
  j["port"] = l.common.port;
  j["allow-lan"] = l.common.allow_lan;
  put(j, "fw-mark", l.common.fw_mark);
  // There is one lambda per listener kind and no catch-all, so a kind added to the variant does
  // not compile until it is handled here.
  std::visit(Overloaded{
                 [](const inbound::Http&) {},
                 [&](const inbound::Socks& k) { j["udp"] = k.udp; },
                 [&](const inbound::Mixed& k) { j["udp"] = k.udp; },
                 [&](const inbound::Tunnel& k) {
                   j["network"] = k.network;
                   j["target"] = k.target;
                 },
                 [&](const inbound::Shadowsocks& k) {
                   j["cipher"] = k.cipher;
                   j["password"] = kMaskedSecret;
                   j["udp"] = k.udp;
                   j["users"] = users_json(k.users);
                 },
                 [&](const inbound::AnyTls& k) {
                   // Masked without a look at its value, whereas the private key below appears
                   // only when there is one.
                   j["password"] = kMaskedSecret;
                   put(j, "certificate", k.certificate);
                   put_masked(j, "private-key", k.private_key);
                   j["users"] = users_json(k.users);
                   put(j, "fallback", k.fallback);
                 },
                 [&](const inbound::Hysteria2& k) {
                   j["password"] = kMaskedSecret;
                   put(j, "certificate", k.certificate);
                   put_masked(j, "private-key", k.private_key);
                   j["users"] = users_json(k.users);
                 },
             },
             l.kind);
  return j;
}

Json rule_json(const ParsedRule& rule) {
  Json j = Json::object();
  // At most five members follow. The reserve works because ordered_json keeps its members in a
  // vector, and get_ref needs the value to be an object already: on a null it would throw.
  j.get_ref<Json::object_t&>().reserve(5);
  j["type"] = rule.kind_word();
  j["payload"] = rule.payload();
  j["target"] = rule.target;
  // Shown only when set. internal_config_text writes these same members in this order by hand, so
  // a change to one function belongs in the other too.
  if (rule.no_resolve()) j["no-resolve"] = true;
  put(j, "interface", rule.interface);
  return j;
}

Json group_json(const OutboundGroupProtocol& g) {
  const auto& c = g.common();
  Json j;
  j["type"] = g.type_name();
  j["name"] = c.name;
  put(j, "proxies", c.proxies);
  put(j, "use", c.use);
  put(j, "url", c.url);
  put(j, "icon", c.icon);
  std::visit(Overloaded{
                 [](const group::Relay&) {},
                 [&](const group::UrlTest& k) {
                   j["interval"] = k.interval;
                   put(j, "lazy", k.lazy);
                   put(j, "tolerance", k.tolerance);
                 },
                 [&](const group::Fallback& k) {
                   j["interval"] = k.interval;
                   put(j, "lazy", k.lazy);
                 },
                 [&](const group::LoadBalance& k) {
                   j["interval"] = k.interval;
                   put(j, "lazy", k.lazy);
                   // Goes through its name, since put would hand the bare enum to the JSON
                   // library.
                   if (k.strategy) j["strategy"] = load_balance_strategy_name(*k.strategy);
                 },
                 [&](const group::Smart& k) {
                   put(j, "udp", k.udp);
                   put(j, "lazy", k.lazy);
                   put(j, "max-retries", k.max_retries);
                   put(j, "site-stickiness", k.site_stickiness);
                   put(j, "bandwidth-weight", k.bandwidth_weight);
                 },
                 [&](const group::Select& k) { put(j, "udp", k.udp); },
             },
             g.kind);
  return j;
}

Json rule_provider_json(const RuleProviderDef& def) {
  Json j;
  j["type"] = rule_provider_type(def);
  std::visit(Overloaded{
                 [&](const HttpRuleProviderDef& d) {
                   // Provider addresses pass through redact_url, here and in the two other
                   // provider converters.
                   j["url"] = redact_url(d.url);
                   j["interval"] = d.interval;
                   j["behavior"] = rule_set_behavior_name(d.behavior);
                   put(j, "path", d.path);
                   if (d.format) j["format"] = rule_set_format_name(*d.format);
                   // Inline rules are given as a count, not listed.
                   if (d.inline_rules) j["inline-rules"] = d.inline_rules->size();
                 },
                 [&](const FileRuleProviderDef& d) {
                   j["path"] = d.path;
                   put(j, "interval", d.interval);
                   j["behavior"] = rule_set_behavior_name(d.behavior);
                   if (d.format) j["format"] = rule_set_format_name(*d.format);
                   if (d.inline_rules) j["inline-rules"] = d.inline_rules->size();
                 },
                 [&](const InlineRuleProviderDef& d) {
                   put(j, "path", d.path);
                   j["behavior"] = rule_set_behavior_name(d.behavior);
                   if (d.inline_rules) j["inline-rules"] = d.inline_rules->size();
                 },
             },
             def);
  return j;
}

Json health_check_json(const HealthCheck& h) {
  Json j;
  j["enable"] = h.enable;
  j["url"] = h.url;
  j["interval"] = h.interval;
  put(j, "lazy", h.lazy);
  return j;
}

Json proxy_provider_json(const OutboundProxyProviderDef& def) {
  Json j;
  j["type"] = proxy_provider_type(def);
  std::visit(Overloaded{
                 [&](const OutboundHttpProvider& d) {
                   j["url"] = redact_url(d.url);
                   j["interval"] = d.interval;
                   j["path"] = d.path;
                   j["health-check"] = health_check_json(d.health_check);
                 },
                 [&](const OutboundFileProvider& d) {
                   j["path"] = d.path;
                   put(j, "interval", d.interval);
                   j["health-check"] = health_check_json(d.health_check);
                 },
             },
             def);
  return j;
}

// The type words are spelled out in the branches here; the other two provider kinds get theirs
// from a helper.
Json inbound_provider_json(const InboundProviderDef& def) {
  Json j;
  std::visit(Overloaded{
                 [&](const InboundHttpProvider& d) {
                   j["type"] = "http";
                   j["url"] = redact_url(d.url);
                   j["interval"] = d.interval;
                   j["path"] = d.path;
                 },
                 [&](const InboundFileProvider& d) {
                   j["type"] = "file";
                   j["path"] = d.path;
                   put(j, "interval", d.interval);
                 },
             },
             def);
  return j;
}

// `authentication` holds passwords in the clear and is not printed. User names reach the output
// through the `users` array of config_json instead.
Json general_json(const GeneralSettings& g) {
  Json j;
  j["bind-address"] = g.bind_address.to_string();
  j["ipv6"] = g.ipv6;
  j["mode"] = run_mode_name(g.mode);
  j["log-level"] = log_level_name(g.log_level);
  if (g.interface) j["interface"] = ip_or_name(*g.interface);
  put(j, "routing-mark", g.routing_mark);
  put(j, "external-controller", g.external_controller);
  put(j, "external-controller-ipc", g.external_controller_ipc);
  put(j, "external-ui", g.external_ui);
  put(j, "external-ui-url", g.external_ui_url);
  put_masked(j, "secret", g.secret);
  put(j, "cors-allow-origins", g.cors_allow_origins);
  put(j, "mmdb", g.mmdb);
  put(j, "mmdb-download-url", g.mmdb_download_url);
  put(j, "asn-mmdb", g.asn_mmdb);
  put(j, "asn-mmdb-download-url", g.asn_mmdb_download_url);
  put(j, "geosite", g.geosite);
  put(j, "geosite-download-url", g.geosite_download_url);
  return j;
}

// The profile's long lists (outbound names, proxies, rules) are left as
// nulls in their places when `with_lists` is off, for the text writer to
// fill in.
Json config_json(const InternalConfig& config, bool with_lists) {
  // The JSON type keeps insertion order, so the order of the statements below is the order of the
  // output.
  Json j;
  j["general"] = general_json(config.general);
  Json users = Json::array();
  for (const auto& u : config.users) users.push_back(Json{{"name", u.name}, {"password", kMaskedSecret}});
  j["users"] = std::move(users);
  j["profile"] = Json{{"store-selected", config.profile.store_selected},
                      {"store-fake-ip", config.profile.store_fake_ip},
                      {"store-smart-stats", config.profile.store_smart_stats}};
  if (config.experimental) {
    Json e;
    put(e, "tcp-buffer-size", config.experimental->tcp_buffer_size);
    e["ignore-resolve-fail"] = config.experimental->ignore_resolve_fail;
    j["experimental"] = std::move(e);
  }
  // Both keys are entered before their values are known, which fixes their places: a later
  // assignment replaces the value and does not move the key.
  j["outbounds"] = nullptr;
  j["proxies"] = nullptr;
  if (with_lists) {
    j["outbounds"] = config.outbound_names;
    // Whole sections are moved into place: copying them doubled the cost
    // of printing a profile of tens of thousands of entries.
    Json proxies = Json::array();
    // The reserve goes to the underlying vector, as the JSON value itself offers none.
    proxies.get_ref<Json::array_t&>().reserve(config.proxies.size());
    // Only the name and type are shown; the proxy's raw mapping stays out of the output.
    for (const auto& [name, entry] : config.proxies) proxies.push_back(Json{{"name", name}, {"type", entry.type}});
    j["proxies"] = std::move(proxies);
  }
  Json groups = Json::array();
  for (const auto& [name, group] : config.groups) groups.push_back(group_json(group));
  j["proxy-groups"] = std::move(groups);
  Json listeners = Json::array();
  for (const auto& l : config.listeners) listeners.push_back(listener_json(l));
  j["listeners"] = std::move(listeners);
  j["rules"] = nullptr;
  if (with_lists) {
    Json rules = Json::array();
    rules.get_ref<Json::array_t&>().reserve(config.rules.size());
    for (const auto& r : config.rules) rules.push_back(rule_json(r));
    j["rules"] = std::move(rules);
  }
  // Providers form an object keyed by name, unlike the groups and listeners above, which are
  // arrays.
  Json rule_providers = Json::object();
  for (const auto& [name, def] : config.rule_providers) rule_providers[name] = rule_provider_json(def);
  j["rule-providers"] = std::move(rule_providers);
  Json proxy_providers = Json::object();
  for (const auto& [name, def] : config.proxy_providers) proxy_providers[name] = proxy_provider_json(def);
  j["proxy-providers"] = std::move(proxy_providers);
  Json inbound_providers = Json::object();
  for (const auto& [name, def] : config.inbound_providers) inbound_providers[name] = inbound_provider_json(def);
  j["inbound-providers"] = std::move(inbound_providers);
  j["dns"] = dns_json(config.dns);
  j["tun"] = tun_json(config.tun);
  return j;
}

// The library's default is to throw on invalid UTF-8. With this handler a profile holding broken
// text can still be printed, with replacement characters in it.
constexpr auto kReplaceInvalid = nlohmann::json::error_handler_t::replace;

// A text as the pretty printer writes it. Most texts of a profile need no
// escaping and are copied; any other goes through the printer itself, so
// escapes and the replacement of invalid UTF-8 stay its own.
void append_string(std::string& out, std::string_view text) {
  // Bytes from 0x7f up also leave the fast path, because only the printer checks UTF-8. "DIRECT"
  // is copied as it is, while a name with an accent goes through dump.
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out += Json(std::string(text)).dump(-1, ' ', false, kReplaceInvalid);
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

// Two blanks a level, which has to agree with the indent of 2 given to dump in append_nested.
void append_indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

// A value printed on its own, moved in by `depth` levels: the printer's
// lines are the same at any depth but for their leading blanks, and a
// newline only ever stands between lines (texts carry theirs escaped).
void append_nested(std::string& out, const Json& value, int depth) {
  std::string text = value.dump(2, ' ', false, kReplaceInvalid);
  for (char c : text) {
    out += c;
    // The first line gets no indent, as the caller has already written the key in front of it. At
    // depth 1 a line that the printer indents by two blanks ends up with four.
    if (c == '\n') append_indent(out, depth);
  }
}

// `[` ... `]` of `count` elements at `depth`, each written by `element` at
// depth + 1 after its indent.
template <typename Element>
void append_array(std::string& out, size_t count, int depth, Element&& element) {
  // The printer writes an empty array on one line too; the general path would leave a blank line
  // between the brackets.
  if (count == 0) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < count; ++i) {
    // The separator goes before an element, not after it, so none trails behind the last one.
    if (i) out += ",\n";
    append_indent(out, depth + 1);
    element(i);
  }
  out += '\n';
  append_indent(out, depth);
  out += ']';
}

// As append_array, for a long list whose elements stand alone (the rules are
// most of a large profile's text): written in chunks on a few threads, each
// chunk into its own text, then put together in order.
template <typename Element>
void append_array_in_chunks(std::string& out, size_t count, int depth, const Element& element) {
  if (count == 0) {
    out += "[]";
    return;
  }
  size_t workers = utils::parallel_workers();
  size_t chunks = utils::chunk_count(count, workers, 4096);
  // The vector gets its full size before the threads start and is not resized after that. A chunk
  // writes only to its own text, so no lock is needed.
  std::vector<std::string> parts(chunks);
  utils::run_indexed(chunks, workers, [&](size_t c) {
    auto [begin, end] = utils::chunk_range(count, chunks, c);
    std::string& part = parts[c];
    part.reserve((end - begin) * 128);
    for (size_t i = begin; i < end; ++i) {
      // Tests the index in the whole list, not in the chunk: a chunk that begins at element 100
      // opens with a comma, so the parts can be joined without adding separators.
      if (i) part += ",\n";
      append_indent(part, depth + 1);
      // Runs on several threads at once, so `element` may only read shared data and must write to
      // the `part` it is given. Unlike with append_array, it cannot count on being called in list
      // order.
      element(part, i);
    }
  });
  out += "[\n";
  // Joined by chunk number, whichever thread finished first, which restores the order of the list.
  for (const auto& part : parts) out += part;
  out += '\n';
  append_indent(out, depth);
  out += ']';
}

// One `"key": value` member of an object of text members at `depth`.
class MemberWriter {
 public:
  // Opens the brace at once, so the caller must end with close(): no destructor does it. At least
  // one member has to be written in between, or a blank line is left inside the braces.
  MemberWriter(std::string& out, int depth) : out_(out), depth_(depth) { out_ += "{\n"; }
  void text(std::string_view key, std::string_view value) {
    open(key);
    append_string(out_, value);
  }
  // The value goes in without quotes or escapes, so it must already be valid JSON, such as `true`.
  void raw(std::string_view key, std::string_view value) {
    open(key);
    out_ += value;
  }
  // Writes no comma or newline after the brace; those belong to the array writers.
  void close() {
    out_ += '\n';
    append_indent(out_, depth_);
    out_ += '}';
  }

 private:
  // The comma of the previous member is written here, when it is known that another one follows.
  void open(std::string_view key) {
    if (any_) out_ += ",\n";
    any_ = true;
    append_indent(out_, depth_ + 1);
    append_string(out_, key);
    out_ += ": ";
  }
  std::string& out_;
  int depth_;
  bool any_ = false;
};

}  // namespace

// The long lists are built into the value here, unlike in the text form.
nlohmann::ordered_json internal_config_json(const InternalConfig& config) { return config_json(config, true); }

// The layout follows what dump(2) gives, so that the hand-written lists blend in with the parts
// that come from the printer.
std::string internal_config_text(const InternalConfig& config) {
  // Written straight into the text: building a JSON value of every rule and
  // proxy of a large profile first cost a quarter of `skarn check`.
  const Json summary = config_json(config, false);
  std::string out;
  // Sized above what the lists take (a rule's member block is some 110
  // bytes): growing the text once more copies it whole into fresh pages.
  out.reserve(4096 + config.outbound_names.size() * 32 + config.proxies.size() * 96 + config.rules.size() * 128);
  out += "{\n";
  bool first = true;
  for (const auto& [key, value] : summary.items()) {
    if (!first) out += ",\n";
    first = false;
    append_indent(out, 1);
    append_string(out, key);
    out += ": ";
    // The three lists are found by the key that config_json gave them. If a key is renamed there
    // alone, its null falls through to the last branch and prints as `null`.
    if (key == "outbounds") {
      const auto& names = config.outbound_names;
      append_array(out, names.size(), 1, [&](size_t i) { append_string(out, names[i]); });
    } else if (key == "proxies") {
      // Walks along with append_array, which calls the element writer once per entry and in order.
      // This carried state is why the same writer could not be used with the chunked form.
      auto entry = config.proxies.begin();
      append_array(out, config.proxies.size(), 1, [&](size_t) {
        // The array stands at depth 1, so its objects are at 2 and their members are indented to
        // 3.
        MemberWriter members(out, 2);
        members.text("name", entry->first);
        members.text("type", entry->second.type);
        members.close();
        ++entry;
      });
    } else if (key == "rules") {
      const auto& rules = config.rules;
      append_array_in_chunks(out, rules.size(), 1, [&](std::string& part, size_t i) {
        // Reads `rules` by index and keeps nothing between calls, as the chunked writer requires.
        const ParsedRule& rule = rules[i];
        MemberWriter members(part, 2);
        members.text("type", rule.kind_word());
        members.text("payload", rule.payload());
        members.text("target", rule.target);
        // Written raw because it is a boolean; text() would put it in quotes.
        if (rule.no_resolve()) members.raw("no-resolve", "true");
        if (rule.interface) members.text("interface", *rule.interface);
        members.close();
      });
    } else {
      append_nested(out, value, 1);
    }
  }
  // The text ends at the brace, without a newline.
  out += "\n}";
  return out;
}

}  // namespace skarn::config

/*
 * Answers GET, PATCH and PUT on /configs. A request body is parsed as JSON, read into a record of
 * optionals, and then acted on field by field, so an unset field means "leave as it is". The
 * readers report a refusal as an optional text, and an empty optional means success. PATCH changes
 * listeners, dispatcher, resolver and log level in place, while PUT hands a configuration source
 * to the reload queue and waits for the outcome. GET builds its answer from the same live objects.
 * State in context.global is touched only under its mutex, which is released before a coroutine
 * suspends.
 */
#include "skarn-lib/app/api/config_handlers.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <variant>

#include "skarn-lib/app/api/request_readers.h"
#include "skarn-lib/app/api/route_table.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/config/bind_address.h"
#include "skarn-lib/config/log_level.h"
#include "skarn-lib/proxy/net/interfaces.h"

namespace skarn::app::api {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Warn and Off are reported as "warning" and "silent"; kLevelNames accepts both, so a level taken
// from GET can be sent back in a PATCH.
std::string_view reported_level(config::LogLevel level) {
  switch (level) {
    case config::LogLevel::Trace: return "trace";
    case config::LogLevel::Debug: return "debug";
    case config::LogLevel::Info: return "info";
    case config::LogLevel::Warn: return "warning";
    case config::LogLevel::Error: return "error";
    case config::LogLevel::Off: return "silent";
  }
  // Reached only by a value outside the enumerators above.
  return "info";
}

// Every IPv4 address of the machine outside loopback and link-local, in
// byte order of their texts, once each; none when the interfaces cannot be
// listed.
std::vector<std::string> lan_addresses() {
  std::set<std::string> texts;
  auto records = net::platform_interfaces();
  if (!records) return {};
  for (const auto& record : *records) {
    for (const auto& a : record.addresses) {
      if (!a.addr.is_v4()) continue;
      const auto bytes = a.addr.to_v4().to_bytes();
      if (bytes[0] == 127 || (bytes[0] == 169 && bytes[1] == 254)) continue;
      texts.insert(a.addr.to_string());
    }
  }
  return {texts.begin(), texts.end()};
}

// Holds a key for each transport that has an address. An empty result becomes nullopt, so that
// config_view leaves "dns-listen" out instead of reporting an empty object.
std::optional<ordered_json> dns_listen_view(const std::optional<config::DnsListenSet>& listen) {
  if (!listen) return std::nullopt;
  ordered_json out = ordered_json::object();
  if (listen->udp) out["udp"] = listen->udp->to_string();
  if (listen->tcp) out["tcp"] = listen->tcp->to_string();
  if (listen->doh) out["doh"] = listen->doh->addr.to_string();
  if (listen->dot) out["dot"] = listen->dot->addr.to_string();
  if (listen->doh3) out["doh3"] = listen->doh3->addr.to_string();
  if (out.empty()) return std::nullopt;  // the DNS server does not listen
  return out;
}

// ---- PATCH /configs: the body's record ----

struct PatchConfig {
  std::optional<std::uint16_t> port, socks_port, redir_port, tproxy_port, mixed_port;
  std::optional<std::string> bind_address;
  std::optional<dispatcher::RunMode> mode;
  std::optional<config::LogLevel> log_level;
  std::optional<bool> ipv6, allow_lan;
};

// The body's keys, in the record's (and the array form's) order.
constexpr std::array<std::string_view, 10> kPatchKeys{"port",         "socks-port", "redir-port", "tproxy-port",
                                                      "mixed-port",   "bind-address", "mode",     "log-level",
                                                      "ipv6",         "allow-lan"};

// Describes an offending value for the refusal texts, with its content where it is a scalar: 70000
// gives "integer `70000`", an array only "sequence".
std::string json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    // dump() adds the quotes and escapes, so control characters in the client's string do not
    // reach the message raw.
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

using FieldError = std::optional<std::string>;

// Separates a wrong type from a wrong range, and writes `out` only on success. 80.0 and "80" are
// type errors, since neither is stored as an integer; 0 and 65535 are accepted.
FieldError read_port(const json& v, std::optional<std::uint16_t>& out) {
  if (!v.is_number_integer()) return fmt::format("invalid type: {}, expected u16", json_kind(v));
  // The parser stores non-negative integers as unsigned, so an integer that is not unsigned is
  // negative and out of range: -1 and 65536 both end here. Testing the kind first also keeps a
  // negative number from being converted to a huge unsigned one.
  if (v.is_number_unsigned() ? v.get<std::uint64_t>() > 65535 : true) {
    return fmt::format("invalid value: {}, expected u16", json_kind(v));
  }
  out = static_cast<std::uint16_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

FieldError read_bool(const json& v, std::optional<bool>& out) {
  if (!v.is_boolean()) return fmt::format("invalid type: {}, expected a boolean", json_kind(v));
  out = v.get<bool>();
  return std::nullopt;
}

// A named choice: the name as a string, or an object whose only key is the
// name and whose value is null.
template <typename T, std::size_t N>
FieldError read_choice(const json& v, const std::array<std::pair<std::string_view, T>, N>& names,
                       std::string_view what, std::optional<T>& out) {
  // Both accepted forms end in the same name: "rule" and {"rule": null} are equivalent. An object
  // with a second key or a value other than null is a type error.
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return fmt::format("invalid type: {}, expected enum {}", json_kind(v), what);
  }
  // The comparison is exact, including case, so each accepted spelling needs its own row in the
  // table.
  for (const auto& [text, value] : names) {
    if (text == name) {
      out = value;
      return std::nullopt;
    }
  }
  // Lists the accepted names in table order, aliases included; the separator is left out only
  // before the first.
  std::string expected;
  for (const auto& [text, value] : names) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", text);
  return fmt::format("unknown variant `{}`, expected one of {}", name, expected);
}

// Lower-case and capitalised names are both accepted; "RULE" is not.
constexpr std::array<std::pair<std::string_view, dispatcher::RunMode>, 6> kModeNames{{
    {"global", dispatcher::RunMode::Global},
    {"Global", dispatcher::RunMode::Global},
    {"rule", dispatcher::RunMode::Rule},
    {"Rule", dispatcher::RunMode::Rule},
    {"direct", dispatcher::RunMode::Direct},
    {"Direct", dispatcher::RunMode::Direct},
}};

// "warn" and "warning" share a level, as do "off" and "silent". Unlike the modes, these have no
// capitalised spellings.
constexpr std::array<std::pair<std::string_view, config::LogLevel>, 8> kLevelNames{{
    {"trace", config::LogLevel::Trace},
    {"debug", config::LogLevel::Debug},
    {"info", config::LogLevel::Info},
    {"warn", config::LogLevel::Warn},
    {"warning", config::LogLevel::Warn},
    {"error", config::LogLevel::Error},
    {"off", config::LogLevel::Off},
    {"silent", config::LogLevel::Off},
}};

// `index` is a position in kPatchKeys, which ties the two together: moving or adding a key there
// needs the same change in this switch, or values land in the wrong field. The default case is
// index 9, "allow-lan".
FieldError read_patch_field(std::size_t index, const json& v, PatchConfig& out) {
  if (v.is_null()) return std::nullopt;  // null is absent
  switch (index) {
    case 0: return read_port(v, out.port);
    case 1: return read_port(v, out.socks_port);
    case 2: return read_port(v, out.redir_port);
    case 3: return read_port(v, out.tproxy_port);
    case 4: return read_port(v, out.mixed_port);
    case 5:
      if (!v.is_string()) return fmt::format("invalid type: {}, expected a string", json_kind(v));
      out.bind_address = v.get<std::string>();
      return std::nullopt;
    case 6: return read_choice(v, kModeNames, "RunMode", out.mode);
    case 7: return read_choice(v, kLevelNames, "LogLevel", out.log_level);
    case 8: return read_bool(v, out.ipv6);
    default: return read_bool(v, out.allow_lan);
  }
}

// The body as a PatchConfigRequest: an object (keys not listed ignored) or
// the array of all ten values; the refusal's detail when it does not fit.
FieldError read_patch(const Request& request, const json& body, PatchConfig& out) {
  // In the array form position alone names the field, so the length must be exact and a setting to
  // be left alone is given as null.
  if (body.is_array()) {
    if (body.size() != kPatchKeys.size()) {
      return fmt::format("invalid length {}, expected struct PatchConfigRequest with 10 elements", body.size());
    }
    // On a refusal `out` may already hold the earlier fields; the caller then drops the whole
    // record.
    for (std::size_t i = 0; i < kPatchKeys.size(); ++i) {
      if (auto e = read_patch_field(i, body[i], out)) return e;
    }
    return std::nullopt;
  }
  if (!body.is_object()) return fmt::format("invalid type: {}, expected struct PatchConfigRequest", json_kind(body));
  // A parsed object keeps one value per key, so a repeated key can only be seen in the raw body
  // text. A reported repeat of a key outside the list is ignored, as the key itself is.
  if (auto twice = duplicate_top_level_key(request.body)) {
    if (std::find(kPatchKeys.begin(), kPatchKeys.end(), *twice) != kPatchKeys.end()) {
      return fmt::format("duplicate field `{}`", *twice);
    }
  }
  // Walks the list and not the body, so the first refusal follows the list's order: {"allow-lan":
  // 1, "port": "x"} is refused for "port". The key is put in front of the detail, which the array
  // form does not do.
  for (std::size_t i = 0; i < kPatchKeys.size(); ++i) {
    auto it = body.find(kPatchKeys[i]);
    if (it == body.end()) continue;
    if (auto e = read_patch_field(i, *it, out)) return fmt::format("{}: {}", kPatchKeys[i], *e);
  }
  return std::nullopt;
}

// "*" is 0.0.0.0, "localhost" 127.0.0.1, "[::]" and "::" are ::; any other
// text must be an IP address.
std::optional<config::BindAddress> patch_bind_address(const std::string& text) {
  auto parsed = config::parse_bind_address(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The whole body is read and the bind address parsed before the first change, so a refused request
// leaves the engine as it was. The listener options are then edited in up to three passes, with
// one restart after the last, so a request changing address, port and LAN access restarts them
// once. A step whose service is absent from the context is skipped, and the answer is still 202.
asio::awaitable<Response> patch_configs(const ApiContext& context, Request& request) {
  json body;
  if (auto refusal = read_json_body(request, body)) co_return std::move(*refusal);
  PatchConfig patch;
  if (auto mismatch = read_patch(request, body, patch)) co_return json_record_mismatch(*mismatch);

  // 1. The bind address: a text that is not one refuses the whole request
  //    before anything changed.
  std::optional<config::BindAddress> bind;
  if (patch.bind_address) {
    bind = patch_bind_address(*patch.bind_address);
    if (!bind) co_return Response::text(400, fmt::format("invalid bind address: {}", *patch.bind_address));
  }
  const auto& inbounds = context.inbound_manager;
  bool listeners_changed = false;
  if (bind && inbounds) {
    // The callback edits the options in place and returns whether it changed them. This one
    // returns true unconditionally, so a bind address leads to a restart even when it equals the
    // current one.
    inbounds->update_listeners([&](config::InboundOpts& opts) {
      opts.common.listen = *bind;
      return true;
    });
    listeners_changed = true;
  }
  // 2. Ports of the kinds that have one here; redir and tproxy have none.
  const bool any_port = patch.port || patch.socks_port || patch.redir_port || patch.tproxy_port || patch.mixed_port;
  if ((any_port || bind) && inbounds) {
    // The call must stand left of the ||. With the flag first, a bind address would already have
    // made it true, and short-circuiting would skip the port update.
    listeners_changed = inbounds->update_listeners([&](config::InboundOpts& opts) {
      // Stays empty for a listener of another kind, or when the request has no port for this kind;
      // both leave the listener untouched.
      std::optional<std::uint16_t> wanted;
      if (std::holds_alternative<config::inbound::Http>(opts.kind)) wanted = patch.port;
      if (std::holds_alternative<config::inbound::Socks>(opts.kind)) wanted = patch.socks_port;
      if (std::holds_alternative<config::inbound::Mixed>(opts.kind)) wanted = patch.mixed_port;
      // An equal port counts as no change: "port" 7890 sent to an HTTP listener already on 7890
      // causes no restart by itself.
      if (!wanted || *wanted == opts.common.port) return false;
      opts.common.port = *wanted;
      return true;
    }) || listeners_changed;
  }
  // 3. LAN access, when it differs from the first listener's.
  if (patch.allow_lan && inbounds && *patch.allow_lan != inbounds->get_allow_lan()) {
    inbounds->update_listeners([&](config::InboundOpts& opts) {
      opts.common.allow_lan = *patch.allow_lan;
      return true;
    });
    listeners_changed = true;
  }
  // 4. The routing mode.
  if (patch.mode && context.dispatcher) {
    context.dispatcher->set_mode(*patch.mode);
    log::info("skarn::app::dispatcher", "run mode switched to {}", dispatcher::log_name(*patch.mode));
  }
  // 5. Listeners with new options run again.
  if (listeners_changed && inbounds) {
    // The restart is awaited on the request's own executor, so the steps below and the answer come
    // after it.
    auto executor = co_await asio::this_coro::executor;
    auto restart = inbounds->restart_listeners(executor);
    co_await std::move(restart);
  }
  // 6, 7. The resolver's IPv6 switch and the reported log level.
  if (patch.ipv6 && context.resolver) context.resolver->set_ipv6(*patch.ipv6);
  if (patch.log_level && context.global) {
    // The lock covers this one assignment; no co_await lies inside its scope, which would keep the
    // mutex held while suspended.
    std::lock_guard lock(context.global->mutex);
    context.global->log_level = *patch.log_level;
  }
  // The level is the one the engine writes at from now on, not only the one
  // GET reports.
  if (patch.log_level) log::set_level(config::to_log_level(*patch.log_level));
  co_return Response::json(R"({"message":"configs updated"})", 202);
}

// ---- PUT /configs ----

struct UpdateConfig {
  std::optional<std::string> path;
  std::optional<std::string> payload;
};

// Null counts as absent and leaves `out` unset. The key is part of the message here, so the array
// and object forms of PUT give the same text.
FieldError read_optional_text(std::string_view key, const json& v, std::optional<std::string>& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return fmt::format("{}: invalid type: {}, expected a string", key, json_kind(v));
  out = v.get<std::string>();
  return std::nullopt;
}

// Accepts an object or the pair [path, payload]; [null, "mode: rule"] sets only the payload. A
// body with neither is no error here, since update_configs can fall back to the stored path.
FieldError read_update(const Request& request, const json& body, UpdateConfig& out) {
  if (body.is_array()) {
    if (body.size() != 2) {
      return fmt::format("invalid length {}, expected struct UpdateConfigRequest with 2 elements", body.size());
    }
    if (auto e = read_optional_text("path", body[0], out.path)) return e;
    return read_optional_text("payload", body[1], out.payload);
  }
  if (!body.is_object()) return fmt::format("invalid type: {}, expected struct UpdateConfigRequest", json_kind(body));
  if (auto twice = duplicate_top_level_key(request.body); twice && (*twice == "path" || *twice == "payload")) {
    return fmt::format("duplicate field `{}`", *twice);
  }
  if (auto it = body.find("path"); it != body.end()) {
    if (auto e = read_optional_text("path", *it, out.path)) return e;
  }
  if (auto it = body.find("payload"); it != body.end()) {
    if (auto e = read_optional_text("payload", *it, out.payload)) return e;
  }
  return std::nullopt;
}

// Problems with the request or its source answer 400, and a reload that cannot be queued or
// completed answers 500. The source is settled before the queue is looked at, so a missing file
// gives 400 even when there is no queue.
asio::awaitable<Response> update_configs(const ApiContext& context, Request& request) {
  // The query is read before the body; "force" changes nothing.
  std::optional<bool> force;
  if (auto refusal = QueryReader(request).boolean("force", force)) co_return std::move(*refusal);
  json body;
  if (auto refusal = read_json_body(request, body)) co_return std::move(*refusal);
  UpdateConfig update;
  if (auto mismatch = read_update(request, body, update)) co_return json_record_mismatch(*mismatch);

  // The values are copied out under the lock because the coroutine suspends further down. The
  // context's own working directory serves only when there is no global state.
  std::shared_ptr<control::ReloadQueue> reload;
  fs::path working_dir = context.working_dir;
  std::optional<fs::path> stored_path;
  if (context.global) {
    std::lock_guard lock(context.global->mutex);
    reload = context.global->reload;
    working_dir = context.global->working_dir;
    stored_path = context.global->config_path;
  }

  // The payload wins; then a given path, which must name a file (the
  // answers name the resolved path, never what it holds); then the file
  // the engine started from.
  std::optional<config::ConfigSource> source;
  // Only the payload's presence is tested, so an empty one still wins over a path. An empty path,
  // in contrast, counts as none and falls through to the stored file.
  if (update.payload) {
    source = config::ConfigSource::text(std::move(*update.payload));
  } else if (update.path && !update.path->empty()) {
    // An absolute path is used as given; a relative one is joined to the working directory, so
    // "a.yaml" under /srv becomes /srv/a.yaml. front() relies on the emptiness test above.
    fs::path path = update.path->front() == '/' ? fs::path(*update.path) : working_dir / *update.path;
    std::error_code ec;
    // The error_code overload reports a failure without throwing, so a path that cannot be
    // examined is answered like a missing one.
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) co_return Response::text(400, fmt::format("config file {} not found", path.string()));
    if (fs::is_directory(status)) co_return Response::text(400, fmt::format("config path {} is a directory", path.string()));
    source = config::ConfigSource::file(path.string());
  } else if (stored_path) {
    source = config::ConfigSource::file(stored_path->string());
  } else {
    co_return Response::text(400, "no path or payload provided");
  }
  if (!reload) co_return Response::text(500, "could not signal config reload");

  auto executor = co_await asio::this_coro::executor;
  // The two halves belong together: `done` travels with the request to the reload task,
  // `completion` stays here to be waited on.
  auto [done, completion] = control::ReloadDone::make(executor);
  // `source` is set at this point, because each branch above either filled it or returned.
  control::ReloadRequest sent_request{std::move(*source), std::move(done)};
  auto sending = runtime::send(*reload, std::move(sent_request));
  const bool sent = co_await std::move(sending);
  if (!sent) co_return Response::text(500, "could not signal config reload");
  // No time limit: the reload task answers once it is done with this one.
  auto waiting = control::ReloadDone::wait(*completion);
  const bool reloaded = co_await std::move(waiting);
  if (!reloaded) co_return Response::text(500, "config reload did not complete");
  co_return Response::empty(204);
}

}  // namespace

std::string config_view(const ApiContext& context, const std::vector<inbound::InboundEndpoint>& provider_endpoints) {
  std::string mode = "rule";
  if (context.dispatcher) mode = std::string(dispatcher::log_name(context.dispatcher->mode()));
  config::LogLevel level = config::LogLevel::Info;
  if (context.global) {
    std::lock_guard lock(context.global->mutex);
    level = context.global->log_level;
  }

  std::vector<config::InboundOpts> table;
  std::vector<inbound::InboundEndpoint> endpoints;
  if (context.inbound_manager) {
    // The options feed the general settings, the endpoint records feed the "listeners" array.
    table = context.inbound_manager->listener_options();
    endpoints = context.inbound_manager->listener_info();
  }
  // Provider endpoints join only that array; the port keys below come from the table alone.
  endpoints.insert(endpoints.end(), provider_endpoints.begin(), provider_endpoints.end());
  // A kind without a listener stays null in the answer, which differs from port 0.
  ordered_json http = nullptr, socks = nullptr, mixed = nullptr;
  for (const auto& opts : table) {  // the last of a kind is reported
    if (std::holds_alternative<config::inbound::Http>(opts.kind)) http = opts.common.port;
    if (std::holds_alternative<config::inbound::Socks>(opts.kind)) socks = opts.common.port;
    if (std::holds_alternative<config::inbound::Mixed>(opts.kind)) mixed = opts.common.port;
  }
  // The first listener speaks for all, here and for "bind-address"; both guard against an empty
  // table before calling front().
  const bool allow_lan = !table.empty() && table.front().common.allow_lan;
  ordered_json listeners = ordered_json::array();
  for (const auto& e : endpoints) {
    // A braced list of pairs that start with a string becomes a JSON object, not an array of
    // arrays.
    listeners.push_back(ordered_json{{"name", e.name}, {"type", e.kind}, {"port", e.port}, {"active", e.active}});
  }

  // ordered_json keeps insertion order, so the order of these assignments is the order the client
  // sees.
  ordered_json view = ordered_json::object();
  view["port"] = http;
  view["socks-port"] = socks;
  view["redir-port"] = nullptr;
  view["tproxy-port"] = nullptr;
  view["mixed-port"] = mixed;
  view["bind-address"] = table.empty() ? std::string("0.0.0.0") : table.front().common.listen.to_string();
  view["mode"] = mode;
  view["log-level"] = std::string(reported_level(level));
  view["ipv6"] = context.resolver ? context.resolver->ipv6() : false;
  view["allow-lan"] = allow_lan;
  view["listeners"] = std::move(listeners);
  if (allow_lan) view["lan-ips"] = lan_addresses();
  if (auto dns = dns_listen_view(context.dns_listen)) view["dns-listen"] = std::move(*dns);
  // Compact output. The replace handler substitutes invalid UTF-8, for instance in a listener
  // name, where the default would throw.
  return view.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

void add_config_routes(RouteTable& routes, const ApiContext& context) {
  // One copy of the context is shared by the three handlers, so the caller's may go away. A
  // coroutine lambda reads its captures through the closure object, so the stored handler must
  // outlive a call still running.
  auto shared = std::make_shared<const ApiContext>(context);
  routes.add("GET", "/configs", [shared](Request&) -> asio::awaitable<Response> {
    std::vector<inbound::InboundEndpoint> from_providers;
    if (shared->provider_listeners) {
      auto listing = shared->provider_listeners->endpoints();
      from_providers = co_await std::move(listing);
    }
    co_return Response::json(config_view(*shared, from_providers));
  });
  // Named: GCC 12 destroys temporaries inside a co_await expression twice.
  routes.add("PATCH", "/configs", [shared](Request& request) -> asio::awaitable<Response> {
    auto patching = patch_configs(*shared, request);
    co_return co_await std::move(patching);
  });
  routes.add("PUT", "/configs", [shared](Request& request) -> asio::awaitable<Response> {
    auto reloading = update_configs(*shared, request);
    co_return co_await std::move(reloading);
  });
}

}  // namespace skarn::app::api

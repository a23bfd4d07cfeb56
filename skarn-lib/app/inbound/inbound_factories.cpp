/*
 * Turns one configured listener entry into an inbound handler. build_inbound gathers the settings
 * common to all kinds into an InboundRecord, then uses the index of the entry's variant to pick a
 * function from a table and hands it both. The socks and mixed kinds share one template, and the
 * two TLS kinds share another that loads their identity and fills their options. Bad configuration
 * that is detected here comes back as an error Result with a prefix naming the kind, so the caller
 * gets either a handler or a displayable reason.
 */
#include "skarn-lib/app/inbound/inbound_factories.h"

#include <array>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "skarn-lib/common/tls/identity.h"
#include "skarn-lib/proxy/anytls/inbound/anytls_inbound.h"
#include "skarn-lib/proxy/http/http_inbound.h"
#include "skarn-lib/proxy/hysteria2/hysteria2_inbound.h"
#include "skarn-lib/proxy/inbound/inbound_record.h"
#include "skarn-lib/proxy/mixed/mixed_inbound.h"
#include "skarn-lib/proxy/shadowsocks/shadowsocks_inbound.h"
#include "skarn-lib/proxy/socks/socks5_inbound.h"
#include "skarn-lib/proxy/tunnel/tunnel_inbound.h"

namespace skarn::app::inbound {
namespace {

using proxy::inbound::InboundHandlerPtr;
using proxy::inbound::InboundRecord;

// Builds one kind's inbound from its entry and the record every kind
// shares (listen address, dispatcher, authenticator, allow-LAN, mark).
using InboundFactory = Result<InboundHandlerPtr> (*)(const config::InboundOpts& entry, InboundRecord record);

// The HTTP listener is its record.
template <typename Inbound>
Result<InboundHandlerPtr> plain(const config::InboundOpts&, InboundRecord record) {
  // The entry goes unused, but the parameter has to stay for the instantiation to fit
  // InboundFactory.
  return InboundHandlerPtr(std::make_shared<Inbound>(std::move(record)));
}

// The SOCKS5 and mixed listeners also carry whether UDP ASSOCIATE is served.
template <typename Inbound, typename Kind>
Result<InboundHandlerPtr> socks_listener(const config::InboundOpts& entry, InboundRecord record) {
  // std::get throws if the entry holds another alternative, so `Kind` must be the one at this
  // function's position in the table. The flag has to be set before the record is moved on.
  record.udp = std::get<Kind>(entry.kind).udp;
  return plain<Inbound>(entry, std::move(record));
}

Result<InboundHandlerPtr> tunnel(const config::InboundOpts& entry, InboundRecord record) {
  const auto& kind = std::get<config::inbound::Tunnel>(entry.kind);
  auto target = session::SocksAddr::from_str(kind.target);
  // The target is parsed while the listener is being built, so a malformed one is refused here and
  // not at the first connection.
  if (!target) {
    return SkarnError::other(fmt::format("tunnel inbound handler failed to create: {}", target.error().display()));
  }
  // The values are positional: mark, network, listen address, target, dispatcher, allow-LAN. The
  // record's authenticator isn't passed on, so a tunnel listener gets none from here.
  proxy::tunnel::TunnelRecord t{record.fw_mark,         kind.network,      record.addr,
                                std::move(target).value(), record.dispatcher, record.allow_lan};
  return InboundHandlerPtr(std::make_shared<proxy::tunnel::TunnelInbound>(std::move(t)));
}

Result<InboundHandlerPtr> shadowsocks(const config::InboundOpts& entry, InboundRecord record) {
  const auto& kind = std::get<config::inbound::Shadowsocks>(entry.kind);
  // The record is moved in whole, while the cipher, password and users come from the const entry,
  // which stays intact. Nothing is validated in this function.
  proxy::shadowsocks::ShadowsocksInboundOptions options{std::move(record), kind.cipher, kind.password, kind.udp,
                                                        kind.users};
  return InboundHandlerPtr(std::make_shared<proxy::shadowsocks::ShadowsocksInbound>(std::move(options)));
}

// The options of a TLS listener (AnyTLS, Hysteria2): named after the
// entry, with its users, password and identity; `protocol` names the kind
// in the identity's refusal ("anytls TLS config error: {}").
template <typename Options, typename Kind>
Result<Options> tls_listener_options(const config::InboundOpts& entry, InboundRecord record,
                                     std::string_view protocol) {
  const auto& kind = std::get<Kind>(entry.kind);
  // Loaded before any options are filled, so a bad certificate or key ends the build with nothing
  // half made.
  auto identity = tls::inbound_tls_identity(kind.certificate, kind.private_key, protocol);
  if (!identity) return SkarnError::other(fmt::format("{} TLS config error: {}", protocol, identity.error().display()));
  // Any `Options` type used here needs the five members assigned below. Settings that only one
  // protocol has are left to the caller.
  Options options;
  options.name = entry.common.name;
  options.record = std::move(record);
  options.users = kind.users;
  options.password = kind.password;
  options.identity = std::move(identity).value();
  return options;
}

Result<InboundHandlerPtr> anytls(const config::InboundOpts& entry, InboundRecord record) {
  auto options =
      tls_listener_options<proxy::anytls::AnytlsInboundOptions, config::inbound::AnyTls>(entry, std::move(record), "anytls");
  // The error is taken out and returned by itself because a Result of options doesn't have this
  // function's return type.
  if (!options) return std::move(options).error();
  // Only AnyTLS has this setting, and it must be in place before create() takes the options.
  options->fallback = std::get<config::inbound::AnyTls>(entry.kind).fallback;
  auto built = proxy::anytls::AnytlsInbound::create(std::move(options).value());
  // create() can refuse the options too; its prefix differs from the identity's, so the message
  // tells which step failed.
  if (!built) return SkarnError::other(fmt::format("anytls inbound failed to init: {}", built.error().display()));
  return InboundHandlerPtr(std::move(built).value());
}

Result<InboundHandlerPtr> hysteria2(const config::InboundOpts& entry, InboundRecord record) {
  auto options = tls_listener_options<proxy::hysteria2::Hysteria2InboundOptions, config::inbound::Hysteria2>(
      entry, std::move(record), "hysteria2");
  // The identity is the only step here that reports failure through the Result; after it the
  // handler is constructed directly.
  if (!options) return std::move(options).error();
  return InboundHandlerPtr(std::make_shared<proxy::hysteria2::Hysteria2Inbound>(std::move(options).value()));
}

// One line per InboundOpts::Kind alternative, in its order.
const std::array<InboundFactory, std::variant_size_v<config::InboundOpts::Kind>> kFactories = {{
    &plain<proxy::http::HttpInbound>,     // http
    &socks_listener<proxy::socks::SocksInbound, config::inbound::Socks>,  // socks
    &socks_listener<proxy::mixed::MixedInbound, config::inbound::Mixed>,  // mixed
    &tunnel,                              // tunnel
    &shadowsocks,                         // shadowsocks
    &anytls,                              // anytls
    &hysteria2,                           // hysteria2
}};

}  // namespace

Result<InboundHandlerPtr> build_inbound(const config::InboundOpts& entry, const InboundServices& services) {
  const auto& common = entry.common;
  // Also positional: mark, listen address, dispatcher, authenticator, allow-LAN. `udp` keeps its
  // default here, and socks_listener sets it for the kinds that read it from the record.
  InboundRecord record{common.fw_mark, listen_address(common), services.dispatcher, services.authenticator,
                       common.allow_lan};
  // A mixed entry has index 2 and so reaches socks_listener<MixedInbound>. A new alternative needs
  // its own line at the same position in kFactories: the array is sized from the variant, so a
  // missing last line would still compile and leave a null pointer to be called here.
  return kFactories[entry.kind.index()](entry, std::move(record));
}

}  // namespace skarn::app::inbound

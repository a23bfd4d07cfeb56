/*
 * Turns protocol options into outbound handlers through a constant table indexed by the active
 * alternative of the options variant. A read profile entry is converted first, then build_outbound
 * picks the table slot and calls the factory there with the options moved in. The two entry
 * functions share that path and differ in how a failure comes out: one returns the error, the
 * other logs it and gives null. An empty slot is no failure: it gives a successful Result that
 * holds a null handler.
 */
#include "skarn-lib/app/outbound/outbound_factories.h"

#include <array>
#include <variant>

#include <fmt/format.h>

#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/anytls/anytls_outbound.h"
#include "skarn-lib/proxy/direct/direct_handler.h"
#include "skarn-lib/proxy/http/http_outbound.h"
#include "skarn-lib/proxy/hysteria2/hysteria2_outbound.h"
#include "skarn-lib/proxy/reject/reject_handler.h"
#include "skarn-lib/proxy/shadowquic/shadowquic_outbound.h"
#include "skarn-lib/proxy/shadowsocks/shadowsocks_outbound.h"
#include "skarn-lib/proxy/socks/socks5_outbound.h"
#include "skarn-lib/proxy/ssh/ssh_outbound.h"
#include "skarn-lib/proxy/trojan/trojan_outbound.h"
#include "skarn-lib/proxy/tuic/tuic_outbound.h"
#include "skarn-lib/proxy/vless/vless_outbound.h"
#include "skarn-lib/proxy/vmess/vmess_outbound.h"
#include "skarn-lib/proxy/wireguard/wireguard_outbound.h"

namespace skarn::app::outbound {
namespace {

using config::proxy::OutboundOptions;

// A protocol's factory as the table holds it: takes that protocol's options
// out of the variant. Create may return the handler or a Result of it.
template <typename Options, auto Create>
Result<proxy::AnyOutboundHandler> made(OutboundOptions&& options) {
  // std::get throws std::bad_variant_access when another alternative is active, so a table line in
  // the wrong slot fails on its first use instead of reading the wrong type.
  return Create(std::get<Options>(std::move(options)));
}

// The options are left unread, so a name set in them does not reach the handler.
Result<proxy::AnyOutboundHandler> direct(OutboundOptions&&) { return proxy::direct::DirectHandler::create(); }

Result<proxy::AnyOutboundHandler> reject(OutboundOptions&& options) {
  return proxy::reject::RejectHandler::create(std::get<config::proxy::RejectOutboundOptions>(options).name);
}

// One line per OutboundOptions alternative, in its order (the order of the
// protocol table); null until the protocol's outbound lands.
const std::array<OutboundFactory, std::variant_size_v<OutboundOptions>> kFactories = {{
    &direct,                                                                      // direct
    &reject,                                                                      // reject
    &made<skarn::proxy::shadowsocks::HandlerOptions, &proxy::shadowsocks::ShadowsocksHandler::create>,  // ss
    &made<skarn::proxy::socks::HandlerOptions, &proxy::socks::Socks5Handler::create>,  // socks5
    &made<skarn::proxy::http::HandlerOptions, &proxy::http::HttpHandler::create>,      // http
    &made<skarn::proxy::anytls::HandlerOptions, &proxy::anytls::AnytlsHandler::create>,  // anytls
    &made<skarn::proxy::trojan::HandlerOptions, &proxy::trojan::TrojanHandler::create>,  // trojan
    &made<skarn::proxy::vmess::HandlerOptions, &proxy::vmess::VmessHandler::create>,  // vmess
    &made<skarn::proxy::vless::HandlerOptions, &proxy::vless::VlessHandler::create>,  // vless
    &made<skarn::proxy::wireguard::WireguardOptions, &proxy::wireguard::WireGuardHandler::create>,  // wireguard
    &made<skarn::proxy::tuic::TuicOptions, &proxy::tuic::VeskTuicV5::create>,        // tuic
    &made<skarn::proxy::hysteria2::HystOption, &proxy::hysteria2::Hysteria2Handler::create>,  // hysteria2
    &made<skarn::proxy::ssh::HandlerOptions, &proxy::ssh::SshHandler::create>,          // ssh
    &made<skarn::proxy::shadowquic::ShadowQuicOptions, &proxy::shadowquic::ShadowQuicHandler::create>,  // shadowquic
}};

}  // namespace

// index() is the zero-based place of the active alternative: direct options give slot 0, reject
// options slot 1. The array takes its size from the variant, so an alternative added without a
// table line still compiles and its slot is null.
OutboundFactory outbound_factory_of(const OutboundOptions& options) { return kFactories[options.index()]; }

Result<proxy::AnyOutboundHandler> build_outbound(OutboundOptions options) {
  auto factory = outbound_factory_of(options);
  // Calling through a null function pointer is undefined behaviour, so the empty slot is caught
  // here. Callers have to test ok() first and then the handler itself.
  if (!factory) return proxy::AnyOutboundHandler();
  return factory(std::move(options));
}

Result<proxy::AnyOutboundHandler> try_build_entry_handler(config::proxy::OutboundProxyProtocol entry) {
  auto converted = config::proxy::convert_proxy_entry(std::move(entry));
  if (!converted.ok()) return std::move(converted).error();
  return build_outbound(std::move(converted).value());
}

proxy::AnyOutboundHandler build_entry_handler(config::proxy::OutboundProxyProtocol entry) {
  // Name and kind are read before the entry is moved away, because the log lines below need them.
  // kind is a view, so its text must not be owned by the entry.
  const std::string name = config::proxy::proxy_name(entry);
  const std::string_view kind = config::proxy::proxy_kind(entry);
  auto built = try_build_entry_handler(std::move(entry));
  if (!built.ok()) {
    log::error("skarn::app::outbound", "failed to load {} outbound {}: {}", kind, name, built.error());
    return nullptr;
  }
  if (!built.value()) log::warn("skarn::app::outbound", "{} outbound {} has no handler yet, skipping", kind, name);
  return std::move(built).value();
}

}  // namespace skarn::app::outbound

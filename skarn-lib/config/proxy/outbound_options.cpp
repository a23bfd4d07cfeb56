#include "skarn-lib/config/proxy/outbound_options.h"

#include <fmt/format.h>

#include "skarn-lib/common/log.h"

namespace skarn::config::proxy {
namespace {

constexpr std::string_view kLoaderTarget = "skarn::app::outbound";

template <typename T>
Result<OutboundOptions> wrap(Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  return OutboundOptions(std::move(r).value());
}

}  // namespace

Result<OutboundOptions> convert_proxy_entry(OutboundProxyProtocol entry) {
  return std::visit(
      [](auto&& e) -> Result<OutboundOptions> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, OutboundDirect>) {
          return OutboundOptions(DirectOutboundOptions{std::move(e.name)});
        } else if constexpr (std::is_same_v<T, OutboundReject>) {
          return OutboundOptions(RejectOutboundOptions{std::move(e.name)});
        } else if constexpr (std::is_same_v<T, OutboundShadowsocks>) {
          return wrap(shadowsocks_options_from_config(std::move(e)));
        } else if constexpr (std::is_same_v<T, OutboundSocks5>) {
          return wrap(socks5_options_from_config(std::move(e)));
        } else if constexpr (std::is_same_v<T, OutboundHttp>) {
          return wrap(http_options_from_config(std::move(e)));
        } else if constexpr (std::is_same_v<T, OutboundAnytls>) {
          return wrap(anytls_options_from_config(std::move(e)));
        } else if constexpr (std::is_same_v<T, OutboundTrojan>) {
          return wrap(trojan_options_from_config(std::move(e)));
        } else if constexpr (std::is_same_v<T, OutboundVmess>) {
          return wrap(vmess_options_from_config(std::move(e)));
        } else if constexpr (std::is_same_v<T, OutboundVless>) {
          return wrap(vless_options_from_config(std::move(e)));
        } else if constexpr (std::is_same_v<T, OutboundWireguard>) {
          return wrap(wireguard_options_from_config(std::move(e)));
        } else if constexpr (std::is_same_v<T, OutboundTuic>) {
          return wrap(tuic_options_from_config(std::move(e)));
        } else if constexpr (std::is_same_v<T, OutboundHysteria2>) {
          return wrap(hysteria2_options_from_config(std::move(e)));
        } else if constexpr (std::is_same_v<T, OutboundSsh>) {
          return wrap(ssh_options_from_config(std::move(e)));
        } else {
          return wrap(shadowquic_options_from_config(std::move(e)));
        }
      },
      std::move(entry));
}

OutboundLoad load_outbound_options(std::vector<OutboundProxyProtocol> entries) {
  OutboundLoad load;
  for (auto& entry : entries) {
    std::string name = proxy_name(entry);
    std::string_view kind = proxy_kind(entry);
    auto converted = convert_proxy_entry(std::move(entry));
    if (converted.ok()) {
      load.order.emplace_back(true, load.loaded.size());
      load.loaded.push_back({std::move(name), kind, std::move(converted).value()});
      continue;
    }
    SkarnError error = std::move(converted).error();
    std::string line = fmt::format("failed to load {} outbound {}: {}", kind, name, error);
    log::error(kLoaderTarget, "{}", line);
    load.order.emplace_back(false, load.skipped.size());
    load.skipped.push_back({std::move(name), kind, std::move(error), std::move(line)});
  }
  return load;
}

}  // namespace skarn::config::proxy

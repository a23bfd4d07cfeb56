/*
 * Declares the readers that turn one proxy entry's YAML mapping into the typed record of its
 * protocol. They share one signature, so a table can hold them as interchangeable function
 * pointers and pick one by the entry's type. The path says where the node stands, for use in error
 * texts.
 */
#pragma once

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/proxy/outbound_proxy_protocol.h"
#include "skarn-lib/config/yaml/node.h"
#include "skarn-lib/config/yaml/path.h"

// The typed reader of each protocol's entry (outbound_proxy_protocol.cpp);
// the protocol table holds them, everything else reads entries through it.
namespace skarn::config::proxy::entry_readers {

using EntryResult = Result<OutboundProxyProtocol>;

// Direct and reject entries need only a name, with no server or port.
EntryResult read_direct(const yaml::Node& node, const yaml::Path& path);
EntryResult read_reject(const yaml::Node& node, const yaml::Path& path);
EntryResult read_ss(const yaml::Node& node, const yaml::Path& path);
EntryResult read_socks5(const yaml::Node& node, const yaml::Path& path);
EntryResult read_http(const yaml::Node& node, const yaml::Path& path);
EntryResult read_anytls(const yaml::Node& node, const yaml::Path& path);
EntryResult read_trojan(const yaml::Node& node, const yaml::Path& path);
EntryResult read_vmess(const yaml::Node& node, const yaml::Path& path);
EntryResult read_vless(const yaml::Node& node, const yaml::Path& path);
EntryResult read_wireguard(const yaml::Node& node, const yaml::Path& path);
EntryResult read_tuic(const yaml::Node& node, const yaml::Path& path);
// Reads name, server and port as fields of its own record, without the common part.
EntryResult read_hysteria2(const yaml::Node& node, const yaml::Path& path);
EntryResult read_ssh(const yaml::Node& node, const yaml::Path& path);
EntryResult read_shadowquic(const yaml::Node& node, const yaml::Path& path);

}  // namespace skarn::config::proxy::entry_readers

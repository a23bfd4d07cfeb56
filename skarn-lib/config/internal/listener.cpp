#include "skarn-lib/config/internal/listener.h"

#include <fmt/format.h>

#include "skarn-lib/config/yaml/read_error.h"
#include "skarn-lib/config/yaml/record_reader.h"
#include "skarn-lib/config/yaml/value_reader.h"
#include "skarn-lib/common/overloaded.h"

namespace skarn::config {

namespace {

using yaml::Node;
using yaml::Path;
using yaml::RecordReader;

constexpr std::string_view kInboundKinds[] = {"http",        "socks",  "mixed",    "tunnel",
                                              "shadowsocks", "anytls", "hysteria2"};

Result<InboundUser> read_user(const Node& node, const Path& path) {
  // Also written as a two-element list: name, then password.
  if (node.is_sequence()) {
    if (node.size() != 2)
      return yaml::read_error(path, node,
                              fmt::format("invalid length {}, expected struct InboundUser with 2 elements",
                                          node.size()));
    SKARN_TRY(std::string name, yaml::read_string(node.items()[0], path.index(0)));
    SKARN_TRY(std::string password, yaml::read_string(node.items()[1], path.index(1)));
    return InboundUser{std::move(name), std::move(password)};
  }
  InboundUser user;
  SKARN_TRY_VOID(RecordReader("struct InboundUser")
                     .required("name", user.name)
                     .required("password", user.password)
                     .read(node, path));
  return user;
}

Result<std::vector<InboundUser>> read_users(const Node& node, const Path& path) {
  return yaml::read_list<InboundUser>(node, path, &read_user);
}

// The servers that speak TLS with their own identity (AnyTLS, Hysteria2):
// the password, the certificate and key (PEM text or a path), the users.
template <typename Kind>
RecordReader& tls_server_fields(RecordReader& reader, Kind& k) {
  return reader.required("password", k.password)
      .optional("certificate", k.certificate)
      .optional("private-key", k.private_key)
      .with_default("users", k.users, &read_users);
}

Result<CommonInboundOpts> read_common(const Node& node, const Path& path) {
  CommonInboundOpts common;
  SKARN_TRY_VOID(RecordReader("struct CommonInboundOpts")
                     .required("name", common.name)
                     .required("listen", common.listen, &read_bind_address)
                     .with_default("allow-lan", common.allow_lan)
                     .required("port", common.port)
                     .optional("fw-mark", common.fw_mark)
                     .read(node, path));
  return common;
}

Result<InboundOpts::Kind> read_kind(size_t index, const Node& node, const Path& path) {
  switch (index) {
    case 0:
      return InboundOpts::Kind(inbound::Http{});
    case 1: {
      inbound::Socks socks;
      SKARN_TRY_VOID(RecordReader("struct Socks").with_default("udp", socks.udp).read(node, path));
      return InboundOpts::Kind(socks);
    }
    case 2: {
      inbound::Mixed mixed;
      SKARN_TRY_VOID(RecordReader("struct Mixed").with_default("udp", mixed.udp).read(node, path));
      return InboundOpts::Kind(mixed);
    }
    case 3: {
      inbound::Tunnel tunnel;
      SKARN_TRY_VOID(RecordReader("struct Tunnel")
                         .required("network", tunnel.network)
                         .required("target", tunnel.target)
                         .read(node, path));
      return InboundOpts::Kind(std::move(tunnel));
    }
    case 4: {
      inbound::Shadowsocks ss;
      SKARN_TRY_VOID(RecordReader("struct Shadowsocks")
                         .required("cipher", ss.cipher)
                         .required("password", ss.password)
                         .with_default("udp", ss.udp)
                         .with_default("users", ss.users, &read_users)
                         .read(node, path));
      return InboundOpts::Kind(std::move(ss));
    }
    case 5: {
      inbound::AnyTls anytls;
      RecordReader reader("struct AnyTls");
      SKARN_TRY_VOID(tls_server_fields(reader, anytls)
                         .optional("fallback", anytls.fallback)
                         .read(node, path));
      return InboundOpts::Kind(std::move(anytls));
    }
    default: {
      inbound::Hysteria2 hy2;
      RecordReader reader("struct Hysteria2");
      SKARN_TRY_VOID(tls_server_fields(reader, hy2).read(node, path));
      return InboundOpts::Kind(std::move(hy2));
    }
  }
}

std::string opt_debug(const std::optional<std::string>& v, bool secret = false) {
  if (!v) return "None";
  return secret ? "Some(\"***\")" : fmt::format("Some(\"{}\")", *v);
}

std::string users_debug(const std::vector<InboundUser>& users) {
  std::string out = "[";
  for (size_t i = 0; i < users.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("InboundUser {{ name: \"{}\", password: \"***\" }}", users[i].name);
  }
  return out + "]";
}

}  // namespace

std::string_view InboundOpts::type_name() const { return kInboundKinds[kind.index()]; }

std::string InboundOpts::debug() const {
  std::string common_text = fmt::format(
      "CommonInboundOpts {{ name: \"{}\", listen: {}, allow_lan: {}, port: {}, fw_mark: {} }}",
      common.name, common.listen.to_string(), common.allow_lan, common.port,
      common.fw_mark ? fmt::format("Some({})", *common.fw_mark) : "None");
  return std::visit(
      Overloaded{
          [&](const inbound::Http&) { return fmt::format("Http {{ common_opts: {} }}", common_text); },
          [&](const inbound::Socks& k) {
            return fmt::format("Socks {{ common_opts: {}, udp: {} }}", common_text, k.udp);
          },
          [&](const inbound::Mixed& k) {
            return fmt::format("Mixed {{ common_opts: {}, udp: {} }}", common_text, k.udp);
          },
          [&](const inbound::Tunnel& k) {
            return fmt::format("Tunnel {{ common_opts: {}, network: [{}], target: \"{}\" }}",
                               common_text, fmt::join(k.network, ", "), k.target);
          },
          [&](const inbound::Shadowsocks& k) {
            return fmt::format(
                "Shadowsocks {{ common_opts: {}, cipher: \"{}\", password: \"***\", udp: {}, users: {} }}",
                common_text, k.cipher, k.udp, users_debug(k.users));
          },
          [&](const inbound::AnyTls& k) {
            return fmt::format(
                "AnyTls {{ common_opts: {}, password: \"***\", certificate: {}, private_key: {}, users: {}, "
                "fallback: {} }}",
                common_text, opt_debug(k.certificate), opt_debug(k.private_key, true),
                users_debug(k.users), opt_debug(k.fallback));
          },
          [&](const inbound::Hysteria2& k) {
            return fmt::format(
                "Hysteria2 {{ common_opts: {}, password: \"***\", certificate: {}, private_key: {}, users: {} }}",
                common_text, opt_debug(k.certificate), opt_debug(k.private_key, true),
                users_debug(k.users));
          },
      },
      kind);
}

std::string& inbound_provider_name(InboundProviderDef& def) {
  return std::visit([](auto& p) -> std::string& { return p.name; }, def);
}

std::string& inbound_provider_path(InboundProviderDef& def) {
  return std::visit([](auto& p) -> std::string& { return p.path; }, def);
}

Result<InboundOpts> read_inbound_opts(const Node& node, const Path& path) {
  if (!node.is_mapping()) return yaml::invalid_type(path, node, "internally tagged enum InboundOpts");
  SKARN_TRY(size_t index, yaml::read_tag_field(node, path, "type", kInboundKinds));
  SKARN_TRY(InboundOpts::Kind kind, read_kind(index, node, path));
  SKARN_TRY(CommonInboundOpts common, read_common(node, path));
  return InboundOpts{std::move(common), std::move(kind)};
}

Result<std::vector<InboundOpts>> read_inbound_list(const Node& node, const Path& path) {
  return yaml::read_list<InboundOpts>(node, path, &read_inbound_opts);
}

Result<InboundProviderDef> read_inbound_provider(const Node& node, const Path& path) {
  if (!node.is_mapping())
    return yaml::invalid_type(path, node, "internally tagged enum InboundProviderDef");
  SKARN_TRY(size_t index, yaml::read_tag_field(node, path, "type", {"http", "file"}));
  if (index == 0) {
    InboundHttpProvider http;
    SKARN_TRY_VOID(RecordReader("struct InboundHttpProvider")
                       .required("url", http.url)
                       .required("interval", http.interval)
                       .required("path", http.path)
                       .read(node, path));
    return InboundProviderDef(std::move(http));
  }
  InboundFileProvider file;
  SKARN_TRY_VOID(RecordReader("struct InboundFileProvider")
                     .required("path", file.path)
                     .optional("interval", file.interval)
                     .read(node, path));
  return InboundProviderDef(std::move(file));
}

Result<std::vector<InboundOpts>> read_provider_scheme(const Node& node, const Path& path) {
  std::vector<InboundOpts> listeners;
  SKARN_TRY_VOID(RecordReader("struct ProviderScheme")
                     .with_default("listeners", listeners, &read_inbound_list, yaml::OnNull::KeepDefault)
                     .read(node, path));
  return listeners;
}

}  // namespace skarn::config

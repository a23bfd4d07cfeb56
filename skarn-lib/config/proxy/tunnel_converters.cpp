// Converters of the tunnel kinds: wireguard, ssh.
#include <arpa/inet.h>
#include <fmt/format.h>

#include "skarn-lib/common/encoding/base32.h"
#include "skarn-lib/config/proxy/converter_endpoint.h"
#include "skarn-lib/config/proxy/converters.h"

namespace skarn::config::proxy {
namespace {

// Invalid is kept apart from the wrong family because the two lead to different error texts.
enum class Family { V4, V6, Invalid };

Family family_of(const std::string& text) {
  // 16 bytes hold an IPv6 address, the larger of the two results. The parsed bytes are discarded;
  // just the success of the call matters.
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return Family::V4;
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return Family::V6;
  return Family::Invalid;
}

SkarnError invalid_ip(const std::string& text) {
  return SkarnError::invalid_config(
      fmt::format("invalid ip address: {}, {}", "invalid IP address syntax", text));
}

}  // namespace

// Takes the entry by value so its strings and lists can be moved into the options. An IPv4 address
// is required, an IPv6 address is optional, and each must belong to its own family.
Result<skarn::proxy::wireguard::WireguardOptions> wireguard_options_from_config(
    OutboundWireguard e) {
  skarn::proxy::wireguard::WireguardOptions out;
  copy_endpoint(out, e.common);
  switch (family_of(e.ip)) {
    case Family::Invalid: return invalid_ip(e.ip);
    case Family::V6: return SkarnError::invalid_config("invalid ip address: put an v4 address here");
    case Family::V4: break;
  }
  if (e.ipv6) {
    switch (family_of(*e.ipv6)) {
      case Family::Invalid: return invalid_ip(*e.ipv6);
      case Family::V4:
        return SkarnError::invalid_config("invalid ip address: put an v6 address here");
      case Family::V6: break;
    }
  }
  // The moves come after both checks because the error paths still read the address texts.
  out.ip = std::move(e.ip);
  out.ipv6 = std::move(e.ipv6);
  out.private_key = std::move(e.private_key);
  out.public_key = std::move(e.public_key);
  out.preshared_key = std::move(e.pre_shared_key);
  out.mtu = e.mtu;
  // An absent flag becomes false, while the mtu above stays optional so that unset can be told
  // from a number.
  out.udp = e.udp.value_or(false);
  out.remote_dns_resolve = e.remote_dns_resolve.value_or(false);
  out.dns = std::move(e.dns);
  out.allowed_ips = std::move(e.allowed_ips);
  out.reserved_bits = std::move(e.reserved_bits);
  return out;
}

// There are three outcomes: a known name gives its algorithm, an RSA name gives an error, and any
// other name gives an empty choice. Names are matched by exact case, so SSH-ED25519 counts as
// unknown.
Result<std::optional<skarn::proxy::ssh::HostKeyAlgorithm>> ssh_host_key_algorithm(
    std::string_view name) {
  using skarn::proxy::ssh::HostKeyAlgorithm;
  using Choice = std::optional<HostKeyAlgorithm>;
  if (name == "ssh-ed25519" || name == "ed25519") return Choice(HostKeyAlgorithm::Ed25519);
  if (name == "ecdsa-sha2-nistp256") return Choice(HostKeyAlgorithm::EcdsaP256);
  if (name == "ecdsa-sha2-nistp384") return Choice(HostKeyAlgorithm::EcdsaP384);
  if (name == "ecdsa-sha2-nistp521") return Choice(HostKeyAlgorithm::EcdsaP521);
  if (name == "rsa-sha2-256" || name == "rsa-sha2-512" || name == "ssh-rsa" || name == "rsa") {
    return SkarnError::invalid_config(
        "SSH RSA keys are disabled until the upstream constant-time implementation is "
        "available; use Ed25519, ECDSA, password, or TOTP authentication");
  }
  return Choice();
}

Result<skarn::proxy::ssh::HandlerOptions> ssh_options_from_config(OutboundSsh e) {
  skarn::proxy::ssh::HandlerOptions out;
  // An absent list leaves the option unset, but a list of unknown names sets it to an empty
  // vector. Order and duplicates are kept.
  if (e.host_key_algorithms) {
    std::vector<skarn::proxy::ssh::HostKeyAlgorithm> choices;
    for (const auto& name : *e.host_key_algorithms) {
      // An RSA name ends the whole conversion here, even if usable names came before it.
      SKARN_TRY(auto choice, ssh_host_key_algorithm(name));
      if (choice) choices.push_back(*choice);
    }
    out.host_key_algorithms = std::move(choices);
  }
  if (e.totp_opt) {
    // The secret is never quoted in these texts.
    auto decode = [](const std::string& text) -> Result<std::vector<uint8_t>> {
      auto bytes = encoding::decode_base32(text);
      if (!bytes) return SkarnError::invalid_config("ssh totp, invalid secret ParseBase32");
      return std::move(*bytes);
    };
    // The parameter e hides the entry of the same name inside this lambda.
    auto refused = [](const SkarnError& e) {
      return SkarnError::invalid_config(fmt::format("ssh totp, invalid totp: {}", e.display()));
    };
    if (auto* common = std::get_if<TotpRecord>(&e.totp_opt->value)) {
      SKARN_TRY(auto secret, decode(common->secret));
      // The argument order is algorithm, digits, skew, step, which differs from the sequence form
      // in the profile: [secret, 0, 60, 7, SHA256] arrives as SHA256, 7, 0, 60. The record's screw
      // field fills the skew position.
      auto totp = encoding::Totp::create(common->algorithm, common->digits, common->screw,
                                         common->step,
                                         std::move(secret));
      if (!totp.ok()) return refused(totp.error());
      out.totp = std::move(totp).value();
    } else {
      const auto& otp = std::get<TotpOpt::OtpAuth>(e.totp_opt->value);
      SKARN_TRY(auto secret, decode(otp.secret));
      // A bare secret carries no parameters, so they are fixed: SHA1, 6 digits, a skew of 1 and a
      // step of 30 seconds.
      auto totp = encoding::Totp::create(encoding::TotpAlgorithm::Sha1, 6, 1, 30,
                                         std::move(secret));
      if (!totp.ok()) return refused(totp.error());
      out.totp = std::move(totp).value();
    }
  }
  out.common_opts.name = e.common.name;
  out.common_opts.server = e.common.server;
  out.common_opts.port = e.common.port;
  // The connector sits one level deeper here than in the wireguard options, where it is directly
  // in common_opts.
  out.common_opts.common.connector = e.common.connect_via;
  out.username = std::move(e.username);
  out.password = std::move(e.password);
  out.private_key = std::move(e.private_key);
  out.private_key_passphrase = std::move(e.private_key_passphrase);
  out.host_key = std::move(e.host_key);
  return out;
}

}  // namespace skarn::config::proxy

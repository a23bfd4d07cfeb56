/*
 * Checks the local proxy settings and writes the texts that tell a shell or another device how to
 * use the ports. The shell command is built only from settings that pass validated(), while the
 * LAN guide formats the ports as they stand.
 */
#include "kit/values/local_proxy_settings.h"

namespace kit {
namespace {

Error invalid(std::string why) { return make_error("invalidLocalProxySettings", std::move(why)); }

}  // namespace

Result<LocalProxySettings> LocalProxySettings::validated() const {
  if (formatVersion != 1) return invalid("The local proxy settings have an unknown format.");
  // The upper limit needs no test because a 16-bit port cannot exceed 65535.
  if (mixedPort < 1024 || socksPort < 1024) return invalid("Local proxy ports must be between 1024 and 65535.");
  if (mixedPort == socksPort) return invalid("The HTTP and SOCKS ports must differ.");
  return *this;
}

Result<std::string> LocalProxySettings::shellEnvironmentCommand() const {
  KIT_TRY(auto valid, validated());
  const auto http = "http://127.0.0.1:" + std::to_string(valid.mixedPort);
  const auto socks = "socks5://127.0.0.1:" + std::to_string(valid.socksPort);
  // Programs differ in whether they read the lower-case or upper-case names, so both are set;
  // clearShellEnvironmentCommand must list the same six.
  return "export http_proxy=" + http + " https_proxy=" + http + " all_proxy=" + socks + " HTTP_PROXY=" + http +
         " HTTPS_PROXY=" + http + " ALL_PROXY=" + socks;
}

std::string LocalProxySettings::lanConfigurationGuide(std::string_view lanIP) const {
  const std::string ip(lanIP);
  return "On the other device, set its proxy to this computer:\n"
         "HTTP or HTTPS proxy: " + ip + ":" + std::to_string(mixedPort) + "\n" +
         "SOCKS5 proxy: " + ip + ":" + std::to_string(socksPort) + "\n" +
         "Both devices must be on the same network, and sharing with the local network must stay on.";
}

}  // namespace kit

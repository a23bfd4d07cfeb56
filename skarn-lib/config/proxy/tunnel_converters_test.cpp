// wireguard and ssh entries to their handler options.
#include <gtest/gtest.h>

#include "skarn-lib/common/encoding/base32.h"
#include "skarn-lib/config/proxy/converters.h"
#include "skarn-lib/config/proxy/entry_test_util.h"

namespace skarn::config::proxy {
namespace {

using testing::conversion_error;
using testing::converted;
using skarn::proxy::ssh::HostKeyAlgorithm;

// Left open like the ssh string below, so each tail adds its keys and the closing brace. The ip is
// missing on purpose of the tests: every tail has to supply one.
const std::string kWg = "{type: wireguard, name: w, server: wg.test, port: 51820, "
                        "private-key: cHJpdmF0ZQ==, public-key: cHVibGlj";
const std::string kSsh = "{type: ssh, name: s, server: ssh.test, port: 22, username: me";

TEST(WireguardConverter, AddressesAndPassThrough) {
  // The keys must come out as the same base64 text that went in, since the converter does not
  // decode them. 255 is the largest value a reserved byte can hold.
  auto o = converted<skarn::proxy::wireguard::WireguardOptions>(
      kWg + ", ip: 172.16.0.2, preshared-key: cHNr, reserved-bits: [1, 2, 255], "
            "dns: [1.1.1.1], connect-via: hop}");
  EXPECT_EQ(o.ip, "172.16.0.2");
  EXPECT_FALSE(o.ipv6.has_value());
  EXPECT_EQ(o.private_key, "cHJpdmF0ZQ==");
  EXPECT_EQ(o.preshared_key, "cHNr");
  EXPECT_EQ(o.reserved_bits, (std::vector<uint8_t>{1, 2, 255}));
  EXPECT_FALSE(o.udp);
  EXPECT_FALSE(o.remote_dns_resolve);
  EXPECT_FALSE(o.mtu.has_value());
  EXPECT_EQ(o.common_opts.connector, "hop");
  auto v6 = converted<skarn::proxy::wireguard::WireguardOptions>(
      kWg + ", ip: 10.0.0.2, ipv6: 'fd00::2', udp: true, mtu: 1280}");
  EXPECT_EQ(v6.ipv6, "fd00::2");
  EXPECT_TRUE(v6.udp);
  EXPECT_EQ(v6.mtu, 1280);

  // A prefix length is refused for both families, because the fields take a bare address. The last
  // row's message has two blanks after the comma: one from the format and one from the rejected
  // text itself.
  const std::pair<std::string, std::string> faults[] = {
      {", ip: 172.16.0.2/32}",
       "invalid config: invalid ip address: invalid IP address syntax, 172.16.0.2/32"},
      {", ip: 'fd00::2'}", "invalid config: invalid ip address: put an v4 address here"},
      {", ip: 10.0.0.2, ipv6: 10.0.0.3}", "invalid config: invalid ip address: put an v6 address here"},
      {", ip: 10.0.0.2, ipv6: 'fd00::/64'}",
       "invalid config: invalid ip address: invalid IP address syntax, fd00::/64"},
      {", ip: ' 10.0.0.2'}", "invalid config: invalid ip address: invalid IP address syntax,  10.0.0.2"},
  };
  for (const auto& [tail, error] : faults) EXPECT_EQ(conversion_error(kWg + tail), error) << tail;
}

TEST(SshConverter, HostKeyAlgorithms) {
  // The sk- name is unknown and drops out without an error. ed25519 is an alias of ssh-ed25519, so
  // the algorithm appears twice, in the order of the profile.
  auto o = converted<skarn::proxy::ssh::HandlerOptions>(
      kSsh + ", host-key-algorithms: [ssh-ed25519, sk-ssh-ed25519@openssh.com, "
             "ecdsa-sha2-nistp384, ed25519]}");
  EXPECT_EQ(o.host_key_algorithms,
            (std::vector<HostKeyAlgorithm>{HostKeyAlgorithm::Ed25519, HostKeyAlgorithm::EcdsaP384,
                                           HostKeyAlgorithm::Ed25519}));
  // The upper-case name does not match, which leaves a list that is present but empty. The next
  // check shows the other case, where no key leaves the option unset.
  EXPECT_EQ(converted<skarn::proxy::ssh::HandlerOptions>(kSsh + ", host-key-algorithms: [SSH-ED25519]}")
                .host_key_algorithms,
            std::vector<HostKeyAlgorithm>{});
  EXPECT_FALSE(converted<skarn::proxy::ssh::HandlerOptions>(kSsh + "}").host_key_algorithms.has_value());
  // The usable first name does not save the entry: one RSA name fails it.
  EXPECT_EQ(conversion_error(kSsh + ", host-key-algorithms: [ssh-ed25519, rsa-sha2-512]}"),
            "invalid config: SSH RSA keys are disabled until the upstream constant-time "
            "implementation is available; use Ed25519, ECDSA, password, or TOTP authentication");
  EXPECT_EQ(converted<skarn::proxy::ssh::HandlerOptions>(kSsh + ", password: pw}").common_opts.port, 22);
}

TEST(SshConverter, OneTimeCodes) {
  // 20 bytes in base32.
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  auto common = converted<skarn::proxy::ssh::HandlerOptions>(
      kSsh + ", totp-opt: {common: {secret: " + secret +
      ", screw: 1, step: 30, digits: 8, algorithm: SHA1}}}");
  ASSERT_TRUE(common.totp.has_value());
  // With a step of 30, second 59 falls in step 1, since 59 / 30 rounds down to 1.
  EXPECT_EQ(common.totp->generate(59), "94287082");  // RFC 6238's first vector
  // The record may also be a sequence, read in the order secret, screw, step, digits, algorithm.
  auto seq = converted<skarn::proxy::ssh::HandlerOptions>(
      kSsh + ", totp-opt: {common: [" + secret + ", 0, 60, 7, SHA256]}}");
  ASSERT_TRUE(seq.totp.has_value());
  EXPECT_EQ(seq.totp->step(), 60u);
  EXPECT_EQ(seq.totp->digits(), 7u);
  // A bare secret gets the fixed parameters of the converter. The code for second 59 is the last
  // six digits of the eight-digit one above, 94287082, because both use SHA1, the same secret and
  // the same step.
  auto otp = converted<skarn::proxy::ssh::HandlerOptions>(kSsh + ", totp-opt: {otp-auth: " + secret + "}}");
  ASSERT_TRUE(otp.totp.has_value());
  EXPECT_EQ(otp.totp->digits(), 6u);
  EXPECT_EQ(otp.totp->step(), 30u);
  EXPECT_EQ(otp.totp->skew(), 1);
  EXPECT_EQ(otp.totp->generate(59), "287082");
  // The kind may also be given by position: key 0 with a bare secret is accepted as well.
  auto by_index = converted<skarn::proxy::ssh::HandlerOptions>(kSsh + ", totp-opt: {0: " + secret + "}}");
  EXPECT_TRUE(by_index.totp.has_value());

  // 16 base32 characters of 5 bits make 80 bits, below the 128 that are required; the 32-character
  // secret above has 160.
  std::string ten_bytes = "GEZDGNBVGY3TQOJQ";
  // Decoding comes before the parameter checks, so text that is not base32 gets the ParseBase32
  // message. That includes an otpauth URL, as the otp-auth value is decoded directly and not
  // parsed as a URL. The expected texts name the number of bits or digits but do not repeat the
  // secret.
  const std::pair<std::string, std::string> faults[] = {
      {", totp-opt: {common: {secret: " + secret + ", screw: 1, step: 30, digits: 9, algorithm: SHA1}}}",
       "invalid config: ssh totp, invalid totp: Implementations MUST extract a 6-digit code at a "
       "minimum and possibly 7 and 8-digit code. 9 digits is not allowed"},
      {", totp-opt: {common: {secret: " + ten_bytes + ", screw: 1, step: 30, digits: 6, algorithm: SHA1}}}",
       "invalid config: ssh totp, invalid totp: The length of the shared secret MUST be at least "
       "128 bits. 80 bits is not enough"},
      {", totp-opt: {otp-auth: " + ten_bytes + "}}",
       "invalid config: ssh totp, invalid totp: The length of the shared secret MUST be at least "
       "128 bits. 80 bits is not enough"},
      {", totp-opt: {otp-auth: 'otpauth://totp/me?secret=" + secret + "'}}",
       "invalid config: ssh totp, invalid secret ParseBase32"},
      {", totp-opt: {common: {secret: 'not base32!', screw: 1, step: 30, digits: 6, algorithm: SHA1}}}",
       "invalid config: ssh totp, invalid secret ParseBase32"},
  };
  for (const auto& [tail, error] : faults) EXPECT_EQ(conversion_error(kSsh + tail), error) << tail;
}

}  // namespace
}  // namespace skarn::config::proxy

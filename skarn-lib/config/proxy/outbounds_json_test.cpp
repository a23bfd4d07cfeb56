/*
 * Parses YAML text into a document, hands its proxies node to outbounds_json and compares the
 * returned array with what the loader logged. One case uses a list in which a refused entry sits
 * among good ones and checks that the entry keeps its place and that secrets stay out of both the
 * JSON and the log. The other case tells a list that cannot be read from one that is merely empty.
 */
#include "skarn-lib/config/proxy/outbounds_json.h"

#include <gtest/gtest.h>

#include "skarn-lib/common/log.h"
#include "skarn-lib/config/config_json.h"
#include "skarn-lib/config/yaml/merge.h"
#include "skarn-lib/config/yaml/parser.h"

namespace skarn::config {
namespace {

// Every kind once, two of them faulty, with secrets that must not show.
constexpr const char* kProfile = R"(
proxies:
  - {type: direct, name: d}
  - {type: ss, name: ss1, server: s.test, port: 1, cipher: aes-128-gcm, password: SS-SECRET,
     plugin: shadow-tls, plugin-opts: {password: STLS-SECRET}}
  - {type: socks5, name: so, server: s.test, port: 1, username: u, password: SOCKS-SECRET}
  - {type: http, name: ht, server: s.test, port: 1, password: HTTP-SECRET, tls: true}
  - {type: anytls, name: an, server: s.test, port: 1, password: ANY-SECRET}
  - {type: trojan, name: tr, server: s.test, port: 1, password: TROJAN-SECRET, network: h2}
  - {type: vmess, name: vm, server: s.test, port: 1, uuid: 11111111-2222-3333-4444-555555555555, alter-id: 0}
  - {type: vless, name: vl, server: s.test, port: 1, uuid: 66666666-2222-3333-4444-555555555555}
  - {type: wireguard, name: wg, server: s.test, port: 1, private-key: WG-PRIVATE, public-key: pub,
     pre-shared-key: WG-PSK, ip: 10.0.0.2}
  - {type: tuic, name: tu, server: s.test, port: 1, uuid: 77777777-2222-3333-4444-555555555555,
     password: TUIC-SECRET}
  - {type: hysteria2, name: hy, server: s.test, port: 1, password: HY-SECRET, obfs: salamander,
     obfs-password: OBFS-SECRET, skip-cert-verify: true}
  - {type: ssh, name: sh, server: s.test, port: 1, username: u, password: SSH-SECRET,
     private-key: SSH-KEY, private-key-passphrase: SSH-PASS,
     totp-opt: {otp-auth: GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ}}
  - {type: shadowquic, name: sq, server: s.test, port: 1, password: SQ-SECRET, username: u,
     server-name: s.test}
  - {type: reject, name: r}
)";

// Entries are checked by position: in kProfile, index 1 is ss1, 3 is ht, 5 is tr, 10 is hy and 11
// is sh. Inserting an entry in the middle shifts these numbers.
TEST(OutboundsJson, EveryKindWithSecretsMaskedAndFaultsAsLoaderLines) {
  auto doc = yaml::parse_document(kProfile);
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  ASSERT_TRUE(yaml::apply_merge_keys(*doc).ok());
  // The capture has to be in place before the conversion, because the loader's line is logged
  // during that call and is looked up here afterwards.
  log::ScopedCapture cap;
  auto json = outbounds_json(*doc->find("proxies"));
  ASSERT_TRUE(json.ok()) << json.error().display();
  ASSERT_EQ(json->size(), 14u);

  // The same text is expected twice: as a logged message at Error level and as the entry's "error"
  // value. The refused entry carries no "options".
  const std::string tr_line =
      "failed to load trojan outbound tr: invalid config: unsupported trojan network: h2";
  EXPECT_TRUE(cap.sink().has(tr_line));
  auto line = cap.sink().find("failed to load trojan outbound tr");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->level, log::Level::Error);
  EXPECT_EQ((*json)[5]["error"], tr_line);
  EXPECT_EQ((*json)[5]["type"], "trojan");
  EXPECT_FALSE((*json)[5].contains("options"));

  EXPECT_EQ((*json)[0]["options"]["name"], "d");
  EXPECT_EQ((*json)[1]["options"]["password"], kMaskedSecret);
  EXPECT_EQ((*json)[1]["options"]["plugin"]["kind"], "ShadowTls");
  // Neither ht nor hy gives a server name, so the value checked comes from the server field.
  EXPECT_EQ((*json)[3]["options"]["tls"]["server_name"], "s.test");
  EXPECT_EQ((*json)[10]["options"]["sni"], "s.test");
  EXPECT_EQ((*json)[10]["options"]["tls"]["skip_cert_verify"], true);
  EXPECT_EQ((*json)[11]["options"]["totp"]["digits"], 6);
  EXPECT_EQ((*json)[13]["options"]["name"], "r");

  // The whole dump is searched and not chosen fields, so a secret under an unexpected key fails
  // too. UUIDs and the one-time-code secret are searched by their first characters, which also
  // catches a value masked only at its end.
  std::string dumped = json->dump();
  for (const char* secret :
       {"SS-SECRET", "STLS-SECRET", "SOCKS-SECRET", "HTTP-SECRET", "ANY-SECRET", "TROJAN-SECRET",
        "11111111-2222", "66666666-2222", "77777777-2222", "WG-PRIVATE", "WG-PSK", "TUIC-SECRET",
        "HY-SECRET", "OBFS-SECRET", "SSH-SECRET", "SSH-KEY", "SSH-PASS", "GEZDGNBV",
        "SQ-SECRET"}) {
    EXPECT_EQ(dumped.find(secret), std::string::npos) << secret;
    for (const auto& l : cap.sink().lines()) {
      EXPECT_EQ(l.message.find(secret), std::string::npos) << secret << " in " << l.message;
    }
  }
}

// A missing password is a fault of reading, and it fails the whole list, whereas the unsupported
// network of tr in the case above cost that one entry.
TEST(OutboundsJson, UnreadableListFails) {
  auto doc = yaml::parse_document("proxies:\n  - {type: trojan, name: t, server: h, port: 1}\n");
  ASSERT_TRUE(doc.ok());
  auto json = outbounds_json(*doc->find("proxies"));
  ASSERT_FALSE(json.ok());
  // Only the start of the message is compared, so text after the missing field's name does not
  // matter.
  EXPECT_TRUE(json.error().display().starts_with(
      "invalid config: could not parse config content: proxies[0]: missing field `password`"))
      << json.error().display();
  // A proxies key without a value reads as an empty list and not as an error.
  auto empty = yaml::parse_document("proxies:\n");
  ASSERT_TRUE(empty.ok());
  auto none = outbounds_json(*empty->find("proxies"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace skarn::config

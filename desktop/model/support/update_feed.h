#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core/bytes.h"
#include "kit/core/defaults.h"
#include "kit/core/error.h"

namespace app {

// One release in the update feed. The feed is JSON:
//   {"entries": [{"version": "1.4.0", "url": "https://…/corvane_1.4.0_amd64.deb",
//                 "sha256": "<64 hex>", "signature": "<128 hex>"}]}
// The signature is Ed25519 over signedText(), so the version, the address
// and the package's digest cannot be changed apart from each other.
struct UpdateEntry {
  std::string version;
  std::string url;
  std::string sha256;     // lower-case hex of the package's SHA-256
  std::string signature;  // hex

  std::string signedText() const;
  bool operator==(const UpdateEntry&) const = default;
};

using UpdatePublicKey = std::array<unsigned char, 32>;

// "invalidUpdateFeed" for text that is not such a document; entries with
// missing fields are dropped.
kit::Result<std::vector<UpdateEntry>> parse_update_feed(const kit::Bytes& body);

bool verify_update_entry(const UpdateEntry& entry, const UpdatePublicKey& key);
// Dotted numeric versions ("1.10.2" > "1.9"); a non-numeric part compares
// as text. Negative, zero or positive.
int compare_update_versions(std::string_view a, std::string_view b);

struct UpdateSelection {
  std::optional<UpdateEntry> newest;   // signed and newer than the running version
  std::vector<std::string> refused;    // versions whose signature did not verify
};
// The newest correctly signed https entry above `current`.
UpdateSelection select_update(const std::vector<UpdateEntry>& entries, std::string_view current,
                              const UpdatePublicKey& key);

// Whether the bytes are the package the entry names.
bool package_matches(const UpdateEntry& entry, const kit::Bytes& package);
// The system's package tool installing a downloaded package (run by the
// application after the user asked to install; never by a test).
std::vector<std::string> package_install_command(const std::string& packagePath);

// 32 bytes from 64 hex digits.
std::optional<UpdatePublicKey> update_key_from_hex(std::string_view hex);

// Where updates come from: the user's settings "Corvane.UpdateFeedURL"
// and "Corvane.UpdatePublicKey" (texts; both or neither count), else the
// pair the build was configured with (a packager sets them; empty by
// default). None unless the feed is an https address and the key is 64
// hex digits: updates are then not configured.
struct UpdateFeedSource {
  std::string feedURL;
  UpdatePublicKey publicKey{};
};
inline constexpr std::string_view kUpdateFeedURLKey = "Corvane.UpdateFeedURL";
inline constexpr std::string_view kUpdatePublicKeyKey = "Corvane.UpdatePublicKey";
std::optional<UpdateFeedSource> update_feed_source(const kit::Defaults& defaults, std::string_view builtFeedURL,
                                                   std::string_view builtPublicKey);

}  // namespace app

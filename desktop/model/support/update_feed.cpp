/*
 * Reads a JSON update feed, picks the release to offer and checks a package's bytes against it.
 * Parsing only drops incomplete entries; versions and signatures are judged in select_update,
 * which needs the running version and the public key. The signature covers the digest that
 * package_matches compares, which ties the package's bytes to the key. The functions keep no state
 * between calls.
 */
#include "desktop/model/support/update_feed.h"

#include <sodium.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "kit/net/https_client.h"

namespace app {
namespace {

// Accepts exactly `size` bytes written as hex and gives nullopt for anything else; for 32 bytes
// the text must have 64 characters. With no end pointer passed, sodium_hex2bin fails on a
// character that is not hex instead of stopping there.
std::optional<std::vector<unsigned char>> feed_hex(std::string_view hex, std::size_t size) {
  if (hex.size() != size * 2) return std::nullopt;
  std::vector<unsigned char> out(size);
  std::size_t written = 0;
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &written, nullptr) != 0 || written != size)
    return std::nullopt;
  return out;
}

std::string feed_sha256_hex(const kit::Bytes& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

}  // namespace

// The signer has to build exactly these bytes, final line break included, so a change to this
// layout makes signatures issued before it fail.
std::string UpdateEntry::signedText() const { return "corvane-update\n" + version + "\n" + url + "\n" + sha256 + "\n"; }

kit::Result<std::vector<UpdateEntry>> parse_update_feed(const kit::Bytes& body) {
  QJsonParseError error{};
  const auto doc =
      QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(body.data()), qsizetype(body.size())), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject() || !doc.object().value("entries").isArray())
    return kit::make_error("invalidUpdateFeed", "The update feed could not be read.");
  std::vector<UpdateEntry> out;
  for (const auto& value : doc.object().value("entries").toArray()) {
    const auto o = value.toObject();
    // A field that is absent or not a string becomes empty here, and the entry is dropped below.
    // The digest is lower-cased because package_matches compares it as text with sodium's
    // lower-case output.
    UpdateEntry e{o.value("version").toString().toStdString(), o.value("url").toString().toStdString(),
                  o.value("sha256").toString().toLower().toStdString(), o.value("signature").toString().toStdString()};
    if (e.version.empty() || e.url.empty() || e.sha256.empty() || e.signature.empty()) continue;
    out.push_back(std::move(e));
  }
  return out;
}

bool verify_update_entry(const UpdateEntry& entry, const UpdatePublicKey& key) {
  if (sodium_init() < 0) return false;
  const auto signature = feed_hex(entry.signature, crypto_sign_BYTES);
  if (!signature || !feed_hex(entry.sha256, crypto_hash_sha256_BYTES)) return false;
  const std::string text = entry.signedText();
  return crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size(), key.data()) == 0;
}

int compare_update_versions(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& s) {
    const auto dot = s.find('.');
    const auto part = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    return part;
  };
  while (!a.empty() || !b.empty()) {
    const auto pa = next(a), pb = next(b);
    const bool na = !pa.empty() && pa.find_first_not_of("0123456789") == std::string_view::npos;
    const bool nb = !pb.empty() && pb.find_first_not_of("0123456789") == std::string_view::npos;
    // A missing part counts as zero, so "1.9" equals "1.9.0". Digits are compared as text once
    // leading zeros are cut: the longer run is the larger number, so 10 beats 9 and no part can
    // overflow.
    if ((na || pa.empty()) && (nb || pb.empty())) {
      const auto ta = pa.substr(std::min(pa.find_first_not_of('0'), pa.size()));
      const auto tb = pb.substr(std::min(pb.find_first_not_of('0'), pb.size()));
      if (ta.size() != tb.size()) return ta.size() < tb.size() ? -1 : 1;
      if (const int c = ta.compare(tb); c != 0) return c < 0 ? -1 : 1;
    } else if (const int c = pa.compare(pb); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  return 0;
}

UpdateSelection select_update(const std::vector<UpdateEntry>& entries, std::string_view current,
                              const UpdatePublicKey& key) {
  UpdateSelection out;
  for (const auto& e : entries) {
    // Older and equal versions are skipped before their signature is looked at, so they do not
    // show up in `refused`.
    if (compare_update_versions(e.version, current) <= 0) continue;
    // An address that is not https refuses the entry too, whatever its signature.
    if (!e.url.starts_with("https://") || !verify_update_entry(e, key)) {
      out.refused.push_back(e.version);
      continue;
    }
    if (!out.newest || compare_update_versions(e.version, out.newest->version) > 0) out.newest = e;
  }
  return out;
}

bool package_matches(const UpdateEntry& entry, const kit::Bytes& package) { return feed_sha256_hex(package) == entry.sha256; }

std::vector<std::string> package_install_command(const std::string& packagePath) {
  return {"pkexec", "apt-get", "install", "--yes", packagePath};
}

std::optional<UpdatePublicKey> update_key_from_hex(std::string_view hex) {
  const auto bytes = feed_hex(hex, 32);
  if (!bytes) return std::nullopt;
  UpdatePublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::optional<UpdateFeedSource> update_feed_source(const kit::Defaults& defaults, std::string_view builtFeedURL,
                                                   std::string_view builtPublicKey) {
  auto text = [&defaults](std::string_view key) -> std::optional<std::string> {
    const auto value = defaults.object(key);
    if (!value || !std::holds_alternative<std::string>(*value)) return std::nullopt;
    return std::get<std::string>(*value);
  };
  std::string feed(builtFeedURL);
  std::string key(builtPublicKey);
  const auto userFeed = text(kUpdateFeedURLKey);
  const auto userKey = text(kUpdatePublicKeyKey);
  // The user's pair replaces the built one only as a whole, so one source's key is not combined
  // with the other's feed. If the user's key is then not valid hex, the result is no source at
  // all, not the built pair.
  if (userFeed && userKey && !userFeed->empty()) {
    feed = *userFeed;
    key = *userKey;
  }
  const auto parsed = update_key_from_hex(key);
  if (!parsed || !kit::is_https_url(feed)) return std::nullopt;
  return UpdateFeedSource{feed, *parsed};
}

}  // namespace app

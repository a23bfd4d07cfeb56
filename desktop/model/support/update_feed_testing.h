#pragma once

// What tests of the software updater share: a signing key pair, the
// digest of a package's bytes and a feed document of entries.
#include <sodium.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "desktop/model/support/update_feed.h"

namespace app {

struct UpdaterKeys {
  unsigned char pub[crypto_sign_PUBLICKEYBYTES];
  unsigned char sec[crypto_sign_SECRETKEYBYTES];
  UpdaterKeys() {
    // Below 0 only when no source of randomness is usable at all.
    const int ready = sodium_init();
    (void)ready;
    crypto_sign_keypair(pub, sec);
  }
  UpdatePublicKey key() const {
    UpdatePublicKey k{};
    std::copy(std::begin(pub), std::end(pub), k.begin());
    return k;
  }
  void sign(UpdateEntry& e) const {
    const std::string text = e.signedText();
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sec);
    char hex[crypto_sign_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, sig, sizeof sig);
    e.signature = hex;
  }
};

inline std::string updater_sha256(const std::string& data) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

inline std::string updater_feed(const std::vector<UpdateEntry>& entries) {
  std::string out = "{\"entries\": [";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    out += std::string(i ? "," : "") + "{\"version\":\"" + e.version + "\",\"url\":\"" + e.url + "\",\"sha256\":\"" +
           e.sha256 + "\",\"signature\":\"" + e.signature + "\"}";
  }
  return out + "]}";
}

}  // namespace app

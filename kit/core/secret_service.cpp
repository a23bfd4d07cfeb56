// The Secret Service backend. Keys are stored as base64 secrets of the
// schema "com.corvane.desktop.ProfileKey" with the attributes service and id.
#include "kit/core/secret_backend.h"

#ifdef KIT_HAVE_LIBSECRET
#include <libsecret/secret.h>
#include <sodium.h>
#endif

#include <cstdlib>

namespace kit {

#ifdef KIT_HAVE_LIBSECRET
namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Static, so the pointer handed to libsecret stays valid. The entry with a null name ends the
// attribute list.
const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "com.corvane.desktop.ProfileKey",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"id", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}
#pragma GCC diagnostic pop

// Takes ownership of the error, so the message is copied before the free and callers must not
// touch it afterwards.
Error from_gerror(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return make_error("keyStoreUnavailable", "The Secret Service refused the request: " + text + ".");
}

// Holds only the service name; each call names its items by attributes, so two objects of one
// service see the same keys. The calls are synchronous and block their thread.
class SecretServiceBackend final : public SecretBackend {
 public:
  explicit SecretServiceBackend(std::string service) : service_(std::move(service)) {}
  std::string_view name() const override { return "secret-service"; }

  Result<std::optional<Bytes>> lookup(std::string_view id) override {
    GError* error = nullptr;
    // A string_view need not end in a null byte, which the C call requires.
    std::string key_id(id);
    gchar* secret = secret_password_lookup_sync(key_schema(), nullptr, &error, "service", service_.c_str(), "id",
                                                key_id.c_str(), nullptr);
    // Checked before the null secret, since null without an error means no such item; otherwise a
    // failing keyring would look like an absent key.
    if (error) return from_gerror(error);
    if (!secret) return std::optional<Bytes>{};
    std::string text(secret);
    secret_password_free(secret);
    // Decoding never yields more bytes than it reads: a 32-byte key comes from 44 characters, and
    // the resize below cuts the buffer from 44 to 32.
    Bytes out(text.size());
    std::size_t len = 0;
    // With no ignored characters and no end pointer, any stray character makes the decoding fail.
    // The key's length is not checked here.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
      return make_error("corrupt", "The stored key " + key_id + " is damaged.");
    }
    out.resize(len);
    return std::optional<Bytes>(std::move(out));
  }

  Result<void> store(std::string_view id, ByteView key) override {
    // The length includes the closing null byte: 45 for a 32-byte key, cut to 44 characters below.
    std::string encoded(sodium_base64_ENCODED_LEN(key.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(std::char_traits<char>::length(encoded.c_str()));
    std::string key_id(id);
    std::string label = "Corvane profile key " + key_id;
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 encoded.c_str(), nullptr, &error, "service", service_.c_str(), "id",
                                                 key_id.c_str(), nullptr);
    // Wiped before the result is looked at, so the failing returns are covered too.
    sodium_memzero(encoded.data(), encoded.size());
    if (error) return from_gerror(error);
    // A dismissed prompt (the "new keyring" dialog cancelled) ends the call
    // with no error set and nothing stored.
    if (!stored) {
      return make_error("keyStoreUnavailable",
                        "The Secret Service did not keep the key: the keyring prompt was dismissed.");
    }
    return ok();
  }

  Result<void> remove(std::string_view id) override {
    std::string key_id(id);
    GError* error = nullptr;
    // The returned flag is left alone: false without an error means nothing matched, which counts
    // as success.
    secret_password_clear_sync(key_schema(), nullptr, &error, "service", service_.c_str(), "id", key_id.c_str(),
                               nullptr);
    if (error) return from_gerror(error);
    return ok();
  }

  Result<void> remove_all() override {
    GError* error = nullptr;
    // Leaving out the id makes the request match any id of this service, and no other service.
    secret_password_clear_sync(key_schema(), nullptr, &error, "service", service_.c_str(), nullptr);
    if (error) return from_gerror(error);
    return ok();
  }

 private:
  std::string service_;
};

}  // namespace

std::unique_ptr<SecretBackend> connect_secret_service(std::string service) {
  // Without a session bus libsecret would try to autolaunch one; a missing
  // address means there is no keyring to answer.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return nullptr;
  // Must come before the other sodium calls; a repeated call returns 1, so only a negative value
  // is a failure.
  if (sodium_init() < 0) return nullptr;
  auto backend = std::make_unique<SecretServiceBackend>(std::move(service));
  // One harmless lookup tells whether a keyring answers; whether it keeps
  // items is the key store's probe.
  if (!backend->lookup("availability-probe").ok()) return nullptr;
  return backend;
}

#else

// Null as when no keyring answers, so callers need no separate case for such a build.
std::unique_ptr<SecretBackend> connect_secret_service(std::string) { return nullptr; }

#endif

}  // namespace kit

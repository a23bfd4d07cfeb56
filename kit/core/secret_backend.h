#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/core/app_group.h"
#include "kit/core/bytes.h"
#include "kit/core/error.h"

namespace kit {

// Where 32-byte keys rest, by id. The Secret Service is the normal home;
// the file backend is the fallback for sessions without a keyring.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  virtual std::string_view name() const = 0;
  virtual Result<std::optional<Bytes>> lookup(std::string_view id) = 0;
  virtual Result<void> store(std::string_view id, ByteView key) = 0;
  virtual Result<void> remove(std::string_view id) = 0;
  virtual Result<void> remove_all() = 0;
};

// Keys as files "Keys/<service>/<id>.key" (mode 0600, folders 0700) under
// the application-group root.
class FileSecretBackend final : public SecretBackend {
 public:
  FileSecretBackend(AppGroupRoot root, std::string service)
      : root_(std::move(root)), service_(std::move(service)) {}
  std::string_view name() const override { return "file"; }
  Result<std::optional<Bytes>> lookup(std::string_view id) override;
  Result<void> store(std::string_view id, ByteView key) override;
  Result<void> remove(std::string_view id) override;
  Result<void> remove_all() override;

 private:
  std::string path_of(std::string_view id) const;
  AppGroupRoot root_;
  std::string service_;
};

// Keys in memory; `fail` makes every call fail, as a locked keyring does;
// `refuse_store` fails only stores, as a keyring without a default
// collection (or with its "new keyring" prompt cancelled) does.
class FakeSecretBackend final : public SecretBackend {
 public:
  std::string_view name() const override { return "fake"; }
  Result<std::optional<Bytes>> lookup(std::string_view id) override;
  Result<void> store(std::string_view id, ByteView key) override;
  Result<void> remove(std::string_view id) override;
  Result<void> remove_all() override;

  bool fail = false;
  bool refuse_store = false;
  std::map<std::string, Bytes, std::less<>> keys;
};

// The session's Secret Service through libsecret, or none when this build
// has no libsecret or no keyring answers on the session bus.
std::unique_ptr<SecretBackend> connect_secret_service(std::string service);

}  // namespace kit

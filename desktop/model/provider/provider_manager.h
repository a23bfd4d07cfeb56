#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/model/provider/provider_connection.h"
#include "desktop/model/runtime/signal.h"
#include "desktop/model/runtime/task.h"
#include "kit/core/bytes.h"
#include "kit/core/error.h"

namespace app {

class ProviderPreferences;

// The two kinds of provider configuration the application saves: one for
// the packet-tunnel provider, one for the transparent-proxy provider.
enum class ProviderManagerClass { tunnelProvider, transparentProxy };
std::string_view manager_class_name(ProviderManagerClass managerClass);

// How a configuration reaches its provider. A configuration saved by this
// application carries a tunnel-provider protocol; anything else read from
// the store (another program's file, a damaged one) keeps its kind so it
// is counted but never taken for ours.
struct ProviderProtocol {
  bool isTunnelProviderProtocol = true;
  std::optional<std::string> providerBundleIdentifier;
  std::string serverAddress;
  // The provider configuration's bytes (kit TunnelProviderConfigurationCodec).
  std::optional<kit::Bytes> providerConfiguration;

  bool operator==(const ProviderProtocol&) const = default;
};

// One saved provider configuration and the session with its provider, as
// the model handles it: settings to edit, then save, load and remove
// through the preferences, each awaited. Main thread only.
class ProviderManager {
 public:
  ProviderManager(ProviderManagerClass managerClass, std::string identifier,
                  std::shared_ptr<ProviderPreferences> preferences, std::shared_ptr<ProviderConnection> connection)
      : managerClass_(managerClass),
        identifier_(std::move(identifier)),
        preferences_(std::move(preferences)),
        connection_(std::move(connection)) {}

  ProviderManagerClass managerClass() const { return managerClass_; }
  // The configuration's identity in the store (its file name).
  const std::string& identifier() const { return identifier_; }

  std::optional<ProviderProtocol> protocolConfiguration;
  std::string localizedDescription;
  bool isEnabled = false;

  // The session with the provider; the same object for every manager of
  // one configuration.
  ProviderConnection* connection() const { return connection_.get(); }

  Task<kit::Result<void>> saveToPreferences();
  Task<kit::Result<void>> loadFromPreferences();
  Task<kit::Result<void>> removeFromPreferences();

 private:
  ProviderManagerClass managerClass_;
  std::string identifier_;
  std::shared_ptr<ProviderPreferences> preferences_;
  std::shared_ptr<ProviderConnection> connection_;
};

// The store of saved provider configurations ("preferences"): load all of
// one kind, save, load one, remove, and a change signal for changes made
// here or by anyone else.
class ProviderPreferences : public std::enable_shared_from_this<ProviderPreferences> {
 public:
  virtual ~ProviderPreferences() = default;

  virtual Task<kit::Result<std::vector<std::shared_ptr<ProviderManager>>>> loadAll(ProviderManagerClass managerClass) = 0;
  // A new, unsaved configuration of that kind.
  virtual std::shared_ptr<ProviderManager> makeManager(ProviderManagerClass managerClass) = 0;
  virtual Task<kit::Result<void>> save(ProviderManager& manager) = 0;
  virtual Task<kit::Result<void>> load(ProviderManager& manager) = 0;
  virtual Task<kit::Result<void>> remove(ProviderManager& manager) = 0;

  // Fires on the main thread after any configuration changed.
  Signal<> configurationChanged;
};

}  // namespace app

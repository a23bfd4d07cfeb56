#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "desktop/model/provider/provider_manager.h"
#include "desktop/model/runtime/scheduler.h"

#include <QFileSystemWatcher>

namespace app {

// Saved provider configurations as one JSON file each in a private
// directory ($XDG_CONFIG_HOME/corvane/providers/ for the application, a
// temporary one in tests). Several files of one kind are a real case (the
// model refuses duplicates), and a file removed or changed by anyone else
// announces itself through the change signal once the directory watcher
// sees it.
class JsonProviderPreferences final : public ProviderPreferences {
 public:
  // The session for a configuration; asked once per configuration, so
  // every manager of it shares the one session.
  using ConnectionFactory =
      std::function<std::shared_ptr<ProviderConnection>(ProviderManagerClass managerClass, const std::string& identifier)>;

  // Creates the directory (0700) when missing; fails when it cannot.
  // Every operation completes on a later turn of the main thread, as the
  // platform's completion handlers do.
  static kit::Result<std::shared_ptr<JsonProviderPreferences>> open(std::filesystem::path directory,
                                                                     ConnectionFactory connections,
                                                                     Scheduler& scheduler);
  // $XDG_CONFIG_HOME/corvane/providers, or ~/.config/corvane/providers.
  static std::filesystem::path default_directory();

  ~JsonProviderPreferences() override;

  Task<kit::Result<std::vector<std::shared_ptr<ProviderManager>>>> loadAll(ProviderManagerClass managerClass) override;
  std::shared_ptr<ProviderManager> makeManager(ProviderManagerClass managerClass) override;
  Task<kit::Result<void>> save(ProviderManager& manager) override;
  Task<kit::Result<void>> load(ProviderManager& manager) override;
  Task<kit::Result<void>> remove(ProviderManager& manager) override;

  // Reads the directory again and fires the change signal when anything
  // differs from what was last seen; the watcher calls it.
  void rescan();
  const std::filesystem::path& directory() const { return directory_; }

 private:
  JsonProviderPreferences(std::filesystem::path directory, ConnectionFactory connections, Scheduler& scheduler)
      : directory_(std::move(directory)), connections_(std::move(connections)), scheduler_(scheduler) {}
  std::filesystem::path file_of(const std::string& identifier) const;
  std::shared_ptr<ProviderConnection> connection_for(ProviderManagerClass managerClass, const std::string& identifier);
  std::map<std::string, std::string> read_directory() const;
  void watch();

  std::filesystem::path directory_;
  ConnectionFactory connections_;
  Scheduler& scheduler_;
  std::map<std::string, std::weak_ptr<ProviderConnection>> sessions_;
  // File name to content, as last seen or written here.
  std::map<std::string, std::string> seen_;
  std::unique_ptr<QFileSystemWatcher> watcher_;
};

}  // namespace app

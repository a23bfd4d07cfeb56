/*
 * Gives tests a profile library on top of the model fixture, with a real catalog store in a
 * temporary directory. Both the model and the library are made by the first call of lib(), and
 * importFile(), connect() and run() go through it too. A test therefore sets `getter` and `links`
 * before any of these calls, since they are read only while the library is made. Settings
 * migrations are not carried out but collected in `migrations` as pairs of old and new text.
 */
#pragma once

#include <fstream>
#include <memory>

#include "desktop/model/profiles/profile_library.h"
#include "desktop/model/tunnel/model_test_fixture.h"
#include "kit/core/testing.h"

namespace app::testing {

// Both sample profiles have the same length. A test that serves one after the other and relies on
// an entity tag made of time and size has to change the length as well.
inline constexpr const char* kProfileA =
    "proxies:\n  - name: node-a\n    type: ss\n    server: 192.0.2.1\n    port: 8388\n"
    "    cipher: aes-128-gcm\n    password: secret-a\nrules:\n  - MATCH,node-a\n";
inline constexpr const char* kProfileB =
    "proxies:\n  - name: node-b\n    type: ss\n    server: 192.0.2.9\n    port: 8388\n"
    "    cipher: aes-128-gcm\n    password: secret-b\nrules:\n  - MATCH,node-b\n";

// A model with a profile library over a real sealed store in a temporary
// application group; store work runs inline.
struct LibraryFixture : ModelFixture {
  explicit LibraryFixture(bool consent = true) : ModelFixture(consent) {}
  kit::testing::TempRoot group;
  std::shared_ptr<kit::HttpsGetter> getter;
  AppLinkActions links;
  // The language lookup the library names its own profiles with.
  ProfileLibrary::TextLookup nameText;
  std::unique_ptr<ProfileLibrary> library;
  std::vector<std::pair<std::string, std::string>> migrations;

  ProfileLibrary& lib() {
    // The library's inputs hold a reference to the model, so the model is made and prepared first.
    if (!model) {
      make();
      ModelFixture::run(model->prepare());
    }
    if (!library) {
      auto root = group.root;
      // The factory captures the shared pointer, which keeps the key store alive for each store it
      // opens.
      auto keys = std::make_shared<kit::DataProtectionProfileKeyStore>(kit::DataProtectionProfileKeyStore::open(root, nullptr));
      ProfileLibrary::StoreFactory open = [root, keys] { return kit::ProfileCatalogStore::applicationGroup(root, *keys); };
      auto client = getter ? kit::ProfileSubscriptionClient(getter)
                           : kit::ProfileSubscriptionClient(std::make_shared<kit::CurlHttpsGetter>());
      // A real compiler set by the test takes precedence over the fixture's default one.
      std::shared_ptr<ProfileTextCompiler> tooling = realCompiler;
      if (!tooling) tooling = compiler;
      ProfileLibrary::Inputs inputs{*model, std::move(open), tooling, resources, std::move(client)};
      inputs.links = links;
      inputs.migrateSettings = [this](const std::string& from, const std::string& to,
                                      const std::optional<kit::ProfileOverride>&) { migrations.emplace_back(from, to); };
      inputs.archiveParameters = kit::PasswordKdfParameters{1, 8192};
      inputs.runsInline = true;
      // Set before the library is made; it may be changed afterwards.
      if (nameText)
        inputs.nameText = [this](std::string_view key, const std::vector<std::string>& arguments) {
          // Looked up through the fixture at each call, so a later change of nameText takes
          // effect, provided one was set when the library was made.
          return nameText(key, arguments);
        };
      library = std::make_unique<ProfileLibrary>(std::move(inputs));
    }
    return *library;
  }

  std::filesystem::path write(const std::string& name, const std::string& text) {
    auto path = dir.path() / name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  void importFile(const std::string& name, const std::string& text) {
    lib().importProfile(write(name, text));
    scheduler.run_until_idle();
  }
  // The provider of the model's engine.
  ScriptedProviderConnection& provider() { return ModelFixture::session(model->networkEngineMode()); }
  void connect() {
    lib();
    ModelFixture::connect();
  }
  template <typename T>
  void run(Task<T> task) {
    lib();
    ModelFixture::run(std::move(task));
  }
};

}  // namespace app::testing

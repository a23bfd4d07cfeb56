/*
 * Exercises the registry on bundles in a temporary directory, with real child processes for the
 * install step. RegistryFixture writes the application's own copy, and its run() submits one
 * request and waits until the delegate holds a final answer. The activation tests that need no
 * privileges turn runningAsRoot off and either leave pkexec out or put a small shell script in its
 * place. The two tests that grant file capabilities skip themselves unless the effective user is
 * root.
 */
#include "desktop/model/activation/system_provider_registry.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "desktop/model/activation/activation_policy.h"
#include "desktop/model/runtime/qt_test_support.h"
#include "kit/core/testing.h"

namespace app {
namespace {

namespace fs = std::filesystem;
const std::string kProviderId = "com.corvane.desktop.tunnel";

// Records every answer of one request.
struct RecordingDelegate final : ExtensionRequestDelegate {
  std::optional<std::vector<ExtensionInstallation>> properties;
  std::optional<int> result;
  std::optional<RegistryError> error;
  int approvals = 0;
  // Declines by default, so a test that expects a replacement has to ask for it.
  ReplacementAction replacement = ReplacementAction::cancel;
  std::optional<std::pair<ExtensionVersion, ExtensionVersion>> replacementAsked;

  void foundProperties(const ExtensionRequest&, std::vector<ExtensionInstallation> copies) override {
    properties = std::move(copies);
  }
  ReplacementAction replacementAction(const ExtensionRequest&, const ExtensionVersion& existing,
                                      const ExtensionVersion& own) override {
    replacementAsked = {existing, own};
    return replacement;
  }
  void needsUserApproval(const ExtensionRequest&) override { ++approvals; }
  void finished(const ExtensionRequest&, int code) override { result = code; }
  void failed(const ExtensionRequest&, RegistryError e) override { error = std::move(e); }
  // Approval notices and replacement questions do not count, since a final answer still follows
  // them. An empty list of copies does count, because the optional is then set.
  bool answered() const { return properties || result || error; }
};

struct RegistryFixture {
  kit::testing::TempDir dir;
  fs::path bundles = dir.path() / "bundles";
  fs::path installs = dir.path() / "installed";

  RegistryFixture() {
    // The registry answers through Qt timers and process signals, so the Qt application is set up
    // before a test creates a registry.
    testing::qt_app();
    writeOwnCopy("42", "1.4");
  }

  // Can be called again to simulate an application update: the info file is rewritten and the
  // program overwritten. /bin/true serves as the program because nothing here runs it; the tests
  // look at its owner, mode and capabilities.
  void writeOwnCopy(const std::string& build, const std::string& version) {
    const auto bundle = bundles / (kProviderId + ".provider");
    fs::create_directories(bundle);
    std::ofstream(bundle / "info.json") << R"({"CFBundleIdentifier":")" << kProviderId << R"(","CFBundleVersion":")"
                                        << build << R"(","CFBundleShortVersionString":")" << version
                                        << R"(","CFBundleExecutable":"corvane-packet-tunnel"})";
    fs::copy_file("/bin/true", bundle / "corvane-packet-tunnel", fs::copy_options::overwrite_existing);
  }

  SystemProviderRegistry::Options options() const {
    // There is no pkexec by default, so without root an activation ends in authorizationRequired
    // unless the test supplies a prompt.
    return {bundles, installs, fs::path(CORVANE_INSTALL_HELPER_SOURCE), std::nullopt, ::geteuid() == 0};
  }

  // A stand-in for pkexec that ends as pkexec does when its prompt is
  // dismissed (126) or no one may be asked (127).
  fs::path promptExitingWith(int code) {
    auto path = dir.path() / ("pkexec-" + std::to_string(code));
    std::ofstream(path) << "#!/bin/sh\nexit " << code << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  static RecordingDelegate run(SystemProviderRegistry& registry, ExtensionRequest::Kind kind,
                               ReplacementAction replacement = ReplacementAction::cancel) {
    RecordingDelegate delegate;
    delegate.replacement = replacement;
    auto request = ExtensionRequest::make(kind, kProviderId);
    request->delegate = &delegate;
    registry.submit(request);
    // Holds the registry to its promise that submit() returns before an answer arrives.
    EXPECT_FALSE(delegate.answered()) << "answered inside submit()";
    EXPECT_TRUE(testing::wait_until([&] { return delegate.answered(); }));
    // The delegate is a local of this function while the request is shared, so the pointer is
    // cleared before the local goes away.
    request->delegate = nullptr;
    return delegate;
  }
};

TEST(SystemProviderRegistry, NamesAndCapabilitiesItAccepts) {
  for (const char* good : {"com.corvane.desktop.tunnel", "corvane-packet-tunnel", "a_b-1.provider"})
    EXPECT_TRUE(isSafeBundleName(good)) << good;
  // ".." and ".hidden" fail on the leading dot and "-rf" on the leading dash; the others contain a
  // character outside the accepted set, apart from the empty name.
  for (const char* bad : {"", ".hidden", "-rf", "a/b", "..", "a b", "x;rm", "tab\t"})
    EXPECT_FALSE(isSafeBundleName(bad)) << bad;
  EXPECT_FALSE(hasNetworkAdminCapability("/bin/true"));
  // A missing file reads as no capabilities rather than as an error.
  EXPECT_FALSE(hasNetworkAdminCapability("/no/such/program"));
}

TEST(SystemProviderRegistry, WithoutAPromptActivationFailsWithTheCommandToRunByHand) {
  RegistryFixture f;
  auto options = f.options();
  // Set explicitly so that the test takes the same path when the suite itself runs as root.
  options.runningAsRoot = false;
  SystemProviderRegistry registry(options);
  auto found = RegistryFixture::run(registry, ExtensionRequest::Kind::properties);
  ASSERT_TRUE(found.properties);
  // The install root was never created, so there is no info file to read and the answer is an
  // empty list.
  EXPECT_TRUE(found.properties->empty());
  EXPECT_EQ(classifyInstallations(*found.properties, "42"), NetworkExtensionProbe::notInstalled);

  auto activation = RegistryFixture::run(registry, ExtensionRequest::Kind::activation);
  ASSERT_TRUE(activation.error);
  EXPECT_EQ(activation.error->code, static_cast<int>(RegistryErrorCode::authorizationRequired));
  EXPECT_NE(activation.error->description.find("sudo " + std::string(CORVANE_INSTALL_HELPER_SOURCE)), std::string::npos)
      << activation.error->description;
  // No process was started, so no approval may be announced.
  EXPECT_EQ(activation.approvals, 0);
}

TEST(SystemProviderRegistry, ThePromptIsApprovalAndItsRefusalsAreErrors) {
  struct Case {
    int exitCode;
    RegistryErrorCode expected;
  };
  // 126 and 127 are pkexec's own codes. 1 stands for a failure of the install step itself and must
  // not be taken for a refusal.
  for (const auto& c : {Case{126, RegistryErrorCode::requestCanceled}, Case{127, RegistryErrorCode::authorizationRequired},
                        Case{1, RegistryErrorCode::validationFailed}}) {
    RegistryFixture f;
    auto options = f.options();
    options.runningAsRoot = false;
    options.pkexec = f.promptExitingWith(c.exitCode);
    SystemProviderRegistry registry(options);
    auto activation = RegistryFixture::run(registry, ExtensionRequest::Kind::activation);
    // The notice is sent once the process has started, ahead of its exit, so it arrives even
    // though the script ends at once.
    EXPECT_EQ(activation.approvals, 1) << c.exitCode;
    ASSERT_TRUE(activation.error) << c.exitCode;
    EXPECT_EQ(activation.error->code, static_cast<int>(c.expected)) << c.exitCode << " " << activation.error->description;
  }
}

TEST(SystemProviderRegistry, AsRootTheInstallStepGrantsTheCapabilityAndTheProbeReportsReady) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the install step grants a file capability";
  RegistryFixture f;
  SystemProviderRegistry registry(f.options());
  // Nothing is installed yet, so the helper runs without a replacement question.
  auto activation = RegistryFixture::run(registry, ExtensionRequest::Kind::activation);
  ASSERT_FALSE(activation.error) << activation.error->description;
  EXPECT_EQ(activation.result, static_cast<int>(RequestResult::completed));
  const auto program = f.installs / (kProviderId + ".provider") / "corvane-packet-tunnel";
  EXPECT_TRUE(hasNetworkAdminCapability(program));

  auto found = RegistryFixture::run(registry, ExtensionRequest::Kind::properties);
  ASSERT_TRUE(found.properties);
  ASSERT_EQ(found.properties->size(), 1u);
  EXPECT_TRUE(found.properties->front().enabled);
  EXPECT_EQ(classifyInstallations(*found.properties, "42"), NetworkExtensionProbe::ready);

  // A new build in the application: kept when the user declines, replaced
  // when they accept.
  f.writeOwnCopy("43", "1.5");
  // The installed copy is build 42 and the application now carries 43, so the delegate is asked
  // and its refusal ends the request with requestCanceled.
  auto kept = RegistryFixture::run(registry, ExtensionRequest::Kind::activation, ReplacementAction::cancel);
  ASSERT_TRUE(kept.replacementAsked);
  // The installed version comes first and the application's own second; swapping them would
  // present an update as a downgrade.
  EXPECT_EQ(kept.replacementAsked->first, (ExtensionVersion{kProviderId, "42", "1.4"}));
  EXPECT_EQ(kept.replacementAsked->second, (ExtensionVersion{kProviderId, "43", "1.5"}));
  ASSERT_TRUE(kept.error);
  EXPECT_EQ(kept.error->code, static_cast<int>(RegistryErrorCode::requestCanceled));
  auto replaced = RegistryFixture::run(registry, ExtensionRequest::Kind::activation, ReplacementAction::replace);
  EXPECT_EQ(replaced.result, static_cast<int>(RequestResult::completed));
  found = RegistryFixture::run(registry, ExtensionRequest::Kind::properties);
  ASSERT_EQ(found.properties->size(), 1u);
  EXPECT_EQ(found.properties->front().bundleVersion, "43");
  EXPECT_EQ(classifyInstallations(*found.properties, "43"), NetworkExtensionProbe::ready);
  // Nothing of the staging directories is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.installs)) ++entries;
  // The one entry is the provider bundle itself.
  EXPECT_EQ(entries, 1u);

  // A copy that lost its capability (a plain rewrite drops it) is not enabled.
  fs::copy_file("/bin/true", program, fs::copy_options::overwrite_existing);
  // The build is still 43 and the file still exists, so the copy is listed; the missing capability
  // alone makes it not enabled. The probe then says notInstalled, since no copy is enabled and
  // none is waiting.
  found = RegistryFixture::run(registry, ExtensionRequest::Kind::properties);
  ASSERT_EQ(found.properties->size(), 1u);
  EXPECT_FALSE(found.properties->front().enabled);
  EXPECT_EQ(classifyInstallations(*found.properties, "43"), NetworkExtensionProbe::notInstalled);
}

// The install step grants each provider program what the package's postinst
// does, the transparent proxy more than the tunnel.
TEST(SystemProviderRegistry, AsRootTheInstallStepGrantsEachProgramThePackagesCapabilities) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the install step grants a file capability";
  struct Case {
    std::string executable;
    std::uint32_t capabilities;
  };
  // With CAP_NET_ADMIN 12, CAP_NET_BIND_SERVICE 10 and CAP_SETGID 6, the masks are 0x1000 for the
  // tunnel and 0x1440 for the proxy.
  const Case cases[] = {
      {"corvane-packet-tunnel", 1u << CAP_NET_ADMIN},
      {"corvane-transparent-proxy", (1u << CAP_NET_ADMIN) | (1u << CAP_NET_BIND_SERVICE) | (1u << CAP_SETGID)},
  };
  for (const auto& c : cases) {
    kit::testing::TempDir dir;
    const auto bundle = dir.path() / "bundle" / (kProviderId + ".provider");
    fs::create_directories(bundle);
    // An empty object is enough here, because the program's name is handed to the helper as an
    // argument.
    std::ofstream(bundle / "info.json") << "{}";
    fs::copy_file("/bin/true", bundle / c.executable);
    const auto command = "sh '" + std::string(CORVANE_INSTALL_HELPER_SOURCE) + "' '" + bundle.string() + "' '" +
                         (dir.path() / "installed").string() + "' " + c.executable + " > /dev/null";
    // The helper is run straight from the shell, without the registry, so this checks the script's
    // own choice of capabilities by program name.
    ASSERT_EQ(std::system(command.c_str()), 0) << c.executable;
    // The whole mask is compared, so a capability too many fails the test just as a missing one
    // does.
    EXPECT_EQ(effectiveFileCapabilities(dir.path() / "installed" / (kProviderId + ".provider") / c.executable),
              c.capabilities)
        << c.executable;
  }
}

}  // namespace
}  // namespace app

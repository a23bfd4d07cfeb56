#pragma once

#include <memory>
#include <string>
#include <vector>

namespace app {

// What the system knows about provider programs: which copies are
// installed (with their network capability) and how to install one. On
// this platform an installed copy is a provider program in the system's
// provider directory; "enabled" means it holds its capability, "awaiting
// approval" means the privileged install step waits for the user.

// The version of one copy of a provider program.
struct ExtensionVersion {
  std::string bundleIdentifier;
  std::string bundleVersion;  // the build
  std::string shortVersion;

  bool operator==(const ExtensionVersion&) const = default;
};

// One installed copy, as the registry reports it.
struct ExtensionInstallation {
  std::string bundleIdentifier;
  std::string bundleVersion;
  std::string shortVersion;
  bool enabled = false;
  bool awaitingUserApproval = false;
  bool uninstalling = false;

  bool operator==(const ExtensionInstallation&) const = default;
};

// The registry's errors: a domain and a code. Codes of `kRegistryErrorDomain`:
enum class RegistryErrorCode : int {
  unknown = 1,
  missingEntitlement = 2,
  unsupportedParentBundleLocation = 3,
  extensionNotFound = 4,
  missingIdentifier = 5,
  duplicateIdentifier = 6,
  unknownExtensionCategory = 7,
  codeSignatureInvalid = 8,
  validationFailed = 9,
  forbiddenBySystemPolicy = 10,
  requestCanceled = 11,
  requestSuperseded = 12,
  authorizationRequired = 13,
};
inline constexpr const char* kRegistryErrorDomain = "corvane.providerRegistry";

struct RegistryError {
  std::string domain;
  int code = 0;
  std::string description;

  bool operator==(const RegistryError&) const = default;
  bool inRegistryDomain() const { return domain == kRegistryErrorDomain; }
  static RegistryError of(RegistryErrorCode code, std::string description = {}) {
    return RegistryError{kRegistryErrorDomain, static_cast<int>(code), std::move(description)};
  }
};

// Result codes of a finished request.
enum class RequestResult : int { completed = 0, willCompleteAfterReboot = 1 };

// What to do when another version is installed.
enum class ReplacementAction : int { cancel = 0, replace = 1 };

struct ExtensionRequest;

// Receives a request's answers, on the main thread. The submitter clears
// `ExtensionRequest::delegate` when it loses interest; the registry calls
// nothing on a request without a delegate.
class ExtensionRequestDelegate {
 public:
  virtual ~ExtensionRequestDelegate() = default;
  virtual void foundProperties(const ExtensionRequest& request, std::vector<ExtensionInstallation> copies) = 0;
  virtual ReplacementAction replacementAction(const ExtensionRequest& request, const ExtensionVersion& existing,
                                              const ExtensionVersion& replacement) = 0;
  virtual void needsUserApproval(const ExtensionRequest& request) = 0;
  virtual void finished(const ExtensionRequest& request, int result) = 0;
  virtual void failed(const ExtensionRequest& request, RegistryError error) = 0;
};

// A properties request asks what is installed; an activation request
// installs (or replaces) the copy, which may need the user's approval.
struct ExtensionRequest : std::enable_shared_from_this<ExtensionRequest> {
  enum class Kind { properties, activation };
  Kind kind;
  std::string identifier;
  ExtensionRequestDelegate* delegate = nullptr;

  static std::shared_ptr<ExtensionRequest> make(Kind kind, std::string identifier) {
    auto request = std::make_shared<ExtensionRequest>();
    request->kind = kind;
    request->identifier = std::move(identifier);
    return request;
  }
};

// Where requests go; answers come later, on the main thread.
class ExtensionRegistry {
 public:
  virtual ~ExtensionRegistry() = default;
  virtual void submit(std::shared_ptr<ExtensionRequest> request) = 0;
};

// The outcome of asking what is installed for one provider, in this
// order.
enum class NetworkExtensionProbe : int {
  installedOtherBuild = 0,  // an enabled copy, but none of the own copy's build
  ready = 1,                // an enabled copy of the own build (or the own build is unknown)
  notInstalled = 2,         // nothing usable installed, nothing waiting
  awaitingApproval = 3,     // no enabled copy; one waits for the user's approval
  uninstalling = 4,         // every installed copy is being removed
  noAnswer = 5,             // the request failed or its time limit passed
};

}  // namespace app

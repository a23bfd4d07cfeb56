/*
 * Turns the code string of an error into a failure context, a text for the user and a kind of
 * provider stop. The first two rest on the same small family predicates, so a code added to a
 * family can change both answers at once. The third looks only at the conflict code and at the
 * codes that name no cause. Nothing here keeps state, so the functions may be called in any order,
 * but the context must be read from the original error, before its text is replaced.
 */
#include "desktop/model/tunnel/connection_failure.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "desktop/model/tunnel/tunnel_state.h"
#include "kit/resources/routing_resource_error.h"

namespace app {
namespace {

using Context = kit::ConnectionFailureContext;

// Compares whole codes and case, so "TunUnavailable" or a code with a suffix belongs to no family.
bool one_of(std::string_view code, std::initializer_list<std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The error families by their case names.
bool is_profile_store_missing(std::string_view code) { return one_of(code, {"noActiveProfile", "invalidProfile"}); }
bool is_shared_storage(std::string_view code) { return code == "sharedStorageUnavailable"; }
// The store's own format check, or a routing-resource error of the
// framework (whose text already explains it, naming the file).
bool is_routing_resource(const kit::Error& error) {
  // Either test is enough: the plain code covers an error that carries no resource details, while
  // the conversion recognises the framework's own errors whatever family their code would suggest.
  return error.code == "invalidRoutingResource" || kit::RoutingResourceError::from(error).has_value();
}
// These five codes share one failure context but not one text: describe_connection_error tests
// them one by one. A code added only here gets the context and no explanation of its own.
bool is_key_store(std::string_view code) {
  return one_of(code, {"invalidKeyLength", "invalidKeyIdentifier", "profileKeyMissing", "keyStoreUnavailable",
                       "keyCreationFailed"});
}
bool is_keychain_access_group(std::string_view code) { return code == "keychainAccessGroupInvalid"; }
bool is_node_compiler(std::string_view code) {
  return one_of(code, {"tooManyNodes", "unresolvedDialerProxy", "emptyNodeList", "duplicateNodeNames",
                       "reservedRoutingName"});
}
bool is_geosite_rule(std::string_view code) { return code == "unknownGeoSiteCategory"; }
// The packet tunnel's device: not permitted (the provider lacks its
// network capability), its node not open to this user (a file mode only
// an administrator changes), or not present on this computer.
bool is_tun_permission(std::string_view code) { return code == "tunPermissionDenied"; }
bool is_tun_device_access(std::string_view code) { return code == "tunDeviceNotAccessible"; }
bool is_tun_missing(std::string_view code) { return code == "tunUnavailable"; }
// The provider program could not be started or never answered.
bool is_provider_unavailable(std::string_view code) { return code == "providerUnavailable"; }
// A provider that stopped without saying why: crashed, or never reached.
bool names_no_cause(std::string_view code) { return one_of(code, {"providerExited", "channelUnavailable"}); }

}  // namespace

// The last answer is the default, so a code unknown here counts as a reported cause. For example,
// "providerExited" gives providerFailure, "tunUnavailable" gives reportedCause, and an empty
// optional gives none. A new code that names no cause therefore has to be added to names_no_cause,
// or it is taken for one that a retry meets again.
ProviderDisconnectErrorKind classify_disconnect_error(const std::optional<kit::Error>& error) {
  if (!error) return ProviderDisconnectErrorKind::none;
  // A provider that found its device or channel held by another tunnel.
  if (error->code == "networkExtensionConflict") return ProviderDisconnectErrorKind::conflict;
  if (names_no_cause(error->code)) return ProviderDisconnectErrorKind::providerFailure;
  return ProviderDisconnectErrorKind::reportedCause;
}

std::string_view disconnect_error_kind_name(ProviderDisconnectErrorKind kind) {
  switch (kind) {
    case ProviderDisconnectErrorKind::none: return "none";
    case ProviderDisconnectErrorKind::conflict: return "conflictingExtension";
    case ProviderDisconnectErrorKind::providerFailure: return "providerFailure";
    case ProviderDisconnectErrorKind::reportedCause: return "reportedCause";
  }
  // Reached only by a value outside the enumeration. The switch has no default label, so a
  // compiler that warns about unhandled enumerators can point here when one is added.
  return "none";
}

std::string_view failure_context_name(Context context) {
  switch (context) {
    case Context::profile: return "profile";
    case Context::networkConfiguration: return "networkConfiguration";
    case Context::providerStoppedEarly: return "providerStoppedEarly";
    case Context::connectionUnconfirmed: return "connectionUnconfirmed";
    case Context::deviceUnavailable: return "deviceUnavailable";
  }
  return "unknown";
}

// Tests the families from the specific to the catch-all. A code that no family claims, such as
// "providerExited", ends as providerStoppedEarly, so a new error raised while preparing the
// configuration needs a family first. This function never answers connectionUnconfirmed, because
// no error code stands for it here.
Context failure_context_of(const kit::Error& error) {
  const std::string_view code = error.code;
  if (is_profile_store_missing(code)) return Context::profile;
  if (is_routing_resource(error) || is_shared_storage(code) || is_key_store(code) ||
      is_keychain_access_group(code) || is_node_compiler(code) || is_geosite_rule(code) || is_tun_permission(code) ||
      is_provider_unavailable(code)) {
    return Context::networkConfiguration;
  }
  if (is_tun_device_access(code) || is_tun_missing(code)) return Context::deviceUnavailable;
  return Context::providerStoppedEarly;
}

// The first matching branch gives the answer, so the order matters where families can overlap. The
// view into the code stays valid because the caller's error outlives the call. A text that names
// the Transparent engine as a way out needs a second wording for onTransparentAlready.
kit::Error describe_connection_error(const kit::Error& error, bool onTransparentAlready) {
  const std::string_view code = error.code;
  // Only the text is handed on, not the code of the original error. A caller that needs the
  // failure context or the disconnect kind should classify the original error, not the result of
  // this function.
  auto explained = [](std::string text) { return tunnel_errors::localizedConnectionError(std::move(text)); };
  if (is_node_compiler(code)) {
    // The advice is appended to the error's own description, which says what is wrong with the
    // nodes. The leading space separates the two sentences.
    return explained(error.description + " Edit the profile and choose a dialer from its own nodes.");
  }
  // A GEOSITE rule's error already names its category in the user's words.
  if (is_geosite_rule(code)) return explained(error.description);
  if (is_shared_storage(code)) {
    return explained("Corvane could not access its shared storage. Quit and reopen the app, then try again. If the "
                     "problem continues, export diagnostics.");
  }
  if (code == "invalidKeyLength" || code == "invalidKeyIdentifier") {
    return explained("The profile encryption key is invalid. Export a report from Settings > Diagnostics for "
                     "troubleshooting.");
  }
  if (code == "keyCreationFailed") {
    return explained("A profile encryption key could not be created. Quit and reopen Corvane, then try again. If the "
                     "problem continues, export diagnostics.");
  }
  if (code == "keyStoreUnavailable") {
    return explained("Corvane could not access the profile encryption key in Keychain. Quit and reopen the app, then "
                     "try again. If the problem continues, export diagnostics.");
  }
  if (code == "profileKeyMissing") {
    return explained("The encryption key for saved profiles is unavailable. Export a report from Settings > "
                     "Diagnostics for troubleshooting.");
  }
  if (is_keychain_access_group(code)) {
    return explained("Corvane's Keychain access configuration is invalid. Reinstall Corvane and try again.");
  }
  // Must stay ahead of the general test below. That test is also true for each error this
  // conversion recognises, so in the other order the specific explanation would give way to the
  // general sentence.
  if (auto resource = kit::RoutingResourceError::from(error)) return explained(resource->explanation());
  if (is_routing_resource(error)) {
    return explained("Routing resources could not be prepared securely. Review them in Profiles before connecting.");
  }
  // After a switch that went back to Transparent, that engine already
  // runs: the next step is the one that makes TUN usable.
  if (is_tun_permission(code)) {
    // With the flag set, the user still has a running engine, so the last step is to switch again
    // and not to connect.
    return explained(onTransparentAlready
                         ? "The TUN engine is not allowed to create its network device on this computer. Choose Set "
                           "Up Permissions Again, then switch to TUN again."
                         : "The TUN engine is not allowed to create its network device on this computer. Choose Set "
                           "Up Permissions Again, or switch the network engine to Transparent, then connect.");
  }
  if (is_tun_device_access(code)) {
    return explained(onTransparentAlready
                         ? "The device /dev/net/tun is not accessible to this user. Ask an administrator to make it "
                           "usable (for example: sudo chmod 0666 /dev/net/tun), then switch to TUN again."
                         : "The device /dev/net/tun is not accessible to this user. Ask an administrator to make it "
                           "usable (for example: sudo chmod 0666 /dev/net/tun), or switch the network engine to "
                           "Transparent, then connect.");
  }
  if (is_provider_unavailable(code)) {
    return explained("The network extension could not be started. Choose Set Up Permissions Again to install it "
                     "anew, then connect.");
  }
  if (is_tun_missing(code)) {
    return explained(onTransparentAlready
                         ? "This computer offers no TUN device (/dev/net/tun). Load the tun kernel module, then "
                           "switch to TUN again."
                         : "This computer offers no TUN device (/dev/net/tun). Load the tun kernel module, or switch "
                           "the network engine to Transparent, then connect.");
  }
  // No branch matched: the caller gets a copy with code and description intact, so an unknown
  // error still shows its own words.
  return error;
}

}  // namespace app

/*
 * Maps each way an activation can fail to a sentence for the user, a case name and a retry
 * verdict. For `framework` errors both the sentence and the verdict depend on the registry's code;
 * the other cases have fixed answers. The header's toError joins the case name and the sentence
 * into the model's error value.
 */
#include "desktop/model/activation/activation_error.h"

namespace app {

std::string userMessage(const RegistryError& error) {
  // Codes are only compared inside the registry's own domain: a "posix" error 9 gets the general
  // sentence, not the one for a damaged copy.
  if (error.inRegistryDomain()) {
    switch (error.code) {
      case 2: return "This build does not have the required Network Extension permission. Install the signed official release.";
      case 3: return "Move Corvane to the Applications folder, reopen it, and try again.";
      case 4: case 5: case 6: case 7:
        return "This Corvane package is incomplete. Download a fresh official copy and try again.";
      case 8: case 9:
        return "This copy of Corvane is damaged or incorrectly signed. Download a fresh official copy and try again.";
      case 10: case 13:
        return "macOS or your organization blocked this network extension. Review Network Extensions in System "
               "Settings or contact your administrator.";
      case 11: return "Network extension installation was canceled. Retry when you are ready.";
      case 12: return "Another network extension request is already pending. Wait a moment, then try again.";
      // Codes without their own sentence, such as 1 or 14, leave the switch and share the general
      // sentence below.
      default: break;
    }
  }
  return "The network extension could not be installed. Retry once, then open Diagnostics if the problem continues.";
}

bool SystemExtensionActivationError::isRetryable() const {
  switch (kind) {
    case Case::requestAlreadyInProgress:
    case Case::unknownResult: return true;
    case Case::rebootRequired: return false;
    case Case::framework: {
      // With no registry error, or one of another domain, there is no code to judge by, so a retry
      // is allowed.
      if (!registryError || !registryError->inRegistryDomain()) return true;
      const int code = registryError->code;
      // 11 (canceled) and 12 (another request pending) fall in the gap and stay retryable, while
      // 10 and 13 share one sentence and are both refused.
      return !((code >= 2 && code <= 10) || code == 13);
    }
  }
  return true;
}

std::string SystemExtensionActivationError::errorDescription() const {
  switch (kind) {
    case Case::framework: return registryError ? userMessage(*registryError) : userMessage(RegistryError{});
    case Case::requestAlreadyInProgress: return "The network extension installation is already in progress.";
    case Case::rebootRequired:
      return "The network extension was installed and will be available after this Mac restarts.";
    case Case::unknownResult: return "The network extension returned an unknown installation result.";
  }
  return {};
}

std::string SystemExtensionActivationError::caseName() const {
  switch (kind) {
    case Case::framework: return "framework";
    case Case::requestAlreadyInProgress: return "requestAlreadyInProgress";
    case Case::rebootRequired: return "rebootRequired";
    case Case::unknownResult: return "unknownResult";
  }
  return "unknownResult";
}

}  // namespace app

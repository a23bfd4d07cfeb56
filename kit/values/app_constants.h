#pragma once

#include <string_view>

namespace kit {

// Identifiers shared by the application and its providers.
struct AppConstants {
  static constexpr std::string_view appIdentifier = "com.corvane.desktop";
  static constexpr std::string_view appGroup = "group.com.corvane.desktop";
  static constexpr std::string_view tunnelBundleIdentifier = "com.corvane.desktop.tunnel";
  static constexpr std::string_view transparentProxyBundleIdentifier = "com.corvane.desktop.transparent-proxy";
  // The description every saved provider configuration carries.
  static constexpr std::string_view localizedDescription = "Corvane";
  // The content type of a portable profile archive and its file extension.
  static constexpr std::string_view profileArchiveTypeIdentifier = "com.corvane.profile-archive";
  static constexpr std::string_view profileArchiveFileExtension = "corvanearchive";
  // The provider host programs.
  static constexpr std::string_view tunnelProgram = "corvane-packet-tunnel";
  static constexpr std::string_view transparentProxyProgram = "corvane-transparent-proxy";
  // Notifications of the cloud sync.
  static constexpr std::string_view cloudSyncDidUpdateProfiles = "corvaneCloudSyncDidUpdateProfiles";
  static constexpr std::string_view cloudSyncDidUpdateUserRules = "corvaneCloudSyncDidUpdateUserRules";
};

}  // namespace kit

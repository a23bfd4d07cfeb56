#pragma once

#include <optional>
#include <string>
#include <vector>

namespace skarn::app::api {

// The controller's settings, copied out of the profile once per start.
// Absent and empty secrets both mean "no authentication".
struct ControllerSettings {
  std::optional<std::string> external_controller;      // TCP "host:port"; ":port" means 127.0.0.1
  std::optional<std::string> external_controller_ipc;  // Unix-socket path
  std::optional<std::string> external_ui;              // dashboard directory
  std::optional<std::string> secret;
  std::optional<std::vector<std::string>> cors_allow_origins;
};

}  // namespace skarn::app::api

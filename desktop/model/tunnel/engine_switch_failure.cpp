/*
 * Builds the message for a failed engine switch, filling the format's numbered placeholders in one
 * pass, whatever their order.
 */
#include "desktop/model/tunnel/engine_switch_failure.h"

namespace app {

std::string_view engine_title(kit::NetworkEngineMode mode) {
  return mode == kit::NetworkEngineMode::tun ? "TUN" : "Transparent";
}

std::string engine_switch_failure_text(const EngineSwitchFailure& failure) {
  // The format's arguments are numbered "%1$@" to "%3$@".
  const std::string_view parts[] = {engine_title(failure.target), failure.cause, engine_title(failure.restored)};
  const std::string_view format = kEngineSwitchFailureFormat;
  std::string text;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char digit = i + 3 < format.size() && format[i] == '%' ? format[i + 1] : '\0';
    if (digit >= '1' && digit <= '3' && format.substr(i + 2, 2) == "$@") {
      // Inserted text is not scanned again, so a "%1$@" inside the cause stays literal.
      text += parts[digit - '1'];
      // Together with the loop's own increment this skips the four-character placeholder.
      i += 3;
    } else {
      text += format[i];
    }
  }
  return text;
}

}  // namespace app

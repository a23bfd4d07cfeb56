/*
 * Turns a configuration source into an InternalConfig. A source that already holds one hands it
 * over without conversion, a raw one goes straight to convert_raw_config, and whatever else is
 * first read by load_raw_config and then takes that same conversion.
 */
#include "skarn-lib/config/internal/load_internal_config.h"

#include <utility>

#include "skarn-lib/config/internal/convert.h"

namespace skarn::config {

ConfigSource ConfigSource::internal(InternalConfig config) {
  return {Internal{std::make_shared<InternalConfig>(std::move(config))}};
}

Result<InternalConfig> load_config(ConfigSource source, const InterfaceLookup& interfaces) {
  if (auto* internal = std::get_if<ConfigSource::Internal>(&source.source)) {
    // The source keeps its configuration behind a shared pointer, so null has to be refused before
    // the dereferences below.
    if (!internal->config) return SkarnError::invalid_config("the configuration source holds no configuration");
    // A source copied elsewhere still shares the configuration: copy it then.
    if (internal->config.use_count() == 1) return std::move(*internal->config);
    return InternalConfig(*internal->config);
  }
  if (auto* raw = std::get_if<ConfigSource::Raw>(&source.source)) {
    return convert_raw_config(std::move(raw->config), interfaces);
  }
  SKARN_TRY(Config raw, load_raw_config(std::move(source)));
  return convert_raw_config(std::move(raw), interfaces);
}

Result<InternalConfig> load_internal_config(ConfigSource source, const InterfaceLookup& interfaces) {
  return load_config(std::move(source), interfaces);
}

}  // namespace skarn::config

#include "skarn-lib/config/internal/load_internal_config.h"

#include "skarn-lib/config/internal/convert.h"

namespace skarn::config {

Result<InternalConfig> load_internal_config(ConfigSource source, const InterfaceLookup& interfaces) {
  SKARN_TRY(Config raw, load_config(std::move(source)));
  return convert_raw_config(std::move(raw), interfaces);
}

}  // namespace skarn::config

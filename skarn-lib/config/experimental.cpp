/*
 * Hands both fields of the section to a record reader that fills them in place; a reading error
 * returns early, so a half-filled struct is never handed out.
 */
#include "skarn-lib/config/experimental.h"

#include "skarn-lib/config/yaml/record_reader.h"

namespace skarn::config {

Result<Experimental> read_experimental(const yaml::Node& node, const yaml::Path& path) {
  Experimental experimental;
  SKARN_TRY_VOID(yaml::RecordReader("struct Experimental")
                     .optional("tcp-buffer-size", experimental.tcp_buffer_size)
                     .with_default("ignore-resolve-fail", experimental.ignore_resolve_fail)
                     .read(node, path));
  return experimental;
}

}  // namespace skarn::config

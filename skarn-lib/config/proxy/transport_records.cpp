/*
 * Reads the nested transport records of a proxy entry from YAML. Each function binds keys to the
 * fields of a local record, lets the reader fill them, and returns the record or passes on the
 * reader's error. Values are not checked for meaning here; that happens when the options are
 * built.
 */
#include "skarn-lib/config/proxy/transport_records.h"

#include "skarn-lib/config/yaml/record_reader.h"

namespace skarn::config::proxy {

Result<WsOpt> read_ws_opt(const yaml::Node& node, const yaml::Path& path) {
  WsOpt o;
  SKARN_TRY_VOID(yaml::RecordReader("struct WsOpt")
                     .optional("path", o.path)
                     .optional("headers", o.headers)
                     .optional("max-early-data", o.max_early_data)
                     .optional("early-data-header-name", o.early_data_header_name)
                     .read(node, path));
  return o;
}

Result<H2Opt> read_h2_opt(const yaml::Node& node, const yaml::Path& path) {
  H2Opt o;
  SKARN_TRY_VOID(yaml::RecordReader("struct H2Opt")
                     .optional("host", o.host)
                     .optional("path", o.path)
                     .read(node, path));
  return o;
}

Result<GrpcOpt> read_grpc_opt(const yaml::Node& node, const yaml::Path& path) {
  GrpcOpt o;
  SKARN_TRY_VOID(yaml::RecordReader("struct GrpcOpt")
                     .optional("grpc-service-name", o.grpc_service_name)
                     .read(node, path));
  return o;
}

Result<RealityOpt> read_reality_opt(const yaml::Node& node, const yaml::Path& path) {
  RealityOpt o;
  // A missing key is an error here, unlike in the other records. Both strings stay encoded until
  // reality_transport_options decodes them.
  SKARN_TRY_VOID(yaml::RecordReader("struct RealityOpt")
                     .required("public-key", o.public_key)
                     .required("short-id", o.short_id)
                     .read(node, path));
  return o;
}

}  // namespace skarn::config::proxy

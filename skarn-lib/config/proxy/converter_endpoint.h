#pragma once

#include "skarn-lib/config/proxy/outbound_records.h"

namespace skarn::config::proxy {

// What a converter copies first from an entry's common fields into fresh
// handler options: the name, the outbound to connect through, the server
// and the port.
template <typename Options>
void copy_endpoint(Options& out, const CommonOutboundOpts& common) {
  out.name = common.name;
  out.common_opts.connector = common.connect_via;
  out.server = common.server;
  out.port = common.port;
}

}  // namespace skarn::config::proxy

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "skarn-lib/common/result.h"
#include "skarn-lib/common/tls/identity.h"

// The certificate and key the DNS server's encrypted listeners present.
namespace skarn::dns::server {

// The first private key of a file: a file named "*.der" is one PKCS#8 key in
// DER form; any other is PEM text whose first PKCS#1, SEC1 or PKCS#8 block
// is taken ("no private key found" without one). A read failure is "failed
// to read private key file <path>: <error>".
Result<tls::PrivateKeyDer> load_key_file(const std::filesystem::path& path);

// Every certificate of a file, in file order: "*.der" is one DER
// certificate, any other file is PEM text. A read failure is "failed to read
// certificate file <path>: <error>".
Result<std::vector<std::vector<std::uint8_t>>> load_cert_file(const std::filesystem::path& path);

// One listener's identity from its "ca-cert" and "ca-key" (relative paths
// are read from `working_dir`). Either part left out comes from a
// self-signed identity made for this listener and held only in memory, so
// no two installations share a key. `transport` ("DoT", "DoH") names the
// listener in the debug line for a custom pair.
Result<tls::TlsIdentity> listener_identity(const std::optional<std::string>& certificate,
                                           const std::optional<std::string>& key,
                                           const std::filesystem::path& working_dir, std::string_view transport);

}  // namespace skarn::dns::server

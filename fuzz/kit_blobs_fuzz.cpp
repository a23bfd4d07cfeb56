// Every decoder of the application's shared framework over the same bytes:
// the provider channel, the launch snapshot, the reload payload, the
// provider configuration, the engine's snapshot blobs, diagnostic reports
// and log lines. None may crash; what decodes must encode and decode back
// to the same value. (The portable archive is left out: opening one runs
// Argon2id with the costs the file names.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/codecs/close_request_codec.h"
#include "kit/codecs/diagnostic_log.h"
#include "kit/codecs/diagnostic_report.h"
#include "kit/codecs/engine_blob_codecs.h"
#include "kit/codecs/launch_snapshot.h"
#include "kit/codecs/provider_configuration.h"
#include "kit/codecs/provider_message_codec.h"
#include "kit/codecs/reload_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kit;
  ByteView bytes(data, size);

  if (auto request = ProxySelectionProviderMessageCodec::decodeRequest(bytes); request.ok()) {
    auto again = ProxySelectionProviderMessageCodec::decodeRequest(ProxySelectionProviderMessageCodec::encode(*request));
    if (!again.ok() || *again != *request) std::abort();
  }
  if (auto response = ProxySelectionProviderMessageCodec::decodeResponse(bytes); response.ok()) {
    auto encoded = ProxySelectionProviderMessageCodec::encode(*response);
    if (!encoded.ok() || *ProxySelectionProviderMessageCodec::decodeResponse(*encoded) != *response) std::abort();
  }
  if (auto snapshot = ProviderLaunchSnapshotCodec::decode(bytes); snapshot.ok()) {
    (void)snapshot->validate();
    if (*ProviderLaunchSnapshotCodec::decode(ProviderLaunchSnapshotCodec::encodedPayload(*snapshot)) != *snapshot)
      std::abort();
  }
  if (auto payload = ReloadProfilePayloadCodec::decode(bytes); payload.ok()) {
    if (*ReloadProfilePayloadCodec::decode(ReloadProfilePayloadCodec::encode(*payload)) != *payload) std::abort();
  }
  (void)TunnelProviderConfigurationCodec::decode(bytes);
  if (auto close = ConnectionCloseRequestCodec::decode(bytes); close.ok()) {
    auto encoded = ConnectionCloseRequestCodec::encode(*close);
    if (!encoded.ok() || *ConnectionCloseRequestCodec::decode(*encoded) != *close) std::abort();
  }
  (void)NetworkTelemetryCodec::decode(bytes);
  (void)decode_data_plane_diagnostics(bytes);
  (void)decode_selector_snapshot(bytes);
  (void)decode_latency_results(bytes);
  (void)DiagnosticReportEncoder::decode(bytes);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)RecentLogReader::lines(text, "fuzz");
  return 0;
}

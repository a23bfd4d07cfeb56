/*
 * Gathers the engine's C functions into a struct of function pointers, each preset to the linked
 * library's function, so a default-constructed table calls the real engine. BridgeEnvironment
 * holds one by value, and replacing entries there changes what its bridge calls without touching
 * any other table. Entries left alone still reach the real engine.
 */
#pragma once

#include "skarn-ffi/include/skarn.h"

namespace corvane::tunnel {

// The engine's packet-family functions the bridge calls, as one table so
// that tests can stand in for the engine where a real one cannot show a
// case (a snapshot that grows, a reset that hangs).
struct EngineInterface {
  decltype(&skarn_install_packet_flow) install_packet_flow = &skarn_install_packet_flow;
  decltype(&skarn_install_packet_flow_parts_v2) install_packet_flow_parts = &skarn_install_packet_flow_parts_v2;
  decltype(&skarn_uninstall_packet_flow) uninstall_packet_flow = &skarn_uninstall_packet_flow;
  decltype(&skarn_packet_input) packet_input = &skarn_packet_input;
  decltype(&skarn_packet_input_verified_v1) packet_input_verified = &skarn_packet_input_verified_v1;
  decltype(&skarn_packet_buffer_lend_v1) packet_buffer_lend = &skarn_packet_buffer_lend_v1;
  decltype(&skarn_packet_buffer_input_v1) packet_buffer_input = &skarn_packet_buffer_input_v1;
  decltype(&skarn_packet_buffer_return_v1) packet_buffer_return = &skarn_packet_buffer_return_v1;
  decltype(&skarn_packet_input_batch_v1) packet_input_batch = &skarn_packet_input_batch_v1;
  decltype(&skarn_set_packet_pull_v1) set_packet_pull = &skarn_set_packet_pull_v1;
  decltype(&skarn_packet_flow_ready) packet_flow_ready = &skarn_packet_flow_ready;
  decltype(&skarn_start_packet_flow_with_policy_local_proxy_and_cache_v2) start =
      &skarn_start_packet_flow_with_policy_local_proxy_and_cache_v2;
  // Covers calls made through this table only. EngineLifecycleGate::real_actions calls
  // skarn_shutdown directly, so a test that must not stop the real engine replaces the gate's
  // shutdownEngine action as well.
  decltype(&skarn_shutdown) shutdown = &skarn_shutdown;
  decltype(&skarn_free_string) free_string = &skarn_free_string;
  decltype(&skarn_packet_selector_snapshot_v1) selector_snapshot = &skarn_packet_selector_snapshot_v1;
  decltype(&skarn_packet_selector_select_v1) selector_select = &skarn_packet_selector_select_v1;
  decltype(&skarn_packet_set_routing_mode_v1) set_routing_mode = &skarn_packet_set_routing_mode_v1;
  decltype(&skarn_packet_selector_latency_v1) latency = &skarn_packet_selector_latency_v1;
  decltype(&skarn_packet_selector_active_latency_v1) active_latency = &skarn_packet_selector_active_latency_v1;
  decltype(&skarn_packet_telemetry_snapshot_v4) telemetry = &skarn_packet_telemetry_snapshot_v4;
  decltype(&skarn_packet_close_connections_v1) close_connections = &skarn_packet_close_connections_v1;
  decltype(&skarn_packet_diagnostics_snapshot_v1) diagnostics = &skarn_packet_diagnostics_snapshot_v1;
  decltype(&skarn_packet_reset_network_state_on_interface_v1) reset_on_interface =
      &skarn_packet_reset_network_state_on_interface_v1;
  decltype(&skarn_set_host_log_level_v1) set_host_log_level = &skarn_set_host_log_level_v1;
  decltype(&skarn_set_log_sink_v1) set_log_sink = &skarn_set_log_sink_v1;
};

}  // namespace corvane::tunnel

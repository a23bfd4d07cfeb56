/* The skarn engine's flow interface, for a transparent-proxy host.
 *
 * A flow engine runs a profile on worker threads of its own. The host hands
 * it single TCP connections and UDP associations (flows) one at a time:
 * create a flow with its endpoints, activate it (the engine routes it like
 * any other connection), move bytes or datagrams with asynchronous reads
 * and writes, cancel and destroy it. Every call returns a status
 * (skarn_flow_status_message gives its text): 0 success, 1 invalid
 * argument, 2 invalid profile, 3 profile feature unavailable, 4 invalid
 * state, 5 pending, 6 limit exceeded, 7 closed, 8 cancelled, 9 start-up
 * failed, 255 internal.
 *
 * Completion callbacks run exactly once for every read or write call that
 * returned 0, on an engine worker thread (possibly before the call
 * returns), and never for a call that returned anything else. Their data
 * is valid only until the callback returns. Calls that block on the engine
 * (destroying an engine or a flow, the control calls) answer 4 when made
 * from inside a callback. */
#ifndef SKARN_FLOW_H
#define SKARN_FLOW_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "skarn.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SkarnFlowEngine SkarnFlowEngine;
typedef struct SkarnFlow SkarnFlow;

/* Settings of a flow engine; a null pointer means every default. */
typedef struct SkarnFlowSettings {
  uint32_t size;                 /* must be 20 */
  uint32_t worker_threads;       /* 1..8, default 2 */
  uint32_t queue_depth;          /* 1..64 entries per flow and direction, default 32 */
  uint32_t max_tcp_chunk_size;   /* 1..1048576 bytes, default 65536 */
  uint32_t max_udp_payload_size; /* 1..65507 bytes, default 65507 */
} SkarnFlowSettings;

/* profile: UTF-8 YAML, 1 byte..8 MiB. runtime_dir: an absolute UTF-8 path
 * of 1..4096 bytes naming an existing directory. Answers 0 with *out_engine
 * set, else 1, 2 (profile does not load), 3 (the profile needs something
 * flows cannot serve: remote providers, source-address rules, classical
 * rule providers, paths outside runtime_dir) or 9 (the engine did not
 * start), with *out_engine null. */
uint32_t skarn_flow_engine_create(const uint8_t* profile, size_t profile_len, const uint8_t* runtime_dir,
                                  size_t runtime_dir_len, const SkarnFlowSettings* settings,
                                  SkarnFlowEngine** out_engine);
/* Cancels every flow, waits until their relays ended and their pending
 * operations called back (with 8), stops the engine. 0 also for null. */
uint32_t skarn_flow_engine_destroy(SkarnFlowEngine* engine);

/* Endpoint record: version 1 (u8), transport (u8: 1 TCP, 2 UDP), address
 * kind (u8: 1 IPv4, 2 IPv6, 3 domain), port (u16, not 0), a u32 kept as the
 * IPv6 flow label (0 for other kinds), address length (u16), address
 * (4 bytes, 16 bytes or 1..253 bytes of domain name). Integers big-endian.
 *
 * "QSA1" source-application record: the magic, then the signing identifier
 * and the executable path, each a u16 length (at most 512, 0 = absent)
 * and UTF-8 text without control characters; at least one present. */

/* local: optional (length 0), a TCP IP endpoint; remote: a TCP endpoint,
 * IP or domain. Answers 0 with *out_flow set, 1, or 8 (engine stopping). */
uint32_t skarn_flow_tcp_create(SkarnFlowEngine* engine, const uint8_t* local, size_t local_len,
                               const uint8_t* remote, size_t remote_len, SkarnFlow** out_flow);
uint32_t skarn_flow_tcp_create_v2(SkarnFlowEngine* engine, const uint8_t* local, size_t local_len,
                                  const uint8_t* remote, size_t remote_len, const uint8_t* source_app,
                                  size_t source_app_len, SkarnFlow** out_flow);
/* local: a UDP IP endpoint, required. */
uint32_t skarn_flow_udp_create(SkarnFlowEngine* engine, const uint8_t* local, size_t local_len,
                               SkarnFlow** out_flow);
uint32_t skarn_flow_udp_create_v2(SkarnFlowEngine* engine, const uint8_t* local, size_t local_len,
                                  const uint8_t* source_app, size_t source_app_len, SkarnFlow** out_flow);

/* Hands the flow to the engine's dispatcher. 0, 1, 4 (already active),
 * 8 (cancelled or engine stopping). */
uint32_t skarn_flow_activate(SkarnFlow* flow);

typedef void (*SkarnFlowTcpReadCallback)(void* context, uint32_t status, const uint8_t* data, size_t length,
                                         bool end_of_stream, uint64_t tag);
typedef void (*SkarnFlowWriteCallback)(void* context, uint32_t status, uint64_t tag);

/* For a host that holds the application's connected TCP socket (a Linux
 * transparent proxy): activates a created TCP flow over that socket in
 * place of reads and writes. The engine relays it like its own listeners'
 * connections and owns the descriptor from this call on (it is closed when
 * the relay ends, and at once when the call answers anything but 0).
 * `ended` runs once when the relay is over: 0, or 8 when the flow was
 * cancelled; reads and writes on the flow answer 4. 0, 1 (null flow or
 * callback, socket_fd < 0, a UDP flow, not a TCP socket), 4 (already
 * active), 8 (cancelled or engine stopping). */
uint32_t skarn_flow_tcp_activate_socket_v1(SkarnFlow* flow, int socket_fd, void* context,
                                           SkarnFlowWriteCallback ended, uint64_t tag);

/* One read and one write may be pending per flow; a second of the same
 * direction answers 5. A read delivers 1..max_bytes, or end of stream
 * (sticky). A write's callback means the bytes are queued for the engine;
 * above max_tcp_chunk_size it completes with 6. After finish_write, writes
 * and finish_write complete with 7. */
uint32_t skarn_flow_tcp_read(SkarnFlow* flow, size_t max_bytes, void* context, SkarnFlowTcpReadCallback callback,
                             uint64_t tag);
uint32_t skarn_flow_tcp_write(SkarnFlow* flow, const uint8_t* data, size_t length, void* context,
                              SkarnFlowWriteCallback callback, uint64_t tag);
uint32_t skarn_flow_tcp_finish_write(SkarnFlow* flow, void* context, SkarnFlowWriteCallback callback,
                                     uint64_t tag);

/* A datagram: the payload and its far endpoint record (the destination on
 * writes, the source on reads). */
typedef struct SkarnFlowDatagram {
  const uint8_t* payload;
  size_t payload_len;
  const uint8_t* endpoint;
  size_t endpoint_len;
} SkarnFlowDatagram;

typedef void (*SkarnFlowUdpReadCallback)(void* context, uint32_t status, const SkarnFlowDatagram* datagrams,
                                         size_t count, bool end_of_stream, uint64_t tag);

/* max_datagrams 1..64 (each completion carries at most one), max_bytes
 * 1..1048576 (a longer datagram completes with 6 and is dropped). */
uint32_t skarn_flow_udp_read(SkarnFlow* flow, size_t max_datagrams, size_t max_bytes, void* context,
                             SkarnFlowUdpReadCallback callback, uint64_t tag);
/* 1..64 records, each payload at most 65507 bytes and all together at most
 * 1 MiB (else 6 at once); above max_udp_payload_size a record completes
 * with 6. */
uint32_t skarn_flow_udp_write(SkarnFlow* flow, const SkarnFlowDatagram* datagrams, size_t count, void* context,
                              SkarnFlowWriteCallback callback, uint64_t tag);

/* Never blocks; pending operations complete with 8. Always 0. */
uint32_t skarn_flow_cancel(SkarnFlow* flow);
/* Cancels, ends the engine session and waits for pending callbacks, then
 * frees the flow. 0; 4 from inside a callback (the flow stays usable). */
uint32_t skarn_flow_destroy(SkarnFlow* flow);

/* Control of one flow engine; names, URLs, time-outs and the blob output
 * convention as for the packet family in skarn.h. 8 once destroy began. */
uint32_t skarn_flow_selector_select_v1(SkarnFlowEngine* engine, const char* group, size_t group_len,
                                       const char* member, size_t member_len);
uint32_t skarn_flow_selector_snapshot_v1(SkarnFlowEngine* engine, const char* group, size_t group_len,
                                         uint8_t* dst, size_t capacity, size_t* out_len);
uint32_t skarn_flow_selector_latency_v1(SkarnFlowEngine* engine, const char* group, size_t group_len,
                                        const char* url, size_t url_len, uint32_t timeout_ms, uint8_t* dst,
                                        size_t capacity, size_t* out_len);
uint32_t skarn_flow_selector_active_latency_v1(SkarnFlowEngine* engine, const char* group, size_t group_len,
                                               const char* url, size_t url_len, uint32_t timeout_ms,
                                               uint8_t* dst, size_t capacity, size_t* out_len);
uint32_t skarn_flow_engine_set_routing_mode_v1(SkarnFlowEngine* engine, uint32_t mode);
/* 0 done; 5 another reset is running; 4 failed or took over 2 s; 8 stopping. */
uint32_t skarn_flow_engine_reset_network_state_v1(SkarnFlowEngine* engine, uint32_t interface_index);
uint32_t skarn_flow_close_connections_v1(SkarnFlowEngine* engine, const uint8_t* request, size_t request_len,
                                         uint64_t* closed);
uint32_t skarn_flow_telemetry_snapshot_v1(SkarnFlowEngine* engine, uint32_t limit, uint8_t* dst, size_t capacity,
                                          size_t* out_len);
uint32_t skarn_flow_telemetry_snapshot_v2(SkarnFlowEngine* engine, uint32_t limit, uint8_t* dst, size_t capacity,
                                          size_t* out_len);
uint32_t skarn_flow_telemetry_snapshot_v3(SkarnFlowEngine* engine, uint32_t limit, uint8_t* dst, size_t capacity,
                                          size_t* out_len);
uint32_t skarn_flow_telemetry_snapshot_v4(SkarnFlowEngine* engine, uint32_t limit, uint8_t* dst, size_t capacity,
                                          size_t* out_len);

#ifdef __cplusplus
}
#endif

#endif /* SKARN_FLOW_H */

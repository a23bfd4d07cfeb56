/* The skarn engine's C interface: start functions and shutdown.
 *
 * A start function runs the engine on the calling thread and returns only
 * when the engine stops. It returns a text owned by the caller, to be freed
 * with skarn_free_string: empty on a clean stop, "Error: " and a reason
 * otherwise. skarn_shutdown may be called from any other thread. */
#ifndef SKARN_H
#define SKARN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Routing modes of this interface. */
#define SKARN_ROUTING_RULE 0u
#define SKARN_ROUTING_GLOBAL 1u
#define SKARN_ROUTING_DIRECT 2u

/* DNS overrides; -1 keeps the profile's value.
 * resolution_mode: 0 normal, 1 fake-IP, 2 redir-host; ipv6 / respect_rules: 0 off, 1 on. */
typedef struct SkarnDnsPolicy {
  uint32_t size; /* must be sizeof(SkarnDnsPolicy) == 16 */
  int32_t resolution_mode;
  int32_t ipv6;
  int32_t respect_rules;
} SkarnDnsPolicy;

/* Loopback-only local proxy listeners added to the engine. */
typedef struct SkarnLocalProxy {
  uint32_t size;    /* must be 16 */
  uint32_t enabled; /* 0 or 1 */
  uint32_t mixed_port; /* 1024..65535 when enabled, 0 when disabled */
  uint32_t socks_port; /* likewise, and different from mixed_port */
} SkarnLocalProxy;

/* The packet-flow forms: the profile is reshaped for an embedded host (the
 * packet-flow tun device, no profile listeners, no DNS server or controller,
 * silent logging). `second` must be non-null and is otherwise unused.
 * `runtime_kind` 0 runs every engine task on the calling thread; any other
 * value uses a pool of worker threads. */
char* skarn_start_packet_flow(const char* profile, const char* second, const char* runtime_dir,
                              uint32_t mtu, uint32_t runtime_kind);
char* skarn_start_packet_flow_with_mode(const char* profile, const char* second,
                                        const char* runtime_dir, uint32_t mtu,
                                        uint32_t routing_mode, uint32_t runtime_kind);
char* skarn_start_packet_flow_with_policy_v1(const char* profile, const char* second,
                                             const char* runtime_dir, uint32_t mtu,
                                             uint32_t routing_mode, const SkarnDnsPolicy* policy,
                                             uint32_t runtime_kind);
char* skarn_start_packet_flow_with_policy_and_local_proxy_v1(
    const char* profile, const char* second, const char* runtime_dir, uint32_t mtu,
    uint32_t routing_mode, const SkarnDnsPolicy* policy, const SkarnLocalProxy* local_proxy,
    uint32_t runtime_kind);
char* skarn_start_packet_flow_with_policy_local_proxy_and_cache_v2(
    const char* profile, const char* second, const char* runtime_dir, uint32_t mtu,
    uint32_t routing_mode, const SkarnDnsPolicy* policy, const SkarnLocalProxy* local_proxy,
    const uint8_t* fake_ip_cache_key, size_t fake_ip_cache_key_len, uint32_t runtime_kind);

/* A plain host (a command-line program, a service): the profile runs as
 * written, with its own listeners, log level and cache settings, on the
 * calling thread. SIGINT also ends the run. Both texts are copied before
 * anything else: once the engine is up (skarn_host_reload_v1 no longer
 * answers 4) the caller may free them. */
char* skarn_start_host_v1(const char* profile, const char* runtime_dir);

/* Asks the running engine to reload a profile text. 0: queued; 1: invalid
 * argument; 4: no engine running; 5: a reload is already pending. */
uint32_t skarn_host_reload_v1(const char* profile);

/* Always "Error: legacy launcher is unavailable in embedded mode". */
char* skarn_start(void);

/* Stops every running engine and uninstalls the packet flow; true when an
 * engine was running. Does not wait. */
bool skarn_shutdown(void);

/* The packet-flow bridge between the host and the engine's tun: one per
 * process. Install an output callback, start the engine (a packet-flow
 * form), poll skarn_packet_flow_ready until true, then feed the system's
 * packets with skarn_packet_input; the engine's packets come back through
 * the callback, on an engine thread, with the IP version taken from the
 * first byte's high nibble. The callback must return quickly and must not
 * call skarn_install_packet_flow or skarn_uninstall_packet_flow. */
typedef void (*SkarnPacketCallback)(const uint8_t* packet, size_t length, uint32_t ip_version,
                                    void* context);

/* False for a null callback (nothing changes). Otherwise replaces any
 * earlier callback and queue (a running engine's tun sees its packets end)
 * and clears the ready flag. */
bool skarn_install_packet_flow(SkarnPacketCallback callback, void* context);
/* The output callback of a host that takes offloaded TCP output, which
 * saves a callback, a copy and a checksum per segment on the download side.
 * Arguments as SkarnPacketCallback's, and `segment_size`:
 *
 * - 0: a plain packet, exactly what SkarnPacketCallback would be given
 *   (at most the MTU, every checksum complete).
 * - Any other value: `packet` is one IPv4 (no options) or IPv6 TCP packet
 *   of at most 65535 bytes whose IP header is final and whose TCP payload
 *   stands for a run of segments of `segment_size` payload bytes each, the
 *   last one possibly shorter; a payload of at most `segment_size` bytes
 *   (an ACK, a short send) is one segment. `segment_size` is the MTU less
 *   the packet's IP and TCP headers, options included, so every segment is
 *   at most the MTU. The TCP checksum field holds only the sum of the
 *   pseudo-header (addresses, protocol 6 and the TCP length of the whole
 *   packet), folded to 16 bits and not complemented, as a virtio network
 *   header's NEEDS_CSUM packet does: the checksum is the complement of the
 *   one's-complement sum from the TCP header's first byte to the packet's
 *   end, field included. Cutting the packet into its segments is what a
 *   Linux TUN device does with a virtio header of gso_type TCPV4 or TCPV6,
 *   gso_size `segment_size`, hdr_len the IP and TCP headers' length,
 *   csum_start the IP header's length and csum_offset 16 (each segment gets
 *   its own lengths, sequence number, IPv4 identification + index and
 *   checksums; FIN and PSH stay on the last segment only).
 *
 * Once the host has opted in, every TCP packet comes this way (one whose
 * headers leave no room in the MTU would come plain); UDP and ICMP packets
 * come with 0. */
typedef void (*SkarnPacketOffloadCallback)(const uint8_t* packet, size_t length, uint32_t ip_version,
                                           uint32_t segment_size, void* context);
/* skarn_install_packet_flow for a host that takes offloaded output (see
 * SkarnPacketOffloadCallback); everything else (the queue, the ready flag,
 * uninstall, a later install replacing it) is the same. A host that
 * installs with skarn_install_packet_flow never gets an offloaded packet. */
bool skarn_install_packet_flow_offload_v1(SkarnPacketOffloadCallback callback, void* context);
/* One run of a packet's bytes. */
typedef struct SkarnPacketPart {
  const uint8_t* data;
  size_t length;
} SkarnPacketPart;
/* An offloaded TCP packet with a payload, as SkarnPacketOffloadCallback's
 * `packet` (`segment_size` never 0), given as `count` runs that make its
 * `length` bytes in order: its IP and TCP headers, then its payload in one
 * or two runs, read from where the engine keeps it. The runs are valid only
 * during the call: a host that cannot write them at once copies them. */
typedef void (*SkarnPacketPartsCallback)(const SkarnPacketPart* parts, size_t count, size_t length,
                                         uint32_t ip_version, uint32_t segment_size, void* context);
/* skarn_install_packet_flow_offload_v1, and TCP packets with a payload come
 * through `parts` instead (no copy of their payload into a packet of their
 * own); false, and nothing changes, when either callback is null. */
bool skarn_install_packet_flow_parts_v1(SkarnPacketOffloadCallback callback, SkarnPacketPartsCallback parts,
                                        void* context);
/* skarn_install_packet_flow_parts_v1 for a host whose system takes longer
 * offloaded IPv4 packets (a Linux TUN device with a virtio header, from
 * Linux 6.3 on): an offloaded IPv4 packet is then of up to `largest` bytes
 * (65535 to 262144; a value outside is taken as the nearer end), and one
 * longer than 65535 bytes has 0 in its IP header's total length field, as
 * the kernel's own large packets have: its length is the call's. IPv6
 * packets stay within 65535 bytes. Fewer, larger packets save a write per
 * 64 KB on the host and an acknowledgement per 64 KB from the receiver. */
bool skarn_install_packet_flow_parts_v2(SkarnPacketOffloadCallback callback, SkarnPacketPartsCallback parts,
                                        size_t largest, void* context);
/* Clears the ready flag, ends the packet queue and removes the callback. */
void skarn_uninstall_packet_flow(void);
/* Queues one IP packet without waiting; false (the packet is dropped) when
 * null, empty or above 65535 bytes, when no bridge is installed, or when
 * 4096 packets already wait. */
bool skarn_packet_input(const uint8_t* packet, size_t length);
/* skarn_packet_input for a packet whose TCP checksum the host's system
 * vouches for: its kernel checked it, or left it partial on a packet of the
 * machine's own (a virtio network header's DATA_VALID or NEEDS_CSUM). The
 * engine then does not sum it again; skarn_packet_input checks a TCP
 * packet's checksum and drops one that is wrong (false). */
bool skarn_packet_input_verified_v1(const uint8_t* packet, size_t length);
/* Memory the engine lends the host to read one inbound packet into, so
 * that a large one (a run of segments the host's system offloaded) is
 * queued where it was read instead of being copied: lend a buffer, read a
 * packet into its first bytes, then hand it in, or give it back unused.
 * Buffers are lent, handed in and given back from any thread; the engine
 * lends again the ones it is done with. */
typedef struct SkarnPacketBuffer SkarnPacketBuffer;
/* A buffer of `capacity` bytes (1..69632: the largest packet and room to
 * tell a longer one apart), its memory in *data; null (and *data null) for
 * another capacity, a null `data` or no memory. */
SkarnPacketBuffer* skarn_packet_buffer_lend_v1(size_t capacity, uint8_t** data);
/* Queues the buffer's first `length` bytes as one packet, as
 * skarn_packet_input (or skarn_packet_input_verified_v1 where `verified`)
 * would, and with its answer; the buffer is spent whatever the answer. */
bool skarn_packet_buffer_input_v1(SkarnPacketBuffer* buffer, size_t length, bool verified);
/* Gives back a buffer not handed in; null is ignored. */
void skarn_packet_buffer_return_v1(SkarnPacketBuffer* buffer);
/* One inbound packet of a batch: `length` bytes at `packet` (copied), or,
 * where `buffer` is not null, the first `length` bytes of that lent buffer
 * (queued where they lie; `packet` is ignored). `verified` as for
 * skarn_packet_input_verified_v1. */
typedef struct SkarnInputPacket {
  const uint8_t* packet;
  size_t length;
  SkarnPacketBuffer* buffer;
  bool verified;
} SkarnInputPacket;
/* Queues `count` packets in order, each as skarn_packet_input,
 * skarn_packet_input_verified_v1 or skarn_packet_buffer_input_v1 would
 * (the same checks and bounds), and wakes the engine once for all of them;
 * how many were queued. Every lent buffer among them is spent. A null
 * `packets` queues none. */
size_t skarn_packet_input_batch_v1(const SkarnInputPacket* packets, size_t count);
/* The host's reads on the engine's thread: reads what its device holds now,
 * without waiting, hands it in with the calls above and returns how many
 * packets it handed in. */
typedef size_t (*SkarnPacketPullCallback)(void* context);
/* Lets the engine read the installed host's device itself while it waits
 * for packets, instead of the host's reader thread waking it for every
 * batch: once one of the `count` descriptors is readable (the host keeps
 * them open while installed) the engine calls `pull` on its own thread;
 * the host's own readers then leave the device to it. False with nothing
 * installed, a null `descriptors` or `pull`, or a count of 0; the next
 * install or an uninstall removes it, and an uninstall waits for a pull
 * under way. */
bool skarn_set_packet_pull_v1(const int* descriptors, size_t count, SkarnPacketPullCallback pull, void* context);
/* True once the engine's tun holds this install's queue and can carry
 * packets. */
bool skarn_packet_flow_ready(void);

/* Control of a running packet-flow engine. Every call below returns a
 * status: 0 success, 1 invalid argument (also: no such group or member),
 * 4 no engine running or no answer in time, 5 pending or queue full,
 * 6 output buffer too small or a bound exceeded. Calls block the calling
 * thread (never an engine thread) for at most their deadline.
 *
 * Names are 1..1024 bytes of UTF-8 without NUL; test URLs 1..2048 bytes
 * beginning "http://" or "https://"; latency time-outs 100..30000 ms.
 *
 * Blob outputs take (dst, capacity, out_len): a null out_len answers 1 and
 * nothing is written; otherwise *out_len is set to the blob's size, a
 * capacity of 0 is a size query (answers 0), a null dst with a capacity
 * answers 1 and a capacity below the size answers 6. Blob integers are
 * big-endian. */

/* mode: SKARN_ROUTING_RULE, _GLOBAL or _DIRECT; above 2 answers 1. */
uint32_t skarn_packet_set_routing_mode_v1(uint32_t mode);
/* "QVS1": selected index (0xFFFFFFFF for none), member count, members. */
uint32_t skarn_packet_selector_snapshot_v1(const char* group, size_t group_len, uint8_t* dst,
                                           size_t capacity, size_t* out_len);
/* 0 selected; 1 no such group or member (names compare exactly). */
uint32_t skarn_packet_selector_select_v1(const char* group, size_t group_len, const char* member,
                                         size_t member_len);
/* "QVL1": every member of the group tested against the URL, in group
 * order; a failed test carries 0xFFFFFFFF. Waits up to 8 x timeout + 2 s. */
uint32_t skarn_packet_selector_latency_v1(const char* group, size_t group_len, const char* url,
                                          size_t url_len, uint32_t timeout_ms, uint8_t* dst,
                                          size_t capacity, size_t* out_len);
/* "QVL1" with one record: the member in use, followed through nested
 * groups. Waits up to timeout + 2 s. */
uint32_t skarn_packet_selector_active_latency_v1(const char* group, size_t group_len,
                                                 const char* url, size_t url_len,
                                                 uint32_t timeout_ms, uint8_t* dst,
                                                 size_t capacity, size_t* out_len);
/* "QVT1".."QVT4": traffic, memory and up to `limit` (1..128) connections;
 * v2 adds each connection's source application, v3 the flow table, v4
 * the flow table's activity counter and each flow's activity number. */
uint32_t skarn_packet_telemetry_snapshot_v1(uint32_t limit, uint8_t* dst, size_t capacity,
                                            size_t* out_len);
uint32_t skarn_packet_telemetry_snapshot_v2(uint32_t limit, uint8_t* dst, size_t capacity,
                                            size_t* out_len);
uint32_t skarn_packet_telemetry_snapshot_v3(uint32_t limit, uint8_t* dst, size_t capacity,
                                            size_t* out_len);
uint32_t skarn_packet_telemetry_snapshot_v4(uint32_t limit, uint8_t* dst, size_t capacity,
                                            size_t* out_len);
/* "QVD1", 104 bytes of process-wide counters; needs no engine. The two
 * names are one function. */
uint32_t skarn_packet_diagnostics_snapshot_v1(uint8_t* dst, size_t capacity, size_t* out_len);
uint32_t skarn_flow_diagnostics_snapshot_v1(uint8_t* dst, size_t capacity, size_t* out_len);
/* Refreshes the outbound interface, closes every connection and resets the
 * DNS clients; the second form names the new interface (0 answers 4). */
uint32_t skarn_packet_reset_network_state_v1(void);
uint32_t skarn_packet_reset_network_state_on_interface_v1(uint32_t interface_index);
/* Closes the connections a "QVC1" request selects; *closed gets how many. */
uint32_t skarn_packet_close_connections_v1(const uint8_t* request, size_t request_len,
                                           uint64_t* closed);
/* The static text of a status; never freed. */
const char* skarn_flow_status_message(uint32_t status);

/* Frees a text returned by a start function; null is ignored. */
void skarn_free_string(char* text);

/* The engine's log as its host wants it. Levels: 0 trace, 1 debug, 2 info,
 * 3 warn, 4 error, 5 off. A host level holds over every level a profile,
 * a reload or the controller asks for, across engine starts; any other
 * value gives the level back to them. */
void skarn_set_host_log_level_v1(uint32_t level);
/* Receives every engine log line the level lets through, on the thread
 * that wrote it; `target` and `message` are not terminated and live only
 * for the call. While a sink is set the engine writes nothing to standard
 * error; null removes it and the console comes back. */
typedef void (*SkarnLogSink)(uint32_t level, const char* target, size_t target_len, const char* message,
                             size_t message_len, void* context);
void skarn_set_log_sink_v1(SkarnLogSink sink, void* context);

#ifdef __cplusplus
}
#endif

#endif /* SKARN_H */

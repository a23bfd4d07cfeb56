#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Which local program owns a connection, by its port pair: one table of the
// kernel's sockets, refreshed on demand, and a small cache of executable
// paths.
namespace skarn::app::process {

struct ProcessInfo {
  std::string path;
  std::string name;  // the last path component
  bool operator==(const ProcessInfo&) const = default;
};

// (local port, remote port) -> process id.
using SocketTable = std::map<std::pair<std::uint16_t, std::uint16_t>, std::int32_t>;

// Where the kernel's socket list comes from. The list is a generation header
// whose first 32-bit word is its own length, then records (32-bit length,
// 32-bit kind, padded to 8 bytes): kind 16 a control block (foreign port at
// 16, local port at 18, big-endian), kind 1 its socket (owning pid at 68).
class SocketListSource {
 public:
  virtual ~SocketListSource() = default;
  virtual std::optional<std::vector<std::uint8_t>> read_list() = 0;
  virtual std::optional<std::string> executable_path(std::int32_t pid) = 0;
};

// One socket as a source reports it.
struct SocketEntry {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::int32_t pid = 0;  // 0: owner unknown
};
std::vector<std::uint8_t> encode_socket_list(const std::vector<SocketEntry>& entries);

// Reads a list; none when it is malformed or its control blocks and sockets
// differ in number.
std::optional<SocketTable> walk_socket_list(std::span<const std::uint8_t> list);

// One record of /proc/net/{tcp,tcp6,udp,udp6}: "sl local remote st queues
// timer retransmits uid timeout inode ...", the addresses "HEXIP:HEXPORT".
struct ProcNetSocket {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::uint64_t inode = 0;
  bool operator==(const ProcNetSocket&) const = default;
};
// None for the header line and for any line that is not such a record.
std::optional<ProcNetSocket> parse_proc_net_line(std::string_view line);

// Calls `visit(pid, inode)` for each socket among the processes' file
// descriptors (the links "socket:[inode]" under /proc/<pid>/fd) that this
// process may read, until `visit` answers true.
void for_each_socket_descriptor(const std::function<bool(std::int32_t pid, std::uint64_t inode)>& visit);
// The process holding the socket of this inode; none when no readable one does.
std::optional<std::int32_t> socket_inode_owner(std::uint64_t inode);
// /proc/<pid>/exe; none when it cannot be read.
std::optional<std::string> process_executable(std::int32_t pid);

// Linux: /proc/net/{tcp,tcp6,udp,udp6} for the ports and inodes, the
// processes' fd links for the owners, /proc/<pid>/exe for the paths.
std::shared_ptr<SocketListSource> proc_socket_source();

class ProcessLookup {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kTableReuse{250};
  static constexpr std::chrono::milliseconds kRefreshGuard{1};
  static constexpr std::chrono::seconds kPathLifetime{30};
  static constexpr std::size_t kPathCacheLimit = 512;

  explicit ProcessLookup(std::shared_ptr<SocketListSource> source,
                         std::function<Clock::time_point()> now = Clock::now)
      : source_(std::move(source)), now_(std::move(now)) {}

  std::optional<ProcessInfo> find_process(std::uint16_t local_port, std::uint16_t remote_port);

  std::size_t path_cache_size() const;

 private:
  std::optional<std::string> path_for(std::int32_t pid, Clock::time_point now);

  std::shared_ptr<SocketListSource> source_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  SocketTable socket_table_;
  std::optional<Clock::time_point> socket_table_time_;
  std::unordered_map<std::int32_t, std::pair<std::string, Clock::time_point>> path_cache_;
};

// The process-wide lookup over the system's list. For a tun TCP session the
// local port is the session's source port, the remote its destination port.
std::optional<ProcessInfo> find_process(std::uint16_t local_port, std::uint16_t remote_port);

}  // namespace skarn::app::process

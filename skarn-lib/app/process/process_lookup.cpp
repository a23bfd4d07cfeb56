/*
 * Maps a pair of local and remote ports to the executable of the process that holds the socket.
 * ProcessLookup asks its source for a byte list of sockets, walks it into a table keyed by port
 * pair, then resolves the pid to a path; table and paths are cached under one mutex. The /proc
 * source joins two scans by inode: the net tables give the ports, the fd links give the pid.
 * encode_socket_list writes the record format that walk_socket_list reads, so the two must change
 * together.
 */
#include "skarn-lib/app/process/process_lookup.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <fstream>

namespace skarn::app::process {

namespace {

constexpr std::uint32_t kKindControlBlock = 16;
constexpr std::uint32_t kKindSocket = 1;
constexpr std::size_t kGenerationLength = 24;
constexpr std::size_t kControlBlockLength = 24;
constexpr std::size_t kSocketLength = 72;

std::size_t round8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

std::uint32_t read32(std::span<const std::uint8_t> d, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, d.data() + at, 4);
  return v;
}

void put32(std::vector<std::uint8_t>& d, std::size_t at, std::uint32_t v) { std::memcpy(d.data() + at, &v, 4); }

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the sequence length, 0 marking a byte that cannot lead. For C3
    // A9, C3 >> 5 is 6, so n is 2, and A9 >> 6 is 2 as a continuation byte must be.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

// /proc/net/{tcp,udp}[6]: local and remote "HEXIP:HEXPORT" and the inode.
void read_proc_net(const char* file, std::vector<std::pair<SocketEntry, std::uint64_t>>& out) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (auto socket = parse_proc_net_line(line)) {
      out.push_back({SocketEntry{socket->local_port, socket->remote_port, 0}, socket->inode});
    }
  }
}

// The whole of `text` as a number in `base`; none for anything else.
template <typename T>
std::optional<T> whole_number(std::string_view text, int base) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> port_of(std::string_view address) {
  // For "0100007F:1F90" the part after the last colon is 1F90, port 8080.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return whole_number<std::uint16_t>(address.substr(colon + 1), 16);
}

class ProcSource final : public SocketListSource {
 public:
  std::optional<std::vector<std::uint8_t>> read_list() override {
    std::vector<std::pair<SocketEntry, std::uint64_t>> sockets;
    for (const char* f : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
      read_proc_net(f, sockets);
    }
    if (sockets.empty()) return std::nullopt;
    std::unordered_map<std::uint64_t, std::int32_t> owner;
    for_each_socket_descriptor([&](std::int32_t pid, std::uint64_t inode) {
      // Several processes can hold one inode; emplace keeps the first pid met. Answering false
      // lets the walk go on to the end.
      owner.emplace(inode, pid);
      return false;
    });
    std::vector<SocketEntry> entries;
    for (auto& [entry, inode] : sockets) {
      // A socket whose owner was not found keeps pid 0 and is still written; the walker then
      // leaves it out of the table.
      if (auto it = owner.find(inode); it != owner.end()) entry.pid = it->second;
      entries.push_back(entry);
    }
    return encode_socket_list(entries);
  }

  std::optional<std::string> executable_path(std::int32_t pid) override { return process_executable(pid); }
};

}  // namespace

std::vector<std::uint8_t> encode_socket_list(const std::vector<SocketEntry>& entries) {
  std::vector<std::uint8_t> out(kGenerationLength, 0);
  put32(out, 0, kGenerationLength);
  for (const auto& e : entries) {
    // Each entry becomes a control block of 24 bytes followed by its socket of 72, so one entry
    // makes a list of 24 + 24 + 72 = 120 bytes. Bytes not set here stay zero.
    std::size_t at = out.size();
    out.resize(at + round8(kControlBlockLength), 0);
    put32(out, at, kControlBlockLength);
    put32(out, at + 4, kKindControlBlock);
    out[at + 16] = static_cast<std::uint8_t>(e.remote_port >> 8);
    out[at + 17] = static_cast<std::uint8_t>(e.remote_port);
    out[at + 18] = static_cast<std::uint8_t>(e.local_port >> 8);
    out[at + 19] = static_cast<std::uint8_t>(e.local_port);
    at = out.size();
    out.resize(at + round8(kSocketLength), 0);
    put32(out, at, kSocketLength);
    put32(out, at + 4, kKindSocket);
    std::memcpy(out.data() + at + 68, &e.pid, 4);
  }
  return out;
}

std::optional<SocketTable> walk_socket_list(std::span<const std::uint8_t> list) {
  if (list.size() < 4) return std::nullopt;
  std::size_t at = round8(read32(list, 0));
  SocketTable table;
  std::size_t blocks = 0, sockets = 0;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> block;
  while (at + 8 <= list.size()) {
    const std::size_t len = read32(list, at);
    const std::uint32_t kind = read32(list, at + 4);
    // A length under 8 could not cover its own record head, and 0 would never advance. The walk
    // stops here, and the counts below decide whether what was read is accepted.
    if (len < 8 || at + len > list.size()) break;
    if (kind == kKindControlBlock) {
      if (len < 20) return std::nullopt;
      const std::uint16_t foreign = static_cast<std::uint16_t>((list[at + 16] << 8) | list[at + 17]);
      const std::uint16_t local = static_cast<std::uint16_t>((list[at + 18] << 8) | list[at + 19]);
      ++blocks;
      block = std::make_pair(local, foreign);
    } else if (kind == kKindSocket) {
      if (len < 72) return std::nullopt;
      ++sockets;
      std::int32_t pid;
      std::memcpy(&pid, list.data() + at + 68, 4);
      // A socket takes the ports of the latest control block, and the reset keeps a second socket
      // from using them again. A repeated port pair takes the later pid.
      if (block && pid >= 1) table[*block] = pid;
      block.reset();
    }
    at += round8(len);
  }
  if (blocks != sockets) return std::nullopt;
  return table;
}

std::optional<ProcNetSocket> parse_proc_net_line(std::string_view line) {
  // The fields up to the inode, split on runs of blanks.
  std::string_view fields[10];
  std::size_t count = 0;
  std::size_t at = 0;
  while (count < std::size(fields)) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    fields[count++] = line.substr(at, end - at);
    at = end;
  }
  // The slot "N:" tells a record from the header line.
  if (!fields[0].ends_with(':') || !whole_number<std::uint32_t>(fields[0].substr(0, fields[0].size() - 1), 10)) {
    return std::nullopt;
  }
  auto local = port_of(fields[1]);
  auto remote = port_of(fields[2]);
  auto inode = whole_number<std::uint64_t>(fields[9], 10);
  if (!local || !remote || !inode) return std::nullopt;
  return ProcNetSocket{*local, *remote, *inode};
}

void for_each_socket_descriptor(const std::function<bool(std::int32_t pid, std::uint64_t inode)>& visit) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  bool done = false;
  // Once visit answers true, the null ends both loops without another read, and control still
  // reaches the closedir calls.
  while (auto* e = done ? nullptr : ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    while (auto* f = done ? nullptr : ::readdir(fds)) {
      char target[64];
      const ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, target, sizeof(target) - 1);
      if (n <= 0) continue;
      const std::string_view link_text(target, static_cast<std::size_t>(n));
      if (!link_text.starts_with("socket:[") || !link_text.ends_with(']')) continue;
      // "socket:[12345]" has 14 characters; dropping the 8 before the number and the final bracket
      // leaves 14 - 9 = 5 digits.
      if (auto inode = whole_number<std::uint64_t>(link_text.substr(8, link_text.size() - 9), 10)) {
        done = visit(static_cast<std::int32_t>(pid), *inode);
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
}

std::optional<std::int32_t> socket_inode_owner(std::uint64_t inode) {
  std::optional<std::int32_t> found;
  for_each_socket_descriptor([&](std::int32_t pid, std::uint64_t candidate) {
    if (candidate == inode) found = pid;
    return found.has_value();
  });
  return found;
}

std::optional<std::string> process_executable(std::int32_t pid) {
  std::vector<char> buf(4096);
  const auto link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink cuts a long target silently, so a result that fills the buffer counts as failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::shared_ptr<SocketListSource> proc_socket_source() { return std::make_shared<ProcSource>(); }

std::optional<std::string> ProcessLookup::path_for(std::int32_t pid, Clock::time_point now) {
  if (auto it = path_cache_.find(pid); it != path_cache_.end() && now - it->second.second < kPathLifetime) {
    return it->second.first;
  }
  auto path = source_->executable_path(pid);
  // The slash is required because find_process cuts the name after the last one. Failures are not
  // cached.
  if (!path || !valid_utf8(*path) || path->find('/') == std::string::npos) return std::nullopt;
  // At 512 paths the expired ones go first; if that frees nothing, the whole cache is cleared, so
  // the size never passes the limit.
  if (path_cache_.size() >= kPathCacheLimit) {
    std::erase_if(path_cache_, [&](const auto& kv) { return now - kv.second.second >= kPathLifetime; });
    if (path_cache_.size() >= kPathCacheLimit) path_cache_.clear();
  }
  path_cache_[pid] = {*path, now};
  return path;
}

std::optional<ProcessInfo> ProcessLookup::find_process(std::uint16_t local_port, std::uint16_t remote_port) {
  // Held through the read of the list as well, so callers arriving together wait and can then use
  // the same fresh table.
  std::lock_guard lock(mutex_);
  const auto now = now_();
  const auto key = std::make_pair(local_port, remote_port);
  std::optional<std::int32_t> pid;
  if (socket_table_time_ && now - *socket_table_time_ < kTableReuse) {
    if (auto it = socket_table_.find(key); it != socket_table_.end()) pid = it->second;
  }
  if (!pid) {
    // A pair missing from the table forces a new read, unless the table is under 1 ms old. At 100
    // ms a known pair is answered from the table and an unknown one reads again; at 300 ms both
    // read again.
    if (socket_table_time_ && now - *socket_table_time_ < kRefreshGuard) return std::nullopt;
    auto list = source_->read_list();
    if (!list || list->empty()) return std::nullopt;
    auto table = walk_socket_list(*list);
    if (!table) return std::nullopt;
    // Stored only after a list was read and walked; a failure above keeps the old table and its
    // time, so the next miss tries again.
    socket_table_ = std::move(*table);
    socket_table_time_ = now;
    auto it = socket_table_.find(key);
    if (it == socket_table_.end()) return std::nullopt;
    pid = it->second;
  }
  auto path = path_for(*pid, now);
  if (!path) return std::nullopt;
  // For "/usr/bin/curl" the last slash is at 8, so the name starts at 9: "curl".
  return ProcessInfo{*path, path->substr(path->rfind('/') + 1)};
}

std::size_t ProcessLookup::path_cache_size() const {
  std::lock_guard lock(mutex_);
  return path_cache_.size();
}

std::optional<ProcessInfo> find_process(std::uint16_t local_port, std::uint16_t remote_port) {
  // Built once, at the first call, and shared by all callers, so they use one table and one path
  // cache.
  static ProcessLookup lookup(proc_socket_source());
  return lookup.find_process(local_port, remote_port);
}

}  // namespace skarn::app::process

#include "skarn-lib/proxy/net/default_interface.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "skarn-lib/proxy/net/interfaces.h"
#include "skarn-lib/common/data_plane_counters.h"

namespace skarn::net {

namespace {

struct DefaultCell {
  std::shared_mutex mutex;
  std::optional<OutboundInterface> iface;
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint32_t> index{0};
  std::optional<std::uint32_t> so_mark;  // under `mutex`
};

DefaultCell& cell() {
  static DefaultCell c;
  return c;
}

}  // namespace

std::optional<OutboundInterface> stored_default_outbound_interface() {
  std::shared_lock lock(cell().mutex);
  return cell().iface;
}

std::optional<OutboundInterface> default_outbound_interface_now() {
  if (auto stored = stored_default_outbound_interface()) return stored;
  return get_outbound_interface();
}

asio::awaitable<std::optional<OutboundInterface>> default_outbound_interface() {
  co_return default_outbound_interface_now();
}

bool store_default_outbound_interface(std::optional<OutboundInterface> iface) {
  auto& c = cell();
  std::unique_lock lock(c.mutex);
  const bool changed = c.iface.has_value() != iface.has_value() ||
                       (c.iface && iface && c.iface->index != iface->index);
  c.index.store(iface ? iface->index : 0, std::memory_order_release);
  if (iface) diagnostics::set(diagnostics::Counter::OutboundInterfaceIndex, iface->index);
  c.iface = std::move(iface);
  if (changed) c.generation.fetch_add(1, std::memory_order_acq_rel);
  return changed;
}

void store_tun_so_mark(std::optional<std::uint32_t> mark) {
  std::unique_lock lock(cell().mutex);
  cell().so_mark = mark;
}

std::optional<std::uint32_t> tun_so_mark() {
  std::shared_lock lock(cell().mutex);
  return cell().so_mark;
}

std::uint64_t interface_generation() { return cell().generation.load(std::memory_order_acquire); }

std::uint32_t default_interface_index() { return cell().index.load(std::memory_order_acquire); }

}  // namespace skarn::net

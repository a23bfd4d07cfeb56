#include "skarn-lib/app/dns/fakeip/fake_dns.h"

#include <algorithm>

#include "skarn-lib/common/data_plane_counters.h"
#include "skarn-lib/common/log.h"

namespace skarn::dns::fakeip {

namespace {
constexpr std::string_view kTarget = "skarn::app::dns::fakeip";
}

Result<std::unique_ptr<FakeDns>> FakeDns::create(FakeIpStorePtr store, std::shared_ptr<const StringTrie<bool>> filter,
                                                 const config::IpNet& range,
                                                 const std::vector<ip::address_v4>& reserved) {
  if (!range.addr.is_v4() || range.prefix < 1 || range.prefix > 30) {
    return SkarnError::invalid_config(fmt::format("invalid fake ip range: {}/{}", range.addr.to_string(),
                                                  unsigned(range.prefix)));
  }
  const std::uint32_t mask = ~std::uint32_t(0) << (32 - range.prefix);
  const std::uint32_t network = range.addr.to_v4().to_uint() & mask;
  const std::uint32_t broadcast = network | ~mask;
  std::vector<std::uint32_t> kept;
  for (const auto& address : reserved) {
    const std::uint32_t v = address.to_uint();
    if (v >= network + 2 && v < broadcast) kept.push_back(v);
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  if (kept.size() >= broadcast - (network + 2)) {
    return SkarnError::invalid_config(fmt::format("invalid fake ip range: {}/{} leaves no address beside the tunnel's own",
                                                  range.addr.to_string(), unsigned(range.prefix)));
  }
  return std::unique_ptr<FakeDns>(
      new FakeDns(std::move(store), std::move(filter), range, network, broadcast, std::move(kept)));
}

FakeDns::FakeDns(FakeIpStorePtr store, std::shared_ptr<const StringTrie<bool>> filter, const config::IpNet& range,
                 std::uint32_t network, std::uint32_t broadcast, std::vector<std::uint32_t> reserved)
    : store_(std::move(store)),
      filter_(std::move(filter)),
      network_(network),
      max_(broadcast),
      min_(network + 2),
      reserved_(std::move(reserved)),
      range_(range) {}

bool FakeDns::never_handed_out(std::uint32_t address) const {
  return address < min_ || address >= max_ || std::binary_search(reserved_.begin(), reserved_.end(), address);
}

bool FakeDns::is_filtered(const std::string& host) const {
  if (!filter_) return false;
  const auto* node = filter_->search(host);
  return node && node->value();
}

ip::address_v4 FakeDns::address_at(std::uint32_t offset) const {
  const std::uint32_t n = max_ - min_;
  return ip::address_v4(min_ + (offset + n - 1) % n);
}

ip::address_v4 FakeDns::allocate() {
  const std::uint32_t n = max_ - min_;
  const std::uint32_t saved = offset_;
  for (;;) {
    offset_ = (offset_ + 1) % n;
    if (offset_ == saved) break;
    const auto candidate = address_at(offset_);
    if (!never_handed_out(candidate.to_uint()) && !store_->contains_ip(candidate)) return candidate;
  }
  // Every address is in use: the next one after the cursor changes hands.
  // One is not reserved: creation made sure.
  do offset_ = (offset_ + 1) % n;
  while (never_handed_out(address_at(offset_).to_uint()));
  const auto candidate = address_at(offset_);
  store_->remove_ip(candidate);
  return candidate;
}

ip::address_v4 FakeDns::lookup(const std::string& host) {
  std::lock_guard lock(mutex_);
  if (auto found = store_->lookup_host(host); found && found->is_v4()) {
    if (!never_handed_out(found->to_v4().to_uint())) return found->to_v4();
    // Stored before the address was reserved (or outside the pool): the
    // name gets an address of its own instead.
    store_->remove_ip(*found);
  }
  // A stored IPv6 entry (a hand-edited profile cache) is replaced.
  const auto address = allocate();
  store_->store_ip(address, host);
  store_->store_host(host, address);
  log::debug(kTarget, "fake dns lookup: {} -> {}", host, address.to_string());
  return address;
}

std::optional<std::string> FakeDns::reverse(const ip::address& address) {
  if (!address.is_v4()) return std::nullopt;
  std::lock_guard lock(mutex_);
  return store_->lookup_ip(address);
}

bool FakeDns::is_mapped(const ip::address& address) {
  if (!address.is_v4()) return false;
  const std::uint32_t v = address.to_v4().to_uint();
  const std::uint32_t first = v >> 24;
  if (v == 0xffffffffu || (first >= 224 && first <= 239) || !in_range(address)) return false;
  std::lock_guard lock(mutex_);
  if (store_->contains_ip(address)) return true;
  // Only addresses the pool hands out can miss a mapping; the network,
  // the gateway, the reserved and the broadcast address never had one.
  if (!never_handed_out(v)) diagnostics::count(diagnostics::Counter::FakeIpMappingMissing);
  return false;
}

bool FakeDns::in_range(const ip::address& address) const {
  if (!address.is_v4()) return false;
  const std::uint32_t mask = ~std::uint32_t(0) << (32 - range_.prefix);
  return (address.to_v4().to_uint() & mask) == network_;
}

void FakeDns::flush() {
  // Not under the pool's lock: lookups go on while the file is written (a
  // store that writes keeps its own lock for its maps).
  store_->flush();
}

}  // namespace skarn::dns::fakeip

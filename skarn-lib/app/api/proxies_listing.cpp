/*
 * Serves the JSON of all outbounds from a kept copy while it still matches, and writes it anew
 * otherwise. body() takes the outbound table and the view epoch, asks current() for a usable copy,
 * and on a miss has writer_ append each view before storing the result. The mutex guards kept_ and
 * builds_ and is not held across a suspension.
 */
#include "skarn-lib/app/api/proxies_listing.h"

#include "skarn-lib/proxy/view_epoch.h"
#include "skarn-lib/common/utils/json_string.h"

namespace skarn::app::api {

ProxiesListing::ProxiesListing(outbound::OutboundManagerPtr manager, remote::ProxyManagerPtr records,
                               std::chrono::milliseconds max_age)
    : manager_(std::move(manager)), records_(std::move(records)), max_age_(max_age) {}

std::uint64_t ProxiesListing::builds() const {
  std::lock_guard lock(mutex_);
  return builds_;
}

std::shared_ptr<const std::string> ProxiesListing::current(const std::vector<proxy::AnyOutboundHandler>& table,
                                                           std::uint64_t epoch) const {
  std::lock_guard lock(mutex_);
  if (!kept_.body || kept_.epoch != epoch || kept_.table.size() != table.size()) return nullptr;
  // An age equal to the limit is already stale, so a max_age_ of zero turns reuse off.
  if (std::chrono::steady_clock::now() - kept_.built >= max_age_) return nullptr;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Compared by position, so a mere reordering forces a rebuild.
    if (kept_.table[i] != table[i].get()) return nullptr;
  }
  return kept_.body;
}

boost::asio::awaitable<std::shared_ptr<const std::string>> ProxiesListing::body() {
  auto table = manager_->all_outbounds();  // copied under the manager's lock
  // Read before building: a change while the views are written leaves the
  // body at the older epoch, so the next request builds it again.
  const auto epoch = proxy::view_epoch();
  if (auto kept = current(table, epoch)) co_return kept;

  auto text = std::make_shared<std::string>();
  // The outer braces and key take 14 characters, within the 16; 512 per proxy is an estimate the
  // string may outgrow.
  text->reserve(512 * table.size() + 16);
  *text += "{\"proxies\":{";
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i) *text += ',';
    utils::append_json_string(*text, table[i]->name());
    *text += ':';
    auto writing = writer_.append(*text, table[i], records_.get());
    co_await std::move(writing);
  }
  *text += "}}";
  writer_.retain(table);

  Kept fresh;
  fresh.body = std::move(text);
  fresh.epoch = epoch;
  fresh.table.reserve(table.size());
  for (const auto& handler : table) fresh.table.push_back(handler.get());
  // Age counts from the end of writing, not its start.
  fresh.built = std::chrono::steady_clock::now();
  // Held through the return, so the body is read under the same lock.
  std::lock_guard lock(mutex_);
  ++builds_;
  kept_ = std::move(fresh);
  co_return kept_.body;
}

}  // namespace skarn::app::api

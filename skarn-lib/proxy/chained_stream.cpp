/*
 * Wraps a stream or datagram socket together with the list of outbound names it went through. I/O
 * calls go straight to the wrapped object, whose awaitable is returned as it is, so the wrapper
 * adds no coroutine of its own. They dereference the inner pointer unchecked, so none may be made
 * after release_inner has moved it out. The list sits behind a shared pointer and a mutex, so a
 * tracker can read it while names are still being appended.
 */
#include "skarn-lib/proxy/chained_stream.h"

#include <algorithm>

namespace skarn::proxy {

// The count is stored after the push and under the lock. Its release order pairs with the acquire
// in size(), and concurrent appends cannot publish their counts out of order.
void ProxyChain::append(std::string name) {
  std::lock_guard lock(mutex_);
  names_.push_back(std::move(name));
  size_.store(names_.size(), std::memory_order_release);
}

std::vector<std::string> ProxyChain::names() const {
  std::lock_guard lock(mutex_);
  return names_;
}

bool ProxyChain::contains(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

// Builds a new ProxyChain from the names passed in, so later appends to a lower hop's chain do not
// show up here.
ChainedStream::ChainedStream(ProxyStreamPtr inner, std::vector<std::string> inherited_chain)
    : chain_(std::make_shared<ProxyChain>(std::move(inherited_chain))), inner_(std::move(inner)) {}

asio::awaitable<IoResult> ChainedStream::read_some(asio::mutable_buffer buffer) {
  return inner_->read_some(buffer);
}

asio::awaitable<IoResult> ChainedStream::write_some(asio::const_buffer buffer) {
  return inner_->write_some(buffer);
}

asio::awaitable<IoResult> ChainedStream::write_some_vectored(std::span<const asio::const_buffer> buffers) {
  return inner_->write_some_vectored(buffers);
}

asio::awaitable<ErrorCode> ChainedStream::flush() { return inner_->flush(); }
asio::awaitable<ErrorCode> ChainedStream::shutdown() { return inner_->shutdown(); }
void ChainedStream::cancel() { inner_->cancel(); }

ChainedDatagram::ChainedDatagram(ProxyDatagramPtr inner, std::vector<std::string> inherited_chain)
    : chain_(std::make_shared<ProxyChain>(std::move(inherited_chain))), inner_(std::move(inner)) {}

asio::awaitable<IoResult> ChainedDatagram::recv_from(asio::mutable_buffer buffer, session::SocksAddr& from) {
  return inner_->recv_from(buffer, from);
}

asio::awaitable<IoResult> ChainedDatagram::send_to(asio::const_buffer payload, const session::SocksAddr& to) {
  return inner_->send_to(payload, to);
}

asio::awaitable<ErrorCode> ChainedDatagram::flush() { return inner_->flush(); }
asio::awaitable<ErrorCode> ChainedDatagram::close() { return inner_->close(); }
void ChainedDatagram::cancel() { inner_->cancel(); }

// Looks at the outermost object only: a ChainedStream hidden inside another kind of wrapper yields
// an empty list.
std::vector<std::string> chain_of(const ProxyStream& stream) {
  if (auto* t = dynamic_cast<const ChainedStream*>(&stream)) return t->chain()->names();
  return {};
}

std::vector<std::string> chain_of(const ProxyDatagram& datagram) {
  if (auto* t = dynamic_cast<const ChainedDatagram*>(&datagram)) return t->chain()->names();
  return {};
}

ChainedStreamPtr make_chained(ProxyStreamPtr stream, const std::string& outbound_name,
                              std::vector<std::string> inherited_chain) {
  // Inherited names come first: {"A"} with outbound "B" gives A, B.
  auto chained = std::make_unique<ChainedStream>(std::move(stream), std::move(inherited_chain));
  chained->append_to_chain(outbound_name);
  return chained;
}

ChainedDatagramPtr make_chained(ProxyDatagramPtr datagram, const std::string& outbound_name,
                                std::vector<std::string> inherited_chain) {
  auto chained = std::make_unique<ChainedDatagram>(std::move(datagram), std::move(inherited_chain));
  chained->append_to_chain(outbound_name);
  return chained;
}

}  // namespace skarn::proxy

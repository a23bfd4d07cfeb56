// The one translation unit that compiles Asio's and Beast's implementation;
// every other file includes only their declarations.
#include <boost/asio/detail/config.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL)
#include <boost/asio/detail/epoll_reactor.hpp>

#include <new>

#include "skarn-lib/common/utils/record_slab.h"

// The reactor's per-socket records come from a slab of their own rather
// than from the heap between each connection's short-lived blocks (see
// RecordSlab). The reactor's pool reuses them and destroys them only when
// its context ends. Declared before the reactor's implementation below, the
// one place that creates and destroys them.
namespace boost::asio::detail {

namespace {
skarn::utils::RecordSlab& reactor_records() {
  static auto* slab = new skarn::utils::RecordSlab(sizeof(epoll_reactor::descriptor_state));  // outlives every context
  return *slab;
}
}  // namespace

template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(bool locking) {
  void* record = reactor_records().take();
  try {
    return new (record) epoll_reactor::descriptor_state(locking);
  } catch (...) {
    reactor_records().give_back(record);
    throw;
  }
}

template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(epoll_reactor::descriptor_state* o) {
  if (!o) return;
  o->~descriptor_state();
  reactor_records().give_back(o);
}

}  // namespace boost::asio::detail
#endif

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>

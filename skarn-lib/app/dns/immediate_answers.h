#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <optional>
#include <string_view>

#include "skarn-lib/common/dns/message.h"
#include "skarn-lib/common/result.h"

namespace skarn::dns {

// What a resolver can answer without waiting (its hosts table, its answer
// cache, a fake address): lets a busy listener answer most queries in place
// instead of starting a task for each. A resolver offers it beside its
// DnsResolver interface.
class ImmediateAnswers {
 public:
  virtual ~ImmediateAnswers() = default;
  // What `exchange` would answer, when that is at hand; none when only a
  // wait for an upstream would tell.
  virtual std::optional<Result<wire::Message>> exchange_now(const wire::Message& message) = 0;
  // What `resolve_v4` would answer, when that is at hand; none otherwise.
  virtual std::optional<Result<std::optional<boost::asio::ip::address_v4>>> resolve_v4_now(std::string_view host,
                                                                                          bool enhanced) = 0;
};

}  // namespace skarn::dns

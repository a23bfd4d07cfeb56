// DNS messages as upstream servers, DNS clients and tunnelled peers send them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/fuzz_log.h"
#include "skarn-lib/common/dns/message.h"

using namespace skarn::dns::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  skarn::fuzz::quiet_logs();
  auto decoded = decode_message(std::span(data, size));
  if (!decoded.ok()) return 0;
  Message& m = decoded.value();
  for (const auto& q : m.questions) (void)q.name.to_text();
  (void)m.answer_addresses();
  if (m.edns) (void)m.edns->client_subnet();

  // What we read, we write back, and reading that gives the same message.
  auto first = encode_message(m);
  if (!first.ok()) std::abort();
  auto again = decode_message(first.value());
  if (!again.ok() || !(again.value() == m)) std::abort();
  auto second = encode_message(again.value());
  if (!second.ok() || second.value() != first.value()) std::abort();

  if (pad_message(m, 128).ok()) {
    auto padded = encode_message(m);
    if (!padded.ok() || padded.value().size() % 128 != 0) std::abort();
  }
  return 0;
}

#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "skarn-lib/common/dns/edns.h"
#include "skarn-lib/common/dns/name.h"
#include "skarn-lib/common/result.h"

// DNS messages (RFC 1035) as the engine reads and writes them: the header,
// questions, three record sections and the EDNS(0) record. Record data of
// the types the engine looks into is typed; every other type is kept as
// raw bytes and written back unchanged. Decoding takes hostile input:
// every length is checked, compression pointers may only point backwards
// (so a loop cannot be built), and nothing is allocated from a count alone.
namespace skarn::dns::wire {

enum class RecordType : uint16_t {
  A = 1,
  NS = 2,
  CNAME = 5,
  SOA = 6,
  PTR = 12,
  MX = 15,
  TXT = 16,
  AAAA = 28,
  SRV = 33,
  OPT = 41,
  SVCB = 64,
  HTTPS = 65,
  ANY = 255,
};

inline constexpr uint16_t kClassIn = 1;

enum class Opcode : uint8_t { Query = 0, Status = 2, Notify = 4, Update = 5 };

// Response codes of the header (the low 4 bits) and of EDNS (the rest).
enum class Rcode : uint16_t { NoError = 0, FormErr = 1, ServFail = 2, NXDomain = 3, NotImp = 4, Refused = 5 };

struct Header {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;     // 4 bits
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool z = false;         // the reserved bit, kept as received
  bool authentic_data = false;
  bool checking_disabled = false;
  bool operator==(const Header&) const = default;
};

struct Question {
  Name name;
  RecordType type = RecordType::A;
  uint16_t klass = kClassIn;
  bool operator==(const Question&) const = default;
};

namespace rdata {
struct A { boost::asio::ip::address_v4 address; bool operator==(const A&) const = default; };
struct Aaaa { boost::asio::ip::address_v6 address; bool operator==(const Aaaa&) const = default; };
// CNAME, NS and PTR: one name.
struct Target { Name name; bool operator==(const Target&) const = default; };
struct Mx { uint16_t preference = 0; Name exchange; bool operator==(const Mx&) const = default; };
struct Txt { std::vector<std::string> strings; bool operator==(const Txt&) const = default; };
struct Soa {
  Name mname, rname;
  uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;
  bool operator==(const Soa&) const = default;
};
struct Raw { std::vector<uint8_t> bytes; bool operator==(const Raw&) const = default; };
}  // namespace rdata

using RData = std::variant<rdata::A, rdata::Aaaa, rdata::Target, rdata::Mx, rdata::Txt, rdata::Soa, rdata::Raw>;

struct Record {
  Name name;
  RecordType type = RecordType::A;
  uint16_t klass = kClassIn;
  uint32_t ttl = 0;
  RData data = rdata::Raw{};

  static Record a(Name name, uint32_t ttl, boost::asio::ip::address_v4 address);
  static Record aaaa(Name name, uint32_t ttl, boost::asio::ip::address_v6 address);
  static Record cname(Name name, uint32_t ttl, Name target);
  // The address of an A or AAAA record; none for any other record.
  std::optional<boost::asio::ip::address> address() const;

  bool operator==(const Record&) const = default;
};

struct Message {
  Header header;
  uint16_t rcode = 0;  // 12 bits: the header's 4 and, with EDNS, its 8 more
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;  // without the OPT record
  std::optional<Edns> edns;

  // A recursive query for one name and type, id 0.
  static Message query(Name name, RecordType type);
  // A response to `query`: same id, opcode, questions and recursion flag.
  static Message response_to(const Message& query, uint16_t rcode = 0);

  // The addresses of the A and AAAA answers, in record order.
  std::vector<boost::asio::ip::address> answer_addresses() const;
  // The first question's name without trailing dots; none without a question.
  std::optional<std::string> query_name() const;

  bool operator==(const Message&) const = default;
};

// Reads one message. Bytes after the last record are ignored.
Result<Message> decode_message(std::span<const uint8_t> bytes);
// Writes the message with names compressed. A message that cannot be
// written (a section with more than 65535 records) is an error.
Result<std::vector<uint8_t>> encode_message(const Message& message);

// Adds (or resizes) a padding option so that the encoded message is a
// multiple of `block` bytes; creates the EDNS record when missing.
Result<void> pad_message(Message& message, std::size_t block);

// "A", "AAAA" ... and "TYPE<n>" for the rest.
std::string record_type_name(RecordType type);

}  // namespace skarn::dns::wire

namespace skarn::dns {

// "Message { id: .., rcode: .., questions: [example.org. A], answers: n, ... }"
std::string message_debug_string(const wire::Message& message);

}  // namespace skarn::dns

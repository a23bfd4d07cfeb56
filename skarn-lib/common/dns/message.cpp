/*
 * Translates DNS messages between wire bytes and the Message structure, in both directions.
 * Decoding runs one bounds-checked cursor through the header, questions and three record sections
 * in wire order, and the first error ends it. Encoding appends to one buffer whose offsets double
 * as compression targets, so it has to start at the first header byte. The OPT record is lifted
 * out of the additional section into its own field on reading and put back as the last record on
 * writing, with the response code split between it and the header.
 */
#include "skarn-lib/common/dns/message.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace skarn::dns::wire {

namespace {

SkarnError malformed(std::string_view what) { return SkarnError::dns(fmt::format("malformed DNS message: {}", what)); }

// Bounds-checked reading over the whole message; names may point anywhere
// before themselves, so the reader always sees every byte.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  std::size_t pos() const { return pos_; }
  // Cannot underflow, because each read checks the length before it advances and pos_ therefore
  // never passes the end.
  std::size_t remaining() const { return data_.size() - pos_; }

  Result<uint8_t> u8(std::string_view what) {
    if (remaining() < 1) return malformed(what);
    return data_[pos_++];
  }
  Result<uint16_t> u16(std::string_view what) {
    if (remaining() < 2) return malformed(what);
    uint16_t v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<uint32_t> u32(std::string_view what) {
    if (remaining() < 4) return malformed(what);
    uint32_t v = uint32_t(data_[pos_]) << 24 | uint32_t(data_[pos_ + 1]) << 16 | uint32_t(data_[pos_ + 2]) << 8 |
                 uint32_t(data_[pos_ + 3]);
    pos_ += 4;
    return v;
  }
  Result<std::span<const uint8_t>> bytes(std::size_t n, std::string_view what) {
    if (remaining() < n) return malformed(what);
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // A name, following compression pointers. Each pointer must point before
  // the start of the stretch of labels it ends, so the offsets it visits
  // strictly decrease and no loop can be built.
  Result<Name> name() {
    // Labels are gathered here with their length bytes but without the closing zero. total starts
    // at 1 to count that zero, so size stays at total - 1 and the limit check below also keeps the
    // copy inside this buffer.
    char labels[kMaxNameLength];
    std::size_t size = 0;
    std::size_t cursor = pos_;
    std::size_t stretch_start = pos_;
    std::size_t total = 1;
    bool jumped = false;
    while (true) {
      if (cursor >= data_.size()) return malformed("truncated name");
      uint8_t len = data_[cursor];
      if ((len & 0xC0) == 0xC0) {
        if (cursor + 1 >= data_.size()) return malformed("truncated compression pointer");
        // The low 14 bits are an offset from the start of the message: bytes C0 0C give 12, the
        // first byte after the header.
        std::size_t target = std::size_t(len & 0x3F) << 8 | data_[cursor + 1];
        if (target >= stretch_start) return malformed("compression pointer does not point backwards");
        // Reading resumes after the first pointer. Later pointers are met elsewhere in the message
        // and must not move the position again.
        if (!jumped) pos_ = cursor + 2;
        jumped = true;
        stretch_start = target;
        cursor = target;
        continue;
      }
      // Only the top bits 00 (label) and 11 (pointer) are handled; this refuses 01 and 10. It also
      // means a label length is at most 63.
      if (len & 0xC0) return malformed("unsupported label type");
      if (len == 0) {
        if (!jumped) pos_ = cursor + 1;
        break;
      }
      if (cursor + 1 + len > data_.size()) return malformed("truncated label");
      total += 1 + len;
      if (total > kMaxNameLength) return malformed("name longer than 255 bytes");
      std::memcpy(labels + size, data_.data() + cursor, 1 + len);
      size += 1 + len;
      cursor += 1 + len;
    }
    return Name::from_wire(std::string_view(labels, size));
  }

 private:
  std::span<const uint8_t> data_;
  std::size_t pos_ = 0;
};

// Reads one record's data, with the reader at its first byte and `end` just past its last. The
// caller has already checked that `end` lies within the message. Types without a case of their own
// are kept as raw bytes, so names inside them are not expanded.
Result<RData> read_rdata(Reader& r, RecordType type, std::size_t end) {
  auto fits = [&](std::string_view what) -> Result<void> {
    // The reads are bounded by the message and not by the record, so this check catches both
    // errors. An A record declaring 3 bytes leaves the position past the end, and one declaring 5
    // leaves it short.
    if (r.pos() != end) return malformed(what);
    return {};
  };
  switch (type) {
    case RecordType::A: {
      SKARN_TRY(auto b, r.bytes(4, "truncated A record"));
      SKARN_TRY_VOID(fits("A record data is not 4 bytes"));
      return rdata::A{boost::asio::ip::address_v4({b[0], b[1], b[2], b[3]})};
    }
    case RecordType::AAAA: {
      SKARN_TRY(auto b, r.bytes(16, "truncated AAAA record"));
      SKARN_TRY_VOID(fits("AAAA record data is not 16 bytes"));
      boost::asio::ip::address_v6::bytes_type bytes;
      std::copy(b.begin(), b.end(), bytes.begin());
      return rdata::Aaaa{boost::asio::ip::address_v6(bytes)};
    }
    case RecordType::CNAME:
    case RecordType::NS:
    case RecordType::PTR: {
      SKARN_TRY(auto n, r.name());
      // A compressed name counts only the bytes up to and including its first pointer, which is
      // where the reader stops.
      SKARN_TRY_VOID(fits("record data length does not match its name"));
      return rdata::Target{std::move(n)};
    }
    case RecordType::MX: {
      SKARN_TRY(auto pref, r.u16("truncated MX record"));
      SKARN_TRY(auto n, r.name());
      SKARN_TRY_VOID(fits("record data length does not match its name"));
      return rdata::Mx{pref, std::move(n)};
    }
    case RecordType::SOA: {
      rdata::Soa soa;
      SKARN_TRY(soa.mname, r.name());
      SKARN_TRY(soa.rname, r.name());
      SKARN_TRY(soa.serial, r.u32("truncated SOA record"));
      SKARN_TRY(soa.refresh, r.u32("truncated SOA record"));
      SKARN_TRY(soa.retry, r.u32("truncated SOA record"));
      SKARN_TRY(soa.expire, r.u32("truncated SOA record"));
      SKARN_TRY(soa.minimum, r.u32("truncated SOA record"));
      SKARN_TRY_VOID(fits("SOA record data length mismatch"));
      return soa;
    }
    case RecordType::TXT: {
      rdata::Txt txt;
      while (r.pos() < end) {
        SKARN_TRY(auto len, r.u8("truncated TXT record"));
        // Without this check a string could take bytes from the record that follows.
        if (r.pos() + len > end) return malformed("TXT string runs past its record");
        SKARN_TRY(auto b, r.bytes(len, "truncated TXT record"));
        txt.strings.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
      }
      return txt;
    }
    default: {
      SKARN_TRY(auto b, r.bytes(end - r.pos(), "truncated record data"));
      return rdata::Raw{std::vector<uint8_t>(b.begin(), b.end())};
    }
  }
}

// OPT reuses the ordinary record fields: the class holds the UDP payload size, and the TTL holds
// the extended response code, version and flags from the top down. A TTL of 0x01008000 means
// extended code 1, version 0 and the DNSSEC bit set. The extended code is left to the caller,
// since it belongs to the message's rcode.
Result<Edns> read_opt(Reader& r, const Name& owner, uint16_t klass, uint32_t ttl, std::size_t end) {
  if (!owner.is_root()) return malformed("OPT record with a non-root owner");
  Edns edns;
  edns.udp_payload = klass;
  edns.version = static_cast<uint8_t>(ttl >> 16);
  edns.dnssec_ok = (ttl & 0x8000) != 0;
  edns.flags = static_cast<uint16_t>(ttl & 0x7fff);
  while (r.pos() < end) {
    SKARN_TRY(auto code, r.u16("truncated EDNS option"));
    SKARN_TRY(auto len, r.u16("truncated EDNS option"));
    if (r.pos() + len > end) return malformed("EDNS option runs past its record");
    SKARN_TRY(auto b, r.bytes(len, "truncated EDNS option"));
    edns.options.push_back(EdnsOption{code, std::vector<uint8_t>(b.begin(), b.end())});
  }
  return edns;
}

// The ext-rcode byte of the OPT record.
struct ExtRcode {
  uint8_t value = 0;
};

// Appends `count` records to `out`. Only the additional section passes `edns` and `ext`, and they
// must be passed together; with a null `edns`, an OPT record is kept as an ordinary record with
// raw data.
Result<void> read_section(Reader& r, uint16_t count, std::vector<Record>& out, std::optional<Edns>* edns,
                          ExtRcode* ext) {
  for (uint32_t i = 0; i < count; ++i) {
    Record rec;
    SKARN_TRY(rec.name, r.name());
    SKARN_TRY(auto type, r.u16("truncated record"));
    SKARN_TRY(rec.klass, r.u16("truncated record"));
    SKARN_TRY(rec.ttl, r.u32("truncated record"));
    SKARN_TRY(auto len, r.u16("truncated record"));
    // Has to come before the data is read, because read_rdata and read_opt subtract from and
    // compare with `end` on the understanding that it lies inside the message.
    if (r.remaining() < len) return malformed("record data runs past the message");
    std::size_t end = r.pos() + len;
    rec.type = static_cast<RecordType>(type);
    if (edns && rec.type == RecordType::OPT) {
      if (edns->has_value()) return malformed("more than one OPT record");
      SKARN_TRY(auto opt, read_opt(r, rec.name, rec.klass, rec.ttl, end));
      ext->value = static_cast<uint8_t>(rec.ttl >> 24);
      *edns = std::move(opt);
      continue;
    }
    SKARN_TRY(rec.data, read_rdata(r, rec.type, end));
    out.push_back(std::move(rec));
  }
  return {};
}

class Writer {
 public:
  Writer() { out_.reserve(512); }  // most messages fit: one allocation

  std::vector<uint8_t>& bytes() { return out_; }

  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    out_.insert(out_.end(), b, b + 2);
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void raw(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  // Writes `name`, pointing at the longest suffix written before (names
  // match without regard to case) and remembering the new suffixes.
  void name(const Name& name) {
    const std::string_view wire = name.wire();
    for (std::size_t from = 0; from < wire.size();) {
      if (auto at = written_suffix(wire, from)) {
        u16(static_cast<uint16_t>(0xC000 | *at));
        return;
      }
      // A pointer has 14 bits for its offset, so a suffix starting at 0x4000 or later could not be
      // referred to. It is still written, just not remembered.
      if (out_.size() < 0x4000 && suffix_count_ < kRememberedSuffixes)
        suffixes_[suffix_count_++] = static_cast<uint16_t>(out_.size());
      const std::size_t length = 1 + static_cast<unsigned char>(wire[from]);
      out_.insert(out_.end(), wire.begin() + from, wire.begin() + from + length);
      from += length;
    }
    // Reached when no pointer ended the name. Name::wire() carries no closing zero, and the root
    // name is this byte alone.
    u8(0);
  }

 private:
  // Enough for any ordinary answer; a huge message past it is only less
  // compressed, and each lookup stays cheap.
  static constexpr std::size_t kRememberedSuffixes = 256;

  // The first remembered offset that spells the labels of `wire` from
  // byte `from` on (what a table of suffix texts would give, without
  // building a text per suffix: this runs for every name of every message).
  std::optional<uint16_t> written_suffix(std::string_view wire, std::size_t from) const {
    for (std::size_t i = 0; i < suffix_count_; ++i) {
      if (spells(suffixes_[i], wire, from)) return suffixes_[i];
    }
    return std::nullopt;
  }

  // Whether the name written at `at` (following our own pointers, which
  // only point backwards) is wire[from...].
  bool spells(std::size_t at, std::string_view wire, std::size_t from) const {
    std::size_t i = from;
    // A name still being written has no closing zero yet, so a walk through it runs into the end
    // of the buffer and yields false. In a.a, the second label therefore does not match the first
    // one, which continues. The step limit bounds the cost of a long chain.
    for (std::size_t steps = 0; steps < 256 && at < out_.size(); ++steps) {
      const uint8_t length = out_[at];
      if ((length & 0xC0) == 0xC0) {
        at = static_cast<std::size_t>(length & 0x3F) << 8 | out_[at + 1];
        continue;
      }
      // The written name ends here, so it matches only if the wanted labels are used up too;
      // otherwise com would pass for com.example.
      if (length == 0) return i == wire.size();
      if (i == wire.size() || static_cast<unsigned char>(wire[i]) != length) return false;
      for (std::size_t k = 1; k <= length; ++k) {
        if (lower(static_cast<char>(out_[at + k])) != lower(wire[i + k])) return false;
      }
      at += 1 + length;
      i += 1 + length;
    }
    return false;
  }

  // Folds ASCII letters only, whatever the locale, since DNS names ignore case in just that range.
  static char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

  std::vector<uint8_t> out_;
  // In place: a table grown on the heap would cost every message an
  // allocation of its own.
  std::array<uint16_t, kRememberedSuffixes> suffixes_;
  // Only the first suffix_count_ entries of suffixes_ hold values; the array is left
  // uninitialised, so nothing may read beyond them.
  std::size_t suffix_count_ = 0;
};

// The counterpart of read_rdata, writing the data without its length, which write_record_body
// fills in. Names go through the Writer and may be compressed; raw data is copied unchanged.
void write_rdata(Writer& w, const RData& data) {
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, rdata::A>) {
          auto b = d.address.to_bytes();
          w.raw(b);
        } else if constexpr (std::is_same_v<T, rdata::Aaaa>) {
          auto b = d.address.to_bytes();
          w.raw(b);
        } else if constexpr (std::is_same_v<T, rdata::Target>) {
          w.name(d.name);
        } else if constexpr (std::is_same_v<T, rdata::Mx>) {
          w.u16(d.preference);
          w.name(d.exchange);
        } else if constexpr (std::is_same_v<T, rdata::Soa>) {
          w.name(d.mname);
          w.name(d.rname);
          w.u32(d.serial);
          w.u32(d.refresh);
          w.u32(d.retry);
          w.u32(d.expire);
          w.u32(d.minimum);
        } else if constexpr (std::is_same_v<T, rdata::Txt>) {
          for (const auto& s : d.strings) {
            // The length prefix is a single byte, so a string of 300 bytes is written as its first
            // 255.
            std::size_t n = std::min<std::size_t>(s.size(), 255);
            w.u8(static_cast<uint8_t>(n));
            w.raw(std::span(reinterpret_cast<const uint8_t*>(s.data()), n));
          }
        } else {
          w.raw(d.bytes);
        }
      },
      data);
}

// Writes everything after the owner name, which the caller must have written already. The data
// length is unknown until `body` has run, because compression can shorten names, so two zero bytes
// hold its place and are overwritten afterwards.
Result<void> write_record_body(Writer& w, uint16_t type, uint16_t klass, uint32_t ttl,
                               const std::function<void()>& body) {
  w.u16(type);
  w.u16(klass);
  w.u32(ttl);
  // An index and not a pointer, since `body` can make the buffer reallocate.
  std::size_t len_at = w.bytes().size();
  w.u16(0);
  body();
  // The 2 discounts the length field itself: an A record grows the buffer by 6 from len_at, giving
  // 4.
  std::size_t len = w.bytes().size() - len_at - 2;
  if (len > 0xffff) return SkarnError::dns("record data longer than 65535 bytes");
  w.bytes()[len_at] = static_cast<uint8_t>(len >> 8);
  w.bytes()[len_at + 1] = static_cast<uint8_t>(len);
  return {};
}

}  // namespace

Record Record::a(Name name, uint32_t ttl, boost::asio::ip::address_v4 address) {
  return Record{std::move(name), RecordType::A, kClassIn, ttl, rdata::A{address}};
}
Record Record::aaaa(Name name, uint32_t ttl, boost::asio::ip::address_v6 address) {
  return Record{std::move(name), RecordType::AAAA, kClassIn, ttl, rdata::Aaaa{address}};
}
Record Record::cname(Name name, uint32_t ttl, Name target) {
  return Record{std::move(name), RecordType::CNAME, kClassIn, ttl, rdata::Target{std::move(target)}};
}

std::optional<boost::asio::ip::address> Record::address() const {
  if (const auto* a = std::get_if<rdata::A>(&data)) return boost::asio::ip::address(a->address);
  if (const auto* a = std::get_if<rdata::Aaaa>(&data)) return boost::asio::ip::address(a->address);
  return std::nullopt;
}

// Asks for recursion and sets no id, so a caller that needs a particular one assigns it
// afterwards.
Message Message::query(Name name, RecordType type) {
  Message m;
  m.header.recursion_desired = true;
  m.questions.push_back(Question{std::move(name), type, kClassIn});
  return m;
}

// Repeats the id, opcode, recursion flag and questions, by which a client matches a reply to its
// query. The query's EDNS data is not carried over; records are for the caller to add.
Message Message::response_to(const Message& query, uint16_t rcode) {
  Message m;
  m.header.id = query.header.id;
  m.header.response = true;
  m.header.opcode = query.header.opcode;
  m.header.recursion_desired = query.header.recursion_desired;
  m.rcode = rcode;
  m.questions = query.questions;
  return m;
}

// Keeps record order and duplicates, and skips records without an address, such as the CNAMEs
// leading up to one.
std::vector<boost::asio::ip::address> Message::answer_addresses() const {
  std::vector<boost::asio::ip::address> out;
  for (const auto& rec : answers)
    if (auto ip = rec.address()) out.push_back(*ip);
  return out;
}

std::optional<std::string> Message::query_name() const {
  if (questions.empty()) return std::nullopt;
  return questions.front().name.to_text_no_dot();
}

// The section counts serve only as loop bounds, so a header claiming more entries than the bytes
// hold fails with a truncation error and nothing is allocated up front. Bytes after the last
// counted record are ignored.
Result<Message> decode_message(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  Message m;
  SKARN_TRY(m.header.id, r.u16("truncated header"));
  SKARN_TRY(auto b2, r.u8("truncated header"));
  SKARN_TRY(auto b3, r.u8("truncated header"));
  m.header.response = b2 & 0x80;
  m.header.opcode = (b2 >> 3) & 0x0F;
  m.header.authoritative = b2 & 0x04;
  m.header.truncated = b2 & 0x02;
  m.header.recursion_desired = b2 & 0x01;
  m.header.recursion_available = b3 & 0x80;
  m.header.z = b3 & 0x40;
  m.header.authentic_data = b3 & 0x20;
  m.header.checking_disabled = b3 & 0x10;
  // Just the low four bits; the OPT record may add the upper ones once the additional section is
  // read.
  m.rcode = b3 & 0x0F;
  SKARN_TRY(auto qd, r.u16("truncated header"));
  SKARN_TRY(auto an, r.u16("truncated header"));
  SKARN_TRY(auto ns, r.u16("truncated header"));
  SKARN_TRY(auto ar, r.u16("truncated header"));
  for (uint32_t i = 0; i < qd; ++i) {
    Question q;
    SKARN_TRY(q.name, r.name());
    SKARN_TRY(auto type, r.u16("truncated question"));
    SKARN_TRY(q.klass, r.u16("truncated question"));
    q.type = static_cast<RecordType>(type);
    m.questions.push_back(std::move(q));
  }
  SKARN_TRY_VOID(read_section(r, an, m.answers, nullptr, nullptr));
  SKARN_TRY_VOID(read_section(r, ns, m.authorities, nullptr, nullptr));
  ExtRcode ext;
  SKARN_TRY_VOID(read_section(r, ar, m.additionals, &m.edns, &ext));
  // The shift binds tighter than the or, so a header code of 0 with an extended code of 1 gives
  // 16.
  if (m.edns) m.rcode = static_cast<uint16_t>(m.rcode | ext.value << 4);
  return m;
}

Result<std::vector<uint8_t>> encode_message(const Message& m) {
  // The OPT record lives outside `additionals` but is counted with them in the header.
  std::size_t additional_count = m.additionals.size() + (m.edns ? 1 : 0);
  if (m.questions.size() > 0xffff || m.answers.size() > 0xffff || m.authorities.size() > 0xffff ||
      additional_count > 0xffff)
    return SkarnError::dns("DNS message section holds more than 65535 entries");
  Writer w;
  const Header& h = m.header;
  w.u16(h.id);
  w.u8(static_cast<uint8_t>((h.response ? 0x80 : 0) | (h.opcode & 0x0F) << 3 | (h.authoritative ? 0x04 : 0) |
                            (h.truncated ? 0x02 : 0) | (h.recursion_desired ? 0x01 : 0)));
  w.u8(static_cast<uint8_t>((h.recursion_available ? 0x80 : 0) | (h.z ? 0x40 : 0) | (h.authentic_data ? 0x20 : 0) |
                            (h.checking_disabled ? 0x10 : 0) | (m.rcode & 0x0F)));
  w.u16(static_cast<uint16_t>(m.questions.size()));
  w.u16(static_cast<uint16_t>(m.answers.size()));
  w.u16(static_cast<uint16_t>(m.authorities.size()));
  w.u16(static_cast<uint16_t>(additional_count));
  for (const auto& q : m.questions) {
    w.name(q.name);
    w.u16(static_cast<uint16_t>(q.type));
    w.u16(q.klass);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rec : *section) {
      w.name(rec.name);
      SKARN_TRY_VOID(write_record_body(w, static_cast<uint16_t>(rec.type), rec.klass, rec.ttl,
                                       [&] { write_rdata(w, rec.data); }));
    }
  }
  if (m.edns) {
    const Edns& e = *m.edns;
    // The owner of an OPT record is the root name, a single zero byte.
    w.u8(0);
    // Reverses the split made in decoding: rcode 16 puts 1 in the top byte here, while the header
    // has already taken the low four bits, 0. The upper bits of a code above 15 travel only when
    // `edns` is set.
    uint32_t ttl = uint32_t(m.rcode >> 4 & 0xff) << 24 | uint32_t(e.version) << 16 | (e.dnssec_ok ? 0x8000u : 0u) |
                   (e.flags & 0x7fffu);
    SKARN_TRY_VOID(write_record_body(w, static_cast<uint16_t>(RecordType::OPT), e.udp_payload, ttl, [&] {
      for (const auto& o : e.options) {
        w.u16(o.code);
        // The length and the bytes below use the same cap, so they agree even for an option too
        // long for the field.
        w.u16(static_cast<uint16_t>(std::min<std::size_t>(o.data.size(), 0xffff)));
        w.raw(std::span(o.data.data(), std::min<std::size_t>(o.data.size(), 0xffff)));
      }
    }));
  }
  // bytes() returns a reference, so the move is what hands the buffer over without a copy.
  return std::move(w.bytes());
}

// Pads the encoded size to a multiple of `block`, adding an OPT record if there is none; a block
// of 0 leaves the message alone. Call it after all other changes, since a later edit alters the
// size the padding was computed for.
Result<void> pad_message(Message& message, std::size_t block) {
  if (block == 0) return {};
  if (!message.edns) message.edns = Edns{};
  auto& options = message.edns->options;
  // Dropping earlier padding keeps repeated calls from adding to it.
  std::erase_if(options, [](const EdnsOption& o) { return o.code == kOptionPadding; });
  // Added empty before measuring, so that its 4-byte option header is part of the size. Filling it
  // then adds exactly the padding bytes.
  options.push_back(EdnsOption{kOptionPadding, {}});
  SKARN_TRY(auto bytes, encode_message(message));
  // With a block of 128, an encoded size of 100 gives 28. The outer modulo turns a full block into
  // 0 when the size already fits, as at 256.
  std::size_t pad = (block - bytes.size() % block) % block;
  options.back().data.assign(pad, 0);
  return {};
}

std::string record_type_name(RecordType type) {
  switch (type) {
    case RecordType::A: return "A";
    case RecordType::NS: return "NS";
    case RecordType::CNAME: return "CNAME";
    case RecordType::SOA: return "SOA";
    case RecordType::PTR: return "PTR";
    case RecordType::MX: return "MX";
    case RecordType::TXT: return "TXT";
    case RecordType::AAAA: return "AAAA";
    case RecordType::SRV: return "SRV";
    case RecordType::OPT: return "OPT";
    case RecordType::SVCB: return "SVCB";
    case RecordType::HTTPS: return "HTTPS";
    case RecordType::ANY: return "ANY";
  }
  // Types are cast straight from wire numbers, so a value can match none of the cases; 257, for
  // one, becomes TYPE257.
  return fmt::format("TYPE{}", static_cast<uint16_t>(type));
}

}  // namespace skarn::dns::wire

namespace skarn::dns {

using wire::Message;

// Spells out the questions but only counts the records. The OPT record is not part of the
// additionals figure, because it is held apart from them.
std::string message_debug_string(const Message& m) {
  std::string qs;
  for (const auto& q : m.questions) {
    if (!qs.empty()) qs += ", ";
    qs += fmt::format("{} {}", q.name.to_text(), wire::record_type_name(q.type));
  }
  return fmt::format("Message {{ id: {}, response: {}, rcode: {}, questions: [{}], answers: {}, authorities: {}, "
                     "additionals: {} }}",
                     m.header.id, m.header.response, m.rcode, qs, m.answers.size(), m.authorities.size(),
                     m.additionals.size());
}

}  // namespace skarn::dns

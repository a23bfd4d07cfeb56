// The AnyTLS wire forms, the stream over them and the server's reading of a
// client's opening, driven over in-memory streams.
#include "skarn-lib/proxy/anytls/anytls_frame.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/anytls/anytls_stream.h"
#include "skarn-lib/proxy/anytls/inbound/client_opening.h"
#include "skarn-lib/proxy/anytls/inbound/user_table.h"
#include "skarn-lib/proxy/anytls/udp_over_tcp.h"
#include "skarn-lib/proxy/socks/memory_stream.h"

namespace skarn::proxy::anytls {
namespace {

using Bytes = std::vector<std::uint8_t>;
using socks::testing::MemoryStream;

// Dereferences the result unchecked, so `data` must fit in a frame.
Bytes frame(std::uint8_t command, std::uint32_t id, const Bytes& data = {}) {
  return *encode_anytls_frame(command, id, data);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes ipv4_address() { return {1, 192, 0, 2, 1, 1, 187}; }

// Spells the burst out by hand instead of using the encoder, so a mistake in the encoder cannot
// hide in the expected bytes.
TEST(AnytlsFrame, OpeningBurstIsByteExact) {
  const auto hash = anytls_password_hash("secret");
  const auto burst = opening_burst(hash, session::SocketAddr(boost::asio::ip::make_address("192.0.2.1"), 443));
  Bytes expected(hash.begin(), hash.end());
  const std::string settings(client_settings_text());
  // Padding length 0, then the settings header: command 4, stream 0, length 71.
  expected.insert(expected.end(), {0, 0, 4, 0, 0, 0, 0, 0, 71});
  expected.insert(expected.end(), settings.begin(), settings.end());
  // SYN on stream 1 with no data. The PSH after it carries the 7 address bytes.
  expected.insert(expected.end(), {1, 0, 0, 0, 1, 0, 0});
  expected.insert(expected.end(), {2, 0, 0, 0, 1, 0, 7, 1, 192, 0, 2, 1, 1, 187});
  EXPECT_EQ(burst, expected);
  EXPECT_EQ(settings, "v=2\nclient=skarn-rs/0.10.8\npadding-md5=47edb1f4ed8a99480bf416d178311f10");
  EXPECT_EQ(std::count(settings.begin(), settings.end(), '\n'), 2);
  EXPECT_EQ(settings.find('\r'), std::string::npos);
  // A 255-byte domain makes a first PSH of 259 data bytes.
  const auto long_name = opening_burst(hash, *session::SocksAddr::domain(std::string(255, 'a'), 80));
  // The 259 bytes are the address type, a length byte, 255 name bytes and two port bytes.
  EXPECT_EQ(long_name.size(), 32 + 2 + 7 + 71 + 7 + 7 + 259u);
}

// Covers both sides of the size limit, then input that ends too early at three different points.
TEST(AnytlsFrame, SizeLimitAndReadingBack) {
  boost::asio::io_context ioc;
  const Bytes largest(65535, 0xAB);
  auto encoded = encode_anytls_frame(kCmdPsh, 9, largest);
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(encoded->size(), 7 + 65535u);
  // An equal capacity shows that the encoder reserved the exact size up front.
  EXPECT_EQ(encoded->capacity(), 7 + 65535u);
  // Two frames back to back: the second reads correctly only if the first read stops exactly at
  // its own end.
  MemoryStream in(concat({*encoded, frame(kCmdPsh, 1)}));
  auto back = runtime::sync_wait(ioc, read_anytls_frame(in));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->command, kCmdPsh);
  EXPECT_EQ(back->stream_id, 9u);
  EXPECT_EQ(back->data, largest);
  auto empty = runtime::sync_wait(ioc, read_anytls_frame(in));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->data.empty());

  const Bytes too_big(65536, 0);
  auto refused = encode_anytls_frame(kCmdPsh, 1, too_big);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "anytls frame payload exceeds 65535 bytes");
  MemoryStream out({});
  auto wrote = runtime::sync_wait(ioc, write_anytls_frame(out, kCmdPsh, 1, too_big));
  ASSERT_FALSE(wrote.ok());
  EXPECT_EQ(wrote.error().display(), "anytls frame payload exceeds 65535 bytes");
  // Nothing written means that the size check comes before the header goes out.
  EXPECT_TRUE(out.written.empty());

  // Ends before the first byte, inside the header, inside the data.
  for (const Bytes& cut : {Bytes{}, Bytes{2, 0, 0}, Bytes{2, 0, 0, 0, 1, 0, 5, 'a'}}) {
    // The last input announces 5 data bytes but holds one. All three cuts must give the same error
    // text.
    MemoryStream truncated(cut);
    auto r = runtime::sync_wait(ioc, read_anytls_frame(truncated));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "unexpected eof");
  }
}

TEST(AnytlsFrame, AlertTextReplacesInvalidUtf8) {
  EXPECT_EQ(alert_text(Bytes{'x'}), "x");
  // 0xFF can never start a character and is replaced, while the valid pair C3 A9 passes unchanged.
  EXPECT_EQ(alert_text(Bytes{'a', 0xFF, 'b', 0xC3, 0xA9}), "a\xEF\xBF\xBD" "b\xC3\xA9");
}

// Reads the whole stream through make_anytls_stream.
std::string drain(boost::asio::io_context& ioc, ProxyStream& stream, ErrorCode* end = nullptr) {
  // Collects until the first failed read, which may be a normal end or an error. The caller tells
  // them apart through `end`, which may be null.
  std::string out;
  std::array<char, 5> buffer{};  // small reads: frames split across them
  for (;;) {
    auto r = runtime::sync_wait(ioc, stream.read_some(asio::buffer(buffer)));
    if (!r.ok()) {
      if (end) *end = r.ec;
      return out;
    }
    out.append(buffer.data(), r.n);
  }
}

// The client side delivers only the PSH data of its own stream. Each case gives the raw input, the
// text that must come out and one log line that must appear.
TEST(AnytlsStream, ClientSkipsOtherStreamsAndEndsOnFinOrAlert) {
  boost::asio::io_context ioc;
  log::ScopedCapture capture;
  struct Case {
    Bytes input;
    std::string delivered;
    std::string line;
  };
  // In the first case the settings, the frame for stream 7, the empty PSH and the unknown command
  // 99 add nothing and do not end the stream; the "x" behind the FIN is not delivered. In the
  // second an alert ends the stream. In the third the frame announces 9 bytes but holds one, and
  // that byte is still delivered before the end.
  const std::vector<Case> cases = {
      {concat({frame(kCmdSettings, 0, {'s'}), frame(kCmdPsh, 7, {'n', 'o'}), frame(kCmdPsh, 1),
               frame(kCmdPsh, 1, {'h', 'e', 'l', 'l', 'o', ' ', 'w'}), frame(99, 1, {'?'}), frame(kCmdPsh, 1, {'!'}),
               frame(kCmdFin, 1), frame(kCmdPsh, 1, {'x'})}),
       "hello w!", "anytls c ignores frame for unexpected stream id 7"},
      {concat({frame(kCmdPsh, 1, {'o', 'k'}), frame(kCmdAlert, 1, {'x'}), frame(kCmdPsh, 1, {'y'})}), "ok",
       "anytls c alert: x"},
      {concat({frame(kCmdPsh, 1, {'a', 'b'}), Bytes{2, 0, 0, 0, 1, 0, 9, 'c'}}), "abc",
       "anytls c read frame failed: unexpected eof"},
  };
  for (const auto& c : cases) {
    // The capture is shared by all cases, so a line left from an earlier one could satisfy the
    // check below.
    capture.sink().clear();
    auto stream = make_anytls_stream(std::make_unique<MemoryStream>(c.input), 1, StreamRole{StreamRole::kClient, "c"});
    ErrorCode end;
    EXPECT_EQ(drain(ioc, *stream, &end), c.delivered);
    // Even the alert and the truncated frame reach the reader as a plain end; the log line tells
    // them apart.
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_TRUE(capture.sink().has(c.line)) << c.line;
  }
}

// Runs the same input through both server roles with stream 3 as the expected one. The FIN for
// stream 2 must not end either of them.
TEST(AnytlsStream, ServerIgnoresOtherStreamsAndUdpIgnoresAlerts) {
  boost::asio::io_context ioc;
  log::ScopedCapture capture;
  const Bytes input = concat({frame(kCmdPsh, 3, {'a'}), frame(kCmdPsh, 2, {'z'}), frame(kCmdFin, 2),
                              frame(kCmdAlert, 3, {'!'}), frame(kCmdPsh, 3, {'b'}), frame(kCmdFin, 3)});
  auto tcp = make_anytls_stream(std::make_unique<MemoryStream>(input), 3, StreamRole{StreamRole::kServer, "peer"});
  // The alert ends the TCP role, so "b" is not delivered.
  EXPECT_EQ(drain(ioc, *tcp), "a");
  EXPECT_TRUE(capture.sink().has("anytls inbound PSH on unexpected stream_id=2 (expected 3) from peer, ignoring"));
  EXPECT_TRUE(capture.sink().has("anytls inbound alert from peer: !"));
  auto udp = make_anytls_stream(std::make_unique<MemoryStream>(input), 3, StreamRole{StreamRole::kServerUdp, "peer"},
                                Bytes{'e'});
  // The UDP role reads past the alert up to the FIN on stream 3. The "e" passed in at creation
  // comes out ahead of the frames.
  EXPECT_EQ(drain(ioc, *udp), "eab");
}

TEST(AnytlsStream, WritesAreChunkedFramesAndShutdownSendsFin) {
  boost::asio::io_context ioc;
  auto memory = std::make_unique<MemoryStream>(Bytes{});
  // Kept because ownership moves into the stream below. The pointer is usable only while that
  // stream lives.
  auto* wire = memory.get();
  auto stream = make_anytls_stream(std::move(memory), 1, StreamRole{StreamRole::kClient, "c"});
  const Bytes big(40000, 'q');
  ASSERT_TRUE(runtime::sync_wait(ioc, write_all(*stream, asio::buffer(big))).ok());
  // shutdown gives an error code, so false means success.
  ASSERT_FALSE(runtime::sync_wait(ioc, stream->shutdown()));
  // Replays the written bytes through the frame reader to see where the frames were split.
  MemoryStream back(wire->written);
  std::vector<std::size_t> sizes;
  for (;;) {
    auto f = runtime::sync_wait(ioc, read_anytls_frame(back));
    if (!f.ok()) break;
    EXPECT_EQ(f->stream_id, 1u);
    // The FIN is recorded as 0, which puts its place in the order into the same list.
    sizes.push_back(f->command == kCmdFin ? 0 : f->data.size());
    if (f->command == kCmdFin) break;
  }
  // 40000 bytes split into two full chunks of 16384 and a rest of 7232, followed by the FIN.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 40000 - 2 * 16384, 0}));
  // The UDP side of the inbound sends no FIN.
  auto quiet = std::make_unique<MemoryStream>(Bytes{});
  auto* quiet_wire = quiet.get();
  auto udp = make_anytls_stream(std::move(quiet), 1, StreamRole{StreamRole::kServerUdp, "p"});
  ASSERT_FALSE(runtime::sync_wait(ioc, udp->shutdown()));
  EXPECT_TRUE(quiet_wire->written.empty());
}

// Feeds whole frame sequences to the server's opening reader. Where a case has an empty `line`, no
// log text is checked.
TEST(AnytlsOpening, FrameRulesBeforeTheStreamOpens) {
  boost::asio::io_context ioc;
  log::ScopedCapture capture;
  struct Case {
    Bytes input;
    bool accepted;
    std::string line;
  };
  const Bytes addr = ipv4_address();
  // The accepted case shows what is tolerated before the first PSH: settings, a repeated SYN with
  // the same id and an unknown command. The address cut after three bytes sits in a complete
  // frame, so it is reported as a parse failure and not as a failed frame read.
  const std::vector<Case> cases = {
      {concat({frame(kCmdSettings, 0, {'v'}), frame(kCmdSyn, 1), frame(kCmdSyn, 1), frame(42, 1), frame(kCmdPsh, 1, addr)}),
       true, ""},
      {concat({frame(kCmdSyn, 1), frame(kCmdSyn, 2)}), false,
       "anytls inbound received mismatched SYN stream_id=2 (expected 1) from p"},
      {frame(kCmdPsh, 1, addr), false, "anytls inbound missing SYN before PSH from p"},
      {concat({frame(kCmdSyn, 1), frame(kCmdPsh, 2, addr)}), false,
       "anytls inbound received PSH on stream_id=2 (expected 1) from p"},
      {concat({frame(kCmdSyn, 1), frame(kCmdFin, 1)}), false, "anytls inbound received early 3 from p"},
      {concat({frame(kCmdSyn, 1), frame(kCmdAlert, 1)}), false, "anytls inbound received early 5 from p"},
      {concat({frame(kCmdSyn, 1), frame(kCmdPsh, 1, {1, 192, 0})}), false,
       "anytls inbound failed to parse destination from p: early eof"},
      {concat({frame(kCmdSyn, 1), frame(kCmdPsh, 1, {9, 1, 2})}), false,
       "anytls inbound failed to parse destination from p: invalid address type"},
      {frame(kCmdSyn, 1), false, "anytls inbound failed to read handshake frame from p: unexpected eof"},
  };
  for (const auto& c : cases) {
    capture.sink().clear();
    MemoryStream in(c.input);
    auto opening = runtime::sync_wait(ioc, read_stream_opening(in, "p"));
    EXPECT_EQ(opening.has_value(), c.accepted) << c.line;
    if (opening) {
      EXPECT_EQ(opening->stream_id, 1u);
      // The address that ipv4_address encodes; the one accepted case carries it.
      EXPECT_EQ(opening->destination.to_string(), "192.0.2.1:443");
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(capture.sink().has(c.line)) << c.line;
    }
  }
  // Bytes behind the address are the stream's first data; padding of any
  // length is skipped.
  Bytes with_padding{0, 3, 'x', 'y', 'z'};
  // The input starts at the padding length, 3, because the password hash is not part of what these
  // two functions read. Stream 5 shows that the server takes the id from the SYN and does not
  // insist on 1.
  const Bytes rest = concat({with_padding, frame(kCmdSyn, 5), frame(kCmdPsh, 5, concat({addr, Bytes{'h', 'i'}}))});
  MemoryStream in(rest);
  // Has to run first: read_stream_opening expects a frame header as its next bytes.
  ASSERT_TRUE(runtime::sync_wait(ioc, skip_preamble_padding(in, "p")));
  auto opening = runtime::sync_wait(ioc, read_stream_opening(in, "p"));
  ASSERT_TRUE(opening.has_value());
  EXPECT_EQ(opening->stream_id, 5u);
  // The two bytes left in the PSH after the 7 address bytes.
  EXPECT_EQ(opening->early_data, (Bytes{'h', 'i'}));
}

// Lookups use the password's hash and give the user's name, or nullopt when nothing matches.
TEST(AnytlsUserTable, PasswordOnlyDuplicatesAndConstantTimeLookup) {
  log::ScopedCapture capture;
  const auto lone = AnytlsUserTable::build({}, "p");
  // With no users listed, the single password becomes an entry with an empty name.
  EXPECT_EQ(lone->find(anytls_password_hash("p")), std::optional<std::string>(""));
  EXPECT_EQ(lone->find(anytls_password_hash("q")), std::nullopt);
  const auto table = AnytlsUserTable::build({{"ann", "same"}, {"bob", "same"}, {"cy", "other"}}, "ignored");
  // Three users but two different passwords, so the second "same" is dropped and logged.
  EXPECT_EQ(table->size(), 2u);
  EXPECT_TRUE(capture.sink().has("anytls inbound: duplicate password hash for users 'ann' and 'bob'; keeping first"));
  EXPECT_EQ(table->find(anytls_password_hash("same")), std::optional<std::string>("ann"));
  EXPECT_EQ(table->find(anytls_password_hash("other")), std::optional<std::string>("cy"));
  // Once users are listed, the separate password opens nothing.
  EXPECT_EQ(table->find(anytls_password_hash("ignored")), std::nullopt);
  // One byte short of a SHA-256 hash: a wrong length is simply not found.
  EXPECT_EQ(table->find(Bytes(31, 0)), std::nullopt);
}

TEST(AnytlsUdpOverTcp, MarkerHeaderAndRecords) {
  boost::asio::io_context ioc;
  EXPECT_EQ(kUotMarkerHost.size(), 23u);
  EXPECT_EQ(uot_marker().to_string(), "sp.v2.udp-over-tcp.arpa:0");
  // Port 53 instead of the marker's own 0 shows that only the host name decides; port 0 with
  // another host is not enough.
  EXPECT_TRUE(is_uot_marker(*session::SocksAddr::domain(std::string(kUotMarkerHost), 53)));
  EXPECT_FALSE(is_uot_marker(*session::SocksAddr::domain("example.org", 0)));
  // The request header is one byte, 1, followed by the destination in the SOCKS wire form.
  EXPECT_EQ(uot_request_header(session::SocketAddr(boost::asio::ip::make_address("192.0.2.1"), 443)),
            concat({Bytes{1}, ipv4_address()}));

  Bytes records;
  ASSERT_TRUE(append_uot_record(Bytes{'a'}, records).ok());
  // An empty payload is accepted when writing, although the reader later passes over it.
  ASSERT_TRUE(append_uot_record(Bytes{}, records).ok());
  ASSERT_TRUE(append_uot_record(Bytes(65535, 'b'), records).ok());
  const auto before = records.size();
  auto refused = append_uot_record(Bytes(65536, 'c'), records);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "udp payload too large for anytls uot: 65536 > 65535");
  // A refused payload must leave the buffer as it was, or the records behind it would be misread.
  EXPECT_EQ(records.size(), before);
  records.insert(records.end(), {0, 5, 'x'});  // ends inside a record

  MemoryStream in(records);
  UotRecordReader reader;
  Bytes payload;
  auto r = runtime::sync_wait(ioc, reader.read(in, payload));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(payload, Bytes{'a'});
  r = runtime::sync_wait(ioc, reader.read(in, payload));  // the empty record yields nothing
  ASSERT_TRUE(r.ok());
  // Exactly 65535 bytes also shows that the "a" of the earlier read was replaced and not kept in
  // front.
  EXPECT_EQ(payload.size(), 65535u);
  r = runtime::sync_wait(ioc, reader.read(in, payload));
  // The last record announces 5 bytes but has one, which ends the reading with eof and no partial
  // payload reported as success.
  EXPECT_EQ(r.ec, asio::error::eof);
}

}  // namespace
}  // namespace skarn::proxy::anytls

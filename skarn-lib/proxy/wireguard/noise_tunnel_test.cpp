// The WireGuard protocol state machine: known answers from an independent
// Python model, the timers on a virtual clock, the key texts and the
// reserved bytes.
#include "skarn-lib/proxy/wireguard/noise_tunnel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/common/utils/hex.h"
#include "skarn-lib/proxy/wireguard/noise_messages.h"
#include "skarn-lib/proxy/wireguard/wireguard_config.h"

namespace skarn::proxy::wireguard {
namespace {

// A repeatable private key. The bit operations are the X25519 clamping, so clamping it again
// changes nothing. For seed 1 the first byte goes from 1 to 0 and the last, 218, becomes 90.
Key32 key_of(uint8_t seed) {
  Key32 k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed + i * 7);
  k[0] &= 248;
  k[31] = uint8_t((k[31] & 127) | 64);
  return k;
}

// Reads two digits at a time and ignores an odd last one; a pair that does not start with a hex
// digit makes std::stoi throw.
std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// A larger n gives a later stamp, since n sits in the last byte of the big-endian seconds. The
// tunnel refuses stamps that do not increase, so successive initiations need rising values.
std::array<uint8_t, 12> stamp_of(uint8_t n) {
  std::array<uint8_t, 12> s{0x40, 0, 0, 0, 0x65, 0x43, 0x21, n, 0, 0, 0, n};
  return s;
}

// An IPv4 packet of 33 bytes (not a multiple of 16, so it is padded).
std::vector<uint8_t> ipv4_packet(uint8_t src_last, uint8_t dst_last) {
  // The 0xab filling differs from the zero padding, so padding left on a delivered packet would
  // show up in a comparison.
  std::vector<uint8_t> p(33, 0xab);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = 0;
  // The total length field, which the receiving tunnel uses to cut the 48 padded bytes back to 33.
  p[3] = 33;
  p[9] = 17;
  const uint8_t src[4] = {10, 77, 0, src_last}, dst[4] = {10, 77, 0, dst_last};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  return p;
}

// Hands out the listed values in order.
template <typename T>
std::function<T()> sequence(std::vector<T> values) {
  // The position is shared, because copying a NoiseConfig copies the std::function and both copies
  // must continue one sequence. Past the end the last value repeats; the list must not be empty.
  auto state = std::make_shared<std::pair<std::vector<T>, size_t>>(std::move(values), 0);
  return [state] { return state->first[std::min(state->second++, state->first.size() - 1)]; };
}

// The fixed keys, stamps and packets that both the tunnel and the Python model work from. The
// outputs can be compared byte for byte only while both sides get the same values.
struct ModelFixture {
  Key32 client = key_of(1), server = key_of(50), psk = key_of(90);
  Key32 ce1 = key_of(11), ce2 = key_of(12), ce3 = key_of(13), se = key_of(60), secret = key_of(70);
  std::array<uint8_t, 24> nonce{};
  std::array<uint8_t, 6> source{10, 0, 0, 9, 0x33, 0x82};
  std::vector<uint8_t> packet_out = ipv4_packet(2, 1), packet_in = ipv4_packet(1, 2);
  ModelFixture() {
    for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = uint8_t(200 + i);
  }
  // Passes the inputs as hex under the names the model is given; a value changed in the fixture
  // reaches both sides without a second edit.
  nlohmann::json inputs() const {
    return {{"client_private", utils::encode_hex(client)}, {"server_private", utils::encode_hex(server)}, {"psk", utils::encode_hex(psk)},
            {"client_ephemeral", utils::encode_hex(ce1)},  {"client_ephemeral2", utils::encode_hex(ce2)}, {"client_ephemeral3", utils::encode_hex(ce3)},
            {"server_ephemeral", utils::encode_hex(se)},   {"stamp1", utils::encode_hex(stamp_of(1))},   {"stamp2", utils::encode_hex(stamp_of(2))},
            {"stamp3", utils::encode_hex(stamp_of(3))},    {"cookie_secret", utils::encode_hex(secret)}, {"nonce", utils::encode_hex(nonce)},
            {"source", utils::encode_hex(source)},         {"packet_out", utils::encode_hex(packet_out)}, {"packet_in", utils::encode_hex(packet_in)}};
  }
};

// Runs the model over the fixture's inputs; empty when python3 or its
// cryptography package is missing.
std::optional<nlohmann::json> run_model(const ModelFixture& f, std::string* why) {
  // Probing first separates a machine without the tools, where the test is skipped, from a model
  // that runs and fails.
  if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0) {
    *why = "python3 with python3-cryptography is not installed";
    return std::nullopt;
  }
  // mkstemp replaces the X characters in place, so in_path afterwards holds the real name, from
  // which the output name is built.
  char in_path[] = "/tmp/skarn-noise-in-XXXXXX";
  int fd = mkstemp(in_path);
  if (fd < 0) return std::nullopt;
  const std::string text = f.inputs().dump();
  (void)!write(fd, text.data(), text.size());
  close(fd);
  const std::string out_path = std::string(in_path) + ".out";
  // The script path is relative, so the test has to run in the directory that holds testdata.
  const std::string command =
      std::string("python3 testdata/noise_model.py < ") + in_path + " > " + out_path;
  const int rc = std::system(command.c_str());
  std::remove(in_path);
  std::ifstream out(out_path);
  // With exceptions turned off, bad output gives a discarded value, which is checked below
  // together with the exit code.
  nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  std::remove(out_path.c_str());
  if (rc != 0 || j.is_discarded()) {
    *why = "the model failed";
    // A null value, unlike the empty optional above, makes the caller fail instead of skip.
    return nlohmann::json();
  }
  return j;
}

// A clock that moves only when a test changes now. The function from fn keeps a pointer to this
// object, so the clock must outlive the tunnels and stay at the same address.
struct Clock {
  NoiseMicros now = 1000 * kNoiseSecond;
  std::function<NoiseMicros()> fn() {
    return [this] { return now; };
  }
};

// Takes the private keys of both sides and derives the peer's public key, so a test can build two
// matching configs by swapping the first two arguments.
NoiseConfig config(const Key32& own, const Key32& peer, const Key32& psk, Clock& clock) {
  NoiseConfig c;
  c.private_key = own;
  c.peer_public_key = x25519_public_key(peer);
  c.preshared_key = psk;
  c.clock = clock.fn();
  return c;
}

TEST(NoiseTunnel, MessagesMatchTheIndependentModel) {
  ModelFixture f;
  std::string why;
  auto model = run_model(f, &why);
  if (!model) GTEST_SKIP() << "noise known-answer test skipped: " << why;
  ASSERT_FALSE(model->is_null()) << why;
  const auto& m = *model;
  Clock clock;
  std::vector<uint8_t> buf(2048);

  // We initiate.
  NoiseConfig cc = config(f.client, f.server, f.psk, clock);
  // Each initiation takes one ephemeral key, one index and one stamp, so the three entries serve
  // the three initiations below in order.
  cc.ephemeral_key = sequence<Key32>({f.ce1, f.ce2, f.ce3});
  cc.random_index = sequence<uint32_t>({0x11111111, 0x33333333, 0x44444444});
  cc.timestamp = sequence<std::array<uint8_t, 12>>({stamp_of(1), stamp_of(2), stamp_of(3)});
  NoiseTunnel client(cc);
  auto r = client.format_handshake_initiation(buf, false);
  ASSERT_EQ(r.kind, NoiseResult::Kind::WriteToNetwork);
  EXPECT_EQ(utils::encode_hex(r.packet), m["initiation"]);
  std::vector<uint8_t> response = unhex(m["response"]);
  r = client.decapsulate(f.source, response, buf);
  ASSERT_EQ(r.kind, NoiseResult::Kind::WriteToNetwork) << noise_error_name(r.error);
  // Nothing was queued, so the client confirms the keys with an empty message. That uses counter
  // 0, and the data message that follows has counter 1.
  EXPECT_EQ(utils::encode_hex(r.packet), m["keepalive"]);
  r = client.encapsulate(f.packet_out, buf);
  ASSERT_EQ(r.kind, NoiseResult::Kind::WriteToNetwork);
  EXPECT_EQ(utils::encode_hex(r.packet), m["client_data"]);
  std::vector<uint8_t> server_data = unhex(m["server_data"]);
  r = client.decapsulate(f.source, server_data, buf);
  ASSERT_EQ(r.kind, NoiseResult::Kind::WriteToTunnelV4) << noise_error_name(r.error);
  EXPECT_EQ(utils::encode_hex(r.packet), utils::encode_hex(f.packet_in));
  EXPECT_EQ(r.source[3], 1);
  // The same data message again is a replay.
  r = client.decapsulate(f.source, server_data, buf);
  EXPECT_EQ(r.kind, NoiseResult::Kind::Err);
  EXPECT_EQ(r.error, NoiseError::DuplicateCounter);

  // A cookie reply makes the next initiation carry mac2.
  r = client.format_handshake_initiation(buf, true);
  EXPECT_EQ(utils::encode_hex(r.packet), m["initiation2"]);
  std::vector<uint8_t> cookie = unhex(m["cookie_reply"]);
  r = client.decapsulate(f.source, cookie, buf);
  EXPECT_EQ(r.kind, NoiseResult::Kind::Done) << noise_error_name(r.error);
  // Force is needed now: the second initiation is still pending, and without it the call would
  // return Done.
  r = client.format_handshake_initiation(buf, true);
  EXPECT_EQ(utils::encode_hex(r.packet), m["initiation3_with_mac2"]);

  // The peer initiates and we answer.
  NoiseConfig sc = config(f.server, f.client, f.psk, clock);
  sc.ephemeral_key = sequence<Key32>({f.se});
  sc.random_index = sequence<uint32_t>({0x66666666});
  NoiseTunnel server(sc);
  std::vector<uint8_t> peer_init = unhex(m["peer_initiation"]);
  // The answer puts the new session in next_. It becomes current with the peer's first data
  // message below, which is why has_session is checked only after that.
  r = server.decapsulate(f.source, peer_init, buf);
  ASSERT_EQ(r.kind, NoiseResult::Kind::WriteToNetwork) << noise_error_name(r.error);
  EXPECT_EQ(utils::encode_hex(r.packet), m["our_response"]);
  // A replayed initiation (same timestamp) is refused.
  r = server.decapsulate(f.source, peer_init, buf);
  EXPECT_EQ(r.error, NoiseError::WrongTai64nTimestamp);
  std::vector<uint8_t> first = unhex(m["peer_first_data"]);
  r = server.decapsulate(f.source, first, buf);
  ASSERT_EQ(r.kind, NoiseResult::Kind::WriteToTunnelV4) << noise_error_name(r.error);
  EXPECT_EQ(utils::encode_hex(r.packet), utils::encode_hex(f.packet_in));
  EXPECT_TRUE(server.has_session());

  // Under load we answer with a cookie reply instead.
  NoiseConfig lc = config(f.server, f.client, f.psk, clock);
  // With a limit of 0 the very first initiation counts as load, as 1 is greater than 0.
  lc.handshakes_per_second = 0;
  // The order matters: checking mac2 draws the 32-byte cookie secret first, then the reply draws
  // its 24-byte nonce. The size check in the lambda catches a change in that order.
  auto randoms = std::make_shared<std::vector<std::vector<uint8_t>>>(
      std::vector<std::vector<uint8_t>>{{f.secret.begin(), f.secret.end()}, {f.nonce.begin(), f.nonce.end()}});
  lc.random_bytes = [randoms](std::span<uint8_t> out) {
    ASSERT_FALSE(randoms->empty());
    ASSERT_EQ(randoms->front().size(), out.size());
    std::memcpy(out.data(), randoms->front().data(), out.size());
    randoms->erase(randoms->begin());
  };
  NoiseTunnel loaded(lc);
  // A fresh tunnel has seen no timestamp, so the initiation used above can serve again; its mac2
  // does not match this tunnel's cookie, which leads to the cookie reply.
  r = loaded.decapsulate(f.source, peer_init, buf);
  ASSERT_EQ(r.kind, NoiseResult::Kind::WriteToNetwork) << noise_error_name(r.error);
  EXPECT_EQ(utils::encode_hex(r.packet), m["our_cookie_reply"]);
}

// Two tunnels joined in memory on one virtual clock.
struct Pair {
  // Both tunnels hold a pointer to this clock, so a Pair must not be moved after construction.
  Clock clock;
  std::unique_ptr<NoiseTunnel> a, b;
  std::vector<uint8_t> buf = std::vector<uint8_t>(65535);
  std::array<uint8_t, 6> src{};
  std::vector<std::vector<uint8_t>> delivered_to_b, delivered_to_a;
  bool drop_to_b = false;

  explicit Pair(NoiseTimers timers = {}, std::optional<uint16_t> keepalive = std::nullopt) {
    Key32 ka = random_private_key(), kb = random_private_key();
    // The arguments are swapped for the second side, so each one's peer key belongs to the other.
    // The preshared key that config sets is removed again below.
    NoiseConfig ca = config(ka, kb, {}, clock), cb = config(kb, ka, {}, clock);
    ca.preshared_key.reset();
    cb.preshared_key.reset();
    ca.timers = cb.timers = timers;
    // Only a gets the persistent keepalive, so the messages that tick counts come from one side.
    ca.persistent_keepalive = keepalive;
    a = std::make_unique<NoiseTunnel>(ca);
    b = std::make_unique<NoiseTunnel>(cb);
  }
  // Delivers one message from `from` and every answer back and forth.
  void carry(NoiseTunnel* from, std::vector<uint8_t> message) {
    NoiseTunnel* to = from == a.get() ? b.get() : a.get();
    // Messages to b vanish here without an error, as on a network that loses them.
    if (to == b.get() && drop_to_b) return;
    auto r = to->decapsulate(src, message, buf);
    // After passing on an answer, the loop feeds in an empty datagram to fetch the next queued
    // packet, and stops when the tunnel has nothing more to send.
    while (true) {
      if (r.kind == NoiseResult::Kind::WriteToTunnelV4) {
        (to == b.get() ? delivered_to_b : delivered_to_a).emplace_back(r.packet.begin(), r.packet.end());
        return;
      }
      if (r.kind != NoiseResult::Kind::WriteToNetwork) return;
      // The result points into buf, which the nested call writes over, so the answer is copied
      // first.
      std::vector<uint8_t> answer(r.packet.begin(), r.packet.end());
      carry(to, answer);
      r = to->decapsulate(src, {}, buf);
    }
  }
  void send(NoiseTunnel* from, const std::vector<uint8_t>& packet) {
    auto r = from->encapsulate(packet, buf);
    if (r.kind == NoiseResult::Kind::WriteToNetwork) carry(from, {r.packet.begin(), r.packet.end()});
  }
  // Runs both timers every 100 ms for `span`; counts what a sent.
  int tick(NoiseMicros span, NoiseError* error = nullptr) {
    int sent = 0;
    // The clock moves before the timers run, so a span of 5 seconds makes 50 steps, the first at
    // 0.1 and the last at 5.0 seconds.
    for (NoiseMicros t = 0; t < span; t += kNoiseSecond / 10) {
      clock.now += kNoiseSecond / 10;
      for (NoiseTunnel* side : {a.get(), b.get()}) {
        auto r = side->update_timers(buf);
        if (r.kind == NoiseResult::Kind::Err && error) *error = r.error;
        if (r.kind == NoiseResult::Kind::WriteToNetwork) {
          // Counts what a's timers send. Answers that a gives inside carry are not included.
          if (side == a.get()) ++sent;
          carry(side, {r.packet.begin(), r.packet.end()});
        }
      }
    }
    return sent;
  }
};

TEST(NoiseTunnel, QueuesUntilTheHandshakeCompletesThenDelivers) {
  Pair p;
  // This one call runs the whole exchange: a queues the packet and sends an initiation, b
  // responds, and a sends the queued packet as its first data message, which also confirms the
  // session to b.
  p.send(p.a.get(), ipv4_packet(2, 1));
  ASSERT_EQ(p.delivered_to_b.size(), 1u);
  EXPECT_EQ(p.delivered_to_b[0], ipv4_packet(2, 1));
  p.send(p.b.get(), ipv4_packet(1, 2));
  ASSERT_EQ(p.delivered_to_a.size(), 1u);
  EXPECT_EQ(p.a->sessions_established(), 1u);
}

TEST(NoiseTunnel, RetransmitsThenExpiresAHandshakeThatIsNeverAnswered) {
  NoiseTimers t;
  t.rekey_timeout = 1 * kNoiseSecond;
  t.rekey_attempt_time = 5 * kNoiseSecond;
  Pair p(t);
  p.drop_to_b = true;
  p.send(p.a.get(), ipv4_packet(2, 1));
  NoiseError error = NoiseError::UnexpectedPacket;
  // Resends fall at 1, 2, 3 and 4 seconds, and at 5 the attempt expires instead of sending again.
  // The bounds of 3 and 5 leave room for one either way.
  const int resent = p.tick(5 * kNoiseSecond + kNoiseSecond / 2, &error);
  EXPECT_GE(resent, 3);
  EXPECT_LE(resent, 5);
  EXPECT_EQ(error, NoiseError::ConnectionExpired);
  // Expiry also drops the waiting packet; had it stayed queued, the next timer call would start
  // another handshake.
  EXPECT_FALSE(p.a->has_queued_packets());
}

TEST(NoiseTunnel, RekeysAfterTheRekeyTimeAndKeepsCarrying) {
  NoiseTimers t;
  t.rekey_after_time = 3 * kNoiseSecond;
  t.reject_after_time = 6 * kNoiseSecond;
  t.keepalive_timeout = 1 * kNoiseSecond;
  Pair p(t);
  p.send(p.a.get(), ipv4_packet(2, 1));
  EXPECT_EQ(p.a->sessions_established(), 1u);
  // As initiator, a rekeys 3 seconds after the first session was made. The second is then about 1
  // second old at the end of the run, too young for a third.
  p.tick(4 * kNoiseSecond);
  EXPECT_EQ(p.a->sessions_established(), 2u);
  p.send(p.a.get(), ipv4_packet(2, 1));
  p.send(p.b.get(), ipv4_packet(1, 2));
  // The second packet from a and the reply from b both travel on the new session, which b may use
  // because a's empty message confirmed it.
  EXPECT_EQ(p.delivered_to_b.size(), 2u);
  EXPECT_EQ(p.delivered_to_a.size(), 1u);
}

TEST(NoiseTunnel, PersistentKeepaliveStartsTheSessionAndKeepsItWarm) {
  Pair p({}, 2);
  // No packet is ever sent here; the configured keepalive alone starts the handshake. The timers
  // of a send the initiation at 0.1 seconds and keepalives at 2.1 and 4.1, three messages in all.
  const int sent = p.tick(5 * kNoiseSecond);
  EXPECT_TRUE(p.a->has_session());
  // The initiation, the confirming keepalive, then one every 2 seconds.
  EXPECT_GE(sent, 3);
  EXPECT_LE(sent, 5);
}

TEST(NoiseTunnel, RefusesForgedAndMalformedMessages) {
  Pair p;
  p.send(p.a.get(), ipv4_packet(2, 1));
  std::vector<uint8_t> out(100);
  // Sealed but not delivered, so the test can alter this valid message and offer it to b several
  // times.
  auto r = p.a->encapsulate(ipv4_packet(2, 1), p.buf);
  std::vector<uint8_t> msg(r.packet.begin(), r.packet.end());
  // Byte 20 lies in the sealed part, after the 16-byte header, so the session is found and the tag
  // fails.
  msg[20] ^= 1;
  EXPECT_EQ(p.b->decapsulate(p.src, msg, p.buf).error, NoiseError::InvalidAeadTag);
  msg[20] ^= 1;
  // Byte 4 is the start of the receiver index. With the sealed part restored, the lookup fails
  // before any decryption.
  msg[4] ^= 1;
  EXPECT_EQ(p.b->decapsulate(p.src, msg, p.buf).error, NoiseError::WrongIndex);
  std::vector<uint8_t> junk = {9, 0, 0, 0, 1, 2};
  EXPECT_EQ(p.b->decapsulate(p.src, junk, p.buf).error, NoiseError::WrongPacketType);
  // A known type with the wrong length, so the length is what gets it refused.
  std::vector<uint8_t> short_init(100, 0);
  short_init[0] = 1;
  EXPECT_EQ(p.b->decapsulate(p.src, short_init, p.buf).error, NoiseError::IncorrectPacketLength);
  // Type and length are right this time, so the message gets as far as the mac1 check, which the
  // zero bytes do not pass.
  std::vector<uint8_t> init(kHandshakeInitiationSize, 0);
  init[0] = 1;
  EXPECT_EQ(p.b->decapsulate(p.src, init, p.buf).error, NoiseError::InvalidMac);
}

TEST(WireguardConfig, KeyTextsInHexAndBase64) {
  const Key32 key = key_of(3);
  const std::string b64 = encoding::encode_base64(key);
  ASSERT_EQ(b64.size(), 44u);
  // A case without an error must decode to the key above; the others must give exactly the listed
  // text. The 44-character key still decodes without its final padding sign, while 44 characters
  // without padding hold 33 bytes, one too many.
  struct Case {
    std::string text;
    std::optional<std::string> error;
  } cases[] = {
      {b64, std::nullopt},
      {utils::encode_hex(key), std::nullopt},
      {b64.substr(0, 43), std::nullopt},
      {b64 + "A", "invalid WireGuard private-key: Illegal key size"},
      {"", "invalid WireGuard private-key: Illegal key size"},
      {std::string(64, 'g'), "invalid WireGuard private-key: Illegal character in key"},
      {std::string(43, '*'), "invalid WireGuard private-key: Illegal character in key"},
      {std::string(43, 'A') + "B", "invalid WireGuard private-key: Illegal key size"},
  };
  for (const auto& c : cases) {
    auto r = decode_wireguard_key(c.text, "private-key");
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().display();
      EXPECT_EQ(*r, key) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().display(), *c.error) << c.text;
    }
  }
}

TEST(WireguardConfig, ReservedBytes) {
  // Fewer than three bytes, or none, give zeros; of a longer list the first three count.
  EXPECT_EQ(reserved_bytes_of(std::nullopt), (ReservedBytes{0, 0, 0}));
  EXPECT_EQ(reserved_bytes_of(std::vector<uint8_t>{7, 8}), (ReservedBytes{0, 0, 0}));
  EXPECT_EQ(reserved_bytes_of(std::vector<uint8_t>{1, 2, 3, 4}), (ReservedBytes{1, 2, 3}));
  std::vector<uint8_t> message = {4, 0, 0, 0, 9};
  // Bytes 1 to 3 are replaced, while the type before them and the byte after them stay as they
  // were.
  apply_reserved_bytes(message, {1, 2, 3});
  EXPECT_EQ(message, (std::vector<uint8_t>{4, 1, 2, 3, 9}));
  // Three bytes cannot hold the type and all the reserved bytes, so the message is left alone
  // rather than partly filled.
  std::vector<uint8_t> tiny = {4, 0, 0};
  apply_reserved_bytes(tiny, {1, 2, 3});
  EXPECT_EQ(tiny, (std::vector<uint8_t>{4, 0, 0}));
  // A peer that writes its own reserved bytes is still understood.
  Pair p;
  p.send(p.a.get(), ipv4_packet(2, 1));
  auto r = p.a->encapsulate(ipv4_packet(2, 1), p.buf);
  std::vector<uint8_t> msg(r.packet.begin(), r.packet.end());
  // The tunnel reads the index from byte 4 and the counter from byte 8, and the reserved bytes
  // take no part in opening the data, so the altered message is still delivered.
  apply_reserved_bytes(msg, {1, 2, 3});
  EXPECT_EQ(p.b->decapsulate(p.src, msg, p.buf).kind, NoiseResult::Kind::WriteToTunnelV4);
}

}  // namespace
}  // namespace skarn::proxy::wireguard

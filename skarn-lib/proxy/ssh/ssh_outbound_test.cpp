#include "skarn-lib/proxy/ssh/ssh_outbound.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <memory>

#include "skarn-lib/common/encoding/base32.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/ssh/ssh_auth.h"
#include "skarn-lib/proxy/ssh/testing/sshd_peer.h"
#include "skarn-lib/proxy/testing/loop_round_trips.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::proxy::ssh {
namespace {

namespace ip = boost::asio::ip;
namespace t = proxy::testing;
using testing::Sshd;
using testing::SshdOptions;

const bool kTraceLogs = [] {
  if (std::getenv("SKARN_TEST_LOG")) skarn::log::set_level(skarn::log::Level::Trace);
  return true;
}();

constexpr const char* kSecretBase32 = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

encoding::Totp totp_of(const std::string& base32) {
  auto secret = encoding::decode_base32(base32);
  return encoding::Totp::create(encoding::TotpAlgorithm::Sha1, 6, 1, 30, *secret).value();
}

TEST(SshKeyboardInteractive, OneResponsePerPromptFilledForTheNamedOne) {
  const auto totp = totp_of(kSecretBase32);
  const std::uint64_t now = 1700000000;
  const auto code = totp.generate(now);
  const std::optional<std::string> pw = "pw";
  struct Case {
    std::vector<std::string> prompts;
    std::optional<std::string> password;
    bool with_totp;
    std::vector<std::string> want;
  } cases[] = {
      {{"Password: "}, pw, true, {"pw"}},
      {{"root@host's Password: "}, pw, false, {"pw"}},
      {{"Password: "}, std::nullopt, true, {""}},
      {{"Verification code: "}, pw, true, {code}},
      {{"verification code: "}, pw, true, {""}},
      {{"Verification code: "}, pw, false, {""}},
      {{"Password: ", "Verification code: "}, pw, true, {"pw", ""}},
      {{"Name: ", "Verification code: "}, pw, true, {"", code}},
      {{"Password:"}, pw, true, {""}},
      {{}, pw, true, {}},
  };
  for (const auto& c : cases) {
    std::optional<encoding::Totp> generator;
    if (c.with_totp) generator = totp;
    EXPECT_EQ(keyboard_interactive_answers(c.prompts, c.password, generator, now), c.want)
        << (c.prompts.empty() ? "(none)" : c.prompts.front());
  }
}

TEST(SshKeyboardInteractive, OneTimeCodeMatchesOathtool) {
  auto oathtool = t::find_program("oathtool");
  if (!oathtool) GTEST_SKIP() << "oathtool is not installed";
  const auto totp = totp_of(kSecretBase32);
  for (std::uint64_t at : {1700000000ull, 1234567890ull, 2000000029ull, 2000000030ull}) {
    auto run = t::run_program({*oathtool, "--totp", "-b", "-N", "@" + std::to_string(at), kSecretBase32});
    ASSERT_EQ(run.status, 0);
    const auto answers = keyboard_interactive_answers({"Verification code: "}, std::nullopt, totp, at);
    EXPECT_EQ(answers.front() + "\n", run.out) << at;
  }
}

TEST(SshPrivateKey, LoadsInlineOpenSshKeysAndRefusesTheRest) {
  auto plain = testing::generate_key("ed25519", "");
  auto locked = testing::generate_key("ecdsa", "open sesame");
  if (!plain || !locked) GTEST_SKIP() << "ssh-keygen is not installed";
  EXPECT_TRUE(load_private_key(plain->private_key, std::nullopt).ok());
  EXPECT_TRUE(load_private_key(locked->private_key, std::string("open sesame")).ok());

  const std::string rsa_pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\n";
  const std::string bad_body = "-----BEGIN OPENSSH PRIVATE KEY-----\nbm90IGEga2V5\n-----END OPENSSH PRIVATE KEY-----\n";
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> passphrase;
    std::string error;
  } cases[] = {
      {std::nullopt, std::nullopt, "private key not found"},
      {std::string("/root/.ssh/id_ed25519"), std::nullopt,
       "SSH private-key must be inline in the App Store RuzaRoda profile"},
      {rsa_pem, std::nullopt, "private key is not an OpenSSH private key (BEGIN OPENSSH PRIVATE KEY)"},
      {bad_body, std::nullopt, "private key is not in the openssh-key-v1 format"},
      {locked->private_key, std::nullopt, "SSH private-key passphrase missing"},
      {locked->private_key, std::string("wrong"), "private key could not be decrypted (wrong passphrase?)"},
  };
  for (const auto& c : cases) {
    auto r = load_private_key(c.text, c.passphrase);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
  }
}

HandlerOptions options_for(std::uint16_t port) {
  HandlerOptions o;
  o.common_opts.name = "ssh-out";
  o.common_opts.server = "127.0.0.1";
  o.common_opts.port = port;
  o.username = "root";
  return o;
}

TEST(SshHandler, NoUdpAndNoCredentialsInItsViews) {
  auto o = options_for(22);
  o.password = "hunter2";
  o.private_key = "-----BEGIN OPENSSH PRIVATE KEY-----";
  o.private_key_passphrase = "also secret";
  SshHandler handler(o);
  boost::asio::io_context ioc;
  EXPECT_FALSE(runtime::sync_wait(ioc, handler.support_udp()));
  EXPECT_EQ(runtime::sync_wait(ioc, handler.support_connector()), ConnectorType::Tcp);
  EXPECT_EQ(display_name(handler.proto()), "ssh");
  session::Session s;
  auto udp = runtime::sync_wait(ioc, handler.connect_datagram(s, t::SystemResolver::shared()));
  ASSERT_FALSE(udp.ok());
  EXPECT_EQ(udp.error().display(), "ssh udp is not implemented yet");
  EXPECT_EQ(runtime::sync_wait(ioc, handler.as_map()),
            nlohmann::json({{"server", "127.0.0.1"}, {"port", 22}, {"username", "root"}, {"password", true},
                            {"private-key", true}}));
  const auto debug = handler.debug_string();
  EXPECT_TRUE(debug.starts_with("Handler { opts: HandlerOptions { name: \"ssh-out\"")) << debug;
  EXPECT_EQ(debug.find("hunter2"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("also secret"), std::string::npos) << debug;
}

// Fetches nginx's index page through a fresh stream of `handler`: the
// reply, or "error: " and the connect error.
asio::awaitable<std::string> fetch(SshHandler& handler, std::string host, std::uint16_t port) {
  session::Session s;
  s.destination = session::SocksAddr::try_from_host_port(host, port).value();
  auto stream = co_await handler.connect_stream(s, t::SystemResolver::shared());
  if (!stream.ok()) co_return "error: " + stream.error().display();
  if ((*stream)->chain()->names() != std::vector<std::string>{"ssh-out"}) co_return "error: chain";
  const std::string request = "GET / HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  auto w = co_await write_all(**stream, asio::buffer(request));
  if (!w.ok()) co_return "error: write " + w.ec.message();
  std::string reply;
  char buf[4096];
  for (;;) {
    auto r = co_await (*stream)->read_some(asio::buffer(buf));
    reply.append(buf, r.n);
    if (r.ec == asio::error::eof) break;
    if (!r.ok()) co_return "error: read " + r.ec.message();
  }
  co_return reply;
}

std::string fetch_sync(SshHandler& handler, const std::string& host, std::uint16_t port) {
  boost::asio::io_context ioc;
  return runtime::sync_wait(ioc, fetch(handler, host, port));
}

bool served(const std::string& reply) { return reply.find("hello from nginx") != std::string::npos; }

struct Peers {
  std::string why;
  std::optional<Sshd> sshd;
  std::optional<t::Nginx> nginx;
  explicit Peers(const SshdOptions& options)
      : sshd(Sshd::start(options, why)), nginx(sshd ? t::Nginx::start() : std::nullopt) {
    if (sshd && !nginx) why = "nginx is not installed";
  }
  bool ready() const { return sshd && nginx; }
};

struct Keys {
  std::optional<testing::KeyPair> ed25519, ed25519_locked, ecdsa, ecdsa_locked, rsa;
  Keys()
      : ed25519(testing::generate_key("ed25519", "")),
        ed25519_locked(testing::generate_key("ed25519", "pass phrase")),
        ecdsa(testing::generate_key("ecdsa", "")),
        ecdsa_locked(testing::generate_key("ecdsa", "pass phrase")),
        rsa(testing::generate_key("rsa", "")) {}
  std::string authorized() const {
    return ed25519->public_line + ed25519_locked->public_line + ecdsa->public_line + ecdsa_locked->public_line +
           rsa->public_line;
  }
};

// Trying methods in turn: the kinds of the "trying method:" lines.
std::vector<std::string> attempted(const log::CaptureSink& sink) {
  std::vector<std::string> kinds;
  for (const auto& m : sink.messages()) {
    if (m.starts_with("trying method: ")) kinds.push_back(m.substr(15, m.find(',') - 15));
  }
  return kinds;
}

TEST(SshOutboundPeer, PasswordAndPublicKeysToNginxByNameAndAddress) {
  Keys keys;
  if (!keys.ed25519) GTEST_SKIP() << "ssh-keygen is not installed";
  SshdOptions so;
  so.keyboard_interactive = false;
  so.authorized_keys = keys.authorized();
  Peers peers(so);
  if (!peers.ready()) GTEST_SKIP() << peers.why;
  const auto nginx = peers.nginx->port;

  auto o = options_for(peers.sshd->port);
  o.password = "s3cret";
  SshHandler by_password(o);
  EXPECT_TRUE(served(fetch_sync(by_password, "127.0.0.1", nginx)));
  EXPECT_TRUE(served(fetch_sync(by_password, "localhost", nginx)));
  // Nothing listens there: the server refuses the channel.
  EXPECT_TRUE(fetch_sync(by_password, "127.0.0.1", t::free_port()).starts_with("error: ")) ;

  o.password = "wrong";
  SshHandler wrong(o);
  EXPECT_EQ(fetch_sync(wrong, "127.0.0.1", nginx), "error: ssh auth failed");

  // Our transport signs with ed25519 and ECDSA keys; an RSA key goes
  // through libssh.
  struct KeyCase {
    const char* label;
    const testing::KeyPair& key;
    std::optional<std::string> passphrase;
    const char* path;
  } key_cases[] = {{"ed25519", *keys.ed25519, std::nullopt, "through the own transport"},
                   {"ed25519 locked", *keys.ed25519_locked, "pass phrase", "through the own transport"},
                   {"ecdsa", *keys.ecdsa, std::nullopt, "through the own transport"},
                   {"ecdsa locked", *keys.ecdsa_locked, "pass phrase", "through the own transport"},
                   {"rsa", *keys.rsa, std::nullopt, "through libssh"}};
  for (const auto& c : key_cases) {
    auto ko = options_for(peers.sshd->port);
    ko.private_key = c.key.private_key;
    ko.private_key_passphrase = c.passphrase;
    SshHandler by_key(ko);
    log::ScopedCapture capture;
    EXPECT_TRUE(served(fetch_sync(by_key, "127.0.0.1", nginx))) << c.label;
    EXPECT_TRUE(capture.sink().contains(c.path)) << c.label;
  }

  // A locked key without its passphrase is left out; the password still runs.
  auto mixed = options_for(peers.sshd->port);
  mixed.private_key = keys.ecdsa_locked->private_key;
  mixed.password = "s3cret";
  SshHandler fallback(mixed);
  {
    log::ScopedCapture capture;
    EXPECT_TRUE(served(fetch_sync(fallback, "127.0.0.1", nginx)));
    EXPECT_TRUE(capture.sink().has("load private key failed: SSH private-key passphrase missing"));
  }

  // The server lists publickey before password: a key it does not know is
  // tried first, then the password.
  auto stranger = testing::generate_key("ed25519", "");
  ASSERT_TRUE(stranger);
  mixed.private_key = stranger->private_key;
  SshHandler in_order(mixed);
  log::ScopedCapture capture;
  EXPECT_TRUE(served(fetch_sync(in_order, "127.0.0.1", nginx)));
  EXPECT_EQ(attempted(capture.sink()), (std::vector<std::string>{"none", "publickey", "password"}));
}

// One handler serving sessions from every connection loop of the host: each
// session has an SSH connection of its own on its loop; the key is loaded
// once for all of them.
TEST(SshOutboundPeer, SessionsFromSeveralConnectionLoops) {
  Keys keys;
  if (!keys.ed25519) GTEST_SKIP() << "ssh-keygen is not installed";
  SshdOptions so;
  so.keyboard_interactive = false;
  so.authorized_keys = keys.authorized();
  Peers peers(so);
  if (!peers.ready()) GTEST_SKIP() << peers.why;
  auto o = options_for(peers.sshd->port);
  o.private_key = keys.ed25519_locked->private_key;
  o.private_key_passphrase = "pass phrase";
  auto handler = std::make_shared<SshHandler>(o);
  boost::asio::io_context engine;
  const session::SocketAddr site(boost::asio::ip::address_v4::loopback(), peers.nginx->port);
  // 8 at once: sshd drops some handshakes beyond its 10 unauthenticated ones.
  auto trips = t::round_trips_from_connection_loops(engine, handler, site, 4, 2,
                                                    t::http_get_exchange("hello from nginx"));
  EXPECT_EQ(trips.good, 8);
  EXPECT_EQ(trips.loops, 4u);
}

TEST(SshOutboundPeer, AServerThatTakesNoneGetsNothingElse) {
  SshdOptions so;
  so.password = "";
  so.permit_empty_passwords = true;
  Peers peers(so);
  if (!peers.ready()) GTEST_SKIP() << peers.why;
  auto o = options_for(peers.sshd->port);
  o.password = "unused";
  SshHandler handler(o);
  log::ScopedCapture capture;
  EXPECT_TRUE(served(fetch_sync(handler, "127.0.0.1", peers.nginx->port)));
  EXPECT_EQ(attempted(capture.sink()), std::vector<std::string>{"none"});
}

TEST(SshOutboundPeer, KeyboardInteractiveThroughPam) {
  SshdOptions so;
  so.password_method = false;
  so.public_key = false;
  Peers peers(so);
  if (!peers.ready()) GTEST_SKIP() << peers.why;
  auto o = options_for(peers.sshd->port);
  o.password = "s3cret";
  SshHandler good(o);
  const auto reply = fetch_sync(good, "127.0.0.1", peers.nginx->port);
  EXPECT_TRUE(served(reply)) << reply;
  o.password = "nope";
  SshHandler bad(o);
  EXPECT_EQ(fetch_sync(bad, "127.0.0.1", peers.nginx->port), "error: ssh auth failed");
}

TEST(SshOutboundPeer, KeyboardInteractiveWithVerificationCode) {
  SshdOptions so;
  so.password_method = false;
  so.public_key = false;
  so.totp_secret = kSecretBase32;
  Peers peers(so);
  if (!peers.ready()) GTEST_SKIP() << peers.why;
  auto o = options_for(peers.sshd->port);
  o.password = "s3cret";
  SshHandler without_code(o);
  EXPECT_EQ(fetch_sync(without_code, "127.0.0.1", peers.nginx->port), "error: ssh auth failed");
  o.totp = totp_of(kSecretBase32);
  SshHandler with_code(o);
  EXPECT_TRUE(served(fetch_sync(with_code, "127.0.0.1", peers.nginx->port)));
}

// Megabytes both ways through one channel: the server's window runs out on
// the way up and ours on the way down. Through read_some and write_some, or
// (`lend`) through the lending calls a relay uses. Empty when both arrived
// whole, else what went wrong.
asio::awaitable<IoResult> send_all(ProxyStream& stream, std::string_view bytes, bool lend) {
  if (!lend) co_return co_await write_all(stream, asio::buffer(bytes.data(), bytes.size()));
  for (std::size_t at = 0; at < bytes.size();) {
    auto room = co_await stream.write_lent();
    if (room.ec) co_return IoResult{room.ec, at};
    const auto n = std::min(room.bytes.size(), bytes.size() - at);
    std::memcpy(room.bytes.data(), bytes.data() + at, n);
    stream.commit_write(n);
    at += n;
    if (auto ec = co_await stream.flush(); ec) co_return IoResult{ec, at};
  }
  co_return IoResult{{}, bytes.size()};
}

asio::awaitable<IoResult> receive_some(ProxyStream& stream, std::string& into, std::vector<char>& buf, bool lend) {
  if (!lend) {
    auto r = co_await stream.read_some(asio::buffer(buf));
    into.append(buf.data(), r.n);
    co_return r;
  }
  std::array<std::span<const std::uint8_t>, 8> runs;
  auto lent = co_await stream.read_lent(runs);
  std::size_t n = 0;
  for (std::size_t i = 0; i < lent.count; ++i) {
    into.append(reinterpret_cast<const char*>(runs[i].data()), runs[i].size());
    n += runs[i].size();
  }
  // Half first: what stays lent comes back with the next call.
  stream.release_read(n / 2);
  if (n / 2 > 0) {
    lent = co_await stream.read_lent(runs);
    into.resize(into.size() - (n - n / 2));
    if (lent.ec) co_return IoResult{lent.ec, 0};
    std::size_t again = 0;
    for (std::size_t i = 0; i < lent.count && again < n - n / 2; ++i) {
      const auto take = std::min(runs[i].size(), n - n / 2 - again);
      into.append(reinterpret_cast<const char*>(runs[i].data()), take);
      again += take;
    }
  }
  stream.release_read(n - n / 2);
  co_return IoResult{lent.ec, n};
}

std::string bulk_both_ways(SshHandler& handler, Peers& peers, bool lend = false) {
  std::string blob(8 << 20, '\0');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 13);
  peers.nginx->dir.write("www/blob", blob);
  auto transfer = [&](std::string request) -> asio::awaitable<std::string> {
    session::Session s;
    s.destination = session::SocksAddr::try_from_host_port("127.0.0.1", peers.nginx->port).value();
    auto stream = co_await handler.connect_stream(s, t::SystemResolver::shared());
    if (!stream.ok()) co_return "error: " + stream.error().display();
    if (lend && !(*stream)->lends_memory()) co_return "error: the stream lends nothing";
    auto w = co_await send_all(**stream, request, lend);
    if (!w.ok()) co_return "error: write " + w.ec.message();
    std::string reply;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto r = co_await receive_some(**stream, reply, buf, lend);
      if (r.ec == asio::error::eof) break;
      if (!r.ok()) co_return "error: read " + r.ec.message();
    }
    co_return reply;
  };
  boost::asio::io_context ioc;
  const auto down = runtime::sync_wait(ioc, transfer("GET /blob HTTP/1.0\r\n\r\n"));
  const auto body_at = down.find("\r\n\r\n");
  if (body_at == std::string::npos) return "download: " + down.substr(0, 200);
  if (down.compare(body_at + 4, std::string::npos, blob) != 0) return "download of " + std::to_string(down.size());
  const auto up = runtime::sync_wait(
      ioc, transfer("POST /echo HTTP/1.0\r\nContent-Length: " + std::to_string(blob.size()) + "\r\n\r\n" + blob));
  if (up.find("method=POST") == std::string::npos) return "upload: " + up.substr(0, 200);
  return "";
}

TEST(SshOutboundPeer, BulkBothWays) {
  Peers peers(SshdOptions{});
  if (!peers.ready()) GTEST_SKIP() << peers.why;
  auto o = options_for(peers.sshd->port);
  o.password = "s3cret";
  SshHandler handler(o);
  EXPECT_EQ(bulk_both_ways(handler, peers), "");
}

// Each cipher of our transport, new keys in the middle of a transfer (the
// server's or ours), and a server whose ciphers it does not speak, which
// libssh then serves.
TEST(SshOutboundPeer, CiphersRekeysAndTheLibsshFallback) {
  struct Case {
    const char* label;
    std::optional<std::string> ciphers;
    std::optional<std::string> rekey_limit;
    std::uint64_t our_rekey_bytes;
    const char* path;
    bool rekeyed;
  } cases[] = {
      {"chacha20-poly1305", "chacha20-poly1305@openssh.com", std::nullopt, 1ull << 30, "own transport", false},
      {"aes128-gcm", "aes128-gcm@openssh.com", std::nullopt, 1ull << 30, "own transport", false},
      {"aes256-gcm", "aes256-gcm@openssh.com", std::nullopt, 1ull << 30, "own transport", false},
      {"server rekeys every MiB", std::nullopt, "1M", 1ull << 30, "own transport", true},
      {"we rekey every MiB", "aes128-gcm@openssh.com", std::nullopt, 1ull << 20, "own transport", true},
      {"only aes128-ctr", "aes128-ctr", std::nullopt, 1ull << 30, "libssh", false},
  };
  for (const auto& c : cases) {
    SshdOptions so;
    so.ciphers = c.ciphers;
    so.rekey_limit = c.rekey_limit;
    Peers peers(so);
    if (!peers.ready()) GTEST_SKIP() << peers.why;
    auto o = options_for(peers.sshd->port);
    o.password = "s3cret";
    SshHandler::Tuning tuning;
    tuning.rekey_bytes = c.our_rekey_bytes;
    SshHandler handler(o, tuning);
    log::ScopedCapture capture;
    const bool libssh = std::string_view(c.path) == "libssh";
    // The own transport the relay's way, lending in place; libssh's
    // stream lends nothing.
    EXPECT_EQ(bulk_both_ways(handler, peers, !libssh), "") << c.label;
    EXPECT_EQ(capture.sink().contains("through libssh"), libssh) << c.label;
    EXPECT_EQ(capture.sink().contains("through the own transport"), !libssh) << c.label;
    EXPECT_EQ(capture.sink().contains("ssh key exchange 2 done"), c.rekeyed) << c.label;
  }
}

// A server that answers with scripted bytes: every one is refused with its
// reason, before any authentication, and nothing falls back to libssh.
TEST(SshOutboundPeer, BadServerBytesAreErrorsWithTheirReason) {
  struct Case {
    std::string sent;
    std::string error;
  } cases[] = {
      {"SSH-1.5-old\r\n", "error: ssh server speaks an unsupported protocol version: SSH-1.5-old"},
      {"banner line\r\nSSH-2.0-x\r\n", "error: ssh server closed the connection"},
      {"SSH-2.0-x\r\n" + std::string("\xff\xff\xff\xff\x00", 5),
       "error: ssh server sent a packet of invalid length 4294967295"},
      {"SSH-2.0-x\r\n" + std::string("\x00\x00\x00\x0c\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16),
       "error: ssh server sent a packet with invalid padding 2"},
      {"SSH-2.0-x\r\n" + std::string("\x00\x00\x00\x0c\x0a\x14\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16),
       "error: ssh server sent a malformed KEXINIT"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context ioc;
    ip::tcp::acceptor acceptor(ioc, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    auto serve = [&]() -> asio::awaitable<void> {
      auto [ec, peer] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await asio::async_write(peer, asio::buffer(c.sent), asio::as_tuple(asio::use_awaitable));
      peer.shutdown(ip::tcp::socket::shutdown_send);
      char sink[4096];
      for (;;) {
        auto [rec, n] = co_await peer.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (rec) break;
      }
    };
    asio::co_spawn(ioc, serve(), asio::detached);
    auto o = options_for(acceptor.local_endpoint().port());
    o.password = "s3cret";
    SshHandler handler(o);
    log::ScopedCapture capture;
    EXPECT_EQ(runtime::sync_wait(ioc, fetch(handler, "127.0.0.1", 80)), c.error);
    EXPECT_FALSE(capture.sink().contains("through libssh")) << c.error;
  }
}

std::string without_comment(const std::string& line) {
  const auto second_space = line.find(' ', line.find(' ') + 1);
  return line.substr(0, second_space);
}

TEST(SshOutboundPeer, HostKeyPinning) {
  Peers peers(SshdOptions{});
  if (!peers.ready()) GTEST_SKIP() << peers.why;
  const auto& ed = peers.sshd->ed25519_pub;
  const auto& ec = peers.sshd->ecdsa_pub;
  const std::string unknown = "error: ssh server host key is unknown: it matches none of the pinned host keys";
  using Algorithms = std::optional<std::vector<HostKeyAlgorithm>>;
  const Algorithms ecdsa_only = std::vector<HostKeyAlgorithm>{HostKeyAlgorithm::EcdsaP256};
  struct Case {
    const char* label;
    std::optional<std::vector<std::string>> pins;
    Algorithms algorithms;
    bool accepted;
  } cases[] = {
      {"nothing pinned", std::nullopt, std::nullopt, true},
      {"with its comment", std::vector<std::string>{ed}, std::nullopt, true},
      {"without a comment", std::vector<std::string>{without_comment(ed)}, std::nullopt, true},
      {"among others", std::vector<std::string>{"garbage", without_comment(ec), ed}, std::nullopt, true},
      {"another key", std::vector<std::string>{ec}, std::nullopt, false},
      {"nothing parses", std::vector<std::string>{"ssh-ed25519 !!!", "hello"}, std::nullopt, false},
      {"ecdsa asked for", std::vector<std::string>{ec}, ecdsa_only, true},
      {"ecdsa asked, ed25519 pinned", std::vector<std::string>{ed}, ecdsa_only, false},
  };
  for (bool own : {true, false}) {
    for (const auto& c : cases) {
      auto o = options_for(peers.sshd->port);
      o.password = "s3cret";
      o.host_key = c.pins;
      o.host_key_algorithms = c.algorithms;
      SshHandler::Tuning tuning;
      tuning.own_transport = own;
      SshHandler handler(o, tuning);
      const auto reply = fetch_sync(handler, "127.0.0.1", peers.nginx->port);
      if (c.accepted) EXPECT_TRUE(served(reply)) << c.label << (own ? "" : " (libssh)") << ": " << reply;
      else EXPECT_EQ(reply, unknown) << c.label << (own ? "" : " (libssh)");
    }
  }
}

// A TCP relay in front of sshd that counts its connections and can turn
// into a black hole (takes bytes in both directions, passes none on).
struct Relay {
  std::shared_ptr<ip::tcp::acceptor> acceptor;
  std::uint16_t target = 0;
  int accepted = 0;
  std::uint64_t server_reads = 0;
  bool black_hole = false;

  static asio::awaitable<void> pump(Relay& r, std::shared_ptr<ip::tcp::socket> from,
                                    std::shared_ptr<ip::tcp::socket> to, bool from_server) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      if (from_server) ++r.server_reads;
      if (r.black_hole) continue;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(ip::tcp::socket::shutdown_send, ignored);
  }

  static asio::awaitable<void> serve(Relay& r) {
    for (;;) {
      auto [ec, client] = co_await r.acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++r.accepted;
      auto server = std::make_shared<ip::tcp::socket>(r.acceptor->get_executor());
      auto [cec] = co_await server->async_connect({ip::address_v4::loopback(), r.target},
                                                  asio::as_tuple(asio::use_awaitable));
      if (cec) continue;
      auto c = std::make_shared<ip::tcp::socket>(std::move(client));
      asio::co_spawn(r.acceptor->get_executor(), pump(r, c, server, false), asio::detached);
      asio::co_spawn(r.acceptor->get_executor(), pump(r, server, c, true), asio::detached);
    }
  }
};

// Polls `done` every few milliseconds for at most five seconds.
template <typename Done>
asio::awaitable<bool> eventually(Done done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 500 && !done(); ++i) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return done();
}

TEST(SshOutboundPeer, KeepAlivesAnsweredKeepTheStreamUnansweredEndIt) {
  Peers peers(SshdOptions{});
  if (!peers.ready()) GTEST_SKIP() << peers.why;
  boost::asio::io_context ioc;
  Relay relay;
  relay.acceptor = std::make_shared<ip::tcp::acceptor>(ioc, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  relay.target = peers.sshd->port;
  asio::co_spawn(ioc, Relay::serve(relay), asio::detached);
  auto o = options_for(relay.acceptor->local_endpoint().port());
  o.password = "s3cret";
  SshHandler handler(o, std::chrono::milliseconds(20));
  const auto nginx = peers.nginx->port;

  auto run = [&]() -> asio::awaitable<void> {
    session::Session s;
    s.destination = session::SocksAddr::try_from_host_port("127.0.0.1", nginx).value();
    auto idle = co_await handler.connect_stream(s, t::SystemResolver::shared());
    EXPECT_TRUE(idle.ok());
    if (!idle.ok()) co_return;
    // Quiet for several intervals: only keep-alive replies come back, and
    // the stream still carries a request afterwards.
    const auto before = relay.server_reads;
    auto replies = [&] { return relay.server_reads >= before + 5; };
    EXPECT_TRUE(co_await eventually(replies));
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    auto w = co_await write_all(**idle, asio::buffer(request));
    EXPECT_TRUE(w.ok());
    std::string reply;
    char buf[4096];
    for (;;) {
      auto r = co_await (*idle)->read_some(asio::buffer(buf));
      reply.append(buf, r.n);
      if (!r.ok()) break;
    }
    EXPECT_TRUE(served(reply)) << reply;

    // A second stream is a second SSH connection; once the server falls
    // silent its reader fails.
    auto second = co_await handler.connect_stream(s, t::SystemResolver::shared());
    EXPECT_TRUE(second.ok());
    if (!second.ok()) co_return;
    EXPECT_EQ(relay.accepted, 2);
    relay.black_hole = true;
    auto guard = std::make_shared<asio::steady_timer>(ioc, std::chrono::seconds(5));
    auto* stream = second->get();
    guard->async_wait([stream](boost::system::error_code ec) {
      if (!ec) stream->cancel();
    });
    auto r = co_await (*second)->read_some(asio::buffer(buf));
    guard->cancel();
    EXPECT_EQ(r.ec, asio::error::timed_out) << r.ec.message();
  };
  runtime::sync_wait(ioc, run());
}

}  // namespace
}  // namespace skarn::proxy::ssh

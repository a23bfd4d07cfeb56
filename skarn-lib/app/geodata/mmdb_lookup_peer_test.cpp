// Country and ASN lookups checked against libmaxminddb's own command-line
// reader, mmdblookup, on a table written by MaxMind's Perl writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "skarn-lib/app/geodata/mmdb.h"
#include "skarn-lib/app/geodata/mmdb_fixture.h"

namespace skarn::mmdb {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::address;

const std::vector<testing::Network> kNetworks = {
    {"1.2.3.0/24", "CN", nullptr, 0},
    {"5.6.0.0/16", "", nullptr, 0},  // a country without a code
    {"8.8.8.0/24", "US", "EXAMPLE-NET", 64500},
    {"9.9.9.0/24", nullptr, nullptr, 64501},  // a number only
    {"10.0.0.0/8", nullptr, "TEN-ORG", 0},
    {"100.64.0.0/10", "JP", "CGN-ORG", 64502},
    {"192.0.2.128/25", "DE", nullptr, 0},
    {"203.0.113.0/24", nullptr, "DOC-NET", 64503},
    {"2001:db8::/32", "FR", nullptr, 0},
    {"2001:db8:1::/48", "IT", "SIX-ORG", 64504},  // more specific, inside the /32
    {"2400:cb00::/32", nullptr, "CB-ORG", 64505},
    {"fd00::/8", "", "ULA-ORG", 0},
};

using U128 = unsigned __int128;

U128 to_u128(const address& a) {
  auto bytes = a.is_v4() ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()).to_bytes()
                         : a.to_v6().to_bytes();
  U128 v = 0;
  for (uint8_t b : bytes) v = v << 8 | b;
  return v;
}

address from_u128(U128 v, bool v4) {
  if (v4) return boost::asio::ip::address_v4(static_cast<uint32_t>(v));
  boost::asio::ip::address_v6::bytes_type bytes;
  for (int i = 15; i >= 0; --i, v >>= 8) bytes[i] = static_cast<uint8_t>(v);
  return boost::asio::ip::address_v6(bytes);
}

// First, middle, last and the address after the last of every network,
// and two outside them all.
std::vector<address> probe_addresses() {
  std::vector<address> out;
  for (const testing::Network& n : kNetworks) {
    std::string text = n.network;
    size_t slash = text.find('/');
    address base = boost::asio::ip::make_address(text.substr(0, slash));
    unsigned prefix = std::stoul(text.substr(slash + 1));
    bool v4 = base.is_v4();
    unsigned host_bits = (v4 ? 32 : 128) - prefix;
    U128 first = to_u128(base);
    if (v4) first &= 0xffffffff;
    U128 size = U128{1} << host_bits;
    for (U128 v : {first, first + size / 2 + 3, first + size - 1, first + size}) out.push_back(from_u128(v, v4));
  }
  out.push_back(boost::asio::ip::make_address("255.255.255.254"));
  out.push_back(boost::asio::ip::make_address("::2"));
  return out;
}

// mmdblookup's answer for one address: its exit status and the record it
// printed.
struct Peer {
  int status = -1;
  std::string out;
};

// Runs mmdblookup for every address in one shell; each answer is followed
// by a line "@@ <status>".
std::vector<Peer> mmdblookup_all(const fs::path& db, const std::vector<address>& ips) {
  std::string script;
  for (const address& ip : ips) {
    script += "mmdblookup --file '" + db.string() + "' --ip " + ip.to_string() + " 2>&1; echo \"@@ $?\"\n";
  }
  fs::path file = db.string() + ".sh";
  std::ofstream(file) << script;
  std::string cmd = "sh '" + file.string() + "'";
  std::string all;
  if (FILE* pipe = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) all.append(buf, n);
    pclose(pipe);
  }
  fs::remove(file);
  std::vector<Peer> peers;
  size_t from = 0;
  for (size_t at; (at = all.find("@@ ", from)) != std::string::npos;) {
    size_t eol = all.find('\n', at);
    peers.push_back({std::stoi(all.substr(at + 3, eol - at - 3)), all.substr(from, at - from)});
    from = eol == std::string::npos ? all.size() : eol + 1;
  }
  return peers;
}

constexpr int kFound = 0, kNoEntry = 6;

// The text of the first "..." after a key of the printed record, or nothing
// when the record has no such key.
std::optional<std::string> text_after(const std::string& record, const std::string& key) {
  size_t at = record.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nullopt;
  size_t open = record.find('"', at + key.size() + 3);
  size_t close = record.find('"', open + 1);
  if (open == std::string::npos || close == std::string::npos) return "?";
  return record.substr(open + 1, close - open - 1);
}

// What our lookups must answer, read off mmdblookup: a value, or the error.
std::string expected_country(const Peer& peer) {
  if (peer.status == kNoEntry) return "error: country not found";
  EXPECT_EQ(peer.status, kFound) << peer.out;
  if (peer.out.find("\"country\":") == std::string::npos) return "error: country not found";
  return text_after(peer.out, "iso_code").value_or("");
}

std::string expected_asn(const Peer& peer) {
  if (peer.status == kNoEntry) return "error: asn not found";
  EXPECT_EQ(peer.status, kFound) << peer.out;
  return text_after(peer.out, "autonomous_system_organization").value_or("");
}

std::string answer(const Result<std::string>& r) { return r.ok() ? *r : "error: " + r.error().display(); }

TEST(MmdbLookupPeer, CountryAndAsnAgreeWithMmdblookup) {
  if (!testing::writer_available()) GTEST_SKIP() << "MaxMind DB writer (libmaxmind-db-writer-perl) not installed";
  if (std::system("command -v mmdblookup >/dev/null") != 0) GTEST_SKIP() << "mmdblookup (mmdb-bin) not installed";
  fs::path db = fs::temp_directory_path() / ("skarn_mmdb_table_" + std::to_string(std::random_device{}()));
  ASSERT_TRUE(testing::write_table(db, kNetworks));
  auto opened = open(db);
  ASSERT_TRUE(opened.ok()) << opened.error().display();

  std::vector<address> probes = probe_addresses();
  ASSERT_EQ(probes.size(), 50u);
  std::vector<Peer> peers = mmdblookup_all(db, probes);
  ASSERT_EQ(peers.size(), probes.size());
  int found_country = 0, found_asn = 0;
  for (size_t i = 0; i < probes.size(); ++i) {
    std::string country = expected_country(peers[i]);
    std::string asn = expected_asn(peers[i]);
    EXPECT_EQ(answer((*opened)->lookup_country(probes[i])), country) << probes[i].to_string();
    EXPECT_EQ(answer((*opened)->lookup_asn(probes[i])), asn) << probes[i].to_string();
    found_country += !country.starts_with("error") && !country.empty();
    found_asn += !asn.starts_with("error") && !asn.empty();
  }
  // The probes reach codes and organisations, not only misses.
  EXPECT_GE(found_country, 15);
  EXPECT_GE(found_asn, 15);
  fs::remove(db);
}

}  // namespace
}  // namespace skarn::mmdb

#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Test support: writes small MaxMind DB files with the Perl writer
// (libmaxmind-db-writer-perl). Country: 1.2.3.0/24 is "CN", 10.0.0.0/8 has
// a record without a country. ASN: 8.8.8.0/24 is organisation "EXAMPLE-NET"
// (AS 64500), 9.9.9.0/24 has only a number.
namespace skarn::mmdb::testing {

inline bool writer_available() {
  return std::system("perl -MMaxMind::DB::Writer::Tree -e 1 >/dev/null 2>&1") == 0;
}

inline bool write_fixture(const std::filesystem::path& out, bool asn) {
  std::filesystem::path script = out.string() + ".pl";
  {
    std::ofstream s(script);
    s << R"PL(use strict; use MaxMind::DB::Writer::Tree;
my %types = (country => 'map', iso_code => 'utf8_string', continent => 'map', code => 'utf8_string',
             autonomous_system_organization => 'utf8_string', autonomous_system_number => 'uint32');
my $tree = MaxMind::DB::Writer::Tree->new(ip_version => 6, record_size => 24,
  database_type => $ARGV[1] ? 'Test-ASN' : 'Test-Country', languages => ['en'],
  description => { en => 'skarn test' }, map_key_type_callback => sub { $types{ $_[0] } });
if ($ARGV[1]) {
  $tree->insert_network('8.8.8.0/24', { autonomous_system_organization => 'EXAMPLE-NET', autonomous_system_number => 64500 });
  $tree->insert_network('9.9.9.0/24', { autonomous_system_number => 64501 });
} else {
  $tree->insert_network('1.2.3.0/24', { country => { iso_code => 'CN' } });
  $tree->insert_network('10.0.0.0/8', { continent => { code => 'AS' } });
}
open my $fh, '>:raw', $ARGV[0] or die; $tree->write_tree($fh); close $fh;
)PL";
  }
  std::string cmd = "perl '" + script.string() + "' '" + out.string() + "' " + (asn ? "1" : "0");
  bool ok = std::system(cmd.c_str()) == 0;
  std::filesystem::remove(script);
  return ok;
}

// One network of a table fixture: a null `iso` leaves the country out, an
// empty one writes a country without a code; a null `org` leaves the
// organisation out and `asn` 0 the number.
struct Network {
  const char* network;
  const char* iso;
  const char* org;
  unsigned asn;
};

// Writes an IPv6 database (IPv4 networks under ::/96) holding the networks,
// reserved ranges included.
inline bool write_table(const std::filesystem::path& out, const std::vector<Network>& networks) {
  std::filesystem::path script = out.string() + ".pl";
  {
    std::ofstream s(script);
    s << R"PL(use strict; use MaxMind::DB::Writer::Tree;
my %types = (country => 'map', iso_code => 'utf8_string',
             autonomous_system_organization => 'utf8_string', autonomous_system_number => 'uint32');
my $tree = MaxMind::DB::Writer::Tree->new(ip_version => 6, record_size => 28, database_type => 'Test-Table',
  languages => ['en'], description => { en => 'skarn test' }, remove_reserved_networks => 0,
  map_key_type_callback => sub { $types{ $_[0] } });
)PL";
    for (const Network& n : networks) {
      s << "$tree->insert_network('" << n.network << "', {";
      if (n.iso) s << " country => {" << (*n.iso ? std::string(" iso_code => '") + n.iso + "'" : "") << " },";
      if (n.org) s << " autonomous_system_organization => '" << n.org << "',";
      if (n.asn) s << " autonomous_system_number => " << n.asn << ",";
      s << " });\n";
    }
    s << "open my $fh, '>:raw', $ARGV[0] or die; $tree->write_tree($fh); close $fh;\n";
  }
  std::string cmd = "perl '" + script.string() + "' '" + out.string() + "'";
  bool ok = std::system(cmd.c_str()) == 0;
  std::filesystem::remove(script);
  return ok;
}

}  // namespace skarn::mmdb::testing

#include <malloc.h>

#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "skarn-cli/chunk_log_lines.h"
#include "skarn-cli/commands.h"
#include "skarn-lib/common/utils/parallel_indexed.h"
#include "skarn-lib/config/config_json.h"
#include "skarn-lib/config/internal/convert.h"
#include "skarn-lib/config/internal/internal_config_json.h"
#include "skarn-lib/config/load_config.h"
#include "skarn-lib/config/proxy/outbound_options.h"
#include "skarn-lib/config/proxy/outbounds_json.h"

namespace skarn::cli {

// Held for the process's life (see check_profile); a global with external
// linkage, so that neither the compiler drops it nor a leak checker takes
// what it points to for lost.
const config::InternalConfig* checked_config_kept_until_exit = nullptr;

namespace {

// A check builds the profile's tree, its records and its text once and
// then ends: memory freed on the way is better kept for what comes next
// than handed back and faulted in afresh, page by page (a quarter of a large
// profile's check went to page faults), and heaps grow in large steps.
void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 16 << 20);
}

int check_profile(const std::string& file, bool outbounds) {
  keep_freed_memory();
  config::ConfigSource source;
  if (file == "-") {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    source = config::ConfigSource::text(std::move(text));
  } else {
    source = config::ConfigSource::file(file);
  }
  auto loaded = config::load_raw_config(std::move(source));
  if (!loaded.ok()) {
    std::cerr << loaded.error().display() << "\n";
    return 1;
  }
  // --outbounds prints each proxy entry's handler options, or the loader's
  // line; the plain check logs those lines as the engine does at start, so
  // an entry the engine would leave out is not passed over in silence.
  std::optional<config::yaml::Node> proxies;
  if (outbounds) proxies = loaded->proxies;
  auto converted = config::convert_raw_config(std::move(loaded).value());
  if (!converted.ok()) {
    std::cerr << converted.error().display() << "\n";
    return 1;
  }
  try {
    if (outbounds) {
      auto json = proxies ? config::outbounds_json(*proxies)
                          : Result<nlohmann::ordered_json>(nlohmann::ordered_json::array());
      if (!json.ok()) {
        std::cerr << json.error().display() << "\n";
        return 1;
      }
      std::cout << json->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
      return 0;
    }
    // The converted configuration keeps each entry's subtree: read them from
    // there rather than from a copy of the whole section.
    std::vector<const config::yaml::Node*> raw;
    raw.reserve(converted->proxies.size());
    for (const auto& [name, entry] : converted->proxies) {
      if (entry.builtin == config::ProxyEntry::Builtin::None) raw.push_back(&entry.raw);
    }
    // Each entry is read and converted on its own: on a few threads, the
    // lines the converters log written afterwards in list order. An entry
    // that does not read is left out (the conversion said why already).
    size_t workers = utils::parallel_workers();
    size_t chunks = utils::chunk_count(raw.size(), workers, 512);
    ChunkLogLines lines(chunks);
    utils::run_indexed(chunks, workers, [&](size_t c) {
      ChunkLogLines::Scope scope(lines, c);
      auto [begin, end] = utils::chunk_range(raw.size(), chunks, c);
      for (size_t i = begin; i < end; ++i) {
        auto entry = config::proxy::read_proxy_entry(*raw[i], config::yaml::Path().key("proxies").index(i));
        // Logs "failed to load <kind> outbound <name>: <error>" when it fails.
        if (entry.ok()) (void)config::proxy::load_outbound_option(std::move(entry).value());
      }
    });
    lines.release();
    std::string text = config::internal_config_text(*converted);
    text += '\n';
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
    // The process ends right after this: freeing the configuration's small
    // blocks one by one took a twentieth of a large profile's check.
    checked_config_kept_until_exit = new config::InternalConfig(std::move(converted).value());
  } catch (const std::exception& e) {  // allocation failures
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

CommandRunner add_check_command(CLI::App& app) {
  auto* sub = app.add_subcommand("check", "read a profile and print it as JSON");
  auto file = std::make_shared<std::string>();
  sub->add_option("-f,--file", *file, "profile file, or - for standard input")->required();
  auto outbounds = std::make_shared<bool>(false);
  sub->add_flag("--outbounds", *outbounds, "print each proxy's handler options instead");
  return [file, outbounds]() { return check_profile(*file, *outbounds); };
}

}  // namespace skarn::cli

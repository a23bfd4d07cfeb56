/*
 * Reads and writes JSON below the application group's root, either plain or sealed under a key.
 * Both readers end in parse, so they agree on the result: an empty optional when there are no
 * bytes, and the error "corrupt" when the bytes are not JSON.
 */
#include "kit/stores/json_file.h"

#include "kit/core/sealed_file.h"

namespace kit {
namespace {

Result<std::optional<nlohmann::json>> parse(std::string_view relative, const std::optional<Bytes>& bytes) {
  if (!bytes) return std::optional<nlohmann::json>{};
  // The last argument turns exceptions off, so bad input comes back as a discarded value that the
  // next line can test.
  auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (json.is_discarded()) return make_error("corrupt", "The file " + std::string(relative) + " is damaged.");
  return std::optional<nlohmann::json>(std::move(json));
}

}  // namespace

Result<std::optional<nlohmann::json>> read_json_file(const AppGroupRoot& root, std::string_view relative) {
  KIT_TRY(auto bytes, root.read_file(relative));
  return parse(relative, bytes);
}

Result<void> write_json_file(const AppGroupRoot& root, std::string_view relative, const nlohmann::json& json) {
  return root.write_file(relative, to_bytes(json.dump(2)));
}

Result<std::optional<nlohmann::json>> read_sealed_json_file(const AppGroupRoot& root, std::string_view relative,
                                                            ByteView key) {
  KIT_TRY(auto bytes, read_sealed_file(root, relative, key));
  return parse(relative, bytes);
}

Result<void> write_sealed_json_file(const AppGroupRoot& root, std::string_view relative, ByteView key,
                                    const nlohmann::json& json) {
  auto text = to_bytes(json.dump());
  auto written = write_sealed_file(root, relative, key, text);
  // Clears this copy of the plain text once it is sealed, and also when the write failed.
  std::fill(text.begin(), text.end(), 0);
  return written;
}

}  // namespace kit

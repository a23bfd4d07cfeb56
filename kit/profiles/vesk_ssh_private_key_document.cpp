#include "kit/profiles/vesk_ssh_private_key_document.h"

#include <cstdint>
#include <optional>

#include "skarn-lib/common/encoding/base64.h"

namespace kit {
namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};

Error key_error(std::string description) { return make_error("invalidPrivateKey", std::move(description)); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The SSH wire format's length-prefixed strings, read front to back.
class WireReader {
 public:
  explicit WireReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

  bool skip(std::size_t count) {
    if (bytes_.size() - at_ < count) return false;
    at_ += count;
    return true;
  }
  std::optional<std::uint32_t> number() {
    if (bytes_.size() - at_ < 4) return std::nullopt;
    const std::uint32_t out = (std::uint32_t{bytes_[at_]} << 24) | (std::uint32_t{bytes_[at_ + 1]} << 16) |
                              (std::uint32_t{bytes_[at_ + 2]} << 8) | std::uint32_t{bytes_[at_ + 3]};
    at_ += 4;
    return out;
  }
  std::optional<std::string> text() {
    const auto length = number();
    if (!length || bytes_.size() - at_ < *length) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(bytes_.data() + at_), *length);
    at_ += *length;
    return out;
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
};

// The block between the armour lines, white space removed.
std::string armoured_body(std::string_view text, std::size_t begin, std::size_t end) {
  std::string out;
  for (char c : text.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') out += c;
  }
  return out;
}

// What to say about a file that holds no OpenSSH private key.
Error not_an_openssh_key(std::string_view text) {
  if (contains(text, "PuTTY-User-Key-File")) {
    return key_error("PuTTY key files cannot be used. Export the key in the OpenSSH format and choose that file.");
  }
  if (contains(text, "-----BEGIN RSA PRIVATE KEY-----") || contains(text, "-----BEGIN EC PRIVATE KEY-----") ||
      contains(text, "-----BEGIN DSA PRIVATE KEY-----") || contains(text, "-----BEGIN PRIVATE KEY-----") ||
      contains(text, "-----BEGIN ENCRYPTED PRIVATE KEY-----")) {
    return key_error(
        "The key is in the PEM format. Convert it to the OpenSSH format with \"ssh-keygen -p -f\" and choose it "
        "again.");
  }
  if (contains(text, "PUBLIC KEY") || text.starts_with("ssh-") || text.starts_with("ecdsa-") ||
      text.starts_with("sk-")) {
    return key_error("The file holds a public key. Choose the private key file, not the one ending in .pub.");
  }
  return key_error("The file is not an OpenSSH private key.");
}

}  // namespace

Result<VeskSSHPrivateKeyDocument::Inspection> VeskSSHPrivateKeyDocument::inspect(std::string_view text) {
  const auto begin = text.find(kBegin);
  const auto end = begin == std::string_view::npos ? begin : text.find(kEnd, begin);
  if (end == std::string_view::npos) return not_an_openssh_key(text);
  auto decoded = skarn::encoding::decode_base64(armoured_body(text, begin, end));
  const Error damaged = key_error("The private key is damaged: its contents cannot be read.");
  if (!decoded.ok()) return damaged;
  const std::vector<std::uint8_t>& bytes = *decoded;
  if (bytes.size() < kMagic.size() ||
      std::string_view(reinterpret_cast<const char*>(bytes.data()), kMagic.size()) != kMagic) {
    return damaged;
  }
  // magic, cipher, KDF name, KDF options, key count, first public key.
  WireReader reader(bytes);
  reader.skip(kMagic.size());
  auto cipher = reader.text();
  auto kdf = reader.text();
  auto kdfOptions = reader.text();
  auto count = reader.number();
  auto publicKey = reader.text();
  if (!cipher || !kdf || !kdfOptions || !count || !publicKey) return damaged;
  if (*count != 1) return key_error("The file holds several keys. Choose a file with one private key.");
  std::vector<std::uint8_t> blob(publicKey->begin(), publicKey->end());
  WireReader keyReader(blob);
  auto keyType = keyReader.text();
  if (!keyType || keyType->empty()) return damaged;
  return Inspection{std::move(*keyType), *cipher != "none"};
}

Result<std::string> VeskSSHPrivateKeyDocument::decode(ByteView data) {
  if (data.size() > kMaximumBytes) return key_error("The file is too large to be a private key.");
  const std::string text = to_string(data);
  KIT_TRY(auto inspection, inspect(text));
  (void)inspection;
  const auto begin = text.find(kBegin);
  const auto end = text.find(kEnd, begin);
  // The body in lines of 70, as ssh-keygen writes it, so the stored text
  // is the same however the file broke its lines.
  const std::string body = armoured_body(text, begin, end);
  std::string out(kBegin);
  out += '\n';
  for (std::size_t at = 0; at < body.size(); at += 70) {
    out += body.substr(at, 70);
    out += '\n';
  }
  out += kEnd;
  out += '\n';
  return out;
}

}  // namespace kit

/*
 * Turns a request to close connections into bytes and back: a four-byte magic, one kind byte from
 * 0 to 4, then the fields of that kind. Encode and decode list the fields in the same order, so a
 * change to one needs the same change in the other. Both hold the total to kMaximumBytes. Encoding
 * reports "invalidCloseRequest", while decoding reports through malformed which part was wrong.
 */
#include "kit/codecs/close_request_codec.h"

#include "kit/core/tagged.h"

namespace kit {
namespace {

constexpr std::string_view kCloseRequestMagic = "QVC1";

Error invalid_close_request(std::string why) { return make_error("invalidCloseRequest", std::move(why)); }

bool put_text(ByteWriter& w, std::string_view text) {
  // The length is counted in bytes, not characters, and has to fit 16 bits: 65535 bytes pass,
  // 65536 do not.
  if (text.size() > 0xFFFF) return false;
  w.text16(text);
  return true;
}

// Text cut short and text that is not valid UTF-8 both come back as none, so callers need one
// check.
std::optional<std::string> get_text(ByteReader& in) {
  auto text = in.text16();
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::optional<ConnectionCloseApp> get_app(ByteReader& in) {
  auto id = get_text(in);
  if (!id) return std::nullopt;
  auto path = get_text(in);
  if (!path) return std::nullopt;
  return ConnectionCloseApp{std::move(*id), std::move(*path)};
}

}  // namespace

Result<Bytes> ConnectionCloseRequestCodec::encode(const ConnectionCloseRequest& request) {
  using R = ConnectionCloseRequest;
  ByteWriter w;
  w.raw(kCloseRequestMagic);
  // Cleared when a text is too long. Writing may go on after that, but the unfinished bytes are
  // dropped at the common check at the end.
  bool fits = true;
  if (std::holds_alternative<R::All>(request.target)) {
    w.u8(0);
  } else if (auto* a = std::get_if<R::Application>(&request.target)) {
    w.u8(1);
    fits = put_text(w, a->app.signingIdentifier) && put_text(w, a->app.executablePath);
  } else if (auto* c = std::get_if<R::Connection>(&request.target)) {
    w.u8(2);
    w.u8(static_cast<std::uint8_t>(c->transport));
    fits = put_text(w, c->destination);
    w.u16(c->destinationPort);
    w.u64(c->startedAtUnixMilliseconds);
  } else if (auto* p = std::get_if<R::Proxy>(&request.target)) {
    if (p->name.empty()) return invalid_close_request("A proxy to close connections of needs a name.");
    w.u8(3);
    fits = put_text(w, p->name);
  } else if (auto* l = std::get_if<R::Applications>(&request.target)) {
    if (l->apps.empty() || l->apps.size() > kMaximumApps) {
      return invalid_close_request("Connections of 1 to 64 applications can be closed at once.");
    }
    w.u8(4);
    w.u16(static_cast<std::uint16_t>(l->apps.size()));
    // Once one text fails, the short circuit keeps the remaining ones from being written.
    for (const auto& app : l->apps) fits = fits && put_text(w, app.signingIdentifier) && put_text(w, app.executablePath);
  }
  if (!fits || w.size() > kMaximumBytes) return invalid_close_request("The close request is too large.");
  return w.take();
}

Result<ConnectionCloseRequest> ConnectionCloseRequestCodec::decode(ByteView bytes) {
  using R = ConnectionCloseRequest;
  // Five bytes are the magic and the kind, the whole of a request for all connections. This
  // minimum is what lets the two reads below be dereferenced unchecked.
  if (bytes.size() < 5 || bytes.size() > kMaximumBytes) return malformed("close request size");
  ByteReader in(bytes);
  if (to_string(*in.take(4)) != kCloseRequestMagic) return malformed("close request magic");
  auto kind = *in.u8();
  R out;
  switch (kind) {
    case 0: out = R::all(); break;
    case 1: {
      auto app = get_app(in);
      if (!app) return malformed("close request application");
      out = {R::Application{std::move(*app)}};
      break;
    }
    case 2: {
      auto network = in.u8();
      // Checked before the cast below, so no other number becomes a transport.
      if (!network || (*network != 1 && *network != 2)) return malformed("close request network");
      auto host = get_text(in);
      auto port = in.u16();
      auto started = in.u64();
      if (!host || !port || !started) return malformed("close request connection");
      out = {R::Connection{static_cast<NetworkTelemetryTransport>(*network), std::move(*host), *port, *started}};
      break;
    }
    case 3: {
      auto name = get_text(in);
      if (!name || name->empty()) return malformed("close request proxy");
      out = R::proxy(std::move(*name));
      break;
    }
    case 4: {
      auto count = in.u16();
      // The same bounds as in encode, tested before the loop so that the count read from the input
      // cannot make the list longer than kMaximumApps.
      if (!count || *count == 0 || *count > kMaximumApps) return malformed("close request application count");
      R::Applications list;
      for (int i = 0; i < *count; ++i) {
        auto app = get_app(in);
        if (!app) return malformed("close request application");
        list.apps.push_back(std::move(*app));
      }
      out = {std::move(list)};
      break;
    }
    default: return malformed("close request kind");
  }
  // Each kind must use up its input exactly; a request for all connections with a sixth byte is
  // refused.
  if (!in.at_end()) return malformed("bytes after the close request");
  return out;
}

}  // namespace kit

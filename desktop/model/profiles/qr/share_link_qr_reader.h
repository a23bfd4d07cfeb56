#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kit/core/bytes.h"

class QImage;

namespace app {

// Reads the QR codes of an image for the share-link import: the text of
// every code that decodes, exactly as stored (line breaks kept), from the
// top of the image down; codes at the same height keep the reader's order.
// Pure functions, safe on any thread.
struct ShareLinkQRReader {
  static std::vector<std::string> payloads(const QImage& image);
  // PNG, JPEG or any format Qt's image readers take; not an image: none.
  static std::vector<std::string> payloadsInImageData(kit::ByteView data);
  static std::vector<std::string> payloadsInImageAt(const std::filesystem::path& file);
};

}  // namespace app

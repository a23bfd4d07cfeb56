/*
 * Finds the QR codes in a picture and returns their texts from top to bottom. A file is read into
 * bytes, the bytes are loaded as an image, and the image is decoded, each entry point passing its
 * result to the next. Input that cannot be opened or loaded gives an empty list, the same answer
 * as a picture without codes.
 */
#include "desktop/model/profiles/qr/share_link_qr_reader.h"

#include <QFile>
#include <QImage>

// Results carry their text as UTF-8.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <algorithm>

namespace app {

std::vector<std::string> ShareLinkQRReader::payloads(const QImage& image) {
  if (image.isNull()) return {};
  const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
  // The view only points at the pixels, so `gray` must outlive the decoding. The row length is
  // passed because QImage pads rows to 4 bytes: 65 gray pixels take 68.
  ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                        static_cast<int>(gray.bytesPerLine()));
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  auto results = ZXing::ReadBarcodes(view, hints);
  // The top edge of a code: the highest of its corners.
  const auto top = [](const ZXing::Result& r) {
    const auto& p = r.position();
    return std::min({p.topLeft().y, p.topRight().y, p.bottomLeft().y, p.bottomRight().y});
  };
  // The sort is stable, so codes with equal top edges keep the order in which they were found.
  std::stable_sort(results.begin(), results.end(),
                   [&](const ZXing::Result& a, const ZXing::Result& b) { return top(a) < top(b); });
  std::vector<std::string> out;
  for (const auto& result : results) {
    if (!result.isValid()) continue;
    out.push_back(result.text());
  }
  return out;
}

std::vector<std::string> ShareLinkQRReader::payloadsInImageData(kit::ByteView data) {
  QImage image;
  if (data.empty() ||
      !image.loadFromData(reinterpret_cast<const uchar*>(data.data()), static_cast<int>(data.size())))
    return {};
  return payloads(image);
}

std::vector<std::string> ShareLinkQRReader::payloadsInImageAt(const std::filesystem::path& file) {
  QFile in(QString::fromStdString(file.string()));
  if (!in.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = in.readAll();
  return payloadsInImageData(kit::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                           static_cast<std::size_t>(bytes.size())));
}

}  // namespace app

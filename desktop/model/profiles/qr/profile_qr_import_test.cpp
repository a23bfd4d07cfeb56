/*
 * Draws share links into a QR code and sends the picture through the page model as a chosen file,
 * pasted bytes, a dropped file and a screen scan. The answers arrive in JavaScript functions that
 * store them in global variables, which the test then reads. Decoding runs on a pool, so each
 * successful step first waits for the posted result, then runs the scheduler and only then looks
 * at the globals. The steps share those globals, so their order matters: expected counts alternate
 * or are reset to show that a new answer came.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QUrl>

#include <thread>
#include <QJSEngine>

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include "desktop/model/profiles/custom_rules.h"
#include "desktop/model/profiles/profile_library_model.h"
#include "desktop/model/profiles/profile_test_fixture.h"
#include "desktop/model/profiles/qr/share_link_qr_reader.h"
#include "desktop/model/profiles/routing_resources.h"

namespace app {
namespace {

// A QR code of `text` as a PNG file, drawn with a quiet zone.
std::filesystem::path write_qr_image(const std::filesystem::path& file, const std::string& text) {
  const auto matrix = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setMargin(4).encode(text, 360, 360);
  QImage image(matrix.width(), matrix.height(), QImage::Format_RGB32);
  // Set modules become opaque black and clear ones opaque white, the contrast the reader needs.
  for (int y = 0; y < matrix.height(); ++y)
    for (int x = 0; x < matrix.width(); ++x) image.setPixel(x, y, matrix.get(x, y) ? 0xff000000u : 0xffffffffu);
  image.save(QString::fromStdString(file.string()), "PNG");
  return file;
}

// The share-link sheet's Choose QR Code Image: the chosen image is read on
// the pool, its codes come back as the editor's lines, and the import of
// those lines makes the profile.
TEST(ProfileQRImport, AnImageMadeHereImportsItsLinks) {
  testing::LibraryFixture f;
  // Makes the model and the library, so that f.model can be dereferenced below.
  f.lib();
  CustomRules rules(*f.model, f.lib(), [root = f.group.root] {
    return kit::Result<kit::CustomRuleStore>(kit::CustomRuleStore(root));
  });
  RoutingResources::Inputs resourceInputs{*f.model, [root = f.group.root] {
                                            return kit::Result<kit::RoutingResourceStore>(kit::RoutingResourceStore(root));
                                          }};
  // Store work runs inline, so only the decoding needs a wait for the pool.
  resourceInputs.runsInline = true;
  RoutingResources routing(std::move(resourceInputs));
  // Both links go into one code, separated by a line break. The reader therefore reports one
  // payload with two lines, and importing it gives two nodes.
  const std::string links =
      "vless://7d1b8c52-3a4e-4f0b-9c2d-1e5f6a7b8c9d@vl.test:443?encryption=none&security=tls&fp=chrome#Tokyo\n"
      "hysteria2://pw@hy.test:443?sni=hy.test#Osaka";
  std::optional<std::filesystem::path> chosen = write_qr_image(f.dir.path() / "links.png", links);
  ProfileLibraryModel::Inputs inputs{*f.model, f.lib(), rules, routing};
  // `chosen` is captured by reference, so the test can swap the file between two calls of
  // chooseQRImage.
  inputs.chooseFile = [&chosen](ProfileLibraryModel::FileRequest request,
                                std::function<void(std::optional<std::filesystem::path>)> answer) {
    EXPECT_EQ(request, ProfileLibraryModel::FileRequest::qrImage);
    answer(chosen);
  };
  inputs.readQRCodes = [](const std::filesystem::path& file) { return ShareLinkQRReader::payloadsInImageAt(file); };
  inputs.readQRCodesInData = [](kit::ByteView data) { return ShareLinkQRReader::payloadsInImageData(data); };
  // The screen shows the code image; `captureRefused` plays a session that
  // allows no capture.
  bool captureRefused = false;
  std::thread::id decodedOn;
  // Works in two stages: the outer function takes the picture or refuses, and the function it
  // returns does the decoding later on another thread. The image is captured by value because the
  // local one is gone by then.
  inputs.scanScreen = [&]() -> kit::Result<std::function<std::vector<std::string>()>> {
    if (captureRefused) return kit::make_error("screenCaptureUnavailable", "no capture");
    QImage screen(QString::fromStdString((f.dir.path() / "links.png").string()));
    return std::function<std::vector<std::string>()>([screen, &decodedOn] {
      decodedOn = std::this_thread::get_id();
      return ShareLinkQRReader::payloads(screen);
    });
  };
  ProfileLibraryModel pages(std::move(inputs));

  QJSEngine js;
  // The names are assigned without a declaration, which makes them properties of the global
  // object, where the test can read them.
  const QJSValue read = js.evaluate("(function (text, count) { readText = text; readCount = count })");
  pages.chooseQRImage(read);
  // Waits for the pool to post its result. Running the scheduler without this wait could find
  // nothing to do and leave the globals unset.
  ASSERT_TRUE(f.scheduler.wait_for_posted(std::chrono::seconds(20)));
  f.scheduler.run_until_idle();
  EXPECT_EQ(js.globalObject().property("readCount").toInt(), 1);
  const QString text = js.globalObject().property("readText").toString();
  EXPECT_EQ(text.toStdString(), links);

  pages.importShareLinks(text);
  f.scheduler.run_until_idle();
  ASSERT_EQ(f.lib().profiles().size(), 1u);
  EXPECT_EQ(pages.property("profileMessage").toString(), "Imported 2 nodes.");

  // An image without a code reads as no code.
  QImage blank(64, 64, QImage::Format_RGB32);
  // A new QImage has undefined pixels, so it is filled to be certain that it holds no code.
  blank.fill(Qt::white);
  blank.save(QString::fromStdString((f.dir.path() / "blank.png").string()), "PNG");
  chosen = f.dir.path() / "blank.png";
  pages.chooseQRImage(read);
  ASSERT_TRUE(f.scheduler.wait_for_posted(std::chrono::seconds(20)));
  f.scheduler.run_until_idle();
  // The count was 1 before, so 0 also shows that the callback ran for an image without codes.
  EXPECT_EQ(js.globalObject().property("readCount").toInt(), 0);

  // A pasted image's bytes and a dropped file read the same codes; bytes
  // that are no image read as none.
  const auto readText = [&] { return js.globalObject().property("readText").toString().toStdString(); };
  const auto readCount = [&] { return js.globalObject().property("readCount").toInt(); };
  QFile png(QString::fromStdString((f.dir.path() / "links.png").string()));
  ASSERT_TRUE(png.open(QIODevice::ReadOnly));
  pages.readQRImageData(png.readAll(), read);
  ASSERT_TRUE(f.scheduler.wait_for_posted(std::chrono::seconds(20)));
  f.scheduler.run_until_idle();
  EXPECT_EQ(readCount(), 1);
  EXPECT_EQ(readText(), links);
  // The bytes cannot be loaded as an image; the answer is still delivered, with a count of 0, and
  // not dropped.
  pages.readQRImageData(QByteArray("not an image"), read);
  ASSERT_TRUE(f.scheduler.wait_for_posted(std::chrono::seconds(20)));
  f.scheduler.run_until_idle();
  EXPECT_EQ(readCount(), 0);
  // The count goes from 0 back to 1, which shows that the dropped file was really read.
  pages.readQRImageFile(QUrl::fromLocalFile(QString::fromStdString((f.dir.path() / "links.png").string())), read);
  ASSERT_TRUE(f.scheduler.wait_for_posted(std::chrono::seconds(20)));
  f.scheduler.run_until_idle();
  EXPECT_EQ(readCount(), 1);
  EXPECT_EQ(readText(), links);

  // A screen scan decodes on the pool; a refused capture calls `failed`.
  EXPECT_TRUE(pages.property("canScanScreen").toBool());
  // No answer can have a count of -1, so the value tells a callback that ran from one that did
  // not, even if it found no codes.
  js.globalObject().setProperty("readCount", QJSValue(-1));
  const QJSValue failed = js.evaluate("(function () { scanFailed = true })");
  pages.scanScreenForQRCodes(read, failed);
  ASSERT_TRUE(f.scheduler.wait_for_posted(std::chrono::seconds(20)));
  f.scheduler.run_until_idle();
  EXPECT_EQ(readCount(), 1);
  EXPECT_EQ(readText(), links);
  // The id was stored by the decoding function itself, so it names the thread that did the work.
  EXPECT_NE(decodedOn, std::this_thread::get_id());
  captureRefused = true;
  js.globalObject().setProperty("readCount", QJSValue(-1));
  pages.scanScreenForQRCodes(read, failed);
  // Checked without waiting or running the scheduler: a refused capture reports back before
  // scanScreenForQRCodes returns. The count that is still -1 shows that `read` was not called as
  // well.
  EXPECT_TRUE(js.globalObject().property("scanFailed").toBool());
  EXPECT_EQ(readCount(), -1);
}

}  // namespace
}  // namespace app

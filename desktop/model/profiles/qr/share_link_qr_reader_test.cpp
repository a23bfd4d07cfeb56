#include "desktop/model/profiles/qr/share_link_qr_reader.h"

#include <gtest/gtest.h>

#include <QImage>

#include "kit/core/testing.h"

namespace app {
namespace {

// Three codes: a vless link at the top left, two links in one code a
// little lower at the right, an ss link below.
TEST(ShareLinkQRReader, AFixtureImageDecodesToItsLinksTopDown) {
  const auto payloads = ShareLinkQRReader::payloadsInImageAt(SHARE_LINK_QR_FIXTURE);
  const std::vector<std::string> expected = {
      "vless://0f3e64a1-9b3c-4f1d-8a57-2a9d8a1c5e01@192.0.2.10:443?security=tls&sni=example.com&type=tcp#Tokyo",
      "hy2://pass@192.0.2.20:443#Line1\ntrojan://pw@192.0.2.30:443#Line2",
      "ss://YWVzLTEyOC1nY206cGFzcw@192.0.2.1:8388#Osaka",
  };
  EXPECT_EQ(payloads, expected);
}

TEST(ShareLinkQRReader, WhatIsNoImageYieldsNothing) {
  kit::testing::TempDir dir;
  EXPECT_TRUE(ShareLinkQRReader::payloadsInImageData(kit::to_bytes("not an image")).empty());
  EXPECT_TRUE(ShareLinkQRReader::payloadsInImageAt(dir.path() / "missing.png").empty());
  QImage blank(64, 64, QImage::Format_RGB32);
  blank.fill(Qt::white);
  EXPECT_TRUE(ShareLinkQRReader::payloads(blank).empty());
}

}  // namespace
}  // namespace app

#!/bin/sh
# Installs every build and test dependency of the project from Debian's
# packages. Idempotent: when everything is present it does nothing.
set -eu

BUILD_PACKAGES="
  build-essential cmake ninja-build pkg-config git python3
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev libsodium-dev ca-certificates
  libyaml-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libmaxminddb-dev libarchive-dev libzstd-dev libre2-dev
  libidn2-dev libpsl-dev libprotobuf-dev protobuf-compiler
  libnghttp2-dev libssh-dev libsecret-1-dev libcurl4-openssl-dev zlib1g-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev libgnutls28-dev
  qt6-base-dev libxcb1-dev libxcb-keysyms1-dev libx11-dev
  qt6-declarative-dev qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml-workerscript qml6-module-qtqml-models
  libsystemd-dev libglib2.0-dev
  qt6-svg-dev qml6-module-qttest fonts-dejavu-core
  fonts-noto-cjk fonts-noto-color-emoji
  libzxing-dev libicu-dev
  clang libclang-rt-14-dev lld
"

# Black-box peers used by the tests (run on loopback or in a namespace).
TEST_PACKAGES="
  curl nginx-light dnsmasq-base openssl oathtool socat iperf3
  microsocks dante-server tinyproxy iproute2 nftables knot-dnsutils bind9-dnsutils netcat-openbsd
  libmaxmind-db-writer-perl iputils-ping unbound python3-dnspython python3-cryptography
  gnome-keyring dbus-daemon zstd mmdb-bin python3 ngtcp2-client
  chromium wrk openssh-server libpam-google-authenticator shadowsocks-libev simple-obfs b3sum
  xvfb xauth trayer xdotool
  trojan v2ray python3-websockets python3-h2 python3-grpcio wireguard-go wireguard-tools dnsperf
  libcap2-bin desktop-file-utils
"

want="$BUILD_PACKAGES"
if [ "${1:-}" = "--with-test-peers" ]; then
  want="$want $TEST_PACKAGES"
fi

missing=""
for pkg in $want; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $pkg"
  fi
done

if [ -z "$missing" ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# The two Boost -dev generations conflict; drop the older one first.
if dpkg-query -W -f='${Status}' libboost1.74-dev 2>/dev/null | grep -q "install ok installed"; then
  $SUDO apt-get remove -y -q libboost1.74-dev || true
fi
$SUDO apt-get install -y -q --no-install-recommends $missing

#!/bin/sh
# The Debian package: its control fields, its maintainer scripts and its
# files, owned by root. Given none, it builds one from the build into a
# scratch folder with cpack (what `make deb` does); `make deb` hands it
# the package it built.
#   deb_package_test.sh BUILD_DIR VERSION [PACKAGE.deb]
set -eu
BUILD=$1
VERSION=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/deb-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "deb_package_test: $*" >&2
  exit 1
}
if [ $# -ge 3 ]; then
  deb=$3
else
  # dpkg-shlibdeps reads every library a program needs through objdump and
  # keeps only the symbols and the copy relocations; the sanitized tree's
  # engine libraries (BUILD/lib: in no package, so they give no dependency)
  # carry close to three million relative relocations and seven hundred
  # thousand symbols, and parsing them was nine tenths of the packing (75 s
  # on two cores). This objdump hands it the same lines without those: the
  # package and its Depends come out the same, in about 12 s.
  mkdir "$work/bin"
  engine_libraries="$(cd "$BUILD" && pwd)/lib"
  printf '%s\n' '#!/bin/sh' \
    "real='$(command -v objdump)'" \
    "engine_libraries='$engine_libraries'" \
    'for file; do :; done' \
    'case $file in "$engine_libraries"/*) exec "$real" -w -f -p "$file" ;; esac' \
    '"$real" "$@" | awk '"'"'!($2 ~ /^R_/ && $2 !~ /_COPY$/)'"'" > "$work/bin/objdump"
  chmod +x "$work/bin/objdump"
  (cd "$BUILD" && PATH="$work/bin:$PATH" cpack -G DEB -B "$work/cpack") > "$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
  deb=$(ls "$work/cpack"/corvane_"$VERSION"_*.deb 2> /dev/null | head -1 || true)
fi
[ -f "$deb" ] || fail "no package corvane_${VERSION}_*.deb"
field() { dpkg-deb --field "$deb" "$1"; }

[ "$(field Package)" = corvane ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
# Read from the programs' libraries, and what they cannot show.
for package in libc6 libqt6core6 libqt6quick6 libssl3 libsodium23 libicu72 qml6-module-qtquick-controls \
               qml6-module-qtquick-templates nftables iproute2 libcap2-bin; do
  echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$package" || fail "Depends lacks $package: $depends"
done
# The update install asks for the administrator's password through pkexec.
field Recommends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx pkexec || fail "Recommends lacks pkexec: $(field Recommends)"

dpkg-deb --control "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no executable $script"
  sh -n "$work/control/$script" || fail "$script does not parse"
done
grep -q 'corvane-packet-tunnel cap_net_admin+ep$' "$work/control/postinst" || fail "the postinst grants the tunnel nothing"
grep -q 'corvane-transparent-proxy cap_net_admin,cap_net_bind_service,cap_setgid+ep$' "$work/control/postinst" ||
  fail "the postinst grants the transparent proxy nothing"
grep -q 'kill -TERM' "$work/control/prerm" || fail "the prerm stops no provider"
[ "$(cat "$work/control/conffiles")" = /etc/skarn/config.yaml ] || fail "conffiles: $(cat "$work/control/conffiles")"

# The files: those of the install, every one root's; the programs 0755.
dpkg-deb --contents "$deb" > "$work/contents"
awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' "$work/contents" | LC_ALL=C sort > "$work/files"
for path in /usr/bin/corvane /usr/bin/corvane-model /usr/bin/skarn /usr/libexec/corvane/corvane-packet-tunnel \
            /usr/libexec/corvane/corvane-transparent-proxy /usr/libexec/corvane/corvane-install-provider \
            /usr/share/applications/corvane.desktop /usr/share/icons/hicolor/scalable/apps/corvane.svg \
            /usr/share/icons/hicolor/256x256/apps/corvane.png /usr/share/mime/packages/corvane.xml \
            /usr/lib/systemd/system/skarn.service /usr/share/skarn/tun.conf /etc/skarn/config.yaml \
            /usr/share/doc/corvane/copyright; do
  grep -qx "$path" "$work/files" || fail "the package lacks $path"
done
awk '$2 != "root/root" { print }' "$work/contents" | grep . && fail "files not owned by root/root"
grep -E ' \./usr/libexec/corvane/corvane-(packet-tunnel|transparent-proxy)$' "$work/contents" | grep -qv '^-rwxr-xr-x' &&
  fail "a provider is not 0755"
grep -E ' \./etc/skarn/config\.yaml$' "$work/contents" | grep -q '^-rw-------' || fail "the service's profile is not 0600"
echo "package $(basename "$deb"): $(wc -l < "$work/files") files; Depends: $depends"

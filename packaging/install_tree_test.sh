#!/bin/sh
# `cmake --install` of a build into scratch roots: what lands where under
# the prefix /usr (the package's), the desktop entry and icon, the
# service, `--version` of both programs from the one project version, and
# the installed model command connecting through the provider it finds
# from the installed paths (packet-socket mode: no privilege). A second
# install under /usr/local must name its own paths.
#   install_tree_test.sh BUILD_DIR VERSION
set -eu
BUILD=$1
VERSION=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/install-tree.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "install_tree_test: $*" >&2
  exit 1
}

install_into() {
  DESTDIR="$work/$1" cmake --install "$BUILD" --prefix "$2" > "$work/$1.log" 2>&1 ||
    { cat "$work/$1.log" >&2; fail "cmake --install --prefix $2 failed"; }
}
install_into usr /usr
root="$work/usr"

# Exactly these files, nothing of a dependency's own install rules.
(cd "$root" && find . \( -type f -o -type l \) | sed 's|^\.||' | LC_ALL=C sort) > "$work/files"
cat > "$work/expected" <<'EOF'
/etc/skarn/config.yaml
/usr/bin/corvane
/usr/bin/corvane-model
/usr/bin/skarn
/usr/lib/systemd/system/skarn.service
/usr/libexec/corvane/corvane-install-provider
/usr/libexec/corvane/corvane-packet-tunnel
/usr/libexec/corvane/corvane-transparent-proxy
/usr/share/applications/corvane.desktop
/usr/share/corvane/release.json
/usr/share/doc/corvane/README.md
/usr/share/doc/corvane/copyright
/usr/share/doc/corvane/provider-install.md
/usr/share/icons/hicolor/256x256/apps/corvane.png
/usr/share/icons/hicolor/scalable/apps/corvane.svg
/usr/share/mime/packages/corvane.xml
/usr/share/skarn/tun.conf
EOF
diff -u "$work/expected" "$work/files" || fail "the installed files differ"

mode() { stat -c %a "$root$1"; }
[ "$(mode /etc/skarn/config.yaml)" = 600 ] || fail "the service's profile is not root's alone: $(mode /etc/skarn/config.yaml)"
for program in /usr/bin/corvane /usr/bin/skarn /usr/libexec/corvane/corvane-packet-tunnel \
               /usr/libexec/corvane/corvane-transparent-proxy /usr/libexec/corvane/corvane-install-provider; do
  [ "$(mode "$program")" = 755 ] || fail "$program has mode $(mode "$program")"
done

# One version for both programs; corvane answers without a display.
[ "$(DISPLAY= WAYLAND_DISPLAY= "$root/usr/bin/corvane" --version)" = "corvane $VERSION" ] || fail "corvane --version"
[ "$("$root/usr/bin/skarn" --version)" = "skarn $VERSION" ] || fail "skarn --version"
"$root/usr/bin/skarn" check -f "$root/etc/skarn/config.yaml" > /dev/null || fail "the service's profile does not load"

# The desktop entry starts the installed program and names the icon,
# which is there in both sizes (the PNG header's width and height).
entry="$root/usr/share/applications/corvane.desktop"
grep -qx 'Exec=/usr/bin/corvane %u' "$entry" || fail "the entry does not start /usr/bin/corvane"
grep -qx 'Icon=corvane' "$entry" || fail "the entry names no icon"
grep -qx 'MimeType=x-scheme-handler/corvane;application/x-corvane-archive;' "$entry" || fail "the entry's types"
size=$(od -An -tx1 -j16 -N8 "$root/usr/share/icons/hicolor/256x256/apps/corvane.png" | tr -d ' \n')
[ "$size" = 0000010000000100 ] || fail "the PNG icon is not 256x256 ($size)"
grep -q '<svg' "$root/usr/share/icons/hicolor/scalable/apps/corvane.svg" || fail "the scalable icon is no SVG"
if command -v desktop-file-validate > /dev/null; then
  desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
else
  echo "note: desktop-file-validate is not installed (desktop-file-utils); the entry is not validated"
fi
grep -q 'application/x-corvane-archive' "$root/usr/share/mime/packages/corvane.xml" || fail "the archive type"
grep -q 'OpenSSL' "$root/usr/share/doc/corvane/copyright" || fail "the notices lack the libraries"
# What About shows of an installed build: its channel and when it was made.
grep -Eq '^\{"releaseChannel": "stable", "releaseTimestamp": "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"\}$' \
  "$root/usr/share/corvane/release.json" || fail "the release data: $(cat "$root/usr/share/corvane/release.json")"

# The service: the installed program on the installed profile, reload by
# SIGHUP, no capability of its own; the tun drop-in grants CAP_NET_ADMIN.
unit="$root/usr/lib/systemd/system/skarn.service"
grep -qx 'ExecStart=/usr/bin/skarn run -f /etc/skarn/config.yaml -d /var/lib/skarn' "$unit" || fail "the service's ExecStart"
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit" || fail "the service's ExecReload"
grep -qx 'CapabilityBoundingSet=' "$unit" || fail "the service keeps capabilities"
grep -qx 'AmbientCapabilities=CAP_NET_ADMIN' "$root/usr/share/skarn/tun.conf" || fail "the tun drop-in"
if grep -q '@SKARN_' "$unit" "$entry"; then fail "a path was left unconfigured"; fi

# The installed model command finds the provider beside its install step
# (libexec/corvane) and goes up and down through it.
printf 'rules:\n  - MATCH,DIRECT\n' > "$work/profile.yaml"
out=$(env -u CORVANE_PROVIDER_DIR PATH=/usr/bin:/bin "$root/usr/bin/corvane-model" --profile "$work/profile.yaml" \
        --engine tun --state-dir "$work/state" --packet-socket --end-provider) ||
  { echo "$out" >&2; fail "the installed model command did not connect through the installed provider"; }
got=$(echo "$out" | grep -v '^state disconnecting$')
expected="state disconnected
state connecting
state connected
state disconnected"
[ "$got" = "$expected" ] || { echo "$out" >&2; fail "unexpected transitions"; }

# Another prefix: the configured files follow it.
install_into local /usr/local
grep -qx 'Exec=/usr/local/bin/corvane %u' "$work/local/usr/local/share/applications/corvane.desktop" ||
  fail "the /usr/local entry does not start /usr/local/bin/corvane"
grep -qx 'ExecStart=/usr/local/bin/skarn run -f /usr/local/etc/skarn/config.yaml -d /var/lib/skarn' \
  "$work/local/usr/local/lib/systemd/system/skarn.service" || fail "the /usr/local service's ExecStart"
[ -f "$work/local/usr/local/etc/skarn/config.yaml" ] || fail "no /usr/local/etc/skarn/config.yaml"
echo "install tree: $(wc -l < "$work/files") files, versions $VERSION"

#!/bin/sh
# Both providers as the package leaves them on a user's machine: the
# package's files unpacked into ROOT (never installed, so the machine's own
# packages stay as they are), the postinst's own grant lines applied to the
# unpacked programs, and each provider's namespace test run on them as an
# ordinary user whose process holds nothing but the program's file
# capabilities. Root only (skips, 77, otherwise); by hand or after
# `make deb`, as it needs the Release package.
#   installed_providers_test.sh PACKAGE.deb CTL [ROOT]
# CTL is the channel's control program (the build's corvane-packet-tunnel-ctl);
# ROOT, a fresh folder by default, is left in place when given.
set -u
[ $# -ge 2 ] || { echo "usage: installed_providers_test.sh PACKAGE.deb CTL [ROOT]" >&2; exit 2; }
DEB=$1
CTL=$2
SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
fail() {
  echo "installed_providers_test: $*" >&2
  exit 1
}
[ "$(id -u)" = 0 ] || { echo "skipped: needs root"; exit 77; }
command -v setcap > /dev/null && command -v getcap > /dev/null || { echo "skipped: setcap is not installed"; exit 77; }
[ -f "$DEB" ] || fail "no package $DEB"
[ -x "$CTL" ] || fail "no control program $CTL"
if [ $# -ge 3 ]; then
  ROOT=$3
  rm -rf "$ROOT"
  mkdir -p "$ROOT" || fail "cannot make $ROOT"
else
  ROOT=$(mktemp -d /var/tmp/corvane-installed.XXXXXX) || fail "cannot make a folder"
  trap 'rm -rf "$ROOT"' EXIT
fi
# The ordinary user reaches the programs through every folder on the way.
chmod 0755 "$ROOT"
dpkg-deb -x "$DEB" "$ROOT" || fail "the package does not unpack"
dpkg-deb --control "$DEB" "$ROOT/DEBIAN" || fail "the package has no control files"
libexec="$ROOT/usr/libexec/corvane"

# The postinst's grant function and its grant lines as they are, pointed at
# the unpacked programs (the rest of it, systemd's reload, is the machine's).
grants=$(sed -n '/^grant() {$/,/^}$/p; /^  grant \/usr\/libexec\/corvane\//p' "$ROOT/DEBIAN/postinst" |
  sed "s|^  grant /usr/libexec/corvane/|  grant $libexec/|")
[ "$(printf '%s\n' "$grants" | grep -c "^  grant ")" = 2 ] || fail "the postinst has not two grant lines: $grants"
sh -e -c "$grants" || fail "the postinst's grants failed"
for program in corvane-packet-tunnel corvane-transparent-proxy; do
  echo "$(getcap "$libexec/$program")"
done

# Each namespace test on the unpacked program, with the file capabilities
# alone.
status=0
for test in packet-tunnel:corvane-packet-tunnel transparent-proxy:corvane-transparent-proxy; do
  folder=${test%%:*}
  program=$libexec/${test#*:}
  echo "== $folder/namespace_test.sh $program"
  PROVIDER_CAPABILITIES=file sh "$SOURCE_DIR/$folder/namespace_test.sh" "$program" "$CTL"
  result=$?
  echo "== $folder: status $result"
  [ $result = 0 ] || status=1
done
[ $status = 0 ] || fail "a provider failed from the package"
echo "PASS"

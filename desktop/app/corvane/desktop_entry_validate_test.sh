#!/bin/sh
# Every desktop entry the project ships or writes passes the platform's
# validator (desktop-file-validate): the package's entry, configured as an
# install under /usr would, and the per-user entry a build-tree run writes.
# Skips (77) without the validator (scripts/install-deps.sh --with-test-peers).
#   desktop_entry_validate_test.sh CORVANE TEMPLATE
set -u
corvane="$1"
template="$2"
if ! command -v desktop-file-validate > /dev/null 2>&1; then
  echo "SKIP: desktop-file-validate is not installed (scripts/install-deps.sh --with-test-peers)"
  exit 77
fi
dir=$(mktemp -d)
app=""
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
. "$(dirname "$0")/test_support.sh"
private_home
export QT_QPA_PLATFORM=offscreen

validate() {
  # The validator's hints are advice; only its errors and warnings fail.
  desktop-file-validate --no-hints "$1" > "$dir/validate.log" 2>&1 \
    || { cat "$dir/validate.log" >&2; fail "$2 does not validate"; }
  [ -s "$dir/validate.log" ] && { cat "$dir/validate.log" >&2; fail "$2 has warnings"; }
  return 0
}

mkdir -p "$dir/shipped"
sed 's|@SKARN_BINDIR@|/usr/bin|g' "$template" > "$dir/shipped/corvane.desktop"
validate "$dir/shipped/corvane.desktop" "the package's entry"

"$corvane" --autostart > "$dir/log" 2>&1 &
app=$!
wait_for "stage=desktopEntry installed" || fail "the desktop entry was not installed"
validate "$XDG_DATA_HOME/applications/corvane.desktop" "the per-user entry"
"$corvane" --quit > "$dir/quit.log" 2>&1 || fail "--quit was not taken"
wait "$app"
status=$?
app=""
[ "$status" -eq 0 ] || fail "exit status $status"
echo "the package's and the per-user desktop entries validate"

# Shared by the application's script tests (sourced): a private home with
# its own XDG folders under "$dir", failure with the application's log,
# and bounded polling (20 s unless a caller asks for more) instead of fixed
# sleeps.

# Sets HOME and the XDG folders inside "$dir".
private_home() {
  export HOME="$dir" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/run"
  mkdir -p "$dir/run" && chmod 700 "$dir/run"
  : > "$dir/log"
}

# An application group with privacy consent given and the TUN engine
# chosen, in "$group", and a profile that sends everything DIRECT in
# "$dir/profile.yaml": the app starts ready to connect.
consented_group() {
  group="$XDG_DATA_HOME/corvane/group"
  mkdir -p "$group/Preferences" && chmod 700 "$group"
  printf 'corvane application group\n' > "$group/.corvane-app-group"
  printf '{"privacyConsent.acceptedVersion":1,"Corvane.NetworkEngineMode":"tun"}\n' \
    > "$group/Preferences/com.corvane.desktop.json"
  printf 'rules:\n  - MATCH,DIRECT\n' > "$dir/profile.yaml"
}

fail() {
  echo "FAIL: $1" >&2
  cat "$dir/log" >&2
  exit 1
}

# Polls until a shell condition holds (at most $2 seconds, 20 by default).
wait_until() {
  i=0
  while ! eval "$1"; do
    i=$((i + 1))
    [ $i -gt $((${2:-20} * 10)) ] && return 1
    sleep 0.1
  done
}

# Polls the application's log for a line.
wait_for() {
  wait_until "grep -q \"$1\" \"$dir/log\""
}

# The providers' namespace tests run a provider as the package leaves it on
# a user's machine: an ordinary user (no groups) holding exactly the
# capabilities the package's postinst grants the program, and no others
# (its bounding set too). They are handed over as ambient capabilities,
# which give the process what the file capabilities would and leave it
# traceable, so the sanitizers' leak check still runs at its exit. With
# PROVIDER_CAPABILITIES=file (a program the package's grant was applied to,
# as packaging/installed_providers_test.sh does) the program's own file
# capabilities are all it gets: they must be the package's, and the user
# hands over none. Sourced after scripts/testing/network_namespaces.sh;
# needs SOURCE_DIR. Gives
# $TEST_UID, $AS_USER, package_capabilities, provider_as_user, in_m_user,
# user_folder and no_failed_socket_operation.
command -v setpriv > /dev/null || { echo "skipped: setpriv is not installed"; exit 77; }
# A user id no account has (above the ranges that systems hand out), one
# per test run.
TEST_UID=$((4000000 + ID % 100000))

# The capabilities the package grants the installed program named $1, as
# its postinst writes them (cap_net_admin,cap_setgid+ep): the install
# step's answer, which the postinst is written from.
package_capabilities() {
  sh "$SOURCE_DIR/desktop/model/activation/corvane-install-provider" --capabilities "$1"
}

# A capability list (cap_a,cap_b+ep or cap_b,cap_a=ep) in one order.
capability_set() { printf '%s' "${1%[+=]ep}" | tr ',' '\n' | LC_ALL=C sort | paste -sd, -; }

# The prefix that runs the provider named $1 (the program $2) as the user
# with exactly what the package grants it, unquoted in a simple command (so
# that `$(provider_as_user name "$PROVIDER") "$PROVIDER" ... &` leaves $!
# the provider's pid, as a shell function in the background would not).
provider_as_user() {
  granted=$(package_capabilities "$1")
  case "$granted" in
    *+ep) ;;
    *) echo "FAIL: the package grants $1 no capabilities the test can read ('$granted')" >&2; return 1 ;;
  esac
  if [ "${PROVIDER_CAPABILITIES:-ambient}" = file ]; then
    held=$(getcap "$2" | sed 's/^[^ ]* //')
    case "$held" in
      *=ep) ;;
      *) echo "FAIL: $2 holds no file capabilities ('$held'); the package grants $granted" >&2; return 1 ;;
    esac
    [ "$(capability_set "$held")" = "$(capability_set "$granted")" ] ||
      { echo "FAIL: $2 holds $held; the package grants $granted" >&2; return 1; }
    echo "$AS_USER"
    return 0
  fi
  list=$(printf '%s' "${granted%+ep}" | sed 's/cap_/+/g')
  echo "setpriv --reuid=$TEST_UID --regid=$TEST_UID --clear-groups --bounding-set=-all,$list" \
    "--inh-caps=-all,$list --ambient-caps=-all,$list --"
}

# The prefix that runs a command as the user with no capability.
AS_USER="setpriv --reuid=$TEST_UID --regid=$TEST_UID --clear-groups --inh-caps=-all --"
in_m_user() { ip netns exec "$NS_M" $AS_USER "$@"; }

# Folders the provider writes as the user.
user_folder() { mkdir -p "$@" && chown "$TEST_UID:$TEST_UID" "$@"; }

# A socket operation the provider could not do (a capability the package
# does not grant, a bind that needs one more) fails the test by its name.
no_failed_socket_operation() {
  failed=$(grep -h "stage=socket operation=" "$@" 2>/dev/null | head -n 5)
  [ -z "$failed" ] || fail "a socket operation of the provider failed: $failed"
}

# The running provider $1 (a pid) is the user's and holds no capability
# beyond what the package grants the program named $2 (it may give some
# up); with file capabilities, none came from the user's side (inheritable,
# ambient).
provider_credentials_are_the_packages() {
  status="/proc/$1/status"
  uids=$(awk '$1 == "Uid:" { print $2, $3, $4, $5 }' "$status")
  [ "$uids" = "$TEST_UID $TEST_UID $TEST_UID $TEST_UID" ] || fail "the provider runs as uids $uids, not the user's"
  held=$(capsh --decode="$(awk '$1 == "CapPrm:" { print $2 }' "$status")" | sed 's/^[^=]*=//')
  extra=$(printf '%s' "$held" | tr ',' '\n' | grep -vxF "$(capability_set "$(package_capabilities "$2")" | tr ',' '\n')")
  [ -z "$extra" ] || fail "the provider holds $(echo $extra) beyond what the package grants"
  if [ "${PROVIDER_CAPABILITIES:-ambient}" = file ]; then
    for set in CapInh CapAmb; do
      [ "$(awk -v set="$set:" '$1 == set { print $2 }' "$status")" = 0000000000000000 ] ||
        fail "the provider's $set set is not empty: its capabilities are not the program's own"
    done
  fi
  return 0
}

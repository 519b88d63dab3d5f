#!/bin/sh
# Runs a test program in a private D-Bus session whose Secret Service is a
# gnome-keyring unlocked with a throwaway password, inside a throwaway home:
# no display is needed and no real keyring is touched. Works as root. The
# keyring daemon is ended with the session, so none is left behind.
set -u
base=$(mktemp -d "${TMPDIR:-/tmp}/velto-keyring-XXXXXX") || exit 1
mkdir -p "$base/home" && mkdir -m 700 "$base/run"
HOME="$base/home" XDG_DATA_HOME="$base/home/.local/share" XDG_CONFIG_HOME="$base/home/.config" \
XDG_CACHE_HOME="$base/home/.cache" XDG_RUNTIME_DIR="$base/run" \
  dbus-run-session -- sh -c '
    printf %s pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    keyring=$!
    if ! gdbus wait --session --timeout 20 org.freedesktop.secrets; then
      echo "with_keyring.sh: the keyring did not come up" >&2
      kill "$keyring" 2>/dev/null
      exit 1
    fi
    "$@"
    rc=$?
    kill "$keyring" 2>/dev/null
    wait "$keyring" 2>/dev/null
    exit $rc' sh "$@"
rc=$?
rm -rf "$base"
exit $rc

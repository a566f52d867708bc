#!/bin/sh
# Runs a command beside an unlocked gnome-keyring (empty password) on the current
# session bus; meant to run inside `dbus-run-session`, so the bus and the keyring are
# the test's own. The keyring's files go to a throwaway home.
set -e
home=$(mktemp -d /tmp/velmora-keyring-XXXXXX)
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# An unencrypted, unlocked "login" collection as the default one: no prompt is needed
# (there is no display to show one), and it lives only in the throwaway home.
mkdir -p "$XDG_DATA_HOME/keyrings"
printf '[keyring]\ndisplay-name=login\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n' > "$XDG_DATA_HOME/keyrings/login.keyring"
printf 'login' > "$XDG_DATA_HOME/keyrings/default"
eval "$(gnome-keyring-daemon --start --components=secrets)"
export GNOME_KEYRING_CONTROL VELMORA_TEST_KEYRING=1
set +e
"$@"
rc=$?
[ -n "$GNOME_KEYRING_PID" ] && kill "$GNOME_KEYRING_PID" 2>/dev/null
rm -rf "$home"
exit $rc

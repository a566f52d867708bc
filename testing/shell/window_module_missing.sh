#!/bin/sh
# A program whose window module is missing from resources/ beside it: a windowed
# start must end at once with exit code 101 and a line naming the module's path,
# never hang or crash; a headless start must not need the module at all.
#   window_module_missing.sh VELMORA_BINARY WORK_DIR
set -u
binary=$1
work=$2
# A headless start takes the agent server's usual port: run in a network namespace
# of our own (only its loopback), so no test beside this one meets it there.
if [ -z "${VELMORA_IN_OWN_NET:-}" ]; then
  ns="unshare -rn"
  [ "$(id -u)" = 0 ] && ns="unshare -n"
  if $ns true 2>/dev/null; then
    VELMORA_IN_OWN_NET=1 exec $ns sh -c 'ip link set lo up 2>/dev/null; exec sh "$0" "$@"' "$0" "$@"
  fi
  echo "no network namespace of our own (unshare): the headless half is skipped"
  skip_headless=1
fi
rm -rf "$work"
mkdir -p "$work/app/resources" "$work/home" "$work/run"
chmod 700 "$work/run"
ln "$binary" "$work/app/velmora" 2>/dev/null || cp "$binary" "$work/app/velmora"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" ASAN_OPTIONS=detect_leaks=0
unset XDG_CONFIG_HOME XDG_DATA_HOME
failed=0

timeout 60 "$work/app/velmora" --port 0 --scrcpy-port 0 </dev/null >"$work/windowed.out" 2>"$work/windowed.err"
rc=$?
if [ "$rc" != 101 ]; then
  echo "FAIL: windowed start without the module ended $rc, not 101"; failed=1
fi
if ! grep -q "^\[shell\] cannot load the window module $work/app/resources/libvelmora_window.so: " "$work/windowed.err"; then
  echo "FAIL: no line naming the missing module:"; cat "$work/windowed.err"; failed=1
fi

# Headless: serves the console and the agent endpoint without the module.
if [ -n "${skip_headless:-}" ]; then
  [ $failed = 0 ] && echo "1 passed, 0 failed, 1 skipped" || echo "checks failed"
  exit $failed
fi
timeout 60 "$work/app/velmora" --headless --port 0 --scrcpy-port 0 </dev/null >"$work/headless.out" 2>"$work/headless.err" &
pid=$!
served=0
i=0
while [ $i -lt 300 ]; do
  if grep -q '^Velmora console: ' "$work/headless.out" 2>/dev/null; then served=1; break; fi
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
  i=$((i + 1))
done
kill $pid 2>/dev/null
wait $pid 2>/dev/null
if [ "$served" != 1 ]; then
  echo "FAIL: a headless start without the module served no console:"; cat "$work/headless.err"; failed=1
fi

[ $failed = 0 ] && echo "2 passed, 0 failed" || echo "checks failed"
exit $failed

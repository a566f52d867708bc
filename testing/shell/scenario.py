#!/usr/bin/python3
"""Runs the real velmora binary through one scenario and checks what it does.

    scenario.py NAME VELMORA_BINARY WORK_DIR [ARTIFACT]

Every process started here is ended before the script returns.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import link_client  # noqa: E402

STAND_IN_ADB = """#!/bin/sh
echo "$*" >> "{log}"
if [ "$1" = "kill-server" ] && [ -n "{slow}" ]; then
  echo $$ > "{pidfile}"
  exec sleep 30
fi
exit 0
"""

TESTING = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
failures = []
started = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(f"{what} {detail}".strip())


def environment(work, slow=False, log_to_file=False):
    home = os.path.join(work, "home")
    run = os.path.join(work, "run")
    bin_dir = os.path.join(work, "bin")
    for d in (home, bin_dir):
        os.makedirs(d, exist_ok=True)
    os.makedirs(run, mode=0o700, exist_ok=True)
    adb = os.path.join(bin_dir, "adb")
    with open(adb, "w") as f:
        f.write(STAND_IN_ADB.format(log=os.path.join(work, "adb.log"), slow="1" if slow else "",
                                    pidfile=os.path.join(work, "adb.pid")))
    os.chmod(adb, 0o755)
    # adb is the one on this PATH only: an SDK or stand-in that the caller's
    # environment points at must not be found first.
    dropped = ("VELMORA_LOG_STDERR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "ANDROID_HOME", "LOCALAPPDATA",
               "VELMORA_FAKE_ADB_DIR")
    env = {k: v for k, v in os.environ.items() if k not in dropped}
    env.update({"HOME": home, "XDG_RUNTIME_DIR": run, "PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                "ASAN_OPTIONS": "detect_leaks=0", "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
                "NO_AT_BRIDGE": "1"})
    if not log_to_file:
        env["VELMORA_LOG_STDERR"] = ""
    return env


def start(binary, env, work, args, name="velmora"):
    out = open(os.path.join(work, name + ".out"), "w+")
    err = open(os.path.join(work, name + ".err"), "w+")
    p = subprocess.Popen([binary] + args, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    started.append(p)
    return p, out, err


def wait_for_line(path, prefix, limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        with open(path) as f:
            for line in f:
                if line.startswith(prefix):
                    return line[len(prefix):].strip()
        time.sleep(0.05)
    return None


def wait_for_text(path, text, limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        with open(path, errors="replace") as f:
            if text in f.read():
                return True
        time.sleep(0.05)
    return False


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def stop(p, limit):
    began = time.monotonic()
    p.send_signal(signal.SIGTERM)
    try:
        code = p.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        code = None
    return code, time.monotonic() - began


def headless(binary, work):
    env = environment(work)
    p, _, _ = start(binary, env, work, ["--headless", "--port", "0"])
    url = wait_for_line(os.path.join(work, "velmora.out"), "Velmora console: ")
    check("address printed", url is not None, read(os.path.join(work, "velmora.err")))
    if url is None:
        return
    link_client.checks(url)
    failures.extend(link_client.failures)
    for op, args, text in [("window_metrics", {}, "cannot measure the window main without a display"),
                           ("current_monitor", {}, "cannot read the monitor without a display"),
                           ("set_window_size", {"width": 300, "height": 400}, "cannot size the window main without a display"),
                           ("set_window_position", {"x": 0, "y": 0}, "cannot move the window main without a display")]:
        r = shell_op(url, op, args)
        check(op + " without a display", r.get("ok") is False and r.get("error") == text, json.dumps(r))

    # A second launch steps aside and brings the first one forward.
    second, _, _ = start(binary, env, work, ["--headless", "--port", "0"], name="second")
    try:
        code = second.wait(timeout=20)
    except subprocess.TimeoutExpired:
        code = None
    check("second launch ends at once", code == 0, f"exit {code}")
    check("first copy asked to show itself",
          wait_for_text(os.path.join(work, "velmora.err"), "[shell] another launch asked for the main window"))

    data = os.path.join(work, "home", ".local", "share", "com.draveno.velmora")
    check("autostart marker", read(os.path.join(data, "autostart-initialized")) == "1")
    entry = read(os.path.join(work, "home", ".config", "autostart", "com.draveno.velmora.desktop"))
    check("autostart entry", "Exec=" in entry and "Name=Velmora" in entry, entry)
    check("first-run line", "[autostart] registered on first run" in read(os.path.join(work, "velmora.err")))

    code, took = stop(p, 20)
    check("exit status", code == 0, f"exit {code}")
    check("adb daemon stopped at exit", "kill-server" in read(os.path.join(work, "adb.log")), read(os.path.join(work, "adb.log")))


def slow_exit(binary, work):
    env = environment(work, slow=True)
    p, _, _ = start(binary, env, work, ["--headless", "--port", "0"])
    check("address printed", wait_for_line(os.path.join(work, "velmora.out"), "Velmora console: ") is not None)
    code, took = stop(p, 30)
    pid = read(os.path.join(work, "adb.pid")).strip()
    if pid:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except ProcessLookupError:
            pass
    check("exit with a hanging adb", code == 0, f"exit {code}")
    check("the wait is bounded", took < 20, f"took {took:.1f}s")
    check("the clean-up was waited for", took >= 9, f"took {took:.1f}s")
    check("adb was asked", pid != "")


def file_logging(binary, work):
    env = environment(work, log_to_file=True)
    log_folder = os.path.join(work, "home", "Library", "Application Support")
    os.makedirs(log_folder, exist_ok=True)
    with open(os.path.join(log_folder, "logging-enabled"), "w") as f:
        f.write("1")
    with open(os.path.join(log_folder, "velmora.log"), "wb") as f:
        f.write(b"x" * 4_194_305)
    p, _, _ = start(binary, env, work, ["--headless", "--port", "0"])
    check("address printed", wait_for_line(os.path.join(work, "velmora.out"), "Velmora console: ") is not None)
    log = os.path.join(log_folder, "velmora.log")
    check("diagnostics in the log", wait_for_text(log, "[autostart] registered on first run"), read(log)[:200])
    check("oversized log replaced", os.path.getsize(log) < 4_194_305)
    check("nothing on standard error", read(os.path.join(work, "velmora.err")) == "", read(os.path.join(work, "velmora.err")))
    code, _ = stop(p, 20)
    check("exit status", code == 0, f"exit {code}")


def shell_op(url, op, args):
    out = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "link_client.py"), "shell", url, op,
                          json.dumps(args)], capture_output=True, text=True, timeout=30)
    try:
        return json.loads(out.stdout)
    except ValueError:
        return {"ok": False, "error": out.stdout + out.stderr}


def window_facilities(url):
    """The main window's size, place and monitor, as the mirror's fitting asks them.
    The virtual display runs no window manager: the work area is the whole screen and
    the window has no frame."""
    r = shell_op(url, "current_monitor", {})
    check("monitor work area", r.get("value") == {"work_area": {"x": 0, "y": 0, "width": 1024, "height": 800},
                                                  "scale_factor": 1.0}, json.dumps(r))
    r = shell_op(url, "set_window_size", {"width": 356, "height": 600})
    check("window sized", r.get("ok") is True, json.dumps(r))
    inner = None
    for _ in range(100):
        m = shell_op(url, "window_metrics", {}).get("value") or {}
        inner = m.get("inner")
        if inner == {"width": 356, "height": 600}:
            break
        time.sleep(0.05)
    check("viewport follows the size asked for", inner == {"width": 356, "height": 600}, json.dumps(inner))
    r = shell_op(url, "set_window_position", {"x": 40, "y": 30})
    check("window moved", r.get("ok") is True, json.dumps(r))
    position = None
    for _ in range(100):
        m = shell_op(url, "window_metrics", {}).get("value") or {}
        position = m.get("position")
        if position == {"x": 40, "y": 30}:
            break
        time.sleep(0.05)
    check("window at the place asked for", position == {"x": 40, "y": 30}, json.dumps(position))
    r = shell_op(url, "set_window_size", {"width": "wide", "height": 600})
    check("size must be a number", r.get("ok") is False and "invalid args `width` for command `set_window_size`"
          in r.get("error", ""), json.dumps(r))
    r = shell_op(url, "set_always_on_top", {"alwaysOnTop": True})
    check("kept on top", r.get("ok") is True, json.dumps(r))


def desktop(binary, work, artifact):
    """Runs inside a virtual display: the window, a side window, the screenshot."""
    env = environment(work)
    p, _, _ = start(binary, env, work, ["--port", "0"])
    url = wait_for_line(os.path.join(work, "velmora.out"), "Velmora console: ")
    check("address printed", url is not None, read(os.path.join(work, "velmora.err")))
    if url is None:
        return
    link_client.checks(url)
    failures.extend(link_client.failures)
    # The page reports "back end connected" once its own link answers; give the
    # web process time to start and draw.
    time.sleep(6)
    shot = subprocess.run(["import", "-window", "root", artifact], env=env, capture_output=True, timeout=30)
    check("screenshot", shot.returncode == 0 and os.path.getsize(artifact) > 0, shot.stderr.decode(errors="replace"))
    window_facilities(url)
    out = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "link_client.py"), "invoke", url,
                          "open_settings_window", "{}"], capture_output=True, text=True, timeout=30)
    check("settings window opens", '"ok": true' in out.stdout, out.stdout + out.stderr)
    out = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "link_client.py"), "invoke", url,
                          "open_settings_window", "{}"], capture_output=True, text=True, timeout=30)
    check("settings window comes forward", '"ok": true' in out.stdout, out.stdout + out.stderr)
    second, _, _ = start(binary, env, work, ["--port", "0"], name="second")
    try:
        code = second.wait(timeout=20)
    except subprocess.TimeoutExpired:
        code = None
    check("second launch ends at once", code == 0, f"exit {code}")
    code, _ = stop(p, 20)
    check("exit status", code == 0, f"exit {code}\n" + read(os.path.join(work, "velmora.err")))


def stand_in_iphone(work, name, devices, faults):
    """The stand-in iPhone at usbmuxd's default address (the caller runs this scenario
    with a private /run); its events go to NAME.jsonl."""
    config = os.path.join(work, name + ".json")
    with open(config, "w") as f:
        json.dump({"devices": devices, "faults": faults}, f)
    log = os.path.join(work, name + ".jsonl")
    out = open(os.path.join(work, name + ".out"), "w+")
    p = subprocess.Popen([sys.executable, os.path.join(TESTING, "iphone", "iphone.py"), "--socket", "/var/run/usbmuxd",
                          "--config", config, "--log", log], stdin=subprocess.DEVNULL, stdout=out,
                         stderr=subprocess.STDOUT)
    started.append(p)
    ready = wait_for_line(out.name, "READY ", 30) is not None
    check("stand-in iPhone " + name + " ready", ready, read(out.name))
    return p, log


def invoke(url, cmd, args, limit):
    """One command as the main window's page sends it, waiting up to LIMIT seconds."""
    host, port, token = link_client.parse_entry(url)
    own_host = f"{host}:{port}"
    ws = link_client.WebSocket(host, port, f"/link?window=main&token={token}", {"Host": own_host,
                                                                              "Origin": f"http://{own_host}"})
    ws.sock.settimeout(limit)
    return ws.call("invoke", 1, cmd, args)


def amfi_actions(log):
    actions = []
    for line in read(log).splitlines():
        e = json.loads(line)
        if e.get("event") == "amfi_request":
            actions.append(e["request"].get("action"))
    return actions


def developer_mode(binary, work):
    """The Developer Mode commands against the stand-in iPhone, whose AMFI restarts the
    phone after an accepted enable."""
    pki = os.path.join(work, "pki")
    made = subprocess.run(["/bin/sh", os.path.join(TESTING, "iphone", "make_pki.sh"), pki], capture_output=True,
                          timeout=120)
    check("test PKI", made.returncode == 0, made.stderr.decode(errors="replace"))
    # Gone for 7 s: two presence checks 2 s apart miss it, as a restart does.
    phone, log = stand_in_iphone(work, "phone", [{"udid": "DEVMODE-1", "device_id": 7}],
                                 {"pki": pki, "amfi_restart_ms": 7000})
    env = environment(work)
    p, _, _ = start(binary, env, work, ["--headless", "--port", "0"])
    url = wait_for_line(os.path.join(work, "velmora.out"), "Velmora console: ")
    check("address printed", url is not None, read(os.path.join(work, "velmora.err")))
    if url is None:
        return

    r = invoke(url, "reveal_ios_developer_mode", {"udid": "DEVMODE-1"}, 60)
    check("reveal answers null", r.get("ok") is True and r.get("value") is None, json.dumps(r))
    check("reveal asked the phone", amfi_actions(log) == [0], str(amfi_actions(log)))

    r = invoke(url, "enable_ios_developer_mode", {"udid": "DEVMODE-1"}, 240)
    check("enable answers null after the restart", r.get("ok") is True and r.get("value") is None,
          json.dumps(r) + "\n" + read(os.path.join(work, "velmora.err")))
    check("the phone restarted", '"event":"amfi_restart"' in read(log),
          read(log))
    err = read(os.path.join(work, "velmora.err"))
    for line in ("[ddi] DEVMODE-1: turning Developer Mode on at the user's request",
                 "[ddi] DEVMODE-1: Developer Mode enable accepted; waiting out the restart",
                 "[ddi] DEVMODE-1: restart confirmed"):
        check("line " + line, line in err, err)

    asked = len(amfi_actions(log))
    r = invoke(url, "enable_ios_developer_mode", {"udid": "DEVMODE-1"}, 60)
    check("a second enable is refused", r.get("ok") is False and r.get("error") ==
          "Developer Mode was already turned on for DEVMODE-1 in this run; if it still reads as off, it has to be "
          "flipped by hand", json.dumps(r))
    check("nothing more went to the phone", len(amfi_actions(log)) == asked, str(amfi_actions(log)))

    for cmd in ("reveal_ios_developer_mode", "enable_ios_developer_mode"):
        r = invoke(url, cmd, {"udid": "NO-SUCH-PHONE"}, 60)
        check(cmd + " names an unknown phone", r.get("ok") is False and
              str(r.get("error", "")).startswith("device NO-SUCH-PHONE: "), json.dumps(r))

    # Another phone refuses: it has a passcode.
    phone.terminate()
    phone.wait()
    phone, log = stand_in_iphone(work, "passcode", [{"udid": "DEVMODE-2", "device_id": 8}],
                                 {"pki": pki, "amfi_replies": {"1": {"Error": "DeviceHasPasscodeSet"}}})
    r = invoke(url, "enable_ios_developer_mode", {"udid": "DEVMODE-2"}, 60)
    check("a passcode refusal says so", r.get("ok") is False and
          "the device has a passcode set" in str(r.get("error", "")), json.dumps(r))

    code, _ = stop(p, 20)
    check("exit status", code == 0, f"exit {code}")


def usage(binary, work):
    """--help and --version answer at once; an unknown argument names the known ones."""
    env = environment(work)
    out = subprocess.run([binary, "--help"], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=60)
    check("--help exits 0", out.returncode == 0, out.stderr)
    for word in ["--headless", "--port N", "--list-commands", "--help", "--version",
                 "~/.config/autostart/com.draveno.velmora.desktop", "~/.local/share/com.draveno.velmora",
                 "logging-enabled", "velmora.log"]:
        check("--help names " + word, word in out.stdout, out.stdout)
    out = subprocess.run([binary, "--version"], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=60)
    check("--version", out.returncode == 0 and re.fullmatch(r"Velmora \d+\.\d+\.\d+\n", out.stdout) is not None,
          repr(out.stdout))
    out = subprocess.run([binary, "--bogus"], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=60)
    check("unknown argument", out.returncode == 2 and out.stderr == "velmora: unknown argument --bogus (known: "
          "--headless, --port N, --scrcpy-port N, --list-commands, --help, --version)\n", repr(out.stderr))


def listeners(port):
    """Listening TCP sockets on 127.0.0.1:PORT in this network namespace."""
    n = 0
    for line in read("/proc/net/tcp").splitlines()[1:]:
        fields = line.split()
        if fields[1] == "0100007F:%04X" % port and fields[3] == "0A":
            n += 1
    return n


def agent_tools(port):
    node_dir = os.path.join(os.path.dirname(TESTING), "shell", "tests", "node")
    out = subprocess.run(["node", os.path.join(node_dir, "agent_tools.mjs"), str(port)], cwd=node_dir,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    try:
        return json.loads(out.stdout)
    except ValueError:
        return out.stdout + out.stderr


def headless_mcp(binary, work):
    """Runs in a network namespace of its own, so port 7070 is this scenario's: the
    agent server is up at launch without any page, and the page's start finds it."""
    env = environment(work)
    p, _, _ = start(binary, env, work, ["--headless", "--port", "0"])
    url = wait_for_line(os.path.join(work, "velmora.out"), "Velmora console: ")
    check("address printed", url is not None, read(os.path.join(work, "velmora.err")))
    endpoint = wait_for_line(os.path.join(work, "velmora.out"), "[mcp] MCP endpoint: ")
    check("MCP address printed", endpoint == "http://127.0.0.1:7070/mcp", read(os.path.join(work, "velmora.out")))
    if url is None or endpoint is None:
        return
    tools = agent_tools(7070)
    check("32 tools before any page", isinstance(tools, list) and len(tools) == 32, str(tools)[:400])
    # What the main page does when it loads: the server is already there.
    r = invoke(url, "start_mcp_server", {"port": 7070}, 30)
    check("the page's start finds it running", r.get("ok") is True and r.get("value") is None, json.dumps(r))
    check("one listener", listeners(7070) == 1, str(listeners(7070)))
    check("one server", read(os.path.join(work, "velmora.err")).count("[mcp] SSE server listening on") == 1,
          read(os.path.join(work, "velmora.err")))
    tools = agent_tools(7070)
    check("still the same tools", isinstance(tools, list) and len(tools) == 32, str(tools)[:400])
    code, _ = stop(p, 20)
    check("exit status", code == 0, f"exit {code}")

    # The port already taken: one clear line, no address, and the page's start says so.
    taken = socket.socket()
    taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    taken.bind(("127.0.0.1", 7070))
    taken.listen(1)
    try:
        busy = os.path.join(work, "busy")
        os.makedirs(busy)
        p, _, _ = start(binary, environment(busy), busy, ["--headless", "--port", "0"])
        url = wait_for_line(os.path.join(busy, "velmora.out"), "Velmora console: ")
        check("address printed with the port taken", url is not None, read(os.path.join(busy, "velmora.err")))
        if url is None:
            return
        why = "the MCP server cannot listen on 127.0.0.1:7070: Address already in use"
        check("the taken port is said", wait_for_text(os.path.join(busy, "velmora.err"), "[mcp] server error: " + why),
              read(os.path.join(busy, "velmora.err")))
        err = read(os.path.join(busy, "velmora.err"))
        check("in one line", len([l for l in err.splitlines() if l.startswith("[mcp]")]) == 1, err)
        check("no MCP address", "[mcp] MCP endpoint" not in read(os.path.join(busy, "velmora.out")))
        r = invoke(url, "start_mcp_server", {"port": 7070}, 30)
        check("the page hears it", r.get("ok") is False and r.get("error") == why, json.dumps(r))
        code, _ = stop(p, 20)
        check("exit status with the port taken", code == 0, f"exit {code}")
    finally:
        taken.close()


def main():
    name, binary, work = sys.argv[1], sys.argv[2], sys.argv[3]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    try:
        if name == "headless":
            headless(binary, work)
        elif name == "slow-exit":
            slow_exit(binary, work)
        elif name == "file-logging":
            file_logging(binary, work)
        elif name == "developer-mode":
            developer_mode(binary, work)
        elif name == "usage":
            usage(binary, work)
        elif name == "headless-mcp":
            headless_mcp(binary, work)
        elif name == "desktop":
            desktop(binary, work, sys.argv[4])
        else:
            failures.append("unknown scenario " + name)
    finally:
        for p in started:
            if p.poll() is None:
                p.kill()
                p.wait()
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

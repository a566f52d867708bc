// The main window's fit under a real window manager: the product's GTK/WebKitGTK
// window on a 1440 × 900 virtual display run by Debian's openbox, and the stand-in
// phone (testing/android) announcing a portrait screen of 1080 × 2400. An agent's
// connect request, sent on the link as the MCP side sends it, makes the console
// connect and size the window around the video. Checked with the X server's own
// tools (xprop, xwininfo, xdotool), not with the shell's answers:
//   - the page's viewport is the size the fitting rule gives for the work area and
//     window frame measured here (356 × 873 for a frameless window);
//   - a window dragged partly off the screen comes back onto it at the next fit;
//   - the always-on-top command (its key press) keeps the window above others
//     (_NET_WM_STATE_ABOVE) and a second press takes that back.
// A screenshot of the whole screen goes to ARTIFACT_DIR.
//
//   node --experimental-websocket e2e/window-fit.e2e.mjs VELMORA_BINARY WORK_DIR ARTIFACT_DIR
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { Checks, eventually, standInPhone, startVelmora, TESTING_DIR } from "./harness.mjs";
import { freePort, InspectedPage, inspectorEnv, parkPointer, run, screenshot, XWindow } from "./native.mjs";

const [binary, work, artifacts] = process.argv.slice(2).map((p) => path.resolve(p));
const checks = new Checks();
fs.mkdirSync(artifacts, { recursive: true });
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });

const ANNOUNCED = { width: 1080, height: 2400 };
// The encoded clip keeps the announced shape at a size the web view decodes quickly;
// it is still taller than any work area here, so the fit is the same for both.
const CLIP = { width: 540, height: 1200 };
// The title bar, and the text bar under the picture while it is shown.
const TITLE_BAR = 38;
const TEXT_BAR = 44;

/// The window's inner size for a video of w × h under `chrome` px of bars, inside a
/// work area (logical pixels, the frame already taken off). Written here from the
/// rule, apart from the console's own code, so the two are held against each other.
function fitted(w, h, chrome, work) {
  const ratio = w / h;
  const maxWidth = Math.round(work.width * 0.97);
  const maxHeight = Math.max(240, Math.round(work.height * 0.97) - chrome);
  let width;
  let height;
  if (ratio > 1) {
    width = Math.min(w, maxWidth);
    height = Math.round(width / ratio);
    if (height > maxHeight) {
      height = maxHeight;
      width = Math.round(height * ratio);
    }
  } else {
    height = Math.min(h, maxHeight);
    width = Math.round(height * ratio);
  }
  return { width: Math.max(280, width), height: height + chrome };
}

const numbers = (text) => (text.match(/-?\d+/g) ?? []).map(Number);

/// The root window's work area as the window manager publishes it.
function workArea() {
  const [x, y, width, height] = numbers(String(run("xprop", ["-root", "-notype", "_NET_WORKAREA"])).split("=")[1] ?? "");
  return { x, y, width, height };
}

/// The client window's place and size, and the frame the window manager put around
/// it: its outer rectangle on the screen.
function outerRect(id) {
  const info = String(run("xwininfo", ["-id", id]));
  const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)[1]);
  const extents = String(run("xprop", ["-id", id, "-notype", "_NET_FRAME_EXTENTS"]));
  const [l, r, t, b] = extents.includes("=") ? numbers(extents.split("=")[1]) : [0, 0, 0, 0];
  return {
    x: field("Absolute upper-left X") - l,
    y: field("Absolute upper-left Y") - t,
    width: field("Width") + l + r,
    height: field("Height") + t + b,
  };
}

const wmState = (id) => String(run("xprop", ["-id", id, "_NET_WM_STATE"]));

// The window manager, with its default configuration (not one in a home folder).
const wmHome = path.join(work, "openbox-home");
fs.mkdirSync(wmHome, { recursive: true });
const wmLog = fs.openSync(path.join(work, "openbox.log"), "w");
const wm = spawn("openbox", ["--sm-disable"], { env: { ...process.env, HOME: wmHome }, stdio: ["ignore", wmLog, wmLog] });
const wmRunning = await eventually(() => {
  const r = spawnSync("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { timeout: 10_000 });
  return r.status === 0 && /window id/.test(String(r.stdout));
}, 30_000, 200);

const state = path.join(work + "-phone");
const phone = standInPhone(binary, state, { size: [ANNOUNCED.width, ANNOUNCED.height], clip_size: [CLIP.width, CLIP.height] });
const port = await freePort();
const velmora = await startVelmora(phone.program, path.join(work, "shell"), {
  window: true,
  adb: phone.adb,
  env: { ...phone.env, ...inspectorEnv(port) },
});
let page;

/// The agent's connect request for the stand-in phone, sent on the link.
function agentConnect() {
  const out = spawnSync(
    "/usr/bin/python3",
    [path.join(TESTING_DIR, "shell", "link_client.py"), "emit", velmora.url, "mcp-connect-device", JSON.stringify({ platform: "android", serial: phone.serial })],
    { timeout: 30_000 },
  );
  return out.status === 0 ? true : String(out.stdout) + String(out.stderr);
}

const viewport = () => page.eval("({ width: window.innerWidth, height: window.innerHeight })");
const shown = (selector) => page.eval(`!!document.querySelector(${JSON.stringify(selector)})`);

/// Waits until the viewport has kept one size for a second (a fit corrects the width
/// after the height), and returns it.
async function settledViewport(limitMs = 20_000) {
  let last = null;
  let since = Date.now();
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    const now = await viewport();
    if (!last || now.width !== last.width || now.height !== last.height) {
      last = now;
      since = Date.now();
    } else if (Date.now() - since >= 1000) {
      return last;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return last;
}

/// Presses `keys` in the focused window until `done` holds (a key press that lands
/// while the window is still taking the focus can be lost), at most three times.
async function pressUntil(id, keys, done) {
  let v;
  for (let i = 0; i < 3 && !v; i++) {
    run("xdotool", ["windowactivate", "--sync", id]);
    run("xdotool", ["key", "--clearmodifiers", keys]);
    v = await eventually(done, 10_000, 200);
  }
  return v;
}

/// Connects through the agent's request and waits for the decoded picture.
async function connectAsAgent(what) {
  const sent = agentConnect();
  checks.ok(`${what}: the request went out on the link`, sent === true, String(sent));
  const mirror = await eventually(() => shown("[data-testid=mirror]"), 60_000, 250);
  checks.ok(`${what}: the console connects`, mirror, velmora.stderr().slice(-2000));
  const painted = await eventually(
    () => page.eval(`(() => { const c = document.querySelector("[data-testid=video]"); return !!c && c.width === ${CLIP.width} && c.height === ${CLIP.height}; })()`),
    60_000,
    250,
  );
  checks.ok(`${what}: the video is painted at its own size`, painted, page.console.slice(-5).join("\n"));
  return mirror;
}

try {
  if (!checks.ok("openbox runs", wmRunning, fs.readFileSync(path.join(work, "openbox.log"), "utf8"))) throw new Error("no window manager");
  if (!checks.ok("address printed", velmora.url, velmora.stderr())) throw new Error("no console address");
  page = await InspectedPage.connect(port, "window=main");
  const win = new XWindow(page);
  const listed = await eventually(() => shown("[data-testid=device-row]"), 30_000, 250);
  if (!checks.ok("the phone is listed", listed)) throw new Error("no phone listed");

  // The rule itself, for the case it names: no frame, a 1440 × 900 work area.
  const frameless = fitted(ANNOUNCED.width, ANNOUNCED.height, TITLE_BAR + TEXT_BAR, { width: 1440, height: 900 });
  checks.ok("the rule gives 356 × 873 without a frame", frameless.width === 356 && frameless.height === 873, JSON.stringify(frameless));

  if (!(await connectAsAgent("first connect"))) throw new Error("no mirror");
  const inner = await settledViewport();
  const id = win.id();
  const outer = outerRect(id);
  const work_ = workArea();
  const frame = { width: outer.width - inner.width, height: outer.height - inner.height };
  const chrome = TITLE_BAR + ((await shown("[data-testid=textbar]")) ? TEXT_BAR : 0);
  const want = fitted(ANNOUNCED.width, ANNOUNCED.height, chrome, { width: work_.width - frame.width, height: work_.height - frame.height });
  console.log(`[window-fit] work area ${JSON.stringify(work_)}, frame ${JSON.stringify(frame)}, chrome ${chrome}, viewport ${JSON.stringify(inner)}, rule ${JSON.stringify(want)}`);
  checks.ok("the work area is the screen", work_.width === 1440 && work_.height === 900, JSON.stringify(work_));
  checks.ok("the window manager framed the window", frame.height > 0, JSON.stringify(frame));
  checks.ok("the viewport follows the fitting rule", inner.width === want.width && inner.height === want.height, `${JSON.stringify(inner)} against ${JSON.stringify(want)}`);
  checks.ok("the window lies on the screen", outer.x >= 0 && outer.y >= 0 && outer.x + outer.width <= 1440 && outer.y + outer.height <= 900, JSON.stringify(outer));

  // Kept above the others with the command's real key press (a window this narrow
  // leaves the toolbar's pin out).
  await parkPointer();
  const above = await pressUntil(id, "ctrl+shift+t", () => wmState(id).includes("_NET_WM_STATE_ABOVE"));
  checks.ok("the shortcut keeps the window above", above, wmState(id));
  await parkPointer();
  const shot = screenshot(path.join(artifacts, "window-fit-openbox.png"));
  checks.ok("screenshot of the screen", fs.statSync(shot).size > 0);
  const released = await pressUntil(id, "ctrl+shift+t", () => !wmState(id).includes("_NET_WM_STATE_ABOVE"));
  checks.ok("a second press releases it", released, wmState(id));

  // Back to the list, the window dragged mostly off the bottom right corner, and the
  // agent connects again: the fit brings the whole window back.
  await page.eval(`(document.querySelector("[data-testid=btn-disconnect]").click(), true)`);
  checks.ok("back to the list", await eventually(() => shown("[data-testid=welcome]"), 15_000, 250));
  await settledViewport();
  run("xdotool", ["windowmove", id, "1250", "600"]);
  const moved = await eventually(() => {
    const r = outerRect(id);
    return r.x + r.width > 1440 && r.y + r.height > 900 ? r : undefined;
  }, 10_000, 200);
  if (checks.ok("the window is partly off the screen", moved, JSON.stringify(outerRect(id)))) {
    await connectAsAgent("second connect");
    await settledViewport();
    const back = await eventually(() => {
      const r = outerRect(id);
      return r.x >= work_.x && r.y >= work_.y && r.x + r.width <= work_.x + work_.width && r.y + r.height <= work_.y + work_.height ? r : undefined;
    }, 15_000, 200);
    checks.ok("the fit brings the window back onto the screen", back, `${JSON.stringify(outerRect(id))}, moved to ${JSON.stringify(moved)}`);
    // Kept on the screen with as little travel as may be: the right and bottom
    // edges meet the work area's.
    if (back) checks.ok("it moves no further than needed", back.x + back.width === 1440 && back.y + back.height === 900, JSON.stringify(back));
    const again = await viewport();
    checks.ok("the second fit keeps the rule's size", again.width === want.width && again.height === want.height, JSON.stringify(again));
    await parkPointer();
    screenshot(path.join(artifacts, "window-fit-openbox-back.png"));
  }
} catch (e) {
  checks.ok("scenario ran to the end", false, (e?.stack ?? String(e)) + "\n" + velmora.stderr().slice(-3000));
  try {
    screenshot(path.join(artifacts, "window-fit-failure.png"));
  } catch {
    /* no display left */
  }
} finally {
  page?.close();
  const r = await velmora.stop();
  checks.ok("shell exits cleanly", r.code === 0, JSON.stringify(r) + "\n" + velmora.stderr().slice(-2000));
  wm.kill("SIGTERM");
  if (checks.failed.length === 0) fs.rmSync(state, { recursive: true, force: true });
  else fs.rmSync(phone.program, { force: true });
}
process.exit(checks.report());

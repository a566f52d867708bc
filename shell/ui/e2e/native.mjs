// The native window under a virtual display: the web view's own remote inspector
// to read the page, real pointer clicks through the X server (xdotool), screenshots
// of the screen (ImageMagick), and frame comparisons through ffmpeg.
// Node runs these with --experimental-websocket (Node 20) for the inspector link.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import { eventually } from "./harness.mjs";

/// A loopback port that was free a moment ago.
export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/// Runs a helper program; its standard output as a Buffer, or an error naming it.
export function run(program, args, options = {}) {
  const r = spawnSync(program, args, { maxBuffer: 1 << 30, timeout: 60_000, ...options });
  if (r.error) throw new Error(`${program}: ${r.error.message}`);
  if (r.status !== 0) throw new Error(`${program} ${args.join(" ")} failed (${r.status}): ${String(r.stderr).trim()}`);
  return r.stdout;
}

// What the web view decodes the phone's video with (GStreamer elements), by codec.
const DECODER_ELEMENTS = {
  h264: [
    ["h264parse", "gstreamer1.0-plugins-bad"],
    ["avdec_h264", "gstreamer1.0-libav"],
  ],
  h265: [
    ["h265parse", "gstreamer1.0-plugins-bad"],
    ["avdec_h265", "gstreamer1.0-libav"],
  ],
};

/// The GStreamer elements of `codec` ("h264", "h265") that this machine lacks, as
/// readable text naming each element and its Debian package.
export function missingElements(codec, env = process.env) {
  const missing = [];
  for (const [element, pkg] of DECODER_ELEMENTS[codec]) {
    const r = spawnSync("gst-inspect-1.0", ["--exists", element], { timeout: 60_000, env });
    if (r.error) return [`gst-inspect-1.0 cannot run (${r.error.message}; Debian package gstreamer1.0-tools)`];
    if (r.status !== 0) missing.push(`GStreamer element ${element} is missing (Debian package ${pkg})`);
  }
  return missing;
}

/// The environment that opens the web view's remote inspector on `port` (loopback).
export function inspectorEnv(port) {
  return { WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}`, WEBKIT_DISABLE_COMPOSITING_MODE: "1", NO_AT_BRIDGE: "1" };
}

/// One page of the web view, reached through its remote inspector: JavaScript
/// evaluated in the page, results by value.
export class InspectedPage {
  static async connect(port, urlPart, limitMs = 60_000) {
    if (typeof WebSocket === "undefined") throw new Error("run node with --experimental-websocket");
    // The inspector's start page lists the targets with their sockets.
    const socketPath = await eventually(async () => {
      const html = await (await fetch(`http://127.0.0.1:${port}/`)).text();
      for (const row of html.split("<tr>")) {
        const url = /class="targeturl">([^<]*)</.exec(row)?.[1] ?? "";
        const socket = /'(\/socket\/\d+\/\d+\/WebPage)'/.exec(row)?.[1];
        if (socket && url.replaceAll("&amp;", "&").includes(urlPart)) return socket;
      }
      return undefined;
    }, limitMs, 250);
    if (!socketPath) throw new Error(`no inspectable page whose address holds ${urlPart}`);
    const page = new InspectedPage(new WebSocket(`ws://127.0.0.1:${port}${socketPath}`));
    await page.opened;
    await page.send("Console.enable", {});
    return page;
  }

  constructor(ws) {
    this.ws = ws;
    this.next = 1;
    this.waiting = new Map();
    this.console = [];
    this.target = new Promise((resolve) => (this.gotTarget = resolve));
    this.opened = new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(new Error("the inspector refused the connection"));
    });
    ws.onmessage = (e) => this.message(JSON.parse(e.data));
  }

  message(m) {
    if (m.method === "Target.targetCreated") this.gotTarget(m.params.targetInfo.targetId);
    if (m.method !== "Target.dispatchMessageFromTarget") return;
    const inner = JSON.parse(m.params.message);
    if (inner.method === "Console.messageAdded") {
      // The page's own diagnostics ("[video] config: ...", decoder errors), kept for reports.
      this.console.push(inner.params.message.text);
      if (this.console.length > 200) this.console.shift();
      return;
    }
    const w = this.waiting.get(inner.id);
    if (!w) return;
    this.waiting.delete(inner.id);
    if (inner.error) w.reject(new Error(inner.error.message));
    else w.resolve(inner.result);
  }

  async send(method, params, limitMs = 30_000) {
    const targetId = await this.target;
    const id = this.next++;
    const answer = new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      setTimeout(() => {
        if (this.waiting.delete(id)) reject(new Error(`${method} got no answer within ${limitMs} ms`));
      }, limitMs);
    });
    this.ws.send(
      JSON.stringify({ id: 100_000 + id, method: "Target.sendMessageToTarget", params: { targetId, message: JSON.stringify({ id, method, params }) } }),
    );
    return answer;
  }

  /// The value of `expression` (awaited when it is a promise), or an error with the
  /// page's exception text.
  async eval(expression) {
    const r = await this.send("Runtime.evaluate", { expression: `(async () => (${expression}))()`, returnByValue: false });
    if (r.wasThrown) throw new Error(r.result.description);
    const done = await this.send("Runtime.awaitPromise", { promiseObjectId: r.result.objectId, returnByValue: true });
    if (done.wasThrown) throw new Error(done.result.description ?? JSON.stringify(done.result.value));
    return done.result.value;
  }

  close() {
    this.ws.close();
  }
}

/// The native window titled `title` on the X display: its geometry and real clicks.
export class XWindow {
  constructor(page, title = "Velmora") {
    this.page = page;
    this.title = title;
  }

  id() {
    const ids = String(run("xdotool", ["search", "--onlyvisible", "--name", `^${this.title}$`])).trim().split("\n");
    return ids[ids.length - 1];
  }

  geometry() {
    const out = String(run("xdotool", ["getwindowgeometry", "--shell", this.id()]));
    const v = (k) => Number(new RegExp(`^${k}=(-?\\d+)`, "m").exec(out)[1]);
    return { x: v("X"), y: v("Y"), width: v("WIDTH"), height: v("HEIGHT") };
  }

  /// Where page point (x, y) is on the screen: the pointer is moved into the window
  /// and the page reports where it saw it, which also covers the title bar.
  async toScreen(x, y) {
    await this.page.eval(`(() => {
      if (!window.__pointerSeen) addEventListener("mousemove", (e) => (window.__pointerSeen = [e.clientX, e.clientY]), true);
      window.__pointerSeen = null;
      return true;
    })()`);
    const g = this.geometry();
    const probe = [g.x + Math.floor(g.width / 2), g.y + Math.floor(g.height / 2)];
    // Two moves: the first one may land where the pointer already is.
    run("xdotool", ["mousemove", String(probe[0] + 1), String(probe[1] + 1)]);
    run("xdotool", ["mousemove", String(probe[0]), String(probe[1])]);
    const seen = await eventually(() => this.page.eval("window.__pointerSeen"), 5000);
    if (!seen) throw new Error("the page saw no pointer movement");
    return [Math.round(probe[0] - seen[0] + x), Math.round(probe[1] - seen[1] + y)];
  }

  /// The page rectangle of the first element matching `selector`.
  async rect(selector) {
    const r = await this.page.eval(`(() => {
      const el = document.querySelector(${JSON.stringify(selector)});
      if (!el) return null;
      const b = el.getBoundingClientRect();
      return { x: b.left, y: b.top, width: b.width, height: b.height };
    })()`);
    if (!r) throw new Error(`no element ${selector}`);
    return r;
  }

  /// A real left click in the middle of the element (or at `at`, fractions of it).
  async click(selector, at = [0.5, 0.5]) {
    const r = await this.rect(selector);
    const [sx, sy] = await this.toScreen(r.x + r.width * at[0], r.y + r.height * at[1]);
    run("xdotool", ["mousemove", String(sx), String(sy), "click", "1"]);
    return [sx, sy];
  }

  /// Clicks until `done` holds (polled for `limitMs` after each click), at most
  /// `tries` times: a click that lands while the window is still settling can be
  /// lost on the way through the X server. The last value of `done`.
  async clickUntil(selector, done, limitMs = 15_000, tries = 3) {
    let v;
    for (let i = 0; i < tries && !v; i++) {
      await this.click(selector);
      v = await eventually(done, limitMs, 250);
    }
    return v;
  }

  /// The screen rectangle of an element.
  async screenRect(selector) {
    const r = await this.rect(selector);
    const [x, y] = await this.toScreen(r.x, r.y);
    return { x, y, width: Math.round(r.width), height: Math.round(r.height) };
  }
}

/// Moves the pointer off every window, so that no hover state or tooltip covers what
/// a screenshot should show.
export async function parkPointer() {
  run("xdotool", ["mousemove", "0", "0"]);
  await new Promise((r) => setTimeout(r, 1000));
}

/// The whole screen as a PNG file.
export function screenshot(file) {
  run("import", ["-window", "root", file]);
  return file;
}

/// An image file (or a region of it) as packed RGB bytes of width × height.
export function rgbOf(file, width, height, crop = null) {
  const filters = [];
  if (crop) filters.push(`crop=${crop.width}:${crop.height}:${crop.x}:${crop.y}`);
  filters.push(`scale=${width}:${height}`);
  return run("ffmpeg", ["-v", "error", "-nostdin", "-i", file, "-frames:v", "1", "-vf", filters.join(","), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]);
}

/// Every frame of a video file as packed RGB bytes of width × height.
export function framesOf(file, width, height) {
  const all = run("ffmpeg", ["-v", "error", "-nostdin", "-i", file, "-vf", `scale=${width}:${height}`, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]);
  const size = width * height * 3;
  const frames = [];
  for (let at = 0; at + size <= all.length; at += size) frames.push(all.subarray(at, at + size));
  return frames;
}

/// The mean absolute difference per colour channel (0..255) between `rgb` and the
/// nearest of `frames`.
export function nearestFrame(rgb, frames) {
  let best = Infinity;
  for (const f of frames) {
    let sum = 0;
    for (let i = 0; i < rgb.length; i++) sum += Math.abs(rgb[i] - f[i]);
    best = Math.min(best, sum / rgb.length);
  }
  return best;
}

/// Writes a data URL's bytes to a file.
export function saveDataUrl(url, file) {
  fs.writeFileSync(file, Buffer.from(url.slice(url.indexOf(",") + 1), "base64"));
  return file;
}

// The mirror in the product's own GTK/WebKitGTK window, under the virtual display
// CTest starts, against the stand-in phone (testing/android): the shell's media
// probe line, decoded H.264 and then H.265 video on the canvas and on the screen
// (compared with the stand-in's source frames), a real click arriving as touch down
// and up, a screenshot copied to the clipboard and saved, and a short recording
// saved in the container the web view offers and read back by ffprobe. Screenshots
// of the screen go to ARTIFACT_DIR.
//
// The page is read through the web view's remote inspector (on loopback, for this
// run only); every click is a real pointer click through the X server.
//
//   node --experimental-websocket e2e/native.e2e.mjs VELMORA_BINARY WORK_DIR ARTIFACT_DIR
import fs from "node:fs";
import path from "node:path";
import { spawnSync } from "node:child_process";
import { Checks, eventually, standInPhone, startVelmora } from "./harness.mjs";
import {
  framesOf,
  freePort,
  InspectedPage,
  inspectorEnv,
  missingElements,
  nearestFrame,
  parkPointer,
  rgbOf,
  run,
  saveDataUrl,
  screenshot,
  XWindow,
} from "./native.mjs";

const [binary, work, artifacts] = process.argv.slice(2).map((p) => path.resolve(p));
const checks = new Checks();
const began = Date.now();
const step = (what) => console.log(`[native] ${((Date.now() - began) / 1000).toFixed(1)} s: ${what}`);
fs.mkdirSync(artifacts, { recursive: true });
fs.rmSync(work, { recursive: true, force: true });

// How close the picture must come to one of the stand-in's frames: a mean difference
// per colour channel out of 255. Colour conversion and scaling stay well below it; a
// black, stale or garbled picture lies far above it.
const TOLERANCE = 12;
// A recording is encoded once more, at a lower rate.
const RECORDING_TOLERANCE = 24;

// The H.265 clip draws another picture, so that its frames cannot pass for the
// H.264 ones still on the canvas.
const state = path.join(work + "-phone");
const phone = standInPhone(binary, state, { pattern: { h265: "testsrc2" } });
const port = await freePort();
const velmora = await startVelmora(phone.program, work, {
  window: true,
  adb: phone.adb,
  env: { ...phone.env, ...inspectorEnv(port) },
});
const documents = path.join(velmora.home, "Documents");
const clip = (codec) => path.join(state, "scrcpy", codec === "h264" ? "clip-h264-320x240.h264" : "clip-h265-320x240-testsrc2.hevc");
let page;

/// Proves that the canvas and the screen show the stand-in's video decoded from
/// `codec`; leaves a screenshot of the screen.
async function showsVideo(win, codec, other = null) {
  const clipReady = await eventually(() => fs.existsSync(clip(codec)), 60_000);
  if (!checks.ok(`${codec}: the stand-in made its clip`, clipReady, JSON.stringify(phone.events().slice(-3)))) return;
  const frames = framesOf(clip(codec), 320, 240);
  checks.ok(`${codec}: the source clip has frames`, frames.length >= 25, String(frames.length));
  const otherFrames = other ? framesOf(clip(other), 320, 240) : null;

  // The canvas, until it holds a picture of this clip (a reconnect takes a moment).
  let onCanvas = Infinity;
  let fromOther = Infinity;
  const canvasFile = path.join(work, `canvas-${codec}.png`);
  await eventually(async () => {
    const url = await page.eval(`(() => {
      const c = document.querySelector("[data-testid=video]");
      return c && c.width === 320 && c.height === 240 ? c.toDataURL("image/png") : null;
    })()`);
    if (!url) return undefined;
    const rgb = rgbOf(saveDataUrl(url, canvasFile), 320, 240);
    onCanvas = nearestFrame(rgb, frames);
    if (otherFrames) fromOther = nearestFrame(rgb, otherFrames);
    return onCanvas < TOLERANCE;
  }, 60_000, 500);
  checks.ok(`${codec}: the canvas shows a source frame`, onCanvas < TOLERANCE, `mean difference ${onCanvas.toFixed(1)}\n${velmora.stderr().slice(-2000)}`);
  if (otherFrames) checks.ok(`${codec}: the picture is not the ${other} one`, fromOther > 2 * TOLERANCE, `mean difference ${fromOther.toFixed(1)}`);

  const rect = await win.screenRect("[data-testid=video]");
  await parkPointer();
  const shot = screenshot(path.join(artifacts, `native-mirror-${codec}.png`));
  const onScreen = nearestFrame(rgbOf(shot, 320, 240, rect), frames);
  checks.ok(`${codec}: the window shows a source frame`, onScreen < TOLERANCE, `mean difference ${onScreen.toFixed(1)} at ${JSON.stringify(rect)}`);
}

// Every toast shown since the page was inspected (they leave after a few seconds).
const WATCH_TOASTS = `(() => {
  if (window.__toastsSeen) return true;
  window.__toastsSeen = [];
  const seen = new Set();
  const note = () => document.querySelectorAll("[data-testid=toast]").forEach((t) => {
    if (!seen.has(t)) { seen.add(t); window.__toastsSeen.push(t.textContent); }
  });
  new MutationObserver(note).observe(document.body, { childList: true, subtree: true });
  return true;
})()`;
const toasts = () => page.eval("window.__toastsSeen");

try {
  if (!checks.ok("address printed", velmora.url, velmora.stderr())) throw new Error("no console address");

  step("waiting for the media probe");
  // The shell's probe of the window's media, logged once.
  const probe = await eventually(() => /^\[console\] media: decoder .*$/m.exec(velmora.stderr())?.[0], 120_000);
  if (!checks.ok("media probe logged", probe, velmora.stderr().slice(-3000))) throw new Error("no media probe");
  for (const codec of ["h264", "h265"]) {
    if (probe.includes(`${codec}=yes`)) continue;
    const missing = missingElements(codec);
    checks.ok(
      `the native window decodes ${codec.toUpperCase()}`,
      false,
      (missing.length ? missing.join("; ") : "GStreamer has its elements, yet the web view refuses it") + `\n${probe}`,
    );
  }
  checks.ok("the probe finds the recorder and the clipboard", / recorder=video\/\S+ clipboard=yes$/.test(probe), probe);
  if (checks.failed.length) throw new Error("the window lacks media facilities (see above)");

  step("inspecting the main page");
  page = await InspectedPage.connect(port, "window=main");
  const win = new XWindow(page);
  await page.eval(WATCH_TOASTS);

  step("connecting the phone");
  // Connect by clicking the listed phone.
  await eventually(() => page.eval(`!!document.querySelector("[data-testid=device-row]")`), 30_000);
  await parkPointer();
  screenshot(path.join(artifacts, "native-welcome.png"));
  const connecting = await win.clickUntil("[data-testid=device-row]", () => phone.argv().some((a) => a.includes("push")));
  checks.ok("the click connects the phone", connecting, JSON.stringify(phone.argv().slice(-3)));
  checks.ok("mirror shown", await eventually(() => page.eval(`!!document.querySelector("[data-testid=mirror]")`), 60_000));
  await showsVideo(win, "h264");

  step("the mirror's title and a toast over the text field");
  // The device's name keeps a few letters in the narrowest window, and no native
  // tooltip of the list stays over the video.
  const title = await page.eval(`(() => { const t = document.querySelector(".device-title"); return { width: t.getBoundingClientRect().width, text: t.textContent }; })()`);
  checks.ok("the device title keeps its first letters", title.width >= 40, JSON.stringify(title));
  checks.ok("no tooltip element from the list", await page.eval(`document.querySelectorAll("[title='Double-click to rename']").length === 0`));
  const placed = await page.eval(`(async () => {
    const field = document.querySelector("[data-testid=text-field]");
    if (!field) return null;
    field.focus();
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "U", ctrlKey: true, shiftKey: true, bubbles: true }));
    for (let i = 0; i < 100 && !document.querySelector("[data-testid=toast]"); i++) await new Promise((r) => setTimeout(r, 50));
    const toasts = [...document.querySelectorAll("[data-testid=toast]")];
    return { field: field.getBoundingClientRect().top, toast: Math.max(...toasts.map((t) => t.getBoundingClientRect().bottom)), n: toasts.length };
  })()`);
  checks.ok("a toast sits above the focused text field", placed && placed.n > 0 && placed.toast <= placed.field, JSON.stringify(placed));
  screenshot(path.join(artifacts, "native-toast-above-field.png"));
  await page.eval(`document.activeElement && document.activeElement.blur()`);

  step("clicking the picture");
  // A real click in the middle of the picture arrives as touch down and up.
  const touches = await win.clickUntil("[data-testid=video]", () => {
    const t = phone.controls().filter((m) => m.type === "touch");
    return t.length >= 2 ? t : undefined;
  });
  if (checks.ok("the click reaches the phone", touches, JSON.stringify(phone.controls()))) {
    const [down, up] = touches;
    checks.ok("touch down in the middle", down.action === 0 && Math.abs(down.x - down.width / 2) <= 4 && Math.abs(down.y - down.height / 2) <= 4, JSON.stringify(down));
    checks.ok("touch up follows", up.action === 1, JSON.stringify(up));
  }

  step("taking a screenshot");
  // Screenshot: the clipboard holds the PNG, and a copy lands in Documents.
  const shotName = await win.clickUntil(
    "[data-testid=btn-screenshot]",
    () => fs.existsSync(documents) && fs.readdirSync(documents).find((n) => /^screenshot-\d{8}-\d{6}\.png$/.test(n)),
    30_000,
  );
  checks.ok("screenshot saved", shotName, JSON.stringify(await toasts()) + "\n" + page.console.slice(-5).join("\n"));
  checks.ok("screenshot copied", await eventually(async () => (await toasts()).includes("Screenshot copied to clipboard"), 10_000), JSON.stringify(await toasts()));
  const targets = spawnSync("xclip", ["-selection", "clipboard", "-t", "TARGETS", "-o"], { timeout: 10_000 });
  checks.ok("the clipboard offers image/png", String(targets.stdout).split("\n").includes("image/png"), String(targets.stdout) + String(targets.stderr));

  step("recording");
  // A short recording in the container the web view offers.
  const recorder = /recorder=(\S+)/.exec(probe)[1];
  const ext = recorder.startsWith("video/webm") ? "webm" : "mp4";
  const pill = () => page.eval(`!!document.querySelector("[data-testid=recording-pill]")`);
  await win.clickUntil("[data-testid=btn-record]", pill);
  checks.ok("recording started", await eventually(async () => (await toasts()).includes("Recording started"), 10_000), JSON.stringify(await toasts()));
  await new Promise((r) => setTimeout(r, 4000));
  await win.clickUntil("[data-testid=btn-record]", async () => !(await pill()));
  const recName = await eventually(() => fs.existsSync(documents) && fs.readdirSync(documents).find((n) => new RegExp(`^recording-\\d{8}-\\d{6}\\.${ext}$`).test(n)), 30_000);
  if (checks.ok(`recording saved as .${ext}`, recName, (fs.existsSync(documents) ? fs.readdirSync(documents).join(",") : "") + " " + JSON.stringify(await toasts()))) {
    const file = path.join(documents, recName);
    const info = JSON.parse(String(run("ffprobe", ["-v", "error", "-show_entries", "format=duration,format_name:stream=codec_name,width,height", "-of", "json", file])));
    const stream = info.streams?.[0] ?? {};
    const duration = Number(info.format?.duration);
    checks.ok("ffprobe reads the recording", stream.codec_name === (ext === "mp4" ? "h264" : "vp9") && duration > 0.5, JSON.stringify(info));
    console.log(`recording: ${recName}, ${stream.codec_name} ${stream.width}x${stream.height}, ${duration} s, ${info.format?.format_name}`);
    const recorded = framesOf(file, 320, 240);
    const middle = recorded[Math.floor(recorded.length / 2)];
    const diff = middle ? nearestFrame(middle, framesOf(clip("h264"), 320, 240)) : Infinity;
    checks.ok("the recording holds the video", diff < RECORDING_TOLERANCE, `mean difference ${diff.toFixed(1)} over ${recorded.length} frames`);
  }

  step("switching to H.265");
  // H.265: the settings window's codec change reconnects the phone with it (sent
  // here from a second link connection, as the settings window sends it).
  await page.eval(`new Promise((resolve, reject) => {
    const ws = new WebSocket("ws://" + location.host + "/link?window=settings");
    ws.onopen = () => {
      ws.send(JSON.stringify({ type: "emit", event: "settings-mutate", payload: { kind: "updateSetting", key: "video_codec", value: "h265" } }));
      setTimeout(() => { ws.close(); resolve(true); }, 200);
    };
    ws.onerror = () => reject(new Error("link refused"));
  })`);
  const h265 = await eventually(() => phone.events().some((e) => e.event === "started" && e.options?.video_codec === "h265"), 30_000);
  checks.ok("the phone streams H.265", h265, JSON.stringify(phone.events().slice(-3)));
  if (h265) {
    await eventually(() => page.eval(`!!document.querySelector("[data-testid=mirror]")`), 30_000);
    await showsVideo(win, "h265", "h264");
  }

  step("disconnecting");
  const welcome = () => page.eval(`!!document.querySelector("[data-testid=welcome]")`);
  checks.ok("back to the list", await win.clickUntil("[data-testid=btn-disconnect]", welcome));
} catch (e) {
  checks.ok("scenario ran to the end", false, (e?.stack ?? String(e)) + "\n" + velmora.stderr().slice(-3000));
  try {
    screenshot(path.join(artifacts, "native-failure.png"));
  } catch {
    /* no display left */
  }
} finally {
  page?.close();
  const r = await velmora.stop();
  checks.ok("shell exits cleanly", r.code === 0, JSON.stringify(r) + "\n" + velmora.stderr().slice(-2000));
  if (checks.failed.length === 0) fs.rmSync(state, { recursive: true, force: true });
  else fs.rmSync(phone.program, { force: true });
}
process.exit(checks.report());

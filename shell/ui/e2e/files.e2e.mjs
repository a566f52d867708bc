// The file manager in headless Chromium against the real shell and the stand-in
// phone (testing/android, its shell rooted in the phone's folder): browse, download
// into Documents, upload through scripted picker answers, a slow download with
// progress and a cancel, "Save as", drag-out without a display, and the same page
// in Chinese. Screenshots go to ARTIFACT_DIR.
//
//   node e2e/files.e2e.mjs VELMORA_BINARY TESTING_DIR WORK_DIR ARTIFACT_DIR
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { Checks, eventually, STAND_IN_SERVER_FILE, STAND_IN_SERVER_SHA256, startBrowser, startVelmora } from "./harness.mjs";

const [binary, testing, work, artifacts] = process.argv.slice(2).map((p) => path.resolve(p));
const checks = new Checks();
fs.mkdirSync(artifacts, { recursive: true });
fs.rmSync(work, { recursive: true, force: true });

const state = path.join(work + "-phone");
fs.rmSync(state, { recursive: true, force: true });
fs.mkdirSync(state, { recursive: true });
const SERIAL = "R58M123";
fs.writeFileSync(
  path.join(state, "devices.json"),
  JSON.stringify([
    { serial: SERIAL, state: "device", usb: "1-1", product: "a52qnsxx", model: "SM_A525F", device: "a52q", transport_id: 1, display_power: "ON" },
  ]),
);
const scenario = (extra = {}) => fs.writeFileSync(path.join(state, "scenario.json"), JSON.stringify({ phone_root: true, ...extra }));
scenario();
const appDir = path.join(state, "app");
fs.mkdirSync(path.join(appDir, "resources"), { recursive: true });
fs.writeFileSync(path.join(appDir, "resources", "scrcpy-server-v2.7"), STAND_IN_SERVER_FILE);
const appBinary = path.join(appDir, "velmora");
try {
  fs.linkSync(binary, appBinary);
} catch {
  fs.copyFileSync(binary, appBinary);
  fs.chmodSync(appBinary, 0o755);
}

const sdcard = path.join(state, "phones", SERIAL, "sdcard");
const photo = crypto.randomBytes(200_000);
const big = crypto.randomBytes(1_500_000);
fs.mkdirSync(path.join(sdcard, "DCIM"), { recursive: true });
fs.mkdirSync(path.join(sdcard, "Download"), { recursive: true });
fs.writeFileSync(path.join(sdcard, "DCIM", "photo.jpg"), photo);
fs.writeFileSync(path.join(sdcard, "Download", "big.bin"), big);

const local = path.join(work + "-local");
fs.rmSync(local, { recursive: true, force: true });
fs.mkdirSync(local, { recursive: true });
const up1 = crypto.randomBytes(3000);
const up2 = crypto.randomBytes(5000);
fs.writeFileSync(path.join(local, "notes.txt"), up1);
fs.writeFileSync(path.join(local, "clip.bin"), up2);
const picks = path.join(local, "picks.json");
const answerPickers = (answers) => fs.writeFileSync(picks, JSON.stringify(answers));
answerPickers([]);

const same = (file, bytes) => fs.existsSync(file) && Buffer.compare(fs.readFileSync(file), bytes) === 0;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const velmora = await startVelmora(appBinary, work, {
  adb: path.join(testing, "android", "adb"),
  env: { VELMORA_FAKE_ADB_DIR: state, VELMORA_SCRCPY_SERVER_SHA256: STAND_IN_SERVER_SHA256, VELMORA_HEADLESS_PICKS: picks },
});
const documents = path.join(velmora.home, "Documents");
let browser;
let fm;
try {
  if (!checks.ok("address printed", velmora.url, velmora.stderr())) throw new Error("no console address");
  browser = await startBrowser(work, { viewport: { width: 760, height: 560 } });
  await browser.addInitScript(() => {
    try {
      if (localStorage.getItem("mcp_enabled") === null) localStorage.setItem("mcp_enabled", "false");
    } catch {
      // blank pages have no storage
    }
  });
  const pageErrors = [];
  browser.on("weberror", (e) => pageErrors.push(String(e.error())));

  // The phone's session comes from the main window.
  const main = await browser.newPage();
  await main.goto(velmora.url);
  const row = await main.waitForSelector("[data-testid=device-row]", { timeout: 20_000 });
  await row.click();
  await main.waitForSelector("[data-testid=mirror]", { timeout: 30_000 });

  fm = await browser.newPage();
  const toastTexts = () => fm.$$eval("[data-testid=toast]", (els) => els.map((x) => x.textContent));
  const toastShown = (text, ms = 10_000) => eventually(async () => (await toastTexts()).some((t) => t.includes(text)), ms);
  const names = () => fm.$$eval("[data-testid=fm-entry]", (els) => els.map((e) => e.dataset.name));
  const entry = (name) => `[data-testid=fm-entry][data-name="${name}"]`;
  const transfer = (name) => `[data-testid=fm-transfer][data-name="${name}"]`;
  const transferState = (name) => fm.$eval(transfer(name), (e) => e.dataset.state).catch(() => null);

  await fm.goto(velmora.entry("file-manager"));
  await fm.waitForSelector("[data-testid=fm-entries]", { timeout: 20_000 });
  checks.ok("internal storage listed", JSON.stringify(await names()) === JSON.stringify(["DCIM", "Download"]), JSON.stringify(await names()));
  checks.ok("roots shown", (await fm.textContent("[data-testid=fm-root-sdcard]")) === "Internal storage");
  checks.ok("Up disabled at a root", await fm.$eval("[data-testid=fm-up]", (b) => b.disabled));
  await fm.screenshot({ path: path.join(artifacts, "files-listing.png") });

  // Into a folder and back.
  await fm.click(`${entry("DCIM")} button`);
  checks.ok("folder opened", await eventually(async () => JSON.stringify(await names()) === '["photo.jpg"]'), JSON.stringify(await names()));
  checks.ok("crumbs follow", (await fm.textContent("[data-testid=fm-crumbs]")).includes("DCIM"));

  // Download into Documents (no save folder chosen).
  await fm.click(`${entry("photo.jpg")} [data-testid=fm-download]`);
  checks.ok("download done", await eventually(async () => (await transferState("photo.jpg")) === "done"), await transferState("photo.jpg"));
  checks.ok("saved toast", await toastShown("Saved to " + path.join(documents, "photo.jpg")), JSON.stringify(await toastTexts()));
  checks.ok("bytes on disk", same(path.join(documents, "photo.jpg"), photo));

  // Upload two files picked at once; the listing shows them afterwards.
  answerPickers([[path.join(local, "notes.txt"), path.join(local, "clip.bin")]]);
  await fm.click("[data-testid=fm-upload]");
  checks.ok("uploaded toast", await toastShown("2 files uploaded"), JSON.stringify(await toastTexts()));
  checks.ok(
    "listing refreshed",
    await eventually(async () => JSON.stringify(await names()) === '["clip.bin","notes.txt","photo.jpg"]'),
    JSON.stringify(await names()),
  );
  checks.ok("uploaded bytes", same(path.join(sdcard, "DCIM", "notes.txt"), up1) && same(path.join(sdcard, "DCIM", "clip.bin"), up2));

  // "Save as" into a folder that does not exist yet.
  const chosen = path.join(local, "chosen", "copy.jpg");
  answerPickers([chosen]);
  await fm.click(`${entry("photo.jpg")} [data-testid=fm-save-as]`);
  checks.ok("saved as", await eventually(() => same(chosen, photo)), "no file at " + chosen);

  // A slow download: progress grows, then the cancel stops it and leaves nothing.
  await fm.click("[data-testid=fm-up]");
  await eventually(async () => (await names()).includes("Download"));
  await fm.click(`${entry("Download")} button`);
  await fm.waitForSelector(entry("big.bin"));
  scenario({ transfer_rate: 300_000 });
  await fm.click(`${entry("big.bin")} [data-testid=fm-download]`);
  const progressed = await eventually(
    () => fm.$eval(`${transfer("big.bin")} progress`, (p) => p.value > 0.05 && p.value < 0.9).catch(() => false),
    15_000,
  );
  checks.ok("progress shown", progressed);
  await fm.screenshot({ path: path.join(artifacts, "files-transfer.png") });
  await fm.click(`${transfer("big.bin")} [data-testid=fm-cancel]`);
  checks.ok("cancelled", await eventually(async () => (await transferState("big.bin")) === "cancelled"), await transferState("big.bin"));
  scenario();
  await sleep(300);
  const leftovers = fs.readdirSync(documents).filter((n) => n.startsWith("big"));
  checks.ok("nothing left of the cancelled copy", leftovers.length === 0, leftovers.join(","));

  // Drag-out: the copy is prepared, then the drag needs a display.
  await fm.click(`${entry("big.bin")} [data-testid=fm-drag]`);
  await fm.waitForSelector("[data-testid=fm-drag-ready]", { timeout: 15_000 });
  checks.ok("ready to drag", (await fm.textContent("[data-testid=fm-drag-ready]")).includes("big.bin is ready"));
  await fm.dispatchEvent("[data-testid=fm-drag-ready]", "dragstart");
  checks.ok("no drag without a display", await toastShown("dragging needs a display"), JSON.stringify(await toastTexts()));

  // The same window in Chinese.
  await fm.evaluate(() => localStorage.setItem("velmora_lang", "zh"));
  await fm.reload();
  await fm.waitForSelector("[data-testid=fm-entries]", { timeout: 20_000 });
  checks.ok("Chinese texts", (await fm.textContent("[data-testid=fm-upload]")) === "上传" && (await fm.textContent("[data-testid=fm-root-sdcard]")) === "内部存储");
  await fm.screenshot({ path: path.join(artifacts, "files-listing-zh.png") });

  checks.ok("no script errors", pageErrors.length === 0, pageErrors.join("\n"));
  await main.click("[data-testid=btn-disconnect]").catch(() => {});
} catch (e) {
  const toasts = fm ? await fm.$$eval("[data-testid=toast]", (els) => els.map((x) => x.textContent)).catch(() => []) : [];
  checks.ok("scenario ran to the end", false, (e?.stack ?? String(e)) + "\ntoasts: " + JSON.stringify(toasts));
  if (fm) await fm.screenshot({ path: path.join(artifacts, "files-failure.png") }).catch(() => {});
} finally {
  if (browser) await browser.close().catch(() => {});
  const r = await velmora.stop();
  checks.ok("shell exits cleanly", r.code === 0, JSON.stringify(r) + "\n" + velmora.stderr().slice(-2000));
  if (checks.failed.length === 0) {
    fs.rmSync(state, { recursive: true, force: true });
    fs.rmSync(local, { recursive: true, force: true });
  } else {
    fs.rmSync(appBinary, { force: true });
  }
}
process.exit(checks.report());

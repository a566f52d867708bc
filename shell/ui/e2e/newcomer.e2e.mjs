// The console as a newcomer meets it, in headless Chromium against the real shell
// with no display, no keyring and no update server: the device list's states, the
// side windows and links opened by the page itself, the agent and update lines, a key
// that cannot be kept, and the file manager's errors, downloads (a typed folder, the
// browser's own for "Save as...") and uploads over the link (a 20 MiB file whole on
// the stand-in phone, a refused one leaving nothing).
// Screenshots go to ARTIFACT_DIR.
//
//   node e2e/newcomer.e2e.mjs VELMORA_BINARY TESTING_DIR WORK_DIR ARTIFACT_DIR
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Checks, eventually, loopbackOnly, STAND_IN_SERVER_SHA256, startBrowser, startVelmora } from "./harness.mjs";

const [binary, testing, work, artifacts] = process.argv.slice(2).map((p) => path.resolve(p));
const checks = new Checks();
fs.mkdirSync(artifacts, { recursive: true });
fs.rmSync(work, { recursive: true, force: true });

// The stand-in phone, its shell rooted in the phone's folder; no phone plugged in yet.
const state = path.join(work + "-phone");
fs.rmSync(state, { recursive: true, force: true });
fs.mkdirSync(state, { recursive: true });
const SERIAL = "R58M123";
const plugIn = () =>
  fs.writeFileSync(
    path.join(state, "devices.json"),
    JSON.stringify([
      { serial: SERIAL, state: "device", usb: "1-1", product: "a52qnsxx", model: "SM_A525F", device: "a52q", transport_id: 1, display_power: "ON" },
    ]),
  );
fs.writeFileSync(path.join(state, "devices.json"), "[]");
const scenario = (extra = {}) => fs.writeFileSync(path.join(state, "scenario.json"), JSON.stringify({ phone_root: true, ...extra }));
scenario();
const appDir = path.join(state, "app");
fs.mkdirSync(path.join(appDir, "resources"), { recursive: true });
fs.writeFileSync(path.join(appDir, "resources", "scrcpy-server-v2.7"), "stand-in server file\n");
const appBinary = path.join(appDir, "velmora");
try {
  fs.linkSync(binary, appBinary);
} catch {
  fs.copyFileSync(binary, appBinary);
  fs.chmodSync(appBinary, 0o755);
}
const sdcard = path.join(state, "phones", SERIAL, "sdcard");
const photo = crypto.randomBytes(100_000);
fs.mkdirSync(path.join(sdcard, "DCIM"), { recursive: true });
fs.mkdirSync(path.join(sdcard, "Download"), { recursive: true });
fs.writeFileSync(path.join(sdcard, "DCIM", "photo.jpg"), photo);

const local = path.join(work + "-local");
fs.rmSync(local, { recursive: true, force: true });
fs.mkdirSync(local, { recursive: true });
const bigUpload = path.join(local, "movie.bin");
fs.writeFileSync(bigUpload, crypto.randomBytes(20 * 1024 * 1024));
const refused = path.join(local, "too-big.bin");
fs.writeFileSync(refused, crypto.randomBytes(300_000));
const sha = (file) => crypto.createHash("sha256").update(fs.readFileSync(file)).digest("hex");
const stagingLeft = () =>
  fs
    .readdirSync(os.tmpdir())
    .filter((n) => n.startsWith("velmora-upload-"))
    .flatMap((n) => fs.readdirSync(path.join(os.tmpdir(), n)).map((id) => path.join(n, id)));
const stagedBefore = new Set(stagingLeft());
const downloadsBefore = new Set(
  fs.readdirSync(os.tmpdir()).filter((n) => n.startsWith("velmora-download-")).flatMap((n) => fs.readdirSync(path.join(os.tmpdir(), n)).map((id) => path.join(n, id))),
);
const downloadsStaged = () =>
  fs
    .readdirSync(os.tmpdir())
    .filter((n) => n.startsWith("velmora-download-"))
    .flatMap((n) => fs.readdirSync(path.join(os.tmpdir(), n)).map((id) => path.join(n, id)))
    .filter((p) => !downloadsBefore.has(p));

const velmora = await startVelmora(appBinary, work, {
  adb: path.join(testing, "android", "adb"),
  // No keyring: a session bus that is not there.
  env: {
    VELMORA_FAKE_ADB_DIR: state,
    VELMORA_SCRCPY_SERVER_SHA256: STAND_IN_SERVER_SHA256,
    DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/velmora-bus",
    DISPLAY: "",
  },
});
const documents = path.join(velmora.home, "Documents");
let browser;
let main;
let fm;
try {
  if (!checks.ok("address printed", velmora.url, velmora.stderr())) throw new Error("no console address");
  browser = await startBrowser(work);
  const outside = await loopbackOnly(browser);
  await browser.addInitScript(() => {
    try {
      if (localStorage.getItem("mcp_enabled") === null) localStorage.setItem("mcp_enabled", "false");
    } catch {
      // blank pages have no storage
    }
  });
  const pageErrors = [];
  browser.on("weberror", (e) => pageErrors.push(String(e.error())));
  const toastTexts = (page, sel = "") => page.$$eval(`[data-testid=toast]${sel}`, (els) => els.map((x) => x.textContent));

  // 1. The empty device list: "Searching..." only until the search answers.
  main = await browser.newPage();
  await main.goto(velmora.url);
  const header = await eventually(async () => {
    const t = await main.textContent("[data-testid=device-count]");
    return t !== "Searching..." ? t : undefined;
  }, 20_000);
  checks.ok("the search ends", header === "No devices found", String(header));
  const checklist = await main.$$eval("[data-testid=device-checklist] li", (els) => els.map((e) => e.textContent));
  checks.ok(
    "the empty list says what to check",
    checklist.length === 4 && checklist.some((l) => l.includes("adb devices")) && checklist.some((l) => l.includes("usbmuxd")),
    JSON.stringify(checklist),
  );
  await main.screenshot({ path: path.join(artifacts, "newcomer-no-devices.png") });

  // 2. Updates off: nothing at start, one quiet line on a manual check.
  await new Promise((r) => setTimeout(r, 1500));
  checks.ok("no error toast at start", (await toastTexts(main, ".toast-error")).length === 0, JSON.stringify(await toastTexts(main)));
  await main.keyboard.press("Control+Shift+U");
  checks.ok(
    "a manual check says updates are not configured",
    await eventually(async () => (await toastTexts(main, ".toast-info")).includes("Updates are not configured for this build")),
    JSON.stringify(await toastTexts(main)),
  );
  checks.ok("and not as an error", (await toastTexts(main, ".toast-error")).length === 0);

  // 3. Links go to a tab of their own (kept on loopback here).
  await main.click("text=Website");
  checks.ok("Website opens the site in a tab", await eventually(() => outside().some((u) => u.startsWith("https://"))), JSON.stringify(outside()));
  checks.ok("no opener failure logged", !velmora.stderr().includes("cannot open a link"));

  // 4. Settings opens in place in an automated browser, with a way back.
  await main.click("[data-testid=open-settings]");
  await main.waitForURL(/window=settings&back=main/, { timeout: 10_000 });
  await main.waitForSelector("[data-testid=agent-section]");
  checks.ok("agent line", (await main.textContent("[data-testid=agent-status]")) === "Off: the agent endpoint was not started");
  const updatesLine = await eventually(() => main.textContent("[data-testid=updates-status]"));
  checks.ok("update row", updatesLine === "Updates are not configured for this build", String(updatesLine));
  checks.ok("no Browse without dialogs", (await main.$$("[data-testid=browse-save]")).length === 0);
  const typedFolder = path.join(local, "saves");
  await main.fill("[data-testid=save-path-input]", typedFolder);
  await main.press("[data-testid=save-path-input]", "Enter");
  checks.ok("a typed save folder is stored", await eventually(() => main.evaluate((f) => localStorage.getItem("save_path") === f, typedFolder)));
  await main.evaluate(() => localStorage.removeItem("save_path"));

  // 5. A key that cannot be kept is not shown as kept.
  await main.click("[data-testid=copilot-section] .section-trigger");
  await main.fill("[data-testid=copilot-judge-key]", "sk-not-kept");
  await main.press("[data-testid=copilot-judge-key]", "Enter");
  checks.ok("the key field is cleared", await eventually(async () => (await main.inputValue("[data-testid=copilot-judge-key]")) === ""));
  const warning = await eventually(() => main.textContent("[data-testid=copilot-judge-key-warning]"));
  checks.ok("the warning stays under the field", String(warning).startsWith("No keyring: the key is not kept"), String(warning));
  const fix = await eventually(() => main.textContent("[data-testid=toast-fix]"));
  checks.ok("the toast names the fix", fix === "Install and unlock a Secret Service keyring such as gnome-keyring", String(fix));
  await main.$eval("[data-testid=copilot-judge-key]", (e) => e.scrollIntoView());
  await main.screenshot({ path: path.join(artifacts, "newcomer-settings-no-keyring.png") });
  await new Promise((r) => setTimeout(r, 4500));
  checks.ok("that toast stays", (await main.$$("[data-testid=toast-fix]")).length === 1);
  await main.click("[data-testid=toast-close]");
  checks.ok("until dismissed", await eventually(async () => (await main.$$("[data-testid=toast-fix]")).length === 0));
  checks.ok("no key in the log", !velmora.stderr().includes("sk-not-kept"));

  await main.click("[data-testid=back]");
  await main.waitForSelector("[data-testid=welcome]");

  // 6. The phone appears, and its file manager.
  plugIn();
  const row = await main.waitForSelector("[data-testid=device-row]", { timeout: 20_000 });
  checks.ok("one device found", (await main.textContent("[data-testid=device-count]")) === "1 device found");

  // Without the scrcpy server file the connect fails with a toast that names the fix
  // and stays until dismissed.
  const serverFile = path.join(appDir, "resources", "scrcpy-server-v2.7");
  fs.renameSync(serverFile, serverFile + ".kept");
  await row.click();
  const serverFix = await eventually(() => main.textContent("[data-testid=toast-fix]"), 20_000);
  checks.ok(
    "a missing server file names the fix",
    serverFix === "Reinstall the app: the scrcpy server file beside the program is missing",
    String(serverFix),
  );
  const serverToast = await toastTexts(main, ".toast-error");
  checks.ok(
    "with the back end's words",
    serverToast.some((t) => t.startsWith("Failed to connect: Failed to start scrcpy server: the scrcpy server 2.7 is not installed")),
    JSON.stringify(serverToast),
  );
  await main.screenshot({ path: path.join(artifacts, "newcomer-no-server-file.png") });
  await new Promise((r) => setTimeout(r, 4500));
  checks.ok("the server file's toast stays", (await main.$$("[data-testid=toast-fix]")).length === 1);
  await main.click("[data-testid=toast-close]");
  checks.ok("until it is dismissed", await eventually(async () => (await main.$$("[data-testid=toast-fix]")).length === 0));
  fs.renameSync(serverFile + ".kept", serverFile);

  await main.click("[data-testid=device-row]");
  await main.waitForSelector("[data-testid=mirror]", { timeout: 30_000 });

  // A toast never covers the field being typed in: it moves above it.
  await main.waitForSelector("[data-testid=text-field]", { timeout: 20_000 });
  await main.focus("[data-testid=text-field]");
  await main.keyboard.press("Control+Shift+U");
  await main.waitForSelector("[data-testid=toast]");
  const [fieldTop, toastBottom] = await main.evaluate(() => [
    document.querySelector("[data-testid=text-field]").getBoundingClientRect().top,
    Math.max(...[...document.querySelectorAll("[data-testid=toast]")].map((t) => t.getBoundingClientRect().bottom)),
  ]);
  checks.ok("toasts sit above the focused field", toastBottom <= fieldTop, `${toastBottom} > ${fieldTop}`);
  await main.screenshot({ path: path.join(artifacts, "newcomer-toast-above-field.png") });

  // The macros folder without a picker: typed, and then shown whole on hover.
  await main.keyboard.press("Control+Shift+L");
  await main.waitForSelector("[data-testid=macros-screen]");
  await main.click("[data-testid=macros-folder]");
  const macrosFolder = path.join(local, "a-rather-long-folder-name-for-the-macros", "of-this-user");
  await main.fill("[data-testid=macros-folder-input]", macrosFolder);
  await main.click("[data-testid=macros-folder-save]");
  checks.ok("a typed macros folder", await eventually(() => main.evaluate((f) => localStorage.getItem("macros_dir") === f, macrosFolder)));
  const shown = await eventually(() => main.getAttribute("[data-testid=macros-path]", "title"));
  checks.ok("the whole path on hover", shown === macrosFolder, String(shown));
  const label = await main.textContent("[data-testid=macros-path]");
  checks.ok("the middle gives way", label.includes("…") && label.endsWith("of-this-user"), label);
  await main.waitForSelector("[data-testid=toast]");
  const [rowTop, lowest] = await main.evaluate(() => [
    document.querySelector(".macros-folder-row").getBoundingClientRect().top,
    Math.max(...[...document.querySelectorAll("[data-testid=toast]")].map((t) => t.getBoundingClientRect().bottom)),
  ]);
  checks.ok("toasts keep above the folder's line", lowest <= rowTop, `${lowest} > ${rowTop}`);
  await main.screenshot({ path: path.join(artifacts, "newcomer-macros-folder.png") });
  await main.click("[data-testid=macros-back]");

  fm = await browser.newPage();
  await fm.setViewportSize({ width: 760, height: 560 });
  const names = () => fm.$$eval("[data-testid=fm-entry]", (els) => els.map((e) => e.dataset.name));
  const entry = (name) => `[data-testid=fm-entry][data-name="${name}"]`;
  const transfer = (name) => `[data-testid=fm-transfer][data-name="${name}"]`;
  const transferState = (name) => fm.$eval(transfer(name), (e) => e.dataset.state).catch(() => null);
  // The link's progress events, as the page receives them.
  const progress = [];
  fm.on("websocket", (ws) =>
    ws.on("framereceived", (f) => {
      if (typeof f.payload !== "string" || !f.payload.includes('"fm-progress"')) return;
      try {
        progress.push(JSON.parse(f.payload).payload);
      } catch {
        // not one event
      }
    }),
  );
  await fm.goto(velmora.entry("file-manager"));
  await fm.waitForSelector("[data-testid=fm-entries]", { timeout: 20_000 });

  // A folder that went away: the phone's words and the path, never the script.
  await fm.click(`${entry("DCIM")} button`);
  await eventually(async () => (await names()).includes("photo.jpg"));
  const dcimCopy = path.join(local, "DCIM-kept");
  fs.renameSync(path.join(sdcard, "DCIM"), dcimCopy);
  await fm.click("[data-testid=fm-refresh]");
  const gone = await eventually(() => fm.textContent("[data-testid=fm-error] p"), 15_000);
  checks.ok("a missing folder in the phone's words", gone === "/sdcard/DCIM: no such folder on the phone", String(gone));
  checks.ok("the script stays in the log", velmora.stderr().includes("[files] listing /sdcard/DCIM failed: adb shell d="));
  await fm.screenshot({ path: path.join(artifacts, "newcomer-files-missing.png") });
  fs.renameSync(dcimCopy, path.join(sdcard, "DCIM"));
  await fm.click("[data-testid=fm-error] button");
  await eventually(async () => (await names()).includes("photo.jpg"));

  // A download that tells where it went.
  await fm.click(`${entry("photo.jpg")} [data-testid=fm-download]`);
  const done = await eventually(() => fm.textContent(`${transfer("photo.jpg")} [data-testid=fm-done]`), 15_000);
  checks.ok("Done names the file and the folder", String(done).startsWith(`photo.jpg saved in ${documents}`), String(done));
  checks.ok("the path to copy without an opener", (await fm.$$(`${transfer("photo.jpg")} [data-testid=fm-copy-path]`)).length === 1);
  await fm.screenshot({ path: path.join(artifacts, "newcomer-files-done.png") });

  // "Save into..." without dialogs: the folder typed.
  const into = path.join(local, "into");
  await fm.click(`${entry("photo.jpg")} [data-testid=fm-save-into]`);
  await fm.waitForSelector("[data-testid=fm-typed-path]");
  await fm.fill("[data-testid=fm-typed-path]", into);
  await fm.click("[data-testid=fm-typed-save]");
  checks.ok("saved into a typed folder", await eventually(() => fs.existsSync(path.join(into, "photo.jpg")) && sha(path.join(into, "photo.jpg")) === crypto.createHash("sha256").update(photo).digest("hex")));

  // "Save as..." without a display: the browser's own download, the same bytes, and
  // nothing of it left in the shell's staging folder.
  const [saved] = await Promise.all([fm.waitForEvent("download", { timeout: 30_000 }), fm.click(`${entry("photo.jpg")} [data-testid=fm-save-as]`)]);
  const browserCopy = path.join(local, "browser-photo.jpg");
  await saved.saveAs(browserCopy);
  checks.ok("Save as goes to the browser's downloads", saved.suggestedFilename() === "photo.jpg", saved.suggestedFilename());
  checks.ok("the browser's copy is whole", sha(browserCopy) === crypto.createHash("sha256").update(photo).digest("hex"));
  checks.ok("no path is asked for", (await fm.$$("[data-testid=fm-typed-path]")).length === 0);
  const handed = await eventually(async () => {
    const lines = await fm.$$eval(`${transfer("photo.jpg")} .fm-transfer-state`, (els) => els.map((e) => e.textContent));
    return lines.find((l) => l.includes("browser"));
  });
  checks.ok("its row says where it went", handed === "photo.jpg went to the browser's downloads", String(handed));
  checks.ok("nothing staged for it is left", downloadsStaged().length === 0, downloadsStaged().join(","));
  await fm.screenshot({ path: path.join(artifacts, "newcomer-files-browser-download.png") });

  // Upload from the page: 20 MiB over the link, whole, with progress events.
  await fm.click("[data-testid=fm-up]");
  await eventually(async () => (await names()).includes("Download"));
  await fm.click(`${entry("Download")} button`);
  await eventually(async () => (await fm.$("[data-testid=fm-empty]")) !== null);
  progress.length = 0;
  const [chooser] = await Promise.all([fm.waitForEvent("filechooser"), fm.click("[data-testid=fm-upload]")]);
  await chooser.setFiles(bigUpload);
  const landed = path.join(sdcard, "Download", "movie.bin");
  checks.ok("the upload finishes", await eventually(async () => (await transferState("movie.bin")) === "done", 120_000), await transferState("movie.bin"));
  checks.ok("the file is whole on the phone", fs.existsSync(landed) && sha(landed) === sha(bigUpload));
  const running = progress.filter((p) => p.name === "movie.bin" && p.state === "running");
  checks.ok(
    "progress events while it went",
    running.length >= 2 && running.some((p) => p.transferred > 0 && p.transferred < p.total) && progress.some((p) => p.state === "done"),
    JSON.stringify(progress.slice(0, 8)),
  );
  checks.ok("the listing shows it", await eventually(async () => (await names()).includes("movie.bin")));

  // A phone that is full: the upload fails and leaves nothing behind.
  scenario({ push_space: 1000 });
  const [chooser2] = await Promise.all([fm.waitForEvent("filechooser"), fm.click("[data-testid=fm-upload]")]);
  await chooser2.setFiles(refused);
  checks.ok("the refused upload fails", await eventually(async () => (await transferState("too-big.bin")) === "failed", 60_000), await transferState("too-big.bin"));
  const failure = await eventually(async () => (await toastTexts(fm, ".toast-error")).find((t) => t.includes("No space left on device")));
  checks.ok("it says why", !!failure, JSON.stringify(await toastTexts(fm)));
  checks.ok("no partial file on the phone", !fs.existsSync(path.join(sdcard, "Download", "too-big.bin")));
  const left = stagingLeft().filter((p) => !stagedBefore.has(p));
  checks.ok("nothing staged is left", left.length === 0, left.join(","));
  scenario();
  await fm.screenshot({ path: path.join(artifacts, "newcomer-files-upload.png") });

  // The same window in Chinese: every text translated.
  await fm.evaluate(() => localStorage.setItem("velmora_lang", "zh"));
  await fm.reload();
  await fm.waitForSelector("[data-testid=fm-entries]", { timeout: 20_000 });
  checks.ok("Chinese file manager", (await fm.textContent("[data-testid=fm-upload]")) === "上传");
  await fm.evaluate(() => localStorage.setItem("velmora_lang", "en"));

  checks.ok("no script errors", pageErrors.length === 0, pageErrors.join("\n"));
  await main.click("[data-testid=btn-disconnect]").catch(() => {});
} catch (e) {
  const page = fm ?? main;
  const toasts = page ? await page.$$eval("[data-testid=toast]", (els) => els.map((x) => x.textContent)).catch(() => []) : [];
  checks.ok("scenario ran to the end", false, (e?.stack ?? String(e)) + "\ntoasts: " + JSON.stringify(toasts));
  if (page) await page.screenshot({ path: path.join(artifacts, "newcomer-failure.png") }).catch(() => {});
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

// The settings window's own sections, "Get in touch" and the update flow in headless
// Chromium against the real shell: the program runs from a copy in an install folder
// of the test's own, and a stand-in update server on loopback HTTPS (a per-run CA
// made with openssl) offers an archive signed by Debian's minisign. The silent check
// at start shows the prompt; "Install now" downloads, verifies and swaps the folder,
// and the archive's program (a script that leaves a marker) runs in place of the old.
//
//   node e2e/settings.e2e.mjs VELMORA_BINARY WORK_DIR ARTIFACT_DIR
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { Checks, eventually, loopbackOnly, startBrowser, startVelmora, TESTING_DIR } from "./harness.mjs";

const [binary, work, artifacts] = process.argv.slice(2);
const checks = new Checks();
fs.mkdirSync(artifacts, { recursive: true });
fs.rmSync(work, { recursive: true, force: true });
const peer = path.join(work, "peer");
fs.mkdirSync(peer, { recursive: true });
const quiet = { stdio: ["ignore", "ignore", "ignore"] };

// The test PKI and the signing key.
execFileSync("sh", ["-c", `cd '${peer}' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj /CN=update-test-ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign && \
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost && \
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && \
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf`], quiet);
execFileSync("minisign", ["-G", "-W", "-p", path.join(peer, "k.pub"), "-s", path.join(peer, "k.key")], quiet);

// The installed program, and the update: a stand-in program that leaves a marker.
const install = path.join(work, "inst", "app");
fs.mkdirSync(path.join(install, "resources"), { recursive: true });
// A hard link where it can be: the test build's program is large.
try {
  fs.linkSync(binary, path.join(install, "velmora"));
} catch {
  fs.copyFileSync(binary, path.join(install, "velmora"));
  fs.chmodSync(path.join(install, "velmora"), 0o755);
}
fs.writeFileSync(path.join(install, "resources", "old.txt"), "old");
const payload = path.join(peer, "payload");
fs.mkdirSync(path.join(payload, "resources"), { recursive: true });
const marker = path.join(work, "relaunched.txt");
fs.writeFileSync(path.join(payload, "velmora"), `#!/bin/sh\necho "started $*" > '${marker}'\n`, { mode: 0o755 });
fs.writeFileSync(path.join(payload, "resources", "new.txt"), "new");
const archive = path.join(peer, "update.tar.gz");
execFileSync("tar", ["-czf", archive, "-C", payload, "."], quiet);
execFileSync("minisign", ["-S", "-s", path.join(peer, "k.key"), "-m", archive, "-t", "velmora 1.2.0"], quiet);

const server = spawn("/usr/bin/python3", [path.join(TESTING_DIR, "updates", "update_server.py"), "--routes", path.join(peer, "routes.json"),
  "--cert", path.join(peer, "server.pem"), "--key", path.join(peer, "server.key")], { stdio: ["ignore", "pipe", "inherit"] });
fs.writeFileSync(path.join(peer, "routes.json"), "{}");
let ready = "";
server.stdout.on("data", (d) => (ready += d));
const port = await eventually(() => /READY [^:]+:(\d+)/.exec(ready)?.[1], 20_000);
const base = `https://localhost:${port}`;
const arch = execFileSync("uname", ["-m"], { encoding: "utf8" }).trim();
fs.writeFileSync(
  path.join(peer, "routes.json"),
  JSON.stringify({
    [`/update/draveno/velmora/linux-${arch}/1.1.25`]: {
      status: 200,
      type: "application/json",
      body: JSON.stringify({
        version: "1.2.0",
        notes: "Faster mirroring.\nFewer dropped frames.\n<b>markup stays text</b>",
        pub_date: "2026-12-01T00:00:00Z",
        url: `${base}/velmora-1.2.0.tar.gz`,
        signature: fs.readFileSync(`${archive}.minisig`).toString("base64"),
      }),
    },
    "/velmora-1.2.0.tar.gz": { status: 200, file: archive },
  }),
);

const velmora = await startVelmora(path.join(install, "velmora"), path.join(work, "shell"), {
  env: {
    VELMORA_UPDATE_URL: base,
    VELMORA_UPDATE_PUBKEY: fs.readFileSync(path.join(peer, "k.pub")).toString("base64"),
    VELMORA_UPDATE_CA: path.join(peer, "ca.pem"),
  },
});
let browser;
const toastTexts = (page, kind = "") =>
  page.$$eval(`[data-testid=toast]${kind}`, (els) => els.map((e) => e.textContent ?? ""));
// Without a display the console opens links in a tab of its own; the browser keeps to
// loopback and counts them.
let outside = () => [];
const linkFailures = () => outside().length;
try {
  if (!checks.ok("address printed", velmora.url, velmora.stderr())) throw new Error("no console address");
  browser = await startBrowser(work);
  outside = await loopbackOnly(browser);
  await browser.addInitScript(() => {
    try {
      if (localStorage.getItem("mcp_enabled") === null) localStorage.setItem("mcp_enabled", "false");
    } catch {
      // blank pages have no storage
    }
  });
  const pageErrors = [];
  browser.on("weberror", (e) => pageErrors.push(String(e.error())));

  // The silent check at start shows the prompt.
  const main = await browser.newPage();
  await main.goto(velmora.url);
  const title = await eventually(() => main.textContent(".update-dialog .dialog-title"), 30_000);
  checks.ok("prompt at start", title === "Version 1.2.0 is available", title);
  checks.ok("current version", (await main.textContent("[data-testid=update-current]")) === "You are on 1.1.25");
  const notes = await main.textContent("[data-testid=update-notes]");
  checks.ok("notes with their line breaks", notes === "Faster mirroring.\nFewer dropped frames.\n<b>markup stays text</b>", notes);
  checks.ok("notes are not markup", (await main.$$("[data-testid=update-notes] b")).length === 0);
  await main.screenshot({ path: path.join(artifacts, "console-update-prompt.png") });
  await main.click("[data-testid=update-later]");
  checks.ok("Later closes the prompt", await eventually(async () => (await main.$$(".update-dialog")).length === 0));

  // "Get in touch": the link opener in English.
  const before = linkFailures();
  await main.click("[data-testid=contact]");
  checks.ok("English contact opens the link", await eventually(() => linkFailures() > before), velmora.stderr());

  // The settings window's sections.
  const settings = await browser.newPage();
  await settings.setViewportSize({ width: 460, height: 900 });
  await settings.goto(velmora.entry("settings"));
  await settings.waitForSelector("[data-testid=autostart-section]");
  const order = await settings.$$eval(".settings-scroll > [data-testid]", (els) => els.map((e) => e.getAttribute("data-testid")));
  checks.ok(
    "sections in order",
    JSON.stringify(order) ===
      JSON.stringify(["language-section", "autostart-section", "file-log-section", "presets-section", "video-section", "audio-section",
        "storage-section", "toolbar-section", "ios-section", "location-section", "copilot-section", "agent-section",
        "updates-section", "help-section"]),
    JSON.stringify(order),
  );

  const entry = path.join(velmora.home, ".config", "autostart", "com.draveno.velmora.desktop");
  const checked = (id) => settings.getAttribute(`[data-testid=${id}]`, "aria-checked").then((v) => v === "true");
  await eventually(async () => !(await settings.isDisabled("[data-testid=autostart]")));
  const wasOn = await checked("autostart");
  checks.ok("autostart switch shows the entry", wasOn === fs.existsSync(entry), String(wasOn));
  await settings.click("[data-testid=autostart]");
  checks.ok("autostart switch writes or removes the entry", await eventually(async () => (await checked("autostart")) !== wasOn && fs.existsSync(entry) !== wasOn));
  await settings.click("[data-testid=autostart]");
  checks.ok("and back", await eventually(async () => (await checked("autostart")) === wasOn && fs.existsSync(entry) === wasOn));

  const logDir = path.join(velmora.home, "Library", "Application Support");
  await eventually(async () => !(await settings.isDisabled("[data-testid=file-log]")));
  checks.ok("no log path while logging is off", (await settings.$$("[data-testid=log-path]")).length === 0);
  await settings.click("[data-testid=file-log]");
  checks.ok("logging marker written", await eventually(() => fs.existsSync(path.join(logDir, "logging-enabled"))));
  const shownPath = await eventually(() => settings.textContent("[data-testid=log-path]"));
  checks.ok("log path shown", shownPath === path.join(logDir, "velmora.log"), shownPath);
  await settings.click("[data-testid=file-log]");
  checks.ok("logging marker removed", await eventually(() => !fs.existsSync(path.join(logDir, "logging-enabled"))));
  checks.ok("log path hidden again", await eventually(async () => (await settings.$$("[data-testid=log-path]")).length === 0));

  // Storage: without dialogs the folder is typed; Reset clears a folder.
  checks.ok("no Browse without dialogs", (await settings.$$("[data-testid=browse-save]")).length === 0);
  await eventually(() => settings.$("[data-testid=save-path-input]"));
  const defaultLine = await settings.textContent("[data-testid=save-default]");
  checks.ok("default folder named", defaultLine === `Screenshots and recordings save to ${path.join(velmora.home, "Documents")}`, defaultLine);
  await settings.evaluate(() => localStorage.setItem("save_path", "/srv/shots"));
  await settings.reload();
  await settings.waitForSelector("[data-testid=save-path]");
  checks.ok("stored folder shown", (await settings.textContent("[data-testid=save-path]")) === "/srv/shots");
  await settings.click("[data-testid=reset-save]");
  checks.ok("Reset removes the folder", (await settings.evaluate(() => localStorage.getItem("save_path"))) === null);
  checks.ok("default line again", await eventually(async () => (await settings.$$("[data-testid=save-default]")).length === 1));

  // iOS Connection, closed at start; the method is stored.
  checks.ok("iOS section closed at start", (await settings.$$("[data-testid=ios-screen-mode]")).length === 0);
  await settings.click("[data-testid=ios-section] .section-trigger");
  await settings.click("[data-testid=ios-unicode-method]");
  await settings.click("[role=option]:has-text('Lectrix keyboard')");
  checks.ok(
    "method stored",
    await eventually(() => settings.evaluate(() => localStorage.getItem("ios_unicode_method") === "lectrix")),
  );

  // Location, closed at start: no phone here, so the state line says so; the position
  // typed is kept, a wrong one is refused before anything is sent.
  checks.ok("Location closed at start", (await settings.$$("[data-testid=location-lat]")).length === 0);
  await settings.click("[data-testid=location-section] .section-trigger");
  const where = await eventually(async () => {
    const line = await settings.$("[data-testid=location-status][data-kind=status]");
    return line && line.textContent();
  });
  checks.ok("location state without a phone", where === "No device connected", String(where));
  checks.ok(
    "default position shown",
    (await settings.inputValue("[data-testid=location-lat]")) === "39.90733" && (await settings.inputValue("[data-testid=location-lon]")) === "116.39117",
  );
  await settings.fill("[data-testid=location-lat]", "91");
  checks.ok("a latitude of 91 is refused", (await settings.isVisible("[data-testid=location-invalid]")) && (await settings.isDisabled("[data-testid=location-send]")));
  await settings.fill("[data-testid=location-lat]", "48.8566");
  await settings.fill("[data-testid=location-lon]", "2.3522");
  checks.ok(
    "position kept",
    (await settings.evaluate(() => localStorage.getItem("location_pick"))) === '{"lat":48.8566,"lon":2.3522}',
    await settings.evaluate(() => localStorage.getItem("location_pick")),
  );
  await settings.click("[data-testid=location-send]");
  checks.ok("set without a phone", await eventually(async () => (await toastTexts(settings, ".toast-error")).includes("No device connected")));
  await settings.click("[data-testid=location-stop]");
  checks.ok("clear with nothing kept", await eventually(async () => (await toastTexts(settings)).includes("Simulated position cleared")));
  checks.ok("map link named for the language", (await settings.textContent("[data-testid=location-map]")) === "Show on Google Maps");
  const beforeMap = linkFailures();
  await settings.click("[data-testid=location-map]");
  checks.ok("the map goes to the opener", await eventually(() => linkFailures() > beforeMap), velmora.stderr());

  // Conversation copilot, closed at start: its settings go to the main window, which
  // stores them as the copilot member; each route test answers in its line.
  checks.ok("copilot closed at start", (await settings.$$("[data-testid=copilot-enabled]")).length === 0);
  await settings.click("[data-testid=copilot-section] .section-trigger");
  const storedCopilot = () => main.evaluate(() => JSON.parse(localStorage.getItem("stream_settings") ?? "{}").copilot ?? null);
  await settings.click("[data-testid=copilot-enabled]");
  checks.ok("copilot switched on and stored", await eventually(async () => (await storedCopilot())?.enabled === true));
  await settings.fill("[data-testid=copilot-relationship]", "colleague");
  await settings.press("[data-testid=copilot-relationship]", "Enter");
  await settings.click("[data-testid=copilot-provider]");
  await settings.click("[role=option]:has-text('Zen')");
  checks.ok(
    "relationship and provider stored",
    await eventually(async () => {
      const c = await storedCopilot();
      return c?.relationship === "colleague" && c?.judge?.provider === "zen" && c?.enabled === true;
    }),
    JSON.stringify(await storedCopilot()),
  );
  await settings.click("[data-testid=copilot-test-judge]");
  const judgeLine = await eventually(() => settings.textContent("[data-testid=copilot-test-judge-result]"), 30_000);
  checks.ok("judge test without a key", judgeLine === "Failed: the judge route has no API key", String(judgeLine));
  await settings.click("[data-testid=copilot-test-reply]");
  const replyLine = await eventually(() => settings.textContent("[data-testid=copilot-test-reply-result]"), 30_000);
  checks.ok("reply test without a key", replyLine === "Failed: the reply route has no API key", String(replyLine));

  // Help & feedback opens the product's site through the opener.
  const beforeHelp = linkFailures();
  await settings.click("[data-testid=help-feedback]");
  checks.ok("Help & feedback opens the site", await eventually(() => linkFailures() > beforeHelp));
  // The whole window with every section open: the panel scrolls inside the page, so the
  // page is made tall enough to hold it.
  await settings.setViewportSize({ width: 460, height: 3200 });
  await settings.screenshot({ path: path.join(artifacts, "console-settings-sections.png") });
  await settings.setViewportSize({ width: 460, height: 900 });

  // "Get in touch" in Chinese: the dialog with the contact code.
  await settings.click("[data-testid=lang-zh]");
  await eventually(async () => (await main.textContent("[data-testid=contact]")) === "联系我们");
  await main.click("[data-testid=contact]");
  const alt = await eventually(() => main.getAttribute("[data-testid=contact-code]", "alt"));
  checks.ok("Chinese contact dialog", alt === "微信二维码", alt);
  checks.ok("contact image loads", await eventually(() => main.$eval("[data-testid=contact-code]", (img) => img.complete && img.naturalWidth > 0)));
  await main.screenshot({ path: path.join(artifacts, "console-contact-zh.png") });
  await main.keyboard.press("Escape");
  await settings.click("[data-testid=lang-en]");

  // The update: the prompt again from the command bar, then Install now.
  await eventually(async () => (await main.textContent("[data-testid=contact]")) === "Get in touch");
  await main.evaluate(() => {
    const seen = (window.__toasts = []);
    new MutationObserver(() => {
      for (const t of document.querySelectorAll("[data-testid=toast]")) {
        const text = t.textContent ?? "";
        if (seen.at(-1) !== text) seen.push(text);
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await main.keyboard.press("Control+k");
  await main.fill(".command-input", "Check for Updates");
  await main.keyboard.press("Enter");
  await eventually(() => main.$(".update-dialog"), 30_000);
  await main.click("[data-testid=update-install]");
  const relaunched = await eventually(() => fs.existsSync(marker) && fs.readFileSync(marker, "utf8"), 60_000);
  checks.ok("the new program runs in place of the old", relaunched === "started --headless --port 0 --scrcpy-port 0\n", String(relaunched) + velmora.stderr());
  checks.ok("install folder holds the new files", fs.existsSync(path.join(install, "resources", "new.txt")) && !fs.existsSync(path.join(install, "resources", "old.txt")));
  checks.ok("nothing left beside it", JSON.stringify(fs.readdirSync(path.dirname(install))) === '["app"]', JSON.stringify(fs.readdirSync(path.dirname(install))));
  const seen = await main.evaluate(() => window.__toasts).catch(() => []);
  checks.ok("progress toast", seen.some((t) => t.startsWith("Update 1.2.0")), JSON.stringify(seen));
  checks.ok("restart toast", seen.includes("Update installed, restarting..."), JSON.stringify(seen));

  checks.ok("no script errors", pageErrors.length === 0, pageErrors.join("\n"));
} catch (e) {
  checks.ok("scenario ran to the end", false, e?.stack ?? String(e));
} finally {
  if (browser) await browser.close().catch(() => {});
  const r = await velmora.stop();
  checks.ok("the process ended cleanly", r.code === 0, JSON.stringify(r) + "\n" + velmora.stderr());
  server.kill();
}
process.exit(checks.report());

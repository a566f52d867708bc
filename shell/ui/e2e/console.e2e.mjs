// The console in headless Chromium against the real shell: the windows load, the
// settings window and the main window keep one another up to date, theme and
// language switch, toasts appear. Screenshots of each window go to ARTIFACT_DIR.
//
//   node e2e/console.e2e.mjs VELMORA_BINARY WORK_DIR ARTIFACT_DIR
import fs from "node:fs";
import path from "node:path";
import { Checks, eventually, startBrowser, startVelmora } from "./harness.mjs";

const [binary, work, artifacts] = process.argv.slice(2);
const checks = new Checks();
fs.mkdirSync(artifacts, { recursive: true });

const velmora = await startVelmora(binary, work);
let browser;
try {
  if (!checks.ok("address printed", velmora.url, velmora.stderr())) throw new Error("no console address");
  browser = await startBrowser(work);
  // No agent server from this test: it would take the usual port on the machine.
  await browser.addInitScript(() => {
    try {
      if (localStorage.getItem("mcp_enabled") === null) localStorage.setItem("mcp_enabled", "false");
    } catch {
      // blank pages have no storage
    }
  });
  const pageErrors = [];
  browser.on("weberror", (e) => pageErrors.push(String(e.error())));

  const main = await browser.newPage();
  await main.goto(velmora.url);
  await main.waitForSelector("[data-testid=titlebar]");
  checks.ok("main window title", (await main.title()) === "Velmora", await main.title());
  checks.ok("main window tagline", (await main.textContent(".tagline")) === "Unlock the agentic world on your phone");
  checks.ok("stored pins dropped at start", (await main.evaluate(() => localStorage.getItem("pinned_actions"))) === null);

  const mainStored = () => main.evaluate(() => JSON.parse(localStorage.getItem("stream_settings") ?? "{}"));

  const settings = await browser.newPage();
  await settings.setViewportSize({ width: 460, height: 900 });
  await settings.goto(velmora.entry("settings"));
  await settings.waitForSelector("[data-testid=presets-section]");
  checks.ok("settings window title", (await settings.title()) === "Settings", await settings.title());
  checks.ok(
    "balanced preset shown at start",
    await settings.getAttribute("[data-testid=preset-balanced]", "class").then((c) => c.includes("active")),
  );

  // Settings window -> main window (stored there) -> back to the settings window.
  await settings.click("[data-testid=preset-performance]");
  checks.ok("preset reaches the main window", await eventually(async () => (await mainStored()).max_size === 720));
  checks.ok(
    "main window stores the preset name",
    await eventually(() => main.evaluate(() => localStorage.getItem("active_preset") === "performance")),
  );
  await settings.click("[data-testid=resolution]");
  await settings.click("[role=option]:has-text('480p')");
  checks.ok("resolution reaches the main window", await eventually(async () => (await mainStored()).max_size === 480));
  checks.ok(
    "a manual change leaves the preset",
    await eventually(() => main.evaluate(() => localStorage.getItem("active_preset") === "")),
  );
  checks.ok(
    "no preset highlighted after a manual change",
    await eventually(async () => (await settings.$$("[data-testid^=preset-].active")).length === 0),
  );
  await settings.click("[data-testid=audio]");
  checks.ok("audio switch reaches the main window", await eventually(async () => (await mainStored()).audio === false));
  await settings.click("[data-testid=pin-mute]");
  checks.ok(
    "pins stored by the settings window",
    await eventually(() => settings.evaluate(() => localStorage.getItem("pinned_actions") === '["mute"]')),
  );

  // Main window -> settings window: the theme.
  const themeOf = (page) =>
    page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.classList.contains("dark")]);
  checks.ok("auto theme follows a light system", JSON.stringify(await themeOf(main)) === '["light",false]');
  await main.click("[data-testid=theme-button]"); // auto -> light
  await main.click("[data-testid=theme-button]"); // light -> dark
  checks.ok("main window dark", JSON.stringify(await themeOf(main)) === '["dark",true]');
  checks.ok("theme stored", (await main.evaluate(() => localStorage.getItem("theme"))) === "dark");
  checks.ok(
    "settings window follows the main window's theme",
    await eventually(async () => JSON.stringify(await themeOf(settings)) === '["dark",true]'),
  );
  await settings.screenshot({ path: path.join(artifacts, "console-settings-dark.png") });

  // Language: switched in the settings window, followed by the main window.
  await settings.click("[data-testid=lang-zh]");
  checks.ok("settings window title in Chinese", await eventually(async () => (await settings.title()) === "设置"));
  checks.ok(
    "main window switches language",
    await eventually(async () => (await main.textContent(".tagline")) === "在手机上开启智能体的世界"),
  );
  checks.ok("language stored", (await main.evaluate(() => localStorage.getItem("velmora_lang"))) === "zh");
  await main.screenshot({ path: path.join(artifacts, "console-main-zh-dark.png") });
  await settings.click("[data-testid=lang-en]");
  checks.ok("back to English", await eventually(async () => (await main.textContent(".tagline")) === "Unlock the agentic world on your phone"));

  // The system preference is followed live in auto.
  await main.click("[data-testid=theme-button]"); // dark -> auto
  await main.emulateMedia({ colorScheme: "dark" });
  checks.ok("auto follows the system live", await eventually(async () => JSON.stringify(await themeOf(main)) === '["dark",true]'));
  await main.emulateMedia({ colorScheme: "light" });
  checks.ok("and back", await eventually(async () => JSON.stringify(await themeOf(main)) === '["light",false]'));

  // Without a display the settings window opens in this page (an automated browser
  // keeps one page), with a way back.
  await main.click("[data-testid=open-settings]");
  await main.waitForURL(/window=settings&back=main/, { timeout: 10_000 });
  await main.waitForSelector("[data-testid=presets-section]");
  await main.click("[data-testid=back]");
  await main.waitForSelector("[data-testid=welcome]");

  // A command failure is shown as an error toast with its text unchanged: the adb
  // here answers a connect with nothing.
  await main.click("[data-testid=open-wifi]");
  await main.fill(".dialog input.text-input", "10.0.0.9");
  await main.press(".dialog input.text-input", "Enter");
  const wanted = "Failed to connect: ";
  const toasts = await eventually(async () => {
    const all = await main.$$eval("[data-testid=toast].toast-error", (els) => els.map((e) => e.textContent));
    return all.includes(wanted) ? all : undefined;
  }, 10_000);
  checks.ok("error toast shown", toasts, wanted);
  await main.keyboard.press("Escape");
  await main.screenshot({ path: path.join(artifacts, "console-main.png") });
  await settings.screenshot({ path: path.join(artifacts, "console-settings.png"), fullPage: true });

  // A reload of the settings window starts from storage and asks again.
  await settings.reload();
  await settings.waitForSelector("[data-testid=presets-section]");
  checks.ok(
    "settings window shows the stored resolution after a reload",
    await eventually(async () => (await settings.textContent("[data-testid=resolution]")).includes("480p")),
  );

  const files = await browser.newPage();
  await files.goto(velmora.entry("file-manager"));
  await files.waitForSelector(".file-manager");
  await files.screenshot({ path: path.join(artifacts, "console-file-manager.png") });

  checks.ok("no script errors", pageErrors.length === 0, pageErrors.join("\n"));
} catch (e) {
  checks.ok("scenario ran to the end", false, e?.stack ?? String(e));
} finally {
  if (browser) await browser.close().catch(() => {});
  const r = await velmora.stop();
  checks.ok("shell exits cleanly", r.code === 0, JSON.stringify(r) + "\n" + velmora.stderr());
}
process.exit(checks.report());

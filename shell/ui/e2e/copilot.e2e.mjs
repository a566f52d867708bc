// The chat copilot in headless Chromium against the real shell, the stand-in phone
// showing a chat rendered by Chromium, the model stand-in and a private keyring (run
// inside dbus-run-session by testing/shell/with_keyring.sh). The keys are put into the
// secret store through the window-shell facilities and never typed into settings; the
// panel reads the chat, shows the judge's analysis, drafts ranked replies, and Fill
// puts one into the text field without sending anything. Afterwards the marker key is
// searched for in the log, the shell's output and the browser's storage.
//
//   node e2e/copilot.e2e.mjs VELMORA_BINARY TESTING_DIR WORK_DIR ARTIFACT_DIR
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { Checks, eventually, STAND_IN_SERVER_FILE, STAND_IN_SERVER_SHA256, startBrowser, startVelmora } from "./harness.mjs";

const [binary, testing, work, artifacts] = process.argv.slice(2).map((p) => path.resolve(p));
const checks = new Checks();
fs.mkdirSync(artifacts, { recursive: true });
fs.rmSync(work, { recursive: true, force: true });
const MARKER = "sk-marker-" + process.pid + "-c0p1l0t";

// The stand-in phone with the rendered chat as its screen.
const state = path.join(work + "-phone");
fs.rmSync(state, { recursive: true, force: true });
fs.mkdirSync(state, { recursive: true });
const SERIAL = "R58COPILOT";
fs.writeFileSync(path.join(state, "devices.json"), JSON.stringify([{ serial: SERIAL, state: "device", usb: "1-1", model: "Pixel_8", transport_id: 1 }]));
fs.writeFileSync(path.join(state, "scenario.json"), "{}");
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
// The OCR models beside the program, as the build links them.
const models = path.join(path.dirname(binary), "resources", "ocr");
fs.symlinkSync(fs.realpathSync(models), path.join(appDir, "resources", "ocr"));
fs.mkdirSync(path.join(state, "phones", SERIAL), { recursive: true });
fs.copyFileSync(path.join(testing, "models", "chats", "chat_zh_half.png"), path.join(state, "phones", SERIAL, "screen.png"));

// File logging on from the start: the marker file in the home's log folder.
const home = path.join(state, "home");
const logDir = path.join(home, "Library", "Application Support");
fs.mkdirSync(logDir, { recursive: true });
fs.writeFileSync(path.join(logDir, "logging-enabled"), "1");

// The model stand-in: judge answers, three drafted replies, the ranking.
const modelDir = path.join(state, "models");
fs.mkdirSync(modelDir, { recursive: true });
fs.writeFileSync(
  path.join(modelDir, "scenario.json"),
  JSON.stringify({
    answers: {
      literal_question: { noul: 0.2 },
      true_intent: { choice: "confirm_you_care", confidence: 0.8 },
      danger_level: { score: 6, legend: { 0: "", 9: "" } },
      should_reply_now: { noul: 0.3 },
      best_action: { choice: "check_history" },
      she_needs: { choice: "care" },
      tension_resolved: { noul: 0.1 },
      best_reply: { probabilities: { reply_a: 0.15, reply_b: 0.7, reply_c: 0.15 } },
      ping: { noul: 0.973 },
    },
    content: '["你是说周六中午吃饭吗？", "我记得，是周六中午", "抱歉，再提醒我一下"]',
    ping_content: "收到",
  }),
);
const modelLog = path.join(modelDir, "requests.log");
const model = spawn("/usr/bin/python3", [path.join(testing, "models", "model_service.py"), "--scenario", path.join(modelDir, "scenario.json"), "--log", modelLog], {
  stdio: ["ignore", "pipe", "inherit"],
});
let modelOut = "";
model.stdout.on("data", (d) => (modelOut += d));
const modelBase = await eventually(() => {
  const m = /READY (\S+)/.exec(modelOut);
  return m ? `http://${m[1]}` : undefined;
}, 20_000);
const requests = () => {
  try {
    return fs
      .readFileSync(modelLog, "utf8")
      .split("\n")
      .filter((l) => l.trim() !== "")
      .map((l) => JSON.parse(l));
  } catch {
    return [];
  }
};
const adbArgv = () => {
  try {
    return fs.readFileSync(path.join(state, "argv.jsonl"), "utf8");
  } catch {
    return "";
  }
};

// Settings as the settings window stores them: no key in them.
const copilotSettings = {
  enabled: true,
  auto: false,
  opacity: 0.95,
  candidate_count: 3,
  relationship: "恋人",
  judge: { provider: "custom", base_url: `${modelBase}/judge`, model: "" },
  reply: { base_url: `${modelBase}/v1`, model: "chat-test" },
  screen: { me_on_right: true },
};

const velmora = await startVelmora(appBinary, work, {
  adb: path.join(testing, "android", "adb"),
  // File logging needs stderr not to be kept: drop the harness's switch.
  env: { VELMORA_FAKE_ADB_DIR: state, VELMORA_SCRCPY_SERVER_SHA256: STAND_IN_SERVER_SHA256, HOME: home, VELMORA_LOG_STDERR: undefined },
});
let browser;
let main;
try {
  if (!checks.ok("model stand-in up", modelBase)) throw new Error("no model stand-in");
  if (!checks.ok("address printed", velmora.url, velmora.stderr())) throw new Error("no console address");
  browser = await startBrowser(work, { viewport: { width: 420, height: 900 } });
  await browser.grantPermissions(["clipboard-read", "clipboard-write"]);
  await browser.addInitScript((settings) => {
    try {
      if (localStorage.getItem("mcp_enabled") === null) localStorage.setItem("mcp_enabled", "false");
      if (localStorage.getItem("stream_settings") === null)
        localStorage.setItem("stream_settings", JSON.stringify({ max_size: 1024, max_fps: 60, video_bit_rate: 8000000, video_codec: "h264", audio: false, adaptive: false, copilot: settings }));
    } catch {
      // blank pages have no storage
    }
  }, copilotSettings);
  const pageErrors = [];
  browser.on("weberror", (e) => pageErrors.push(String(e.error())));

  main = await browser.newPage();
  await main.goto(velmora.url);
  // A second link on the page for the facilities and the commands the panel does not call;
  // a reload drops it, so it is opened again after one.
  const openLink = () =>
    main.evaluate(() => {
      const ws = new WebSocket(`ws://${location.host}/link?window=main`);
      const waiting = new Map();
      let next = 1;
      ws.onmessage = (m) => {
        const r = JSON.parse(m.data);
        if (r.type === "response" && waiting.has(r.id)) waiting.get(r.id)(r);
      };
      const opened = new Promise((res) => (ws.onopen = res));
      window.__link = async (type, name, args) => {
        await opened;
        const id = next++;
        const answer = new Promise((res) => waiting.set(id, res));
        ws.send(JSON.stringify(type === "shell" ? { type, id, op: name, args } : { type, id, cmd: name, args }));
        return answer;
      };
    });
  await openLink();
  const link = (type, name, args = {}) => main.evaluate(([t, n, a]) => window.__link(t, n, a), [type, name, args]);

  const stored = await link("shell", "copilot_key_set", { route: "judge", key: MARKER });
  checks.ok("judge key stored", stored.ok, JSON.stringify(stored));
  const back = await link("shell", "copilot_key_get", { route: "judge" });
  checks.ok("judge key read back", back.ok && back.value === MARKER);
  const bad = await link("shell", "copilot_key_get", { route: "other" });
  checks.ok("unknown route refused", !bad.ok && bad.error === 'unknown copilot key "other"', JSON.stringify(bad));
  // The main window merges keys at start: load it again now that one is stored.
  await main.reload();
  await openLink();

  const row = await main.waitForSelector("[data-testid=device-row]", { timeout: 20_000 });
  await row.click();
  await main.waitForSelector("[data-testid=mirror]", { timeout: 90_000 });
  const panel = await eventually(() => main.$("[data-testid=copilot-panel]"), 15_000);
  checks.ok("copilot panel shown with the text bar", panel && (await main.$("[data-testid=textbar]")));
  checks.ok("manual hint", (await main.textContent("[data-testid=copilot-status]")).includes("press Analyze"));

  await main.click("[data-testid=copilot-reanalyze]");
  const analysis = await eventually(() => main.$("[data-testid=copilot-analysis]"), 240_000, 200);
  checks.ok("the judge's analysis is shown", analysis, await main.textContent("[data-testid=copilot-panel]").catch(() => ""));
  if (analysis) {
    checks.ok("danger over its scale", (await main.textContent("[data-testid=copilot-danger]")) === "Danger 6/9");
    checks.ok("intent", (await main.textContent("[data-testid=copilot-intent]")) === "Checking that you care");
    checks.ok("hold the line", (await main.textContent("[data-testid=copilot-substance]")).startsWith("Hold the line"));
  }
  checks.ok("chat title", (await main.textContent("[data-testid=copilot-chat-title]").catch(() => "")) === "小林");
  const judged = requests().filter((r) => r.path === "/judge");
  checks.ok("one judge request", judged.length === 1, JSON.stringify(requests().map((r) => r.path)));
  checks.ok(
    "the stored key went to the judge",
    judged.length > 0 && judged[0].headers.some(([k, v]) => k === "Authorization" && v === `Bearer ${MARKER}`),
  );
  await main.click("[data-testid=copilot-transcript-toggle]");
  checks.ok("transcript shown", ((await main.textContent("[data-testid=copilot-transcript]").catch(() => "")) ?? "").includes("你又忘了"));

  await main.click("[data-testid=copilot-draft]");
  const candidates = await eventually(async () => {
    const c = await main.$$("[data-testid=copilot-candidate]");
    return c.length === 3 ? c : undefined;
  }, 60_000, 100);
  checks.ok("three ranked candidates", candidates, await main.textContent("[data-testid=copilot-panel]").catch(() => ""));
  const first = candidates ? await main.textContent("[data-testid=copilot-candidate] .copilot-candidate-text") : "";
  checks.ok("the best first", first === "我记得，是周六中午", first);
  const drafts = requests().filter((r) => r.path === "/v1/chat/completions");
  checks.ok("the draft used the judge key on its own host", drafts.length === 1 && drafts[0].headers.some(([k, v]) => k === "Authorization" && v === `Bearer ${MARKER}`));
  await main.screenshot({ path: path.join(artifacts, "copilot-panel.png") });

  const argvBefore = adbArgv();
  await main.click("[data-testid=copilot-fill]");
  const field = await main.$("[data-testid=text-field]");
  checks.ok("Fill puts the reply in the field", (await field.inputValue()) === "我记得，是周六中午");
  const caret = await main.$eval("[data-testid=text-field]", (f) => [f.selectionStart, f.value.length, document.activeElement === f]);
  checks.ok("caret at the end, field focused", caret[0] === caret[1] && caret[2], JSON.stringify(caret));
  await new Promise((r) => setTimeout(r, 1000));
  const argvAfter = adbArgv();
  checks.ok("nothing sent to the phone", !argvAfter.slice(argvBefore.length).includes("input"), argvAfter.slice(argvBefore.length));
  const textSent = (() => {
    try {
      return fs.readFileSync(path.join(state, "scrcpy", `control-${SERIAL}.jsonl`), "utf8").includes('"text"');
    } catch {
      return false;
    }
  })();
  checks.ok("no text control message", !textSent);
  await main.screenshot({ path: path.join(artifacts, "copilot-filled.png") });

  // Every copilot command once more, through the link, with the key in its config.
  const withKey = { ...copilotSettings, judge: { ...copilotSettings.judge, api_key: MARKER } };
  const tr = await link("invoke", "copilot_transcript", { config: withKey });
  checks.ok("transcript command", tr.ok && tr.value.title === "小林" && tr.value.messages.length === 4, JSON.stringify(tr).slice(0, 300));
  const pj = await link("invoke", "copilot_test_route", { config: withKey, route: "judge" });
  checks.ok("judge route test", pj.ok && pj.value === "97%", JSON.stringify(pj));
  const pr = await link("invoke", "copilot_test_route", { config: withKey, route: "reply" });
  checks.ok("reply route test", pr.ok && pr.value === "收到", JSON.stringify(pr));
  const bad2 = await link("invoke", "copilot_analyze", { config: { ...withKey, candidate_count: -1 }, auto: true });
  checks.ok("bad settings refused without the key", !bad2.ok && !bad2.error.includes(MARKER), JSON.stringify(bad2));
  const reset = await link("invoke", "copilot_reset", {});
  checks.ok("reset", reset.ok && reset.value === null);
  const none = await link("invoke", "copilot_draft", { config: withKey });
  checks.ok("nothing to draft after a reset", !none.ok && none.error === "there is no conversation to draft for yet", JSON.stringify(none));
  const del = await link("shell", "copilot_key_delete", { route: "judge" });
  checks.ok("key deleted", del.ok);
  checks.ok("key gone", (await link("shell", "copilot_key_get", { route: "judge" })).value === null);

  // The marker is nowhere but in the store (now deleted) and in memory.
  const storage = await main.evaluate(() => JSON.stringify({ ...localStorage }));
  checks.ok("local storage has no key", !storage.includes(MARKER) && storage.includes("copilot"), storage.slice(0, 300));
  checks.ok("no script errors", pageErrors.length === 0, pageErrors.join("\n"));
} catch (e) {
  checks.ok("scenario ran to the end", false, e?.stack ?? String(e));
  if (main) await main.screenshot({ path: path.join(artifacts, "copilot-failure.png") }).catch(() => {});
} finally {
  if (browser) await browser.close().catch(() => {});
  const r = await velmora.stop();
  checks.ok("shell exits cleanly", r.code === 0, JSON.stringify(r) + "\n" + velmora.stderr().slice(-2000));
  model.kill("SIGKILL");
  // Every file the shell and the browser wrote: the log, the shell's output, the
  // browser profile (its local storage on disk).
  const leaks = [];
  const walk = (dir) => {
    for (const e of fs.existsSync(dir) ? fs.readdirSync(dir, { withFileTypes: true }) : []) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile() && fs.readFileSync(p).includes(MARKER)) leaks.push(p);
    }
  };
  walk(work);
  walk(home);
  checks.ok("a log was written", fs.existsSync(path.join(logDir, "velmora.log")));
  checks.ok("the key is in no file, log or output", leaks.length === 0, leaks.join(", "));
  if (checks.failed.length === 0) fs.rmSync(state, { recursive: true, force: true });
  else fs.rmSync(appBinary, { force: true });
}
process.exit(checks.report());

// A machine without GStreamer's libav and bad plugins (where the decoders and their
// parsers live), simulated by a plugin folder that lacks their files: the native
// window's probe line says it cannot decode, the shell names what to
// install, and the element check of the native-window test names the missing
// decoders, which is what that test reports when the install step is forgotten.
//
//   node e2e/native-probe.e2e.mjs VELMORA_BINARY WORK_DIR
import fs from "node:fs";
import path from "node:path";
import { Checks, eventually, startVelmora } from "./harness.mjs";
import { missingElements, run } from "./native.mjs";

const [binary, work] = process.argv.slice(2).map((p) => path.resolve(p));
const checks = new Checks();
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });

// GStreamer's own plugins, less those of the two packages, with a registry of their own.
const system = String(run("pkg-config", ["--variable=pluginsdir", "gstreamer-1.0"])).trim();
const hidden = new Set(
  String(run("dpkg", ["-L", "gstreamer1.0-libav", "gstreamer1.0-plugins-bad"]))
    .split("\n")
    .filter((f) => path.dirname(f) === system)
    .map((f) => path.basename(f)),
);
const plugins = path.join(work, "gstreamer");
fs.mkdirSync(plugins);
for (const name of fs.readdirSync(system)) {
  if (!hidden.has(name)) fs.symlinkSync(path.join(system, name), path.join(plugins, name));
}
const gst = { GST_PLUGIN_SYSTEM_PATH_1_0: plugins, GST_REGISTRY_1_0: path.join(work, "registry.bin") };

const velmora = await startVelmora(binary, path.join(work, "shell"), {
  window: true,
  env: { ...gst, WEBKIT_DISABLE_COMPOSITING_MODE: "1", NO_AT_BRIDGE: "1" },
});
try {
  const lines = await eventually(() => {
    const found = velmora.stderr().split("\n").filter((l) => l.startsWith("[console] media: "));
    return found.length >= 2 ? found : undefined;
  }, 120_000);
  if (checks.ok("probe logged", lines, velmora.stderr().slice(-3000))) {
    checks.ok("no decoder", /^\[console\] media: decoder h264=no h265=no recorder=\S+ clipboard=yes$/.test(lines[0]), lines[0]);
    checks.ok("the shell names the packages", lines[1].includes("cannot decode H.264 and H.265") && lines[1].includes("gstreamer1.0-libav"), lines[1]);
  }
  const env = { ...process.env, ...gst };
  const h264 = missingElements("h264", env);
  const h265 = missingElements("h265", env);
  checks.ok(
    "the H.264 elements are named",
    JSON.stringify(h264) ===
      JSON.stringify([
        "GStreamer element h264parse is missing (Debian package gstreamer1.0-plugins-bad)",
        "GStreamer element avdec_h264 is missing (Debian package gstreamer1.0-libav)",
      ]),
    JSON.stringify(h264),
  );
  checks.ok("the H.265 elements are named", h265.length === 2 && h265[1].startsWith("GStreamer element avdec_h265 is missing"), JSON.stringify(h265));
} catch (e) {
  checks.ok("scenario ran to the end", false, (e?.stack ?? String(e)) + "\n" + velmora.stderr().slice(-3000));
} finally {
  const r = await velmora.stop();
  checks.ok("shell exits cleanly", r.code === 0, JSON.stringify(r) + "\n" + velmora.stderr().slice(-2000));
}
if (checks.failed.length === 0) fs.rmSync(work, { recursive: true, force: true });
process.exit(checks.report());

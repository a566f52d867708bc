#!/usr/bin/python3
"""Builds the side-by-side table of scripts/bench from the benchmarks' JSON output.

Usage: table.py RESULTS_DIR OUT.md

Each row puts our median beside its peer's median from the same run (libplist and
Python's plistlib for property lists, the kernel's own TCP over veth for the tunnel,
the SDK's reference server for an MCP tool call, ImageMagick for the screenshot
shrink, adb of the stand-in phone for the console's file copies) or beside a fixed
figure (a USB 2 link for AFC), with the target the row is held to. The table is
printed and written to OUT.md.
"""
import json
import math
import os
import plistlib
import statistics
import sys
import time


def read_results(results, name):
    """The bench's JSON output; empty when it is missing or cut short (the bench did
    not finish), so its rows read "skipped"."""
    path = os.path.join(results, name + ".json")
    if not os.path.exists(path):
        return {}
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except json.JSONDecodeError as e:
        print(f"[table] {path} is unreadable ({e}); its rows are skipped", file=sys.stderr)
        return {}


def load(results, name):
    data = read_results(results, name)
    runs = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") != "iteration":
            continue
        runs.setdefault(b["run_name"], []).append(b)
    return runs


def load_aggregates(results, name, which="median"):
    """The `which` aggregate of each benchmark, for benches that report only those."""
    data = read_results(results, name)
    return {b["run_name"]: b for b in data.get("benchmarks", [])
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") == which
            and not b.get("error_occurred")}


def find(runs, prefix):
    """The repetitions of the benchmark named `prefix`, or of the first whose name
    starts with it (arguments follow after a slash)."""
    for name, rs in runs.items():
        if name == prefix.rstrip("/") or name.startswith(prefix):
            ok = [r for r in rs if not r.get("error_occurred")]
            return ok or None
    return None


UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def seconds(r):
    return r["real_time"] * UNIT[r.get("time_unit", "ns")]


def median_seconds(rs):
    return statistics.median(seconds(r) for r in rs) if rs else None


def median_rate(rs):
    return statistics.median(r["bytes_per_second"] for r in rs) if rs else None


def counter(rs, key):
    return sum(r.get(key, 0) for r in rs) if rs else None


def time_text(s):
    if s is None:
        return "skipped"
    if s < 1e-3:
        return f"{s * 1e6:.0f} µs"
    if s < 1:
        return f"{s * 1e3:.1f} ms"
    return f"{s:.2f} s"


def rate_text(r):
    if r is None:
        return "skipped"
    if r >= 1e9:
        return f"{r / 1e9:.2f} GB/s"
    return f"{r / 1e6:.0f} MB/s"


def plistlib_times(reps):
    """plistlib on the same dictionary as bench_plist, timed here in the same run."""
    d = {f"CFBundleIdentifier.{i}": f"com.example.app{i}" for i in range(1000)}
    binary = plistlib.dumps(d, fmt=plistlib.FMT_BINARY)
    xml = plistlib.dumps(d, fmt=plistlib.FMT_XML)

    def per_call(f, n=50):
        samples = []
        for _ in range(max(reps, 3)):
            t = time.perf_counter()
            for _ in range(n):
                f()
            samples.append((time.perf_counter() - t) / n)
        return statistics.median(samples)

    # On one core, as scripts/bench runs the codec benches.
    given = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {max(given)})
    try:
        return {
            "decode_binary": per_call(lambda: plistlib.loads(binary)),
            "encode_binary": per_call(lambda: plistlib.dumps(d, fmt=plistlib.FMT_BINARY)),
            "decode_xml": per_call(lambda: plistlib.loads(xml)),
        }
    finally:
        os.sched_setaffinity(0, given)


def cores_text():
    given, machine = len(os.sched_getaffinity(0)), os.cpu_count()
    return f"{machine} cores" if given == machine else f"{given} of {machine} cores (taskset)"


def other_rows(results, rows):
    """OCR, the MCP tool call, the screenshot shrink and AFC."""
    given = len(os.sched_getaffinity(0))

    def ocr_row(name, cores, wanted_cores, limit):
        """A row held to `limit` seconds on `wanted_cores` with no character error; run on
        fewer, only a pass counts."""
        runs = load_aggregates(results, name)
        run = next((r for n, r in runs.items() if n.startswith("BM_OcrChatScreenshot")), None)
        s = seconds(run) if run else None
        notes = ""
        if run:
            notes = f" (character error {run.get('cer_percent', 0):.1f}%, peak {run.get('peak_rss_MiB', 0):.0f} MiB)"
        if s is None:
            met = ""
        elif run.get("cer_percent", 0) > 0:
            met = "no"
        elif s <= limit:
            met = "yes"
        else:
            met = "no" if cores >= wanted_cores else f"not measured on {wanted_cores} cores"
        rows.append([f"OCR, 1080×2400 chat screen, {cores} cores", time_text(s) + notes, "–", "–", "–",
                     f"≤ {limit:.1f} s on {wanted_cores} cores, 0 % character error", met])
        return run

    ocr = ocr_row("bench_ocr", given, 8, 0.4)
    ocr_row("bench_ocr_2cores", min(given, 2), 2, 0.7)
    peak = ocr.get("peak_rss_MiB") if ocr else None
    rows.append(["OCR peak memory", "skipped" if peak is None else f"{peak:.0f} MiB", "–", "–", "–",
                 "≤ 600 MiB", "" if peak is None else ("yes" if peak <= 600 else "no")])
    chats = {n.split("/")[1]: r for n, r in load_aggregates(results, "bench_ocr").items()
             if n.startswith("BM_OcrRenderedChat/")}
    cer = [r.get("cer_percent", 0) for r in chats.values()]
    rows.append(["OCR, the rendered chat screens (" + ", ".join(chats) + ")",
                 ", ".join(f"{time_text(seconds(r))} at {r.get('cer_percent', 0):.1f}%" for r in chats.values())
                 or "skipped", "–", "–", "–", "0 % character error on each",
                 "" if not cer else ("yes" if max(cer) == 0 else "no")])

    mcp = load(results, "bench_mcp")
    sdk = find(mcp, "BM_SdkTapBesideReferenceEcho/")
    tap = statistics.median(r["tap_median_ms"] for r in sdk) / 1e3 if sdk else None
    echo = statistics.median(r["echo_median_ms"] for r in sdk) / 1e3 if sdk else None
    ratio = tap / echo if tap and echo else None
    rows.append(["MCP `velmora_tap` through the official client", time_text(tap),
                 "SDK reference server's `echo`", time_text(echo),
                 f"{ratio:.2f}× its time" if ratio else "–", "≤ 0.25× its time",
                 "" if ratio is None else ("yes" if ratio <= 0.25 else "no")])
    share = median_seconds(find(mcp, "BM_ToolsCallOwnShare"))
    rows.append(["MCP tool call, our own share (no socket)", time_text(share), "–", "–", "–", "", ""])

    shot = load(results, "bench_screenshot")
    ours = median_seconds(find(shot, "BM_ShrinkToDefaultLimit"))
    magick = median_seconds(find(shot, "BM_ImageMagickShrink/"))
    ratio = ours / magick if ours and magick else None
    rows.append(["Screenshot shrink, 1080×2400 to 1568 high", time_text(ours),
                 "ImageMagick Lanczos resize (beyond its I/O)", time_text(magick),
                 f"{ratio:.2f}× its time" if ratio else "–", "stay ahead",
                 "" if ratio is None else ("yes" if ratio <= 1.0 else "no")])

    afc = load(results, "bench_afc")
    for way in ("download", "upload"):
        r = median_rate(find(afc, f"BM_AfcTransfer/{way}_plain/"))
        rows.append([f"AFC {way}, stand-in iPhone, 256 MiB", rate_text(r), "USB 2 link", "40 MB/s",
                     f"{r / 40e6:.1f}× the link" if r else "–", "≥ 40 MB/s",
                     "" if r is None else ("yes" if r >= 40e6 else "no")])


def ios_rows(results, rows):
    """The iPhone rows: screenshots through the Instruments stand-in (a 4 MiB PNG), the
    shell's screen tasks on 1080p60 streams, and input lines to a ready tunnel."""
    dvt = load(results, "bench_ios_dvt_capture")
    video = load(results, "bench_ios_video")
    hid = load(results, "bench_ios_input")

    def met(ok):
        return "" if ok is None else ("yes" if ok else "no")

    cold = median_seconds(find(dvt, "BM_DvtColdCapture4MiB"))
    live_rs = find(dvt, "BM_DvtLiveCapture4MiB")
    live = median_seconds(live_rs)
    share = live / cold if live and cold else None
    rows.append(["iPhone screenshot, 4 MiB PNG, live Instruments channel", time_text(live),
                 "the same, cold (build plus capture)", time_text(cold),
                 f"{share:.0%} of cold" if share else "–", "≤ 20% of cold",
                 met(None if share is None else share <= 0.2)])
    rate = median_rate(live_rs)
    rows.append(["iPhone screenshot, 4 MiB PNG over the live channel", rate_text(rate), "–", "–", "–",
                 "≥ 40 MB/s", met(None if rate is None else rate >= 40e6)])

    for codec, name in (("H.264", "BM_TunnelTaskH264_1080p60"), ("HEVC", "BM_TunnelTaskHevc_1080p60")):
        rs = find(video, name)
        per_unit = statistics.median(seconds(r) / r["units"] for r in rs) if rs else None
        notes = ""
        if rs:
            slowest = statistics.median(r.get("slowest_unit_us", 0) for r in rs)
            notes = f" (slowest unit of a run {slowest:.0f} µs"
            if "alloc_bytes_per_unit" in rs[0]:
                alloc = statistics.median(r["alloc_bytes_per_unit"] for r in rs)
                notes += f"; {alloc:.0f} B allocated per {rs[0]['mean_unit_bytes'] / 1e3:.0f} kB unit"
            notes += ")"
        rows.append([f"Tunnel screen task, {codec} 1080p60 32 Mbit/s, per access unit", time_text(per_unit) + notes,
                     "–", "–", "–", "< 1 ms, no copy beyond the conversion buffer",
                     met(None if per_unit is None else per_unit < 1e-3)])

    rs = find(video, "BM_ReceiverProcessTaskRtpH264_1080p60")
    rate = median_rate(rs)
    times = rate * 8 / 32e6 if rate else None
    rows.append(["Receiver-process task, RTP datagram to packet, H.264 1080p60",
                 (f"{rate * 8 / 1e6:.0f} Mbit/s" if rate else "skipped"), "a 32 Mbit/s stream", "32 Mbit/s",
                 f"{times:.0f}×" if times else "–", "≥ 10×", met(None if times is None else times >= 10)])

    lines = [(r[0]["label"], 1 / statistics.median(x["items_per_second"] for x in r))
             for name, r in hid.items() if name.startswith("BM_IosHidSendOverReadyTunnel/")
             for r in [[x for x in r if not x.get("error_occurred")]] if r]
    worst = max(lines, key=lambda l: l[1]) if lines else None
    rows.append([f"ios_hid_send over a ready tunnel, per line ({len(lines)} kinds, slowest)",
                 time_text(worst[1]) + f" ({worst[0]})" if worst else "skipped", "–", "–", "–", "< 50 µs",
                 met(None if worst is None else worst[1] < 50e-6)])


def skip_reason(results, name, prefix):
    """Why the benchmark named `prefix` was skipped (its error message), or None."""
    for b in read_results(results, name).get("benchmarks", []):
        if b.get("run_name", "").startswith(prefix) and b.get("error_occurred"):
            return b.get("error_message") or "skipped"
    return None


def skipped_text(results, name, prefix):
    why = skip_reason(results, name, prefix)
    return f"skipped ({why})" if why else "skipped"


def forward_rows(results, rows):
    """The USB port forward beside socat, the tunnel's gestures beyond their pauses,
    the iPhone screenshot entry around a capture, and the developer images."""
    def met(ok):
        return "" if ok is None else ("yes" if ok else "no")

    fwd = load(results, "bench_usb_forward")
    ours_rs = find(fwd, "BM_UsbForwardCopy")
    socat_rs = find(fwd, "BM_SocatCopy")
    ours, socat = median_rate(ours_rs), median_rate(socat_rs)
    ratio = ours / socat if ours and socat else None
    notes, steady = "", None
    if ours_rs:
        slowest = min(r["bytes_per_second"] for r in ours_rs)
        steady = slowest >= 0.8 * ours
        notes = f" (slowest {rate_text(slowest)})"
    rows.append(["USB port forward, 256 MiB from 127.0.0.1 to a Unix socket",
                 (rate_text(ours) + notes) if ours else skipped_text(results, "bench_usb_forward", "BM_UsbForwardCopy"),
                 "socat on the same path, the same buffer size", rate_text(socat),
                 f"{ratio:.0%}" if ratio else "–", "≥ 90% of socat, slowest ≥ 80% of the median",
                 met(None if ratio is None else ratio >= 0.9 and steady)])

    tin = load(results, "bench_tunnel_input")
    for measure, prefix, limit in (("Tunnel tap, beyond its 50 ms hold", "BM_TunnelTapBeyondItsPause", 2e-3),
                                   ("Tunnel swipe of 100 steps, beyond its 2 s of pauses",
                                    "BM_TunnelSwipe100StepsBeyondItsPauses", 2e-3)):
        rs = find(tin, prefix)
        s = median_seconds(rs)
        text = skipped_text(results, "bench_tunnel_input", prefix)
        if rs:
            worst = max(r.get("worst_ms", 0) for r in rs)
            lost = counter(rs, "datagrams_lost")
            text = f"{time_text(s)} (worst {worst:.1f} ms, video datagrams lost {lost:.0f})"
        rows.append([measure, text, "its nominal time", "–", "–", "< 2 ms, no datagram lost",
                     met(None if s is None else s < limit and counter(rs, "datagrams_lost") == 0)])

    shot = load(results, "bench_ios_screenshot")
    copy = median_seconds(find(shot, "BM_CopyOfThePicture"))
    one = median_seconds(find(shot, "BM_OneCall"))
    eight = median_seconds(find(shot, "BM_EightCallersOfOnePhone"))
    rows.append(["iPhone screenshot entry, one call around a 4 MB capture",
                 time_text(one) if one else skipped_text(results, "bench_ios_screenshot", "BM_OneCall"),
                 "a copy of the picture", time_text(copy),
                 f"{(one - copy) * 1e6:.0f} µs beyond it" if one and copy else "–", "", ""])
    rows.append(["iPhone screenshot entry, eight callers of one phone", time_text(eight), "eight copies of the picture",
                 time_text(copy * 8) if copy else "skipped", f"{eight / (copy * 8):.2f}× their time" if eight and copy else "–",
                 "", ""])
    bare = median_rate(find(shot, "BM_BareStreamRead"))
    counting = median_rate(find(shot, "BM_CountingStreamRead"))
    ratio = counting / bare if counting and bare else None
    rows.append(["Instruments byte counter, 64 MiB in 64 KiB reads", rate_text(counting), "the bare socket pair",
                 rate_text(bare), f"{ratio:.0%}" if ratio else "–", "", ""])

    ddi = load(results, "bench_ddi")
    for tls, way in ((0, "plain HTTP"), (1, "TLS")):
        ours = median_seconds(find(ddi, f"BM_DownloaderNginx/tls:{tls}/"))
        curl = median_seconds(find(ddi, f"BM_CurlCommandNginx/tls:{tls}/"))
        speed = curl / ours if ours and curl else None
        grown = find(ddi, f"BM_DownloaderNginx/tls:{tls}/")
        notes = ""
        if grown:
            notes = f" (memory grown {statistics.median(r.get('peak_growth_MiB', 0) for r in grown):.0f} MiB)"
        rows.append([f"Developer image download from nginx, {way}",
                     (time_text(ours) + notes) if ours else skipped_text(results, "bench_ddi", f"BM_DownloaderNginx/tls:{tls}"),
                     "the curl command on the same file", time_text(curl),
                     f"{speed:.2f}× its speed" if speed else "–", "stay ahead",
                     met(None if speed is None else speed >= 1.0)])
    bare = median_seconds(find(ddi, "BM_LoopbackDownloadSink/shell_sink:0/"))
    shell = median_seconds(find(ddi, "BM_LoopbackDownloadSink/shell_sink:1/"))
    ratio = shell / bare if shell and bare else None
    rows.append(["Developer image download with the shell's progress sink", time_text(shell),
                 "the same without the shell's sink", time_text(bare), f"{ratio:.2f}× its time" if ratio else "–",
                 "", ""])
    pair = median_rate(find(ddi, "BM_CryptexPayloadSocketPair"))
    rows.append(["Cryptex payloads to the device-side responder, socket pair",
                 rate_text(pair) if pair else skipped_text(results, "bench_ddi", "BM_CryptexPayloadSocketPair"),
                 "USB 2 link", "40 MB/s", f"{pair / 40e6:.1f}× the link" if pair else "–", "≥ 40 MB/s",
                 met(None if pair is None else pair >= 40e6)])
    install = median_seconds(find(ddi, "BM_CryptexInstallThroughTunnel"))
    rows.append(["Cryptex install through the stand-in phone's tunnel",
                 time_text(install) if install else skipped_text(results, "bench_ddi", "BM_CryptexInstallThroughTunnel"),
                 "–", "–", "–", "", ""])


def percentile(values, share):
    """The nearest-rank percentile of `values` (share 0.9 for p90)."""
    ordered = sorted(values)
    return ordered[max(0, min(len(ordered) - 1, math.ceil(share * len(ordered)) - 1))]


def e2e_rows(results, rows):
    """What a user and an agent feel end to end, against the real program: the headless
    start and its idle memory (bench/node/start_idle.mjs), a tap and a screenshot
    through the official MCP client with the stand-in phone mirrored in headless
    Chromium (bench/node/agent_e2e.mjs), the console's file copies
    (bench/node/transfer_e2e.mjs) and the stand-in's video from the socket to the
    console's paint (bench/node/video_e2e.mjs). These files are the scripts' own JSON."""
    def met(ok):
        return "" if ok is None else ("yes" if ok else "no")

    def skipped(data):
        return f"skipped ({data['skipped']})" if data.get("skipped") else "skipped"

    start = read_results(results, "start_idle")
    ms = start.get("start_ms")
    s = statistics.median(ms) / 1e3 if ms else None
    version = statistics.median(start["version_ms"]) / 1e3 if start.get("version_ms") else None
    rows.append(["Start, headless: launch to the console served and the MCP endpoint answering"
                 + (f" (median of {len(ms)})" if ms else ""),
                 f"{time_text(s)} (slowest {time_text(max(ms) / 1e3)})" if ms else skipped(start),
                 "the same program's `--version` (its load and static start-up only)", time_text(version), "–",
                 "< 300 ms", met(None if s is None else s < 0.3)])
    idle_s = start.get("idle_s")
    if "rss_idle_MiB" in start:
        first, last, peak = start["rss_start_MiB"], start["rss_idle_MiB"], start["rss_idle_max_MiB"]
        grown = round(last - first, 1) or 0.0  # no "-0.0"
        text = f"{first:.0f} MiB after start, {last:.0f} MiB after {idle_s:.0f} s idle (largest {peak:.0f} MiB)"
        ok = peak <= 80 and grown <= 1
    else:
        text, grown, ok = skipped(start), None, None
    rows.append([f"Idle memory, headless, resident, over {idle_s:.0f} s idle" if idle_s is not None
                 else "Idle memory, headless, resident", text, "–", "–",
                 f"grew {grown:+.1f} MiB" if grown is not None else "–", "≤ 80 MiB, not growing (≤ 1 MiB)", met(ok)])

    agent = read_results(results, "agent_e2e")
    tap, call = agent.get("tap_ms"), agent.get("tap_call_ms")
    median_tap = statistics.median(tap) / 1e3 if tap else None
    rows.append(["Input to phone: `velmora_tap`, official client to the second control message the stand-in scrcpy server reads",
                 f"{time_text(median_tap)} (p99 {time_text(percentile(tap, 0.99) / 1e3)})" if tap else skipped(agent),
                 "the tool call's own round trip", time_text(statistics.median(call) / 1e3) if call else "skipped", "–",
                 "< 2 ms median", met(None if median_tap is None else median_tap < 2e-3)])
    shot, cap = agent.get("shot_ms"), agent.get("screencap_ms")
    median_shot = statistics.median(shot) / 1e3 if shot else None
    median_cap = statistics.median(cap) / 1e3 if cap else None
    rows.append(["Agent screenshot: `velmora_take_screenshot` of the mirrored stand-in phone (1080×2400), request to image",
                 f"{time_text(median_shot)} (p90 {time_text(percentile(shot, 0.9) / 1e3)})" if shot else skipped(agent),
                 "the stand-in's `adb exec-out screencap -p` alone", time_text(median_cap),
                 f"{(median_shot - median_cap) * 1e3:.0f} ms beyond it" if shot and cap else "–",
                 "< 50 ms median", met(None if median_shot is None else median_shot < 0.05)])

    moved = read_results(results, "transfer_e2e")
    size = moved.get("bytes")
    for way, ours_key, peer_key, peer in (("download", "download_s", "pull_s", "`adb pull`"),
                                          ("upload", "upload_s", "push_s", "`adb push`")):
        ours = size / statistics.median(moved[ours_key]) if moved.get(ours_key) else None
        theirs = size / statistics.median(moved[peer_key]) if moved.get(peer_key) else None
        share = ours / theirs if ours and theirs else None
        rows.append([f"File manager {way} through the console, stand-in phone, {size / 2**20:.0f} MiB, progress on"
                     if size else f"File manager {way} through the console, stand-in phone",
                     rate_text(ours) if ours else skipped(moved), f"{peer} of the same stand-in", rate_text(theirs),
                     f"{share:.0%}" if share else "–", "≥ 95% of adb", met(None if share is None else share >= 0.95)])

    # A frame's way to the screen is held to the display it is shown on: one refresh of
    # a 60 Hz screen at the median, two at the 99th percentile.
    video = read_results(results, "video_e2e")
    refresh = 1 / 60
    clip = f"{video['size'][0]}×{video['size'][1]} at {video['rate']} frames/s, " if video.get("size") else ""
    for key, screen in (("chromium", "headless Chromium"), ("webkit", "the native WebKitGTK window under Xvfb")):
        data = video.get(key, {})
        ms = data.get("ms")
        median = statistics.median(ms) / 1e3 if ms else None
        p99 = percentile(ms, 0.99) / 1e3 if ms else None
        if ms:
            decoded = data.get("decoded_ms")
            text = (f"{time_text(median)} (p99 {time_text(p99)}; decoded at "
                    f"{time_text(statistics.median(decoded) / 1e3) if decoded else '–'}; "
                    f"{data['painted']} of {data['read']} frames painted)")
        else:
            text = skipped(data) if data else skipped(video)
        rows.append([f"Video to screen, {screen}: {clip}a packet read from the scrcpy socket to its frame painted",
                     text, "one 60 Hz refresh", time_text(refresh),
                     f"{median / refresh:.2f}× a refresh" if median else "–",
                     "median ≤ 16.7 ms, p99 ≤ 33.3 ms",
                     met(None if median is None else median <= refresh and p99 <= 2 * refresh)])


def main():
    results, out_path = sys.argv[1], sys.argv[2]
    reps = int(os.environ.get("VELMORA_BENCH_REPETITIONS", "10"))
    load_before = os.getloadavg()[0]
    plist = load(results, "bench_plist")
    xpc = load(results, "bench_xpc")
    dtx = load(results, "bench_dtx")
    net = load(results, "bench_netstack")
    py = plistlib_times(reps)

    rows = []  # measure, ours, peer, peer figure, ratio, target, met

    def timed_vs(measure, ours_prefix, libplist_prefix, py_key, target, limit=1.0):
        ours = median_seconds(find(plist, ours_prefix))
        lib = median_seconds(find(plist, libplist_prefix))
        ratio = ours / lib if ours and lib else None
        met = "" if ratio is None else ("yes" if ratio <= limit else "no")
        rows.append([measure, time_text(ours), "libplist 2.2", time_text(lib),
                     f"{ratio:.2f}× its time" if ratio else "–", target, met])
        rows.append(["", "", "Python plistlib", time_text(py[py_key]),
                     f"{ours / py[py_key]:.2f}× its time" if ours else "–", "", ""])

    timed_vs("Binary plist decode, 1000-key dictionary", "BM_DecodeBinaryDict1000/",
             "BM_LibplistDecodeBinaryDict1000/", "decode_binary", "≤ 0.75× libplist", 0.75)
    timed_vs("Binary plist encode, 1000-key dictionary", "BM_EncodeBinaryDict1000/",
             "BM_LibplistEncodeBinaryDict1000/", "encode_binary", "stay ahead")
    timed_vs("XML plist decode, 1000-key dictionary", "BM_DecodeXmlDict1000/",
             "BM_LibplistDecodeXmlDict1000/", "decode_xml", "stay ahead")

    def rate_row(measure, runs, prefix, floor, target):
        r = median_rate(find(runs, prefix))
        met = "" if r is None else ("yes" if r >= floor else "no")
        rows.append([measure, rate_text(r), "–", "–", "–", target, met])

    rate_row("Dictionary-heavy plist decode", plist, "BM_DecodeBinaryDict1000/", 200e6, "≥ 200 MB/s")
    rate_row("XPC decode, 1000 entries", xpc, "BM_XpcDecode1000Entries", 200e6, "≥ 200 MB/s")
    rate_row("XPC encode, 4 MiB data value", xpc, "BM_XpcEncode4MiBData", 5e9, "≥ 5 GB/s")
    rate_row("Keyed-archive decode, 200-key dictionary", dtx, "BM_DecodeArchivedDictionary", 200e6, "≥ 200 MB/s")

    kernel_down = find(net, "BM_KernelDownload/1500/1/")
    kernel_plain = find(net, "BM_KernelDownload/1500/0/")
    kernel_up = find(net, "BM_KernelUpload/1500/1/")
    lossless = find(net, "BM_TunnelDownload/1500/1/0/")
    veth = "kernel TCP over veth"
    veth_plain = "kernel TCP over veth without the offloads a plain TUN device lacks"

    def tunnel_row(measure, ours_rs, peer_rs, peer_name, floor_each, share, target, also=None):
        """`also`: a second peer (name, repetitions) shown beneath, its ratio for reference."""
        ours, peer = median_rate(ours_rs), median_rate(peer_rs)
        ratio = ours / peer if ours and peer else None
        notes = ""
        met = ""
        if ours_rs:
            worst = min(r["bytes_per_second"] for r in ours_rs)
            k_rto = counter(ours_rs, "k_rto")
            notes = f" (slowest {rate_text(worst)}, kernel time-outs {k_rto:.0f})"
            ok = ratio is not None and ratio >= share and (floor_each is None or worst >= floor_each)
            met = "yes" if ok else "no"
        rows.append([measure, rate_text(ours) + notes, peer_name, rate_text(peer),
                     f"{ratio:.0%}" if ratio else "–", target, met if target else ""])
        if also:
            other = median_rate(also[1])
            rows.append(["", "", also[0], rate_text(other),
                         f"{ours / other:.0%}" if ours and other else "–", "", ""])

    # A TUN device without offloads takes the kernel's packets one at a time, so the rows
    # through one are held to the kernel over a link of the same kind; the figure over
    # the offloading veth is shown beneath them.
    as_made = find(net, "BM_TunnelDownload/1500/0/0/")
    tunnel_row("Tunnel download, MTU 1500, TUN queue as made (drops)", as_made,
               kernel_plain, veth_plain, 150e6, 0.7, "≥ 150 MB/s every run, ≥ 70% of kernel",
               also=(veth, kernel_down))
    tunnel_row("Tunnel download, MTU 1500, long TUN queue, packets gathered per send", lossless, kernel_plain,
               veth_plain, 150e6, 0.5, "≥ 150 MB/s every run, ≥ 50% of kernel", also=(veth, kernel_down))
    tunnel_row("Tunnel download, MTU 1500, the same with the device's offloads (64 KiB segments)",
               find(net, "BM_TunnelDownload/1500/2/0/"), kernel_down, veth, 150e6, 0.5,
               "≥ 150 MB/s every run, ≥ 50% of kernel")
    tunnel_row("Tunnel download, MTU 1500, the same split back into 1500-byte packets by the bridge",
               find(net, "BM_TunnelDownload/1500/3/0/"), kernel_down, veth, 150e6, 0.6,
               "≥ 150 MB/s every run, ≥ 60% of kernel")
    tunnel_row("Tunnel download, MTU 1500, 1% loss", find(net, "BM_TunnelDownload/1500/1/10/"), lossless,
               "our lossless row", None, 0.25, "≥ 25% of lossless")
    # The upload goes through the TUN device as made, so it is held to the download
    # through the same device; the kernel's own upload is shown beneath.
    tunnel_row("Tunnel upload, MTU 1500", find(net, "BM_TunnelUpload/1500/0/0/"), as_made,
               "our download through the TUN queue as made", None, 1.0, "≥ that download",
               also=(veth, kernel_up))

    other_rows(results, rows)
    ios_rows(results, rows)
    forward_rows(results, rows)
    e2e_rows(results, rows)

    load_after = os.getloadavg()[0]
    head = ["Measure", "Velmora", "Peer", "Peer figure", "Ratio", "Target", "Met"]
    lines = [
        f"Benchmarks, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {cores_text()}, "
        f"load average {load_before:.1f} to {load_after:.1f}, medians of {reps} repetitions.",
        "",
        "| " + " | ".join(head) + " |",
        "|" + "---|" * len(head),
    ]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    lines += ["", "Codec rows (plist, XPC, keyed archive) and their peers, plistlib included, run on one of the given cores. "
              "OCR rows: the median of five recognitions each, the second run on two of the given cores; "
              "each rendered chat screen the median of three, on all the given cores. "
              "MCP client row: the median call of 500 to each server, taken in turn, then the median over "
              "repetitions. AFC rows: up to three repetitions; the USB forward beside socat up to five, interleaved; "
              "the tunnel gestures up to three. Rows skipped for want of root say so. "
              "End-to-end rows: the release program in a network namespace of its own; ten timed starts after an "
              "untimed first; 500 taps and 50 screenshots (each beside a bare screencap) after a warm-up; three "
              "file-manager copies each way, each beside its adb copy; 600 painted frames of the stand-in's video on "
              "each screen over ten connects, each after a 2 s warm-up, the page's clock set beside the shell's "
              "before and after (Chromium's by the quickest of 40 round trips, the web view's through the wall "
              "clock)."]
    text = "\n".join(lines) + "\n"
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Renders the copilot's chat screenshots (1080 x 2400, like a phone) with headless
Chromium from small HTML pages: a title bar, bubbles on both sides, a time separator,
and for one of them an on-screen key grid.

    render_chats.py OUT_DIR [CHROMIUM]

Writes <name>.html and <name>.png (1080 x 2400 times its scale) for each chat below, and <name>.json with the
messages a reader should find (side, text).
"""
import html
import json
import os
import subprocess
import sys
import tempfile

CHATS = {
    "chat_zh": {
        "title": "小林",
        "rows": [("time", "昨天 21:15"), ("L", "你昨天说的那件事呢？"), ("R", "哪件事"),
                 ("L", "你又忘了，周末吃饭的事"), ("R", "我记得，是周六中午")],
        "keyboard": False,
    },
    "chat_en": {
        "title": "Team (12)",
        "rows": [("L", "Are we still on for lunch?"), ("R", "Yes, see you at noon"),
                 ("time", "12:30"), ("L", "Bring the report please"), ("R", "Will do, it is ready")],
        "keyboard": False,
    },
    # The same chat at half the size (540 x 1200): the shell's command tests read it,
    # where OCR time matters more than the pixels.
    "chat_zh_half": {
        "title": "小林",
        "rows": [("time", "昨天 21:15"), ("L", "你昨天说的那件事呢？"), ("R", "哪件事"),
                 ("L", "你又忘了，周末吃饭的事"), ("R", "我记得，是周六中午")],
        "keyboard": False,
        "scale": 0.5,
    },
    "chat_keyboard": {
        "title": "Alex",
        "rows": [("L", "Did you book the table?"), ("R", "Not yet, doing it now"), ("L", "Thanks, call me after")],
        "keyboard": True,
    },
}

KEY_ROWS = ["QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"]

PAGE = """<!doctype html><meta charset="utf-8"><style>
html,body{margin:0;width:1080px;height:2400px;background:#ededed;font-family:"Noto Sans CJK SC","Noto Sans",sans-serif}
.status{position:absolute;top:20px;left:40px;font-size:34px}
.titlebar{position:absolute;top:0;left:0;width:1080px;height:260px;background:#f7f7f7}
.title{position:absolute;top:150px;width:1080px;text-align:center;font-size:52px;line-height:60px}
.chat{position:absolute;top:320px;left:0;width:1080px}
.row{display:flex;margin:0 40px 70px 40px}
.L{justify-content:flex-start}.R{justify-content:flex-end}
.bubble{max-width:760px;padding:26px 32px;border-radius:18px;font-size:46px;line-height:62px}
.L .bubble{background:#fff}.R .bubble{background:#95ec69}
.time{justify-content:center;font-size:34px;color:#888}
.kb{position:absolute;left:0;top:1730px;width:1080px;height:670px;background:#d1d4d9}
.keys{display:flex;justify-content:center;margin-top:20px}
.key{width:86px;height:100px;margin:0 8px;background:#fff;border-radius:10px;font-size:46px;line-height:100px;text-align:center}
</style><div class="titlebar"><div class="status">9:41</div><div class="title">%(title)s</div></div>
<div class="chat">%(rows)s</div>%(keyboard)s"""


def page(chat):
    rows = []
    for side, text in chat["rows"]:
        if side == "time":
            rows.append('<div class="row time">%s</div>' % html.escape(text))
        else:
            rows.append('<div class="row %s"><div class="bubble">%s</div></div>' % (side, html.escape(text)))
    kb = ""
    if chat["keyboard"]:
        kb = '<div class="kb">' + "".join(
            '<div class="keys">' + "".join('<div class="key">%s</div>' % k for k in row) + "</div>"
            for row in KEY_ROWS) + "</div>"
    return PAGE % {"title": html.escape(chat["title"]), "rows": "\n".join(rows), "keyboard": kb}


def main():
    out = sys.argv[1]
    chromium = sys.argv[2] if len(sys.argv) > 2 else "/usr/bin/chromium"
    os.makedirs(out, exist_ok=True)
    for name, chat in CHATS.items():
        html_path = os.path.join(out, name + ".html")
        with open(html_path, "w", encoding="utf-8") as f:
            f.write(page(chat))
        want = [{"from": "me" if s == "R" else "other", "text": t} for s, t in chat["rows"] if s != "time"]
        with open(os.path.join(out, name + ".json"), "w", encoding="utf-8") as f:
            json.dump({"title": chat["title"], "messages": want}, f, ensure_ascii=False, indent=1)
        with tempfile.TemporaryDirectory() as profile:
            subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                            "--disable-component-update", "--disable-sync", "--no-first-run", "--hide-scrollbars",
                            "--user-data-dir=" + profile, "--force-device-scale-factor=%s" % chat.get("scale", 1), "--window-size=1080,2400",
                            "--screenshot=" + os.path.join(os.path.abspath(out), name + ".png"),
                            "file://" + os.path.abspath(html_path)],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Reference resampling for the screenshot scaler's tests.

Written straight from the filter's definition, one output sample at a time: the
Lanczos kernel of radius 3 (sinc(x) * sinc(x / 3) for |x| < 3), stretched by the
scale when shrinking, centred on each output pixel's centre mapped into the source,
weights normalised to sum 1; rows first, then columns, all in double precision;
rounded half up and clamped to 0..255.

Prints the expected pixels of each case as C++ table rows:
    python3 lanczos_reference.py > expected.inc
"""

import math

# (name, width, height, channels, out width, out height, pattern)
CASES = [
    ("grey row", 10, 1, 1, 4, 1, "mix"),
    ("rgb 7x5 to 3x2", 7, 5, 3, 3, 2, "mix"),
    ("rgba 6x6 to 5x5", 6, 6, 4, 5, 5, "mix"),
    ("grey-alpha 9x4 to 2x1", 9, 4, 2, 2, 1, "mix"),
    ("edge 12x3 to 5x1", 12, 3, 1, 5, 1, "edge"),
    ("identity 4x3", 4, 3, 3, 4, 3, "mix"),
    ("column 1x9 to 1x4", 1, 9, 1, 1, 4, "mix"),
]


def source(pattern, x, y, ch, width):
    # Must match the pattern the C++ test builds.
    if pattern == "edge":
        return 255 if x >= width // 2 else 0
    return (x * 37 + y * 91 + ch * 53 + x * y * 13) % 256


def kernel(x):
    if x == 0.0:
        return 1.0
    if abs(x) >= 3.0:
        return 0.0
    px = math.pi * x
    return 3.0 * math.sin(px) * math.sin(px / 3.0) / (px * px)


def weights(n_in, n_out, i):
    scale = n_in / n_out
    stretch = max(scale, 1.0)
    centre = (i + 0.5) * scale
    lo = max(0, math.floor(centre - 3.0 * stretch))
    hi = min(n_in, math.ceil(centre + 3.0 * stretch))
    ws = [(j, kernel((j + 0.5 - centre) / stretch)) for j in range(lo, hi)]
    total = sum(w for _, w in ws)
    return [(j, w / total) for j, w in ws]


def resample(case):
    _, w, h, c, ow, oh, pattern = case
    rows = [[[sum(wt * source(pattern, j, y, ch, w) for j, wt in weights(w, ow, x)) for ch in range(c)]
             for x in range(ow)] for y in range(h)]
    out = []
    for y in range(oh):
        for x in range(ow):
            for ch in range(c):
                v = sum(wt * rows[j][x][ch] for j, wt in weights(h, oh, y))
                out.append(int(min(255.0, max(0.0, math.floor(v + 0.5)))))
    return out


def main():
    for case in CASES:
        name, w, h, c, ow, oh, pattern = case
        values = ", ".join(str(v) for v in resample(case))
        print('    {"%s", %d, %d, %d, %d, %d, "%s", {%s}},' % (name, w, h, c, ow, oh, pattern, values))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Draws the application icon: a white microphone with two sound arcs on a rounded square filled
with a blue-to-violet gradient. Writes 256x256 RGBA bytes (rows top to bottom, straight alpha).

    /usr/bin/python3 scripts/make_icon.py assets/app_icon.rgba

Every shape is a signed distance field in pixels; coverage = clamp(0.5 - distance, 0, 1) gives
one pixel of anti-aliasing along every edge.
"""
import sys

import numpy as np

SIZE = 256
BLUE = np.array([37, 99, 235], dtype=np.float64)
VIOLET = np.array([139, 72, 230], dtype=np.float64)


def rounded_box(x, y, cx, cy, half_w, half_h, radius):
    qx = np.abs(x - cx) - (half_w - radius)
    qy = np.abs(y - cy) - (half_h - radius)
    outside = np.hypot(np.maximum(qx, 0), np.maximum(qy, 0))
    inside = np.minimum(np.maximum(qx, qy), 0)
    return outside + inside - radius


def segment(x, y, ax, ay, bx, by, half_width):
    """A stroke with round caps from (ax, ay) to (bx, by)."""
    px, py = x - ax, y - ay
    dx, dy = bx - ax, by - ay
    t = np.clip((px * dx + py * dy) / (dx * dx + dy * dy), 0, 1)
    return np.hypot(px - t * dx, py - t * dy) - half_width


def arc(x, y, cx, cy, radius, start, end, half_width):
    """A stroke along a circle between two angles (radians, y down), with round caps."""
    px, py = x - cx, y - cy
    angle = np.arctan2(py, px)
    on_arc = np.abs(np.hypot(px, py) - radius) - half_width
    ends = np.minimum(
        np.hypot(px - radius * np.cos(start), py - radius * np.sin(start)),
        np.hypot(px - radius * np.cos(end), py - radius * np.sin(end))) - half_width
    return np.where((angle >= start) & (angle <= end), on_arc, ends)


def coverage(distance):
    return np.clip(0.5 - distance, 0.0, 1.0)


def draw():
    y, x = np.mgrid[0:SIZE, 0:SIZE].astype(np.float64) + 0.5
    background = coverage(rounded_box(x, y, 128, 128, 128, 128, 56))
    t = np.clip((x + y) / (2 * SIZE), 0, 1)[..., None]
    colour = BLUE * (1 - t) + VIOLET * t

    mic_x, mic_y = 96, 108
    stroke = 6.5
    shapes = [
        rounded_box(x, y, mic_x, mic_y, 25, 46, 25),                       # capsule
        arc(x, y, mic_x, mic_y + 8, 43, 0.0, np.pi, stroke),                # holder
        segment(x, y, mic_x, mic_y + 51, mic_x, mic_y + 76, stroke),        # stem
        segment(x, y, mic_x - 27, mic_y + 78, mic_x + 27, mic_y + 78, stroke),  # base
        arc(x, y, mic_x, mic_y, 78, -0.62, 0.62, stroke),                  # near sound arc
        arc(x, y, mic_x, mic_y, 104, -0.55, 0.55, stroke),                 # far sound arc
    ]
    white = np.zeros_like(background)
    for d in shapes:
        white = np.maximum(white, coverage(d))
    white = white[..., None]
    rgb = colour * (1 - white) + 255.0 * white
    rgba = np.concatenate([rgb, background[..., None] * 255.0], axis=-1)
    return np.clip(np.rint(rgba), 0, 255).astype(np.uint8)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUTPUT.rgba")
    pixels = draw()
    assert pixels.shape == (SIZE, SIZE, 4)
    with open(sys.argv[1], "wb") as f:
        f.write(pixels.tobytes())


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes spinner.gif, the animation shown while an address is checked.

A GIF89a of 145 x 15 pixels: a row of eight dots along which a dark dot runs
with a fading trail. A global colour table of 256 entries, a looping
application extension and eight frames, each with a graphic control extension
(delay 7/100 s, a transparent colour); the first seven frames leave their
picture in place (disposal 1), the last one is cleared (disposal 2), so the
animation starts afresh on an empty background.

Standard library only; run it again after changing the drawing:
    python3 app/res/make_spinner_gif.py app/res/spinner.gif
"""
import math
import struct
import sys

WIDTH, HEIGHT, FRAMES, DELAY = 145, 15, 8, 7
BACKGROUND = (0xF0, 0xF0, 0xF0)  # the dialog's button face, for soft edges
DOT_COLOURS = [(0x0E, 0x6E, 0x8C), (0x2A, 0x8F, 0xAD), (0x6B, 0xB8, 0xCE), (0xC4, 0xCF, 0xD3)]
TRANSPARENT = 0


def coverage(px, py, cx, cy, r):
    """Share of the pixel (px, py) inside the circle, by 4x4 supersampling."""
    inside = 0
    for sy in range(4):
        for sx in range(4):
            x = px + (sx + 0.5) / 4
            y = py + (sy + 0.5) / 4
            if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                inside += 1
    return inside / 16


def blend(colour, share):
    return tuple(round(c * share + b * (1 - share)) for c, b in zip(colour, BACKGROUND))


def draw_frame(index):
    """Pixels of one frame as RGB tuples, None where transparent."""
    pixels = [[None] * WIDTH for _ in range(HEIGHT)]
    step = WIDTH / FRAMES
    for dot in range(FRAMES):
        age = (index - dot) % FRAMES
        colour = DOT_COLOURS[min(age, len(DOT_COLOURS) - 1)]
        cx, cy, r = step * dot + step / 2, HEIGHT / 2, 5.0
        for y in range(HEIGHT):
            for x in range(max(0, int(cx - r - 1)), min(WIDTH, int(cx + r + 2))):
                share = coverage(x, y, cx, cy, r)
                if share > 0:
                    pixels[y][x] = blend(colour, share)
    return pixels


def lzw_encode(indices, min_code_size):
    """GIF's variable-width LZW, codes packed least significant bit first."""
    clear, end = 1 << min_code_size, (1 << min_code_size) + 1
    out, bit_buffer, bit_count = bytearray(), 0, 0
    code_size = min_code_size + 1

    def emit(code):
        nonlocal bit_buffer, bit_count
        bit_buffer |= code << bit_count
        bit_count += code_size
        while bit_count >= 8:
            out.append(bit_buffer & 0xFF)
            bit_buffer >>= 8
            bit_count -= 8

    def reset():
        return {(i,): i for i in range(clear)}, end + 1

    table, next_code = reset()
    emit(clear)
    current = ()
    for value in indices:
        candidate = current + (value,)
        if candidate in table:
            current = candidate
            continue
        emit(table[current])
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            if next_code > (1 << code_size) and code_size < 12:
                code_size += 1
        else:
            emit(clear)
            table, next_code = reset()
            code_size = min_code_size + 1
        current = (value,)
    if current:
        emit(table[current])
    emit(end)
    if bit_count:
        out.append(bit_buffer & 0xFF)
    return bytes(out)


def sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out.append(len(chunk))
        out += chunk
    out.append(0)
    return bytes(out)


def main(path):
    frames = [draw_frame(i) for i in range(FRAMES)]
    palette = [(0xFF, 0xFF, 0xFF)]  # index 0: the transparent colour
    lookup = {}
    for frame in frames:
        for row in frame:
            for colour in row:
                if colour is not None and colour not in lookup:
                    lookup[colour] = len(palette)
                    palette.append(colour)
    if len(palette) > 256:
        sys.exit("too many colours")
    palette += [(0, 0, 0)] * (256 - len(palette))

    gif = bytearray(b"GIF89a")
    gif += struct.pack("<HHBBB", WIDTH, HEIGHT, 0x80 | 0x70 | 0x07, 0, 0)
    for colour in palette:
        gif += bytes(colour)
    gif += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"  # loop for ever
    for i, frame in enumerate(frames):
        disposal = 2 if i == FRAMES - 1 else 1
        gif += struct.pack("<BBBBHBB", 0x21, 0xF9, 4, (disposal << 2) | 0x01, DELAY, TRANSPARENT, 0)
        gif += struct.pack("<BHHHHB", 0x2C, 0, 0, WIDTH, HEIGHT, 0)
        indices = [TRANSPARENT if c is None else lookup[c] for row in frame for c in row]
        gif.append(8)
        gif += sub_blocks(lzw_encode(indices, 8))
    gif.append(0x3B)
    with open(path, "wb") as f:
        f.write(gif)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "spinner.gif")

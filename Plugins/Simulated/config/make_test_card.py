#!/usr/bin/env python3
"""Writes EmulatorImages/TestCard.bmp, the emulator's sample image: a 320 x 180 24-bit bottom-up
bitmap with seven colour bars over a grey ramp and a white border. Run from this folder:
    python3 make_test_card.py
"""
import struct

WIDTH, HEIGHT = 320, 180
BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255), (255, 0, 0), (0, 0, 255)]


def pixel(x, y):
    """(red, green, blue) of the upright picture, top row 0."""
    if x < 4 or y < 4 or x >= WIDTH - 4 or y >= HEIGHT - 4:
        return (255, 255, 255)
    if y < HEIGHT * 2 // 3:
        return BARS[x * len(BARS) // WIDTH]
    level = x * 255 // (WIDTH - 1)
    return (level, level, level)


def main():
    row_length = (WIDTH * 3 + 3) & ~3
    data = bytearray()
    for y in reversed(range(HEIGHT)):  # bottom row first
        row = bytearray()
        for x in range(WIDTH):
            red, green, blue = pixel(x, y)
            row += bytes((blue, green, red))
        row += bytes(row_length - len(row))
        data += row
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open("EmulatorImages/TestCard.bmp", "wb") as out:
        out.write(header + info + data)


if __name__ == "__main__":
    main()

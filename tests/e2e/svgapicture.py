# The picture /bin/svgatest (scripts/e2e/guest/svgatest.c) draws on the SVGA
# adapter at 640 x 480, as 0xRRGGBB rows, built the same way the guest draws
# it: a background, a fill, a copy, a fill clipped at the left edge and an
# xor fill.  tests/e2e/svga.sh and tests/x11/svga_window.sh compare with it.
W, H = 640, 480


def expected():
    img = [[((x * 3) & 0xFF) << 16 | ((y * 5) & 0xFF) << 8 | ((x ^ y) & 0xFF) for x in range(W)]
           for y in range(H)]

    def fill(c, x, y, fw, fh, xor=False):
        x0, y0 = max(x, 0), max(y, 0)
        x1, y1 = min(x + fw, W), min(y + fh, H)
        for yy in range(y0, y1):
            for xx in range(x0, x1):
                img[yy][xx] = (img[yy][xx] ^ c) if xor else c

    fill(0x00FF8000, 100, 50, 200, 100)
    src = [row[0:160] for row in img[0:120]]
    for j in range(120):
        img[300 + j][400:560] = src[j]
    fill(0x00123456, -10, 400, 20, 10)
    fill(0x00FFFFFF, 500, 20, 50, 50, xor=True)
    return img


def pixel(rgb, bpp, masks):
    """0xRRGGBB in the screen's format, as the guest converts it."""
    if bpp == 32:
        return rgb
    if bpp == 8:
        return (rgb >> 16 & 0xE0) | (rgb >> 11 & 0x1C) | (rgb >> 6 & 0x03)
    v = 0
    for c, m in enumerate(masks):
        shift = (m & -m).bit_length() - 1
        n = bin(m).count("1")
        comp = rgb >> (16 - 8 * c) & 0xFF
        v |= (comp >> (8 - n) if n < 8 else comp) << shift
    return v


def compare(at, w, h, convert=lambda rgb: rgb):
    """None when the screen (at(x, y), in the format convert gives) shows the picture, else why not."""
    if (w, h) != (W, H):
        return "screen is %dx%d, not %dx%d" % (w, h, W, H)
    img = [[convert(v) for v in row] for row in expected()]
    bad = [(x, y) for y in range(H) for x in range(W) if at(x, y) != img[y][x]]
    if bad:
        x, y = bad[0]
        return "%d pixels differ, first at (%d, %d): 0x%06x, not 0x%06x" % (len(bad), x, y, at(x, y), img[y][x])
    return None

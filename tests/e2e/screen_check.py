# Checks the SVGA screen that ostrel_svgashot took (a binary PPM):
#   screen_check.py svga|vesa SCREEN.ppm
# svga: the picture of scripts/e2e/guest/svgatest.c, pixel for pixel;
# vesa: 1024 x 768 with the guest's eight console lines on it.
import sys

mode, path = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
head = data.split(b"\n", 3)
w, h = map(int, head[1].split())
pix = head[3]
assert len(pix) == w * h * 3, "short picture"

def at(x, y):
    i = (y * w + x) * 3
    return (pix[i] << 16) | (pix[i + 1] << 8) | pix[i + 2]

if mode == "vesa":
    if (w, h) != (1024, 768):
        sys.exit("screen is %dx%d, not 1024x768" % (w, h))
    # The eight lines the guest wrote stand in the first eight 16-pixel text
    # rows, each of some 60 glyphs; below them only the cursor.
    bands = [sum(1 for y in range(16 * i, 16 * i + 16) for x in range(w) if at(x, y) != 0)
             for i in range(8)]
    below = sum(1 for y in range(160, h) for x in range(w) if at(x, y) != 0)
    print("vesa: pixels lit in the text rows %s, below them %d" % (bands, below))
    if min(bands) < 600 or below != 0:
        sys.exit("the console text is not on the frame buffer as written")
    sys.exit(0)

# The picture of scripts/e2e/guest/svgatest.c, drawn the same way.
W, H = 640, 480
if (w, h) != (W, H):
    sys.exit("screen is %dx%d, not %dx%d" % (w, h, W, H))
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
bad = [(x, y) for y in range(H) for x in range(W) if at(x, y) != img[y][x]]
if bad:
    x, y = bad[0]
    sys.exit("%d pixels differ, first at (%d, %d): 0x%06x, not 0x%06x"
             % (len(bad), x, y, at(x, y), img[y][x]))
print("svga: all %d pixels as drawn" % (W * H))

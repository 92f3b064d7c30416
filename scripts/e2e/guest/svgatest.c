/*
 * svgatest.c -- the end-to-end guest's SVGA adapter program.
 *
 * Finds the adapter on the PCI bus, checks its identity and registers,
 * sets a 640 x 480 mode, draws a known picture into the frame buffer and
 * then through the command FIFO (fill, copy, raster-operation fill, fill
 * clipped at the left edge, update), and feeds the FIFO hostile contents
 * (inconsistent pointers, a command cut short, an unknown command,
 * zero-sized and overflowing rectangles) that must leave the machine
 * running and the device answering.  Prints "E2E svga ..." lines and
 * ends with "E2E svga drawn" when the picture is complete; the host then
 * compares the frame buffer with the same picture built on its side
 * (tests/e2e/svga.sh), so the two must stay in step.
 *
 *   svgatest [--vga]   --vga: hand the screen back to VGA at the end
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <sys/mman.h>
#include <unistd.h>

enum {
   PCI_ADDR = 0xCF8,
   PCI_DATA = 0xCFC,
   VENDOR = 0x1A7E,
   DEVICE = 0x0710,
   SVGA_INDEX = 0x4560,
   SVGA_VALUE = 0x4564,
   ID_0 = 0x90000000u,
   ID_1 = 0x90000001u,
   REG_ID = 0,
   REG_ENABLE = 1,
   REG_WIDTH = 2,
   REG_HEIGHT = 3,
   REG_MAX_WIDTH = 4,
   REG_MAX_HEIGHT = 5,
   REG_BPP = 7,
   REG_MASK_RED = 9,
   REG_MASK_GREEN = 10,
   REG_MASK_BLUE = 11,
   REG_BYTES_PER_LINE = 12,
   REG_FB_START = 13,
   REG_FB_OFFSET = 14,
   REG_FB_MAX_SIZE = 15,
   REG_FB_SIZE = 16,
   REG_CAPABILITIES = 17,
   REG_FIFO_START = 18,
   REG_FIFO_SIZE = 19,
   REG_FIFO_READY = 20,
   REG_FIFO_FLUSH = 21,
   REG_BUSY = 22,
   REG_SCRATCH = 23,
   FIFO_MIN = 0,
   FIFO_MAX = 1,
   FIFO_NEXT = 2,
   FIFO_STOP = 3,
   CMD_UPDATE = 1,
   CMD_FILL = 2,
   CMD_COPY = 3,
   CMD_ROP_FILL = 13,
   ROP_XOR = 6,
   W = 640,
   H = 480,
};

static int failures;

static void
check(int ok, const char *what, uint32_t got, uint32_t want)
{
   if (!ok) {
      printf("E2E svga FAIL: %s: 0x%x, not 0x%x\n", what, got, want);
      failures++;
   }
}

static uint32_t
rd(uint32_t i)
{
   outl(i, SVGA_INDEX);
   return inl(SVGA_VALUE);
}

static void
wr(uint32_t i, uint32_t v)
{
   outl(i, SVGA_INDEX);
   outl(v, SVGA_VALUE);
}

static uint32_t
pci_read(int dev, int reg)
{
   outl(0x80000000u | (uint32_t)dev << 11 | (uint32_t)reg, PCI_ADDR);
   return inl(PCI_DATA);
}

static void
pci_write(int dev, int reg, uint32_t v)
{
   outl(0x80000000u | (uint32_t)dev << 11 | (uint32_t)reg, PCI_ADDR);
   outl(v, PCI_DATA);
}

/* The background every pixel starts from, as 0xRRGGBB; tests/e2e/svgapicture.py
 * builds the same. */
static uint32_t
background(uint32_t x, uint32_t y)
{
   return ((x * 3) & 0xFF) << 16 | ((y * 5) & 0xFF) << 8 | ((x ^ y) & 0xFF);
}

/* The screen's pixel format: 32 bits take 0xRRGGBB as it is, 16 bits the
 * top bits of each colour at its mask, 8 bits an index of 3-3-2 bits into
 * a palette of those colours.  Every format keeps the top bits, so an xor
 * with white is the same before and after the conversion. */
static uint32_t bpp, masks[3];

static uint32_t
mask_bits(uint32_t m, uint32_t *shift)
{
   uint32_t n = 0;
   for (*shift = 0; m != 0 && !(m & 1); m >>= 1) {
      ++*shift;
   }
   for (; m & 1; m >>= 1) {
      n++;
   }
   return n;
}

static uint32_t
pixel(uint32_t rgb)
{
   if (bpp == 32) {
      return rgb;
   }
   if (bpp == 8) {
      return (rgb >> 16 & 0xE0) | (rgb >> 11 & 0x1C) | (rgb >> 6 & 0x03);
   }
   uint32_t v = 0;
   for (int c = 0; c < 3; c++) {
      uint32_t shift, n = mask_bits(masks[c], &shift);
      uint32_t comp = rgb >> (16 - 8 * c) & 0xFF;
      v |= (n < 8 ? comp >> (8 - n) : comp) << shift;
   }
   return v;
}

static void
store(uint8_t *p, uint32_t v)
{
   if (bpp == 32) {
      *(volatile uint32_t *)p = v;
   } else if (bpp == 16) {
      *(volatile uint16_t *)p = (uint16_t)v;
   } else {
      *(volatile uint8_t *)p = (uint8_t)v;
   }
}

static uint32_t
load(const uint8_t *p)
{
   return bpp == 32   ? *(volatile const uint32_t *)p
          : bpp == 16 ? *(volatile const uint16_t *)p
                      : *(volatile const uint8_t *)p;
}

static volatile uint32_t *fifo;
static uint32_t fifo_words, next_word;

static void
fifo_reset(void)
{
   fifo[FIFO_MIN] = 16;
   fifo[FIFO_MAX] = fifo_words * 4;
   fifo[FIFO_NEXT] = 16;
   fifo[FIFO_STOP] = 16;
   next_word = 4;
}

static void
put(uint32_t v)
{
   fifo[next_word++] = v;
   if (next_word == fifo_words) {
      next_word = 4;
   }
}

static void
flush(void)
{
   fifo[FIFO_NEXT] = next_word * 4;
   wr(REG_FIFO_FLUSH, 1);
   check(rd(REG_BUSY) == 0, "BUSY after a flush", rd(REG_BUSY), 0);
}

static void *
map_phys(uint32_t addr, uint32_t size)
{
   int fd = open("/dev/mem", O_RDWR | O_SYNC);
   if (fd < 0) {
      return NULL;
   }
   void *p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, addr);
   close(fd);
   return p == MAP_FAILED ? NULL : p;
}

static int
find_adapter(void)
{
   for (int dev = 0; dev < 32; dev++) {
      uint32_t id = pci_read(dev, 0);
      if (id == ((uint32_t)DEVICE << 16 | VENDOR)) {
         return dev;
      }
   }
   return -1;
}

static void
check_pci(int dev)
{
   uint32_t cls = pci_read(dev, 8);
   check(cls >> 8 == 0x038000, "PCI class", cls >> 8, 0x038000);
   pci_write(dev, 0x10, 0xFFFFFFFFu);
   check(pci_read(dev, 0x10) == 0xFFFFFFF1u, "BAR0 sizing", pci_read(dev, 0x10), 0xFFFFFFF1u);
   pci_write(dev, 0x14, 0xFFFFFFFFu);
   check(pci_read(dev, 0x14) == 0xFF000000u, "BAR1 sizing", pci_read(dev, 0x14), 0xFF000000u);
   uint32_t fn1 = 0;
   outl(0x80000000u | (uint32_t)dev << 11 | 1u << 8, PCI_ADDR);
   fn1 = inl(PCI_DATA);
   check(fn1 == 0xFFFFFFFFu, "PCI function 1", fn1, 0xFFFFFFFFu);
}

static void
check_registers(void)
{
   check(rd(REG_ID) == ID_0, "ID at power-on", rd(REG_ID), ID_0);
   wr(REG_ID, 0x90000002u);
   check(rd(REG_ID) == ID_0, "ID after a bad id", rd(REG_ID), ID_0);
   wr(REG_ID, ID_1);
   check(rd(REG_ID) == ID_1, "ID 1", rd(REG_ID), ID_1);
   check(rd(REG_FB_START) == 0x40000000u, "FB_START", rd(REG_FB_START), 0x40000000u);
   check(rd(REG_FIFO_START) == 0x41000000u, "FIFO_START", rd(REG_FIFO_START), 0x41000000u);
   check(rd(REG_FIFO_SIZE) == 0x40000u, "FIFO_SIZE", rd(REG_FIFO_SIZE), 0x40000u);
   check(rd(REG_CAPABILITIES) == 31, "CAPABILITIES", rd(REG_CAPABILITIES), 31);
   uint32_t maxw = rd(REG_MAX_WIDTH);
   wr(REG_WIDTH, 5000);
   check(rd(REG_WIDTH) == maxw, "WIDTH clamped", rd(REG_WIDTH), maxw);
   wr(REG_SCRATCH, 0x5A5A1234u);
   check(rd(REG_SCRATCH) == 0x5A5A1234u, "SCRATCH", rd(REG_SCRATCH), 0x5A5A1234u);
   wr(REG_FB_START, 0x12345678u);
   check(rd(REG_FB_START) == 0x40000000u, "read-only FB_START", rd(REG_FB_START), 0x40000000u);
}

/* Hostile FIFO contents: the device must go on answering. */
static void
hostile_fifo(void)
{
   fifo[FIFO_MIN] = 0x80000; /* past the FIFO */
   fifo[FIFO_MAX] = 16;
   fifo[FIFO_NEXT] = 0xFFFFFFF0u;
   fifo[FIFO_STOP] = 3;
   wr(REG_FIFO_FLUSH, 1);
   check(rd(REG_ID) == ID_1, "ID after inconsistent pointers", rd(REG_ID), ID_1);
   check(fifo[FIFO_STOP] == 3, "STOP left alone", fifo[FIFO_STOP], 3);

   fifo_reset();
   put(CMD_UPDATE); /* cut after two operands */
   put(0);
   put(0);
   flush();
   check(fifo[FIFO_STOP] == 16, "cut command left in the ring", fifo[FIFO_STOP], 16);
   put(W); /* completed: read whole */
   put(H);
   flush();
   check(fifo[FIFO_STOP] == next_word * 4, "completed command read", fifo[FIFO_STOP],
         next_word * 4);

   put(0x55); /* unknown: one word skipped */
   uint32_t after = next_word * 4;
   put(CMD_UPDATE);
   put(0);
   put(0);
   put(1);
   put(1);
   flush();
   check(fifo[FIFO_STOP] == after, "unknown command skipped", fifo[FIFO_STOP], after);
   flush(); /* the next pass reads the rest */
   check(fifo[FIFO_STOP] == next_word * 4, "ring drained", fifo[FIFO_STOP], next_word * 4);

   put(CMD_FILL);
   put(0xFFFFFF);
   put(10);
   put(10);
   put(0);
   put(0); /* zero size */
   put(CMD_FILL);
   put(0xFFFFFF);
   put(0x7FFFFFF0u);
   put(0x7FFFFFF0u);
   put(0x20);
   put(0x20);
   put(CMD_FILL);
   put(0xFFFFFF);
   put(0);
   put(0);
   put(0xFFFFFFFFu);
   put(0xFFFFFFFFu);
   put(CMD_COPY);
   put(0xFFFFFF00u);
   put(0);
   put(0x7FFFFF00u);
   put(100);
   put(0x7FFFFFFFu);
   put(50);
   flush();
   check(fifo[FIFO_STOP] == next_word * 4, "hostile rectangles consumed", fifo[FIFO_STOP],
         next_word * 4);
   check(rd(REG_ID) == ID_1, "ID after hostile rectangles", rd(REG_ID), ID_1);
}

int
main(int argc, char **argv)
{
   int back_to_vga = argc > 1 && strcmp(argv[1], "--vga") == 0;
   if (iopl(3) != 0) {
      printf("E2E svga FAIL: iopl\n");
      return 1;
   }
   int dev = find_adapter();
   if (dev < 0) {
      printf("E2E svga FAIL: no adapter on the PCI bus\n");
      return 1;
   }
   printf("E2E svga found at device %d\n", dev);
   check_pci(dev);
   check_registers();
   bpp = rd(REG_BPP);
   if (bpp != 8 && bpp != 16 && bpp != 32) {
      printf("E2E svga FAIL: %u bits per pixel, the picture needs 8, 16 or 32\n", bpp);
      return 1;
   }
   masks[0] = rd(REG_MASK_RED);
   masks[1] = rd(REG_MASK_GREEN);
   masks[2] = rd(REG_MASK_BLUE);
   if (bpp == 8) {
      /* The palette of 3-3-2 colours, each component scaled to the mask. */
      uint32_t max = masks[0];
      for (uint32_t i = 0; i < 256; i++) {
         wr(1024 + 3 * i, (i >> 5) * max / 7);
         wr(1024 + 3 * i + 1, (i >> 2 & 7) * max / 7);
         wr(1024 + 3 * i + 2, (i & 3) * max / 3);
      }
   }
   wr(REG_WIDTH, W);
   wr(REG_HEIGHT, H);
   wr(REG_ENABLE, 1);
   uint32_t bpl = rd(REG_BYTES_PER_LINE), off = rd(REG_FB_OFFSET), fbsize = rd(REG_FB_SIZE);
   printf("E2E svga mode %ux%u bpl %u offset %u size %u\n", rd(REG_WIDTH), rd(REG_HEIGHT), bpl, off,
          fbsize);
   check(rd(REG_ENABLE) == 1, "ENABLE", rd(REG_ENABLE), 1);
   check(fbsize >= bpl * H + off && fbsize % 4096 == 0, "FB_SIZE", fbsize, bpl * H + off);
   uint8_t *fb = map_phys(rd(REG_FB_START), fbsize);
   fifo = map_phys(rd(REG_FIFO_START), rd(REG_FIFO_SIZE));
   if (fb == NULL || fifo == NULL) {
      printf("E2E svga FAIL: cannot map the frame buffer or the FIFO\n");
      return 1;
   }
   fifo_words = rd(REG_FIFO_SIZE) / 4;
   uint32_t bytes = bpp / 8;
   for (uint32_t y = 0; y < H; y++) {
      for (uint32_t x = 0; x < W; x++) {
         store(fb + off + y * bpl + x * bytes, pixel(background(x, y)));
      }
   }
   uint32_t got = load(fb + off + 7 * bpl + 9 * bytes);
   check(got == pixel(background(9, 7)), "frame buffer read back", got, pixel(background(9, 7)));

   fifo_reset();
   wr(REG_FIFO_READY, 1);
   hostile_fifo();
   fifo_reset();
   put(CMD_FILL);
   put(pixel(0x00FF8000u));
   put(100);
   put(50);
   put(200);
   put(100);
   put(CMD_COPY);
   put(0);
   put(0);
   put(400);
   put(300);
   put(160);
   put(120);
   put(CMD_FILL);
   put(pixel(0x00123456u));
   put((uint32_t)-10);
   put(400);
   put(20);
   put(10);
   put(CMD_ROP_FILL);
   put(pixel(0x00FFFFFFu));
   put(500);
   put(20);
   put(50);
   put(50);
   put(ROP_XOR);
   put(CMD_UPDATE);
   put(0);
   put(0);
   put(W);
   put(H);
   flush();
   check(fifo[FIFO_STOP] == next_word * 4, "drawing commands read", fifo[FIFO_STOP], next_word * 4);
   got = load(fb + off + 60 * bpl + 150 * bytes);
   check(got == pixel(0x00FF8000u), "fill seen by the guest", got, pixel(0x00FF8000u));
   got = load(fb + off + 405 * bpl + 9 * bytes);
   check(got == pixel(0x00123456u) && load(fb + off + 405 * bpl + 10 * bytes) != got,
         "fill clipped at the left", got, pixel(0x00123456u));
   if (failures != 0) {
      printf("E2E svga FAIL: %d checks\n", failures);
      return 1;
   }
   printf("E2E svga drawn\n");
   fflush(stdout);
   if (back_to_vga) {
      wr(REG_ENABLE, 0);
   }
   return 0;
}

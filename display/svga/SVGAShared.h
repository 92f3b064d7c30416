/*
 * SVGAShared.h --
 *
 *    The shared block "SVGA" (3408 bytes) of the SVGA adapter, as both the
 *    monitor and user level see it.  The monitor serves the register
 *    ports, keeps the register file and the palette here and records guest
 *    writes to the frame buffer in the change map; user level owns the
 *    block, gives the frame buffer and the FIFO their memory, runs mode
 *    changes, the FIFO and the screen update.  The layout is byte-exact
 *    and identical on both sides: every field has a fixed offset and a
 *    fixed width, and the static_asserts below pin them.
 *
 *    Words that name memory are 32 bits.  guestFB, hostFB and fifo hold
 *    addresses inside the machine's low window (below 4 GB), where every
 *    region the monitor maps is placed, so both sides use them as they
 *    are.  device, backend, pciHeader and fifoData are ids that only user
 *    level resolves (SVGA_GetDevice and friends in SVGABackend.h); the
 *    monitor never follows them.
 *
 *    Only this header and <cstdint>/<cstddef> are included, so the
 *    freestanding monitor image may include it.
 */
#ifndef DISPLAY_SVGA_SVGASHARED_H
#define DISPLAY_SVGA_SVGASHARED_H

#include <cstddef>
#include <cstdint>

enum : uint32_t {
   SVGA_SHARED_SIZE = 3408,
   SVGA_NUM_REGS = 24,
   SVGA_PALETTE_ENTRIES = 256,
   SVGA_PALETTE_REGS = SVGA_PALETTE_ENTRIES * 3, // 768 component registers
   SVGA_CHANGE_MAP_WORDS = 129,
   SVGA_RECT_QUEUE_LEN = 5,
   SVGA_ACCEL_OPS_BYTES = 1000,
   SVGA_PAGE_SIZE = 4096,
};

/* n rounded up to whole pages. */
constexpr uint64_t
SVGA_PageUp(uint64_t n)
{
   return (n + SVGA_PAGE_SIZE - 1) & ~(uint64_t)(SVGA_PAGE_SIZE - 1);
}

/* Guest ports: index, value, VBE calls from the BIOS, the accelerator. */
enum : uint16_t {
   SVGA_PORT_INDEX = 0x4560,
   SVGA_PORT_VALUE = 0x4564,
   SVGA_PORT_VBE = 0x4568,
   SVGA_PORT_ACCEL = 0x456C,
};

/* Interface ids the guest writes to SVGA_REG_ID. */
enum : uint32_t {
   SVGA_ID_0 = 0x90000000, // palette registers from index 17
   SVGA_ID_1 = 0x90000001, // palette registers from index 1024
   SVGA_PALETTE_BASE_ID0 = 17,
   SVGA_PALETTE_BASE_ID1 = 1024,
};

/* Fixed guest-physical addresses and sizes. */
enum : uint32_t {
   SVGA_FB_START = 0x40000000,
   SVGA_FIFO_START = 0x41000000,
   SVGA_FIFO_SIZE = 0x40000,
   SVGA_DEFAULT_MAX_WIDTH = 2364,
   SVGA_DEFAULT_MAX_HEIGHT = 1773,
   SVGA_CAPABILITIES_ALL = 31,    // five capability bits
   SVGA_FB_MAX_BYTES = 0x1000000, // 16 MB: what the change map covers
};

/* The register file (reg[i]). */
enum SVGARegister : uint32_t {
   SVGA_REG_ID = 0,
   SVGA_REG_ENABLE = 1,
   SVGA_REG_WIDTH = 2,
   SVGA_REG_HEIGHT = 3,
   SVGA_REG_MAX_WIDTH = 4,
   SVGA_REG_MAX_HEIGHT = 5,
   SVGA_REG_HOST_DEPTH = 6,
   SVGA_REG_BITS_PER_PIXEL = 7,
   SVGA_REG_INDEXED_COLOR = 8,
   SVGA_REG_MASK_RED = 9,
   SVGA_REG_MASK_GREEN = 10,
   SVGA_REG_MASK_BLUE = 11,
   SVGA_REG_BYTES_PER_LINE = 12,
   SVGA_REG_FB_START = 13,
   SVGA_REG_FB_OFFSET = 14,
   SVGA_REG_FB_MAX_SIZE = 15,
   SVGA_REG_FB_SIZE = 16,
   SVGA_REG_CAPABILITIES = 17,
   SVGA_REG_FIFO_START = 18,
   SVGA_REG_FIFO_SIZE = 19,
   SVGA_REG_FIFO_READY = 20,
   SVGA_REG_FIFO_FLUSH = 21,
   SVGA_REG_BUSY = 22,
   SVGA_REG_SCRATCH = 23,
};

/* FIFO control words (byte offsets from the start of the FIFO memory). */
enum SVGAFifoControl : uint32_t {
   SVGA_FIFO_MIN = 0,      // ring start
   SVGA_FIFO_MAX = 1,      // ring end (exclusive)
   SVGA_FIFO_NEXT_CMD = 2, // guest's write position
   SVGA_FIFO_STOP = 3,     // device's read position
   SVGA_FIFO_CONTROL_WORDS = 4,
};

/* FIFO command words. */
enum SVGACommand : uint32_t {
   SVGA_CMD_UPDATE = 1,
   SVGA_CMD_RECT_FILL = 2,
   SVGA_CMD_RECT_COPY = 3,
   SVGA_CMD_DEFINE_BITMAP = 4,
   SVGA_CMD_DEFINE_BITMAP_SCANLINE = 5,
   SVGA_CMD_DEFINE_PIXMAP = 6,
   SVGA_CMD_DEFINE_PIXMAP_SCANLINE = 7,
   SVGA_CMD_RECT_BITMAP_FILL = 8,
   SVGA_CMD_RECT_PIXMAP_FILL = 9,
   SVGA_CMD_RECT_BITMAP_COPY = 10,
   SVGA_CMD_RECT_PIXMAP_COPY = 11,
   SVGA_CMD_FREE_OBJECT = 12,
   SVGA_CMD_RECT_ROP_FILL = 13,
   SVGA_CMD_RECT_ROP_COPY = 14,
   SVGA_CMD_RECT_ROP_BITMAP_FILL = 15,
   SVGA_CMD_RECT_ROP_PIXMAP_FILL = 16,
   SVGA_CMD_RECT_ROP_BITMAP_COPY = 17,
   SVGA_CMD_RECT_ROP_PIXMAP_COPY = 18,
   SVGA_CMD_MAX = 18,
};

/* updateState values. */
enum : uint32_t {
   SVGA_UPDATE_SYNCED = 0,
   SVGA_UPDATE_RECTS_PUSHED = 1,
   SVGA_UPDATE_ACCEL_RUN = 2,
};

/* One queued update rectangle; far edges exclusive. */
struct SVGARect {
   int16_t x1;
   int16_t y1;
   int16_t x2;
   int16_t y2;
   uint32_t area;
};
static_assert(sizeof(SVGARect) == 12, "SVGA queued rectangle");

struct SVGAShared {
   uint32_t device;            // 0: id of the device record
   uint8_t monitorReady;       // 4: the monitor serves the ports
   uint8_t fullScreenPossible; // 5: back end
   uint8_t fullScreenActive;   // 6: front end
   uint8_t direct;             // 7: picture in the host frame buffer
   uint8_t monitorBusy;        // 8: the monitor is inside its SVGA code
   uint8_t reserved9[3];
   uint32_t regIndex;                          // 12
   uint32_t paletteBase;                       // 16: 17 or 1024
   uint32_t reg[SVGA_NUM_REGS];                // 20
   uint16_t colormap[SVGA_PALETTE_ENTRIES][3]; // 116: red, green, blue
   uint32_t guestFB;                           // 1652: window address of the guest frame buffer
   uint32_t hostFB; // 1656: window address of the mapped host frame buffer
   uint32_t changeMap[SVGA_CHANGE_MAP_WORDS]; // 1660: bit n of word n/32 = page n
   uint8_t changed;                           // 2176
   uint8_t pagesChanged;                      // 2177
   uint8_t colormapChanged;                   // 2178
   uint8_t fifoCont;                          // 2179: a define command is half received
   uint8_t syncNeeded;                        // 2180
   uint8_t reserved2181[3];
   uint32_t changeCount; // 2184
   uint32_t ticks;       // 2188
   uint32_t quietTicks;  // 2192
   uint32_t hostFBPhys;  // 2196
   uint32_t hostFBBytes; // 2200
   uint32_t colorMask;   // 2204
   int16_t originX;      // 2208
   int16_t originY;      // 2210
   /* The half-received define command. */
   uint32_t fifoLastCommand; // 2212
   uint32_t fifoLastID;      // 2216
   uint32_t fifoLastWidth;   // 2220
   uint32_t fifoLastHeight;  // 2224
   uint32_t fifoLastDepth;   // 2228
   uint32_t fifoLastRow;     // 2232
   uint32_t fifoData;        // 2236: id of the data buffer (user level)
   uint32_t fifoDataIndex;   // 2240: words received
   uint32_t fifoDataSize;    // 2244: words expected
   uint32_t fifo;            // 2248: window address of the FIFO memory
   uint8_t accelerated;      // 2252
   uint8_t dgAccelOnly;      // 2253
   uint8_t reserved2254[2];
   SVGARect rectQueue[SVGA_RECT_QUEUE_LEN]; // 2256
   uint32_t rectCount;                      // 2316
   uint32_t updateState;                    // 2320
   uint32_t accelOpBytes;                   // 2324
   uint8_t accelOps[SVGA_ACCEL_OPS_BYTES];  // 2328
   uint8_t reserved3328[4];
   uint32_t accelPort[3];     // 3332
   uint32_t windowAccelCaps;  // 3344
   uint32_t directAccelCaps;  // 3348
   uint32_t windowAccelLimit; // 3352
   uint32_t directAccelLimit; // 3356
   uint32_t optimizations;    // 3360
   uint32_t pciHeader;        // 3364: id of the PCI configuration header
   uint8_t reserved3368[12];
   uint32_t maxChangeCount;  // 3380
   uint32_t maxChangeTick;   // 3384
   uint32_t maxNoChangeTick; // 3388
   uint32_t backend;         // 3392: id of the back end's own record
   uint8_t reserved3396[12];
};
static_assert(sizeof(SVGAShared) == SVGA_SHARED_SIZE, "SVGA block size");
static_assert(offsetof(SVGAShared, monitorReady) == 4 && offsetof(SVGAShared, monitorBusy) == 8,
              "SVGA flags");
static_assert(offsetof(SVGAShared, regIndex) == 12 && offsetof(SVGAShared, paletteBase) == 16,
              "SVGA index");
static_assert(offsetof(SVGAShared, reg) == 20 && offsetof(SVGAShared, colormap) == 116,
              "SVGA registers");
static_assert(offsetof(SVGAShared, guestFB) == 1652 && offsetof(SVGAShared, hostFB) == 1656,
              "SVGA frame buffers");
static_assert(offsetof(SVGAShared, changeMap) == 1660 && offsetof(SVGAShared, changed) == 2176,
              "SVGA change map");
static_assert(offsetof(SVGAShared, fifoCont) == 2179 && offsetof(SVGAShared, syncNeeded) == 2180,
              "SVGA FIFO flags");
static_assert(offsetof(SVGAShared, changeCount) == 2184 && offsetof(SVGAShared, quietTicks) == 2192,
              "SVGA counters");
static_assert(offsetof(SVGAShared, hostFBPhys) == 2196 && offsetof(SVGAShared, colorMask) == 2204,
              "SVGA host frame buffer");
static_assert(offsetof(SVGAShared, originX) == 2208 && offsetof(SVGAShared, originY) == 2210,
              "SVGA origin");
static_assert(offsetof(SVGAShared, fifoLastCommand) == 2212 &&
                 offsetof(SVGAShared, fifoData) == 2236 &&
                 offsetof(SVGAShared, fifoDataSize) == 2244,
              "SVGA partial command");
static_assert(offsetof(SVGAShared, fifo) == 2248 && offsetof(SVGAShared, accelerated) == 2252,
              "SVGA FIFO");
static_assert(offsetof(SVGAShared, rectQueue) == 2256 && offsetof(SVGAShared, rectCount) == 2316,
              "SVGA rectangle queue");
static_assert(offsetof(SVGAShared, accelOpBytes) == 2324 && offsetof(SVGAShared, accelOps) == 2328,
              "SVGA accelerator operations");
static_assert(offsetof(SVGAShared, accelPort) == 3332 &&
                 offsetof(SVGAShared, windowAccelCaps) == 3344,
              "SVGA accelerator port");
static_assert(offsetof(SVGAShared, optimizations) == 3360 &&
                 offsetof(SVGAShared, pciHeader) == 3364,
              "SVGA optimizations");
static_assert(offsetof(SVGAShared, maxChangeCount) == 3380 && offsetof(SVGAShared, backend) == 3392,
              "SVGA update limits");

#endif // DISPLAY_SVGA_SVGASHARED_H

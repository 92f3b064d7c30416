/*
 * VmmVgaBlock.h --
 *
 *    The monitor's view of the shared block "VGA" (1336 bytes): the VGA
 *    register file, the geometry of the current mode, the change record
 *    that user level turns into screen updates, and the user-level
 *    settings the monitor reads.  User level declares the same bytes in
 *    display/vga/VGAShared.h; the bytes it leaves to the monitor hold the
 *    monitor's bookkeeping, named here.
 *
 *    VGA memory is a separate 256 KB region (the word `memory`): four
 *    planes of 64 KB, plane p at p * 0x10000.
 */
#ifndef MONITOR_VMM_VMMVGABLOCK_H
#define MONITOR_VMM_VMMVGABLOCK_H

#include <cstddef>
#include <cstdint>

enum : uint32_t {
   VMM_VGA_BLOCK_SIZE = 1336,
   VMM_VGA_MEMORY_SIZE = 0x40000,
   VMM_VGA_PLANE_SIZE = 0x10000,
   VMM_VGA_AT_REGS = 21,
   VMM_VGA_SEQ_REGS = 5,
   VMM_VGA_GR_REGS = 9,
   VMM_VGA_CRTC_REGS = 25,
};

/* What the display shows, by the attribute and graphics mode registers. */
enum VmmVgaKind : uint8_t {
   VMM_VGA_TEXT = 0,
   VMM_VGA_PLANAR = 1,      // 16-colour planar graphics
   VMM_VGA_PACKED = 2,      // 256-colour graphics
   VMM_VGA_INTERLEAVED = 3, // CGA-compatible shift-interleave graphics
};

struct VmmVgaBlock {
   uint32_t device;                 // 0: user level's
   uint8_t displayLive;             // 4
   uint8_t fullScreenPossible;      // 5
   uint8_t fullScreenActive;        // 6
   uint8_t hold;                    // 7
   uint8_t atAddress;               // 8
   uint8_t atAddressMode;           // 9: non-zero: the next write to 0x3C0 is an index
   uint8_t atPELAccessDisable;      // 10: palette address source bit
   uint8_t at[VMM_VGA_AT_REGS];     // 11
   uint8_t seqAddress;              // 32
   uint8_t seq[VMM_VGA_SEQ_REGS];   // 33
   uint8_t grAddress;               // 38
   uint8_t gr[VMM_VGA_GR_REGS];     // 39
   uint8_t crtcAddress;             // 48
   uint8_t crtc[VMM_VGA_CRTC_REGS]; // 49
   uint8_t pelAddress;              // 74
   uint8_t pelSubaddress;           // 75
   uint8_t pelReadMode;             // 76
   uint8_t pel[256][3];             // 77
   uint8_t mo;                      // 845
   uint8_t pm;                      // 846
   uint8_t fc;                      // 847
   uint8_t ema;                     // 848
   uint8_t eac;                     // 849
   uint8_t status0;                 // 850
   uint8_t status1;                 // 851
   uint16_t startAddress;           // 852
   uint16_t cursorLocation;         // 854
   uint32_t bytesPerClock;          // 856
   uint32_t clockWidth;             // 860
   uint32_t rowHeight;              // 864
   uint32_t lineOffset;             // 868
   uint32_t width;                  // 872
   uint32_t height;                 // 876
   uint32_t displayWidth;           // 880
   uint32_t displayHeight;          // 884
   /* 888-939: the monitor's. */
   uint8_t kind;             // 888: VmmVgaKind of the geometry above
   uint8_t vgaOnCallPending; // 889: call 353 queued and not yet answered
   uint8_t monitorPad[50];   // 890
   uint32_t memory;          // 940: user address of the 256 KB of VGA memory
   uint8_t monitorArea[304]; // 944-1247: not used
   uint32_t latch;           // 1248: plane 0 in the low byte
   uint16_t vertCount;       // 1252
   uint16_t horizCount;      // 1254
   uint8_t vbeSVGAOn;        // 1256
   uint8_t changedThisTick;  // 1257
   uint8_t pad1258[2];
   uint32_t changeCount;      // 1260
   uint32_t tickCount;        // 1264
   uint32_t quietTicks;       // 1268
   int32_t changedBox[4];     // 1272: x0, y0, x1, y1 (x in plane bytes, y in rows)
   uint8_t modeChanged;       // 1288
   uint8_t fontChanged;       // 1289
   uint8_t colormapChanged;   // 1290
   uint8_t forceRedraw;       // 1291
   uint32_t hostAdapterState; // 1292
   uint32_t maxChangeCount;   // 1296
   uint32_t maxChangeTick;    // 1300
   uint32_t maxNoChangeTick;  // 1304
   uint8_t directStatus1;     // 1308
   uint8_t pad1309[3];
   uint32_t terminalState; // 1312
   uint32_t windowState;   // 1316
   uint8_t reserved1320[16];
};
static_assert(sizeof(VmmVgaBlock) == VMM_VGA_BLOCK_SIZE, "VGA block size");
static_assert(offsetof(VmmVgaBlock, atAddress) == 8 && offsetof(VmmVgaBlock, at) == 11, "VGA at");
static_assert(offsetof(VmmVgaBlock, seq) == 33 && offsetof(VmmVgaBlock, gr) == 39, "VGA seq, gr");
static_assert(offsetof(VmmVgaBlock, crtc) == 49 && offsetof(VmmVgaBlock, pel) == 77,
              "VGA crtc, pel");
static_assert(offsetof(VmmVgaBlock, mo) == 845 && offsetof(VmmVgaBlock, status1) == 851,
              "VGA misc");
static_assert(offsetof(VmmVgaBlock, startAddress) == 852 &&
                 offsetof(VmmVgaBlock, bytesPerClock) == 856,
              "VGA start");
static_assert(offsetof(VmmVgaBlock, displayHeight) == 884 && offsetof(VmmVgaBlock, memory) == 940,
              "VGA geometry");
static_assert(offsetof(VmmVgaBlock, latch) == 1248 && offsetof(VmmVgaBlock, vbeSVGAOn) == 1256,
              "VGA latch");
static_assert(offsetof(VmmVgaBlock, changeCount) == 1260 &&
                 offsetof(VmmVgaBlock, changedBox) == 1272,
              "VGA changes");
static_assert(offsetof(VmmVgaBlock, modeChanged) == 1288 &&
                 offsetof(VmmVgaBlock, hostAdapterState) == 1292,
              "VGA flags");
static_assert(offsetof(VmmVgaBlock, directStatus1) == 1308 &&
                 offsetof(VmmVgaBlock, windowState) == 1316,
              "VGA tail");

#endif // MONITOR_VMM_VMMVGABLOCK_H

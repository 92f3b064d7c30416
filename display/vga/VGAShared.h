/*
 * VGAShared.h --
 *
 *    The shared block "VGA" (1336 bytes) as user level sees it.  The
 *    monitor keeps the register file and VGA memory up to date, computes
 *    the geometry of the current mode and records what changed; user
 *    level owns the block, shows the changes and saves the state.  The
 *    layout is byte-exact (the monitor declares the same bytes in its own
 *    header); fields user level does not use are reserved.
 *
 *    VGA memory (the word `memory`) is 0x40000 bytes: plane p at
 *    p * 0x10000.  Text modes keep characters in plane 0, attributes in
 *    plane 1 at the same address and the fonts in plane 2.
 */
#ifndef DISPLAY_VGASHARED_H
#define DISPLAY_VGASHARED_H

#include <cstddef>
#include <cstdint>

enum : uint32_t {
   VGA_SHARED_SIZE = 1336,
   VGA_MEMORY_SIZE = 0x40000,
   VGA_PLANE_SIZE = 0x10000,
   VGA_AT_REGS = 21,
   VGA_SEQ_REGS = 5,
   VGA_GR_REGS = 9,
   VGA_CRTC_REGS = 25,
};

struct VGAShared {
   uint32_t device;            // 0: id of the VGA device record
   uint8_t displayLive;        // 4: set by the monitor
   uint8_t fullScreenPossible; // 5
   uint8_t fullScreenActive;   // 6
   uint8_t hold;               // 7
   /* The register file, atAddress to status1 (844 bytes). */
   uint8_t atAddress;           // 8
   uint8_t atAddressMode;       // 9
   uint8_t atPELAccessDisable;  // 10
   uint8_t at[VGA_AT_REGS];     // 11
   uint8_t seqAddress;          // 32
   uint8_t seq[VGA_SEQ_REGS];   // 33
   uint8_t grAddress;           // 38
   uint8_t gr[VGA_GR_REGS];     // 39
   uint8_t crtcAddress;         // 48
   uint8_t crtc[VGA_CRTC_REGS]; // 49
   uint8_t pelAddress;          // 74
   uint8_t pelSubaddress;       // 75
   uint8_t pelReadMode;         // 76
   uint8_t pel[256][3];         // 77
   uint8_t mo;                  // 845
   uint8_t pm;                  // 846
   uint8_t fc;                  // 847
   uint8_t ema;                 // 848
   uint8_t eac;                 // 849
   uint8_t status0;             // 850
   uint8_t status1;             // 851
   /* Geometry, written by the monitor. */
   uint16_t startAddress;    // 852: character clocks
   uint16_t cursorLocation;  // 854: character clocks
   uint32_t bytesPerClock;   // 856
   uint32_t clockWidth;      // 860
   uint32_t rowHeight;       // 864
   uint32_t lineOffset;      // 868
   uint32_t width;           // 872: plane bytes
   uint32_t height;          // 876: row units
   uint32_t displayWidth;    // 880
   uint32_t displayHeight;   // 884
   uint8_t reserved888[52];  // 888: the monitor's
   uint32_t memory;          // 940: address of the VGA memory
   uint8_t reserved944[304]; // 944: the monitor's
   uint32_t latch;           // 1248
   uint16_t vertCount;       // 1252
   uint16_t horizCount;      // 1254
   uint8_t vbeSVGAOn;        // 1256
   uint8_t changedThisTick;  // 1257
   uint8_t pad1258[2];
   uint32_t changeCount;      // 1260
   uint32_t tickCount;        // 1264
   uint32_t quietTicks;       // 1268
   int32_t changedBox[4];     // 1272: x0, y0, x1, y1; x1 and y1 exclusive
   uint8_t modeChanged;       // 1288
   uint8_t fontChanged;       // 1289
   uint8_t colormapChanged;   // 1290
   uint8_t forceRedraw;       // 1291
   uint32_t hostAdapterState; // 1292: id of the host-adapter back end's record
   uint32_t maxChangeCount;   // 1296
   uint32_t maxChangeTick;    // 1300
   uint32_t maxNoChangeTick;  // 1304
   uint8_t directStatus1;     // 1308
   uint8_t pad1309[3];
   uint32_t terminalState; // 1312: id of the terminal back end's record
   uint32_t windowState;   // 1316: id of the X window back end's record
   uint8_t reserved1320[16];
};
static_assert(sizeof(VGAShared) == VGA_SHARED_SIZE, "VGA block size");
static_assert(offsetof(VGAShared, atAddress) == 8 && offsetof(VGAShared, at) == 11, "VGA at");
static_assert(offsetof(VGAShared, seq) == 33 && offsetof(VGAShared, gr) == 39, "VGA seq, gr");
static_assert(offsetof(VGAShared, crtc) == 49 && offsetof(VGAShared, pel) == 77, "VGA crtc, pel");
static_assert(offsetof(VGAShared, mo) == 845 && offsetof(VGAShared, status1) == 851, "VGA misc");
static_assert(offsetof(VGAShared, startAddress) == 852 && offsetof(VGAShared, bytesPerClock) == 856,
              "VGA start");
static_assert(offsetof(VGAShared, displayHeight) == 884 && offsetof(VGAShared, memory) == 940,
              "VGA geometry");
static_assert(offsetof(VGAShared, latch) == 1248 && offsetof(VGAShared, vbeSVGAOn) == 1256,
              "VGA latch");
static_assert(offsetof(VGAShared, changeCount) == 1260 && offsetof(VGAShared, changedBox) == 1272,
              "VGA changes");
static_assert(offsetof(VGAShared, modeChanged) == 1288 &&
                 offsetof(VGAShared, hostAdapterState) == 1292,
              "VGA flags");
static_assert(offsetof(VGAShared, directStatus1) == 1308 &&
                 offsetof(VGAShared, terminalState) == 1312,
              "VGA tail");
static_assert(offsetof(VGAShared, windowState) == 1316, "VGA window state");

#endif // DISPLAY_VGASHARED_H

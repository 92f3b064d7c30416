/*
 * SVGAInt.h --
 *
 *    What the units of the SVGA adapter share among themselves: the
 *    device record, the back end in use, and the entry points that one
 *    unit offers the others (layout, update, FIFO, software drawing, the
 *    PCI function and the VESA BIOS extensions).
 */
#ifndef DISPLAY_SVGA_SVGAINT_H
#define DISPLAY_SVGA_SVGAINT_H

#include <cstdint>

#include "core/checkpoint/Checkpoint.h"
#include "core/Device.h"
#include "display/svga/SVGABackend.h"

enum : uint32_t {
   SVGA_DEVICE_ID = 1,     // the block's device word: one adapter per process
   SVGA_BACKEND_ID = 1,    // the block's backend word once a back end set its record
   SVGA_PCI_HEADER_ID = 1, // the block's pciHeader word once the header exists
   SVGA_FIFO_DATA_ID = 1,  // the block's fifoData word while a buffer is held
   SVGA_MAX_OBJECTS = 500, // drawing-object ids 0 to 499
   SVGA_SMALL_DEFINE_WORDS = 2048,
   SVGA_PCI_HEADER_SIZE = 64,
   SVGA_CALL_DONE = 4, // what the monitor-call handlers answer
};

/* A drawing object defined through the FIFO: a bitmap (depth 1) or a
 * pixmap at the screen depth, rows of whole words. */
struct SVGAObject {
   uint32_t width;
   uint32_t height;
   uint32_t depth; // 0: free
   uint32_t rowWords;
   uint32_t *data;
};

struct SVGADevice {
   Device hdr;
   SVGAShared *b;
   uint8_t *fb;        // guest frame buffer
   uint8_t *fifo;      // FIFO memory
   void *fbHandle;     // region handle when the device made the frame buffer
   void *backendState; // SVGA_SetBackendState
   uint32_t *fifoData; // buffer of the half-received define command
   uint8_t pciHeader[SVGA_PCI_HEADER_SIZE];
   uint32_t pciEnabled; // the function is present (mirror of "PCISVGA")
   SVGAObject objects[SVGA_MAX_OBJECTS];
};

/* The back end in use (never null: the empty table when none). */
const SVGABackend *SVGABe(void);
SVGADevice *SVGADeviceOf(const SVGAShared *b);

/* Layout (SVGA.cpp). */
void SVGARecomputeLayout(SVGAShared *b);
bool SVGARunning(const SVGAShared *b); // device running, ENABLE, monitorReady
/* ENABLE was changed by user level: the monitor follows (action 408). */
void SVGANotifyEnable(SVGAShared *b);

/* Update (SVGAUpdate.cpp). */
void SVGAUpdatePoll(void *data);
uint32_t SVGAUpdateAction(void *data, uint32_t *block);
uint32_t SVGASyncAction(void *data, uint32_t *block);
void SVGAPushRect(SVGAShared *b, int32_t x1, int32_t y1, int32_t x2, int32_t y2);

/* FIFO (SVGAFifo.cpp). */
void SVGA_ProcessFIFO(SVGAShared *b);
uint32_t SVGA_ProcessFIFOAction(void *data, uint32_t *block);
void SVGAFifoCheckpoint(CheckpointState *cs, SVGAShared *b);
void SVGAFifoFree(SVGAShared *b);

/* Software drawing (SVGAEmulate.cpp); toHost draws into hostFB. */
void SVGAEmulate_RectFill(SVGAShared *b, bool toHost, uint32_t color, int32_t x, int32_t y,
                          int32_t w, int32_t h);
void SVGAEmulate_RectRopFill(SVGAShared *b, bool toHost, uint32_t color, uint32_t rop, int32_t x,
                             int32_t y, int32_t w, int32_t h);
void SVGAEmulate_RectCopy(SVGAShared *b, bool toHost, int32_t sx, int32_t sy, int32_t dx,
                          int32_t dy, int32_t w, int32_t h);
void SVGAEmulate_RectRopCopy(SVGAShared *b, bool toHost, int32_t sx, int32_t sy, int32_t dx,
                             int32_t dy, int32_t w, int32_t h, uint32_t rop);
/* Objects: fg/bg apply to bitmaps; pixmaps are copied with the rop. */
void SVGAEmulate_DefineObject(SVGAShared *b, uint32_t id, uint32_t w, uint32_t h, uint32_t depth,
                              const uint32_t *data);
void SVGAEmulate_DefineObjectRow(SVGAShared *b, uint32_t id, uint32_t w, uint32_t h, uint32_t depth,
                                 uint32_t row, const uint32_t *data);
void SVGAEmulate_FreeObject(SVGAShared *b, uint32_t id);
void SVGAEmulate_FreeAll(SVGAShared *b);
const SVGAObject *SVGAEmulate_Object(const SVGAShared *b, uint32_t id);
void SVGAEmulate_ObjectRect(SVGAShared *b, bool toHost, uint32_t id, bool bitmap, uint32_t fg,
                            uint32_t bg, uint32_t rop, int32_t sx, int32_t sy, int32_t dx,
                            int32_t dy, int32_t w, int32_t h);
void SVGAEmulate_Checkpoint(CheckpointState *cs, SVGAShared *b);

/* PCI function (SVGAPci.cpp). */
bool PCISVGA_PowerOn(VM *vm, SVGAShared *b);
bool PCISVGA_GetEnabled(uint32_t *value);
bool PCISVGA_SetEnabled(uint32_t value);
void PCISVGA_WarnDisabled(SVGAShared *b);
void PCISVGAConfigAccess(VM *vm, uint32_t addr, uint32_t size, uint32_t flags, uint32_t *value,
                         void *data);

/* VESA BIOS extensions (SVGAVbe.cpp). */
uint32_t VBE_Call(void *data, uint32_t *block);
uint32_t VBE_VGAOnRPCHandler(void *data, uint32_t *block);
bool VBE_SetMode(SVGAShared *b, uint32_t mode);
void VBECheckpoint(CheckpointState *cs);

#endif // DISPLAY_SVGA_SVGAINT_H

/*
 * SVGA.cpp --
 *
 *    The user-level SVGA adapter: the back end in use, the module entries,
 *    power-on (the shared block "SVGA", the frame buffer and FIFO memory
 *    mapped into guest-physical space, the PCI function, the monitor-call
 *    handlers), power-off, the mode change and the checkpoint group
 *    "SVGA".  The screen update is in SVGAUpdate.cpp, the FIFO in
 *    SVGAFifo.cpp, the PCI function in SVGAPci.cpp and the VESA BIOS
 *    extensions in SVGAVbe.cpp.
 */
#include "display/svga/SVGA.h"

#include <cstdlib>
#include <cstring>

#include "core/boundary/Backdoor.h"
#include "core/checkpoint/Checkpoint.h"
#include "core/host/HostMem.h"
#include "core/MksServices.h"
#include "core/boundary/MonitorAction.h"
#include "core/boundary/MonitorLoop.h"
#include "core/images/MonitorStart.h"
#include "core/boundary/PhysMem.h"
#include "core/boundary/Poll.h"
#include "core/boundary/SharedArea.h"
#include "display/svga/SVGAInt.h"
#include "display/svga/SVGAX.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Passed to the Panic in SVGARecomputeLayout, which prints it with the line number.
const char kUnit[] = "F(svga)";

enum : uint32_t {
   // The action number SVGANotifyEnable posts to the machine.
   MACTION_SVGA_ENABLE_CHANGED = 408,
   SVGA_POLL_US = 10000,
   // The value 3 sets bits 0 and 1. SVGA_PowerOn ANDs it into the acceleration words, so by
   // default higher capability bits are cleared.
   SVGA_DEFAULT_OPTIMIZATIONS = 3,
   /* What the device describes when the back end fills no host registers:
    * a true-colour host of depth 24 at 32 bits per pixel. */
   SVGA_NULL_DEPTH = 24,
   SVGA_NULL_BPP = 32,
   SVGA_NULL_RED = 0xFF0000,
   SVGA_NULL_GREEN = 0x00FF00,
   SVGA_NULL_BLUE = 0x0000FF,
};

/* The X window back end is the table's one instance; without an X display
 * it describes nothing and the device falls back to its own host. */
const SVGABackend *theBackend = &SVGAX_Backend;
// The device powered on now, or null. SVGADeviceOf and the public calls find the device only
// through this pointer, so it must be cleared before the record it names is freed.
SVGADevice *theSVGA;

// Frees the record (null is allowed) and posts the general message after the caller has appended
// its reason. A caller that has already set theSVGA clears it first, so that no lookup can reach
// the freed record. The shared block is not released here.
void
SVGAPowerOnFailed(SVGADevice *d)
{
   free(d);
   Msg_Post(MSG_ERROR, "msg.svga.powerOnFailed", "Failed to initialize SVGA device.\n");
}


/* Host registers for a back end that filled none in its power-on. */
void
SVGANullHost(SVGAShared *b)
{
   // SVGA_PowerOn zeroes the block before the back end runs, so a depth other than 0 means the
   // back end has described its host and its registers must stay.
   if (b->reg[SVGA_REG_BITS_PER_PIXEL] != 0) {
      return;
   }
   b->reg[SVGA_REG_HOST_DEPTH] = SVGA_NULL_DEPTH;
   b->reg[SVGA_REG_BITS_PER_PIXEL] = SVGA_NULL_BPP;
   b->reg[SVGA_REG_INDEXED_COLOR] = 0;
   b->reg[SVGA_REG_MASK_RED] = SVGA_NULL_RED;
   b->reg[SVGA_REG_MASK_GREEN] = SVGA_NULL_GREEN;
   b->reg[SVGA_REG_MASK_BLUE] = SVGA_NULL_BLUE;
   // Four bytes per pixel: a largest width of 1024 gives lines of 4096 bytes.
   uint32_t bpl = b->reg[SVGA_REG_MAX_WIDTH] * (SVGA_NULL_BPP / 8);
   b->reg[SVGA_REG_BYTES_PER_LINE] = bpl;
   // The product is taken in 64 bits so that it cannot wrap. If it is over the limit, the height
   // drops to the whole lines that fit: with lines of 8192 bytes and a limit of 16 MB that is 2048
   // lines.
   if ((uint64_t)bpl * b->reg[SVGA_REG_MAX_HEIGHT] > SVGA_FB_MAX_BYTES) {
      b->reg[SVGA_REG_MAX_HEIGHT] = SVGA_FB_MAX_BYTES / bpl;
   }
   // Rounded up to whole pages, because SVGAPowerOnMemory maps the frame buffer page by page and
   // divides this size by the page size.
   b->reg[SVGA_REG_FB_MAX_SIZE] =
      (uint32_t)SVGA_PageUp((uint64_t)bpl * b->reg[SVGA_REG_MAX_HEIGHT]);
}


// Gives a mask with the low bpp bits set. A depth not listed is logged and yields 0.
uint32_t
SVGAColorMask(uint32_t bpp)
{
   switch (bpp) {
   case 8:
      return 0xFF;
   case 16:
      return 0xFFFF;
   case 24:
      return 0xFFFFFF;
   case 32:
      return 0xFFFFFFFF;
   default:
      Log("SVGA_PowerOn: Unsupported frame buffer depth\n");
      return 0;
   }
}


// The data pointer is the block given at registration in SVGARegisterHandlers.
uint32_t
SVGAModeChangeAction(void *data, uint32_t *)
{
   SVGARecomputeLayout(static_cast<SVGAShared *>(data));
   return SVGA_CALL_DONE;
}


/* Backdoor command 22: where the guest's display driver draws the pointer. */
uint32_t
SVGAInterruptCursor(void *, uint32_t *)
{
   // The setting is read again at each command. Without it the default is FALSE and the answer 0,
   // task time.
   if (Config_GetBool(FALSE, "os2.useInterruptCursor")) {
      Log("Using interrupt time cursor\n");
      return 1;
   }
   Log("Using task time cursor\n");
   return 0;
}


// The back end goes first, while theSVGA and the block still answer its calls into the device. The
// record is freed last, and the shared block is left alone.
void
SVGAPowerOff(Device *dev)
{
   // This cast undoes the &d->hdr given to Device_Add, so hdr must stay the first member of
   // SVGADevice.
   SVGADevice *d = reinterpret_cast<SVGADevice *>(dev);
   if (SVGABe()->powerOff != nullptr) {
      SVGABe()->powerOff(d->b);
   }
   // Function, data and flag match the registration in SVGARegisterHandlers. The poll is removed
   // before the FIFO and the drawing objects it could use are freed.
   if (dev->vm != nullptr) {
      Poll_CallbackRemove(dev->vm, SVGAUpdatePoll, d->b, POLL_REALTIME_PERIODIC);
   }
   SVGAFifoFree(d->b);
   SVGAEmulate_FreeAll(d->b);
   if (theSVGA == d) {
      theSVGA = nullptr;
   }
   free(d);
}


void
SVGACoreDump(Device *dev)
{
   SVGADevice *d = reinterpret_cast<SVGADevice *>(dev);
   if (SVGABe()->coreDump != nullptr) {
      SVGABe()->coreDump(d->b);
   }
}


// One routine serves both save and restore: each CPT call writes the variable or fills it, so the
// order of the calls and their names are the file format. On a restore the register loop
// overwrites the host's three maxima, which is why they are copied beforehand.
bool
SVGACheckpoint(CheckpointState *cs, Device *dev)
{
   SVGADevice *d = reinterpret_cast<SVGADevice *>(dev);
   SVGAShared *b = d->b;
   CPT_Item32A(cs, "regIndex", -1, -1, &b->regIndex);
   /* These three describe this host, whatever the file says. */
   uint32_t maxW = b->reg[SVGA_REG_MAX_WIDTH];
   uint32_t maxH = b->reg[SVGA_REG_MAX_HEIGHT];
   uint32_t maxSize = b->reg[SVGA_REG_FB_MAX_SIZE];
   for (int32_t i = 0; i < (int32_t)SVGA_NUM_REGS; i++) {
      CPT_Item32A(cs, "reg", i, -1, &b->reg[i]);
   }
   for (int32_t i = 0; i < (int32_t)SVGA_PALETTE_ENTRIES; i++) {
      for (int32_t c = 0; c < 3; c++) {
         CPT_Item16A(cs, "colormap", i, c, &b->colormap[i][c]);
      }
   }
   CPT_Item32A(cs, "paletteBase", -1, -1, &b->paletteBase);
   // On a save the loop leaves the registers as they were, so this is true. On a restore it
   // compares the file's maxima with this host's.
   bool same = maxW == b->reg[SVGA_REG_MAX_WIDTH] && maxH == b->reg[SVGA_REG_MAX_HEIGHT] &&
               maxSize == b->reg[SVGA_REG_FB_MAX_SIZE];
   // A different layout matters only if the saved guest had SVGA enabled, because only then does
   // the file hold frame buffer contents laid out for the old host. Otherwise the restore goes on
   // with this host's maxima.
   if (!same && b->reg[SVGA_REG_ENABLE] == 1) {
      Msg_Append("msg.svga.checkpointRestoreFailed",
                 "The frame buffer layout on this machine doesn't match the\n"
                 "frame buffer layout of the checkpoint.\n\n");
      cs->mode = CPT_MODE_RETRY;
      return false;
   }
   // Puts back this host's values, which the loop may have replaced with the file's.
   b->reg[SVGA_REG_MAX_WIDTH] = maxW;
   b->reg[SVGA_REG_MAX_HEIGHT] = maxH;
   b->reg[SVGA_REG_FB_MAX_SIZE] = maxSize;
   // ENABLE went through the register loop above, so a restore tests the file's value and reads
   // the block exactly when the save wrote it.
   if (b->reg[SVGA_REG_ENABLE] == 1) {
      uint32_t size = b->reg[SVGA_REG_FB_SIZE];
      if (size > maxSize) {
         /* A file from a damaged save: never write past the frame buffer. */
         size = maxSize;
      }
      CPT_Block(cs, "fb", -1, -1, d->fb, size, 4095);
   }
   CPT_Item8A(cs, "accelerated", -1, -1, &b->accelerated);
   CPT_Item8A(cs, "dgAccelOnly", -1, -1, &b->dgAccelOnly);
   SVGAFifoCheckpoint(cs, b);
   SVGAEmulate_Checkpoint(cs, b);
   VBECheckpoint(cs);
   // The rest is state that follows from the restored registers: any palette base other than ID1
   // becomes ID0, the colormap is marked changed, and the back end is told of the mode.
   if (CPT_Restoring(cs)) {
      if (b->paletteBase != SVGA_PALETTE_BASE_ID1) {
         b->paletteBase = SVGA_PALETTE_BASE_ID0;
      }
      b->colormapChanged = 1;
      if (SVGABe()->modeChange != nullptr) {
         SVGABe()->modeChange(b);
      }
   }
   return true;
}


/* Steps 6 to 11 of the power-on: host registers and memory. */
bool
SVGAPowerOnMemory(VM *vm, SVGADevice *d)
{
   SVGAShared *b = d->b;
   // In this slot the back end may fill the host registers and bring its own frame buffer through
   // SVGA_SetFrameBuffer. An empty slot counts as success.
   if (SVGABe()->powerOn != nullptr && !SVGABe()->powerOn(b, vm)) {
      return false;
   }
   SVGANullHost(b);
   // Must follow SVGANullHost, which may be what sets the depth.
   b->colorMask = SVGAColorMask(b->reg[SVGA_REG_BITS_PER_PIXEL]);
   // A size of 0 would give no pages, and the range mapped below would end before it starts.
   if (b->reg[SVGA_REG_FB_MAX_SIZE] > SVGA_FB_MAX_BYTES || b->reg[SVGA_REG_FB_MAX_SIZE] == 0) {
      Log("SVGA_PowerOn: frame buffer size %u not supported\n", b->reg[SVGA_REG_FB_MAX_SIZE]);
      return false;
   }
   // The block was zeroed, so 0 here means that the back end brought no memory of its own.
   if (b->guestFB == 0) {
      // A known host frame buffer sets the size, rounded up to pages: 5000 bytes become 8192 with
      // pages of 4096.
      uint32_t size =
         b->hostFBBytes != 0 ? (uint32_t)SVGA_PageUp(b->hostFBBytes) : b->reg[SVGA_REG_FB_MAX_SIZE];
      void *handle = nullptr;
      uint8_t *fb = Monitor_AllocRegion(vm, size, nullptr, false, "SVGA", &handle);
      if (fb == nullptr) {
         return false;
      }
      // The block holds addresses in 32 bits, so the region has to lie below 4 GB. The address is
      // stored before the slot call so that SVGA_GetFrameBuffer already works inside it.
      b->guestFB = (uint32_t)(uintptr_t)fb;
      d->fbHandle = handle;
      if (SVGABe()->frameBufferRegion != nullptr && !SVGABe()->frameBufferRegion(b, handle)) {
         return false;
      }
   }
   d->fb = reinterpret_cast<uint8_t *>((uintptr_t)b->guestFB);
   // With pages of 4096 bytes, 4 MB make 1024 pages.
   uint32_t fbPages = b->reg[SVGA_REG_FB_MAX_SIZE] / SVGA_PAGE_SIZE;
   // The last page is inclusive, hence the minus 1.
   if (!PhysMem_AddRange(SVGA_FB_START / SVGA_PAGE_SIZE,
                         SVGA_FB_START / SVGA_PAGE_SIZE + fbPages - 1, 0, b->guestFB)) {
      return false;
   }
   d->fifo = Monitor_AllocRegion(vm, SVGA_FIFO_SIZE, nullptr, false, "SVGA", nullptr);
   if (d->fifo == nullptr) {
      return false;
   }
   b->fifo = (uint32_t)(uintptr_t)d->fifo;
   if (!PhysMem_AddRange(SVGA_FIFO_START / SVGA_PAGE_SIZE,
                         (SVGA_FIFO_START + SVGA_FIFO_SIZE) / SVGA_PAGE_SIZE - 1, 0, b->fifo)) {
      return false;
   }
   // Marks a bit beyond the page count in the change map: with 1024 pages, stop is 1025, which is
   // bit 1 of word 32.
   uint32_t stop = fbPages + 1;
   b->changeMap[stop / 32] |= 1u << (stop % 32);
   return true;
}


// Runs once the block, its memory and its layout are complete, because these handlers work on b.
// The cursor command needs no block and gets null.
void
SVGARegisterHandlers(VM *vm, SVGAShared *b)
{
   Poll_Callback(vm, SVGAUpdatePoll, b, POLL_REALTIME_PERIODIC, SVGA_POLL_US, nullptr);
   MonitorLoop_RegisterHandler(vm, MONCALL_SVGA_MODE_CHANGE, SVGAModeChangeAction, b);
   MonitorLoop_RegisterHandler(vm, MONCALL_SVGA_SYNC, SVGASyncAction, b);
   MonitorLoop_RegisterHandler(vm, MONCALL_SVGA_UPDATE, SVGAUpdateAction, b);
   MonitorLoop_RegisterHandler(vm, MONCALL_SVGA_FIFO, SVGA_ProcessFIFOAction, b);
   MonitorLoop_RegisterHandler(vm, MONCALL_VBE_CALL, VBE_Call, b);
   MonitorLoop_RegisterHandler(vm, MONCALL_VBE_VGA_ON_RPC, VBE_VGAOnRPCHandler, b);
   Backdoor_RegisterCommand(BDOOR_CMD_OS2CURSOR, SVGAInterruptCursor, nullptr);
}

} // namespace


const SVGABackend SVGANull_Backend = {};


// Keeps the pointer, not a copy. Since null is replaced by the empty table, theBackend is never
// null and callers test only the slot.
void
SVGA_SetBackend(const SVGABackend *be)
{
   theBackend = be != nullptr ? be : &SVGANull_Backend;
}


const SVGABackend *
SVGA_GetBackend(void)
{
   return theBackend;
}


const SVGABackend *
SVGABe(void)
{
   return theBackend;
}


// Finds the device by comparing blocks, so a null block, or one that is not the current device's,
// gives null.
SVGADevice *
SVGADeviceOf(const SVGAShared *b)
{
   return theSVGA != nullptr && theSVGA->b == b ? theSVGA : nullptr;
}


SVGAShared *
SVGA_GetShared(void)
{
   return theSVGA != nullptr ? theSVGA->b : nullptr;
}


uint8_t *
SVGA_GetFrameBuffer(const SVGAShared *b)
{
   return b != nullptr ? reinterpret_cast<uint8_t *>((uintptr_t)b->guestFB) : nullptr;
}


// While FB_MAX_SIZE is still 0, only the first byte is checked against the window. A back end that
// wants the whole buffer checked sets that register first.
bool
SVGA_SetFrameBuffer(SVGAShared *b, uint8_t *mem)
{
   if (b == nullptr || mem == nullptr ||
       !HostWindow_Contains(mem, b->reg[SVGA_REG_FB_MAX_SIZE] ? b->reg[SVGA_REG_FB_MAX_SIZE] : 1)) {
      return false;
   }
   b->guestFB = (uint32_t)(uintptr_t)mem;
   return true;
}


// The pointer stays in the device record, and the block gets only a 32-bit id that says whether a
// state exists. Without a matching device nothing is stored, so the call works only after
// SVGA_PowerOn has set theSVGA.
void
SVGA_SetBackendState(SVGAShared *b, void *state)
{
   SVGADevice *d = SVGADeviceOf(b);
   if (d != nullptr) {
      d->backendState = state;
      b->backend = state != nullptr ? (uint32_t)SVGA_BACKEND_ID : 0u;
   }
}


void *
SVGA_GetBackendState(const SVGAShared *b)
{
   SVGADevice *d = SVGADeviceOf(b);
   return d != nullptr ? d->backendState : nullptr;
}


// The block is read only after SVGADeviceOf has matched it, so a null block simply gives false.
bool
SVGARunning(const SVGAShared *b)
{
   SVGADevice *d = SVGADeviceOf(b);
   return d != nullptr && d->hdr.state == DEVICE_RUNNING && b->reg[SVGA_REG_ENABLE] == 1 &&
          b->monitorReady == 1;
}


void
SVGANotifyEnable(SVGAShared *b)
{
   SVGADevice *d = SVGADeviceOf(b);
   if (d != nullptr && d->hdr.vm != nullptr) {
      MonitorAction_Post(d->hdr.vm, MonitorAction{MACTION_SVGA_ENABLE_CHANGED, 0, 0, 0});
   }
}


// Shows pending drawing, lets the back end follow the new mode, then derives FB_SIZE from the
// registers. It runs at power-on and on each mode change call from the monitor.
void
SVGARecomputeLayout(SVGAShared *b)
{
   SVGADevice *d = SVGADeviceOf(b);
   if (d != nullptr && SVGARunning(b) && b->accelerated == 1) {
      SVGA_Update(b); // pending drawing belongs to the old layout
   }
   // Comes before the sum below, so that a line length or offset changed by the slot is counted.
   if (SVGABe()->modeChange != nullptr) {
      SVGABe()->modeChange(b);
   }
   // In 64 bits, since two 32-bit registers are multiplied. With 4096 bytes per line, 768 lines
   // and offset 100 the sum is 3145828, which rounds up to 3149824 with pages of 4096.
   uint64_t used = (uint64_t)b->reg[SVGA_REG_BYTES_PER_LINE] * b->reg[SVGA_REG_HEIGHT] +
                   b->reg[SVGA_REG_FB_OFFSET];
   used = SVGA_PageUp(used);
   // Only FB_MAX_SIZE bytes are mapped for the guest, so a larger mode cannot be carried on with.
   if (used > b->reg[SVGA_REG_FB_MAX_SIZE]) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
   }
   b->reg[SVGA_REG_FB_SIZE] = (uint32_t)used;
}


bool
SVGA_Init(void)
{
   if (SVGABe()->init != nullptr && !SVGABe()->init()) {
      Msg_Post(MSG_ERROR, "msg.svga.initFailed", "Failed to initialize SVGA device.\n");
      return false;
   }
   return true;
}


void
SVGA_Exit(void)
{
   if (SVGABe()->exit != nullptr) {
      SVGABe()->exit();
   }
}


// The order matters: zeroed block, theSVGA, PCI function, default registers, back end and memory,
// layout, handlers, and last the entry in the machine's device list. Each failure returns false
// after SVGAPowerOnFailed.
bool
SVGA_PowerOn(VM *vm)
{
   SVGAShared *b = static_cast<SVGAShared *>(SharedArea_Alloc("SVGA", SVGA_SHARED_SIZE));
   if (b == nullptr) {
      Msg_Append("msg.svga.noSharedAreaMem", "Cannot allocate shared SVGA structure.\n");
      SVGAPowerOnFailed(nullptr);
      return false;
   }
   SVGADevice *d = static_cast<SVGADevice *>(calloc(1, sizeof *d));
   if (d == nullptr) {
      Msg_Append("msg.svga.noMem", "Cannot allocate memory for SVGA device structure.\n");
      SVGAPowerOnFailed(nullptr);
      return false;
   }
   // Later steps read 0 as "not set" in the depth, guestFB and hostFBBytes, so the whole block has
   // to start at zero.
   memset(b, 0, sizeof *b);
   d->b = b;
   d->hdr.vm = vm;
   b->device = SVGA_DEVICE_ID;
   // Set before the back end's power-on, which needs it for SVGA_SetBackendState to find the
   // device.
   theSVGA = d;
   b->maxChangeCount = (uint32_t)Config_GetLong(80000, "svga.maxChangeCount");
   b->maxChangeTick = (uint32_t)Config_GetLong(4, "svga.maxChangeTick");
   b->maxNoChangeTick = (uint32_t)Config_GetLong(2, "svga.maxNoChangeTick");
   b->optimizations = (uint32_t)Config_GetLong(SVGA_DEFAULT_OPTIMIZATIONS, "svga.optimizations");
   if (!PCISVGA_PowerOn(vm, b)) {
      Msg_Append("msg.svga.pciFail", "Unable to initialize SVGA as a PCI device.\n"
                                     "Too many PCI devices already configured.\n");
      theSVGA = nullptr;
      SVGAPowerOnFailed(d);
      return false;
   }
   b->reg[SVGA_REG_ID] = SVGA_ID_0;
   // Defaults only. They come before SVGAPowerOnMemory so that the back end or SVGANullHost can
   // adjust them to the host.
   b->reg[SVGA_REG_MAX_WIDTH] = SVGA_DEFAULT_MAX_WIDTH;
   b->reg[SVGA_REG_MAX_HEIGHT] = SVGA_DEFAULT_MAX_HEIGHT;
   b->reg[SVGA_REG_FB_START] = SVGA_FB_START;
   b->reg[SVGA_REG_FIFO_START] = SVGA_FIFO_START;
   b->reg[SVGA_REG_FIFO_SIZE] = SVGA_FIFO_SIZE;
   b->reg[SVGA_REG_CAPABILITIES] = SVGA_CAPABILITIES_ALL;
   b->paletteBase = SVGA_PALETTE_BASE_ID0;
   if (!SVGAPowerOnMemory(vm, d)) {
      theSVGA = nullptr;
      SVGAPowerOnFailed(d);
      return false;
   }
   // The first mode is the largest one, taken only now because the maxima may have changed in
   // SVGAPowerOnMemory.
   b->reg[SVGA_REG_WIDTH] = b->reg[SVGA_REG_MAX_WIDTH];
   b->reg[SVGA_REG_HEIGHT] = b->reg[SVGA_REG_MAX_HEIGHT];
   SVGARecomputeLayout(b);
   if (SVGABe()->latePowerOn != nullptr) {
      SVGABe()->latePowerOn(b);
   }
   // Must follow latePowerOn, which sets these words. A capability word of 7 with the default
   // optimizations of 3 becomes 3, and a setting of 0 turns them all off.
   b->windowAccelCaps &= b->optimizations;
   b->directAccelCaps &= b->optimizations;
   b->direct = 0;
   SVGARegisterHandlers(vm, b);
   d->hdr.name = "SVGA";
   d->hdr.powerOff = SVGAPowerOff;
   d->hdr.checkpoint = SVGACheckpoint;
   d->hdr.coreDump = SVGACoreDump;
   Device_Add(vm, &d->hdr);
   return true;
}

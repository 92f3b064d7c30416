/*
 * VmmSvga.cpp --
 *
 *    The monitor's SVGA adapter: the index and value ports over the
 *    register file and the palette in the shared block, the register
 *    write steps that call user level (mode change, adapter switch,
 *    FIFO), the VBE port that forwards the BIOS's calls, and the tracking
 *    of guest writes to the frame buffer page by page.
 */
#include "monitor/vmm/VmmSvga.h"

#include <cstring>

#include "display/svga/SVGAShared.h"

namespace {

// Turns guest port and frame buffer accesses into changes to the shared block and calls to user
// level. The index port stores a register number, and a later value access sends it to the palette
// if it lies there, otherwise to the register file, where a change may post a call. Frame buffer
// writes land in guest memory, then are either copied to the host's buffer in direct mode or
// recorded in the change map while tracking is on. The handlers share the record S, whose null
// block pointer makes them ignore the guest until an attach has succeeded.
enum : uint32_t {
   CALL_MODE_CHANGE = 346,
   CALL_ADAPTER_SWITCH = 347,
   CALL_SYNC = 348,
   CALL_FIFO = 350,
   CALL_VBE = 352,
   ACTION_CLEAR_MAP = 404,
   ACTION_ENABLE_CHANGED = 408,
   PORT_FIRST = SVGA_PORT_INDEX,
   PORT_COUNT = 16,
   VBE_AH = 0x4F,
   VBE_FN_MODE_INFO = 0x01,
   VBE_INFO_SIZE = 256,
   NO_PAGE = 0xFFFFFFFFu,
   PAGE_WEIGHT = 512, // changeCount per first write to a page
};

struct VmmSvgaAdapter {
   const VmmHost *host;
   SVGAShared *b;
   uint8_t *fb;
   uint8_t *fifo;
   uint32_t fbSize;
   bool tracking; // ENABLE is 1 and direct is 0
};

VmmSvgaAdapter S;

bool
SvgaMapBit(uint32_t page)
{
   // Page 37 is bit 5 of word 1.
   return (S.b->changeMap[page / 32] >> (page % 32)) & 1u;
}


/* Clears the change map, keeping the stop bit past the last page. */
void
SvgaClearMap(void)
{
   memset(S.b->changeMap, 0, sizeof S.b->changeMap);
   // With 1024 pages, numbered 0 to 1023, the stop bit is bit 1025, and bit 1024 stays clear. A
   // map too short for the bit gets none.
   uint32_t stop = S.fbSize / SVGA_PAGE_SIZE + 1;
   if (stop < SVGA_CHANGE_MAP_WORDS * 32) {
      S.b->changeMap[stop / 32] |= 1u << (stop % 32);
   }
}


void
SvgaSetTracking(void)
{
   bool on = S.b->reg[SVGA_REG_ENABLE] == 1 && !S.b->direct;
   // Only the step from on to off clears the map, so no old bits survive and the first write to a
   // page counts again once tracking resumes.
   if (S.tracking && !on) {
      SvgaClearMap();
   }
   S.tracking = on;
}


void
SvgaFbWrite(void *, uint32_t addr, unsigned size, uint32_t value)
{
   uint32_t off = addr - SVGA_FB_START;
   // An address below the window wraps to a huge offset and fails the second test. Comparing size
   // with the space left avoids an overflow in off + size.
   if (S.b == nullptr || off >= S.fbSize || size > S.fbSize - off) {
      return;
   }
   for (unsigned k = 0; k < size; k++) {
      S.fb[off + k] = (uint8_t)(value >> (8 * k));
   }
   SVGAShared *b = S.b;
   // Direct mode bypasses the change map. The bytes come from guest memory, which was updated
   // first, so both copies agree; a write that would pass the end of the host buffer stays in
   // guest memory only.
   if (b->direct && b->hostFB != 0 && S.host->userPtr != nullptr) {
      uint8_t *host = S.host->userPtr(b->hostFB);
      if (host != nullptr && off + size <= b->hostFBBytes) {
         memcpy(host + off, S.fb + off, size);
      }
      return;
   }
   if (!S.tracking) {
      return;
   }
   /* Only the first write to a page after the map was cleared costs. */
   uint32_t last = (off + size - 1) / SVGA_PAGE_SIZE;
   for (uint32_t page = off / SVGA_PAGE_SIZE; page <= last; page++) {
      if (!SvgaMapBit(page)) {
         b->changeMap[page / 32] |= 1u << (page % 32);
         b->changeCount += PAGE_WEIGHT;
         b->changed = 1;
         b->pagesChanged = 1;
      }
   }
}


void
SvgaCall(uint32_t call, const uint32_t *words, unsigned n)
{
   static const uint32_t none[1] = {0};
   S.host->postCall(call, words != nullptr ? words : none, n, nullptr, nullptr);
}


/* The palette component register n = index - paletteBase, or -1. */
int32_t
SvgaPaletteSlot(uint32_t index)
{
   SVGAShared *b = S.b;
   if (index < b->paletteBase) {
      return -1;
   }
   uint32_t n = index - b->paletteBase;
   uint32_t depth = b->reg[SVGA_REG_HOST_DEPTH];
   // Three components for each of 2^depth colours: depth 4 gives 48 registers, depth 8 gives 768.
   // Large depths take the fixed limit, so the shift stays in range.
   uint64_t limit = depth >= 10 ? (uint64_t)SVGA_PALETTE_REGS : 3ull << depth;
   if (n >= limit || n >= SVGA_PALETTE_REGS) {
      return -1;
   }
   return (int32_t)n;
}


/* The write rule of register i; false for a read-only register. */
bool
SvgaWriteRule(uint32_t i, uint32_t value, uint32_t *out)
{
   const SVGAShared *b = S.b;
   switch (i) {
   case SVGA_REG_ID:
      // Other values leave the register as it was, so a guest can read back which ID was accepted.
      if (value != SVGA_ID_0 && value != SVGA_ID_1) {
         return false;
      }
      *out = value;
      return true;
   // SvgaSetTracking compares the register with exactly 1, so any non-zero value is stored as 1.
   case SVGA_REG_ENABLE:
      *out = value != 0 ? 1 : 0;
      return true;
   case SVGA_REG_WIDTH:
      *out = value >= b->reg[SVGA_REG_MAX_WIDTH] ? b->reg[SVGA_REG_MAX_WIDTH] : value;
      return true;
   case SVGA_REG_HEIGHT:
      *out = value >= b->reg[SVGA_REG_MAX_HEIGHT] ? b->reg[SVGA_REG_MAX_HEIGHT] : value;
      return true;
   case SVGA_REG_FIFO_READY:
   case SVGA_REG_FIFO_FLUSH:
   case SVGA_REG_SCRATCH:
      *out = value;
      return true;
   default:
      return false;
   }
}


void
SvgaRegisterWrite(uint32_t i, uint32_t value)
{
   SVGAShared *b = S.b;
   if (i == SVGA_REG_FIFO_READY) {
      b->accelerated = 1;
   }
   // This comes before the test for an unchanged value, so writing the same value again still
   // posts the FIFO call.
   if (i == SVGA_REG_FIFO_READY || i == SVGA_REG_FIFO_FLUSH) {
      SvgaCall(CALL_FIFO, nullptr, 0);
   }
   uint32_t v;
   // The comparison uses the adjusted value: with a maximum width of 1024 already set, writing
   // 2000 becomes 1024 and posts nothing.
   if (!SvgaWriteRule(i, value, &v) || v == b->reg[i]) {
      return;
   }
   // The sync call is posted while the register still holds the old size, ahead of the mode change
   // call.
   if (b->accelerated && (i == SVGA_REG_WIDTH || i == SVGA_REG_HEIGHT)) {
      SvgaCall(CALL_SYNC, nullptr, 0);
   }
   b->reg[i] = v;
   switch (i) {
   case SVGA_REG_ID:
      // The palette moves with the ID, so the same index may name a different register afterwards.
      b->paletteBase = v == SVGA_ID_1 ? SVGA_PALETTE_BASE_ID1 : SVGA_PALETTE_BASE_ID0;
      break;
   case SVGA_REG_ENABLE:
      // Tracking must follow the new ENABLE value before user level is told of the switch.
      SvgaSetTracking();
      SvgaCall(CALL_ADAPTER_SWITCH, nullptr, 0);
      break;
   case SVGA_REG_WIDTH:
   case SVGA_REG_HEIGHT:
      SvgaCall(CALL_MODE_CHANGE, nullptr, 0);
      break;
   default:
      break;
   }
}


void
SvgaValueWrite(uint32_t value)
{
   SVGAShared *b = S.b;
   uint32_t i = b->regIndex;
   int32_t n = SvgaPaletteSlot(i);
   if (n >= 0) {
      // Slot 7 is colour 2, component 1.
      uint16_t *comp = &b->colormap[n / 3][n % 3];
      // The red mask limits all three components, not just red.
      uint16_t v = (uint16_t)(value & b->reg[SVGA_REG_MASK_RED] & 0xFFFF);
      if (v != *comp) {
         *comp = v;
         // One changed component adds the whole of maxChangeCount, where a newly written page adds
         // 512.
         b->changeCount += b->maxChangeCount;
         b->changed = 1;
         b->colormapChanged = 1;
      }
      return;
   }
   if (i < b->paletteBase && i < SVGA_NUM_REGS) {
      SvgaRegisterWrite(i, value);
   }
}


uint32_t
SvgaValueRead(void)
{
   const SVGAShared *b = S.b;
   uint32_t i = b->regIndex;
   int32_t n = SvgaPaletteSlot(i);
   if (n >= 0) {
      return b->colormap[n / 3][n % 3];
   }
   if (i < b->paletteBase && i < SVGA_NUM_REGS) {
      return b->reg[i];
   }
   return 0;
}


/* A VBE call from the BIOS: AX went to the port; for mode information the
 * caller's buffer pages go with the call. */
void
SvgaVbeCall(uint32_t ax)
{
   if ((ax >> 8 & 0xFF) != VBE_AH) {
      return;
   }
   uint32_t words[2] = {NO_PAGE, NO_PAGE};
   if ((ax & 0xFF) == VBE_FN_MODE_INFO && S.host->guestState != nullptr &&
       S.host->linearToPhys != nullptr) {
      static CpuState st; // large: not on the monitor's stack
      S.host->guestState(&st);
      // Real-mode address of the buffer in ES:DI: selector 0x2000 with offset 0x0100 gives
      // 0x20100.
      uint32_t lin = (uint32_t)st.seg[0].sel * 16 + (st.regs[7] & 0xFFFF);
      uint32_t phys;
      if (S.host->linearToPhys(lin, &phys)) {
         words[0] = phys / SVGA_PAGE_SIZE;
         uint32_t end = lin + VBE_INFO_SIZE - 1;
         // The buffer may cross a page boundary, and neighbouring linear pages need not be
         // neighbours in physical memory, so the second is translated separately. With 4 KB pages,
         // a buffer at 0x20F80 ends at 0x2107F and needs both.
         if (end / SVGA_PAGE_SIZE != lin / SVGA_PAGE_SIZE && S.host->linearToPhys(end, &phys)) {
            words[1] = phys / SVGA_PAGE_SIZE;
         }
      }
   }
   SvgaCall(CALL_VBE, words, 2);
   S.host->stop();
}


uint32_t
SvgaPortIn(void *, uint16_t port, unsigned size, bool *)
{
   if (S.b == nullptr || size != 4) {
      return 0xFFFFFFFFu;
   }
   S.b->monitorBusy = 1;
   uint32_t v = 0xFFFFFFFFu;
   if (port == SVGA_PORT_INDEX) {
      v = S.b->regIndex;
   } else if (port == SVGA_PORT_VALUE) {
      v = SvgaValueRead();
   }
   S.b->monitorBusy = 0;
   return v;
}


void
SvgaPortOut(void *, uint16_t port, unsigned size, uint32_t value, bool *)
{
   if (S.b == nullptr) {
      return;
   }
   S.b->monitorBusy = 1;
   if (port == SVGA_PORT_VBE && (size == 2 || size == 4)) {
      SvgaVbeCall(value & 0xFFFF);
   } else if (size == 4 && port == SVGA_PORT_INDEX) {
      // Any index is stored; its range is checked when the value port is used.
      S.b->regIndex = value;
   } else if (size == 4 && port == SVGA_PORT_VALUE) {
      SvgaValueWrite(value);
   }
   /* The accelerator port takes no operations from this guest side yet:
    * its words are ignored. */
   S.b->monitorBusy = 0;
}


void
SvgaAction(void *, uint32_t code, const uint32_t *)
{
   if (S.b == nullptr) {
      return;
   }
   if (code == ACTION_CLEAR_MAP) {
      SvgaClearMap();
   } else if (code == ACTION_ENABLE_CHANGED) {
      // User level has already changed the register itself, so SvgaRegisterWrite never saw it and
      // its two follow-up steps are done here.
      SvgaSetTracking();
      SvgaCall(CALL_ADAPTER_SWITCH, nullptr, 0);
   }
}

const CpuMmioOps kFbOps = {nullptr, nullptr, SvgaFbWrite};

} // namespace


bool
VmmSvga_Attach(const VmmHost *host)
{
   // Clearing the record first means that a failed attach also detaches an earlier one.
   S = VmmSvgaAdapter{};
   if (host == nullptr || host->mapMemory == nullptr) {
      return false;
   }
   SVGAShared *b = static_cast<SVGAShared *>(host->block("SVGA"));
   if (b == nullptr || b->guestFB == 0 || b->fifo == 0) {
      return false;
   }
   uint32_t fbSize = b->reg[SVGA_REG_FB_MAX_SIZE];
   uint8_t *fb = host->userPtr(b->guestFB);
   uint8_t *fifo = host->userPtr(b->fifo);
   // A whole number of pages within the maximum lets every accepted offset map to a full page.
   if (fb == nullptr || fifo == nullptr || fbSize == 0 || fbSize > SVGA_FB_MAX_BYTES ||
       fbSize % SVGA_PAGE_SIZE != 0) {
      return false;
   }
   host->unregisterPorts(PORT_FIRST, PORT_COUNT);
   if (!host->registerPorts(PORT_FIRST, PORT_COUNT, SvgaPortIn, SvgaPortOut, nullptr) ||
       !host->mapMemory(SVGA_FB_START, fbSize, fb, &kFbOps) ||
       !host->mapMemory(SVGA_FIFO_START, SVGA_FIFO_SIZE, fifo, nullptr) ||
       !host->registerAction(ACTION_CLEAR_MAP, SvgaAction, nullptr) ||
       !host->registerAction(ACTION_ENABLE_CHANGED, SvgaAction, nullptr)) {
      host->unregisterPorts(PORT_FIRST, PORT_COUNT);
      return false;
   }
   // The record is filled only after all registrations succeed; after a partial failure, handlers
   // already registered find a null block and do nothing.
   S.host = host;
   S.b = b;
   S.fb = fb;
   S.fifo = fifo;
   S.fbSize = fbSize;
   S.tracking = b->reg[SVGA_REG_ENABLE] == 1 && !b->direct;
   b->monitorReady = 1;
   return true;
}

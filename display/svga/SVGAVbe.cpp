/*
 * SVGAVbe.cpp --
 *
 *    The VESA BIOS extensions (VBE 2.0) of the SVGA adapter.  The option
 *    ROM's INT 10h AH=4Fh hook writes AX to port 0x4568 with the caller's
 *    DX moved into SI; the monitor turns that into monitor call 352 and
 *    this unit reads and writes the guest's registers: controller and
 *    mode information, set and get mode, scan-line length, display start,
 *    DAC format, palette data and DPMS.  Six linear-frame-buffer modes at
 *    the host's depth are offered.  It also hands the screen back to the
 *    VGA adapter when the BIOS sets a VGA mode (monitor call 353).
 *
 *    Results go into the low 16 bits (or the named byte) of the guest's
 *    registers; their upper halves keep their values.  Every guest buffer
 *    is checked against guest memory before a byte is read or written.
 */
#include <cstring>

#include "core/boundary/Backdoor.h"
#include "core/boundary/MonitorAction.h"
#include "core/boundary/PhysMem.h"
#include "core/boundary/SharedArea.h"
#include "display/vga/VGA.h"
#include "display/svga/SVGA.h"
#include "display/svga/SVGAInt.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"

namespace {

// Answers the guest's BIOS calls by rewriting its saved register image in place. VBE_Call fetches
// the shared registers, fills the mode table on the first basic call, lets VbeBasic pick a handler
// and stores the returned status in AX; DPMS takes a separate path that writes its own status.
// Setting a linear mode goes through VBE_SetMode, which reprograms the adapter's registers.
// Leaving one takes two calls: a VGA mode request marks the switch as pending, and
// VBE_VGAOnRPCHandler completes it later. File statics holding the current mode and the pending
// flag tie these steps together.
enum : uint32_t {
   VBE_OK = 0x004F,
   VBE_FAILED = 0x014F,
   VBE_UNSUPPORTED = 0x024F,
   VBE_NOT_SUPPORTED = 0x0000,
   VBE_FIRST_MODE = 0x20,
   VBE_MODES = 6,
   VBE_MODE_MASK = 0x1FF,
   VBE_VGA_MODE_MASK = 0x17F,
   VBE_LAST_VGA_MODE = 0x13,
   VBE_MODE_LFB = 0x4000,      // BX bit 14: linear frame buffer
   VBE_MODE_NO_CLEAR = 0x8000, // BX bit 15: keep the memory
   VBE_INFO_SIZE = 256,
   VBE_ROM_SEGMENT = 0xC000,
   VBE_DATA_SIZE = 512,
   VBE_DEFAULT_DATA = 0x7000,
   VBE_ATTR_SUPPORTED = 0x01,
   VBE_ATTR_BASE = 0xF8, // colour graphics, LFB, no VGA windows
   VBE_MODEL_PACKED = 4,
   VBE_MODEL_DIRECT = 6,
   VBE_DPMS_CAPS = 0x0701,
   VBE_FN_DPMS = 0x10,
   MACTION_SVGA_ENABLE_CHANGED = 408,
};

enum VbeFunction : uint32_t {
   FN_CONTROLLER_INFO = 0x00,
   FN_MODE_INFO = 0x01,
   FN_SET_MODE = 0x02,
   FN_GET_MODE = 0x03,
   FN_STATE = 0x04,
   FN_WINDOW = 0x05,
   FN_SCANLINE = 0x06,
   FN_DISPLAY_START = 0x07,
   FN_DAC_FORMAT = 0x08,
   FN_PALETTE = 0x09,
   FN_LAST_BASIC = 0x0F,
};

const uint16_t kModeSize[VBE_MODES][2] = {
   {640, 480}, {800, 600}, {1024, 768}, {1152, 864}, {1280, 1024}, {1600, 1200},
};

/* The data area the controller information points into, at BX in C000h. */
const char kOemString[] = "Ostrel, Inc. SVGA";
const char kVendor[] = "Ostrel, Inc.";
const char kProduct[] = "Ostrel";
const char kRevision[] = "1.0";
enum : uint32_t {
   VBE_AREA_VENDOR = 18,
   VBE_AREA_PRODUCT = 31,
   VBE_AREA_REVISION = 38,
   VBE_AREA_MODES = 42,
   VBE_AREA_END = 56,
};
// The strings are packed with their terminating zeros, so each offset is the previous one plus the
// previous array's size: 18 + 13 = 31, 31 + 7 = 38, 38 + 4 = 42. Changing a string breaks the
// build until the offsets follow.
static_assert(sizeof kOemString == VBE_AREA_VENDOR, "OEM string");
static_assert(VBE_AREA_VENDOR + sizeof kVendor == VBE_AREA_PRODUCT, "vendor name");
static_assert(VBE_AREA_PRODUCT + sizeof kProduct == VBE_AREA_REVISION, "product name");
static_assert(VBE_AREA_REVISION + sizeof kRevision == VBE_AREA_MODES, "revision");
// The mode list takes one 16-bit word per mode plus an end marker: 42 + 2 * 7 = 56.
static_assert(VBE_AREA_MODES + 2 * (VBE_MODES + 1) == VBE_AREA_END, "mode list");

/* Per process, as the firmware's own state would be. */
uint32_t vbeCurrentMode;
uint8_t vbeClearedMemory;
// Set when a VGA mode is requested while a VBE mode is up; VBE_VGAOnRPCHandler acts on it, and
// VBE_SetMode clears it.
uint8_t vbeVGAPending;
uint8_t dpmsState;
uint8_t modeInfo[VBE_MODES][VBE_INFO_SIZE];

void
VbePut16(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)v;
   p[1] = (uint8_t)(v >> 8);
}


void
VbePut32(uint8_t *p, uint32_t v)
{
   VbePut16(p, v);
   VbePut16(p + 2, v >> 16);
}


void
VbeSet16(uint32_t *reg, uint32_t v)
{
   *reg = (*reg & 0xFFFF0000u) | (v & 0xFFFF);
}


/* Position and length of the run of ones starting at the lowest set bit. */
void
VbeMaskField(uint32_t mask, uint8_t *size, uint8_t *pos)
{
   *size = 0;
   *pos = 0;
   // Without this exit a zero mask would send the search for the lowest set bit past bit 31.
   if (mask == 0) {
      return;
   }
   uint32_t p = 0;
   while (!((mask >> p) & 1)) {
      p++;
   }
   uint32_t n = 0;
   // The p + n < 32 test comes first so that a mask reaching bit 31 never shifts by 32. For the
   // mask 0x07E0 the loops give position 5 and size 6.
   while (p + n < 32 && ((mask >> (p + n)) & 1)) {
      n++;
   }
   *pos = (uint8_t)p;
   *size = (uint8_t)n;
}


void
VbeBuildModeInfo(SVGAShared *b)
{
   // Bytes 18 and 19 hold the first mode's width, 640 = 0x0280, so they are nonzero once the table
   // is filled. Later changes to the depth, mask or maximum-size registers therefore do not reach
   // the table.
   if (modeInfo[0][18] != 0 || modeInfo[0][19] != 0) {
      return; // built once per process
   }
   uint32_t bpp = b->reg[SVGA_REG_BITS_PER_PIXEL];
   uint8_t rs, rp, gs, gp, bs, bp;
   VbeMaskField(b->reg[SVGA_REG_MASK_RED], &rs, &rp);
   VbeMaskField(b->reg[SVGA_REG_MASK_GREEN], &gs, &gp);
   VbeMaskField(b->reg[SVGA_REG_MASK_BLUE], &bs, &bp);
   // Three 5-bit colours leave one bit of a 16-bit pixel over; it is reported below as a reserved
   // field of size 1 at position 15.
   bool rsvd = rs + gs + bs == 15;
   for (uint32_t m = 0; m < VBE_MODES; m++) {
      uint8_t *mi = modeInfo[m];
      uint32_t w = kModeSize[m][0], h = kModeSize[m][1];
      memset(mi, 0, VBE_INFO_SIZE);
      uint32_t bpl = SVGA_ModeLineBytes(b, w, h);
      uint32_t attr = VBE_ATTR_BASE;
      // A mode that exceeds the adapter's maximum or has no line length stays in the table but
      // lacks the supported bit; VBE_SetMode checks the size again for itself.
      if (b->reg[SVGA_REG_MAX_WIDTH] >= w && b->reg[SVGA_REG_MAX_HEIGHT] >= h && bpl != 0) {
         attr |= VBE_ATTR_SUPPORTED;
      }
      VbePut16(mi + 0, attr);
      VbePut16(mi + 16, bpl);
      VbePut16(mi + 18, w);
      VbePut16(mi + 20, h);
      mi[24] = 1;
      mi[25] = (uint8_t)bpp;
      mi[26] = 1;
      mi[27] = bpp > 8 ? VBE_MODEL_DIRECT : VBE_MODEL_PACKED;
      mi[31] = rs;
      mi[32] = rp;
      mi[33] = gs;
      mi[34] = gp;
      mi[35] = bs;
      mi[36] = bp;
      mi[37] = rsvd ? 1 : 0;
      mi[38] = rsvd ? 15 : 0;
      VbePut32(mi + 40, SVGA_FB_START + SVGA_ModeFBOffset(b, w, h));
   }
}


// Null when the block has no device; the handlers that touch guest memory then fail the call as
// they do for a bad address.
VM *
VbeVM(SVGAShared *b)
{
   SVGADevice *d = SVGADeviceOf(b);
   return d != nullptr ? d->hdr.vm : nullptr;
}


/* Function 00h: controller information and the data area. */
uint32_t
VbeControllerInfo(SVGAShared *b, uint32_t *regs, const uint32_t *segs)
{
   VM *vm = VbeVM(b);
   // Real-mode address arithmetic: ES 0x9000 with DI 0x0100 gives 0x90100. Both parts are cut to
   // 16 bits first, so the sum cannot wrap.
   uint32_t buf = (segs[0] & 0xFFFF) * 16 + (regs[BD_EDI] & 0xFFFF);
   if (vm == nullptr || !PhysMem_CheckRange(vm, buf, VBE_INFO_SIZE)) {
      Log("Invalid physical address for VBE Controller Information\n");
      return VBE_FAILED;
   }
   uint32_t area = regs[BD_EBX] & 0xFFFF;
   uint32_t size = regs[BD_ECX] & 0xFFFF;
   // CX works as a handshake: when it holds 512, BX is taken as the offset of the data area; with
   // another value BX is ignored and 0x7000 is used.
   if (size != VBE_DATA_SIZE) {
      Log("VBE: OLD VGA BIOS, using VBE data area defaults.\n");
      area = VBE_DEFAULT_DATA;
   }
   Log("VBE: DATA OFFSET from VGA BIOS = 0x%x, size=%d\n", area, (int)VBE_DATA_SIZE);
   uint32_t areaPhys = VBE_ROM_SEGMENT * 16 + area;
   // The area must end inside the 64 KB segment, since the far pointers below carry 16-bit
   // offsets; the highest offset accepted is 0xFFC8. The check precedes both writes, so a refused
   // call leaves guest memory untouched.
   if (area + VBE_AREA_END > 0x10000 || !PhysMem_CheckRange(vm, areaPhys, VBE_AREA_END)) {
      Log("Invalid physical address for VBE Controller Information\n");
      return VBE_FAILED;
   }
   uint8_t data[VBE_AREA_END] = {};
   memcpy(data, kOemString, sizeof kOemString);
   memcpy(data + VBE_AREA_VENDOR, kVendor, sizeof kVendor);
   memcpy(data + VBE_AREA_PRODUCT, kProduct, sizeof kProduct);
   memcpy(data + VBE_AREA_REVISION, kRevision, sizeof kRevision);
   // The list reads 0x4020 to 0x4025, each number carrying the linear-frame-buffer bit that
   // VbeSetModeCall insists on, and ends with 0xFFFF.
   for (uint32_t m = 0; m < VBE_MODES; m++) {
      VbePut16(data + VBE_AREA_MODES + 2 * m, VBE_MODE_LFB | (VBE_FIRST_MODE + m));
   }
   VbePut16(data + VBE_AREA_MODES + 2 * VBE_MODES, 0xFFFF);
   PhysMem_Write(vm, areaPhys, VBE_AREA_END, data);
   uint8_t info[34];
   // The block is read first and patched, so bytes that are not assigned below, such as 20 and 21,
   // go back as the guest left them.
   PhysMem_Read(vm, buf, sizeof info, info);
   memcpy(info, "VESA", 4);
   VbePut16(info + 4, 0x0200);
   // A far pointer is stored offset first, then segment: with the area at 0x7000 the mode list
   // pointer reads 0xC000702A as a 32-bit value.
   auto farPtr = [](uint8_t *p, uint32_t off) {
      VbePut16(p, off);
      VbePut16(p + 2, VBE_ROM_SEGMENT);
   };
   farPtr(info + 6, area);
   VbePut32(info + 10, 3);
   farPtr(info + 14, area + VBE_AREA_MODES);
   // Memory size is reported in 64 KB units, so a 16 MB frame buffer gives 256.
   VbePut16(info + 18, b->reg[SVGA_REG_FB_MAX_SIZE] >> 16);
   farPtr(info + 22, area + VBE_AREA_VENDOR);
   farPtr(info + 26, area + VBE_AREA_PRODUCT);
   farPtr(info + 30, area + VBE_AREA_REVISION);
   PhysMem_Write(vm, buf, sizeof info, info);
   Log("VBE: VESA VideoModePtr = 0x%x\n", VBE_ROM_SEGMENT << 16 | (area + VBE_AREA_MODES));
   return VBE_OK;
}


/* Function 01h: the monitor translated the buffer's one or two pages. */
uint32_t
VbeModeInfo(SVGAShared *b, uint32_t *regs, const uint32_t *segs, const uint32_t *block)
{
   VM *vm = VbeVM(b);
   uint32_t mode = regs[BD_ECX] & VBE_MODE_MASK;
   uint32_t lin = (segs[0] & 0xFFFF) * 16 + (regs[BD_EDI] & 0xFFFF);
   uint32_t first = block[1], second = block[2];
   // Only the offset within the page comes from the linear address; the page number comes from the
   // block, where 0xFFFFFFFF means there is none. The 64-bit sum lets the test below refuse
   // addresses past 4 GB before they are cut to 32 bits.
   uint64_t buf = (uint64_t)first * 4096 + (lin & 0xFFF);
   uint32_t inFirst = 4096 - (lin & 0xFFF);
   // With a page offset of 0xF80, 128 bytes fit in the first page and the other 128 go to the
   // start of the second. At exactly 0xF00 the block still fits in one page.
   bool spans = inFirst < VBE_INFO_SIZE;
   bool ok = vm != nullptr && first != 0xFFFFFFFFu && buf < 0x100000000ull;
   if (ok && spans) {
      ok = second != 0xFFFFFFFFu && PhysMem_CheckRange(vm, buf, inFirst) &&
           PhysMem_CheckRange(vm, (uint64_t)second * 4096, VBE_INFO_SIZE - inFirst);
   } else if (ok) {
      ok = PhysMem_CheckRange(vm, buf, VBE_INFO_SIZE);
   }
   if (!ok) {
      Log("Invalid physical address for returning VBE Mode Information\n");
      return VBE_FAILED;
   }
   Log("VBE: Retrieving mode info for mode 0%x at 0x%x\n", mode, (uint32_t)buf);
   if (mode < VBE_FIRST_MODE || mode >= VBE_FIRST_MODE + VBE_MODES) {
      return VBE_FAILED;
   }
   const uint8_t *mi = modeInfo[mode - VBE_FIRST_MODE];
   if (spans) {
      /* The two pages need not be adjacent: each part goes to its own. */
      PhysMem_Write(vm, (uint32_t)buf, inFirst, mi);
      PhysMem_Write(vm, second * 4096, VBE_INFO_SIZE - inFirst, mi + inFirst);
   } else {
      PhysMem_Write(vm, (uint32_t)buf, VBE_INFO_SIZE, mi);
   }
   return VBE_OK;
}


uint32_t
VbeSetModeCall(SVGAShared *b, uint32_t *regs)
{
   uint32_t bx = regs[BD_EBX] & 0xFFFF;
   uint32_t mode = bx & VBE_MODE_MASK;
   vbeClearedMemory = (bx & VBE_MODE_NO_CLEAR) ? 0 : 1;
   // The mask drops bit 7, so 0x93 counts as VGA mode 0x13, but keeps bit 8, so 0x101 does not
   // pass for a VGA mode.
   if ((mode & VBE_VGA_MODE_MASK) <= VBE_LAST_VGA_MODE) {
      Log("VBE: VGA Mode switch to %d\n", mode);
      // SVGA stays enabled here: this step just records the request and tells the VGA side, and
      // the adapter is switched off when monitor call 353 arrives.
      if (b->reg[SVGA_REG_ENABLE] == 1 && vbeCurrentMode > 0x1F) {
         vbeVGAPending = 1;
         VGA_SetVBESVGAOn(VM_Current(), true);
      }
      return VBE_FAILED; // the BIOS goes on with its own VGA mode set
   }
   if (mode >= VBE_FIRST_MODE && mode < VBE_FIRST_MODE + VBE_MODES && (bx & VBE_MODE_LFB) &&
       VBE_SetMode(b, mode)) {
      return VBE_OK;
   }
   return VBE_FAILED;
}


uint32_t
VbePalette(SVGAShared *b, uint32_t *regs, const uint32_t *segs)
{
   if (b->reg[SVGA_REG_BITS_PER_PIXEL] != 8) {
      return VBE_UNSUPPORTED;
   }
   VM *vm = VbeVM(b);
   uint32_t bl = regs[BD_EBX] & 0xFF;
   uint32_t count = regs[BD_ECX] & 0xFF;
   uint32_t first = regs[BD_ESI] & 0xFF; // the caller's DX
   uint32_t table = (segs[0] & 0xFFFF) * 16 + (regs[BD_EDI] & 0xFFFF);
   if (vm == nullptr || !PhysMem_CheckRange(vm, table, 3 * count)) {
      Log("VBE set/get palette data: Invalid physical address\n");
      return VBE_FAILED;
   }
   // This bound also keeps 3 * count within rgb, because count can be no larger than the palette.
   // A count of zero passes and copies nothing.
   if (first + count > SVGA_PALETTE_ENTRIES) {
      Log("VBE set/get palette data: Too many colors (%d)\n", first + count);
      return VBE_FAILED;
   }
   uint8_t rgb[3 * SVGA_PALETTE_ENTRIES];
   if (bl == 0 || bl == 8) {
      PhysMem_Read(vm, table, 3 * count, rgb);
      for (uint32_t i = 0; i < count; i++) {
         for (uint32_t c = 0; c < 3; c++) {
            b->colormap[first + i][c] = rgb[3 * i + c];
         }
      }
      // A store has to flag the change in the shared block, since the colormap entries alone do
      // not show that they are new; the read path below leaves both fields alone.
      b->changeCount += b->maxChangeCount;
      b->colormapChanged = 1;
      return VBE_OK;
   }
   if (bl == 1) {
      for (uint32_t i = 0; i < count; i++) {
         for (uint32_t c = 0; c < 3; c++) {
            rgb[3 * i + c] = (uint8_t)b->colormap[first + i][c];
         }
      }
      PhysMem_Write(vm, table, 3 * count, rgb);
      return VBE_OK;
   }
   return VBE_UNSUPPORTED;
}


// Keeps the requested power state in a static and hands it back in BH; nothing is done to a
// display here. An unknown BL leaves the registers, AX included, as they came.
void
VbeDpms(uint32_t *regs)
{
   uint32_t bl = regs[BD_EBX] & 0xFF;
   switch (bl) {
   case 0:
      VbeSet16(&regs[BD_EAX], VBE_OK);
      VbeSet16(&regs[BD_EBX], VBE_DPMS_CAPS);
      break;
   case 1:
      dpmsState = (uint8_t)(regs[BD_EBX] >> 8);
      VbeSet16(&regs[BD_EAX], VBE_OK);
      break;
   case 2:
      VbeSet16(&regs[BD_EAX], VBE_OK);
      regs[BD_EBX] = (regs[BD_EBX] & 0xFFFF00FFu) | (uint32_t)dpmsState << 8;
      break;
   default:
      break;
   }
}


/* Functions 00h to 0Fh; answers the new AX. */
uint32_t
VbeBasic(SVGAShared *b, uint32_t fn, uint32_t *regs, const uint32_t *segs, const uint32_t *block)
{
   switch (fn) {
   case FN_CONTROLLER_INFO:
      return VbeControllerInfo(b, regs, segs);
   case FN_MODE_INFO:
      return VbeModeInfo(b, regs, segs, block);
   case FN_SET_MODE:
      return VbeSetModeCall(b, regs);
   case FN_GET_MODE:
      // Bit 15 is set when the last set-mode request asked to keep the memory: BX 0xC022 is
      // answered later as 0x8022.
      VbeSet16(&regs[BD_EBX],
               vbeCurrentMode | (vbeClearedMemory ? 0u : (uint32_t)VBE_MODE_NO_CLEAR));
      return VBE_OK;
   case FN_STATE:
   case FN_WINDOW:
      return VBE_UNSUPPORTED;
   case FN_SCANLINE: {
      uint32_t bl = regs[BD_EBX] & 0xFF;
      if ((bl == 1 || bl == 3) && vbeCurrentMode != 0) {
         // The line length goes to BX, the width to CX and the height to SI, the register in which
         // the caller's DX arrived.
         VbeSet16(&regs[BD_EBX], b->reg[SVGA_REG_BYTES_PER_LINE]);
         VbeSet16(&regs[BD_ECX], b->reg[SVGA_REG_WIDTH]);
         VbeSet16(&regs[BD_ESI], b->reg[SVGA_REG_HEIGHT]);
         return VBE_OK;
      }
      return bl <= 3 ? VBE_UNSUPPORTED : VBE_OK;
   }
   case FN_DISPLAY_START:
      if ((regs[BD_EBX] & 0xFF) == 1) {
         VbeSet16(&regs[BD_ECX], 0);
         VbeSet16(&regs[BD_ESI], 0);
         return VBE_OK;
      }
      return VBE_UNSUPPORTED;
   case FN_DAC_FORMAT:
      if (b->reg[SVGA_REG_BITS_PER_PIXEL] == 8) {
         VbeSet16(&regs[BD_EBX], 0x0800);
         return VBE_OK;
      }
      return VBE_UNSUPPORTED;
   case FN_PALETTE:
      return VbePalette(b, regs, segs);
   default:
      // Functions 0Ah to 0Fh pass the range check in VBE_Call and end here, so AX becomes 0 rather
      // than a 4Fh status.
      return VBE_NOT_SUPPORTED;
   }
}

} // namespace


uint32_t
VBE_Call(void *data, uint32_t *block)
{
   SVGAShared *b = static_cast<SVGAShared *>(data);
   uint32_t *regs = SharedArea_GetRegs();
   const uint32_t *segs = SharedArea_GetSegs();
   if (regs == nullptr || segs == nullptr || b == nullptr) {
      return SVGA_CALL_DONE;
   }
   uint32_t ax = regs[BD_EAX] & 0xFFFF;
   Log("VBE call 0x%04x bx 0x%04x cx 0x%04x es 0x%04x di 0x%04x\n", ax, regs[BD_EBX] & 0xFFFF,
       regs[BD_ECX] & 0xFFFF, segs[0] & 0xFFFF, regs[BD_EDI] & 0xFFFF);
   uint32_t al = ax & 0xFF;
   if (al > FN_LAST_BASIC) {
      // With dpms.enable off, which is the default, the call returns with the registers unchanged,
      // just as for other functions above 0Fh.
      if (al == VBE_FN_DPMS && Config_GetBool(FALSE, "dpms.enable")) {
         VbeDpms(regs);
      }
      return SVGA_CALL_DONE;
   }
   VbeSet16(&regs[BD_EAX], VBE_OK);
   VbeBuildModeInfo(b);
   // Stands in for a null block with both page numbers invalid, so mode information fails cleanly
   // instead of reading through a null pointer.
   static const uint32_t noPages[3] = {0, 0xFFFFFFFFu, 0xFFFFFFFFu};
   uint32_t result = VbeBasic(b, al & 0x1F, regs, segs, block != nullptr ? block : noPages);
   VbeSet16(&regs[BD_EAX], result);
   return SVGA_CALL_DONE;
}


bool
VBE_SetMode(SVGAShared *b, uint32_t mode)
{
   if (mode < VBE_FIRST_MODE || mode >= VBE_FIRST_MODE + VBE_MODES) {
      return false;
   }
   uint32_t w = kModeSize[mode - VBE_FIRST_MODE][0], h = kModeSize[mode - VBE_FIRST_MODE][1];
   if (w > b->reg[SVGA_REG_MAX_WIDTH] || h > b->reg[SVGA_REG_MAX_HEIGHT]) {
      /* The layout would not fit the frame buffer: refuse rather than stop. */
      Log("VBE: mode 0x%x (%d by %d) is larger than the adapter\n", mode, (int)w, (int)h);
      return false;
   }
   Log("VBE: Setting mode 0x%x (%d by %d)\n", mode, (int)w, (int)h);
   // Refusals come before this point, so a false return leaves the registers as they were. Width
   // and height must be stored before the layout is recomputed from the block, and the
   // notification goes last, when registers and mode already agree.
   b->reg[SVGA_REG_WIDTH] = w;
   b->reg[SVGA_REG_HEIGHT] = h;
   SVGARecomputeLayout(b);
   b->reg[SVGA_REG_ENABLE] = 1;
   vbeCurrentMode = mode;
   vbeVGAPending = 0;
   SVGANotifyEnable(b);
   return true;
}


uint32_t
VBE_VGAOnRPCHandler(void *data, uint32_t *)
{
   SVGAShared *b = static_cast<SVGAShared *>(data);
   // Zeroing the mode makes a repeated call do nothing, even though the pending flag stays set
   // until the next VBE_SetMode.
   if (vbeCurrentMode != 0 && vbeVGAPending) {
      Log("VBE_VGAOnRPCHandler: Disabling SVGA mode\n");
      b->reg[SVGA_REG_ENABLE] = 0;
      VGA_SetVBESVGAOn(VM_Current(), false);
      vbeCurrentMode = 0;
      SVGANotifyEnable(b);
   }
   return SVGA_CALL_DONE;
}


// Forgets the VBE mode when called with enable 0 and tells the VGA side; unlike
// VBE_VGAOnRPCHandler it neither writes the enable register nor sends a notification.
void
VBE_DisableSVGA(uint8_t enable)
{
   if (vbeCurrentMode != 0 && enable == 0) {
      vbeCurrentMode = 0;
      VGA_SetVBESVGAOn(VM_Current(), false);
   }
}


uint32_t
VBE_CurrentMode(void)
{
   return vbeCurrentMode;
}


void
VBECheckpoint(CheckpointState *cs)
{
   CPT_Item32A(cs, "vbeCurrentMode", -1, -1, &vbeCurrentMode);
}

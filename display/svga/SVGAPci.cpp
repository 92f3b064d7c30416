/*
 * SVGAPci.cpp --
 *
 *    The SVGA adapter's PCI function on bus 0: a display controller's
 *    64-byte configuration header (identity, three base address registers
 *    the guest may size but that move nothing), and whether the function
 *    is present at all, which the 4-byte NVRAM variable "PCISVGA" records
 *    when pciSvgaDynamic is set and the guest tools read and write through
 *    backdoor commands 16 and 17.
 */
#include <cstring>

#include "core/boundary/Backdoor.h"
#include "core/images/Nvram.h"
#include "devices/platform/Chipset.h"
#include "display/svga/SVGAInt.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

const char kUnit[] = "F(pcisvga)";
const char kNvramName[] = "PCISVGA";

enum : uint32_t {
   PCI_VENDOR = 0x1A7E,
   PCI_VENDOR_OLD = 0xFFFE,
   PCI_DEVICE = 0x0710,
   PCI_STATUS = 0x0290,
   PCI_CLASS_DISPLAY_OTHER = 0x038000, // class 3, subclass 0x80, interface 0
   PCI_CACHE_LINE = 8,
   PCI_LATENCY = 0x40,
   PCI_NO_LINE = 0xFF,

   PCI_FUNCTION_MASK = 0x700, // configuration address bits 8 to 10
   PCI_DWORD_SHIFT = 2,
   PCI_DWORD_MASK = 0x3F,
   PCI_HEADER_DWORDS = 16,
   PCI_READ_FLAG = 1,

   PCI_DW_COMMAND = 1,
   PCI_DW_LATENCY = 3,
   PCI_DW_BAR0 = 4,
   PCI_DW_BAR1 = 5,
   PCI_DW_BAR2 = 6,
   PCI_COMMAND_IO = 0x0001,
   PCI_COMMAND_MASTER = 0x0004,
   PCI_LATENCY_BITS = 0xF000,  // the writable bits of the latency timer, in dword 3
   PCI_BAR_IO_16 = 0xFFFFFFF0, // a 16-byte I/O range
   PCI_BAR_IO_FLAG = 1,
   PCI_BAR_MEM_16M = 0xFF000000,
};

// Null until PCISVGA_PowerOn stores the machine; until then PCINvram returns null and the NVRAM
// paths below report failure.
VM *pciVM;
// Read on each configuration access, so a successful PCISVGA_SetEnabled shows or hides the
// function at once, without a new power-on.
uint32_t pciSvgaEnabled = 1;

void
PCIPut16(uint8_t *h, uint32_t off, uint32_t v)
{
   h[off] = (uint8_t)v;
   h[off + 1] = (uint8_t)(v >> 8);
}


// Assembles the dword byte by byte in little-endian order, so the result depends on neither the
// host's byte order nor the alignment of the header.
uint32_t
PCIGet32(const uint8_t *h, uint32_t dw)
{
   const uint8_t *p = h + dw * 4;
   return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}


void
PCIPut32(uint8_t *h, uint32_t dw, uint32_t v)
{
   uint8_t *p = h + dw * 4;
   for (int k = 0; k < 4; k++) {
      p[k] = (uint8_t)(v >> (8 * k));
   }
}


void
PCIBuildHeader(uint8_t *h)
{
   // Fields not set below read as zero, including the three base address registers until the guest
   // programs them.
   memset(h, 0, SVGA_PCI_HEADER_SIZE);
   bool old = Config_GetBool(FALSE, "oldPCIVendorID");
   if (old) {
      Log("Using OLD PCI Vendor ID\n");
   }
   PCIPut16(h, 0x00, old ? PCI_VENDOR_OLD : PCI_VENDOR);
   PCIPut16(h, 0x02, PCI_DEVICE);
   PCIPut16(h, 0x06, PCI_STATUS);
   // The shift leaves the low byte for the revision: 0x038000 << 8 is 0x03800000, which puts 0x80
   // at offset 0x0A and 3 at 0x0B.
   PCIPut32(h, 2, PCI_CLASS_DISPLAY_OTHER << 8); // revision 0
   h[0x0C] = PCI_CACHE_LINE;
   h[0x0D] = PCI_LATENCY;
   h[0x3C] = PCI_NO_LINE;
}


uint32_t
PCISVGAGetCommand(void *, uint32_t *)
{
   uint32_t value;
   // All ones tells the caller that the variable could be neither read nor created; a stored value
   // is passed on as it is.
   return PCISVGA_GetEnabled(&value) ? value : 0xFFFFFFFFu;
}


uint32_t
PCISVGASetCommand(void *, uint32_t *frame)
{
   PCISVGA_SetEnabled(frame[BD_EBX]);
   return 0;
}


NvramDevice *
PCINvram(void)
{
   return pciVM != nullptr ? pciVM->nvram : nullptr;
}

} // namespace


// Without pciSvgaDynamic the answer is 1 and the NVRAM is not touched. Otherwise the stored value
// is returned, and false means that it could be neither read nor created, with *value left at 1.
bool
PCISVGA_GetEnabled(uint32_t *value)
{
   *value = 1;
   if (!Config_GetBool(FALSE, "pciSvgaDynamic")) {
      return true;
   }
   NvramDevice *nv = PCINvram();
   uint32_t v;
   if (nv != nullptr && Nvram_Read(nv, kNvramName, &v, sizeof v)) {
      *value = v;
      return true;
   }
   Log("NVRAM variable %s not set\n", kNvramName);
   // A missing variable is created as 0, so a dynamic configuration with fresh NVRAM starts with
   // the function absent until PCISVGA_SetEnabled stores another value.
   v = 0;
   if (nv != nullptr && Nvram_Write(nv, kNvramName, &v, sizeof v)) {
      *value = 0;
      return true;
   }
   Log("Couldn't set NVRAM value for %s\n", kNvramName);
   *value = 1;
   return false;
}


bool
PCISVGA_SetEnabled(uint32_t value)
{
   NvramDevice *nv = PCINvram();
   if (nv != nullptr && Nvram_Write(nv, kNvramName, &value, sizeof value)) {
      // Changed only after the write succeeds, so a failed write leaves the presence the guest
      // sees as it was.
      pciSvgaEnabled = value;
      return true;
   }
   Log("Couldn't set NVRAM value for %s\n", kNvramName);
   return false;
}


void
PCISVGA_WarnDisabled(SVGAShared *b)
{
   if (pciSvgaEnabled != 0) {
      return;
   }
   // The variable is set before the ENABLE test, so it is corrected even when no message is
   // posted. Success also makes pciSvgaEnabled 1, which silences later calls; after a failure the
   // next call tries again.
   bool ok = PCISVGA_SetEnabled(1);
   if (b != nullptr && b->reg[SVGA_REG_ENABLE] == 1) {
      return;
   }
   if (ok) {
      Msg_Post(
         MSG_WARNING, "msg.pcisvga.disabledWarning",
         "The virtual machine is currently running in VGA mode because of a problem with the\n"
         " virtual display adapter.  This problem is usually caused by someone deleting the\n"
         " nvram file. This problem has been corrected automatically for you, but you must\n"
         " reboot the virtual machine in order to use SVGA graphics.\n");
   } else {
      Msg_Post(
         MSG_ERROR, "msg.pcisvga.disabledError",
         "The virtual machine is currently running in VGA mode because of a problem with the\n"
         " virtual display adapter.  This problem is usually caused by someone deleting the\n"
         " nvram file.  This problem cannot be corrected automatically for you because the\n"
         " Ostrel application cannot write the nvram file.  Please make sure that the\n"
         " nvram file is writeable.  If these problems persist contact Ostrel customer\n"
         " support for assistance.\n");
   }
}


void
PCISVGAConfigAccess(VM *vm, uint32_t addr, uint32_t size, uint32_t flags, uint32_t *value,
                    void *data)
{
   SVGADevice *d = SVGADeviceOf(static_cast<SVGAShared *>(data));
   // Only function 0 exists. Other function numbers, and a disabled adapter, are answered as an
   // empty slot, so a bus scan finds nothing there.
   if (d == nullptr || pciSvgaEnabled == 0 || (addr & PCI_FUNCTION_MASK) != 0) {
      PCI_EmptySlotConfig(vm, addr, size, flags, value, data);
      return;
   }
   uint8_t *h = d->pciHeader;
   // Turns the byte address into a dword index from 0 to 63: offset 0x10 gives 4, the first base
   // address register. Indexes from 16 up lie past the stored header and read as 0.
   uint32_t r = (addr >> PCI_DWORD_SHIFT) & PCI_DWORD_MASK;
   if (flags & PCI_READ_FLAG) {
      *value = r < PCI_HEADER_DWORDS ? PCIGet32(h, r) : 0;
      return;
   }
   uint32_t v = *value;
   switch (r) {
   case PCI_DW_COMMAND:
      // Writing 0x0007 stores 0x0005, since the memory enable bit is not kept. Only two bytes are
      // written, so the status word in the upper half survives.
      PCIPut16(h, 0x04, v & (PCI_COMMAND_IO | PCI_COMMAND_MASTER));
      break;
   case PCI_DW_LATENCY:
      // Keeps the high four bits of byte 0x0D: a dword of 0x0000FF00 stores 0xF0.
      h[0x0D] = (uint8_t)((v & PCI_LATENCY_BITS) >> 8);
      break;
   case PCI_DW_BAR0:
      // A guest sizes the range by writing all ones: it reads back 0xFFFFFFF1, where the low bit
      // marks I/O space and the clear bits above it give 16 ports.
      PCIPut32(h, r, (v & PCI_BAR_IO_16) | PCI_BAR_IO_FLAG);
      break;
   case PCI_DW_BAR1:
   case PCI_DW_BAR2:
      // All ones reads back as 0xFF000000, a 16 MB memory range; the zero low bits declare 32-bit,
      // non-prefetchable memory.
      PCIPut32(h, r, v & PCI_BAR_MEM_16M);
      break;
   default:
      break; // the rest of the header is read-only
   }
}


bool
PCISVGA_PowerOn(VM *vm, SVGAShared *b)
{
   SVGADevice *d = SVGADeviceOf(b);
   if (d == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kUnit, __LINE__);
   }
   // Must come before PCISVGA_GetEnabled, which reaches the NVRAM through this pointer.
   pciVM = vm;
   uint32_t value;
   pciSvgaEnabled = PCISVGA_GetEnabled(&value) ? value : 1;
   if (pciSvgaEnabled == 0) {
      Log("PCI SVGA is disabled\n");
   }
   // Registered even when the function is disabled, so the guest can still turn it on through the
   // backdoor.
   Backdoor_RegisterCommand(BDOOR_CMD_GETSVGANVRAM, PCISVGAGetCommand, nullptr);
   Backdoor_RegisterCommand(BDOOR_CMD_SETSVGANVRAM, PCISVGASetCommand, nullptr);
   // Built before the slot is claimed, so the access handler has a complete header from its first
   // call.
   PCIBuildHeader(d->pciHeader);
   if (!PCI_AllocSlot(vm, PCISVGAConfigAccess, 1, b)) {
      return false;
   }
   b->pciHeader = SVGA_PCI_HEADER_ID;
   return true;
}

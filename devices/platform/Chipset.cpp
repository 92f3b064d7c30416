/*
 * Chipset.cpp --
 *
 *    PCI configuration space of bus 0, the two chipset functions, APM and
 *    SMI registers, and the memory attributes of 0xC0000-0xFFFFF.
 */
#include "devices/platform/Chipset.h"

#include <cstdlib>
#include <cstring>

#include "core/boundary/Backdoor.h"
#include "core/boundary/IOSpace.h"
#include "core/Main.h"
#include "core/boundary/MonitorAction.h"
#include "core/boundary/MonitorLoop.h"
#include "core/images/MonitorStart.h"
#include "core/boundary/PhysMem.h"
#include "core/boundary/SharedArea.h"
#include "devices/power/APM.h"
#include "lib/msg/Log.h"

namespace {

const char kTag[] = "F(551)";
// Byte offset within the vcpu structure that ChipsetInSMM tests; nonzero means system management
// mode.
const int kVcpuSmmByte = 202;

enum { CONF_PORT = 0xCF8, DATA_PORT = 0xCFC, APM_CONTROL = 0xB2, APM_STATUS = 0xB3 };

/* The configuration address: enable bit, bus, device, function and the
 * dword register; the reserved bits must be clear. */
enum : uint32_t {
   CONF_ENABLE = 0x80000000u,
   CONF_RESERVED = 0x7F000003u,
   CONF_BUS_SHIFT = 16,
   CONF_BUS_MASK = 0xFF,
   CONF_DEV_SHIFT = 11,
   CONF_DEV_MASK = 0x1F,
   CONF_FN_SHIFT = 8,
   CONF_FN_MASK = 7,
   CONF_REG_MASK = 0xFC,
};

/* Configuration registers: the standard header's first four dwords, and
 * the bridges' own registers past it. */
enum : uint32_t {
   CFG_ID = 0x00,
   CFG_COMMAND = 0x04,
   CFG_CLASS_REV = 0x08,
   CFG_HEADER_TYPE = 0x0C,
   CFG_DEVICE_REGS = 0x40, // first register past the standard header
   HB_PAM_LOW = 0x58,      // attributes of 0xF0000 and 0xC0000-0xCFFFF
   HB_PAM_HIGH = 0x5C,     // attributes of 0xD0000-0xEFFFF
   HB_DRB_LOW = 0x64,      // DRAM row boundaries, in 4 MB units
   HB_DRB_HIGH = 0x80,
   HB_SMRAM = 0x70, // SMRAM control in bits 16-23
   ISA_TOP_OF_MEM = 0x4C,
   ISA_SMI_CONTROL = 0xA0, // control in bits 0-7, enables in 16-31
   ISA_SMI_REQUEST = 0xA8, // requests in bits 16-31
};

/* SMRAM control bits. */
enum : uint8_t { SMRAM_G_SMRAME = 0x08, SMRAM_D_CLS = 0x20, SMRAM_D_OPEN = 0x40 };
/* SMI control: the gate that lets requests through; power-on value. */
enum : uint8_t { SMI_GATE = 0x01, SMI_CONTROL_POWER_ON = 0x08 };
/* SMI request and enable bits. */
enum : uint16_t { SMI_RESUME = 0x40, SMI_APM_CONTROL = 0x80 };

// The first four configuration dwords, which the guest can read but not change.
struct Header {
   uint32_t id, command, classRev, headerType;
};
const Header kHostBridge = {0x71008086, 0x02000006, 0x06000001, 0x00000000};
// Bit 23 of the last dword marks a multifunction device, which tells the guest to probe function
// 1, the IDE function.
const Header kISABridge = {0x71108086, 0x02000007, 0x06010008, 0x00800000};

/* Per attribute: write-protected, writes to shadow, shows shadow. */
const bool kAttr[4][3] = {
   {true, false, false}, {true, false, true}, {true, true, false}, {false, false, true}};


ChipsetDevice *
ChipsetOf(VM *vm)
{
   return vm->chipset;
}


// Header registers past the fourth dword read as 0, so the bridges show no base address registers.
uint32_t
ChipsetHeader(const Header &h, uint32_t reg)
{
   switch (reg) {
   case CFG_ID:
      return h.id;
   case CFG_COMMAND:
      return h.command;
   case CFG_CLASS_REV:
      return h.classRev;
   case CFG_HEADER_TYPE:
      return h.headerType;
   default:
      return 0;
   }
}


// Without a vcpu the answer is false.
bool
ChipsetInSMM(VM *vm)
{
   return vm->vcpu != nullptr && reinterpret_cast<uint8_t *>(vm->vcpu)[kVcpuSmmByte] != 0;
}


void
ChipsetPost(VM *vm, uint32_t code)
{
   MonitorAction_Post(vm, MonitorAction{code, 0, 0, 0});
}


// Bit n of a bitmap stands for the nth CHIPSET_PAGE counted from CHIPSET_ROM_BASE.
void
ChipsetSetBit(uint16_t *bitmap, int page, bool on)
{
   if (on) {
      *bitmap = (uint16_t)(*bitmap | 1u << page);
   } else {
      *bitmap = (uint16_t)(*bitmap & ~(1u << page));
   }
}


// Posts an SMI when a request is pending, enabled and let through by the gate. The request is not
// cleared here: one that arrives while the gate is shut stays latched and is posted when a later
// register write opens it. Code that changes any of the three registers on the guest's behalf
// calls this afterwards.
void
ChipsetCheckSMI(ChipsetDevice *c)
{
   if ((c->smiEnableReg & c->smiRequestReg) != 0 && (c->smiControlReg & SMI_GATE)) {
      ChipsetPost(c->vm, MACTION_SMI);
   }
}


/* Region base and size of the PAM nibble at bit s of dword 0x58 or 0x5C. */
bool
ChipsetPamRegion(uint32_t reg, int s, uint32_t *base, uint32_t *size)
{
   // In the low dword the nibble at bit 12 governs all of 0xF0000-0xFFFFF, those from bit 16 up
   // one page each from 0xC0000, and lower ones nothing. For example, s = 20 is the second page.
   // In the high dword every nibble is a page, from 0xD0000 at s = 0.
   if (reg == HB_PAM_LOW) {
      if (s == 12) {
         *base = 0xF0000;
         *size = 0x10000;
         return true;
      }
      if (s >= 16) {
         *base = 0xC0000 + (uint32_t)(s - 16) / 4 * CHIPSET_PAGE;
         *size = CHIPSET_PAGE;
         return true;
      }
      return false;
   }
   *base = 0xD0000 + (uint32_t)s / 4 * CHIPSET_PAGE;
   *size = CHIPSET_PAGE;
   return true;
}


// Compares the old and new dword nibble by nibble and acts only on the properties that differ in
// kAttr. A guest shadowing its BIOS goes from attribute 0 to 2, which sends its writes to the
// shadow, then to 3, which clears both bitmap bits and copies the shadow into guest memory. The
// action is posted once, after all regions are done.
void
ChipsetWritePAM(ChipsetDevice *c, uint32_t reg, uint32_t value)
{
   // mtxcRegs starts at register 0x40, so 0x58 is entry 6 and 0x5C entry 7.
   uint32_t old = c->mtxcRegs[(reg - CFG_DEVICE_REGS) / 4];
   bool changed = false;
   PhysMemBlock *pm = c->physMem;
   for (int s = reg == HB_PAM_LOW ? 12 : 0; s <= 28; s += 4) {
      // Three bits of the nibble are compared, but only the low two select the attribute. A change
      // in the third bit alone is stored and has no other effect.
      if (((old ^ value) & (0x7u << s)) == 0) {
         continue;
      }
      uint32_t aOld = (old >> s) & 3, aNew = (value >> s) & 3;
      uint32_t base, size;
      if (aOld == aNew || !ChipsetPamRegion(reg, s, &base, &size)) {
         continue;
      }
      changed = true;
      // The region at 0xF0000 spans several pages, each with its own bitmap bit and its own copy.
      for (uint32_t a = base; a < base + size; a += CHIPSET_PAGE) {
         int page = (int)((a - CHIPSET_ROM_BASE) / CHIPSET_PAGE);
         uint32_t off = a - CHIPSET_ROM_BASE;
         if (kAttr[aOld][0] != kAttr[aNew][0]) {
            ChipsetSetBit(&pm->romRObitmap, page, kAttr[aNew][0]);
         }
         if (kAttr[aOld][1] != kAttr[aNew][1]) {
            ChipsetSetBit(&pm->romWObitmap, page, kAttr[aNew][1]);
         }
         if (kAttr[aOld][2] != kAttr[aNew][2]) {
            if (kAttr[aNew][2]) {
               // Guest memory holds whatever the guest is to see, so showing the shadow means
               // copying it in.
               MainWritePhysMem(c->vm, a, CHIPSET_PAGE, c->biosShadow + off);
            } else {
               // What the guest sees is saved to the shadow before the ROM image replaces it. In
               // the other order the shadow contents would be lost.
               MainReadPhysMem(c->vm, a, CHIPSET_PAGE, c->biosShadow + off);
               MainWritePhysMem(c->vm, a, CHIPSET_PAGE, c->romImage + off);
            }
         }
      }
   }
   c->mtxcRegs[(reg - CFG_DEVICE_REGS) / 4] = value;
   if (changed) {
      ChipsetPost(c->vm, MACTION_ROM_ATTRIBUTES);
   }
}


// Swaps SMRAM in or out at CHIPSET_ROM_BASE by copying. While hidden, its contents rest in
// smramStore; while shown, the memory it covers rests in smramTemp. sramVisable lets each swap
// happen only on a change: a second swap in the same direction would save SMRAM over the covered
// memory, or the reverse.
void
ChipsetUpdateSMRAM(ChipsetDevice *c, bool smm)
{
   /* Enabled SMRAM shows in SMM; outside it only while it is open. */
   bool visible = smm ? (c->smramControlReg & SMRAM_G_SMRAME) != 0
                      : (c->smramControlReg & (SMRAM_D_OPEN | SMRAM_G_SMRAME)) ==
                           (SMRAM_D_OPEN | SMRAM_G_SMRAME);
   PhysMemBlock *pm = c->physMem;
   if (visible && !c->sramVisable) {
      // Pages 0 to 3 lose their write protection while SMRAM shows there.
      pm->romRObitmap &= (uint16_t)~0x000F;
      // The covered memory must be saved before SMRAM is written over it.
      MainReadPhysMem(c->vm, CHIPSET_ROM_BASE, CHIPSET_SMRAM_SIZE, c->smramTemp);
      MainWritePhysMem(c->vm, CHIPSET_ROM_BASE, CHIPSET_SMRAM_SIZE, c->smramStore);
      ChipsetPost(c->vm, MACTION_ROM_ATTRIBUTES);
      c->sramVisable = 1;
   } else if (!visible && c->sramVisable) {
      // SMRAM is read back first, so what was written while it showed is kept for the next time.
      MainReadPhysMem(c->vm, CHIPSET_ROM_BASE, CHIPSET_SMRAM_SIZE, c->smramStore);
      MainWritePhysMem(c->vm, CHIPSET_ROM_BASE, CHIPSET_SMRAM_SIZE, c->smramTemp);
      /* Pages 0-3 are PAM regions 2-5: dword 0x58 bits 16-29. */
      uint32_t pam = c->mtxcRegs[(HB_PAM_LOW - CFG_DEVICE_REGS) / 4];
      for (int page = 0; page < 4; page++) {
         uint32_t attr = (pam >> (16 + 4 * page)) & 3;
         ChipsetSetBit(&pm->romRObitmap, page, (attr & 2) == 0);
      }
      ChipsetPost(c->vm, MACTION_ROM_ATTRIBUTES);
      c->sramVisable = 0;
   }
}


// Answers for function 0 only; other functions read as 0. The slot is registered as dword-only, so
// narrower accesses arrive here as whole dwords. Only the SMRAM and PAM registers take writes, and
// the rest are dropped.
void
ChipsetHostBridgeConfig(VM *vm, uint32_t addr, uint32_t, uint32_t flags, uint32_t *value, void *)
{
   ChipsetDevice *c = ChipsetOf(vm);
   uint32_t fn = (addr >> CONF_FN_SHIFT) & CONF_FN_MASK, reg = addr & CONF_REG_MASK;
   // The row boundary registers repeat the memory size in 4 MB units in all four bytes: 16384
   // pages of 4 KB are 16 units and read as 0x10101010.
   if (!(flags & PCI_CONFIG_WRITE)) {
      if (fn != 0) {
         *value = 0;
      } else if (reg < CFG_DEVICE_REGS) {
         *value = ChipsetHeader(kHostBridge, reg);
      } else if (reg == HB_PAM_LOW || reg == HB_PAM_HIGH) {
         *value = c->mtxcRegs[(reg - CFG_DEVICE_REGS) / 4];
      } else if (reg == HB_DRB_LOW || reg == HB_DRB_HIGH) {
         /* All memory in the first row: every boundary byte is the top. */
         uint32_t units = (c->physMem->ramPages / 1024) & 0xFF;
         *value = units * 0x01010101u;
      } else if (reg == HB_SMRAM) {
         *value = c->smramControlReg << 16;
      } else {
         *value = 0;
      }
      return;
   }
   if (fn != 0) {
      return;
   }
   if (reg == HB_SMRAM) {
      // A write of 0x00480000 gives control 0x48, enabled and open, which shows SMRAM outside SMM
      // too.
      c->smramControlReg = (*value >> 16) & 0xFF;
      if (c->smramControlReg & SMRAM_D_CLS) {
         Warning("Chipset: SMRAM control 0x%x: the D_OPEN lock is not supported\n",
                 c->smramControlReg);
      }
      // Applied at once with the CPU's present mode, because the write may show or hide SMRAM
      // without any mode change.
      ChipsetUpdateSMRAM(c, ChipsetInSMM(vm));
   } else if (reg == HB_PAM_LOW || reg == HB_PAM_HIGH) {
      ChipsetWritePAM(c, reg, *value);
   }
}


void
ChipsetISABridgeConfig(VM *vm, uint32_t addr, uint32_t size, uint32_t flags, uint32_t *value,
                       void *)
{
   ChipsetDevice *c = ChipsetOf(vm);
   uint32_t fn = (addr >> CONF_FN_SHIFT) & CONF_FN_MASK, reg = addr & CONF_REG_MASK;
   // Function 1 belongs to the IDE controller and is passed on before the bridge looks at the
   // register. Until a handler is set it behaves as an empty slot.
   if (fn == 1) {
      if (c->ideHandler != nullptr) {
         c->ideHandler(vm, addr, size, flags, value, c->ideData);
      } else {
         PCI_EmptySlotConfig(vm, addr, size, flags, value, nullptr);
      }
      return;
   }
   if (!(flags & PCI_CONFIG_WRITE)) {
      if (fn != 0) {
         *value = 0;
      } else if (reg < CFG_DEVICE_REGS) {
         *value = ChipsetHeader(kISABridge, reg);
      } else if (reg == ISA_TOP_OF_MEM) {
         *value = 0x00100000;
      } else if (reg == ISA_SMI_CONTROL) {
         *value = (uint32_t)c->smiEnableReg << 16 | c->smiControlReg;
      } else if (reg == ISA_SMI_REQUEST) {
         *value = (uint32_t)c->smiRequestReg << 16;
      } else {
         *value = 0;
      }
      return;
   }
   if (fn != 0) {
      return;
   }
   if (reg == ISA_SMI_CONTROL) {
      // A write of 0x00800001 opens the gate and enables the APM request, after which a byte
      // written to port 0xB2 posts an SMI.
      c->smiControlReg = (uint8_t)*value;
      c->smiEnableReg = (uint16_t)(*value >> 16);
   } else if (reg == ISA_SMI_REQUEST) {
      // The written bits replace the pending requests, so the guest can both withdraw and raise
      // them this way.
      c->smiRequestReg = (uint16_t)(*value >> 16);
   } else {
      return;
   }
   ChipsetCheckSMI(c);
}


/* A 4-byte access at the data port with the current address. */
void
ChipsetDataAccess(ChipsetDevice *c, uint32_t size, uint32_t flags, uint32_t *value)
{
   // The address 0x80003840, for example, is enabled, bus 0, device 7, function 0, register 0x40.
   uint32_t a = c->confAddrReg;
   uint32_t cflags = (flags & IOSPACE_OUT) ? PCI_CONFIG_WRITE : PCI_CONFIG_READ;
   // A disabled address, a reserved bit or a bus other than 0 goes to the empty slot, so reads
   // give all ones and writes vanish.
   if ((a & CONF_RESERVED) != 0 || !(a & CONF_ENABLE) ||
       ((a >> CONF_BUS_SHIFT) & CONF_BUS_MASK) != 0) {
      PCI_EmptySlotConfig(c->vm, a, size, cflags, value, nullptr);
      return;
   }
   PCISlot *s = &c->slots[(a >> CONF_DEV_SHIFT) & CONF_DEV_MASK];
   // Needs no null test for unused slots, because power-on fills each with PCI_EmptySlotConfig.
   s->handler(c->vm, a, size, cflags, value, s->data);
}


// Uses the same address test as ChipsetDataAccess. An address that names no slot answers false,
// and the narrow access then goes to the empty slot in its own size.
bool
ChipsetSlotDwordOnly(ChipsetDevice *c)
{
   uint32_t a = c->confAddrReg;
   if ((a & CONF_RESERVED) != 0 || !(a & CONF_ENABLE) ||
       ((a >> CONF_BUS_SHIFT) & CONF_BUS_MASK) != 0) {
      return false;
   }
   return (c->slots[(a >> CONF_DEV_SHIFT) & CONF_DEV_MASK].flags & PCI_SLOT_DWORD_ONLY) != 0;
}


// Carries out a one or two byte access as a whole dword. A write first reads the dword and merges
// the bytes in: 0x3F at lane 2 of 0x11223344 writes 0x113F3344. The slot's handler therefore sees
// a read before each such write.
void
ChipsetPartial(ChipsetDevice *c, uint32_t lane, uint32_t size, uint32_t flags, uint32_t *value)
{
   uint32_t mask = size == 1 ? 0xFFu : 0xFFFFu;
   uint32_t d = 0;
   ChipsetDataAccess(c, 4, IOSPACE_IN, &d);
   if (flags & IOSPACE_IN) {
      *value = (*value & ~mask) | ((d >> (8 * lane)) & mask);
   } else {
      d = (d & ~(mask << (8 * lane))) | ((*value & mask) << (8 * lane));
      ChipsetDataAccess(c, 4, IOSPACE_OUT, &d);
   }
}


// Only a 4-byte access reaches the address register. Narrower reads give all ones and narrower
// writes are dropped, leaving the selected address as it was.
void
PCIConfigAddrPort(void *data, uint16_t, uint32_t size, uint32_t flags, uint32_t *value)
{
   ChipsetDevice *c = static_cast<ChipsetDevice *>(data);
   if (size == 4) {
      if (flags & IOSPACE_IN) {
         *value = c->confAddrReg;
      } else {
         c->confAddrReg = *value;
      }
      return;
   }
   if (flags & IOSPACE_IN) {
      if (size == 1) {
         *value = (*value & ~0xFFu) | 0xFF;
      } else {
         *value |= 0xFFFF;
         Warning("PCI: Ignoring 2 byte read to 0x%x\n", CONF_PORT);
      }
   }
}


void
PCIConfigIgnorePort(void *data, uint16_t port, uint32_t size, uint32_t flags, uint32_t *value)
{
   (void)data;
   if (flags & IOSPACE_IN) {
      if (size == 1) {
         *value = (*value & ~0xFFu) | 0xFF;
      } else {
         *value |= 0xFFFF;
         Warning("PCI: Ignoring 2 byte read to 0x%x\n", port);
      }
   }
}


void
PCIConfigDataPort(void *data, uint16_t, uint32_t size, uint32_t flags, uint32_t *value)
{
   ChipsetDevice *c = static_cast<ChipsetDevice *>(data);
   // Slots that accept narrow accesses get the size as it came; the others go through
   // ChipsetPartial at lane 0.
   if (size != 4 && ChipsetSlotDwordOnly(c)) {
      ChipsetPartial(c, 0, size, flags, value);
      return;
   }
   ChipsetDataAccess(c, size, flags, value);
}


// Serves the ports just past the data port, whose distance from it is the byte lane. All slots
// take the dword route here, because the address a handler receives is dword-aligned and cannot
// name a lane.
void
PCIConfigDataPartial(void *data, uint16_t port, uint32_t size, uint32_t flags, uint32_t *value)
{
   ChipsetDevice *c = static_cast<ChipsetDevice *>(data);
   uint32_t lane = (uint32_t)(port - DATA_PORT);
   if (size == 4) {
      /* Not a valid access: all ones, writes dropped. */
      if (flags & IOSPACE_IN) {
         *value = 0xFFFFFFFFu;
      }
      return;
   }
   ChipsetPartial(c, lane, size, flags, value);
}


// Holds the APM control and status bytes; only byte accesses reach them. A write to the status
// port is merely stored, while one to the control port also requests an SMI.
void
ChipsetAPMPort(void *data, uint16_t port, uint32_t size, uint32_t flags, uint32_t *value)
{
   ChipsetDevice *c = static_cast<ChipsetDevice *>(data);
   uint32_t reg = (uint32_t)(port - APM_CONTROL);
   if (size != 1) {
      if (flags & IOSPACE_IN) {
         *value = size == 2 ? (*value | 0xFFFF) : 0xFFFFFFFFu;
      }
      return;
   }
   uint8_t *r = reg == 0 ? &c->apmControlReg : &c->apmStatusReg;
   if (flags & IOSPACE_IN) {
      *value = (*value & ~0xFFu) | *r;
      return;
   }
   *r = (uint8_t)*value;
   if (reg == 0) {
      // Requested after the byte is stored, so the guest's SMI code can read which command was
      // written.
      c->smiRequestReg |= SMI_APM_CONTROL;
      ChipsetCheckSMI(c);
   }
}


// The monitor passes the mode in the low byte of block[1], and that value is used here in place of
// ChipsetInSMM.
uint32_t
ChipsetSMMCall(void *data, uint32_t *block)
{
   ChipsetDevice *c = static_cast<ChipsetDevice *>(data);
   ChipsetUpdateSMRAM(c, (int8_t)(block[1] & 0xFF) != 0);
   return 0;
}


// Copies part of the ROM image into the shadow store. Guest memory is not touched: the copy shows
// once a PAM write switches the region to shadow.
uint32_t
ChipsetRomFromImageCall(void *data, uint32_t *block)
{
   ChipsetDevice *c = static_cast<ChipsetDevice *>(data);
   uint32_t addr = block[1], len = block[2];
   // The base is subtracted only after addr is known not to be below it, and len is compared with
   // the room left, not added to addr, so a huge length cannot wrap past the test.
   if (addr < CHIPSET_ROM_BASE || addr - CHIPSET_ROM_BASE > CHIPSET_ROM_SIZE ||
       len > CHIPSET_ROM_SIZE - (addr - CHIPSET_ROM_BASE)) {
      Warning("Chipset: ROM copy of 0x%x bytes at 0x%x refused\n", len, addr);
      return 0;
   }
   memcpy(c->biosShadow + (addr - CHIPSET_ROM_BASE), c->romImage + (addr - CHIPSET_ROM_BASE), len);
   return 0;
}


void
ChipsetPowerOff(Device *dev)
{
   ChipsetDevice *c = reinterpret_cast<ChipsetDevice *>(dev);
   if (c->vm->chipset == c) {
      c->vm->chipset = nullptr;
   }
   // Frees the structure with its own buffers. biosShadow and smramStore may point into the
   // monitor's memory and are not freed through those pointers.
   free(c);
}


bool
ChipsetDeviceCheckpoint(CheckpointState *cs, Device *dev)
{
   return Chipset_Checkpoint(cs, dev);
}


/* A size item that tells how much of a block follows; answers what to move. */
uint32_t
ChipsetSizeItem(CheckpointState *cs, const char *name, uint32_t ours, const char *warning)
{
   // Starts as our size, which is what a save records; a restore puts the file's size here.
   uint32_t size = ours;
   CPT_Item32A(cs, name, -1, -1, &size);
   if (size != ours) {
      Warning(warning, size, ours);
   }
   // The smaller size is moved, so a larger block in the file cannot overrun our buffer: 0x8000 in
   // the file against 0x4000 here moves 0x4000.
   return size < ours ? size : ours;
}

} // namespace


// Reads give all ones in the width asked for, which a probing guest takes as no device. Writes are
// dropped.
void
PCI_EmptySlotConfig(VM *, uint32_t, uint32_t size, uint32_t flags, uint32_t *value, void *)
{
   if (flags & PCI_CONFIG_READ) {
      if (size == 1) {
         *value = (*value & ~0xFFu) | 0xFF;
      } else if (size == 2) {
         *value = (*value & ~0xFFFFu) | 0xFFFF;
      } else {
         *value = 0xFFFFFFFFu;
      }
   }
}


// Overwrites whatever the slot held, without asking whether it was free. The chipset must be
// powered on before this is called.
void
PCI_RegisterDevice(VM *vm, int bus, int device, PCIConfigHandler handler, uint32_t flags,
                   void *data)
{
   ChipsetDevice *c = ChipsetOf(vm);
   if (bus != 0 || device < 0 || device >= PCI_SLOTS || c == nullptr) {
      NOT_IMPLEMENTED_TAG(kTag);
   }
   c->slots[device] = PCISlot{handler, flags & 1, data};
}


// Takes the first free slot from 15 to 18. A slot is free while its handler is
// PCI_EmptySlotConfig. Answers false when all four are taken or there is no chipset.
bool
PCI_AllocSlot(VM *vm, PCIConfigHandler handler, uint32_t flags, void *data)
{
   ChipsetDevice *c = ChipsetOf(vm);
   for (int d = 15; c != nullptr && d <= 18; d++) {
      if (c->slots[d].handler == PCI_EmptySlotConfig) {
         c->slots[d] = PCISlot{handler, flags & 1, data};
         return true;
      }
   }
   return false;
}


void
Chipset_SetIDEConfig(VM *vm, PCIConfigHandler handler, void *data)
{
   ChipsetDevice *c = ChipsetOf(vm);
   if (c != nullptr) {
      c->ideHandler = handler;
      c->ideData = data;
   }
}


void
Chipset_SetRomImage(VM *vm, const uint8_t *image, uint32_t size)
{
   ChipsetDevice *c = ChipsetOf(vm);
   if (c == nullptr) {
      return;
   }
   // An image larger than the ROM area is cut to fit. A shorter one is placed at the bottom of the
   // area.
   uint32_t n = size < (uint32_t)CHIPSET_ROM_SIZE ? size : (uint32_t)CHIPSET_ROM_SIZE;
   memcpy(c->romImage, image, n);
   c->romSize = n;
   // On a restore the guest memory comes from the checkpoint, so the image is kept here but not
   // copied over it.
   bool restoring = vm->checkpoint != nullptr && vm->checkpoint->mode == CPT_MODE_RESTORE;
   if (!restoring) {
      memcpy(vm->guestMemBase + CHIPSET_ROM_BASE, image, n);
   }
}


bool
Chipset_PlaceOptionRom(VM *vm, uint32_t addr, const uint8_t *image, uint32_t size)
{
   ChipsetDevice *c = ChipsetOf(vm);
   const uint32_t first = 0xC8000, end = 0xE0000;
   // The size is compared with the room left up to 0xE0000: 0x4000 bytes at 0xDC000 just fit, and
   // one more is refused.
   if (c == nullptr || addr < first || addr > end || size > end - addr) {
      return false;
   }
   uint32_t off = addr - CHIPSET_ROM_BASE;
   /* The ROM image, the shadow store and what the guest sees now. */
   memcpy(c->romImage + off, image, size);
   // Both stores need the ROM, because ChipsetWritePAM refills guest memory from one or the other
   // when the attributes change.
   memcpy(c->biosShadow + off, image, size);
   MainWritePhysMem(c->vm, addr, size, image);
   return true;
}


// Latches the request even when it is not enabled; it is then posted when the guest enables it and
// opens the gate.
void
Chipset_RaiseResumeSMI(VM *vm)
{
   ChipsetDevice *c = ChipsetOf(vm);
   if (c != nullptr) {
      c->smiRequestReg |= SMI_RESUME;
      ChipsetCheckSMI(c);
   }
}


bool
Chipset_PowerOn(VM *vm)
{
   ChipsetDevice *c = static_cast<ChipsetDevice *>(calloc(1, sizeof *c));
   if (c == nullptr) {
      NOT_IMPLEMENTED_TAG(kTag);
   }
   c->vm = vm;
   // Set early, because PCI_RegisterDevice and the other entry points find the chipset through the
   // VM.
   vm->chipset = c;
   c->physMem = PhysMem_Get();
   c->biosShadow = c->ownShadow;
   c->smramStore = c->ownSmram;
   // The monitor's buffers are used only when both exist, so the shadow and SMRAM stores are never
   // split between the monitor and this device.
   if (vm->vmm != nullptr && vm->vmm->bios != nullptr && vm->vmm->smram != nullptr) {
      c->biosShadow = vm->vmm->bios;
      c->smramStore = vm->vmm->smram;
   }
   c->confAddrReg = 0;
   // The gate bit is clear in this value, so no SMI is posted until the guest opens it.
   c->smiControlReg = SMI_CONTROL_POWER_ON;
   // Must come before any slot is registered: it would wipe earlier entries, and PCI_AllocSlot
   // knows a free slot by this handler.
   for (PCISlot &s : c->slots) {
      s = PCISlot{PCI_EmptySlotConfig, 0, nullptr};
   }
   c->hdr.name = "Chipset";
   c->hdr.powerOff = ChipsetPowerOff;
   c->hdr.checkpoint = ChipsetDeviceCheckpoint;
   Device_Add(vm, &c->hdr);
   if (c->physMem == nullptr) {
      return false;
   }
   if (!Backdoor_Init(vm) || !APM_PowerOn(vm)) {
      return false;
   }
   IOSpace_RegisterPort(vm, CONF_PORT, PCIConfigAddrPort, c, "PCI Bus Interface addr");
   // The three ports between the address and data ports are claimed so that reads of them give all
   // ones.
   for (uint16_t p = CONF_PORT + 1; p < DATA_PORT; p++) {
      IOSpace_RegisterPort(vm, p, PCIConfigIgnorePort, c, "PCI Bus Interface addr");
   }
   IOSpace_RegisterPort(vm, DATA_PORT, PCIConfigDataPort, c, "PCI Bus Interface data");
   for (uint16_t p = DATA_PORT + 1; p < DATA_PORT + 4; p++) {
      IOSpace_RegisterPort(vm, p, PCIConfigDataPartial, c, "PCI Bus Interface data");
   }
   IOSpace_RegisterPort(vm, APM_CONTROL, ChipsetAPMPort, c, "APM Control Port");
   IOSpace_RegisterPort(vm, APM_STATUS, ChipsetAPMPort, c, "APM Status Port");
   PCI_RegisterDevice(vm, 0, 0, ChipsetHostBridgeConfig, PCI_SLOT_DWORD_ONLY, nullptr);
   PCI_RegisterDevice(vm, 0, 7, ChipsetISABridgeConfig, PCI_SLOT_DWORD_ONLY, nullptr);
   MonitorLoop_RegisterHandler(vm, MONCALL_CHIPSET_SMM, ChipsetSMMCall, c);
   MonitorLoop_RegisterHandler(vm, MONCALL_CHIPSET_ROM, ChipsetRomFromImageCall, c);
   // All pages are write-protected and none sends writes to the shadow. This is attribute 0, which
   // matches the zeroed PAM registers, so the first PAM write compares against the true state.
   c->physMem->romRObitmap = 0xFFFF;
   c->physMem->romWObitmap = 0x0000;
   return true;
}


bool
Chipset_Checkpoint(CheckpointState *cs, Device *dev)
{
   ChipsetDevice *c = reinterpret_cast<ChipsetDevice *>(dev);
   // Every mode other than saving counts as restoring here.
   bool restoring = cs->mode != CPT_MODE_SAVE;
   CPT_Item32A(cs, "confAddrReg", -1, -1, &c->confAddrReg);
   // On a restore this condition itself reads the item, and its failure marks an older file. On a
   // save the item is written in the else branch, so it is handled once in each direction.
   if (restoring && !CPT_Item8A(cs, "apmControlReg", -1, -1, &c->apmControlReg)) {
      /* Older files: wider items under older names. */
      uint32_t apm = c->apmControlReg, req = c->smiRequestReg;
      if (CPT_Item32A(cs, "ampcControlReg", -1, -1, &apm)) {
         // With an older APM item present, the gate is opened and the APM request enabled, so that
         // writes to the control port still raise SMIs.
         c->smiControlReg = SMI_CONTROL_POWER_ON | SMI_GATE;
         c->smiEnableReg = SMI_APM_CONTROL;
      }
      CPT_Item32A(cs, "smiRequestReg", -1, -1, &req);
      c->apmControlReg = (uint8_t)apm;
      c->smiRequestReg = (uint16_t)req;
   } else {
      if (!restoring) {
         CPT_Item8A(cs, "apmControlReg", -1, -1, &c->apmControlReg);
      }
      CPT_Item16A(cs, "smiRequestReg", -1, -1, &c->smiRequestReg);
   }
   CPT_Item8A(cs, "smiControlReg", -1, -1, &c->smiControlReg);
   CPT_Item16A(cs, "smiEnableReg", -1, -1, &c->smiEnableReg);
   CPT_Item8A(cs, "apmStatusReg", -1, -1, &c->apmStatusReg);
   CPT_Item32A(cs, "smramControlReg", -1, -1, &c->smramControlReg);
   for (int i = 0; i < 48; i++) {
      CPT_Item32A(cs, "mtxcRegs", i, -1, &c->mtxcRegs[i]);
   }
   // Tells ChipsetUpdateSMRAM which contents guest memory holds after a restore. The item's
   // spelling is part of the file format.
   CPT_Item8A(cs, "sramVisable", -1, -1, &c->sramVisable);

   uint32_t n = ChipsetSizeItem(cs, "biosRomSize", CHIPSET_ROM_SIZE,
                                "CPT: BIOS ROM sizes 0x%x, 0x%x differ\n");
   // The shadow and the ROM image are the same size and share one size item.
   CPT_Block(cs, "biosRomMem", -1, -1, c->biosShadow, n, -1);
   CPT_Block(cs, "romImage", -1, -1, c->romImage, n, -1);
   uint32_t smram = ChipsetSizeItem(cs, "smramSize", CHIPSET_SMRAM_SIZE,
                                    "CPT: SMRAM size 0x%x, 0x%x differ - partial restore\n");
   CPT_Block(cs, "smram", -1, -1, c->smramStore, smram, -1);
   uint32_t bm = ChipsetSizeItem(cs, "biosRomBMSize", 2,
                                 "CPT: BIOS ROM region bitmap sizes 0x%x, 0x%x differ\n");
   CPT_Block(cs, "RomRObitmap", -1, -1, &c->physMem->romRObitmap, bm, -1);
   CPT_Block(cs, "RomWObitmap", -1, -1, &c->physMem->romWObitmap, bm, -1);
   // The covered memory is moved only in SMM. The test reads the vcpu and not this device, so save
   // and restore agree only if the vcpu's state is already in place.
   if (ChipsetInSMM(c->vm)) {
      CPT_Block(cs, "smram_temp", -1, -1, c->smramTemp, smram, -1);
   }
   return true;
}

/*
 * PCIVide.cpp --
 *
 *    The PCI IDE function and its bus master.  The monitor serves the
 *    guest's accesses to the bus-master ports from the "VIDE" block and
 *    returns with call 344 when a command register changes.
 */
#include <cstring>

#include "core/checkpoint/Checkpoint.h"
#include "core/boundary/IOSpace.h"
#include "core/boundary/MonitorLoop.h"
#include "core/boundary/SharedArea.h"
#include "devices/disk/DiskLayer.h"
#include "devices/disk/DiskRequest.h"
#include "devices/disk/PCIVide.h"
#include "devices/platform/Chipset.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Keeps the IDE function's configuration registers and mirrors what the monitor needs of them into
// the shared "VIDE" block. Power-on sets up both and registers the handlers; configuration writes
// then pass through per-register masks and may switch the bus-master ports. A change of a command
// register starts or aborts a transfer in the disk layer, and PCIVide_DMADone later brings the
// result back into the channel's status. The active bit in that status ties the two together, so
// it decides which calls are acted on.
enum {
   REG_ID = 0x00 / 4,
   REG_CMD = 0x04 / 4,
   REG_CLASS = 0x08 / 4,
   REG_MLT = 0x0C / 4,
   REG_BMBASE = 0x20 / 4,
   REG_IDETIM = 0x40 / 4,
   REG_SIDETIM = 0x44 / 4,
   REG_UDMA = 0x48 / 4,
   CMD_IO = 0x0001,
   CMD_BUS_MASTER = 0x0004,
   IDETIM_DECODE = 0x80008000u,
};

// config is indexed by dword, so offset 0x40 is element 16. A null vide marks the function as not
// powered on, which configuration accesses, command calls and completions test first.
struct PCIVideState {
   uint32_t config[PCIVIDE_CONFIG_DWORDS];
   VIDEBlock *vide;
   VM *vm;
};

/* Re-initialised at every power-on. */
PCIVideState gVide;

uint16_t
PCIVideCommand()
{
   return (uint16_t)gVide.config[REG_CMD];
}

// Replaces the low 16 bits only; the upper half of the dword stays as power-on set it.
void
PCIVideSetCommand(uint16_t cmd)
{
   gVide.config[REG_CMD] = (gVide.config[REG_CMD] & 0xFFFF0000u) | cmd;
}

void
PCIVideBusMasterPorts(bool on)
{
   VIDEBlock *v = gVide.vide;
   uint16_t base = v->bmBasePort & 0xFFFE;
   if (on) {
      for (uint32_t i = 0; i < PCIVIDE_BM_PORTS; i++) {
         IOSpace_InsertPort(gVide.vm, (uint16_t)(base + i), v->bmHandlerWord, 0, "IDEBusMaster");
      }
   } else {
      // Removal relies on bmBasePort still being the base the ports were inserted at.
      IOSpace_UnregisterPorts(gVide.vm, base, PCIVIDE_BM_PORTS);
   }
   v->bmPortsEnabled = on ? 1 : 0;
}

/*
 * The bus-master registers are I/O ports of the function: they answer once
 * its I/O space is on with a base programmed, as well as with bus mastering
 * on.  A guest reads their status before it enables bus mastering, and all
 * ones there would read as a simplex controller, which lets only one
 * channel use DMA.
 */
bool
PCIVideBusMasterPortsWanted(uint16_t cmd)
{
   return (cmd & CMD_BUS_MASTER) != 0 || ((cmd & CMD_IO) != 0 && gVide.vide->bmBasePort != 0);
}

void
PCIVideWriteCommand(uint32_t value)
{
   VIDEBlock *v = gVide.vide;
   // Only the two known bits follow the guest: writing 0x0007 over 0 gives 0x0005.
   uint16_t cmd = (uint16_t)((PCIVideCommand() & ~(CMD_IO | CMD_BUS_MASTER)) |
                             (value & (CMD_IO | CMD_BUS_MASTER)));
   v->decodeEnabled = (cmd & CMD_IO) && (gVide.config[REG_IDETIM] & IDETIM_DECODE) ? 1 : 0;
   PCIVideSetCommand(cmd);
   bool on = PCIVideBusMasterPortsWanted(cmd);
   // Ports are touched only on a change, so they are never inserted or removed twice in a row
   // here.
   if (on != (v->bmPortsEnabled != 0)) {
      PCIVideBusMasterPorts(on);
   }
}

void
PCIVideWrite(uint32_t index, uint32_t value)
{
   VIDEBlock *v = gVide.vide;
   switch (index) {
   case REG_CMD:
      PCIVideWriteCommand(value);
      break;
   case REG_MLT:
      // Of this dword only bits 12 to 15 can be written: 0x4500 is stored as 0x4000.
      gVide.config[REG_MLT] = (gVide.config[REG_MLT] & 0xFFFF00FFu) | (value & 0xF000u);
      break;
   case REG_BMBASE:
      // The low four bits are fixed, so a write of 0xFFFFFFFF reads back as 0xFFFFFFF1, and 0xC00C
      // gives base port 0xC000.
      gVide.config[REG_BMBASE] = (value & 0xFFFFFFF0u) | 1;
      /* The ports stay where they are while they are enabled. */
      if (!v->bmPortsEnabled) {
         v->bmBasePort = (uint16_t)(gVide.config[REG_BMBASE] & 0xFFFE);
      }
      break;
   case REG_IDETIM:
      // CMD_IO is bit 0, so the masked command is already the 0 or 1 that the flag needs.
      v->decodeEnabled = (value & IDETIM_DECODE) != 0 ? (uint8_t)(PCIVideCommand() & CMD_IO) : 0;
      gVide.config[REG_IDETIM] = value;
      break;
   case REG_SIDETIM:
      gVide.config[REG_SIDETIM] = value & 0xFF;
      break;
   case REG_UDMA:
      // A write of 0xFFFFFFFF is kept as 0xCCCC000F.
      gVide.config[REG_UDMA] = (value & 0xF) | (((value >> 16) & 0xCCCC) << 16);
      break;
   default:
      break;
   }
}

} // namespace

bool
PCIVide_PowerOn(VM *vm)
{
   VIDEBlock *v = (VIDEBlock *)SharedArea_Alloc("VIDE", VIDE_BLOCK_SIZE);
   if (v == nullptr) {
      Msg_Post(MSG_ERROR, "msg.pciVide.noSharedAreaMem",
               "Cannot allocate memory for shared IDE structure.\n");
      return false;
   }
   // Cleared only after the allocation succeeded; a failed power-on leaves the earlier state
   // alone.
   memset(&gVide, 0, sizeof gVide);
   gVide.vide = v;
   gVide.vm = vm;
   gVide.config[REG_ID] = (uint32_t)PCIVIDE_DEVICE << 16 | PCIVIDE_VENDOR;
   gVide.config[REG_CMD] = 0x0280u << 16;
   gVide.config[REG_CLASS] = 0x01018A01u;
   for (uint32_t ch = 0; ch < VIDE_CHANNELS; ch++) {
      for (uint32_t unit = 0; unit < 2; unit++) {
         // A present drive counts as able to use DMA unless its setting says otherwise. Each unit
         // has its own status bit.
         if (Config_GetBool(FALSE, "ide%u:%u.present", ch, unit) &&
             Config_GetBool(TRUE, "ide%u:%u.dmaCapable", ch, unit)) {
            v->bm[ch].statusReg |= unit == 0 ? BM_STATUS_DMA0 : BM_STATUS_DMA1;
         }
      }
   }
   Chipset_SetIDEConfig(vm, PCIVideConfig, nullptr);
   MonitorLoop_RegisterHandler(vm, MONCALL_PCIVIDE_CMD, PCIVideCmdReg, nullptr);
   return true;
}

uint32_t
PCIVide_ConfigDword(uint32_t index)
{
   return index < PCIVIDE_CONFIG_DWORDS ? gVide.config[index] : 0;
}

void
PCIVideConfig(VM *vm, uint32_t addr, uint32_t size, uint32_t flags, uint32_t *value, void *data)
{
   (void)vm;
   (void)size;
   (void)data;
   // Accesses go by whole dwords: address 0x42 selects element 16, the same as 0x40.
   uint32_t index = (addr >> 2) & 0x3F;
   // Without a block, reads give all ones, as for an empty PCI slot, and writes are dropped.
   if (gVide.vide == nullptr) {
      if (flags & 1) {
         *value = 0xFFFFFFFFu;
      }
      return;
   }
   if (flags & 1) {
      *value = PCIVide_ConfigDword(index);
   } else if (flags & 2) {
      PCIVideWrite(index, *value);
   }
}

uint32_t
PCIVideCmdReg(void *data, uint32_t *block)
{
   (void)data;
   uint32_t ch = block[1];
   if (gVide.vide == nullptr || ch >= VIDE_CHANNELS) {
      return 0;
   }
   VIDEBusMasterChannel *bm = &gVide.vide->bm[ch];
   char label[sizeof bm->diskLabel + 1];
   memcpy(label, bm->diskLabel, sizeof bm->diskLabel);
   // The copy has one byte more than the field, so it is terminated even when the field is not.
   // Such a field has no usable label and counts as unnamed.
   label[sizeof bm->diskLabel] = '\0';
   bool named = memchr(bm->diskLabel, '\0', sizeof bm->diskLabel) != nullptr;
   // Start bit clear: a running transfer is aborted, and an idle channel needs nothing.
   if (!(bm->cmdReg & BM_CMD_START)) {
      if (bm->statusReg & BM_STATUS_ACTIVE) {
         if (named) {
            Disk_AbortDMA(gVide.vm, label);
         }
         bm->statusReg &= (uint8_t)~BM_STATUS_ACTIVE;
      }
      return 0;
   }
   if (bm->statusReg & BM_STATUS_ACTIVE) {
      Warning("PCIVideCmdReg: ALREADY STARTED\n");
      return 0;
   }
   // Marked active before the start, because PCIVide_DMADone ignores a channel that is not. If the
   // start fails, the mark is taken back and the error bit is set.
   bm->statusReg |= BM_STATUS_ACTIVE;
   if (!named ||
       !Disk_StartDMA(gVide.vm, label, bm->prdTableAddr, (bm->cmdReg & BM_CMD_TO_MEMORY) != 0)) {
      bm->statusReg &= (uint8_t)~BM_STATUS_ACTIVE;
      bm->statusReg |= BM_STATUS_ERROR;
   }
   return 0;
}

void
PCIVide_SetDiskID(uint32_t channel, const char *label)
{
   if (gVide.vide == nullptr || channel >= VIDE_CHANNELS) {
      return;
   }
   char *dst = gVide.vide->bm[channel].diskLabel;
   // One byte is held back for the terminator, so a long label is cut. The rest is zeroed, leaving
   // nothing of an older label.
   size_t n = strnlen(label, sizeof gVide.vide->bm[channel].diskLabel - 1);
   memcpy(dst, label, n);
   memset(dst + n, 0, sizeof gVide.vide->bm[channel].diskLabel - n);
}

void
PCIVide_DMADone(uint32_t channel, DiskStatus status, bool endReached)
{
   if (gVide.vide == nullptr || channel >= VIDE_CHANNELS) {
      return;
   }
   VIDEBusMasterChannel *bm = &gVide.vide->bm[channel];
   // The transfer was aborted or never marked active, so its result must not touch the registers.
   if (!(bm->statusReg & BM_STATUS_ACTIVE)) {
      return;
   }
   if (status != DISKSTATUS_SUCCESS) {
      bm->statusReg |= BM_STATUS_ERROR;
      Warning("PCIVide_DMADone: Error\n");
   }
   bm->statusReg |= BM_STATUS_INTR;
   // After an error the channel stays active unless the list's end was reached. A later command
   // with the start bit clear then takes the abort path.
   if (status == DISKSTATUS_SUCCESS || endReached) {
      bm->statusReg &= (uint8_t)~BM_STATUS_ACTIVE;
   }
   bm->cmdReg &= (uint8_t)~BM_CMD_START;
}

bool
PCIVide_Checkpoint(CheckpointState *cs)
{
   VIDEBlock *v = gVide.vide;
   if (v == nullptr || cs == nullptr || cs->dumper == nullptr) {
      return false;
   }
   bool saving = CPT_Saving(cs);
   // For these versions no item is read; decoding is just switched on.
   if (!saving && cs->dumper->header.version <= 3) {
      v->decodeEnabled = 1;
      return true;
   }
   uint32_t *cfg = gVide.config;
   // Locals start from the current registers, so an item that is missing on restore leaves the old
   // value to be written back.
   uint16_t cmd = (uint16_t)cfg[REG_CMD];
   uint8_t mlt = (uint8_t)(cfg[REG_MLT] >> 8);
   uint8_t udmaCtl = (uint8_t)cfg[REG_UDMA];
   uint16_t udmaTim = (uint16_t)(cfg[REG_UDMA] >> 16);
   bool ok = CPT_Item16A(cs, "VIDE_PCICMD", -1, -1, &cmd);
   // The item call stands before "&& ok", so the remaining items are still handled after one has
   // failed.
   ok = CPT_Item8A(cs, "VIDE_MLT", -1, -1, &mlt) && ok;
   ok = CPT_Item32A(cs, "VIDE_BMBASEADDR", -1, -1, &cfg[REG_BMBASE]) && ok;
   ok = CPT_Item32A(cs, "VIDE_IDETIM", -1, -1, &cfg[REG_IDETIM]) && ok;
   ok = CPT_Item32A(cs, "VIDE_SIDETIM", -1, -1, &cfg[REG_SIDETIM]) && ok;
   ok = CPT_Item8A(cs, "VIDE_UDMACTRL", -1, -1, &udmaCtl) && ok;
   ok = CPT_Item16A(cs, "VIDE_UDMATIM", -1, -1, &udmaTim) && ok;
   for (int32_t ch = 0; ch < VIDE_CHANNELS; ch++) {
      VIDEBusMasterChannel *bm = &v->bm[ch];
      // A pending interrupt is folded into the saved status, since intrPending is not among the
      // items here.
      if (saving && (v->ctl[ch].intrPending & 2)) {
         bm->statusReg |= BM_STATUS_INTR;
      }
      ok = CPT_Item32A(cs, "BM prdTableAddr", ch, -1, &bm->prdTableAddr) && ok;
      ok = CPT_Item8A(cs, "BM cmdReg", ch, -1, &bm->cmdReg) && ok;
      ok = CPT_Item8A(cs, "BM statusReg", ch, -1, &bm->statusReg) && ok;
      for (int32_t i = 0; i < (int32_t)sizeof bm->diskLabel; i++) {
         ok = CPT_Item8A(cs, "BM diskID", ch, i, (uint8_t *)&bm->diskLabel[i]) && ok;
      }
   }
   if (!saving) {
      // Restored values go through masks like those for guest writes, so a checkpoint brings in no
      // bits outside them.
      cmd &= CMD_IO | CMD_BUS_MASTER;
      PCIVideSetCommand(cmd);
      cfg[REG_BMBASE] = (cfg[REG_BMBASE] & 0xFFFFFFF0u) | 1;
      cfg[REG_MLT] = (cfg[REG_MLT] & 0xFFFF00FFu) | (uint32_t)(mlt & 0xF0) << 8;
      cfg[REG_UDMA] = (uint32_t)(udmaCtl & 0xF) | (uint32_t)(udmaTim & 0xCCCC) << 16;
      cfg[REG_SIDETIM] &= 0xFF;
      v->decodeEnabled = (cmd & CMD_IO) && (cfg[REG_IDETIM] & IDETIM_DECODE) ? 1 : 0;
      // Must come before the next line, because PCIVideBusMasterPortsWanted reads bmBasePort.
      v->bmBasePort = (uint16_t)(cfg[REG_BMBASE] & 0xFFFE);
      v->bmPortsEnabled = PCIVideBusMasterPortsWanted(cmd) ? 1 : 0;
      return true; // a missing item leaves its field as it was
   }
   return ok;
}

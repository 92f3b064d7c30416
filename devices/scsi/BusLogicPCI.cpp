/*
 * BusLogicPCI.cpp --
 *
 *    The SCSI adapter's PCI function and its option ROM: configuration
 *    registers, the ROM regions, loading, patching and enabling the ROM
 *    at a fixed address or mapping it wherever the guest's BAR points,
 *    and the boot table that backdoor command 28 writes into the ROM the
 *    guest runs.
 */
#include "devices/scsi/BusLogicPCI.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/boundary/Backdoor.h"
#include "core/images/Loader.h"
#include "core/Main.h"
#include "core/boundary/MonitorAction.h"
#include "core/images/MonitorStart.h"
#include "core/boundary/PhysMem.h"
#include "core/boundary/SharedArea.h"
#include "devices/platform/Chipset.h"
#include "devices/scsi/BusLogic.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

const char kTag[] = "F(698)";

enum {
   REG_ID = 0x00 / 4,
   REG_CMD = 0x04 / 4,
   REG_CLASS = 0x08 / 4,
   REG_LATENCY = 0x0C / 4,
   REG_BAR0 = 0x10 / 4,
   REG_BAR1 = 0x14 / 4,
   REG_ROM = 0x30 / 4,
   REG_INTR = 0x3C / 4,
   CMD_IO = 1u << 0,
   CMD_MEMORY = 1u << 1,
   CMD_KEPT = 0x7,
   BAR_IO = 1u << 0,
   ROM_ENABLE = 1u << 0,
   PAGE = 4096,
   PNP_NEXT = 0x06,
   PNP_CHECKSUM = 0x09,
   PNP_PRODUCT = 0x10,
   PNP_TYPE = 0x12,
   PNP_COUNT = 0x13,
   PCIR_LENGTH = 0x10,
};

/*
 * The ROM regions, shared by both adapters.  With a fixed address both
 * names point at the one region there.  Without one (follow), the guest's
 * firmware chooses the ROM BAR's address from its own pool: an adapter
 * takes a region of its own at its first enable and the region is mapped
 * wherever the BAR points while it is enabled.
 */
struct RomRegions {
   uint32_t size;
   uint8_t *region[2];
   uint32_t addr; // the fixed address
   bool follow;
   BusLogicPCI *holder[2]; // follow: the adapter whose ROM the region holds
   uint32_t users;
};

RomRegions gRom;

uint16_t
Get16(const uint8_t *rom, uint32_t at)
{
   return (uint16_t)(rom[at] | rom[at + 1] << 8);
}

void
Put16(uint8_t *rom, uint32_t at, uint32_t v)
{
   rom[at] = (uint8_t)v;
   rom[at + 1] = (uint8_t)(v >> 8);
}

void
Put32(uint8_t *rom, uint32_t at, uint32_t v)
{
   Put16(rom, at, v);
   Put16(rom, at + 2, v >> 16);
}

/* Makes bytes [from, from + n) sum to zero through the byte at sum. */
void
Checksum(uint8_t *rom, uint32_t from, uint32_t n, uint32_t sumAt)
{
   rom[sumAt] = 0;
   uint8_t s = 0;
   for (uint32_t i = 0; i < n; i++) {
      s = (uint8_t)(s + rom[from + i]);
   }
   rom[sumAt] = (uint8_t)(0 - s);
}

uint8_t *
AllocRegion(VM *vm, const char *name, uint32_t size)
{
   if (vm->vmm == nullptr) {
      return (uint8_t *)calloc(1, size); // no monitor start-up: tests
   }
   return Monitor_AllocRegion(vm, size, nullptr, false, name, nullptr);
}

void
FreeRegion(VM *vm, uint8_t *p)
{
   if (p == nullptr) {
      return;
   }
   if (vm->vmm == nullptr) {
      free(p);
   } else {
      Monitor_UnmapRegion(vm, p);
   }
}

uint32_t
FirstPage(uint32_t at)
{
   return at / PAGE;
}

/* In 64 bits: a ROM at the top of the address space ends at 4 GB. */
uint32_t
LastPage(uint32_t at)
{
   return (uint32_t)(((uint64_t)at + gRom.size) / PAGE - 1);
}

/* The guest may have run code from the region's pages at at. */
void
RomWritten(VM *vm, uint32_t at)
{
   MonitorAction_Post(vm, MonitorAction{MACTION_MEM_WRITTEN, at, gRom.size, 0});
}

/* The fixed address: the one region lies there from power-on. */
void
AddRegion(VM *vm)
{
   memset(gRom.region[0], 0xFF, gRom.size);
   PhysMem_AddRange(FirstPage(gRom.addr), LastPage(gRom.addr), 0,
                    (uint32_t)(uintptr_t)gRom.region[0]);
   PhysMem_RangesChanged(vm, FirstPage(gRom.addr), LastPage(gRom.addr));
}

void
SetUpRegions(VM *vm)
{
   int32_t size = Config_GetLong(BUSLOGIC_ROM_DEFAULT_SIZE, "buslogic.opromsize");
   gRom = RomRegions{};
   if (size <= 0) {
      Log("PCI SCSI: SCSI Option ROM disabled!\n");
      return;
   }
   uint32_t s = (uint32_t)size;
   if (s % PAGE != 0) {
      s = (s + PAGE - 1) / PAGE * PAGE;
      Log("PCI SCSI: SCSI Option ROM size must be a multiple of page size, rounding up to %d\n",
          (int)s);
   }
   /* The BAR decodes a power of two. */
   uint32_t p2 = PAGE;
   while (p2 < s && p2 < (1u << 24)) {
      p2 <<= 1;
   }
   s = p2;
   gRom.region[0] = AllocRegion(vm, "BUSLOGIC", s);
   if (gRom.region[0] == nullptr) {
      Log("PCI SCSI: No memory for option ROM; no SCSI BIOS support!\n");
      return;
   }
   gRom.size = s;
   const char *at = Config_GetString(nullptr, "buslogic.opromaddress");
   if (at == nullptr) {
      gRom.follow = true;
      gRom.region[1] = AllocRegion(vm, "BUSLOGIC2", s);
      if (gRom.region[1] == nullptr) {
         NOT_IMPLEMENTED_TAG(kTag);
      }
      memset(gRom.region[0], 0xFF, s);
      memset(gRom.region[1], 0xFF, s);
   } else {
      gRom.addr = (uint32_t)strtoul(at, nullptr, 0) & ~(PAGE - 1u);
      gRom.region[1] = gRom.region[0];
      AddRegion(vm);
   }
}

void
ReleaseRegions(VM *vm)
{
   if (gRom.region[1] != gRom.region[0]) {
      FreeRegion(vm, gRom.region[1]);
   }
   FreeRegion(vm, gRom.region[0]);
   gRom = RomRegions{};
}

/* Follow: the region this adapter holds, else one that no adapter does. */
int
RegionFor(const BusLogicPCI *pci)
{
   for (int i = 0; i < 2; i++) {
      if (gRom.holder[i] == pci) {
         return i;
      }
   }
   for (int i = 0; i < 2; i++) {
      if (gRom.holder[i] == nullptr && gRom.region[i] != nullptr) {
         return i;
      }
   }
   return -1;
}

/* Follow: the pages the region covered show again what lies beneath,
 * normally nothing. */
void
UnmapRom(BusLogicPCI *pci)
{
   if (!pci->romMapped) {
      return;
   }
   PhysMem_RemoveRange(FirstPage(pci->romAt), LastPage(pci->romAt));
   PhysMem_RangesChanged(pci->vm, FirstPage(pci->romAt), LastPage(pci->romAt));
   pci->romMapped = false;
}

/* Follow: maps the adapter's region over the pages at base. */
void
MapRom(BusLogicPCI *pci, uint32_t base)
{
   if (pci->romMapped && pci->romAt == base) {
      return;
   }
   if (pci->romAt != base && pci->romAt != 0) {
      Log("PCI SCSI: Moving OPROM from 0x%x to 0x%x\n", pci->romAt, base);
   }
   UnmapRom(pci);
   pci->romAt = base;
   /* Over RAM or another device's memory the guest would lose that:
    * the ROM then stays out of sight. */
   if (PhysMem_Overlaps(FirstPage(base), LastPage(base))) {
      Warning("PCI SCSI: option ROM at 0x%x would cover other memory; not mapped\n", base);
      return;
   }
   if (!PhysMem_AddRange(FirstPage(base), LastPage(base), 0, (uint32_t)(uintptr_t)pci->loadedRom)) {
      return;
   }
   pci->romMapped = true;
   PhysMem_RangesChanged(pci->vm, FirstPage(base), LastPage(base));
}

void
EnableRom(BusLogicPCI *pci, uint32_t base)
{
   int which = gRom.follow ? RegionFor(pci) : base == gRom.addr ? 0 : -1;
   if (pci->loadedRom == nullptr) {
      Log("PCI SCSI: Loading option ROM at base address 0x%X\n", base);
      if (which < 0 && gRom.follow) {
         Warning("PCI SCSI: no free option ROM region\n");
         return;
      }
      if (which < 0) {
         Msg_Post(MSG_ERROR, "msg.pciScsi.badOpromAddr",
                  "PCI SCSI: Your virtual machine attempted to enable the SCSI\noption ROM at the "
                  "unexpected address 0x%08x.  You need to\nedit your Config File and add the "
                  "line\n\n\tbuslogic.opromaddress = 0x%08x\n\nand then restart your virtual "
                  "machine.\n",
                  base, base);
         MainRequestPowerOff();
         return;
      }
      uint8_t *rom = gRom.region[which];
      uint32_t n = 0;
      memset(rom, 0xFF, gRom.size);
      if (!Loader_LoadSCSIBIOS(pci->vm, rom, gRom.size, &n)) {
         return;
      }
      PCIScsi_PatchImage(rom, gRom.size, (uint16_t)(pci->config[REG_BAR0] & 0xFFF0));
      pci->loadedRom = rom;
      if (gRom.follow) {
         gRom.holder[which] = pci;
      }
      /* The system BIOS copies and runs the option ROMs of display
       * adapters only: this one is put where its scan of the ROM area
       * finds it. */
      if (!Chipset_PlaceOptionRom(pci->vm, BUSLOGIC_LEGACY_ROM_ADDR, rom,
                                  std::min<uint32_t>(rom[SBIOS_BLOCKS] * 512u, gRom.size))) {
         Warning("PCI SCSI: no room for the option ROM at 0x%x\n", BUSLOGIC_LEGACY_ROM_ADDR);
      }
      Backdoor_RegisterCommand(BDOOR_CMD_SCSIBOOTTABLE, PCIScsi_BuildBootTable, pci->adapter);
   }
   pci->loadedRom[SBIOS_SIGNATURE] = 0x55;
   if (gRom.follow) {
      MapRom(pci, base);
   } else {
      RomWritten(pci->vm, gRom.addr);
   }
}

void
DisableRom(BusLogicPCI *pci)
{
   if (pci->loadedRom == nullptr) {
      return;
   }
   pci->loadedRom[SBIOS_SIGNATURE] = 0xFF;
   if (gRom.follow) {
      UnmapRom(pci);
   } else {
      RomWritten(pci->vm, gRom.addr);
   }
}

void
SetPorts(BusLogicPCI *pci, bool on)
{
   BusLogicAdapter *a = pci->adapter;
   if (on && !pci->portsOn) {
      pci->portsAt = (uint16_t)(pci->config[REG_BAR0] & 0xFFF0);
      BusLogic_SetPorts(a, pci->portsAt, true);
      pci->portsOn = 1;
   } else if (!on && pci->portsOn) {
      BusLogic_SetPorts(a, pci->portsAt, false);
      if (a->iobase != 0) {
         BusLogic_SetPorts(a, a->iobase, false);
      }
      pci->portsOn = 0;
   }
}

void
WriteRom(BusLogicPCI *pci, uint32_t value)
{
   if (gRom.size == 0) {
      return;
   }
   uint32_t old = pci->config[REG_ROM];
   pci->config[REG_ROM] = value & (uint32_t)(-(int64_t)gRom.size | ROM_ENABLE);
   if (((old ^ value) & ~ROM_ENABLE) == 0 && (old & ROM_ENABLE) == (value & ROM_ENABLE)) {
      return; // nothing changed
   }
   if (!(pci->config[REG_CMD] & CMD_MEMORY)) {
      return;
   }
   if (!(value & ROM_ENABLE)) {
      DisableRom(pci);
   } else if (value != 0xFFFFFFFFu) {
      EnableRom(pci, pci->config[REG_ROM] & ~ROM_ENABLE);
   }
}

void
WriteConfig(BusLogicPCI *pci, uint32_t reg, uint32_t value)
{
   uint32_t *c = pci->config;
   switch (reg) {
   case REG_CMD: {
      uint32_t was = c[REG_CMD];
      c[REG_CMD] = (c[REG_CMD] & 0xFFFF0000u) | (value & CMD_KEPT);
      if ((was ^ value) & CMD_IO) {
         SetPorts(pci, (value & CMD_IO) != 0);
      }
      /* A ROM enabled in its BAR before memory decoding comes on. */
      if ((value & CMD_MEMORY) && !(was & CMD_MEMORY) && (c[REG_ROM] & ROM_ENABLE) &&
          gRom.size != 0) {
         EnableRom(pci, c[REG_ROM] & ~ROM_ENABLE);
      }
      /* A ROM that follows its BAR is not decoded with memory space off
       * (the guest turns it off while it sizes the BARs). */
      if (!(value & CMD_MEMORY) && (was & CMD_MEMORY) && gRom.follow) {
         UnmapRom(pci);
      }
      break;
   }
   case REG_LATENCY:
      c[REG_LATENCY] = (c[REG_LATENCY] & 0xFFFF00FFu) | (value & 0xF000u);
      break;
   case REG_BAR0:
      c[REG_BAR0] = (value & 0xFFFFFFE0u) | BAR_IO;
      break;
   case REG_BAR1:
      c[REG_BAR1] = value & 0xFFFFFFE0u;
      break;
   case REG_ROM:
      WriteRom(pci, value);
      break;
   case REG_INTR:
      c[REG_INTR] = (c[REG_INTR] & 0xFFFFFF00u) | (value & 0xFF);
      break;
   default:
      break;
   }
}

/* The next boot device's PnP header and product text; false when the
 * ROM has no room for them. */
bool
AddBootEntry(BusLogicAdapter *a, uint8_t *rom, uint32_t limit, uint32_t id, uint32_t count,
             uint32_t *h, uint32_t prev)
{
   SCSIDevice *t = SCSIBus_GetTarget(a->bus, id);
   if (count > 0) {
      if (*h + SBIOS_PNP_SIZE > limit) {
         return false;
      }
      memmove(rom + *h, rom + prev, SBIOS_PNP_SIZE);
      Put16(rom, prev + PNP_NEXT, *h);
      Checksum(rom, prev, SBIOS_PNP_SIZE, prev + PNP_CHECKSUM);
   }
   rom[Get16(rom, SBIOS_BOOT_ORDER) + count] = (uint8_t)id;
   uint32_t c, hd, s;
   t->ops.getGeometry(t, &c, &hd, &s);
   uint32_t mask = 8;
   while (mask <= s) {
      mask <<= 1;
   }
   uint32_t g = Get16(rom, SBIOS_GEOMETRY) + 8 * id;
   Put16(rom, g, s);
   Put16(rom, g + 2, mask - 1);
   Put16(rom, g + 4, hd);
   Put16(rom, g + 6, 0);
   Put32(rom, Get16(rom, SBIOS_TOTALS) + 4 * id, c * hd * s);
   uint32_t text = *h + SBIOS_PNP_SIZE;
   Put16(rom, *h + PNP_PRODUCT, text);
   char name[64];
   int n = snprintf(name, sizeof name, "%.32s (%d:%d)", t->ops.productName(t), (int)a->bus->index,
                    (int)id);
   uint32_t len = (uint32_t)std::min<int>(n, (int)sizeof name - 1) + 1;
   if (text + len > limit) {
      len = text < limit ? limit - text : 0;
   }
   memcpy(rom + text, name, len);
   if (len > 0) {
      rom[text + len - 1] = '\0';
   }
   rom[*h + PNP_TYPE] = t->ops.pnpDeviceType(t);
   rom[*h + PNP_COUNT] = (uint8_t)(count + 1);
   *h = (text + len + 3) & ~3u;
   return true;
}

} // namespace

BusLogicPCI *
BusLogicPCI_Create(VM *vm, BusLogicAdapter *a)
{
   BusLogicPCI *pci = (BusLogicPCI *)calloc(1, sizeof *pci);
   if (pci == nullptr) {
      NOT_IMPLEMENTED_TAG(kTag);
   }
   pci->adapter = a;
   pci->vm = vm;
   if (gRom.users == 0) {
      SetUpRegions(vm);
   }
   gRom.users++; // both adapters share the regions
   uint32_t *c = pci->config;
   c[REG_ID] = (uint32_t)BUSLOGIC_PCI_DEVICE << 16 | BUSLOGIC_PCI_VENDOR;
   c[REG_CMD] = 0x0280u << 16;
   c[REG_CLASS] = 0x01000001u; // class 0x010000, revision 1
   c[REG_BAR0] = BAR_IO;
   c[REG_ROM] = gRom.size != 0 ? (uint32_t) - (int64_t)gRom.size : 0;
   c[REG_INTR] = 0xFF0601FFu; // max latency, min grant 6, pin INTA, no line
   if (!PCI_AllocSlot(vm, BusLogicPCIConfig, PCI_SLOT_DWORD_ONLY, pci)) {
      BusLogicPCI_Destroy(pci);
      return nullptr;
   }
   return pci;
}

void
BusLogicPCI_Destroy(BusLogicPCI *pci)
{
   if (pci == nullptr) {
      return;
   }
   if (pci->romMapped) {
      PhysMem_RemoveRange(FirstPage(pci->romAt), LastPage(pci->romAt));
   }
   for (BusLogicPCI *&h : gRom.holder) {
      if (h == pci) {
         h = nullptr;
      }
   }
   if (gRom.users > 0 && --gRom.users == 0) {
      ReleaseRegions(pci->vm);
   }
   free(pci);
}

uint8_t
BusLogicPCI_IntrLine(const BusLogicPCI *pci)
{
   return (uint8_t)pci->config[REG_INTR];
}

uint8_t *
BusLogicPCI_Region(int which)
{
   return which == 0 || which == 1 ? gRom.region[which] : nullptr;
}

uint32_t
BusLogicPCI_RomSize(void)
{
   return gRom.size;
}

void
BusLogicPCIConfig(VM *vm, uint32_t addr, uint32_t size, uint32_t flags, uint32_t *value, void *data)
{
   BusLogicPCI *pci = (BusLogicPCI *)data;
   if ((addr >> 8) & 7) {
      PCI_EmptySlotConfig(vm, addr, size, flags, value, data);
      return;
   }
   uint32_t reg = (addr & 0xFC) / 4;
   if (flags & PCI_CONFIG_READ) {
      *value = reg < BUSLOGIC_PCI_DWORDS ? pci->config[reg] : 0;
      return;
   }
   WriteConfig(pci, reg, *value);
}

void
PCIScsi_PatchImage(uint8_t *rom, uint32_t romSize, uint16_t ioBase)
{
   uint32_t len = Get16(rom, SBIOS_LENGTH);
   if (len == 0 || len > romSize) {
      len = romSize;
   }
   Put16(rom, SBIOS_LENGTH, 0);
   uint32_t blocks = (len + 511) / 512;
   rom[SBIOS_BLOCKS] = (uint8_t)blocks;
   uint32_t io = Get16(rom, SBIOS_IOBASE);
   if (io != 0 && io + 2 <= len) {
      Put16(rom, io, ioBase);
   }
   Put16(rom, SBIOS_IOBASE, 0);
   uint32_t pcir = Get16(rom, SBIOS_PCI_DATA);
   if (pcir != 0 && pcir + PCIR_LENGTH + 2 <= len) {
      Put16(rom, pcir + PCIR_LENGTH, (Get16(rom, pcir + PCIR_LENGTH) + 511) / 512);
   }
   uint32_t pnp = Get16(rom, SBIOS_PNP_HEADER);
   if (pnp != 0 && pnp + SBIOS_PNP_SIZE <= len) {
      Checksum(rom, pnp, SBIOS_PNP_SIZE, pnp + PNP_CHECKSUM);
   }
   uint32_t end = std::min(blocks * 512, romSize);
   memset(rom + len, 0, end - len);
   Checksum(rom, 0, len, len - 1);
}

uint32_t
PCIScsi_BuildTableAt(BusLogicAdapter *a, uint8_t *rom, uint32_t romSize)
{
   /* Only what the BIOS copied is the ROM: 512-byte blocks of byte 2. */
   uint32_t limit = std::min<uint32_t>(romSize, rom[SBIOS_BLOCKS] * 512u);
   uint32_t order = Get16(rom, SBIOS_BOOT_ORDER), geo = Get16(rom, SBIOS_GEOMETRY);
   uint32_t totals = Get16(rom, SBIOS_TOTALS), first = Get16(rom, SBIOS_PNP_HEADER);
   if (limit < 512 || order + SBIOS_MAX_BOOT > limit || geo + 8 * SCSI_MAX_TARGETS > limit ||
       totals + 4 * SCSI_MAX_TARGETS > limit || first == 0 || first + SBIOS_PNP_SIZE > limit) {
      Warning("PCI SCSI: option ROM without room for its boot table\n");
      return 0x100;
   }
   uint32_t count = 0, h = first, prev = first;
   for (uint32_t id = 0; id < SCSI_MAX_TARGETS && count < SBIOS_MAX_BOOT; id++) {
      SCSIDevice *t = SCSIBus_GetTarget(a->bus, id);
      if (t == nullptr || !t->ops.isBootable(t)) {
         continue;
      }
      uint32_t at = h;
      if (!AddBootEntry(a, rom, limit, id, count, &h, prev)) {
         break;
      }
      prev = at;
      count++;
   }
   if (count == 0) {
      memset(rom + first, 0, SBIOS_PNP_SIZE);
      return 0x100;
   }
   Checksum(rom, prev, SBIOS_PNP_SIZE, prev + PNP_CHECKSUM);
   Checksum(rom, 0, limit, limit - 1);
   return 0x120;
}

uint32_t
PCIScsi_BuildBootTable(void *data, uint32_t *frame)
{
   (void)frame;
   BusLogicAdapter *a = (BusLogicAdapter *)data;
   const uint32_t *segs = SharedArea_GetSegs();
   if (segs == nullptr) {
      return 0x100;
   }
   uint32_t base = (segs[1] & 0xFFFF) * 16;
   uint32_t size = gRom.size != 0 ? gRom.size : (uint32_t)BUSLOGIC_ROM_DEFAULT_SIZE;
   if (!PhysMem_CheckRange(a->vm, base, size)) {
      size = PhysMem_CheckRange(a->vm, base, 512) ? 512 : 0;
      if (size == 0) {
         return 0x100;
      }
   }
   uint32_t answer = PCIScsi_BuildTableAt(a, a->vm->guestMemBase + base, size);
   MonitorAction_Post(a->vm, MonitorAction{MACTION_MEM_WRITTEN, base, size, 0});
   return answer;
}

bool
BusLogicPCI_Checkpoint(CheckpointState *cs, BusLogicPCI *pci)
{
   if (pci == nullptr) {
      return true;
   }
   uint32_t *c = pci->config;
   uint16_t cmd = (uint16_t)c[REG_CMD];
   uint8_t latency = (uint8_t)(c[REG_LATENCY] >> 8), line = (uint8_t)c[REG_INTR];
   bool ok = CPT_Item16A(cs, "pciCmd", -1, -1, &cmd);
   ok = CPT_Item8A(cs, "pciLatencyTimer", -1, -1, &latency) && ok;
   ok = CPT_Item32A(cs, "pciBase10", -1, -1, &c[REG_BAR0]) && ok;
   ok = CPT_Item32A(cs, "pciBase14", -1, -1, &c[REG_BAR1]) && ok;
   ok = CPT_Item8A(cs, "pciIntrLine", -1, -1, &line) && ok;
   ok = CPT_Item32A(cs, "pciRomBaseAddr", -1, -1, &c[REG_ROM]) && ok;
   if (CPT_Restoring(cs)) {
      c[REG_CMD] = (c[REG_CMD] & 0xFFFF0000u) | (cmd & CMD_KEPT);
      c[REG_LATENCY] = (c[REG_LATENCY] & 0xFFFF00FFu) | (uint32_t)(latency & 0xF0) << 8;
      c[REG_INTR] = (c[REG_INTR] & 0xFFFFFF00u) | line;
      c[REG_BAR0] = (c[REG_BAR0] & 0xFFFFFFE0u) | BAR_IO;
      SetPorts(pci, false);
      if (cmd & CMD_IO) {
         SetPorts(pci, true);
      }
      if (c[REG_ROM] != 1 && (c[REG_ROM] & ROM_ENABLE) && (cmd & CMD_MEMORY) && gRom.size != 0) {
         EnableRom(pci, c[REG_ROM] & ~ROM_ENABLE);
      } else if (gRom.follow) {
         UnmapRom(pci);
      }
   }
   return ok;
}

/*
 * VmmMemMap.cpp --
 *
 *    The guest's physical map, rebuilt from "PhysMem" whenever it or a
 *    device window changes: RAM below 640 KB, the device windows (VGA),
 *    the ROM area 0xC0000-0xFFFFF by the attributes of its sixteen 16 KB
 *    pages (write-protected pages read guest memory and drop writes, or
 *    send them to the BIOS shadow store), RAM above 1 MB, the flash window
 *    (writes into the ESCD window go to user level with call 320) and its
 *    alias just below 4 GB where the reset vector lies, and the I/O APIC
 *    page, and the device ROMs that user level puts in "PhysMem" while
 *    the guest runs (a SCSI adapter's option ROM where its BAR points).
 *    Runs of pages with equal attributes share one region.
 */
#include "monitor/vmm/IoApic.h"
#include "monitor/vmm/VmmMachine.h"

namespace {

enum : uint32_t {
   ROM_BASE = 0xC0000,
   ROM_END = 0x100000,
   ROM_PAGE = 0x4000,
   LOW_RAM_END = 0xA0000,
   IOAPIC_PAGE = 0xFEC00,
   APIC_PAGE = 0xFEE00,
   LAST_PAGE = 0xFFFFF, // of the 32-bit physical address space
   CALL_FLASH = 320,
   FLASH_TOP = 0xFFF80000u, // alias of a 512 KB flash just below 4 GB
};

VmmMachine &M = vmmMachine;

uint32_t
MemRead(const uint8_t *p, unsigned size)
{
   uint32_t v = 0;
   for (unsigned k = 0; k < size; k++) {
      v |= (uint32_t)p[k] << (8 * k);
   }
   return v;
}

void
MemWrite(uint8_t *p, unsigned size, uint32_t v)
{
   for (unsigned k = 0; k < size; k++) {
      p[k] = (uint8_t)(v >> (8 * k));
   }
}

/* Writes to shadowed ROM pages land in the BIOS shadow store. */
void
MemShadowWrite(void *, uint32_t addr, unsigned size, uint32_t value)
{
   if (M.biosStore != nullptr && addr >= ROM_BASE && addr + size <= ROM_END) {
      MemWrite(M.biosStore + (addr - ROM_BASE), size, value);
   }
}

uint32_t
MemShadowRead(void *, uint32_t addr, unsigned size)
{
   if (M.ram != nullptr && addr + size <= M.ramSize) {
      return MemRead(M.ram + addr, size);
   }
   return 0xFFFFFFFFu;
}

/* The flash: the byte goes into the image, user level runs the flash
 * command machine on it. */
void
MemFlashWrite(void *, uint32_t addr, unsigned size, uint32_t value)
{
   uint32_t off = addr - M.flashBase;
   if (M.flash == nullptr || off >= M.flashSize || off + size > M.flashSize) {
      return;
   }
   for (unsigned k = 0; k < size; k++) {
      M.flash[off + k] = (uint8_t)(value >> (8 * k));
      uint32_t w[2] = {M.flashBase + off + k, 1};
      VmmRun_PostCall(CALL_FLASH, w, 2, nullptr, nullptr);
   }
   Cpu_RequestStop(&M.cpu);
}

uint32_t
MemIoApicRead(void *, uint32_t addr, unsigned size)
{
   (void)size;
   return IoApic_Read(M.dev.ioapic, (uint32_t *)M.ioapicPage, addr & 0xFFF);
}

void
MemIoApicWrite(void *, uint32_t addr, unsigned size, uint32_t value)
{
   (void)size;
   IoApic_Write(M.dev.ioapic, (uint32_t *)M.ioapicPage, addr & 0xFFF, value);
}

bool
MemMap(uint32_t base, uint32_t size, CpuRegionKind kind, uint8_t *host, const CpuMmioOps *ops)
{
   if (size == 0) {
      return true;
   }
   if (!Cpu_MapRegion(&M.cpu, base, size, kind, host, ops)) {
      vmmHost.log("monitor: the physical map is full\n");
      return false;
   }
   return true;
}

/* Kind of one 16 KB page of the ROM area: 0 RAM, 1 ROM, 2 ROM with
 * writes to the shadow store. */
int
MemRomKind(unsigned page)
{
   uint16_t ro = M.physMem != nullptr ? M.physMem->romRO : 0xFFFF;
   uint16_t wo = M.physMem != nullptr ? M.physMem->romWO : 0;
   if (!(ro & (1u << page))) {
      return 0;
   }
   return (wo & (1u << page)) ? 2 : 1;
}

const VmmMmioWindow *
MemWindowAt(uint32_t base)
{
   for (uint32_t i = 0; i < M.mmioCount; i++) {
      if (M.mmio[i].base == base) {
         return &M.mmio[i];
      }
   }
   return nullptr;
}

/* Ranges of "PhysMem" that are none of RAM, the APICs, the flash or a
 * device window: read-only device memory such as an option ROM behind its
 * expansion-ROM BAR.  Read from the block at every rebuild, since user
 * level adds and removes them as the guest programs the BAR. */
void
MemMapDeviceRoms(void)
{
   const uint32_t room = sizeof M.physMem->ranges / sizeof M.physMem->ranges[0];
   uint32_t n = M.physMem->count < room ? M.physMem->count : room;
   for (uint32_t i = 0; i < n; i++) {
      const VmmMemRange *r = &M.physMem->ranges[i];
      if (r->lastPage < r->firstPage || r->lastPage > LAST_PAGE || r->firstPage == 0 ||
          r->firstPage == IOAPIC_PAGE || r->firstPage == APIC_PAGE) {
         continue;
      }
      uint8_t *host = vmmHost.userPtr(r->userAddr);
      uint32_t base = r->firstPage << 12;
      if (host == nullptr || host == M.flash || MemWindowAt(base) != nullptr) {
         continue;
      }
      MemMap(base, (r->lastPage - r->firstPage + 1) << 12, CPU_REGION_ROM, host, nullptr);
   }
}

} // namespace


/* Finds RAM, the flash and the stores from the shared blocks. */
void
VmmMem_Setup(void)
{
   M.ram = nullptr;
   M.ramSize = 0;
   M.flash = nullptr;
   M.ioapicPage = nullptr;
   if (M.physMem == nullptr) {
      return;
   }
   const uint32_t room = sizeof M.physMem->ranges / sizeof M.physMem->ranges[0];
   uint32_t n = M.physMem->count < room ? M.physMem->count : room;
   for (uint32_t i = 0; i < n; i++) {
      const VmmMemRange *r = &M.physMem->ranges[i];
      uint32_t pages = r->lastPage - r->firstPage + 1;
      uint8_t *host = vmmHost.userPtr(r->userAddr);
      if (r->firstPage == 0) {
         M.ram = host;
         M.ramSize = pages << 12;
      } else if (r->firstPage == IOAPIC_PAGE && pages == 1) {
         M.ioapicPage = host;
      } else if (r->firstPage == APIC_PAGE && pages == 1) {
         /* No local APIC: the guest processor reports none. */
      } else if (pages == 128 && M.flash == nullptr) {
         M.flash = host;
         M.flashBase = r->firstPage << 12;
         M.flashSize = pages << 12;
      }
   }
   uint32_t *fifth = reinterpret_cast<uint32_t *>(M.crossPage - 0x3000);
   M.biosStore = nullptr;
   if (M.crossPage != nullptr && fifth[0] == 0x534F4942u) {
      M.biosStore = vmmHost.userPtr(fifth[1]);
   }
}


void
VmmMem_Rebuild(void)
{
   Cpu_ClearMap(&M.cpu);
   M.mapDirty = false;
   if (M.ram == nullptr) {
      return;
   }
   uint32_t lowEnd = M.ramSize < LOW_RAM_END ? M.ramSize : LOW_RAM_END;
   MemMap(0, lowEnd, CPU_REGION_RAM, M.ram, nullptr);
   for (uint32_t i = 0; i < M.mmioCount; i++) {
      const VmmMmioWindow &w = M.mmio[i];
      if (w.host == nullptr) {
         MemMap(w.base, w.size, CPU_REGION_MMIO, nullptr, &w.ops);
      } else if (w.ops.write != nullptr) {
         /* Device memory whose writes the device watches: reads stay fast. */
         MemMap(w.base, w.size, CPU_REGION_ROM, w.host, &w.ops);
      } else {
         MemMap(w.base, w.size, CPU_REGION_RAM, w.host, nullptr);
      }
   }
   if (M.ramSize >= ROM_END) {
      static const CpuMmioOps shadow = {nullptr, MemShadowRead, MemShadowWrite};
      unsigned p = 0;
      while (p < 16) {
         int kind = MemRomKind(p);
         unsigned q = p + 1;
         while (q < 16 && MemRomKind(q) == kind) {
            q++;
         }
         uint32_t base = ROM_BASE + p * ROM_PAGE, size = (q - p) * ROM_PAGE;
         if (MemWindowAt(base) == nullptr) {
            MemMap(base, size, kind == 0 ? CPU_REGION_RAM : CPU_REGION_ROM, M.ram + base,
                   kind == 2 ? &shadow : nullptr);
         }
         p = q;
      }
      MemMap(ROM_END, M.ramSize - ROM_END, CPU_REGION_RAM, M.ram + ROM_END, nullptr);
   }
   if (M.flash != nullptr) {
      static const CpuMmioOps flashOps = {nullptr, nullptr, MemFlashWrite};
      MemMap(M.flashBase, M.flashSize, CPU_REGION_ROM, M.flash, &flashOps);
      if (M.flashBase != FLASH_TOP && M.flashSize == 0x80000) {
         MemMap(FLASH_TOP, M.flashSize, CPU_REGION_ROM, M.flash, nullptr);
      }
   }
   if (M.ioapicPage != nullptr && M.dev.ioapic != nullptr) {
      static const CpuMmioOps ioapicOps = {nullptr, MemIoApicRead, MemIoApicWrite};
      MemMap(IOAPIC_PAGE << 12, 0x1000, CPU_REGION_MMIO, nullptr, &ioapicOps);
   }
   if (M.physMem != nullptr) {
      MemMapDeviceRoms();
   }
}

/*
 * Keeps the unit's port ranges, action handlers and posted calls in plain containers, so that a
 * test decides when work moves between the unit and user level. The callbacks in kHost get no
 * fixture pointer and go through the static self, which SetUp therefore sets before it attaches
 * the unit. A guest access runs from PortIn or PortOut through FindRange to the registered
 * handler; a call posted there waits in pending until Pump answers it. Both sides work on one
 * "VIDE" block, while disk data passes through the fixture's buffers and guestMem.
 */
#include "IdeFixture.h"

#include <cstring>

#include "core/boundary/SharedArea.h"
#include "devices/disk/DiskRequest.h"
#include "devices/disk/PCIVide.h"
#include "monitor/vmm/VmmIde.h"

IdeTest *IdeTest::self;
std::vector<uint8_t> IdeTest::cdData;
bool IdeTest::cdNoMedium;
std::vector<uint8_t> IdeTest::lastPacket;

namespace {

// Base of the made-up user addresses that stand for the transfer buffers: channel c's buffer
// starts at BUFFER_TOKEN + c * 0x10000. SetUp stores these in sharedBuf and HostUserPtr turns them
// back into pointers.
enum : uint32_t { BUFFER_TOKEN = 0x40000000u };

struct Range {
   uint16_t first, count;
   VmmIoIn in;
   VmmIoOut out;
   void *ctx;
};
std::vector<Range> gRanges;

struct ActionFn {
   VmmActionFn fn;
   void *ctx;
};
std::map<uint32_t, ActionFn> gActions;

void *
HostBlock(const char *name)
{
   return strcmp(name, "VIDE") == 0 ? SharedArea_Alloc("VIDE", VIDE_BLOCK_SIZE) : nullptr;
}

uint8_t *
HostUserPtr(uint32_t addr)
{
   // For 0x40010200 this gives channel 1 and offset 0x200. An address below the token wraps around
   // in the unsigned subtraction, so the test below compares addr itself as well.
   uint32_t ch = (addr - BUFFER_TOKEN) / 0x10000;
   uint32_t off = (addr - BUFFER_TOKEN) % 0x10000;
   if (addr < BUFFER_TOKEN || ch > 1 || off >= VIDE_TRANSFER_BUFFER) {
      return nullptr;
   }
   return IdeTest::self->buffers[ch].data() + off;
}

void
HostReadPhys(uint32_t addr, void *buf, uint32_t len)
{
   memcpy(buf, IdeTest::self->guestMem.data() + addr, len);
}

void
HostWritePhys(uint32_t addr, const void *buf, uint32_t len)
{
   memcpy(IdeTest::self->guestMem.data() + addr, buf, len);
}

uint8_t *
HostRamPtr(uint32_t addr, uint32_t)
{
   return IdeTest::self->guestMem.data() + addr;
}

void
HostInvalidate(uint32_t addr, uint32_t len)
{
   IdeTest::self->invalidated.push_back({addr, len});
}

uint64_t
HostTsc(void)
{
   return 0;
}
uint32_t
HostMhz(void)
{
   return HARNESS_MHZ;
}

void
HostSetLine(unsigned line, bool level)
{
   IdeTest *t = IdeTest::self;
   // Counts rising edges: setting a line that is already high adds nothing, so a test can tell one
   // interrupt from several.
   if (level && !t->lines[line]) {
      t->raises[line]++;
   }
   t->lines[line] = level;
}

bool
HostRegisterPorts(uint16_t first, uint16_t count, VmmIoIn in, VmmIoOut out, void *ctx)
{
   gRanges.push_back({first, count, in, out, ctx});
   return true;
}

void
HostUnregisterPorts(uint16_t first, uint16_t count)
{
   for (size_t i = 0; i < gRanges.size(); i++) {
      // Both the start and the length must match; a request for part of a range removes nothing.
      if (gRanges[i].first == first && gRanges[i].count == count) {
         gRanges.erase(gRanges.begin() + (long)i);
         return;
      }
   }
}

bool
HostMapMmio(uint32_t, uint32_t, const CpuMmioOps *)
{
   return false;
}

bool
HostRegisterAction(uint32_t code, VmmActionFn fn, void *ctx)
{
   gActions[code] = {fn, ctx};
   return true;
}

bool
HostPostCall(uint32_t call, const uint32_t *words, unsigned nwords, VmmCallDone done, void *ctx)
{
   // The words are copied because the call runs later, from Pump, when the caller's array may be
   // gone. Until then a test can look at the unit with its request still outstanding.
   PostedCall c{call, std::vector<uint32_t>(words, words + nwords), done, ctx};
   IdeTest::self->pending.push_back(c);
   IdeTest::self->callLog.push_back(call);
   return true;
}

void
HostStop(void)
{}
void
HostLog(const char *)
{}

// The initialisers are positional, so their order has to follow the fields of VmmHost.
const VmmHost kHost = {
   nullptr,           HostBlock,
   HostUserPtr,       HostReadPhys,
   HostWritePhys,     HostRamPtr,
   HostInvalidate,    HostTsc,
   HostMhz,           HostSetLine,
   HostRegisterPorts, HostUnregisterPorts,
   HostMapMmio,       HostRegisterAction,
   HostPostCall,      HostStop,
   HostLog,           nullptr,
   nullptr,           nullptr,
};

const Range *
FindRange(uint16_t port)
{
   for (const Range &r : gRanges) {
      // The sum is computed as int, so a range that ends at port 0xFFFF does not wrap to 0.
      if (port >= r.first && port < r.first + r.count) {
         return &r;
      }
   }
   return nullptr;
}

DiskStatus
CdRead(Disk *, uint32_t first, uint32_t count, void *buf)
{
   if (IdeTest::cdNoMedium) {
      return DISKSTATUS_NO_MEDIUM;
   }
   memcpy(buf, IdeTest::cdData.data() + (size_t)first * 2048, (size_t)count * 2048);
   return DISKSTATUS_SUCCESS;
}

/* The packet operation of the CD-ROM disk: TEST UNIT READY and a
 * 20-byte answer to MODE SENSE(10); everything else is unknown. */
DiskStatus
CdPacket(Disk *, void *words, void *result, void *buf)
{
   // The 12 packet bytes start at byte 24 of the call's words. In the result, bytes 0 and 1 reach
   // the guest as sense key and additional sense code (2 and 0x3A without a medium, 5 and 0x20 for
   // an unknown packet), and byte 4 is the length of the data put into buf.
   const uint8_t *p = (const uint8_t *)words + 24;
   IdeTest::lastPacket.assign(p, p + 12);
   uint8_t *r = (uint8_t *)result;
   switch (p[0]) {
   case 0x00:
      if (IdeTest::cdNoMedium) {
         r[0] = 2;
         r[1] = 0x3A;
      }
      return 0;
   case 0x5A:
      for (int i = 0; i < 20; i++) {
         ((uint8_t *)buf)[i] = (uint8_t)(0x60 + i);
      }
      r[4] = 20;
      return 1;
   default:
      r[0] = 5;
      r[1] = 0x20;
      return 1;
   }
}

} // namespace

DiskDevice *
IdeTest::AddDrive(const char *label, uint32_t channel, Disk *disk)
{
   DiskDevice *d = new DiskDevice{};
   d->hdr.vm = vm;
   strcpy(d->label, label);
   // The drive, its shared part and the staging memory belong to the fixture; TearDown releases
   // them after taking the drive off the list.
   d->shared = new DiskShared{};
   d->shared->disk = disk;
   d->shared->channel = channel;
   d->shared->geo = disk->geo;
   d->shared->readOnlyMedium = disk->readOnlyMedium;
   d->shared->tryCoalesce = 1;
   d->shared->staging = (uint8_t *)malloc(DISK_STAGING_SIZE);
   Disk_AddDrive(d);
   return d;
}

void
IdeTest::SetUp()
{
   DeviceTest::SetUp();
   self = this;
   gRanges.clear();
   gActions.clear();
   cdNoMedium = false;
   cdData = Pattern((size_t)CD_BLOCKS * 2048, 77);
   DiskRequest_Reset();
   ASSERT_TRUE(PCIVide_PowerOn(vm));
   Disk_RegisterCalls(vm);
   vide = (VIDEBlock *)SharedArea_Alloc("VIDE", VIDE_BLOCK_SIZE);
   for (uint32_t c = 0; c < 2; c++) {
      buffers[c].assign(VIDE_TRANSFER_BUFFER, 0);
      Disk_SetTransferBuffer(c, buffers[c].data());
      // The unit sees a token here while user level got the real pointer in the line above; both
      // lead to the same bytes.
      vide->ctl[c].sharedBuf = BUFFER_TOKEN + c * 0x10000;
   }
   hd = MemDisk_New(HD_SECTORS, 5);
   // 2 cylinders of 16 heads and 63 sectors make 2016 sectors, the same as HD_SECTORS.
   hd->disk->geo = {2, 16, 63};
   hdDrive = AddDrive("IDE0:0", 0, hd->disk);
   cd = Disk_Alloc("cd", 2048);
   cd->numSectors = CD_BLOCKS;
   cd->readOnlyMedium = 1;
   cd->isCdrom = 1;
   cd->read = CdRead;
   cd->idePacket = CdPacket;
   cdDrive = AddDrive("IDE1:0", 1, cd);
   ASSERT_TRUE(VmmIde_Attach(&kHost));
   VmmIde_Reset();
   Pump();
   EnablePci();
   // Throws away what the configuration writes may have posted, so a test starts with no old
   // actions.
   TakeActions();
}

void
IdeTest::Reattach()
{
   // The attach below registers ports and actions again, and leftovers would be found first by
   // FindRange. VmmIde_Reset is not called here: what becomes of the registers is up to the attach
   // and the contents of the block.
   gRanges.clear();
   gActions.clear();
   ASSERT_TRUE(VmmIde_Attach(&kHost));
   Pump();
}

void
IdeTest::TearDown()
{
   while (DiskDevice *d = Disk_FirstDrive()) {
      Disk_RemoveDrive(d);
      FreeShared(d->shared);
      delete d->shared;
      delete d;
   }
   DiskRequest_Reset();
   MemDisk_Free(hd);
   Disk_Free(cd);
   gRanges.clear();
   gActions.clear();
   DeviceTest::TearDown();
   // Cleared last, so that a callback during the base class's teardown still finds the fixture.
   self = nullptr;
}

void
IdeTest::Pump()
{
   for (int rounds = 0; rounds < 1000; rounds++) {
      bool busy = false;
      while (!pending.empty()) {
         busy = true;
         // The call is copied and removed before it runs, since its done function may post the
         // next one to the same queue.
         PostedCall c = pending.front();
         pending.pop_front();
         MonitorCall((int)c.call, c.words);
         if (c.done != nullptr) {
            c.done(c.ctx, vm->callBlock);
         }
      }
      for (const MonitorAction &a : TakeActions()) {
         // An action without a registered handler is dropped and does not count as work; otherwise
         // it would only cost another round.
         auto it = gActions.find(a.code);
         if (it != gActions.end()) {
            busy = true;
            uint32_t args[3] = {a.arg1, a.arg2, a.arg3};
            it->second.fn(it->second.ctx, a.code, args);
         }
      }
      if (!busy) {
         return;
      }
   }
   // Reached after 1000 rounds that each found work, so an endless exchange fails the test and
   // does not hang it.
   ADD_FAILURE() << "the unit and user level keep calling each other";
}

uint32_t
IdeTest::PortIn(uint16_t port, unsigned size)
{
   const Range *r = FindRange(port);
   if (r == nullptr) {
      // An unserved port reads as all ones in 32 bits, whatever the access size.
      return 0xFFFFFFFFu;
   }
   bool retry = false;
   uint32_t v = r->in(r->ctx, port, size, &retry);
   EXPECT_FALSE(retry);
   // Size 4 is kept apart because shifting a 32-bit value by 32 is undefined. The other sizes are
   // masked: 0xFF for 1, 0xFFFF for 2.
   return size == 4 ? v : v & ((1u << (8 * size)) - 1);
}

void
IdeTest::PortOut(uint16_t port, uint32_t value, unsigned size)
{
   const Range *r = FindRange(port);
   if (r == nullptr) {
      return;
   }
   bool retry = false;
   r->out(r->ctx, port, size, value, &retry);
   EXPECT_FALSE(retry);
}

bool
IdeTest::Served(uint16_t port)
{
   return FindRange(port) != nullptr;
}

void
IdeTest::EnablePci()
{
   // Offset 0x20 is the fifth base address register, and bit 0 marks it as I/O space. The command
   // register at 0x04 is written last, when the base is already in place.
   uint32_t v = BM_BASE | 1;
   PCIVideConfig(vm, 0x20, 4, 2, &v, nullptr);
   v = 0x80008000u;
   PCIVideConfig(vm, 0x40, 4, 2, &v, nullptr);
   v = 0x0005; // I/O space and bus master
   PCIVideConfig(vm, 0x04, 4, 2, &v, nullptr);
}

std::vector<uint8_t>
IdeTest::ReadData(uint16_t base, size_t bytes, unsigned size)
{
   std::vector<uint8_t> out;
   for (size_t i = 0; i < bytes; i += size) {
      uint32_t v = PortIn(base, size);
      // The lowest byte of an access comes first in the sector. The byte count should be a
      // multiple of size, as the loop does whole accesses.
      for (unsigned b = 0; b < size; b++) {
         out.push_back((uint8_t)(v >> (8 * b)));
      }
   }
   return out;
}

void
IdeTest::WriteData(uint16_t base, const uint8_t *data, size_t bytes, unsigned size)
{
   // Here too bytes must be a multiple of size, or the last access would take bytes from behind
   // data.
   for (size_t i = 0; i < bytes; i += size) {
      uint32_t v = 0;
      for (unsigned b = 0; b < size; b++) {
         v |= (uint32_t)data[i + b] << (8 * b);
      }
      PortOut(base, v, size);
   }
}

void
IdeTest::SetLba28(uint16_t base, unsigned drive, uint32_t lba, uint8_t count)
{
   // 0xE0 has the LBA bit set, bit 4 picks the drive and the low four bits are LBA bits 24 to 27.
   // The drive is chosen before the other registers are filled.
   PortOut(base + 6, 0xE0 | drive << 4 | (lba >> 24 & 0xF));
   PortOut(base + 2, count);
   PortOut(base + 3, lba & 0xFF);
   PortOut(base + 4, lba >> 8 & 0xFF);
   PortOut(base + 5, lba >> 16 & 0xFF);
}

void
IdeTest::SetLba48(uint16_t base, unsigned drive, uint64_t lba, uint16_t count)
{
   PortOut(base + 6, 0x40 | drive << 4);
   // Each register takes two writes, the high byte first, because the second write pushes the
   // first into the previous-byte half. LBA 1900 (0x76C) with count 116 writes zeros in the first
   // pass, then 0x74, 0x6C, 0x07 and 0x00.
   PortOut(base + 2, count >> 8);
   PortOut(base + 3, (uint32_t)(lba >> 24) & 0xFF);
   PortOut(base + 4, (uint32_t)(lba >> 32) & 0xFF);
   PortOut(base + 5, (uint32_t)(lba >> 40) & 0xFF);
   PortOut(base + 2, count & 0xFF);
   PortOut(base + 3, (uint32_t)lba & 0xFF);
   PortOut(base + 4, (uint32_t)(lba >> 8) & 0xFF);
   PortOut(base + 5, (uint32_t)(lba >> 16) & 0xFF);
}

void
IdeTest::Packet(const std::vector<uint8_t> &packet, uint16_t limit, uint8_t features)
{
   PortOut(SEC + 6, 0xA0);
   PortOut(SEC + 1, features);
   PortOut(SEC + 4, limit & 0xFF);
   PortOut(SEC + 5, limit >> 8);
   PortOut(SEC + 7, 0xA0);
   std::vector<uint8_t> p = packet;
   // Short packets are filled up with zeros, since the drive waits for 12 bytes, sent here as six
   // words. Pump runs after the last word, when the packet is complete.
   p.resize(12, 0);
   WriteData(SEC, p.data(), 12, 2);
   Pump();
}

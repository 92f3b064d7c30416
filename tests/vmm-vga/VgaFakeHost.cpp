// The stand-in run loop of the VGA adapter tests.
#include "VgaFakeHost.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "monitor/cpu/Cpu.h"

// Stands in for the run loop around the VGA adapter, so tests can drive the adapter without a
// monitor. The constructor fills a host table with callbacks; attaching hands that table to the
// adapter, whose port and MMIO registrations are recorded here. Register and memory helpers then
// look up those recorded handlers and call them directly. The callbacks have no fixture argument,
// so they reach it through the static current pointer, which means one fixture at a time. An
// option ROM image can also be run on an emulated CPU wired to the same handlers.
VgaFake *VgaFake::current;

// The rows are consumed in order by ProgramMode, whose loops fix their lengths: one misc byte,
// then 5, 25, 21 and 9 values.
const VgaModeRegs kVgaMode03 = {
   0x67,
   {0x03, 0x00, 0x03, 0x00, 0x02},
   {0x5F, 0x4F, 0x50, 0x82, 0x55, 0x81, 0xBF, 0x1F, 0x00, 0x4F, 0x0D, 0x0E, 0x00,
    0x00, 0x00, 0x00, 0x9C, 0x8E, 0x8F, 0x28, 0x1F, 0x96, 0xB9, 0xA3, 0xFF},
   {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3A,
    0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x0C, 0x00, 0x0F, 0x08, 0x00},
   {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x00, 0xFF},
};

const VgaModeRegs kVgaMode12 = {
   0xE3,
   {0x03, 0x01, 0x0F, 0x00, 0x06},
   {0x5F, 0x4F, 0x50, 0x82, 0x54, 0x80, 0x0B, 0x3E, 0x00, 0x40, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0xEA, 0x8C, 0xDF, 0x28, 0x00, 0xE7, 0x04, 0xE3, 0xFF},
   {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3A,
    0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x01, 0x00, 0x0F, 0x00, 0x00},
   {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x0F, 0xFF},
};

const VgaModeRegs kVgaMode13 = {
   0x63,
   {0x03, 0x01, 0x0F, 0x00, 0x0E},
   {0x5F, 0x4F, 0x50, 0x82, 0x54, 0x80, 0xBF, 0x1F, 0x00, 0x41, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x9C, 0x8E, 0x8F, 0x28, 0x40, 0x96, 0xB9, 0xA3, 0xFF},
   {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
    0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x41, 0x00, 0x0F, 0x00, 0x00},
   {0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x05, 0x0F, 0xFF},
};

const VgaModeRegs kVgaMode0D = {
   0x63,
   {0x03, 0x09, 0x0F, 0x00, 0x06},
   {0x2D, 0x27, 0x28, 0x90, 0x2B, 0x80, 0xBF, 0x1F, 0x00, 0xC0, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x9C, 0x8E, 0x8F, 0x14, 0x00, 0x96, 0xB9, 0xE3, 0xFF},
   {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x10, 0x11, 0x12,
    0x13, 0x14, 0x15, 0x16, 0x17, 0x01, 0x00, 0x0F, 0x00, 0x00},
   {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x0F, 0xFF},
};

namespace {

void *
FakeBlock(const char *name)
{
   VgaFake *f = VgaFake::current;
   if (f->blockMissing || strcmp(name, "VGA") != 0)
      return nullptr;
   return &f->block;
}

uint8_t *
FakeUserPtr(uint32_t addr)
{
   VgaFake *f = VgaFake::current;
   // The lower bound is tested first so that the subtraction cannot wrap; the token itself maps to
   // offset 0 of mem.
   if (addr >= VgaFake::kMemoryToken && addr - VgaFake::kMemoryToken < f->mem.size())
      return f->mem.data() + (addr - VgaFake::kMemoryToken);
   return nullptr;
}

// Keeps the handlers for FindPort to search; setting refusePorts makes registration fail without
// recording anything.
bool
FakeRegisterPorts(uint16_t first, uint16_t count, VmmIoIn in, VmmIoOut out, void *ctx)
{
   VgaFake *f = VgaFake::current;
   if (f->refusePorts)
      return false;
   f->ports.push_back({first, count, in, out, ctx});
   return true;
}

void
FakeUnregisterPorts(uint16_t first, uint16_t count)
{
   VgaFake *f = VgaFake::current;
   for (size_t i = 0; i < f->ports.size(); i++) {
      // Both the start and the count must match a recorded range; part of a range is not removed,
      // and an unmatched request is ignored.
      if (f->ports[i].first == first && f->ports[i].count == count) {
         f->ports.erase(f->ports.begin() + (long)i);
         return;
      }
   }
}

bool
FakeMapMmio(uint32_t base, uint32_t size, const CpuMmioOps *ops)
{
   VgaFake *f = VgaFake::current;
   EXPECT_EQ(size, 0x20000u);
   f->mmioBases.push_back(base);
   // The operations are copied, so a later mapping replaces the earlier handlers, while mmioBases
   // keeps each base in order.
   f->mmio = *ops;
   return true;
}

// Nothing is completed here: the callback and its context are queued for the test to use, and the
// call's arguments are dropped.
bool
FakePostCall(uint32_t call, const uint32_t *, unsigned, VmmCallDone done, void *ctx)
{
   VgaFake::current->calls.push_back({call, done, ctx});
   return true;
}

void
FakeStop(void)
{
   VgaFake::current->stops++;
}
void
FakeLog(const char *)
{}

const VgaFake::PortRange *
FindPort(uint16_t port)
{
   for (const auto &r : VgaFake::current->ports)
      if ((uint32_t)(port - r.first) < r.count)
         return &r;
   return nullptr;
}

} // namespace

// The adapter sees its memory as the address kMemoryToken, which FakeUserPtr turns into a pointer
// into these 256 KB.
VgaFake::VgaFake() : mem(0x40000, 0)
{
   current = this;
   block.memory = kMemoryToken;
   host.block = FakeBlock;
   host.userPtr = FakeUserPtr;
   host.registerPorts = FakeRegisterPorts;
   host.unregisterPorts = FakeUnregisterPorts;
   host.mapMmio = FakeMapMmio;
   host.postCall = FakePostCall;
   host.stop = FakeStop;
   host.log = FakeLog;
}

VgaFake::~VgaFake()
{
   // Later tests start from an adapter that is attached to nothing.
   VmmVga_Attach(nullptr);
   // Cleared only after the detach, because a host callback made during it would dereference
   // current.
   current = nullptr;
}

bool
VgaFake::Attach()
{
   return VmmVga_Attach(&host);
}

// An unregistered port fails the test but still returns all ones, so the test can run on; a
// handler asking for a retry is also a failure, as nothing here would repeat the access.
uint32_t
VgaFake::InW(uint16_t port, unsigned size)
{
   const PortRange *r = FindPort(port);
   EXPECT_NE(r, nullptr) << "port 0x" << std::hex << port << " not registered";
   if (r == nullptr)
      return 0xFFFFFFFFu;
   bool retry = false;
   uint32_t v = r->in(r->ctx, port, size, &retry);
   EXPECT_FALSE(retry);
   return v;
}

void
VgaFake::OutW(uint16_t port, unsigned size, uint32_t v)
{
   const PortRange *r = FindPort(port);
   EXPECT_NE(r, nullptr) << "port 0x" << std::hex << port << " not registered";
   if (r == nullptr)
      return;
   bool retry = false;
   r->out(r->ctx, port, size, v, &retry);
   EXPECT_FALSE(retry);
}

uint8_t
VgaFake::In(uint16_t port)
{
   return (uint8_t)InW(port, 1);
}
void
VgaFake::Out(uint16_t port, uint8_t v)
{
   OutW(port, 1, v);
}

uint32_t
VgaFake::ReadN(uint32_t addr, unsigned size)
{
   EXPECT_NE(mmio.read, nullptr);
   return mmio.read != nullptr ? mmio.read(mmio.ctx, addr, size) : 0xFFFFFFFFu;
}

void
VgaFake::WriteN(uint32_t addr, unsigned size, uint32_t v)
{
   EXPECT_NE(mmio.write, nullptr);
   if (mmio.write != nullptr)
      mmio.write(mmio.ctx, addr, size, v);
}

void
VgaFake::ProgramMode(const VgaModeRegs &m)
{
   Out(0x3C2, m.misc);
   for (uint8_t i = 0; i < 5; i++)
      SetSeq(i, i == 0 ? 0x01 : m.seq[i]); // held in reset
   // Releases the sequencer from reset once its other registers hold the new mode.
   SetSeq(0, m.seq[0]);
   SetCrtc(0x11, 0x00); // registers 0-7 writable
   for (uint8_t i = 0; i < 25; i++)
      SetCrtc(i, m.crtc[i]);
   // Reading the status port resets the attribute controller's flip-flop, so the next write to
   // 0x3C0 is taken as an index and the one after it as data.
   In(0x3DA);
   for (uint8_t i = 0; i < 21; i++) {
      Out(0x3C0, i);
      Out(0x3C0, m.at[i]);
   }
   // Bit 5 of the index gives the palette back to the display; without it the screen stays blank.
   // This lone index write leaves the flip-flop expecting data.
   Out(0x3C0, 0x20);
   for (uint8_t i = 0; i < 9; i++)
      SetGr(i, m.gr[i]);
}

void
VgaFake::ClearChanges()
{
   // Leaves an inverted, and so empty, box: at 640 by 480 it becomes 640, 480, 0, 0.
   block.changedBox[0] = (int32_t)block.width;
   block.changedBox[1] = (int32_t)block.height;
   block.changedBox[2] = 0;
   block.changedBox[3] = 0;
   block.changeCount = 0;
   block.changedThisTick = 0;
   block.modeChanged = 0;
   block.fontChanged = 0;
   block.colormapChanged = 0;
}

namespace {

// The option ROM's machine: low memory, the adapter, the ROM and memory above it.
struct RomMachine {
   std::unique_ptr<Cpu> cpu{new Cpu};
   std::vector<uint8_t> low = std::vector<uint8_t>(0xA0000, 0);
   std::vector<uint8_t> rom;
   std::vector<uint8_t> high = std::vector<uint8_t>(0x100000 - 0xD0000, 0);

   static bool
   Vga(uint16_t port)
   {
      // Only these ports reach the adapter; elsewhere reads give all ones and writes are dropped,
      // so the ROM can probe other hardware without failing the test.
      return (port >= 0x3B0 && port < 0x3E0) || port == 0x46E8;
   }
   static uint32_t
   In(void *, uint16_t port, unsigned size, bool *)
   {
      if (Vga(port))
         return VgaFake::current->InW(port, size);
      // Size 4 is handled apart because shifting a 32-bit value by 32 is undefined; sizes 1 and 2
      // give 0xFF and 0xFFFF.
      return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
   }
   static void
   Out(void *, uint16_t port, unsigned size, uint32_t v, bool *)
   {
      if (Vga(port))
         VgaFake::current->OutW(port, size, v);
   }
   static uint8_t
   Ack(void *)
   {
      return 0x08;
   }
};

} // namespace

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t>
VgaFake::ReadFile(const char *path)
{
   std::vector<uint8_t> out;
   FILE *f = fopen(path, "rb");
   if (f == nullptr)
      return out;
   uint8_t buf[4096];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, f)) > 0)
      out.insert(out.end(), buf, buf + n);
   fclose(f);
   return out;
}

// Attach must have succeeded first, since the CPU's MMIO region uses the operations recorded by
// FakeMapMmio. Returns true only if the ROM's entry routine came back to the stub.
bool
VgaFake::RunOptionRom(const std::vector<uint8_t> &image)
{
   RomMachine m;
   // Rounds up to whole 4 KB pages and pads with 0xFF: an image of 0x8001 bytes takes 0x9000.
   m.rom.assign((image.size() + 0xFFF) & ~size_t(0xFFF), 0xFF);
   std::copy(image.begin(), image.end(), m.rom.begin());
   // A larger ROM, mapped from 0xC0000, would run into the RAM region at 0xD0000.
   if (m.rom.size() > 0x10000u)
      return false;
   CpuIoOps io{&m, RomMachine::In, RomMachine::Out, RomMachine::Ack, nullptr};
   Cpu_Init(m.cpu.get(), &io);
   Cpu_Reset(m.cpu.get());
   if (!Cpu_MapRegion(m.cpu.get(), 0, 0xA0000, CPU_REGION_RAM, m.low.data(), nullptr) ||
       !Cpu_MapRegion(m.cpu.get(), 0xA0000, 0x20000, CPU_REGION_MMIO, nullptr, &mmio) ||
       !Cpu_MapRegion(m.cpu.get(), 0xC0000, (uint32_t)m.rom.size(), CPU_REGION_ROM, m.rom.data(),
                      nullptr) ||
       !Cpu_MapRegion(m.cpu.get(), 0xD0000, (uint32_t)m.high.size(), CPU_REGION_RAM, m.high.data(),
                      nullptr)) {
      return false;
   }
   // At 0000:7C00: call far C000:0003 (the option ROM entry), then halt.
   const uint8_t stub[] = {0xFA, 0x9A, 0x03, 0x00, 0x00, 0xC0, 0xFA, 0xF4};
   std::copy(stub, stub + sizeof stub, m.low.begin() + 0x7C00);
   // The BIOS data area says 80x25 colour before the option ROM runs.
   m.low[0x410] = 0x20;
   CpuState s;
   Cpu_GetState(m.cpu.get(), &s);
   // A reset leaves CS pointing near the top of the address space, so selector and base are both
   // set to make 0x7C00 a linear address.
   s.seg[CPU_CS].sel = 0;
   s.seg[CPU_CS].base = 0;
   s.seg[CPU_SS].sel = 0;
   s.seg[CPU_SS].base = 0;
   // The stack grows down from 0x7000, away from the stub at 0x7C00.
   s.regs[CPU_ESP] = 0x7000;
   s.eip = 0x7C00;
   Cpu_SetState(m.cpu.get(), &s);
   CpuExit exit = CPU_EXIT_BUDGET;
   // Bounds a ROM that never finishes to 400 runs with a budget of 1000000 each; exits other than
   // a halt or reset just continue.
   for (int i = 0; i < 400 && exit != CPU_EXIT_HLT && exit != CPU_EXIT_RESET; i++) {
      exit = Cpu_Run(m.cpu.get(), 1000000);
   }
   Cpu_GetState(m.cpu.get(), &s);
   // The stub is 8 bytes long, so its own halt leaves EIP at 0x7C00 + 8; a halt inside the ROM
   // stops elsewhere and counts as failure.
   return exit == CPU_EXIT_HLT && s.eip == 0x7C08u;
}

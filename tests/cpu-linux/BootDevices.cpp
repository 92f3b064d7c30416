// Ports of the bring-up harness; see BootDevices.h.
#include "tests/cpu-linux/BootDevices.h"
#include <cstring>
#include "monitor/vmm/Pic8259.h"
#include "monitor/vmm/Pit8254.h"
#include "monitor/vmm/Port92.h"

namespace {

// Emulates the ports a Linux kernel touches while booting and feeds the resulting interrupts to
// the processor. PortIn and PortOut offer each access to the monitor's devices first, then to the
// serial port, CMOS, reset and PCI address ports here. State changes that affect an interrupt end
// in BootDevices_UpdateIrq, which copies the 8259 output to the processor. Setting stop hands
// control back to the run loop, which then looks at the reset and timer_changed flags.
enum : uint16_t { COM1 = 0x3F8 };
enum : uint8_t {
   IER_THRI = 0x02,
   LCR_DLAB = 0x80,
   MCR_OUT2 = 0x08,
   MCR_LOOP = 0x10,
   IIR_NONE = 0x01,
   IIR_THRI = 0x02,
   IIR_FIFO = 0xC0,
   LSR_IDLE = 0x60,
};

// Valid for 0 to 99: 26 gives 2 << 4 | 6, which is 0x26.
uint8_t
Bcd(unsigned v)
{
   return (uint8_t)(((v / 10) << 4) | (v % 10));
}

// CMOS: a fixed date (2026-12-21 12:00:00, BCD, 24-hour) and 63 MB of extended memory.
uint8_t
CmosRead(uint8_t index)
{
   // Bit 7 of the index written to port 0x70 is not part of the register number, so it is masked
   // off here.
   switch (index & 0x7F) {
   case 0x00:
   case 0x02:
      return 0;
   case 0x04:
      return Bcd(12);
   case 0x06:
      return 2; // day of the week
   case 0x07:
      return Bcd(21);
   case 0x08:
      return Bcd(12);
   case 0x09:
      return Bcd(26);
   case 0x0A:
      return 0x26; // no update in progress
   case 0x0B:
      return 0x02; // 24-hour, BCD
   case 0x0D:
      return 0x80; // battery good
   case 0x17:
   case 0x30:
      return 0x00;
   // High byte of the extended memory size in KB, with the low byte above: 0xFC00 is 64512 KB, or
   // 63 MB.
   case 0x18:
   case 0x31:
      return 0xFC;
   case 0x32:
      return Bcd(20); // century
   default:
      return 0;
   }
}

// Recomputes the level of IRQ 4 from scratch. The request needs the interrupt enabled, a pending
// cause and OUT2 set, since OUT2 gates the UART's interrupt on a PC.
void
SerialIrq(BootDevices *d)
{
   const BootSerial &s = d->com1;
   bool level = (s.ier & IER_THRI) && s.thre_pending && (s.mcr & MCR_OUT2);
   Pic8259_SetLine(&d->pic, 4, level);
   BootDevices_UpdateIrq(d);
}

void
SerialPut(BootDevices *d, uint8_t ch)
{
   if (d->out)
      fputc(ch, d->out);
   if (d->echo)
      fputc(ch, d->echo);
   // The 4097th byte drops the oldest 2048, so after long output at least the last 2049 bytes stay
   // searchable.
   d->tail.push_back((char)ch);
   if (d->tail.size() > 4096)
      d->tail.erase(0, 2048);
}

uint8_t
SerialIn(BootDevices *d, unsigned reg)
{
   BootSerial &s = d->com1;
   switch (reg) {
   case 0:
      return (s.lcr & LCR_DLAB) ? s.dll : 0;
   case 1:
      return (s.lcr & LCR_DLAB) ? s.dlm : s.ier;
   case 2: {
      uint8_t fifo = (s.fcr & 1) ? IIR_FIFO : 0;
      if ((s.ier & IER_THRI) && s.thre_pending) {
         // The cause must be cleared before SerialIrq runs, so that the line drops.
         s.thre_pending = false; // reading the identification clears this cause
         SerialIrq(d);
         return fifo | IIR_THRI;
      }
      return fifo | IIR_NONE;
   }
   case 3:
      return s.lcr;
   case 4:
      return s.mcr;
   case 5:
      return LSR_IDLE; // transmitter always empty, nothing received
   case 6:
      // DTR returns as DSR, RTS as CTS, OUT1 as RI and OUT2 as DCD. An mcr of 0x1A (loop, OUT2,
      // RTS) reads back 0x90.
      if (s.mcr & MCR_LOOP) // loop-back: the modem outputs come back as the inputs
         return (uint8_t)(((s.mcr & 1) << 5) | ((s.mcr & 2) << 3) | ((s.mcr & 4) << 4) |
                          ((s.mcr & 8) << 4));
      return 0xB0; // carrier, data set ready, clear to send
   default:
      return s.scratch;
   }
}

void
SerialOut(BootDevices *d, unsigned reg, uint8_t v)
{
   BootSerial &s = d->com1;
   switch (reg) {
   case 0:
      if (s.lcr & LCR_DLAB) {
         s.dll = v;
         return;
      }
      // A looped-back byte stays out of the log but still counts as transmitted, so the interrupt
      // cause is raised either way.
      if (!(s.mcr & MCR_LOOP))
         SerialPut(d, v);
      s.thre_pending = true;
      break;
   case 1:
      if (s.lcr & LCR_DLAB) {
         s.dlm = v;
         return;
      }
      // The transmitter is already empty, so switching the interrupt on raises it at once, which
      // lets a driver start sending. Writing the bit again while it is set raises nothing.
      if ((v & IER_THRI) && !(s.ier & IER_THRI))
         s.thre_pending = true;
      s.ier = v & 0x0F;
      break;
   case 2:
      s.fcr = v;
      return;
   case 3:
      s.lcr = v;
      return;
   case 4:
      s.mcr = v & 0x1F;
      break;
   case 7:
      s.scratch = v;
      return;
   default:
      return;
   }
   SerialIrq(d);
}

// Applies what a monitor port access asked for.
void
AfterMonitorPort(BootDevices *d)
{
   // The events are taken and cleared together, so that a later access does not act on them again.
   uint32_t ev = d->dev.events;
   d->dev.events = 0;
   if (ev & VMM_EVENT_INTR)
      BootDevices_UpdateIrq(d);
   if (ev & VMM_EVENT_A20)
      Cpu_SetA20(d->cpu, Port92_A20Enabled(&d->a20));
   if (ev & VMM_EVENT_RESET)
      d->reset = true;
   if (ev & VMM_EVENT_CALL) {
      // Drains the 8254's queued calls and ignores their contents, as the run loop asks for the
      // next expiry itself.
      uint32_t block[8];
      while (Pit8254_TakeCall(&d->dev.pit, block) != 0) {
      }
   }
}

uint32_t
PortIn(void *ctx, uint16_t port, unsigned size, bool *stop)
{
   auto *d = static_cast<BootDevices *>(ctx);
   uint32_t v = 0xFFFFFFFFu;
   if (VmmPorts_In(&d->dev, port, size, Cpu_TimeStamp(d->cpu), &v)) {
      AfterMonitorPort(d);
      if (d->reset)
         *stop = true;
      return v;
   }
   if (port >= COM1 && port < COM1 + 8 && size == 1)
      return SerialIn(d, port - COM1);
   if (port == 0x71 && size == 1)
      return CmosRead(d->cmos_index);
   if (port == 0x64 && size == 1)
      return 0x1C; // no data, input buffer empty
   // Reading back the address just written is how a kernel detects this configuration mechanism;
   // data reads then return all ones, meaning no device.
   if (port == 0xCF8 && size == 4)
      return d->pci_addr;
   // One byte gives 0xFF and two give 0xFFFF. Four is separate because shifting a 32-bit value by
   // 32 is undefined.
   return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
}

void
PortOut(void *ctx, uint16_t port, unsigned size, uint32_t v, bool *stop)
{
   auto *d = static_cast<BootDevices *>(ctx);
   if (VmmPorts_Out(&d->dev, port, size, v, Cpu_TimeStamp(d->cpu))) {
      AfterMonitorPort(d);
      // The run in progress was budgeted for the old expiry, so it stops here and the loop
      // computes a new one.
      if (port >= PIT_COUNTER0 && port <= PIT_CONTROL) {
         d->timer_changed = true;
         *stop = true;
      }
      if (d->reset)
         *stop = true;
      return;
   }
   if (port >= COM1 && port < COM1 + 8 && size == 1) {
      SerialOut(d, port - COM1, (uint8_t)v);
      return;
   }
   if (port == 0x70 && size == 1) {
      d->cmos_index = (uint8_t)v;
      return;
   }
   if (port == 0x64 && size == 1 && (v & 0xFF) == 0xFE) {
      d->reset = true;
      *stop = true;
      return;
   }
   // The size check keeps this reset register apart from the four-byte PCI address write at 0xCF8.
   if (port == 0xCF9 && size == 1 && (v & 0x04)) {
      d->reset = true;
      *stop = true;
      return;
   }
   if (port == 0xCF8 && size == 4)
      d->pci_addr = v;
}

uint8_t
IntAck(void *ctx)
{
   auto *d = static_cast<BootDevices *>(ctx);
   uint8_t vec = Pic8259_Acknowledge(&d->pic);
   // Acknowledging changes what the 8259 pair requests, so the processor's line must follow at
   // once.
   BootDevices_UpdateIrq(d);
   return vec;
}

} // namespace

void
BootDevices_Init(BootDevices *d, Cpu *cpu, uint32_t mhz)
{
   d->cpu = cpu;
   Pic8259_Reset(&d->pic);
   memset(&d->pit_block, 0, sizeof d->pit_block);
   for (unsigned i = 0; i < 3; i++) {
      VmmPitCounter &c = d->pit_block.counters[i];
      c.index = i;
      c.count = 0xFFFF;
      c.status = 0x54;
      c.gate = i < 2;
      c.out = 1;
      c.doCountdown = 0;
      c.deadline = PIT_NONE;
      c.rate = 18;
   }
   d->a20 = {1, 0};
   // dev points into *d from here on, so the object must not be moved or copied after this call.
   d->dev.pic = &d->pic;
   d->dev.pit = {&d->pit_block, &d->speaker, mhz};
   d->dev.a20 = &d->a20;
   d->dev.events = 0;
   d->dev.ioapic = nullptr;
}

CpuIoOps
BootDevices_IoOps(BootDevices *d)
{
   return CpuIoOps{d, PortIn, PortOut, IntAck, nullptr};
}

void
BootDevices_RaiseTimer(BootDevices *d)
{
   VmmDevices_SetLines(&d->dev, 1, 1);
   // Events left by the line change are dropped because the next call does their work directly.
   d->dev.events = 0;
   BootDevices_UpdateIrq(d);
}

void
BootDevices_UpdateIrq(BootDevices *d)
{
   Cpu_SetIrq(d->cpu, Pic8259_Output(&d->pic));
}

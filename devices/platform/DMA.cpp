/*
 * DMA.cpp --
 *
 *    DMA controller and channel ports, the device interface, streamed
 *    counts and the checkpoint group.
 */
#include "devices/platform/DMA.h"

#include <cstdlib>
#include <cstring>

#include "core/boundary/IOSpace.h"
#include "lib/msg/Log.h"

namespace {

const char kTag[] = "F(553)";

// A zero entry means the channel has no such port, except for channel 0's address port, which
// really is port 0; DMA_PowerOn tests for that case.
struct ChannelPorts {
   uint16_t address, page, highPage, count, highCount, stop;
};
// The row number is the channel number. The page ports do not follow channel order, so they have
// to be listed rather than computed.
const ChannelPorts kChannelPorts[DMA_CHANNELS] = {
   {0x00, 0x87, 0x487, 0x01, 0x401, 0x4E0},
   {0x02, 0x83, 0x483, 0x03, 0x403, 0x4E4},
   {0x04, 0x81, 0x481, 0x05, 0x405, 0x4E8},
   {0x06, 0x82, 0x482, 0x07, 0x407, 0x4EC},
   {0xC0, 0x8F, 0, 0xC2, 0, 0},
   {0xC4, 0x8B, 0x48B, 0xC6, 0x4C6, 0x4F4},
   {0xC8, 0x89, 0x489, 0xCA, 0x4CA, 0x4F8},
   {0xCC, 0x8A, 0x48A, 0xCE, 0x4CE, 0x4FC},
};

/* Mode register: the transfer type (verify, write, read) and auto-init,
 * which reloads the base count at terminal count. */
enum { MODE_TYPE_SHIFT = 2, MODE_TYPE_MASK = 3, MODE_AUTOINIT = 0x10 };
/* Request and single-mask writes: a channel of the controller and whether
 * the bit is set or cleared. */
enum { SELECT_CHANNEL = 0x03, SELECT_SET = 0x04 };
/* Status register: terminal count in the low nibble (cleared by reading
 * it), requests pending in the high one. */
enum { STATUS_REQUESTS = 0xF0 };
/* Extended mode and chaining mode: the transfer size and address form. */
enum {
   EXT_SIZE_MASK = 0x0C,
   EXT_SIZE_16_WORDS = 0x04, // 16-bit, counted in words, address shifted
   EXT_SIZE_32 = 0x08,
   EXT_SIZE_16_BYTES = 0x0C, // 16-bit, counted in bytes
   CHAIN_MODE_MASK = 0x0C,
};
/* The controllers' first ports, their EISA registers, and the odd ports
 * between the 16-bit controller's registers. */
enum : uint16_t {
   CTRL8_BASE = 0x08,
   CTRL16_BASE = 0xD0,
   CTRL8_CHAIN = 0x40A,
   CTRL16_CHAIN = 0x4D4,
   CTRL8_EXT = 0x40B,
   CTRL16_EXT = 0x4D6,
   TC_STATUS_PORT = 0x40C,
   CTRL16_ODD_FIRST = 0xC1,
   CTRL16_ODD_LAST = 0xDF,
};

/* Controller registers in port order: the 8-bit controller's ports follow
 * one another, the 16-bit controller's lie on every second port. */
enum {
   // The values double as port offsets, multiplied by the controller's port step in DMA_PowerOn,
   // and as indexes into kControllerNames, so the order must not change.
   REG_COMMAND,
   REG_REQUEST,
   REG_MASK,
   REG_MODE,
   REG_CLEARFF,
   REG_MASTER_CLEAR,
   REG_CLEAR_MASK,
   REG_WRITE_ALL_MASK,
};
const char *const kControllerNames[8] = {
   "DMA controller command",    "DMA controller request",        "DMA controller mask",
   "DMA controller mode",       "DMA controller clearFF",        "DMA controller Master Disable",
   "DMA controller Clear Mask", "DMA controller Write All Mask",
};

/* Port-handler data: a channel or controller and which register. */
struct DMAPortRef {
   DMADevice *dma;
   uint8_t index; // channel or controller
   uint8_t reg;
};

// The order must match kChannelNames in DMA_PowerOn, which is indexed with these values.
enum ChannelReg { CH_ADDRESS, CH_PAGE, CH_HIGH_PAGE, CH_COUNT, CH_HIGH_COUNT, CH_STOP };
// These go on after the eight REG_ values because DMAControllerPort switches on both sets through
// the same reg field.
enum { CTRL_EISA_CHAIN = 8, CTRL_EISA_EXT = 9 };


DMADevice *
DMAOf(void *data, DMAPortRef **ref)
{
   *ref = static_cast<DMAPortRef *>(data);
   return (*ref)->dma;
}


uint64_t
DMAClockNow(DMAChannel *c)
{
   return c->clock != nullptr ? Poll_CatchupClockRead(c->clock) : 0;
}


// Runs the waiting routine once per registration: the fields are cleared before the call. The
// start time is stamped first, so a streamed count read from inside the routine already measures
// from this moment.
void
DMAUnmasked(DMAChannel *c)
{
   if (c->unmask != nullptr) {
      DMAUnmaskFn fn = c->unmask;
      void *data = c->unmaskData;
      c->unmask = nullptr;
      c->unmaskData = nullptr;
      c->transferStart = (int64_t)DMAClockNow(c);
      fn(c->number, data);
   }
}


// Only a change from masked to unmasked wakes the waiting routine; clearing a bit that is already
// clear does nothing. The new mask is stored before the routine runs, so DMA_GetTransfer called
// from it sees an open channel.
void
DMASetMask(DMAChannel *c, bool masked)
{
   bool was = c->mask != 0;
   c->mask = masked ? 1 : 0;
   if (was && !masked) {
      DMAUnmasked(c);
   }
}


uint8_t
DMAByte(uint32_t v, int shift)
{
   return (uint8_t)(v >> shift);
}


void
DMASetByte(uint32_t *v, int shift, uint8_t b)
{
   *v = (*v & ~(0xFFu << shift)) | (uint32_t)b << shift;
}


// Works out the count a guest would see on a channel that moves data at a steady rate, from the
// microseconds elapsed and the rate in bytes per second. With baseCount 4095, rate 44100 and
// 100000 us elapsed, 4410 units have passed; 4410 % 4096 is 314, so timedCount becomes 3781. The
// modulo makes the count wrap round the buffer as auto-init would.
void
DMAStreamedCount(DMAChannel *c)
{
   int64_t elapsed = (int64_t)DMAClockNow(c) - c->transferStart;
   // Without a clock DMAClockNow gives 0, which may lie before transferStart. Clamping then makes
   // the count read as baseCount instead of turning a negative time into a huge unsigned one.
   if (elapsed < 0) {
      elapsed = 0;
   }
   uint64_t units = (uint64_t)c->rate * (uint64_t)elapsed / 1000000;
   // Channels 5 to 7 count 16-bit words, while the rate is in bytes.
   if (c->number >= 5) {
      units /= 2;
   }
   // The addition is done in 64 bits so that a baseCount of 0xFFFFFFFF cannot wrap to a zero
   // divisor.
   c->timedCount = c->baseCount - (uint32_t)(units % ((uint64_t)c->baseCount + 1));
}


// Serves all the per-channel ports; the port reference passed as data tells which channel and
// register is meant. Address and count go through the controller's flip-flop a byte at a time,
// while the page, high-count and stop ports address their byte directly.
void
DMAChannelPort(void *data, uint16_t port, uint32_t size, uint32_t flags, uint32_t *value)
{
   DMAPortRef *ref;
   DMADevice *dma = DMAOf(data, &ref);
   DMAChannel *c = &dma->ch[ref->index];
   DMAController *ctl = c->controller;
   bool in = (flags & IOSPACE_IN) != 0;
   switch (ref->reg) {
   case CH_ADDRESS:
   case CH_COUNT: {
      // Accesses wider than a byte are refused before the flip-flop is touched, so they do not
      // upset the guest's low/high byte sequence.
      if (size != 1) {
         if (ref->reg == CH_COUNT) {
            if (in) {
               Log("DMA:  dmaCCR0_15 Port: 0x%x Size: %d (IN)\n", port, (int)size);
            } else {
               Log("DMA:  dmaCCR0_15 Port: 0x%x Size: %d (OUT) 0x%08X\n", port, (int)size, *value);
            }
         }
         if (in) {
            *value = 0xFFFFFFFFu;
         }
         return;
      }
      // The flip-flop belongs to the controller, so its four channels and both their address and
      // count ports share it. Writing 0x34 and then 0x12 to an address port sets the low 16 bits
      // to 0x1234 and leaves the page bits above them alone.
      int shift = ctl->flipFlop ? 8 : 0;
      uint32_t *reg = ref->reg == CH_ADDRESS ? &c->address : &c->count;
      if (in) {
         uint32_t v = *reg;
         if (ref->reg == CH_COUNT && c->rate != 0) {
            // The streamed count is computed only for the low byte and kept in timedCount for the
            // high one. Were it computed twice, a step from 0x0100 to 0x00FF between the two reads
            // would give 0x0000.
            if (!ctl->flipFlop) {
               DMAStreamedCount(c);
            }
            v = c->timedCount;
         }
         *value = (*value & ~0xFFu) | DMAByte(v, shift);
      } else {
         DMASetByte(reg, shift, (uint8_t)*value);
         // Each count write also sets the base, which auto-init reloads and the streamed count is
         // measured from.
         if (ref->reg == CH_COUNT) {
            c->baseCount = c->count;
         }
      }
      // Reads toggle the flip-flop just as writes do.
      ctl->flipFlop ^= 1;
      return;
   }
   case CH_PAGE:
   case CH_HIGH_PAGE:
   case CH_HIGH_COUNT: {
      // The page register holds address bits 16 to 23 and the high page bits 24 to 31; the high
      // count register holds count bits 16 to 23.
      int shift = ref->reg == CH_HIGH_PAGE ? 24 : 16;
      uint32_t *reg = ref->reg == CH_HIGH_COUNT ? &c->count : &c->address;
      if (in) {
         *value = (*value & ~0xFFu) | DMAByte(*reg, shift);
      } else {
         DMASetByte(reg, shift, (uint8_t)*value);
         if (ref->reg == CH_HIGH_COUNT) {
            c->baseCount = c->count;
         }
      }
      return;
   }
   default: { // stop register
      // The stop ports of a channel start at a multiple of four, so the low two port bits give the
      // byte within the 24-bit register.
      int byte = port & 3;
      if (byte > 2) {
         if (in) {
            *value = 0xFFFFFFFFu;
         }
         return;
      }
      uint32_t bytes = size >= 2 ? 2 : 1;
      // A word access at the last byte covers that byte only. For example, a two-byte write to
      // 0x4E2 changes bits 16 to 23 and drops its upper byte.
      for (uint32_t i = 0; i < bytes && byte + (int)i <= 2; i++) {
         int shift = 8 * (byte + (int)i);
         if (flags & IOSPACE_OUT) {
            DMASetByte(&c->stop, shift, (uint8_t)(*value >> (8 * i)));
         } else {
            *value = (*value & ~(0xFFu << (8 * i))) | (uint32_t)DMAByte(c->stop, shift) << (8 * i);
         }
      }
      return;
   }
   }
}


void
DMAControllerPort(void *data, uint16_t, uint32_t size, uint32_t flags, uint32_t *value)
{
   DMAPortRef *ref;
   DMADevice *dma = DMAOf(data, &ref);
   DMAController *ctl = &dma->ctrl[ref->index];
   bool in = (flags & IOSPACE_IN) != 0;
   // Registers are a byte wide; the one wider access let through is a word read of the clear
   // flip-flop port, which gives 0xFFFF in the low word.
   if (size != 1 && !(in && size == 2 && ref->reg == REG_CLEARFF)) {
      if (in) {
         *value = 0xFFFFFFFFu;
      }
      return;
   }
   uint32_t v = *value & 0xFF;
   if (in) {
      // Registers that cannot be read back answer 0xFF.
      uint32_t answer = 0xFF;
      if (ref->reg == REG_COMMAND) {
         answer = ctl->status;
         // Reading the status acknowledges terminal counts but keeps the request bits: a status of
         // 0x21 is returned as such and left as 0x20.
         ctl->status &= STATUS_REQUESTS;
      } else if (ref->reg == REG_MASTER_CLEAR) {
         answer = ctl->temporary;
      } else if (ref->reg == CTRL_EISA_CHAIN) {
         answer = ref->index == 0 ? dma->chainIntStatus : dma->chainStatus;
      }
      if (size == 2) {
         *value = (*value & ~0xFFFFu) | 0xFFFF;
      } else {
         *value = (*value & ~0xFFu) | answer;
      }
      return;
   }
   // The low two bits pick the channel within this controller. This means something only for the
   // request, single mask, mode, chaining and extended mode registers; the other cases ignore c.
   DMAChannel *c = ctl->channels[v & SELECT_CHANNEL];
   switch (ref->reg) {
   case REG_COMMAND:
      ctl->command = (uint8_t)v;
      break;
   case REG_REQUEST:
      c->request = (uint8_t)(v & SELECT_SET);
      if (v & SELECT_SET) {
         Log("DMA: software request on channel %d is not supported\n", c->number);
      }
      break;
   case REG_MASK:
      DMASetMask(c, (v & SELECT_SET) != 0);
      break;
   case REG_MODE:
      // The whole byte is stored, channel bits included, so users must mask out the field they
      // want. The extended mode is kept the same way.
      c->mode = (uint8_t)v;
      break;
   case REG_CLEARFF:
      ctl->flipFlop = 0;
      break;
   case REG_MASTER_CLEAR:
      // The masks can be set directly because masking never wakes a routine. Routines waiting for
      // an unmask stay registered across the master clear.
      for (DMAChannel *ch : ctl->channels) {
         ch->mask = 1;
      }
      ctl->status = 0;
      ctl->flipFlop = 0;
      ctl->temporary = 0;
      break;
   case REG_CLEAR_MASK:
      // Going through DMASetMask lets the routine waiting on each channel run, in channel order,
      // before the port write returns.
      for (DMAChannel *ch : ctl->channels) {
         DMASetMask(ch, false);
      }
      break;
   case REG_WRITE_ALL_MASK:
      // Bit k masks the controller's channel k: writing 0x0E opens the first channel and masks the
      // other three.
      for (int k = 0; k < 4; k++) {
         DMASetMask(ctl->channels[k], (v >> k) & 1);
      }
      break;
   case CTRL_EISA_CHAIN:
      c->chainingMode = (uint8_t)(v & CHAIN_MODE_MASK);
      break;
   case CTRL_EISA_EXT:
      c->extendedMode = (uint8_t)v;
      break;
   default:
      break;
   }
}


void
DMATCStatusPort(void *data, uint16_t, uint32_t, uint32_t flags, uint32_t *value)
{
   DMADevice *dma = static_cast<DMADevice *>(data);
   if (flags & IOSPACE_IN) {
      *value = (*value & ~0xFFu) | dma->tcActionStatus;
   }
}


void
DMAWarningPort(void *, uint16_t port, uint32_t size, uint32_t flags, uint32_t *value)
{
   Log("DMA: Unaligned port read in DMA-2 Port: %d Size: %d Flags %d.\n", port, (int)size,
       (int)flags);
   if (flags & IOSPACE_IN) {
      *value = 0xFFFFFFFFu;
   }
}


/* Port references live beside the record. */
struct DMAPorts {
   // This has to stay the first member: DMAPowerOff frees the whole block, references included,
   // through the device pointer.
   DMADevice dev;
   // Enough for six references per channel, as the three stop ports share one, and ten per
   // controller: eight registers plus chaining and extended mode. DMARef does no bounds check, so
   // a new kind of port needs more room here.
   DMAPortRef refs[DMA_CHANNELS * 6 + DMA_CONTROLLERS * 10];
   uint32_t used;
};


// Hands out the next reference. Its address is given to the port handlers, so the array must not
// move while the ports are registered.
DMAPortRef *
DMARef(DMAPorts *p, uint8_t index, uint8_t reg)
{
   DMAPortRef *r = &p->refs[p->used++];
   *r = DMAPortRef{&p->dev, index, reg};
   return r;
}


void
DMAPowerOff(Device *dev)
{
   DMADevice *d = reinterpret_cast<DMADevice *>(dev);
   // The VM's pointer is cleared only if it still refers to this device.
   if (d->vm->dma == d) {
      d->vm->dma = nullptr;
   }
   free(d);
}


bool
DMADeviceCheckpoint(CheckpointState *cs, Device *dev)
{
   return DMA_Checkpoint(cs, dev);
}


// The device-side calls below get their channel here, so a null device or a channel out of range
// is reported as a bug before the array is indexed.
DMAChannel *
DMAChannelOf(DMADevice *dma, int channel)
{
   if (dma == nullptr || channel < 0 || channel >= DMA_CHANNELS) {
      BUG_TAG(kTag, 100);
   }
   return &dma->ch[channel];
}


/* What one unit of the channel is in bytes. */
uint32_t
DMAUnitBytes(const DMAChannel *c)
{
   // An explicit size in the extended mode wins over the channel's default width. The result must
   // agree with the multipliers in DMA_GetTransfer, or DMA_Advance would take off a different
   // number of units than the device was offered.
   uint32_t size = c->extendedMode & EXT_SIZE_MASK;
   if (size == EXT_SIZE_32) {
      return 4;
   }
   if (size == EXT_SIZE_16_WORDS || size == EXT_SIZE_16_BYTES || c->number >= 5) {
      return 2;
   }
   return 1;
}


// Ends a transfer: with auto-init the count starts again from the base, otherwise it goes to zero
// and the status bit is set. Status bits are numbered within the controller, so channel 5 sets bit
// 1 of the second one.
void
DMATerminalCount(DMAChannel *c)
{
   if (c->mode & MODE_AUTOINIT) {
      c->count = c->baseCount;
   } else {
      c->count = 0;
      c->controller->status |= (uint8_t)(1u << (c->number % 4));
   }
}

} // namespace


bool
DMA_PowerOn(VM *vm)
{
   // Zeroed memory gives the starting state: flip-flops at the low byte, no waiting routines, no
   // rates and no references used.
   DMAPorts *p = static_cast<DMAPorts *>(calloc(1, sizeof *p));
   if (p == nullptr) {
      NOT_IMPLEMENTED_TAG(kTag);
   }
   DMADevice *d = &p->dev;
   d->vm = vm;
   for (int c = 0; c < DMA_CONTROLLERS; c++) {
      d->ctrl[c].number = (uint8_t)c;
      for (int k = 0; k < 4; k++) {
         DMAChannel *ch = &d->ch[4 * c + k];
         ch->number = (uint8_t)(4 * c + k);
         // Channels start masked, so a device has nothing to move until the guest has opened its
         // channel.
         ch->mask = 1;
         ch->controller = &d->ctrl[c];
         d->ctrl[c].channels[k] = ch;
      }
   }
   static const char *const kChannelNames[6] = {
      "DMA channel CAR Bottom 2 Bytes", "DMA channel CAR Middle Byte",
      "DMA channel CAR Top Byte",       "DMA channel CCR Bottom 2 Bytes",
      "DMA channel CCR Top Byte",       "DMA channel EISA Stop Register",
   };
   for (uint8_t n = 0; n < DMA_CHANNELS; n++) {
      const ChannelPorts &cp = kChannelPorts[n];
      const uint16_t ports[5] = {cp.address, cp.page, cp.highPage, cp.count, cp.highCount};
      const uint8_t regs[5] = {CH_ADDRESS, CH_PAGE, CH_HIGH_PAGE, CH_COUNT, CH_HIGH_COUNT};
      for (int i = 0; i < 5; i++) {
         if (ports[i] != 0 || (i == 0 && n == 0)) {
            IOSpace_RegisterPort(vm, ports[i], DMAChannelPort, DMARef(p, n, regs[i]),
                                 kChannelNames[regs[i]]);
         }
      }
      if (cp.stop != 0) {
         DMAPortRef *r = DMARef(p, n, CH_STOP);
         // One reference serves all three ports because the handler takes the byte position from
         // the port number.
         for (uint16_t b = 0; b < 3; b++) {
            IOSpace_RegisterPort(vm, (uint16_t)(cp.stop + b), DMAChannelPort, r,
                                 kChannelNames[CH_STOP]);
         }
      }
   }
   for (uint8_t c = 0; c < DMA_CONTROLLERS; c++) {
      uint16_t base = c == 0 ? CTRL8_BASE : CTRL16_BASE;
      // The 16-bit controller's registers thus lie on the even ports 0xD0 to 0xDE.
      uint16_t step = c == 0 ? 1 : 2;
      for (uint8_t r = 0; r < 8; r++) {
         IOSpace_RegisterPort(vm, (uint16_t)(base + r * step), DMAControllerPort, DMARef(p, c, r),
                              kControllerNames[r]);
      }
      IOSpace_RegisterPort(vm, c == 0 ? CTRL8_CHAIN : CTRL16_CHAIN, DMAControllerPort,
                           DMARef(p, c, CTRL_EISA_CHAIN), "DMA controller EISA Chaining Register");
      IOSpace_RegisterPort(vm, c == 0 ? CTRL8_EXT : CTRL16_EXT, DMAControllerPort,
                           DMARef(p, c, CTRL_EISA_EXT), "DMA controller EISA Extended Register");
   }
   IOSpace_RegisterPort(vm, TC_STATUS_PORT, DMATCStatusPort, d, "DMA TC Action Status Register");
   for (uint16_t port = CTRL16_ODD_FIRST; port <= CTRL16_ODD_LAST; port += 2) {
      IOSpace_RegisterPort(vm, port, DMAWarningPort, d, "DMA-2 Warning Ports");
   }
   vm->dma = d;
   d->hdr.name = "DMA";
   d->hdr.powerOff = DMAPowerOff;
   d->hdr.checkpoint = DMADeviceCheckpoint;
   Device_Add(vm, &d->hdr);
   return true;
}


// Gives a device the start address and length in bytes of what the guest programmed, and returns
// the two transfer type bits. It leaves the count alone; the device reports what it moved through
// DMA_Advance.
int
DMA_GetTransfer(DMADevice *dma, int channel, uint32_t *address, uint32_t *count)
{
   DMAChannel *c = DMAChannelOf(dma, channel);
   int type = (c->mode >> MODE_TYPE_SHIFT) & MODE_TYPE_MASK;
   if (c->mask) {
      /* A device asked before the guest unmasked the channel: nothing to
       * move, the transfer ends at once. */
      Warning("DMA: transfer asked on masked channel %d; answered as terminal count\n", channel);
      *address = c->address;
      *count = 0;
      // The bit is set here rather than by DMATerminalCount, which would also change the guest's
      // count.
      c->controller->status |= (uint8_t)(1u << (channel % 4));
      return type;
   }
   // The register holds the number of units less one, so 0x1FF on an 8-bit channel means 512
   // bytes. The sum is 64-bit so that the largest count does not wrap to zero.
   uint64_t n = (uint64_t)c->count + 1;
   uint32_t addr = c->address;
   switch (c->extendedMode & EXT_SIZE_MASK) {
   case EXT_SIZE_32:
      n *= 4;
      break;
   case EXT_SIZE_16_BYTES:
      n *= 2;
      break;
   case EXT_SIZE_16_WORDS:
      Warning("DMA: there is a good chance that the returned base address is wrong.");
      addr *= 2;
      n *= 2;
      break;
   default:
      if (channel >= 5) {
         // Here the low 16 address bits count words and the page gives the bits above: 0x021000
         // becomes byte address 0x022000.
         addr = (addr & 0xFF0000) | ((addr & 0xFFFF) * 2);
         n *= 2;
      }
      break;
   }
   *address = addr;
   *count = (uint32_t)n;
   return type;
}


// Takes the bytes a device has moved off the count, in whole units; a remainder smaller than a
// unit is dropped. With a count of 511 on an 8-bit channel, 100 bytes leave 411, and 512 bytes
// reach terminal count. Moving more than was left also ends as terminal count, so the count never
// wraps below zero.
void
DMA_Advance(DMADevice *dma, int channel, uint32_t bytes)
{
   DMAChannel *c = DMAChannelOf(dma, channel);
   uint32_t units = bytes / DMAUnitBytes(c);
   if ((uint64_t)units > (uint64_t)c->count + 1) {
      Warning("DMA: channel %d advanced by %u units with %u left; terminal count\n", channel, units,
              c->count + 1);
      DMATerminalCount(c);
      return;
   }
   if ((uint64_t)units == (uint64_t)c->count + 1) {
      DMATerminalCount(c);
   } else {
      c->count -= units;
   }
}


// Calls the routine once the channel is open. If it already is, the routine runs before this call
// returns, so the caller must have its own state ready. Otherwise it is kept until the guest
// unmasks the channel; there is one place per channel, and a later registration replaces the
// earlier one.
void
DMA_OnUnmask(DMADevice *dma, int channel, DMAUnmaskFn routine, void *data)
{
   DMAChannel *c = DMAChannelOf(dma, channel);
   if (!c->mask) {
      c->transferStart = (int64_t)DMAClockNow(c);
      routine(channel, data);
      return;
   }
   c->unmask = routine;
   c->unmaskData = data;
}


// Makes count reads follow the clock at the given rate in bytes per second; a rate of 0 returns to
// the real count. The clock is kept by pointer, so it must stay valid until it is replaced or the
// rate is set to 0.
void
DMA_SetChannelRate(DMADevice *dma, int channel, uint32_t rate, CatchupClock *clock)
{
   DMAChannel *c = DMAChannelOf(dma, channel);
   c->rate = rate;
   c->clock = rate != 0 ? clock : nullptr;
}


// Moves the start time back so that the given number of bytes counts as already played: 4410 bytes
// at 44100 per second put it 100000 us before now. The rate and clock must be set first; with a
// rate of 0 the call does nothing, which also avoids dividing by zero.
void
DMA_SetTransferStart(DMADevice *dma, int channel, uint32_t bytes)
{
   DMAChannel *c = DMAChannelOf(dma, channel);
   if (c->rate == 0) {
      return;
   }
   double start = (double)DMAClockNow(c) - 1000000.0 * (double)bytes / (double)c->rate;
   c->transferStart = (int64_t)start;
}


// The waiting routine, its data, the clock pointer and the transfer start are not part of the
// group, so a restored device has to set them again. The item names identify the fields in the
// checkpoint and must stay as they are.
bool
DMA_Checkpoint(CheckpointState *cs, Device *dev)
{
   DMADevice *d = reinterpret_cast<DMADevice *>(dev);
   CPT_Item8A(cs, "chain_int_status", -1, -1, &d->chainIntStatus);
   CPT_Item8A(cs, "chain_status", -1, -1, &d->chainStatus);
   CPT_Item8A(cs, "TCActionStatus", -1, -1, &d->tcActionStatus);
   uint32_t nctrl = DMA_CONTROLLERS;
   CPT_Item32A(cs, "numctrl", -1, -1, &nctrl);
   // The count is passed to the checkpoint by address and may come back changed, so the second
   // test keeps the index inside the array. The channel loop does the same.
   for (uint32_t c = 0; c < nctrl && c < DMA_CONTROLLERS; c++) {
      int32_t i = (int32_t)c;
      CPT_Item8A(cs, "status", i, -1, &d->ctrl[c].status);
      CPT_Item8A(cs, "command", i, -1, &d->ctrl[c].command);
      CPT_Item8A(cs, "flipflop", i, -1, &d->ctrl[c].flipFlop);
      CPT_Item8A(cs, "tmpRegister", i, -1, &d->ctrl[c].temporary);
   }
   uint32_t nchan = DMA_CHANNELS;
   CPT_Item32A(cs, "numchan", -1, -1, &nchan);
   for (uint32_t n = 0; n < nchan && n < DMA_CHANNELS; n++) {
      DMAChannel *c = &d->ch[n];
      int32_t i = (int32_t)n;
      CPT_Item32A(cs, "CAR", i, -1, &c->address);
      CPT_Item32A(cs, "CCR", i, -1, &c->count);
      CPT_Item8A(cs, "request", i, -1, &c->request);
      CPT_Item8A(cs, "mask", i, -1, &c->mask);
      CPT_Item8A(cs, "mode", i, -1, &c->mode);
      CPT_Item8A(cs, "extendedMode", i, -1, &c->extendedMode);
      CPT_Item8A(cs, "chainingMode", i, -1, &c->chainingMode);
      CPT_Item32A(cs, "stopReg", i, -1, &c->stop);
      CPT_Item32A(cs, "savedCCR", i, -1, &c->baseCount);
      CPT_Item32A(cs, "timedCCR", i, -1, &c->timedCount);
      CPT_Item32A(cs, "transferRate", i, -1, &c->rate);
   }
   return true;
}

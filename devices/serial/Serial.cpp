/*
 * Serial.cpp --
 *
 *    The UART register model, its interrupt logic, the receive FIFO and
 *    the connection of a back end.
 */
#include "devices/serial/Serial.h"

#include <strings.h>
#include <x86intrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/GuiServices.h"
#include "core/boundary/IOSpace.h"
#include "core/boundary/Intr.h"
#include "core/boundary/Poll.h"
#include "devices/serial/SerialBackend.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

const char kTag[] = "F(595)";

const struct {
   uint8_t irq;
   uint16_t base;
} kDefaults[SERIAL_PORTS] = {{4, 0x3F8}, {3, 0x2F8}, {4, 0x3E8}, {3, 0x2E8}};

// SerialCreate and Serial_Get index vm->serial with port numbers bounded by SERIAL_PORTS, so a
// shorter array would be overrun and a longer one would hold slots that are not reached.
static_assert(sizeof(VM::serial) / sizeof(VM::serial[0]) == SERIAL_PORTS,
              "the machine record holds every port");

enum { LED_KIND_SERIAL = 5 };


// The register handlers test this before looking at the back end, so in loop-back data bytes stay
// inside the port.
bool
SerialLoop(const SerialPort *p)
{
   return (p->MCR & SERIAL_MCR_LOOP) != 0;
}


// Derives charTime from LCR and the divisor, so it must run again whenever either changes: after a
// register write, at creation and after a restore. For 8 data bits, no parity and divisor 12, bits
// is 3 + 6 = 9 and charTime is 9 * 12 * 15000 = 1620000.
void
SerialCharTime(SerialPort *p)
{
   /* Start bit and 5 to 8 data bits, then the optional second stop bit
    * and parity bit; the one stop bit is not counted. */
   uint32_t bits = (p->LCR & SERIAL_LCR_WLEN_MASK) + 6;
   bits += (p->LCR & SERIAL_LCR_STOP) ? 1 : 0;
   bits += (p->LCR & SERIAL_LCR_PARITY) ? 1 : 0;
   p->charTime = bits * p->baudDivisor * 15000u;
}


// Rebuilds MSR from MCR and records which lines moved. With MSR 0 and MCR holding LOOP and RTS
// (0x12), status is 0x10 (CTS), the delta is 0x01 (DCTS) and MSR becomes 0x11.
void
SerialLoopModemStatus(SerialPort *p)
{
   /* In loop-back the modem outputs are wired to the inputs: OUT2 to
    * carrier, OUT1 to ring, DTR to DSR and RTS to CTS. */
   uint8_t m = p->MCR;
   uint8_t status = (uint8_t)(((m & SERIAL_MCR_OUT2) ? SERIAL_MSR_DCD : 0) |
                              ((m & SERIAL_MCR_OUT1) ? SERIAL_MSR_RI : 0) |
                              ((m & SERIAL_MCR_DTR) ? SERIAL_MSR_DSR : 0) |
                              ((m & SERIAL_MCR_RTS) ? SERIAL_MSR_CTS : 0));
   uint8_t changed = (status ^ p->MSR) & SERIAL_MSR_LINE_MASK;
   uint8_t delta = (uint8_t)(((changed & SERIAL_MSR_DCD) ? SERIAL_MSR_DDCD : 0) |
                             ((changed & SERIAL_MSR_RI) ? SERIAL_MSR_TERI : 0) |
                             ((changed & SERIAL_MSR_DSR) ? SERIAL_MSR_DDSR : 0) |
                             ((changed & SERIAL_MSR_CTS) ? SERIAL_MSR_DCTS : 0));
   // Old deltas are kept and new ones added, because a change stays reported until the guest reads
   // MSR, even if the line has moved back since.
   p->MSR = (uint8_t)(status | (p->MSR & SERIAL_MSR_DELTA_MASK) | delta);
   if (p->MSR & SERIAL_MSR_DELTA_MASK) {
      p->pending |= SERIAL_PEND_MSR;
      SerialUpdateIntr(p);
   }
}


// Poll callback that completes a transmit delayed by txDelay. It works on the raw port pointer, so
// SerialPowerOff must remove it before freeing the port.
void
SerialTxDone(void *data)
{
   SerialPort *p = static_cast<SerialPort *>(data);
   p->pending |= SERIAL_PEND_TX;
   SerialUpdateIntr(p);
}


// Takes one received byte for the guest. Data ready and the pending receive bit move together in
// each branch that changes them, so LSR and the interrupt agree. With no data ready the guest
// reads 0 and the back end is not asked.
uint8_t
SerialReadRBR(SerialPort *p)
{
   uint8_t value = 0;
   if (!(p->LSR & SERIAL_LSR_DR)) {
      value = 0;
   } else if (SerialLoop(p)) {
      value = p->loopBackData;
      p->LSR &= (uint8_t)~SERIAL_LSR_DR;
      p->pending &= (uint8_t)~SERIAL_PEND_RX;
   } else if (p->connected && p->backend != nullptr && p->backend->read != nullptr) {
      // The result of read does not say whether value counts, as value is returned either way. It
      // decides whether data ready stays set, so that the guest comes back for another byte, or is
      // cleared.
      if (p->backend->read(p, &value)) {
         p->LSR |= SERIAL_LSR_DR;
         p->pending |= SERIAL_PEND_RX;
         if (p->led != nullptr) {
            Gui().ledActivity(p->led, true);
         }
      } else {
         p->LSR &= (uint8_t)~SERIAL_LSR_DR;
         p->pending &= (uint8_t)~SERIAL_PEND_RX;
      }
   } else {
      p->LSR &= (uint8_t)~SERIAL_LSR_DR;
      p->pending &= (uint8_t)~SERIAL_PEND_RX;
   }
   SerialUpdateIntr(p);
   return value;
}


// Sends one byte to the loop-back latch or the back end. With neither, the byte is dropped, yet
// transmit-empty is still signalled below, so a guest driver that waits for it does not hang on a
// disconnected port.
void
SerialWriteTHR(SerialPort *p, uint8_t byte)
{
   if (SerialLoop(p)) {
      p->loopBackData = byte;
      p->LSR |= SERIAL_LSR_DR;
      p->pending |= SERIAL_PEND_RX;
   } else if (p->connected && p->backend != nullptr && p->backend->write != nullptr) {
      p->backend->write(p, byte);
   }
   // A nonzero delay postpones just the transmit-empty event; the byte itself has already been
   // handed over above.
   if (p->txDelay != 0) {
      Poll_Callback(p->vm, SerialTxDone, p, POLL_REALTIME, p->txDelay, nullptr);
   } else {
      p->pending |= SERIAL_PEND_TX;
   }
   SerialUpdateIntr(p);
}


void
SerialWriteFCR(SerialPort *p, uint8_t v)
{
   uint8_t old = p->FCR;
   // The enable bit is compared with the old value, so a write that toggles it empties the FIFO
   // even without the clear bit. From FCR 0, writing 0x01 clears the FIFO and turns an idle IIR of
   // 0x01 into 0xC1.
   p->FCR = v;
   /* Turning the FIFOs on or off empties them, as a clear does. */
   if ((v ^ old) & SERIAL_FCR_ENABLE) {
      SerialFIFOClear(&p->rx);
      p->LSR &= (uint8_t)~SERIAL_LSR_DR;
      p->pending &= (uint8_t)~SERIAL_PEND_RX;
      p->IIR = (uint8_t)((p->IIR & ~SERIAL_IIR_FIFO_BITS) |
                         ((v & SERIAL_FCR_ENABLE) ? SERIAL_IIR_FIFO_BITS : 0));
   } else if (v & SERIAL_FCR_CLEAR_RX) {
      SerialFIFOClear(&p->rx);
      p->LSR &= (uint8_t)~SERIAL_LSR_DR;
      p->pending &= (uint8_t)~SERIAL_PEND_RX;
   }
   SerialUpdateIntr(p);
}


void
SerialWriteMCR(SerialPort *p, uint8_t v)
{
   uint8_t n = v & SERIAL_MCR_MASK;
   // Received data does not survive a switch into or out of loop-back, since the byte would belong
   // to the other source. The interrupt update must come before MCR is stored: with LOOP already
   // set it would return at once and leave a receive interrupt raised.
   if ((n ^ p->MCR) & SERIAL_MCR_LOOP) {
      p->LSR &= (uint8_t)~SERIAL_LSR_DR;
      p->pending &= (uint8_t)~SERIAL_PEND_RX;
      SerialUpdateIntr(p);
   }
   p->MCR = n;
   // The callback is given just the port, so the new MCR has to be stored before this call.
   if (p->connected && p->backend != nullptr && p->backend->setModemControl != nullptr) {
      p->backend->setModemControl(p);
   }
   if (SerialLoop(p)) {
      SerialLoopModemStatus(p);
   } else if (p->connected && p->backend != nullptr) {
      if (p->backend->updateModemStatus != nullptr) {
         p->backend->updateModemStatus(p);
      }
      // Deltas may stem from the refresh just above or from earlier, still unread changes; both
      // make the modem status interrupt pending.
      if (p->MSR & SERIAL_MSR_DELTA_MASK) {
         p->pending |= SERIAL_PEND_MSR;
         SerialUpdateIntr(p);
      }
   }
}


uint8_t
SerialReadMSR(SerialPort *p)
{
   // The lines are refreshed first, so the guest sees their present state and any delta this
   // refresh finds is reported by this same read.
   if (SerialLoop(p)) {
      SerialLoopModemStatus(p);
   } else if (p->connected && p->backend != nullptr && p->backend->updateModemStatus != nullptr) {
      p->backend->updateModemStatus(p);
   }
   /* Reading the modem status clears its deltas. */
   uint8_t v = p->MSR;
   // The line states stay, because the next refresh in loop-back compares against them to find
   // changes.
   p->MSR &= SERIAL_MSR_LINE_MASK;
   if (p->pending & SERIAL_PEND_MSR) {
      p->pending &= (uint8_t)~SERIAL_PEND_MSR;
      SerialUpdateIntr(p);
   }
   return v;
}


uint8_t
SerialReadReg(SerialPort *p, uint32_t reg)
{
   bool dlab = (p->LCR & SERIAL_LCR_DLAB) != 0;
   switch (reg) {
   // With DLAB set, registers 0 and 1 give the divisor and have no side effects, so reading
   // register 0 then takes no received byte.
   case SERIAL_REG_DATA:
      return dlab ? (uint8_t)p->baudDivisor : SerialReadRBR(p);
   case SERIAL_REG_IER:
      return dlab ? (uint8_t)(p->baudDivisor >> 8) : p->IER;
   case SERIAL_REG_IIR: {
      /* Reading the identification acknowledges a transmit-empty or a
       * receive time-out interrupt; the others clear at their source. */
      uint8_t v = p->IIR;
      if ((p->IIR & SERIAL_IIR_CODE_MASK) == SERIAL_IIR_THRI) {
         // Dropping the pending bit lets the update pick the next source or lower the line.
         // Without it the same transmit interrupt would be shown again.
         p->pending &= (uint8_t)~SERIAL_PEND_TX;
         SerialUpdateIntr(p);
      }
      if ((p->IIR & SERIAL_IIR_CODE_MASK) == SERIAL_IIR_TIMEOUT) {
         p->pending &= (uint8_t)~SERIAL_PEND_TIMEOUT;
         SerialUpdateIntr(p);
      }
      // This is the code from before the acknowledgement; by now p->IIR may already show the next
      // source or none.
      return v;
   }
   case SERIAL_REG_LCR:
      return p->LCR;
   case SERIAL_REG_MCR:
      return p->MCR;
   case SERIAL_REG_LSR:
      return p->LSR;
   case SERIAL_REG_MSR:
      return SerialReadMSR(p);
   default:
      return p->SCR;
   }
}


void
SerialWriteReg(SerialPort *p, uint32_t reg, uint8_t v)
{
   bool dlab = (p->LCR & SERIAL_LCR_DLAB) != 0;
   // The divisor is written in two halves, each keeping the other. From divisor 1, writing 0x0C to
   // register 0 gives 12, and writing 0x01 to register 1 then gives 0x010C, or 268. The character
   // time and the back end follow after each half, so they briefly see a mixed value.
   if (dlab && reg <= SERIAL_REG_IER) {
      if (reg == SERIAL_REG_DATA) {
         p->baudDivisor = (uint16_t)((p->baudDivisor & 0xFF00) | v);
      } else {
         p->baudDivisor = (uint16_t)((p->baudDivisor & 0x00FF) | v << 8);
      }
      SerialCharTime(p);
      if (p->connected && p->backend != nullptr && p->backend->setBaud != nullptr) {
         p->backend->setBaud(p);
      }
      return;
   }
   switch (reg) {
   case SERIAL_REG_DATA:
      SerialWriteTHR(p, v);
      break;
   case SERIAL_REG_IER: {
      /* Enabling the transmit interrupt raises one at once, as a UART
       * does whose holding register is empty. */
      uint8_t old = p->IER;
      // The mask keeps the four enable bits, which also keeps IER clear of the position of
      // SERIAL_PEND_TIMEOUT (0x20).
      p->IER = v & SERIAL_IER_MASK;
      // Just the change from off to on raises it; writing IER again with the bit already set does
      // not add another interrupt.
      if (!(old & SERIAL_IER_THRI) && (p->IER & SERIAL_IER_THRI)) {
         p->pending |= SERIAL_PEND_TX;
      }
      SerialUpdateIntr(p);
      break;
   }
   case SERIAL_REG_IIR:
      SerialWriteFCR(p, v);
      break;
   case SERIAL_REG_LCR:
      p->LCR = v;
      SerialCharTime(p);
      if (p->connected && p->backend != nullptr && p->backend->setLineControl != nullptr) {
         p->backend->setLineControl(p);
      }
      break;
   case SERIAL_REG_MCR:
      SerialWriteMCR(p, v);
      break;
   case SERIAL_REG_LSR:
      break; // read-only
   case SERIAL_REG_MSR:
      p->MSR = v;
      break;
   default:
      p->SCR = v;
      break;
   }
}


/* An n-byte access is n byte accesses at consecutive registers. */
void
SerialRegAccess(void *data, uint16_t port, uint32_t size, uint32_t flags, uint32_t *value)
{
   SerialPort *p = static_cast<SerialPort *>(data);
   uint32_t reg = (uint32_t)(port - p->baseAddr);
   uint32_t in = 0;
   // Bytes past the last register are skipped. A 4-byte read at offset 6 takes registers 6 and 7
   // and returns 0 in its upper two bytes.
   for (uint32_t i = 0; i < size && reg + i < SERIAL_REGS; i++) {
      if (flags & IOSPACE_IN) {
         in |= (uint32_t)SerialReadReg(p, reg + i) << (8 * i);
      } else {
         SerialWriteReg(p, reg + i, (uint8_t)(*value >> (8 * i)));
      }
   }
   if (flags & IOSPACE_IN) {
      // Bits of value above the access size are preserved. Size 4 is handled apart, because
      // shifting a 32-bit value by 32 is undefined in C++.
      uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
      *value = (*value & ~mask) | in;
   }
}


// Releases the port. The cast works because hdr is the first member of SerialPort. The back end is
// closed and the transmit callback removed while p is still valid, and the machine's slot is
// emptied so that Serial_Get no longer returns the freed port.
void
SerialPowerOff(Device *dev)
{
   SerialPort *p = reinterpret_cast<SerialPort *>(dev);
   if (p->connected && p->backend != nullptr && p->backend->close != nullptr) {
      p->backend->close(p);
   }
   Poll_CallbackRemove(p->vm, SerialTxDone, p, POLL_REALTIME);
   if (p->vm->serial[p->index] == p) {
      p->vm->serial[p->index] = nullptr;
   }
   free(p->fileName);
   free(p);
}


bool
SerialDeviceCheckpoint(CheckpointState *cs, Device *dev)
{
   return SerialCheckpoint(cs, dev);
}

} // namespace


uint64_t
SerialNowTsc(void)
{
   return __rdtsc();
}


// The FIFO bits of IIR mirror the FCR enable bit: SerialWriteFCR sets them and SerialUpdateIntr
// preserves them when it changes the code.
bool
SerialInFIFOMode(const SerialPort *p)
{
   return (p->IIR & SERIAL_IIR_FIFO_BITS) != 0;
}


bool
SerialFIFOPut(SerialFIFO *f, uint8_t byte)
{
   // Only count tells full from empty, since the two indices are equal in both cases.
   if (f->count >= SERIAL_FIFO_SIZE) {
      return false;
   }
   f->data[f->writeIndex] = byte;
   f->writeIndex = (uint8_t)((f->writeIndex + 1) % SERIAL_FIFO_SIZE);
   f->count++;
   return true;
}


// Takes all n bytes or none, so a caller that gets false can offer the same block again.
bool
SerialFIFOPutN(SerialFIFO *f, const uint8_t *bytes, uint32_t n)
{
   if (f->count + n > SERIAL_FIFO_SIZE) {
      return false;
   }
   for (uint32_t i = 0; i < n; i++) {
      SerialFIFOPut(f, bytes[i]);
   }
   return true;
}


// The caller must check that count is not 0 first. Nothing here tests it, and on an empty FIFO
// count would wrap to 255.
uint8_t
SerialFIFOTake(SerialFIFO *f)
{
   uint8_t b = f->data[f->readIndex];
   f->readIndex = (uint8_t)((f->readIndex + 1) % SERIAL_FIFO_SIZE);
   f->count--;
   return b;
}


void
SerialFIFOClear(SerialFIFO *f)
{
   memset(f, 0, sizeof *f);
}


// Turns pending and IER into the interrupt code and the line level. Code that changes pending or
// IER calls it afterwards. With pending 0x03 and IER 0x01, active is 0x01, so received data is
// shown: 0x04, or 0xC4 with the FIFOs on.
void
SerialUpdateIntr(SerialPort *p)
{
   if ((p->MCR & (SERIAL_MCR_OUT2 | SERIAL_MCR_LOOP)) != SERIAL_MCR_OUT2) {
      return;
   }
   /* The pending bits line up with the enable bits they need. */
   uint8_t active = p->pending & p->IER;
   if (active == 0) {
      // IIR doubles as the record of whether this port is showing an interrupt, so the line is
      // lowered once and an idle port leaves it alone.
      if ((p->IIR & SERIAL_IIR_CODE_MASK) != SERIAL_IIR_NO_INT) {
         p->IIR = (uint8_t)((p->IIR & SERIAL_IIR_FIFO_BITS) | SERIAL_IIR_NO_INT);
         Intr_SetLine(p->vm, p->irq, false);
      }
      return;
   }
   /* The identification shows the highest-priority source: line status,
    * then transmit empty, then received data, then modem status. */
   uint8_t code;
   if (active & SERIAL_PEND_LSR) {
      code = SERIAL_IIR_RLSI;
   } else if (active & SERIAL_PEND_TX) {
      code = SERIAL_IIR_THRI;
   } else if (active & SERIAL_PEND_RX) {
      // The time-out bit has no enable bit of its own, so it cannot raise an interrupt by itself;
      // it changes the code shown for received data.
      code = (p->pending & SERIAL_PEND_TIMEOUT) ? SERIAL_IIR_TIMEOUT : SERIAL_IIR_RDI;
   } else {
      code = SERIAL_IIR_MSI;
   }
   Intr_SetLine(p->vm, p->irq, true);
   p->IIR = (uint8_t)((p->IIR & SERIAL_IIR_FIFO_BITS) | code);
}


SerialPort *
Serial_Get(VM *vm, int n)
{
   return n >= 0 && n < SERIAL_PORTS ? vm->serial[n] : nullptr;
}


// Builds port n, which must be 0 to 3. The zeroed allocation leaves it without a back end and
// disconnected. Failures return before the port is registered anywhere, so freeing it is enough.
bool
SerialCreate(VM *vm, int n)
{
   SerialPort *p = static_cast<SerialPort *>(calloc(1, sizeof *p));
   if (p == nullptr) {
      Msg_Append("msg.serial.outOfMemory", "Out of memory.\n");
      return false;
   }
   int32_t irq = Config_GetLong(kDefaults[n].irq, "serial%d.irq", n);
   if (irq < 0 || irq > 15) {
      Msg_Append("msg.serial.badIRQ", "Bad parameter serial%d.irq: value larger than 15\n", n);
      free(p);
      return false;
   }
   p->vm = vm;
   p->index = (uint32_t)n;
   p->irq = (uint8_t)irq;
   p->baseAddr = (uint16_t)Config_GetLong(kDefaults[n].base, "serial%d.baseAddr", n);
   p->IIR = SERIAL_IIR_NO_INT;
   // OUT2 starts set because SerialUpdateIntr does nothing without it.
   p->MCR = SERIAL_MCR_OUT2;
   p->LSR = SERIAL_LSR_THRE | SERIAL_LSR_TEMT;
   p->baudDivisor = 1;
   p->out2Gate = 1;
   // 0 is a valid descriptor, so the zeroed field would not mean "none".
   p->fd = -1;
   SerialCharTime(p);
   static const char *const regNames[SERIAL_REGS] = {"Serial reg 0", "Serial reg 1", "Serial reg 2",
                                                     "Serial reg 3", "Serial reg 4", "Serial reg 5",
                                                     "Serial reg 6", "Serial reg 7"};
   for (uint16_t r = 0; r < SERIAL_REGS; r++) {
      IOSpace_RegisterPort(vm, (uint16_t)(p->baseAddr + r), SerialRegAccess, p, regNames[r]);
   }
   // A port that is not connectable still answers at its registers, but gets no connect or
   // checkpoint callback and no LED.
   bool connectable = Config_GetBool(FALSE, "serial%d.present", n) ||
                      Config_GetBool(FALSE, "serial%d.devicePresent", n);
   if (connectable) {
      p->hdr.checkpoint = SerialDeviceCheckpoint;
      p->hdr.connect = SerialConnect;
   }
   p->txDelay = (uint32_t)Config_GetLong(0, "serial%d.txDelay", n);
   snprintf(p->name, sizeof p->name, "serial%d", n);
   p->hdr.name = p->name;
   p->hdr.powerOff = SerialPowerOff;
   if (connectable) {
      p->led = Gui().ledCreate(p->name, p->name, LED_KIND_SERIAL, 1);
      if (p->led != nullptr) {
         Gui().ledSetConnected(p->led, false);
      }
   }
   vm->serial[n] = p;
   Device_Add(vm, &p->hdr);
   return true;
}


bool
Serial_PowerOn(VM *vm)
{
   // portPresent defaults to true, so a guest finds four UARTs unless the configuration removes
   // some. Connecting one to the host is a separate setting, read in SerialCreate. The first
   // failure ends the loop.
   for (int n = 0; n < SERIAL_PORTS; n++) {
      if (Config_GetBool(TRUE, "serial%d.portPresent", n) && !SerialCreate(vm, n)) {
         return false;
      }
   }
   return true;
}


// Connects or disconnects the host side. The file name and type are read from the configuration
// each time, so a reconnect picks up changed settings.
bool
SerialConnect(Device *dev, bool on)
{
   SerialPort *p = reinterpret_cast<SerialPort *>(dev);
   free(p->fileName);
   p->fileName = Config_GetPathName(nullptr, "serial%d.fileName", p->index);
   p->connected = on;
   if (!on) {
      if (p->backend != nullptr && p->backend->close != nullptr) {
         p->backend->close(p);
      }
      if (p->led != nullptr) {
         Gui().ledSetConnected(p->led, false);
      }
      return true;
   }
   const char *type = Config_GetString("device", "serial%d.fileType", p->index);
   const SerialOps *ops = nullptr;
   if (type != nullptr && strcasecmp(type, "file") == 0) {
      ops = &SerialFileOps;
   } else if (type != nullptr && strcasecmp(type, "device") == 0) {
      ops = &SerialDeviceOps;
   } else if (type != nullptr && (strcasecmp(type, "pipe") == 0 || strcasecmp(type, "tty") == 0)) {
      ops = &SerialPipeOps;
   }
   if (ops == nullptr) {
      Msg_Append("msg.serial.badType", "Bad parameter serial%d.fileType: %s\n", p->index,
                 type != nullptr ? type : "");
      Msg_Append("msg.serial.connectFailed", "Failed to connect serial%d.\n", p->index);
      p->connected = 0;
      return false;
   }
   // open receives just the port, with backend and connected already set. When it fails, both are
   // reset so that the register handlers do not call into a back end that is not open.
   p->backend = ops;
   if (!ops->open(p)) {
      p->backend = nullptr;
      p->connected = 0;
      Msg_Append("msg.serial.connectFailed", "Failed to connect serial%d.\n", p->index);
      return false;
   }
   p->hdr.hostName = p->fileName;
   if (p->led != nullptr) {
      Gui().ledSetConnected(p->led, true);
   }
   return true;
}


// Saves or restores the port through the same calls, with the direction taken from cs->mode. The
// receive FIFO needs separate code for each direction.
bool
SerialCheckpoint(CheckpointState *cs, Device *dev)
{
   SerialPort *p = reinterpret_cast<SerialPort *>(dev);
   CPT_Item16A(cs, "baseAddr", -1, -1, &p->baseAddr);
   CPT_Item8A(cs, "pending", -1, -1, &p->pending);
   CPT_Item8A(cs, "IRQ", -1, -1, &p->irq);
   CPT_Item8A(cs, "IER", -1, -1, &p->IER);
   CPT_Item8A(cs, "IIR", -1, -1, &p->IIR);
   CPT_Item8A(cs, "LCR", -1, -1, &p->LCR);
   CPT_Item8A(cs, "MCR", -1, -1, &p->MCR);
   CPT_Item8A(cs, "LSR", -1, -1, &p->LSR);
   CPT_Item8A(cs, "MSR", -1, -1, &p->MSR);
   CPT_Item8A(cs, "SCR", -1, -1, &p->SCR);
   CPT_Item16A(cs, "baudDivisor", -1, -1, &p->baudDivisor);
   CPT_Item8A(cs, "FCR", -1, -1, &p->FCR);
   CPT_Item8A(cs, "loopBackData", -1, -1, &p->loopBackData);
   if (cs->mode == CPT_MODE_SAVE) {
      CPT_Item8A(cs, "rxFIFO.count", -1, -1, &p->rx.count);
      for (int i = 0; i < p->rx.count; i++) {
         // Bytes are saved oldest first, wherever they sit in the ring. With readIndex 14 and
         // count 3 they come from slots 14, 15 and 0.
         uint8_t b = p->rx.data[(p->rx.readIndex + i) % SERIAL_FIFO_SIZE];
         CPT_Item8A(cs, "rxFIFO.data", i, -1, &b);
      }
   } else {
      uint8_t count = 0;
      CPT_Item8A(cs, "rxFIFO.count", -1, -1, &count);
      /* A count beyond the FIFO comes from a damaged file: keep what fits. */
      if (count > SERIAL_FIFO_SIZE) {
         Warning("SERIAL: checkpoint holds %u receive bytes; keeping %u\n", count,
                 (unsigned)SERIAL_FIFO_SIZE);
         count = SERIAL_FIFO_SIZE;
      }
      SerialFIFOClear(&p->rx);
      for (int i = 0; i < count; i++) {
         CPT_Item8A(cs, "rxFIFO.data", i, -1, &p->rx.data[i]);
      }
      p->rx.count = count;
      p->rx.readIndex = 0;
      // Restored bytes start at slot 0, so the next free slot is count, and a full FIFO wraps: 16
      // % 16 is 0.
      p->rx.writeIndex = (uint8_t)(count % SERIAL_FIFO_SIZE);
   }
   bool connected = p->connected != 0;
   CPT_Item8C(cs, "connected", -1, -1, &connected);
   if (cs->mode != CPT_MODE_SAVE) {
      /* The device list reconnects the host side; without an open back
       * end the port stays disconnected. */
      p->connected = connected && p->backend != nullptr;
   }
   // charTime is not saved but follows from the restored LCR and divisor. lastReceive is
   // restarted, as a time stamp counter value from the saving run means nothing in this one.
   SerialCharTime(p);
   p->lastReceive = SerialNowTsc();
   (void)kTag;
   return true;
}

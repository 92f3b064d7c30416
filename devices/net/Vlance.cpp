/*
 * Vlance.cpp --
 *
 *    The Lance adapter's register model: address PROM, RAP/RDP/BDP, the
 *    reset port, the PCI function, the checkpoint group and creation.
 *    The rings and the initialisation block are in VlanceRings.cpp.
 */
#include "devices/net/Vlance.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/checkpoint/Checkpoint.h"
#include "core/boundary/IOSpace.h"
#include "core/boundary/Intr.h"
#include "core/boundary/Poll.h"
#include "devices/net/NetPort.h"
#include "devices/platform/Chipset.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Register-level emulation of a PCI ethernet chip. A PCI command write that enables I/O registers
// the ports; the guest then selects a register through RAP and reaches it through RDP (CSRs) or
// BDP (BCRs). Writes change fields of the adapter, and helpers turn that state into effects:
// VlanceUpdateIntr drives the interrupt line, VlanceUpdateTxPoll runs the periodic transmit
// callback and VlanceUpdateIFFlags sets what the host port delivers. Code that changes csr0, misc,
// mask or mode has to call the helpers that depend on them. Checkpoint restore loads the fields
// first and derives ports, flags and polling from them afterwards.
const char kTag[] = "F(562)";

enum {
   PORT_PROM = 0x00,
   PORT_RDP = 0x10,
   PORT_RAP = 0x12,
   PORT_RESET = 0x14,
   PORT_BDP = 0x16,
   PROM_SIZE = 16,
};

enum {
   PCI_REG_CMD = VNET_PCI_CMD,
   PCI_REG_LATENCY = VNET_PCI_LATENCY,
   PCI_REG_BAR0 = VNET_PCI_BAR0,
   PCI_REG_BAR1 = VNET_PCI_BAR1,
   PCI_REG_INTR = VNET_PCI_INTR,
   PCI_CMD_IO = VNET_PCI_CMD_IO,
   PCI_CMD_MASTER = VNET_PCI_CMD_MASTER,
   PCI_LINE_NONE = VNET_PCI_LINE_NONE,
};

// The CSR4 masks work together. KEPT and TAKEN are exact complements, so a write replaces the
// TAKEN bits and leaves the rest. The four event flags lie in KEPT and go away only when
// acknowledged with a 1 or by STOP, whose mask 0xFDD5 is the complement of CSR4_FLAGS.
enum {
   CSR0_WRITE_CLEAR = 0x7F00, // IDON .. BABL: cleared by writing 1
   CSR0_WRITE_SET = 0x000F,   // INIT, STRT, STOP, TDMD: set by writing 1
   CSR0_ERRORS = CSR0_BABL | CSR0_CERR | CSR0_MISS | CSR0_MERR,
   CSR0_POWERON = CSR0_STOP,
   CSR3_UNSERVED = 0xA0E7,
   CSR4_POWERON = 0x0115,
   CSR4_FLAGS = 0x022A, // JAB, TXSTRT, RCVCCO, MFCO
   CSR4_KEPT = 0xE2EA,
   CSR4_TAKEN = 0x1D15,
   CSR4_STOP_KEEP = 0xFDD5,
   BCR4_LNKSTE = 1u << 6,
   BCR4_LEDOUT = 1u << 15,
   BCR19_PREAD = 1u << 6,
};

// Live adapters by index: VlanceCreate fills a slot and VlancePowerOff empties it. The table does
// not own them.
VlanceAdapter *adapters[VNET_ADAPTERS];


inline bool
VlanceStopped(const VlanceAdapter *a)
{
   return (a->csr0 & CSR0_STOP) != 0;
}


// Sets the software style from the low byte of v, for BCR20, CSR58 and the CSR20 workaround alike.
// Style 0 gives 0x200, style 2 gives 0x302 and style 3 gives 0x303; style 1 leaves the old value,
// and anything above 3 counts as 0.
void
VlanceStyleWrite(VlanceAdapter *a, uint32_t v)
{
   uint32_t s = v & 0xFF;
   if (s > 3) {
      Warning("VLANCE: Reserved value written to sstyle register %d\n", (int)s);
      s = 0;
   }
   if (s == 1) {
      return; // the ILACC style is not served
   }
   a->SSTYLE = s == 0 ? (s | SSTYLE_CSRPCNET) : (s | SSTYLE_CSRPCNET | SSTYLE_SIZE32);
}


// Derives the host port's flags from csr0 and mode, so both must be up to date before the call.
// Without STRT and RXON together the result is 0 and the port takes no frames. A running chip with
// mode 0 gets up, broadcast and multicast, 0x1003.
void
VlanceUpdateIFFlags(VlanceAdapter *a)
{
   uint32_t flags = 0;
   if ((a->csr0 & (CSR0_STRT | CSR0_RXON)) == (CSR0_STRT | CSR0_RXON)) {
      flags = NET_IFF_UP;
      if ((a->mode & MODE_PROM) && !a->noPromisc) {
         flags |= NET_IFF_PROMISC;
      }
      if (!(a->mode & MODE_DRCVBC)) {
         flags |= NET_IFF_BROADCAST | NET_IFF_MULTICAST;
      }
   }
   Vnet_SetIFFlags(&a->eth, flags);
}


// Applies a CSR0 write in a fixed order: acknowledge and set bits, INIT, STRT, STOP, TDMD, then
// the error summary and the interrupt. STOP comes after STRT, so it wins when both are written.
// INEA is not stored here but handed to VlanceUpdateIntr, which needs the old bit to see a change.
void
VlanceWriteCSR0(VlanceAdapter *a, uint16_t v)
{
   // Taken before csr0 changes, because the next line sets INIT itself. A second INIT therefore
   // does nothing until STOP or a reset has cleared the bit.
   bool init = (v & CSR0_INIT) && !(a->csr0 & CSR0_INIT);
   // With csr0 0x0733, writing 0x0240 clears only bit 9 and leaves 0x0533; zeros in the upper byte
   // leave their events pending.
   a->csr0 = (uint16_t)((a->csr0 & ~(v & CSR0_WRITE_CLEAR)) | (v & CSR0_WRITE_SET));
   if (init) {
      VlanceInit(a);
   }
   if (v & CSR0_STRT) {
      a->csr0 &= (uint16_t)~CSR0_STOP;
      VlanceUpdateIFFlags(a);
   }
   if (v & CSR0_STOP) {
      // Everything but STOP is dropped, including TXON, RXON and INIT, so the flag update below
      // takes the host port down and the guest must initialise again.
      a->csr0 = CSR0_POWERON;
      a->misc &= CSR4_STOP_KEEP;
      a->missedFrameCount = 0;
      VlanceUpdateIFFlags(a);
   }
   if (v & CSR0_TDMD) {
      // TDMD asks for one transmit pass now instead of at the next poll. The bit is cleared
      // afterwards, so it does not stay set, even when the transmitter is off.
      if (a->csr0 & CSR0_TXON) {
         VlanceTransmit(a);
      }
      a->csr0 &= (uint16_t)~CSR0_TDMD;
   }
   if (a->csr0 & CSR0_ERRORS) {
      a->csr0 |= CSR0_ERR;
   } else {
      a->csr0 &= (uint16_t)~CSR0_ERR;
   }
   VlanceUpdateIntr(a, v & CSR0_INEA);
   VlanceUpdateTxPoll(a);
}


/* The value of CSR r; *known is false for a register that does not exist. */
uint16_t
VlanceReadCSR(const VlanceAdapter *a, uint32_t r, bool *known)
{
   *known = true;
   switch (r) {
   case 0:
      return a->csr0;
   case 1:
      return (uint16_t)a->IADR;
   case 2:
      return (uint16_t)(a->IADR >> 16);
   case 3:
      return a->mask;
   case 4:
      return a->misc;
   case 5:
      return 0;
   case 8:
   case 9:
      // Each filter word spans two registers, low half first: CSR9 is the upper half of ladrf[0].
      return (uint16_t)(a->eth.ladrf[0] >> (16 * (r - 8)));
   case 10:
   case 11:
      return (uint16_t)(a->eth.ladrf[1] >> (16 * (r - 10)));
   case 12:
   case 13:
   case 14:
      // The address is packed low byte first: bytes 2 and 3 holding 0x59 and 0x12 read as 0x1259
      // from CSR13.
      return (uint16_t)(a->eth.mac[2 * (r - 12)] | a->eth.mac[2 * (r - 12) + 1] << 8);
   case 15:
      return a->mode;
   case 24:
      return (uint16_t)a->BADR;
   case 25:
      return (uint16_t)(a->BADR >> 16);
   case 30:
      return (uint16_t)a->BADX;
   case 31:
      return (uint16_t)(a->BADX >> 16);
   case 58:
      return (uint16_t)a->SSTYLE;
   case 76:
      return a->RCVRL;
   case 77:
      return a->XMTRL;
   case 80:
      return a->DMATCFW;
   case 82:
      return a->DMABAT;
   case 88:
      return (uint16_t)a->chipID;
   case 89:
      return (uint16_t)(a->chipID >> 16);
   case 112:
      return a->missedFrameCount;
   case 124:
      return (uint16_t)a->TEST1;
   default:
      *known = false;
      return 0xFFFF;
   }
}


/* Registers that only a stopped chip takes. */
bool
VlanceStopOnly(uint32_t r)
{
   switch (r) {
   case 1:
   case 2:
   case 12:
   case 13:
   case 14:
   case 24:
   case 25:
   case 30:
   case 31:
   case 58:
   case 76:
   case 77:
   case 82:
      return true;
   default:
      return false;
   }
}


// Writes v to CSR r and carries out its side effects. CSR0 is not among the stop-only registers,
// as it is the way to stop a running chip.
void
VlanceWriteCSR(VlanceAdapter *a, uint32_t r, uint16_t v)
{
   if (VlanceStopOnly(r) && !VlanceStopped(a)) {
      return; // a running chip ignores them
   }
   switch (r) {
   case 0:
      VlanceWriteCSR0(a, v);
      break;
   case 1:
      // The low two bits are dropped, which keeps the initialisation block address on a dword
      // boundary.
      a->IADR = (a->IADR & 0xFFFF0000u) | (v & 0xFFFCu);
      break;
   case 2:
      a->IADR = (a->IADR & 0xFFFFu) | (uint32_t)v << 16;
      break;
   case 3:
      // One unserved bit rejects the whole value and the old mask stays. The interrupt is worked
      // out again because a new mask can hide or reveal an event already pending.
      if (!(v & CSR3_UNSERVED)) {
         a->mask = v;
      }
      VlanceUpdateIntr(a, a->csr0 & CSR0_INEA);
      break;
   case 4:
      // With misc 0x0317, writing 0x0215 acknowledges bit 9, keeps the flag in bit 1 and takes the
      // new low control bits, giving 0x0017.
      a->misc = (uint16_t)(((a->misc & ~(v & CSR4_FLAGS)) & CSR4_KEPT) | (v & CSR4_TAKEN));
      VlanceUpdateIntr(a, a->csr0 & CSR0_INEA);
      VlanceUpdateTxPoll(a);
      break;
   // These registers can be read, but writes to them are dropped without a warning.
   case 5:
   case 88:
   case 89:
   case 112:
      break;
   case 8:
   case 9:
   case 10:
   case 11: {
      // CSR8 to CSR11 map to word (r - 8) / 2 and half (r - 8) % 2, so CSR11 replaces the upper 16
      // bits of ladrf[1].
      uint32_t *word = &a->eth.ladrf[(r - 8) / 2];
      uint32_t shift = 16 * ((r - 8) % 2);
      *word = (*word & ~(0xFFFFu << shift)) | (uint32_t)v << shift;
      VnetSetLadrf(&a->eth);
      break;
   }
   case 12:
   case 13:
   case 14:
      a->eth.mac[2 * (r - 12)] = (uint8_t)v;
      a->eth.mac[2 * (r - 12) + 1] = (uint8_t)(v >> 8);
      // Flag 0 marks an address programmed by the guest. A full change takes three register
      // writes, and each one hands over the address as it stands, partly old and partly new until
      // the last.
      VnetSetAddress(&a->eth, 0);
      break;
   case 15:
      a->mode = v;
      VlanceStartRings(a);
      VlanceUpdateIntr(a, a->csr0 & CSR0_INEA);
      break;
   case 20:
      Warning("VLANCE: Wild write to CSR20. Assuming broken linux pcnet32 driver\n");
      // The value is treated as meant for BCR20, with the same stopped-chip condition as in
      // VlanceBDP.
      if (VlanceStopped(a)) {
         VlanceStyleWrite(a, v);
      }
      break;
   case 24:
      a->BADR = (a->BADR & 0xFF0000u) | v;
      break;
   case 25:
      // BADR holds 24 bits, so only the low byte of CSR25 counts: 0x1234 contributes 0x34. BADX
      // below keeps all 32.
      a->BADR = (((uint32_t)v << 16) | (a->BADR & 0xFFFFu)) & 0xFFFFFFu;
      break;
   case 30:
      a->BADX = (a->BADX & 0xFFFF0000u) | v;
      break;
   case 31:
      a->BADX = (a->BADX & 0xFFFFu) | (uint32_t)v << 16;
      break;
   case 58:
      VlanceStyleWrite(a, v);
      break;
   case 76:
      a->RCVRL = v;
      break;
   case 77:
      a->XMTRL = v;
      break;
   case 80:
      a->DMATCFW = v;
      break;
   case 82:
      a->DMABAT = v;
      break;
   case 124:
      a->TEST1 = v;
      break;
   default:
      Warning("VLANCE: RDP OUT to unknown Register %d\n", (int)r);
      break;
   }
}


void
VlancePROM(void *data, uint16_t port, uint32_t size, uint32_t flags, uint32_t *value)
{
   VlanceAdapter *a = static_cast<VlanceAdapter *>(data);
   if (!(flags & IOSPACE_IN)) {
      return;
   }
   uint32_t o = (uint32_t)(port - a->portBase - PORT_PROM);
   uint32_t v = 0;
   // Bytes are assembled low address first, at most four so that the shift stays within 32 bits. A
   // dword read at offset 14 gives 0xFFFF5757.
   for (uint32_t i = 0; i < size && i < 4; i++) {
      uint32_t b = o + i < PROM_SIZE ? a->prom[o + i] : 0xFF; // past the PROM: all ones
      v |= b << (8 * i);
   }
   *value = v;
}


void
VlanceRAP(void *data, uint16_t, uint32_t size, uint32_t flags, uint32_t *value)
{
   VlanceAdapter *a = static_cast<VlanceAdapter *>(data);
   if (size > 2) {
      return;
   }
   if (flags & IOSPACE_IN) {
      *value = a->rap;
   } else {
      // The pointer is shared by RDP and BDP and is cut to eight bits, so register numbers end at
      // 255.
      a->rap = (uint16_t)(*value & 0xFF);
   }
}


void
VlanceRDP(void *data, uint16_t, uint32_t size, uint32_t flags, uint32_t *value)
{
   VlanceAdapter *a = static_cast<VlanceAdapter *>(data);
   if (size != 2) {
      return;
   }
   if (flags & IOSPACE_IN) {
      bool known;
      *value = VlanceReadCSR(a, a->rap, &known);
      if (!known) {
         Warning("VLANCE: RDP IN to unknown Register: %d\n", (int)a->rap);
      }
   } else {
      VlanceWriteCSR(a, a->rap, (uint16_t)*value);
   }
}


// Reading the port resets the chip; writes do nothing. Ring addresses, filter and station address
// survive. Clearing TXON through csr0 is what makes VlanceUpdateTxPoll cancel the periodic
// transmit.
void
VlanceReset(void *data, uint16_t, uint32_t size, uint32_t flags, uint32_t *value)
{
   VlanceAdapter *a = static_cast<VlanceAdapter *>(data);
   if (!(flags & IOSPACE_IN) || size > 2) {
      return;
   }
   a->rap = 0;
   a->csr0 = CSR0_POWERON;
   a->mask = 0;
   a->misc = CSR4_POWERON;
   a->mode = 0;
   VlanceUpdateTxPoll(a);
   *value = 0;
}


// Accesses the BCR chosen by RAP. For a register not handled here, a read leaves *value as the
// caller set it and a write has no effect.
void
VlanceBDP(void *data, uint16_t, uint32_t, uint32_t flags, uint32_t *value)
{
   VlanceAdapter *a = static_cast<VlanceAdapter *>(data);
   bool in = (flags & IOSPACE_IN) != 0;
   uint16_t v = (uint16_t)*value;
   switch (a->rap) {
   case 4:
      if (in) {
         *value = (uint16_t)a->LNKST;
      } else {
         /* The link shows up once the guest enables link status. */
         a->LNKST = (v & BCR4_LNKSTE) ? (v | BCR4_LEDOUT) : (v & ~BCR4_LEDOUT);
      }
      break;
   case 19:
      if (in) {
         *value = (uint16_t)a->EEPROMCtrl;
      } else if (VlanceStopped(a)) {
         a->EEPROMCtrl = (v & BCR19_PREAD) ? 0 : (v & 0x1Fu); // no EEPROM behind it
      }
      break;
   case 20:
      if (in) {
         *value = (uint16_t)a->SSTYLE;
      } else if (VlanceStopped(a)) {
         VlanceStyleWrite(a, v);
      }
      break;
   default:
      break;
   }
}


void
VlanceRegisterPorts(VlanceAdapter *a)
{
   VM *vm = a->eth.vm;
   uint16_t base = (uint16_t)(a->pci[PCI_REG_BAR0] & 0xFFF0);
   // Remembered because BAR0 may be rewritten while the ports are registered;
   // VlanceUnregisterPorts must remove them from where they were put. The mask also strips the I/O
   // marker: 0x301 gives base 0x300.
   a->portBase = base;
   for (uint16_t i = 0; i < PROM_SIZE; i++) {
      IOSpace_RegisterPort(vm, (uint16_t)(base + PORT_PROM + i), VlancePROM, a,
                           "Lance MAC address PROM");
   }
   IOSpace_RegisterPort(vm, (uint16_t)(base + PORT_RDP), VlanceRDP, a, "Lance RDP");
   IOSpace_RegisterPort(vm, (uint16_t)(base + PORT_RAP), VlanceRAP, a, "Lance RAP");
   IOSpace_RegisterPort(vm, (uint16_t)(base + PORT_RESET), VlanceReset, a, "Lance reset");
   IOSpace_RegisterPort(vm, (uint16_t)(base + PORT_BDP), VlanceBDP, a, "Lance BCR");
   a->portsOn = TRUE;
   VlanceUpdateTxPoll(a);
}


void
VlanceUnregisterPorts(VlanceAdapter *a)
{
   VM *vm = a->eth.vm;
   uint16_t base = a->portBase;
   IOSpace_UnregisterPorts(vm, (uint16_t)(base + PORT_PROM), PROM_SIZE);
   static const uint16_t kSingles[] = {PORT_RDP, PORT_RAP, PORT_RESET, PORT_BDP};
   for (uint16_t p : kSingles) {
      IOSpace_UnregisterPorts(vm, (uint16_t)(base + p), 1);
   }
   a->portsOn = FALSE;
   VlanceUpdateTxPoll(a);
}


void
VlancePCIConfig(VM *vm, uint32_t addr, uint32_t size, uint32_t flags, uint32_t *value, void *data)
{
   VlanceAdapter *a = static_cast<VlanceAdapter *>(data);
   // Bits 8 to 10 carry the PCI function number. Only function 0 exists, so the others answer as
   // an empty slot.
   if ((addr >> 8) & 7) {
      PCI_EmptySlotConfig(vm, addr, size, flags, value, data);
      return;
   }
   uint32_t r = (addr & 0xFC) / 4;
   if (flags & PCI_CONFIG_READ) {
      *value = r < VNET_PCI_DWORDS ? a->pci[r] : 0;
      return;
   }
   uint32_t v = *value;
   switch (r) {
   case PCI_REG_CMD: {
      uint32_t was = a->pci[r] & PCI_CMD_IO;
      // The upper half, the status word, is kept, and only the I/O and bus master enables can be
      // changed. Ports are registered or removed only when the I/O bit changes, so repeated writes
      // do not register them twice.
      a->pci[r] = (a->pci[r] & 0xFFFF0000u) | (v & (PCI_CMD_IO | PCI_CMD_MASTER));
      if ((v & PCI_CMD_IO) && !was) {
         VlanceRegisterPorts(a);
      } else if (!(v & PCI_CMD_IO) && was) {
         VlanceUnregisterPorts(a);
      }
      break;
   }
   case PCI_REG_LATENCY:
      // Only the top four bits of the latency byte are writable: 0x48 is stored as 0x40.
      a->pci[r] = (a->pci[r] & 0xFFFF00FFu) | (v & 0xF000u);
      break;
   case PCI_REG_BAR0:
      // The five fixed low bits answer the usual size probe: writing all ones reads back
      // 0xFFFFFFE1, an I/O range of 32 bytes. The new base takes effect when I/O space is next
      // enabled.
      a->pci[r] = (v & ~0x1Fu) | 1;
      break;
   case PCI_REG_BAR1:
      a->pci[r] = v & ~0x1Fu;
      break;
   case PCI_REG_INTR:
      a->pci[r] = (a->pci[r] & 0xFFFFFF00u) | (v & 0xFF);
      break;
   default:
      break;
   }
}


// Builds the address PROM from the station address at start; later writes to CSR12 to CSR14 do not
// change it. The cast here and in the device callbacks relies on eth being the first member of
// VlanceAdapter.
void
VlanceStart(EthernetAdapter *adapter)
{
   VlanceAdapter *a = reinterpret_cast<VlanceAdapter *>(adapter);
   memset(a->prom, 0, sizeof a->prom);
   memcpy(a->prom, adapter->mac, 6);
   a->prom[9] = 0x11;
   a->prom[14] = 0x57;
   a->prom[15] = 0x57;
   uint32_t sum = 0;
   for (int i = 0; i < PROM_SIZE; i++) {
      // Bytes 12 and 13 hold the 16-bit sum of the other fourteen, low byte first. The fixed bytes
      // add 0xBF, so address bytes totalling 0x200 give 0x02BF, stored as 0xBF and 0x02.
      sum += i == 12 || i == 13 ? 0 : a->prom[i];
   }
   a->prom[12] = (uint8_t)sum;
   a->prom[13] = (uint8_t)(sum >> 8);
}


bool
VlancePCICheckpoint(CheckpointState *cs, VlanceAdapter *a)
{
   uint16_t cmd = (uint16_t)a->pci[PCI_REG_CMD];
   if (!CPT_Item16A(cs, "pciCmd", -1, -1, &cmd) && CPT_Restoring(cs)) {
      Warning("PCI VLANCE: Restoring pre-PCI Vlance checkpoint.  Trying to cope!\n");
      cmd = PCI_CMD_IO | 2 | PCI_CMD_MASTER;
      a->pci[PCI_REG_BAR0] = 0x301;
      a->pci[PCI_REG_INTR] = (a->pci[PCI_REG_INTR] & 0xFFFFFF00u) | 11;
   } else {
      uint8_t latency = (uint8_t)(a->pci[PCI_REG_LATENCY] >> 8);
      uint8_t line = (uint8_t)a->pci[PCI_REG_INTR];
      CPT_Item8A(cs, "pciLatencyTimer", -1, -1, &latency);
      CPT_Item32A(cs, "pciBase10", -1, -1, &a->pci[PCI_REG_BAR0]);
      CPT_Item32A(cs, "pciBase14", -1, -1, &a->pci[PCI_REG_BAR1]);
      CPT_Item8A(cs, "pciIntrLine", -1, -1, &line);
      a->pci[PCI_REG_LATENCY] = (a->pci[PCI_REG_LATENCY] & 0xFFFF00FFu) | (uint32_t)latency << 8;
      a->pci[PCI_REG_INTR] = (a->pci[PCI_REG_INTR] & 0xFFFFFF00u) | line;
   }
   if (CPT_Restoring(cs)) {
      a->pci[PCI_REG_CMD] = (a->pci[PCI_REG_CMD] & 0xFFFF0000u) | cmd;
      // Ports of the running adapter go first, using the old portBase; registering overwrites that
      // field with the base from the restored BAR0.
      if (a->portsOn) {
         VlanceUnregisterPorts(a);
      }
      if (cmd & PCI_CMD_IO) {
         VlanceRegisterPorts(a);
      }
   }
   return true;
}


// Runs for both saving and restoring. The item names are part of the checkpoint format, so they
// must stay even where they differ from the fields, as "status" does for csr0.
bool
VlanceCheckpoint(CheckpointState *cs, Device *dev)
{
   VlanceAdapter *a = reinterpret_cast<VlanceAdapter *>(dev);
   CPT_Item32A(cs, "IADR", -1, -1, &a->IADR);
   CPT_Item16A(cs, "mask", -1, -1, &a->mask);
   CPT_Item16A(cs, "misc", -1, -1, &a->misc);
   CPT_Item16A(cs, "mode", -1, -1, &a->mode);
   CPT_Item32A(cs, "BADR", -1, -1, &a->BADR);
   CPT_Item32A(cs, "NRDA", -1, -1, &a->NRDA);
   CPT_Item32A(cs, "CRDA", -1, -1, &a->CRDA);
   CPT_Item32A(cs, "BADX", -1, -1, &a->BADX);
   CPT_Item32A(cs, "SSTYLE", -1, -1, &a->SSTYLE);
   CPT_Item32A(cs, "NXDA", -1, -1, &a->NXDA);
   CPT_Item32A(cs, "CXDA", -1, -1, &a->CXDA);
   CPT_Item16A(cs, "RCVRL", -1, -1, &a->RCVRL);
   CPT_Item16A(cs, "XMTRL", -1, -1, &a->XMTRL);
   CPT_Item16A(cs, "DMABAT", -1, -1, &a->DMABAT);
   CPT_Item16A(cs, "DMATCFW", -1, -1, &a->DMATCFW);
   CPT_Item32A(cs, "LNKST", -1, -1, &a->LNKST);
   CPT_Item32A(cs, "EEPROMCtrl", -1, -1, &a->EEPROMCtrl);
   CPT_Item32A(cs, "TEST1", -1, -1, &a->TEST1);
   CPT_Item32A(cs, "chipID", -1, -1, &a->chipID);
   CPT_Item16A(cs, "missedFrameCount", -1, -1, &a->missedFrameCount);
   if (!Vnet_Checkpoint(cs, &a->eth)) {
      Msg_Post(MSG_WARNING, "msg.vnet.failedVlanceRestore", "Failed to restore ethernet.");
      return false;
   }
   VlancePCICheckpoint(cs, a);
   CPT_Item16A(cs, "RAP", -1, -1, &a->rap);
   CPT_Item16A(cs, "status", -1, -1, &a->csr0);
   // Flags and polling are derived only now, because csr0 is restored last. Registering the ports
   // above already updated the poll, but with the csr0 from before the restore.
   if (CPT_Restoring(cs)) {
      VlanceUpdateIFFlags(a);
      VlanceUpdateTxPoll(a);
   }
   return true;
}


// Takes the adapter out of the table and cancels the transmit callback before freeing, since that
// callback holds a pointer to it. Vnet_Close works on the embedded eth, so it too must precede
// free.
void
VlancePowerOff(Device *dev)
{
   VlanceAdapter *a = reinterpret_cast<VlanceAdapter *>(dev);
   for (VlanceAdapter *&slot : adapters) {
      if (slot == a) {
         slot = nullptr;
      }
   }
   if (a->txPollArmed && a->eth.vm != nullptr) {
      Poll_CallbackRemove(a->eth.vm, VlanceTransmit, a, POLL_REALTIME_PERIODIC);
   }
   Vnet_Close(&a->eth);
   free(a->pci);
   free(a);
}


// Allocates a zeroed adapter in its stopped power-on state and hooks it to the PCI bus. n must be
// below VNET_ADAPTERS, as it indexes the table unchecked. On success VlancePowerOff frees both
// blocks; if no PCI function can be had they are freed here and null is returned.
EthernetAdapter *
VlanceCreate(VM *vm, const char *, int n, const char *)
{
   VlanceAdapter *a = static_cast<VlanceAdapter *>(calloc(1, sizeof *a));
   uint32_t *pci = static_cast<uint32_t *>(calloc(VNET_PCI_DWORDS, sizeof *pci));
   if (a == nullptr || pci == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, 525);
   }
   a->eth.vm = vm;
   a->eth.receive = VlanceReceive;
   a->eth.start = VlanceStart;
   a->pci = pci;
   a->noPromisc = Config_GetBool(FALSE, "ethernet%d.noPromisc", n) ? 1 : 0;
   a->csr0 = CSR0_POWERON;
   a->misc = CSR4_POWERON;
   a->SSTYLE = SSTYLE_CSRPCNET;
   a->DMATCFW = 0x1410;
   a->chipID = 0x02621003u;
   snprintf(a->name, sizeof a->name, "VLANCE%d", n);
   a->eth.hdr.name = a->name;
   a->eth.hdr.powerOff = VlancePowerOff;
   a->eth.hdr.checkpoint = VlanceCheckpoint;
   if (!Vnet_PCIFunction(vm, pci, VLANCE_VENDOR, VLANCE_DEVICE, VlancePCIConfig, a)) {
      free(pci);
      free(a);
      return nullptr;
   }
   adapters[n] = a;
   return &a->eth;
}

} // namespace


bool
VLANCE_PowerOn(VM *vm)
{
   // With this option set no Lance adapter is created, and that counts as success.
   if (Config_GetBool(FALSE, "kyxnet")) {
      return true;
   }
   return Ethernet_Create(vm, VlanceCreate);
}


VlanceAdapter *
VLANCE_Get(int n)
{
   return n >= 0 && n < VNET_ADAPTERS ? adapters[n] : nullptr;
}


// Recomputes INTR from the unmasked events in CSR0 and CSR4, stores the given INEA and moves the
// line only when the two together change. Callers that leave the enable alone pass the current
// csr0 bit.
void
VlanceUpdateIntr(VlanceAdapter *a, uint16_t inea)
{
   // CERR, bit 13, is left out and raises no interrupt. In CSR4 each flag has its mask bit
   // directly below it, so shifting the masks left by one lines them up: 0x0115 becomes 0x022A and
   // hides all four.
   uint32_t pending = (a->csr0 & 0x5F00u & ~(uint32_t)a->mask) |
                      (a->misc & CSR4_FLAGS & ~((uint32_t)(a->misc & CSR4_POWERON) << 1));
   // Must be read before csr0 is rewritten below, as it is the only record of what the line was
   // last told.
   bool was = (a->csr0 & (CSR0_INTR | CSR0_INEA)) == (CSR0_INTR | CSR0_INEA);
   a->csr0 = (uint16_t)((a->csr0 & ~(CSR0_INTR | CSR0_INEA)) | (pending ? CSR0_INTR : 0) |
                        (inea & CSR0_INEA));
   bool now = pending != 0 && (inea & CSR0_INEA) != 0;
   uint32_t line = a->pci[PCI_REG_INTR] & 0xFF;
   if (now != was && line != PCI_LINE_NONE) {
      Intr_SetLine(a->eth.vm, (int)line, now);
   }
}


void
VlanceUpdateTxPoll(VlanceAdapter *a)
{
   // Polling runs while the transmitter is on and the guest has not disabled it with DPOLL.
   // txPollArmed records the registration, so repeated calls neither add a second callback nor
   // remove one that is not there.
   bool wanted = (a->csr0 & CSR0_TXON) && !(a->misc & CSR4_DPOLL);
   if (wanted == (a->txPollArmed != 0)) {
      return;
   }
   a->txPollArmed = wanted ? 1 : 0;
   if (wanted) {
      Poll_Callback(a->eth.vm, VlanceTransmit, a, POLL_REALTIME_PERIODIC, 10000, nullptr);
   } else {
      Poll_CallbackRemove(a->eth.vm, VlanceTransmit, a, POLL_REALTIME_PERIODIC);
   }
}

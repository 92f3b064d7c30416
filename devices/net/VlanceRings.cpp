/*
 * VlanceRings.cpp --
 *
 *    The Lance adapter as a bus master: the initialisation block, and the
 *    transmit and receive descriptor rings in guest memory.  Every
 *    descriptor, buffer and block the guest names is checked to lie in
 *    guest memory before it is touched; a bad one ends the pass with a
 *    log line, leaving the guest the descriptors it still owns.
 */
#include <cstring>

#include "devices/net/Vlance.h"
#include "lib/msg/Log.h"

namespace {

enum {
   PCI_REG_CMD = VNET_PCI_CMD,
   PCI_CMD_MASTER = VNET_PCI_CMD_MASTER,
   IB16_SIZE = 24,
   IB32_SIZE = 28,
   RING_CODE_MAX = 9,
   MCNT_MASK = 0x0FFF,
   CHAIN_THRESHOLD = 1513, // a style-0 receive buffer this short starts a chain
};

/* Where the fields of one descriptor lie, by software style. */
struct DescLayout {
   uint8_t addrOffset, addrBytes, flagsOffset, mcntOffset;
   const char *name; // for the log, "tmd" or "rmd" follows
};

const DescLayout kStyle0 = {0, 3, 3, 6, "0"};
const DescLayout kStyle2 = {0, 4, 7, 8, "2"};
const DescLayout kStyle3 = {8, 4, 7, 0, "3"};

struct Desc {
   uint8_t *p;    // the descriptor in guest memory
   uint32_t at;   // its guest address
   uint32_t addr; // buffer address
   uint32_t len;  // buffer length (negated BCNT)
};


const DescLayout *
VlanceLayout(const VlanceAdapter *a)
{
   switch (a->SSTYLE & 0xFF) {
   case 2:
      return &kStyle2;
   case 3:
      return &kStyle3;
   default:
      return &kStyle0;
   }
}


uint32_t
VlanceDescSize(const VlanceAdapter *a)
{
   return (a->SSTYLE & SSTYLE_SIZE32) ? 16 : 8;
}


uint32_t
VlanceNext(const VlanceAdapter *a, uint32_t p, uint32_t base, uint32_t count)
{
   uint32_t d = VlanceDescSize(a);
   return count != 0 ? base + (p - base + d) % (count * d) : base;
}


uint16_t
Get16(const uint8_t *p)
{
   return (uint16_t)(p[0] | p[1] << 8);
}


/* Maps the descriptor at guest address at; false with the log line when
 * it does not lie in guest memory. */
bool
VlanceDesc(VlanceAdapter *a, uint32_t at, const char *reg, const char *kind, Desc *d)
{
   const DescLayout *l = VlanceLayout(a);
   uint32_t size = VlanceDescSize(a);
   d->p = Vnet_GuestPtr(a->eth.vm, at, size);
   if (d->p == nullptr) {
      Warning("VLANCE: bad address adapter->%s+sizeof *%s%s = 0x%08x+%x\n", reg, kind, l->name, at,
              size);
      return false;
   }
   d->at = at;
   d->addr = 0;
   for (uint32_t i = 0; i < l->addrBytes; i++) {
      d->addr |= (uint32_t)d->p[l->addrOffset + i] << (8 * i);
   }
   d->len = (uint16_t)(0x10000u - Get16(d->p + 4));
   return true;
}


uint8_t &
Flags(const VlanceAdapter *a, const Desc *d)
{
   return d->p[VlanceLayout(a)->flagsOffset];
}


void
VlanceDescWritten(VlanceAdapter *a, const Desc *d)
{
   Vnet_GuestWritten(a->eth.vm, d->at, VlanceDescSize(a));
}


void
VlanceSetMcnt(VlanceAdapter *a, const Desc *d, uint32_t n)
{
   uint8_t *m = d->p + VlanceLayout(a)->mcntOffset;
   uint16_t v = (uint16_t)((Get16(m) & ~MCNT_MASK) | (n & MCNT_MASK));
   m[0] = (uint8_t)v;
   m[1] = (uint8_t)(v >> 8);
}


bool
VlanceBusMaster(VlanceAdapter *a, uint8_t *warned, const char *text)
{
   if (a->pci[PCI_REG_CMD] & PCI_CMD_MASTER) {
      *warned = 0;
      return true;
   }
   if (!*warned) {
      Warning("%s", text);
      *warned = 1;
   }
   return false;
}


/* One chained frame into the assembly buffer, starting at the STP
 * descriptor d; false when the pass must end. *length is 0 when the frame
 * is to be dropped (it overran the buffer). */
bool
VlanceGatherChain(VlanceAdapter *a, Desc *d, uint32_t *length)
{
   uint32_t total = 0;
   bool overrun = false;
   for (;;) {
      Flags(a, d) &= (uint8_t)~DESC_OWN;
      VlanceDescWritten(a, d);
      const uint8_t *buf = Vnet_GuestPtr(a->eth.vm, d->addr, d->len);
      if (buf == nullptr) {
         Warning("VLANCE: bad address addr+l = 0x%08x+%x\n", d->addr, d->len);
         return false;
      }
      /* A chain longer than one frame is thrown away whole rather than
       * spilling past the assembly buffer. */
      if (!overrun && total + d->len <= VNET_MAX_FRAME) {
         memcpy(a->assembly + total, buf, d->len);
         total += d->len;
      } else {
         overrun = true;
      }
      if (Flags(a, d) & DESC_ENP) {
         break;
      }
      a->CXDA = a->NXDA;
      a->NXDA = VlanceNext(a, a->NXDA, a->BADX, a->XMTRL);
      if (!VlanceDesc(a, a->CXDA, "CXDA", "tmd", d) || !(Flags(a, d) & DESC_OWN)) {
         return false;
      }
   }
   *length = overrun ? 0 : total;
   return true;
}

} // namespace


void
VlanceInit(VlanceAdapter *a)
{
   a->csr0 = (uint16_t)((a->csr0 & ~CSR0_STOP) | CSR0_IDON);
   bool wide = (a->SSTYLE & SSTYLE_SIZE32) != 0;
   uint32_t size = wide ? IB32_SIZE : IB16_SIZE;
   uint8_t *ib = Vnet_GuestPtr(a->eth.vm, a->IADR, size);
   if (ib == nullptr) {
      Warning("VLANCE: bad address adapter->IADR+sizeof *%s = 0x%08x+%x\n", wide ? "ib32" : "ib16",
              a->IADR, size);
      return;
   }
   a->mode = Get16(ib);
   if (wide) {
      uint32_t rlen = ib[2] >> 4, tlen = ib[3] >> 4;
      /* A ring of more than 512 descriptors does not exist; the chip
       * writes the length it uses back into the block. */
      for (int i = 2; i <= 3; i++) {
         if ((ib[i] >> 4) > RING_CODE_MAX) {
            ib[i] = (uint8_t)(0x90 | (ib[i] & 0x0F));
            Vnet_GuestWritten(a->eth.vm, a->IADR + (uint32_t)i, 1);
         }
      }
      rlen = rlen > RING_CODE_MAX ? (uint32_t)RING_CODE_MAX : rlen;
      tlen = tlen > RING_CODE_MAX ? (uint32_t)RING_CODE_MAX : tlen;
      memcpy(a->eth.mac, ib + 4, 6);
      memcpy(a->eth.ladrf, ib + 12, 8);
      memcpy(&a->BADR, ib + 20, 4);
      memcpy(&a->BADX, ib + 24, 4);
      a->RCVRL = (uint16_t)(1u << rlen);
      a->XMTRL = (uint16_t)(1u << tlen);
   } else {
      memcpy(a->eth.mac, ib + 2, 6);
      memcpy(a->eth.ladrf, ib + 8, 8);
      a->BADR = (uint32_t)ib[16] | (uint32_t)ib[17] << 8 | (uint32_t)ib[18] << 16;
      a->BADX = (uint32_t)ib[20] | (uint32_t)ib[21] << 8 | (uint32_t)ib[22] << 16;
      a->RCVRL = (uint16_t)(1u << (ib[19] >> 5));
      a->XMTRL = (uint16_t)(1u << (ib[23] >> 5));
   }
   VnetSetLadrf(&a->eth);
   VnetSetAddress(&a->eth, 0);
   VlanceStartRings(a);
}


void
VlanceStartRings(VlanceAdapter *a)
{
   if (!(a->mode & MODE_DRX)) {
      a->csr0 |= CSR0_RXON;
      a->CRDA = a->BADR;
      a->NRDA = VlanceNext(a, a->CRDA, a->BADR, a->RCVRL);
   }
   if (!(a->mode & MODE_DTX)) {
      a->csr0 |= CSR0_TXON;
      a->CXDA = a->BADX;
      a->NXDA = VlanceNext(a, a->CXDA, a->BADX, a->XMTRL);
      VlanceUpdateTxPoll(a);
   }
}


void
VlanceTransmit(void *data)
{
   VlanceAdapter *a = static_cast<VlanceAdapter *>(data);
   if (!VlanceBusMaster(a, &a->txWarned, "VLANCE: TX without busmaster\n") ||
       !(a->csr0 & CSR0_STRT)) {
      return;
   }
   Desc d;
   while (VlanceDesc(a, a->CXDA, "CXDA", "tmd", &d) && (Flags(a, &d) & DESC_OWN)) {
      uint8_t flags = Flags(a, &d);
      if (!(flags & DESC_STP)) {
         Flags(a, &d) &= (uint8_t)~DESC_OWN;
         VlanceDescWritten(a, &d);
      } else if (flags & DESC_ENP) {
         Flags(a, &d) &= (uint8_t)~DESC_OWN;
         VlanceDescWritten(a, &d);
         const uint8_t *buf = Vnet_GuestPtr(a->eth.vm, d.addr, d.len);
         if (buf == nullptr) {
            Warning("VLANCE: bad address addr+len = 0x%08x+%x\n", d.addr, d.len);
            return;
         }
         Vnet_Send(&a->eth, buf, d.len);
      } else {
         uint32_t length;
         if (!VlanceGatherChain(a, &d, &length)) {
            return;
         }
         if (length != 0) {
            Vnet_Send(&a->eth, a->assembly, length);
         }
      }
      a->CXDA = a->NXDA;
      a->NXDA = VlanceNext(a, a->NXDA, a->BADX, a->XMTRL);
      a->csr0 |= CSR0_TINT;
   }
}


namespace {

/* Spreads a frame of n bytes from the assembly buffer over the ring;
 * false when the pass must drain. */
bool
VlanceScatter(VlanceAdapter *a, Desc *d, uint32_t n)
{
   uint32_t done = 0;
   for (;;) {
      uint32_t take = d->len < n - done ? d->len : n - done;
      uint8_t *buf = Vnet_GuestPtr(a->eth.vm, d->addr, take);
      if (buf == nullptr) {
         Warning("VLANCE: bad address addr+l = 0x%08x+%x\n", d->addr, take);
         return false;
      }
      memcpy(buf, a->assembly + done, take);
      Vnet_GuestWritten(a->eth.vm, d->addr, take);
      uint8_t f = (uint8_t)(Flags(a, d) & ~(DESC_OWN | DESC_STP | DESC_ENP));
      f |= done == 0 ? DESC_STP : 0;
      done += take;
      if (done == n) {
         f |= DESC_ENP;
         VlanceSetMcnt(a, d, n);
      }
      Flags(a, d) = f;
      VlanceDescWritten(a, d);
      a->CRDA = a->NRDA;
      a->NRDA = VlanceNext(a, a->NRDA, a->BADR, a->RCVRL);
      if (done == n) {
         return true;
      }
      Desc next;
      if (!VlanceDesc(a, a->CRDA, "CRDA", "nextRMD", &next)) {
         return false;
      }
      if (!(Flags(a, &next) & DESC_OWN) || (d->len == 0 && take == 0)) {
         Flags(a, d) |= DESC_BUFF | DESC_ERR; // the rest of the frame is lost
         VlanceDescWritten(a, d);
         return false;
      }
      *d = next;
   }
}


void
VlanceEndPass(VlanceAdapter *a, bool delivered)
{
   if (delivered) {
      a->csr0 |= CSR0_RINT;
      VlanceUpdateIntr(a, a->csr0 & CSR0_INEA);
   }
}

} // namespace


void
VlanceReceive(EthernetAdapter *adapter)
{
   VlanceAdapter *a = reinterpret_cast<VlanceAdapter *>(adapter);
   bool delivered = false;
   if (!VlanceBusMaster(a, &a->rxWarned, "VLANCE: RCV without busmaster\n") ||
       (a->csr0 & (CSR0_STRT | CSR0_RXON)) != (CSR0_STRT | CSR0_RXON)) {
      Vnet_Drain(adapter);
      return;
   }
   Desc d;
   for (;;) {
      if (!VlanceDesc(a, a->CRDA, "CRDA", "rmd", &d) || !(Flags(a, &d) & DESC_OWN)) {
         break; // no buffer for what waits: it is lost
      }
      if ((a->SSTYLE & 0xFF) == 0 && d.len <= CHAIN_THRESHOLD) {
         uint32_t n = Vnet_Receive(adapter, a->assembly, sizeof a->assembly);
         if (n == 0) {
            VlanceEndPass(a, delivered);
            return;
         }
         if (!VlanceScatter(a, &d, n)) {
            break;
         }
         a->csr0 |= CSR0_RINT;
         VlanceUpdateIntr(a, a->csr0 & CSR0_INEA);
         return; // later frames wait for the next call
      }
      /* A buffer of no bytes would hold the frames back for ever. */
      uint8_t *buf = d.len != 0 ? Vnet_GuestPtr(adapter->vm, d.addr, d.len) : nullptr;
      if (buf == nullptr) {
         Warning("VLANCE: bad address addr+blen = 0x%08x+%x\n", d.addr, d.len);
         break;
      }
      uint32_t n = Vnet_Receive(adapter, buf, d.len);
      if (n == 0) {
         VlanceEndPass(a, delivered);
         return;
      }
      Vnet_GuestWritten(adapter->vm, d.addr, n);
      VlanceSetMcnt(a, &d, n);
      Flags(a, &d) = (uint8_t)((Flags(a, &d) & ~DESC_OWN) | DESC_STP | DESC_ENP);
      VlanceDescWritten(a, &d);
      a->CRDA = a->NRDA;
      a->NRDA = VlanceNext(a, a->NRDA, a->BADR, a->RCVRL);
      delivered = true;
   }
   VlanceEndPass(a, delivered);
   Vnet_Drain(adapter);
}

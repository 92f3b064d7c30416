/*
 * Kyxnet.cpp --
 *
 *    The paravirtual ethernet adapter: the guest sends a frame by writing
 *    its address and length into the driver data area and touching the
 *    transmit port, and receives into the buffers it lists in the area.
 *    The area, every receive entry, every buffer and the frame to send are
 *    checked to lie in guest memory; anything outside is logged once and
 *    dropped, so a confused or hostile driver cannot reach past the guest.
 */
#include "devices/net/Kyxnet.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/checkpoint/Checkpoint.h"
#include "core/boundary/IOSpace.h"
#include "core/boundary/Intr.h"
#include "devices/net/NetPort.h"
#include "devices/platform/Chipset.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Connects a guest network driver to the shared ethernet layer through a few ports and an area in
// guest memory. Enabling I/O space in PCI configuration registers the ports; the driver then
// writes the area's address to the init port, which brings the interface up. Transmit, command and
// receive each look the area up again from that address, so no pointer into guest memory is kept
// between calls. Received frames fill the listed buffers and raise the interrupt line, which the
// driver lowers through the command port.
const char kTag[] = "F(716)";

enum { AREA_ENTRIES = 32, MAC_PORTS = 6 };

// Lookup table by adapter index, holding no ownership: creation fills a slot and power-off clears
// it.
KyxnetAdapter *adapters[VNET_ADAPTERS];


// Read from configuration space at each use, so a line number the guest writes applies from the
// next raise or lower.
uint32_t
KyxnetLine(const KyxnetAdapter *k)
{
   return k->pci[VNET_PCI_INTR] & 0xFF;
}


void
KyxnetSetLine(KyxnetAdapter *k, bool raise)
{
   if (KyxnetLine(k) != VNET_PCI_LINE_NONE) {
      Intr_SetLine(k->eth.vm, (int)KyxnetLine(k), raise);
   }
}


/* The area in guest memory, or null (logged once per address). */
KyxnetArea *
KyxnetAreaPtr(KyxnetAdapter *k)
{
   // Address zero means the driver has set no area, which is normal and not logged. Only the fixed
   // 32-byte head is checked here; receive entries behind it are checked one at a time.
   KyxnetArea *area = k->driverDataAddr == 0 ? nullptr
                                             : reinterpret_cast<KyxnetArea *>(Vnet_GuestPtr(
                                                  k->eth.vm, k->driverDataAddr, sizeof *area));
   if (area == nullptr && k->driverDataAddr != 0 && !k->badAreaLogged) {
      Warning("KYXNET: driver data area at 0x%08x lies outside guest memory\n", k->driverDataAddr);
      k->badAreaLogged = TRUE;
   }
   return area;
}


// A nonzero write stores the area address and brings the interface up with broadcast; zero takes
// it down. The address is not checked until the area is used, and the log flag is cleared so that
// a new bad address is reported again.
void
KyxnetInitPort(void *data, uint16_t, uint32_t, uint32_t flags, uint32_t *value)
{
   KyxnetAdapter *k = static_cast<KyxnetAdapter *>(data);
   if (!(flags & IOSPACE_OUT)) {
      return;
   }
   k->driverDataAddr = *value;
   k->badAreaLogged = FALSE;
   if (*value != 0) {
      /* The port filters by the adapter's address, so it must hold it. */
      if (VnetSetAddress(&k->eth, 0) != 0) {
         Warning("KYXNET: %s: the address is in use on this network\n", k->eth.adapterName);
      }
   }
   Vnet_SetIFFlags(&k->eth, *value != 0 ? NET_IFF_UP | NET_IFF_BROADCAST : 0);
}


// Touching the port is the whole signal: direction and value are ignored, and address and length
// come from the area. With txAddr 0x5000 and txLength 60, the bytes 0x5000 to 0x503B are sent.
void
KyxnetTransmit(void *data, uint16_t, uint32_t, uint32_t, uint32_t *)
{
   KyxnetAdapter *k = static_cast<KyxnetAdapter *>(data);
   const KyxnetArea *area = KyxnetAreaPtr(k);
   if (area == nullptr) {
      return;
   }
   if (area->magic != KYXNET_MAGIC) {
      Warning("Magic number doesn't match\n");
      return;
   }
   if (area->txAddr == 0) {
      Warning("0 packet base\n");
      return;
   }
   const uint8_t *frame = Vnet_GuestPtr(k->eth.vm, area->txAddr, area->txLength);
   if (frame == nullptr || area->txLength > VNET_MAX_FRAME) {
      Warning("KYXNET: bad frame 0x%08x+%x dropped\n", area->txAddr, area->txLength);
      return;
   }
   Vnet_Send(&k->eth, frame, area->txLength);
}


void
KyxnetCommand(void *data, uint16_t, uint32_t, uint32_t flags, uint32_t *value)
{
   KyxnetAdapter *k = static_cast<KyxnetAdapter *>(data);
   if (!(flags & IOSPACE_OUT)) {
      return;
   }
   // The bits are independent and may be combined: 0x05 acknowledges the interrupt and reloads the
   // interface flags. The acknowledge needs no area, so it works even when the area address is
   // bad.
   uint8_t c = (uint8_t)*value;
   if (c & KYXNET_CMD_INTR_ACK) {
      KyxnetSetLine(k, false);
   }
   const KyxnetArea *area =
      (c & (KYXNET_CMD_LADRF | KYXNET_CMD_IFFLAGS)) ? KyxnetAreaPtr(k) : nullptr;
   if ((c & KYXNET_CMD_LADRF) && area != nullptr) {
      k->eth.ladrf[0] = area->ladrf[0];
      k->eth.ladrf[1] = area->ladrf[1];
      VnetSetLadrf(&k->eth);
   }
   if ((c & KYXNET_CMD_IFFLAGS) && area != nullptr) {
      // The requested flags replace the old set, with up always included, so this command cannot
      // take the interface down. An ifFlags of 0x03 gives up, promiscuous and broadcast.
      uint32_t f = NET_IFF_UP;
      f |= (area->ifFlags & KYXNET_WANT_PROMISC) ? NET_IFF_PROMISC : 0;
      f |= (area->ifFlags & KYXNET_WANT_BROADCAST) ? NET_IFF_BROADCAST : 0;
      f |= (area->ifFlags & KYXNET_WANT_MULTICAST) ? NET_IFF_MULTICAST : 0;
      Vnet_SetIFFlags(&k->eth, f);
   }
}


void
KyxnetMACPort(void *data, uint16_t port, uint32_t, uint32_t flags, uint32_t *value)
{
   KyxnetAdapter *k = static_cast<KyxnetAdapter *>(data);
   // With portBase 0x1000, port 0x100E yields index 2. The subtraction ends up unsigned, so a port
   // below the range becomes a large index and fails the test.
   uint32_t i = (uint32_t)(port - k->portBase - KYXNET_PORT_MAC);
   if ((flags & IOSPACE_IN) && i < MAC_PORTS) {
      *value = k->eth.mac[i];
   }
}


void
KyxnetReceive(EthernetAdapter *adapter)
{
   // This cast is valid because eth is the first member of KyxnetAdapter.
   KyxnetAdapter *k = reinterpret_cast<KyxnetAdapter *>(adapter);
   KyxnetArea *area = KyxnetAreaPtr(k);
   if (area == nullptr) {
      Vnet_Drain(adapter); // nowhere to put them
      return;
   }
   bool delivered = false;
   // Equal indexes mean that no buffer is offered, and waiting frames are then not drained. With
   // rxIndex 2 and rxLimit 5, at most entries 2, 3 and 4 are filled; the index is not wrapped
   // here.
   while (area->rxIndex != area->rxLimit) {
      // Computed in 64 bits so that a large index cannot wrap round to a low address. An area at
      // 0x1000 with index 3 gives 0x1000 + 32 + 48 = 0x1050.
      uint64_t at = (uint64_t)k->driverDataAddr + sizeof *area +
                    (uint64_t)area->rxIndex * sizeof(KyxnetRxEntry);
      KyxnetRxEntry *e = at > UINT32_MAX ? nullptr
                                         : reinterpret_cast<KyxnetRxEntry *>(
                                              Vnet_GuestPtr(adapter->vm, (uint32_t)at, sizeof *e));
      // The full 1518 bytes must lie in guest memory, however short the next frame turns out to
      // be.
      uint8_t *buf = e == nullptr ? nullptr : Vnet_GuestPtr(adapter->vm, e->buffer, KYXNET_BUFFER);
      if (buf == nullptr) {
         Warning("KYXNET: receive entry %u lies outside guest memory; frames dropped\n",
                 area->rxIndex);
         Vnet_Drain(adapter);
         break;
      }
      uint32_t n = Vnet_Receive(adapter, buf, KYXNET_BUFFER);
      if (n == 0) {
         break;
      }
      // The buffer and then the entry are reported as written, and the index moves only after
      // length and status are set.
      Vnet_GuestWritten(adapter->vm, e->buffer, n);
      e->length = n;
      e->status = 1;
      Vnet_GuestWritten(adapter->vm, (uint32_t)at, sizeof *e);
      area->rxIndex++;
      delivered = true;
   }
   // Offset 8 is rxIndex. It is reported once and the line raised once for the whole batch, also
   // when a bad entry ended the loop after some frames had been delivered.
   if (delivered) {
      Vnet_GuestWritten(adapter->vm, k->driverDataAddr + 8, 4);
      KyxnetSetLine(k, true);
   }
}


void
KyxnetPorts(KyxnetAdapter *k, bool on)
{
   VM *vm = k->eth.vm;
   // Unregistering uses the stored portBase, because BAR0 may have been rewritten since the ports
   // were registered.
   if (!on) {
      IOSpace_UnregisterPorts(vm, (uint16_t)(k->portBase + KYXNET_PORT_INIT), 1);
      IOSpace_UnregisterPorts(vm, (uint16_t)(k->portBase + KYXNET_PORT_XMIT), 1);
      IOSpace_UnregisterPorts(vm, (uint16_t)(k->portBase + KYXNET_PORT_COMMAND), 1);
      IOSpace_UnregisterPorts(vm, (uint16_t)(k->portBase + KYXNET_PORT_MAC), MAC_PORTS);
      k->portsOn = FALSE;
      return;
   }
   // The mask also removes bit 0, which marks an I/O BAR: 0x1041 gives base 0x1040.
   uint16_t base = (uint16_t)(k->pci[VNET_PCI_BAR0] & 0xFFF0);
   k->portBase = base;
   IOSpace_RegisterPort(vm, (uint16_t)(base + KYXNET_PORT_INIT), KyxnetInitPort, k, "Kyxnet init");
   IOSpace_RegisterPort(vm, (uint16_t)(base + KYXNET_PORT_XMIT), KyxnetTransmit, k, "Kyxnet xmit");
   IOSpace_RegisterPort(vm, (uint16_t)(base + KYXNET_PORT_COMMAND), KyxnetCommand, k,
                        "Kyxnet command");
   for (uint16_t i = 0; i < MAC_PORTS; i++) {
      IOSpace_RegisterPort(vm, (uint16_t)(base + KYXNET_PORT_MAC + i), KyxnetMACPort, k,
                           "Kyxnet MAC address");
   }
   k->portsOn = TRUE;
}


// Handles configuration access for function 0 and passes other functions on as an empty slot. The
// byte address becomes a dword index, so 0x3C is register 15; reads beyond the array give zero,
// and writes to registers not listed below are ignored.
void
KyxnetPCIConfig(VM *vm, uint32_t addr, uint32_t size, uint32_t flags, uint32_t *value, void *data)
{
   KyxnetAdapter *k = static_cast<KyxnetAdapter *>(data);
   if ((addr >> 8) & 7) {
      PCI_EmptySlotConfig(vm, addr, size, flags, value, data);
      return;
   }
   uint32_t r = (addr & 0xFC) / 4;
   if (flags & PCI_CONFIG_READ) {
      *value = r < VNET_PCI_DWORDS ? k->pci[r] : 0;
      return;
   }
   uint32_t v = *value;
   switch (r) {
   case VNET_PCI_CMD: {
      bool was = (k->pci[r] & VNET_PCI_CMD_IO) != 0;
      bool now = (v & VNET_PCI_CMD_IO) != 0;
      // Ports change only when the I/O bit flips, so rewriting the same command does not register
      // them twice. The upper half of the register, the PCI status, is kept.
      if (now != was) {
         KyxnetPorts(k, now);
      }
      k->pci[r] = (k->pci[r] & 0xFFFF0000u) | (v & (VNET_PCI_CMD_IO | VNET_PCI_CMD_MASTER));
      break;
   }
   case VNET_PCI_LATENCY:
      k->pci[r] = (k->pci[r] & 0xFFFF00FFu) | (v & 0xF000u);
      break;
   case VNET_PCI_BAR0:
      // The fixed low bits describe a 32-byte I/O range: a sizing write of 0xFFFFFFFF reads back
      // as 0xFFFFFFE1. Ports already registered stay where they are until I/O space is disabled
      // and enabled again.
      k->pci[r] = (v & ~0x1Fu) | 1;
      Warning("base10 is 0x%x\n", k->pci[r]);
      break;
   case VNET_PCI_INTR:
      k->pci[r] = (k->pci[r] & 0xFFFFFF00u) | (v & 0xFF);
      Warning("Setting intrLine to %d\n", (int)(v & 0xFF));
      break;
   default:
      break;
   }
}


// The same item calls serve saving and restoring. Command and interrupt line pass through local
// copies, because each is only part of a register whose other bits must survive a restore.
bool
KyxnetCheckpoint(CheckpointState *cs, Device *dev)
{
   KyxnetAdapter *k = reinterpret_cast<KyxnetAdapter *>(dev);
   CPT_Item32A(cs, "driverDataAddr", -1, -1, &k->driverDataAddr);
   uint32_t ifFlags = k->eth.ifFlags;
   CPT_Item32A(cs, "ifflags", -1, -1, &ifFlags);
   Vnet_Checkpoint(cs, &k->eth);
   uint16_t cmd = (uint16_t)k->pci[VNET_PCI_CMD];
   uint8_t line = (uint8_t)KyxnetLine(k);
   CPT_Item16A(cs, "pciKyxnetCmd", -1, -1, &cmd);
   CPT_Item32A(cs, "pciKyxnetBase10", -1, -1, &k->pci[VNET_PCI_BAR0]);
   CPT_Item8A(cs, "pciKyxnetIntrLine", -1, -1, &line);
   if (CPT_Restoring(cs)) {
      k->pci[VNET_PCI_CMD] = (k->pci[VNET_PCI_CMD] & 0xFFFF0000u) | cmd;
      k->pci[VNET_PCI_INTR] = (k->pci[VNET_PCI_INTR] & 0xFFFFFF00u) | line;
      // Ports of the running state are removed at their old base before the restored BAR0 and
      // command decide where, and whether, they appear.
      if (k->portsOn) {
         KyxnetPorts(k, false);
      }
      if (cmd & VNET_PCI_CMD_IO) {
         KyxnetPorts(k, true);
      }
      Vnet_SetIFFlagsForce(&k->eth, ifFlags);
   }
   return true;
}


void
KyxnetPowerOff(Device *dev)
{
   KyxnetAdapter *k = reinterpret_cast<KyxnetAdapter *>(dev);
   // The slot is cleared before the memory goes, so Kyxnet_Get cannot return a freed adapter. The
   // network side is closed while the structure still exists.
   for (KyxnetAdapter *&slot : adapters) {
      if (slot == k) {
         slot = nullptr;
      }
   }
   Vnet_Close(&k->eth);
   free(k->pci);
   free(k);
}


// Zeroed memory starts the adapter with no area and no ports until the guest configures it. The
// index n is used unchecked for the table, so it must be below VNET_ADAPTERS. The slot is filled
// only after the PCI function is accepted, so the failure path has just the two allocations to
// free.
EthernetAdapter *
KyxnetCreate(VM *vm, const char *, int n, const char *)
{
   KyxnetAdapter *k = static_cast<KyxnetAdapter *>(calloc(1, sizeof *k));
   uint32_t *pci = static_cast<uint32_t *>(calloc(VNET_PCI_DWORDS, sizeof *pci));
   if (k == nullptr || pci == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", kTag, __LINE__);
   }
   k->eth.vm = vm;
   k->eth.receive = KyxnetReceive;
   k->pci = pci;
   snprintf(k->name, sizeof k->name, "KYXNET%d", n);
   k->eth.hdr.name = k->name;
   k->eth.hdr.powerOff = KyxnetPowerOff;
   k->eth.hdr.checkpoint = KyxnetCheckpoint;
   if (!Vnet_PCIFunction(vm, pci, KYXNET_VENDOR, KYXNET_DEVICE, KyxnetPCIConfig, k)) {
      free(pci);
      free(k);
      return nullptr;
   }
   adapters[n] = k;
   return &k->eth;
}

} // namespace


bool
Kyxnet_PowerOn(VM *vm)
{
   // The adapter is off by default; leaving it out counts as success, so power-on continues.
   if (!Config_GetBool(FALSE, "kyxnet")) {
      return true;
   }
   return Ethernet_Create(vm, KyxnetCreate);
}


KyxnetAdapter *
Kyxnet_Get(int n)
{
   return n >= 0 && n < VNET_ADAPTERS ? adapters[n] : nullptr;
}

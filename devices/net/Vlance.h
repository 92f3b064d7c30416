/*
 * Vlance.h --
 *
 *    The Lance ethernet adapter, "VLANCE0" to "VLANCE2": a PCI ethernet
 *    controller with the register model of the PCnet-PCI II in its 16-bit
 *    I/O mode.  The guest reads the station address from the address
 *    PROM, programs the chip through RAP/RDP (CSRs) and BDP (BCRs), and
 *    exchanges frames through descriptor rings in guest memory that the
 *    adapter reads and writes as a bus master.
 *
 *    Ports (base = BAR0 AND 0xFFF0, while PCI I/O space is enabled):
 *    base+0x00-0x0F PROM, +0x10 RDP, +0x12 RAP, +0x14 reset, +0x16 BDP.
 */
#ifndef DEVICES_NET_VLANCE_H
#define DEVICES_NET_VLANCE_H

#include <cstdint>

#include "devices/net/Vnet.h"

enum {
   VLANCE_VENDOR = 0x1022,
   VLANCE_DEVICE = 0x2000,
   VLANCE_PORTS = 0x18,
};

/* CSR0 */
enum {
   CSR0_INIT = 1u << 0,
   CSR0_STRT = 1u << 1,
   CSR0_STOP = 1u << 2,
   CSR0_TDMD = 1u << 3,
   CSR0_TXON = 1u << 4,
   CSR0_RXON = 1u << 5,
   CSR0_INEA = 1u << 6,
   CSR0_INTR = 1u << 7,
   CSR0_IDON = 1u << 8,
   CSR0_TINT = 1u << 9,
   CSR0_RINT = 1u << 10,
   CSR0_MERR = 1u << 11,
   CSR0_MISS = 1u << 12,
   CSR0_CERR = 1u << 13,
   CSR0_BABL = 1u << 14,
   CSR0_ERR = 1u << 15,
};

/* CSR4 and CSR15 */
enum {
   CSR4_DPOLL = 1u << 12,
   MODE_DRX = 1u << 0,
   MODE_DTX = 1u << 1,
   MODE_DRCVBC = 1u << 14,
   MODE_PROM = 1u << 15,
};

/* SSTYLE */
enum { SSTYLE_SIZE32 = 1u << 8, SSTYLE_CSRPCNET = 1u << 9 };

/* Descriptor flag byte */
enum {
   DESC_OWN = 0x80,
   DESC_ERR = 0x40,
   DESC_BUFF = 0x04,
   DESC_STP = 0x02,
   DESC_ENP = 0x01,
};

struct VlanceAdapter {
   EthernetAdapter eth;
   uint16_t rap;  // register address pointer
   uint16_t csr0; // status
   uint32_t *pci; // 16 dwords, owned
   uint8_t noPromisc;
   uint8_t txPollArmed;
   uint8_t prom[16];
   uint32_t IADR;
   uint16_t mask; // CSR3
   uint16_t misc; // CSR4
   uint16_t mode; // CSR15
   uint32_t BADR, NRDA, CRDA;
   uint32_t BADX;
   uint32_t SSTYLE;
   uint32_t NXDA, CXDA;
   uint16_t RCVRL, XMTRL;
   uint16_t DMABAT, DMATCFW;
   uint32_t LNKST, EEPROMCtrl, TEST1, chipID;
   uint16_t missedFrameCount;
   uint8_t txWarned, rxWarned;
   uint16_t portBase; // where the ports are, while registered
   uint8_t portsOn;
   char name[16];
   uint8_t assembly[VNET_MAX_RECEIVE];
};

/* Power-on table entry. */
bool VLANCE_PowerOn(VM *vm);

/* The adapter of index n, or null (tests). */
VlanceAdapter *VLANCE_Get(int n);

/* Ring work (VlanceRings.cpp), used by the register model. */
void VlanceInit(VlanceAdapter *a);
void VlanceStartRings(VlanceAdapter *a);
void VlanceTransmit(void *data);
void VlanceReceive(EthernetAdapter *adapter);
void VlanceUpdateIntr(VlanceAdapter *a, uint16_t inea);
void VlanceUpdateTxPoll(VlanceAdapter *a);

#endif // DEVICES_NET_VLANCE_H

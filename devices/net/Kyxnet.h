/*
 * Kyxnet.h --
 *
 *    The paravirtual ethernet adapter, "KYXNET0" to "KYXNET2": a PCI
 *    function of this system's own design with four small ports and a
 *    driver data area that the guest driver places in guest memory.
 *
 *    Ports (base = BAR0 AND 0xFFF0, while PCI I/O space is enabled):
 *    base+0 init (area address), +4 transmit, +8 command, +12..+17 MAC.
 *
 *    Area (little-endian): 0 magic 0xBABE8642, 4 receive limit, 8 receive
 *    index, 12 transmit frame address, 16 its length, 20 requested flags
 *    (bit 0 promiscuous, 1 broadcast, 2 multicast), 24/28 multicast
 *    filter, 32 + 16 i receive entry i {status, buffer, unused, length}.
 */
#ifndef DEVICES_NET_KYXNET_H
#define DEVICES_NET_KYXNET_H

#include <cstddef>
#include <cstdint>

#include "devices/net/Vnet.h"

enum {
   KYXNET_VENDOR = 0x1A7E,
   KYXNET_DEVICE = 0x0720,
   KYXNET_MAGIC = 0xBABE8642u,
   KYXNET_BUFFER = 1518,
};

enum {
   KYXNET_PORT_INIT = 0,
   KYXNET_PORT_XMIT = 4,
   KYXNET_PORT_COMMAND = 8,
   KYXNET_PORT_MAC = 12,
};

enum {
   KYXNET_CMD_INTR_ACK = 1u << 0,
   KYXNET_CMD_LADRF = 1u << 1,
   KYXNET_CMD_IFFLAGS = 1u << 2,
   KYXNET_WANT_PROMISC = 1u << 0,
   KYXNET_WANT_BROADCAST = 1u << 1,
   KYXNET_WANT_MULTICAST = 1u << 2,
};

struct KyxnetArea {
   uint32_t magic;
   uint32_t rxLimit;
   uint32_t rxIndex;
   uint32_t txAddr;
   uint32_t txLength;
   uint8_t ifFlags;
   uint8_t unused21[3];
   uint32_t ladrf[2];
};
static_assert(sizeof(KyxnetArea) == 32, "driver data area head");
static_assert(offsetof(KyxnetArea, ladrf) == 24, "driver data area filter");

struct KyxnetRxEntry {
   uint32_t status;
   uint32_t buffer;
   uint32_t unused8;
   uint32_t length;
};
static_assert(sizeof(KyxnetRxEntry) == 16, "receive entry");

struct KyxnetAdapter {
   EthernetAdapter eth;
   uint32_t *pci; // 16 dwords, owned
   uint32_t driverDataAddr;
   uint16_t portBase;
   uint8_t portsOn;
   uint8_t badAreaLogged;
   char name[16];
};

/* Power-on table entry. */
bool Kyxnet_PowerOn(VM *vm);

/* The adapter of index n, or null (tests). */
KyxnetAdapter *Kyxnet_Get(int n);

#endif // DEVICES_NET_KYXNET_H

/*
 * Vnet.h --
 *
 *    The ethernet front end that both adapter models share: it reads each
 *    adapter's configuration ("ethernet0" to "ethernet2"), creates the
 *    present ones through the model's constructor, attaches each to a
 *    port of a host virtual network (NetPort.h), assigns its MAC address
 *    and carries frames between the model and the host.
 *
 *    Host-side failures after power-on (filter, interface flags, a read
 *    error) are logged and the frame is dropped; the machine keeps running.
 */
#ifndef DEVICES_NET_VNET_H
#define DEVICES_NET_VNET_H

#include <cstdint>

#include "core/checkpoint/Checkpoint.h"
#include "core/Device.h"
#include "core/VM.h"
#include "devices/platform/Chipset.h"
#include "lib/config/Config.h"

enum {
   VNET_ADAPTERS = 3,
   VNET_FCS = 4, // the zero checksum field after a received frame
   VNET_MIN_FRAME = 60,
   VNET_MAX_FRAME = 1514,
   VNET_MAX_RECEIVE = VNET_MAX_FRAME + VNET_FCS,
};

struct Led;
struct NetPort;
struct EthernetAdapter;

typedef void (*EthernetCallback)(EthernetAdapter *adapter);

/* The head of both models' device records, after their Device head. */
struct EthernetAdapter {
   Device hdr;
   VM *vm;
   EthernetCallback receive; // set by the model
   EthernetCallback start;   // set by the model or null
   char *connectionType;
   uint32_t ifFlags; // NET_IFF_* last set on the host port
   char *ifName;
   char *adapterName; // "ethernet%d"
   bool *pollAfterSend;
   bool *yieldAfterSend;
   uint8_t mac[6];
   uint32_t ladrf[2];
   Led *led;
   int fd; // the host port's descriptor, -1 when closed
   uint8_t openedByUser;
   uint8_t promiscHintShown;
   uint8_t readErrorLogged;
   NetPort *port;
};

/* A model's constructor: (vm, node path, adapter index, connection type)
 * → a zero-filled record it owns, or null after appending its message. */
typedef EthernetAdapter *(*EthernetCreateFunc)(VM *vm, const char *node, int n, const char *type);

/* The power-on work of both models. */
bool Ethernet_Create(VM *vm, EthernetCreateFunc create);

/* Sends one frame (at most VNET_MAX_FRAME bytes); a failed send drops it. */
void Vnet_Send(EthernetAdapter *adapter, const void *frame, uint32_t length);
/*
 * Takes one waiting frame into a buffer of capacity bytes: short frames
 * are padded to 60 bytes and the 4-byte zero checksum field follows, as
 * far as the buffer holds them; nothing is written past capacity.
 * Answers the bytes written, 0 when no frame waits.
 */
uint32_t Vnet_Receive(EthernetAdapter *adapter, void *buffer, uint32_t capacity);
/* Reads and throws away every waiting frame. */
void Vnet_Drain(EthernetAdapter *adapter);
void VnetSetLadrf(EthernetAdapter *adapter);
int VnetSetAddress(EthernetAdapter *adapter, uint32_t flag); // 0 or errno
void Vnet_SetIFFlags(EthernetAdapter *adapter, uint32_t flags);
/* forceSet: hand the flags to the host even when they equal the stored ones. */
void Vnet_SetIFFlagsForce(EthernetAdapter *adapter, uint32_t flags);
bool Vnet_Checkpoint(CheckpointState *cs, EthernetAdapter *adapter);
void Vnet_Close(EthernetAdapter *adapter);

/* Guest memory as the adapters reach it by bus mastering: the host
 * address of [addr, addr + len) when all of it lies in guest RAM, else
 * null; a write through it is announced with Vnet_GuestWritten. */
uint8_t *Vnet_GuestPtr(VM *vm, uint32_t addr, uint32_t len);
void Vnet_GuestWritten(VM *vm, uint32_t addr, uint32_t len);

/* The PCI function of an adapter: builds the power-on configuration
 * header both models share (an ethernet controller with a 32-byte I/O
 * BAR0, pin INTA, no line yet) and claims a device number for it; false
 * after appending the message when none is free. */
enum {
   VNET_PCI_DWORDS = 16,
   VNET_PCI_CMD = 1,
   VNET_PCI_LATENCY = 3,
   VNET_PCI_BAR0 = 4,
   VNET_PCI_BAR1 = 5,
   VNET_PCI_INTR = 15,
   VNET_PCI_CMD_IO = 1u << 0,
   VNET_PCI_CMD_MASTER = 1u << 2,
   VNET_PCI_LINE_NONE = 0xFF,
};
bool Vnet_PCIFunction(VM *vm, uint32_t pci[VNET_PCI_DWORDS], uint16_t vendor, uint16_t device,
                      PCIConfigHandler handler, void *data);

/* Exposed for tests. */
uint32_t VnetHashPath(const char *text, int bits);
bool VnetParseAddress(const char *text, uint8_t mac[6]);

#endif // DEVICES_NET_VNET_H

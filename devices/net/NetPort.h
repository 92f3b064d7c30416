/*
 * NetPort.h --
 *
 *    One port of a host virtual network: the operations that the ethernet
 *    front end needs of the host network driver (one frame per read and
 *    write on a non-blocking descriptor, the bridge status, the port's MAC
 *    address with refusal of an address in use, interface flags that
 *    decide delivery, and the multicast filter).  Two back ends give them:
 *    a TAP device named after the node's base name, and a hub of UNIX
 *    datagram sockets in a directory, where every port sees the frames of
 *    every other port.  A node path naming a directory is a hub; any
 *    other path names a TAP interface.
 */
#ifndef DEVICES_NET_NETPORT_H
#define DEVICES_NET_NETPORT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

enum {
   NET_IFF_UP = 0x1,
   NET_IFF_BROADCAST = 0x2,
   NET_IFF_PROMISC = 0x100,
   NET_IFF_MULTICAST = 0x1000,
};

enum {
   NET_BRIDGE_DOWN = 0,
   NET_BRIDGE_RUNNING = 2,
   NET_BRIDGE_UNKNOWN = 0x100, // a driver without bridge status
};

enum { NET_ETHER_ADDR = 6, NET_FRAME_MAX = 1514 };

/* The address the port reports before anyone set one. */
extern const uint8_t kNetPortPrefix[3];

struct NetPort;

struct NetPortOps {
   int (*open)(NetPort *port, const char *node); // 0 or errno
   void (*close)(NetPort *port);
   ssize_t (*read)(NetPort *port, void *buf, size_t max); // raw frame, -1 errno
   ssize_t (*write)(NetPort *port, const void *frame, size_t len);
   int (*setFlags)(NetPort *port, uint32_t flags); // 0 or errno
   int (*bridgeStatus)(NetPort *port);
};

struct NetPort {
   const NetPortOps *ops;
   int fd; // watched for readable frames
   uint8_t mac[NET_ETHER_ADDR];
   uint32_t flags; // NET_IFF_*
   uint32_t ladrf[2];
   int macLock;        // descriptor holding the address claim, or -1
   char registry[256]; // where address claims live
   void *priv;         // back-end data
};

/* Opens a port on the node; null with errno set on failure. */
NetPort *NetPort_Open(const char *node);
void NetPort_Close(NetPort *port);

int NetPort_BridgeStatus(NetPort *port);
void NetPort_GetAddress(const NetPort *port, uint8_t mac[NET_ETHER_ADDR]);
/* Claims the address for this port; EBUSY when another live port of the
 * same network holds it.  flag is 1 for the front end's own assignment,
 * 0 for an address the guest programmed. */
int NetPort_SetAddress(NetPort *port, const uint8_t mac[NET_ETHER_ADDR], uint32_t flag);
uint32_t NetPort_GetFlags(const NetPort *port);
int NetPort_SetFlags(NetPort *port, uint32_t flags);
int NetPort_SetLadrf(NetPort *port, const uint32_t ladrf[2]);

/* Reads the next frame this port accepts (by destination, flags and
 * filter) into buf, at most max bytes; 0 when none waits, -1 with errno
 * on a read error.  Frames the port does not accept are thrown away. */
ssize_t NetPort_Read(NetPort *port, void *buf, size_t max);
/* Sends one frame; false when it was not sent whole. */
bool NetPort_Write(NetPort *port, const void *frame, size_t len);

/* Whether a port with these settings takes a frame for dst. */
bool NetPort_Accepts(const NetPort *port, const uint8_t *dst);

/* The back ends (NetTap.cpp, NetHub.cpp). */
extern const NetPortOps kNetTapOps;
extern const NetPortOps kNetHubOps;

#endif // DEVICES_NET_NETPORT_H

/*
 * NbdMapInt.h --
 *
 *    Pieces of the mapping tool shared between its units and its tests:
 *    the local socket helpers, the wire records of the network block
 *    device's data phase, the exported partition and the request loop.
 */
#ifndef TOOLS_NBDMAP_NBDMAPINT_H
#define TOOLS_NBDMAP_NBDMAPINT_H

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "lib/disk/Disk.h"

enum : uint32_t {
   NBDMAP_REQUEST_MAGIC = 0x25609513,
   NBDMAP_REPLY_MAGIC = 0x67446698,
   NBDMAP_REPLY_ERROR = 0xFFFFFFFF,
   NBDMAP_CMD_READ = 0,
   NBDMAP_CMD_WRITE = 1,
   NBDMAP_CMD_DISC = 2,
   NBDMAP_CMD_MASK = 0xFFFF, // the upper half carries command flags
   NBDMAP_REQUEST_SIZE = 28,
   NBDMAP_REPLY_SIZE = 16,
   NBDMAP_GREETING_SIZE = 30,
   NBDMAP_MAX_REQUEST = 128 * 1024, // the largest request the kernel driver sends
   NBDMAP_DISCARD_PIECE = 4096,
};

/* The same 30 bytes in server and client, ending in a newline. */
extern const char NbdMapGreeting[NBDMAP_GREETING_SIZE + 1];

/* A request as read from the wire, numbers in host order. */
struct NbdMapRequest {
   uint32_t magic;
   uint32_t type;
   uint8_t handle[8];
   uint64_t from;
   uint32_t len;
};

void NbdMapDecodeRequest(const uint8_t in[NBDMAP_REQUEST_SIZE], NbdMapRequest *req);
void NbdMapEncodeReply(uint32_t error, const uint8_t handle[8], uint8_t out[NBDMAP_REPLY_SIZE]);
uint64_t NbdMapNtohll(uint64_t value);

/* Sockets; negative step codes as documented at each function. */
int NbdMapListen(const char *port);
int NbdMapConnect(const char *host, const char *port);
bool NbdMapResolveHost(const char *host, struct in_addr *addr);
bool NbdMapResolvePort(const char *port, uint16_t *netPort);
int NbdMapReadAll(int fd, void *buf, size_t n);
int NbdMapWriteAll(int fd, const void *buf, size_t n);

/* The partition the server answers for. */
struct NbdMapExport {
   Disk *disk;
   uint32_t start; // first sector of the partition on the disk
   uint32_t numSectors;
   bool readOnly;
};

/* How a connection ended. */
enum NbdMapEnd {
   NBDMAP_END_LOST = 0,       // the peer went away or the stream broke
   NBDMAP_END_DISCONNECT = 1, // the peer asked to disconnect
   NBDMAP_END_STOPPED = 2,    // the stop signal arrived between requests
};

NbdMapEnd NbdMap_ServeRequests(int sock, const NbdMapExport *exp);

/*
 * Accepts the client's connection on listenFd: the client reports its
 * local port (two bytes, network order) on peerPipe after connecting, and
 * only the loopback connection from that port is served.
 */
NbdMapEnd NbdMap_ServeConnection(int listenFd, int peerPipe, const NbdMapExport *exp);

/*
 * The client process: connects to the server on the port, writes its own
 * port to peerPipe, hands the socket to the network block device and
 * returns the exit status.
 */
int NbdMap_RunClient(const char *port, const char *device, bool quiet, int peerPipe);

/* Stop signal bookkeeping: set by the handler, read at safe points. */
bool NbdMap_StopRequested(void);
void NbdMap_RequestStop(void);

#endif

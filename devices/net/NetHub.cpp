/*
 * NetHub.cpp --
 *
 *    The hub back end: a folder on the host is one network.  Each port
 *    binds a UNIX datagram socket named "port-<pid>-<n>" in it and sends
 *    every frame to every other port's socket, as a hub repeats it; the
 *    receiving port's filter decides what its adapter sees.  No privileges
 *    are needed, and machines of one user talk through a folder of their
 *    choice.  Sockets left by ended processes refuse connections and are
 *    removed when met.
 */
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/net/NetPort.h"

namespace {

enum {
   HUB_MAX_PEERS = 32,
   HUB_RESCAN_NS = 200 * 1000 * 1000, // new ports are seen within this time
   HUB_SOCKET_BUFFER = 256 * 1024,
};

const char kPortPrefix[] = "port-";

struct NetHubData {
   sockaddr_un self;
   sockaddr_un peers[HUB_MAX_PEERS];
   int peerCount;
   uint64_t scannedNs;
   bool scanned;
};

unsigned hubPortCounter;


uint64_t
NetHubNowNs(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}


bool
NetHubAddress(sockaddr_un *addr, const char *dir, const char *name)
{
   memset(addr, 0, sizeof *addr);
   addr->sun_family = AF_UNIX;
   int n = snprintf(addr->sun_path, sizeof addr->sun_path, "%s/%s", dir, name);
   return n > 0 && (size_t)n < sizeof addr->sun_path;
}


void
NetHubScan(NetPort *port, NetHubData *hub)
{
   hub->peerCount = 0;
   hub->scanned = true;
   hub->scannedNs = NetHubNowNs();
   DIR *d = opendir(port->registry);
   if (d == nullptr) {
      return;
   }
   while (struct dirent *e = readdir(d)) {
      if (strncmp(e->d_name, kPortPrefix, sizeof kPortPrefix - 1) != 0 ||
          hub->peerCount >= HUB_MAX_PEERS) {
         continue;
      }
      sockaddr_un *peer = &hub->peers[hub->peerCount];
      if (NetHubAddress(peer, port->registry, e->d_name) &&
          strcmp(peer->sun_path, hub->self.sun_path) != 0) {
         hub->peerCount++;
      }
   }
   closedir(d);
}


int
NetHubOpen(NetPort *port, const char *node)
{
   if (snprintf(port->registry, sizeof port->registry, "%s", node) >= (int)sizeof port->registry) {
      return ENAMETOOLONG;
   }
   NetHubData *hub = static_cast<NetHubData *>(calloc(1, sizeof *hub));
   if (hub == nullptr) {
      return ENOMEM;
   }
   char name[64];
   snprintf(name, sizeof name, "%s%d-%u", kPortPrefix, (int)getpid(), hubPortCounter++);
   if (!NetHubAddress(&hub->self, node, name)) {
      free(hub);
      return ENAMETOOLONG;
   }
   int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      int err = errno;
      free(hub);
      return err;
   }
   unlink(hub->self.sun_path);
   if (bind(fd, reinterpret_cast<sockaddr *>(&hub->self), sizeof hub->self) != 0) {
      int err = errno;
      close(fd);
      free(hub);
      return err;
   }
   int size = HUB_SOCKET_BUFFER;
   setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
   setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
   port->fd = fd;
   port->priv = hub;
   return 0;
}


void
NetHubClose(NetPort *port)
{
   NetHubData *hub = static_cast<NetHubData *>(port->priv);
   if (port->fd >= 0) {
      close(port->fd);
      port->fd = -1;
   }
   if (hub != nullptr) {
      unlink(hub->self.sun_path);
   }
   free(hub);
   port->priv = nullptr;
}


ssize_t
NetHubRead(NetPort *port, void *buf, size_t max)
{
   return recv(port->fd, buf, max, 0);
}


ssize_t
NetHubWrite(NetPort *port, const void *frame, size_t len)
{
   NetHubData *hub = static_cast<NetHubData *>(port->priv);
   if (!hub->scanned || NetHubNowNs() - hub->scannedNs > HUB_RESCAN_NS) {
      NetHubScan(port, hub);
   }
   for (int i = 0; i < hub->peerCount; i++) {
      const sockaddr_un *peer = &hub->peers[i];
      if (sendto(port->fd, frame, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(peer),
                 sizeof *peer) >= 0) {
         continue;
      }
      if (errno == ECONNREFUSED) {
         unlink(peer->sun_path); // left by a port that ended
      }
      if (errno == ECONNREFUSED || errno == ENOENT) {
         hub->peers[i] = hub->peers[--hub->peerCount];
         i--;
      }
      /* A full queue drops the frame for that port, as a busy hub would. */
   }
   return (ssize_t)len;
}


int
NetHubBridgeStatus(NetPort *)
{
   return NET_BRIDGE_RUNNING;
}

} // namespace

const NetPortOps kNetHubOps = {
   NetHubOpen, NetHubClose, NetHubRead, NetHubWrite, nullptr, NetHubBridgeStatus,
};

/*
 * NetPort.cpp --
 *
 *    What both host back ends share: choosing one by the node path, the
 *    claim of a MAC address, and the delivery filter that plays the host
 *    driver's part (own address, broadcast, multicast by the logical
 *    address filter, everything when promiscuous, nothing while down).
 *
 *    An address claim is a lock file named after the address in the
 *    network's registry folder, held with flock for as long as the port
 *    uses the address, so a port that ended without cleaning up frees
 *    its address at once.
 */
#include "devices/net/NetPort.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const uint8_t kNetPortPrefix[3] = {0x00, 0x4B, 0x59};

namespace {

enum { ETHER_GROUP_BIT = 0x01 };

/* The CRC-32 of the address, least significant bit first, as the chip
 * computes it for the logical address filter. */
uint32_t
NetPortCrc(const uint8_t *addr)
{
   uint32_t crc = 0xFFFFFFFFu;
   for (int i = 0; i < NET_ETHER_ADDR; i++) {
      uint8_t byte = addr[i];
      for (int bit = 0; bit < 8; bit++, byte >>= 1) {
         crc = (crc >> 1) ^ (((crc ^ byte) & 1) ? 0xEDB88320u : 0);
      }
   }
   return crc;
}


void
NetPortReleaseClaim(NetPort *port)
{
   if (port->macLock < 0) {
      return;
   }
   char path[sizeof port->registry + 32];
   snprintf(path, sizeof path, "%s/mac-%02x%02x%02x%02x%02x%02x", port->registry, port->mac[0],
            port->mac[1], port->mac[2], port->mac[3], port->mac[4], port->mac[5]);
   /* Unlinking under the lock is safe: a claimant that opened the old file
    * gets the lock but finds the name gone and tries again. */
   unlink(path);
   close(port->macLock);
   port->macLock = -1;
}

} // namespace


NetPort *
NetPort_Open(const char *node)
{
   NetPort *port = static_cast<NetPort *>(calloc(1, sizeof *port));
   if (port == nullptr) {
      errno = ENOMEM;
      return nullptr;
   }
   struct stat st;
   port->ops = stat(node, &st) == 0 && S_ISDIR(st.st_mode) ? &kNetHubOps : &kNetTapOps;
   port->fd = -1;
   port->macLock = -1;
   memcpy(port->mac, kNetPortPrefix, sizeof kNetPortPrefix);
   int err = port->ops->open(port, node);
   if (err != 0) {
      free(port);
      errno = err;
      return nullptr;
   }
   return port;
}


void
NetPort_Close(NetPort *port)
{
   if (port == nullptr) {
      return;
   }
   NetPortReleaseClaim(port);
   port->ops->close(port);
   free(port);
}


int
NetPort_BridgeStatus(NetPort *port)
{
   return port->ops->bridgeStatus(port);
}


void
NetPort_GetAddress(const NetPort *port, uint8_t mac[NET_ETHER_ADDR])
{
   memcpy(mac, port->mac, NET_ETHER_ADDR);
}


int
NetPort_SetAddress(NetPort *port, const uint8_t mac[NET_ETHER_ADDR], uint32_t flag)
{
   (void)flag;
   if (port->macLock >= 0 && memcmp(port->mac, mac, NET_ETHER_ADDR) == 0) {
      return 0;
   }
   char path[sizeof port->registry + 32];
   snprintf(path, sizeof path, "%s/mac-%02x%02x%02x%02x%02x%02x", port->registry, mac[0], mac[1],
            mac[2], mac[3], mac[4], mac[5]);
   for (int attempt = 0; attempt < 8; attempt++) {
      int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) {
         return errno;
      }
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
         int err = errno;
         close(fd);
         return err == EWOULDBLOCK ? EBUSY : err;
      }
      struct stat held, named;
      if (fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_ino == named.st_ino &&
          held.st_dev == named.st_dev) {
         NetPortReleaseClaim(port);
         port->macLock = fd;
         memcpy(port->mac, mac, NET_ETHER_ADDR);
         return 0;
      }
      close(fd); // its owner let it go meanwhile; claim the new file
   }
   return EBUSY;
}


uint32_t
NetPort_GetFlags(const NetPort *port)
{
   return port->flags;
}


int
NetPort_SetFlags(NetPort *port, uint32_t flags)
{
   int err = port->ops->setFlags != nullptr ? port->ops->setFlags(port, flags) : 0;
   if (err == 0) {
      port->flags = flags;
   }
   return err;
}


int
NetPort_SetLadrf(NetPort *port, const uint32_t ladrf[2])
{
   port->ladrf[0] = ladrf[0];
   port->ladrf[1] = ladrf[1];
   return 0;
}


bool
NetPort_Accepts(const NetPort *port, const uint8_t *dst)
{
   if (!(port->flags & NET_IFF_UP)) {
      return false;
   }
   if (port->flags & NET_IFF_PROMISC) {
      return true;
   }
   if (!(dst[0] & ETHER_GROUP_BIT)) {
      return memcmp(dst, port->mac, NET_ETHER_ADDR) == 0;
   }
   static const uint8_t kBroadcast[NET_ETHER_ADDR] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
   if (memcmp(dst, kBroadcast, NET_ETHER_ADDR) == 0) {
      return (port->flags & NET_IFF_BROADCAST) != 0;
   }
   if (!(port->flags & NET_IFF_MULTICAST)) {
      return false;
   }
   uint32_t bit = NetPortCrc(dst) >> 26;
   return (port->ladrf[bit / 32] >> (bit % 32) & 1) != 0;
}


ssize_t
NetPort_Read(NetPort *port, void *buf, size_t max)
{
   for (;;) {
      ssize_t n = port->ops->read(port, buf, max);
      if (n < 0) {
         return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
      }
      if (n == 0) {
         return 0;
      }
      if (n >= NET_ETHER_ADDR && NetPort_Accepts(port, static_cast<const uint8_t *>(buf))) {
         return n;
      }
   }
}


bool
NetPort_Write(NetPort *port, const void *frame, size_t len)
{
   return port->ops->write(port, frame, len) == (ssize_t)len;
}

/*
 * NbdMapClient.cpp --
 *
 *    The client side of the mapping tool, run in the forked child: it
 *    connects to the server, exchanges the greeting and the size, hands
 *    the connected socket to the Linux network block device driver and
 *    stays inside the driver until the device is released.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "tools/nbdmap/NbdMapInt.h"

namespace {

/* The driver's requests, type 0xAB. */
enum : unsigned long {
   NBDMAP_SET_SOCK = 0xAB00,
   NBDMAP_SET_BLKSIZE = 0xAB01,
   NBDMAP_DO_IT = 0xAB03,
   NBDMAP_CLEAR_SOCK = 0xAB04,
   NBDMAP_SET_SIZE_BLOCKS = 0xAB07,
};

/* Connects, reports the local port to the server and exchanges the greeting. */
int
NbdMapClientHandshake(const char *port, int peerPipe, uint32_t *numSectors)
{
   int sock = NbdMapConnect("127.0.0.1", port);
   if (sock < 0) {
      return -1;
   }
   struct sockaddr_in local;
   socklen_t len = sizeof local;
   char greeting[NBDMAP_GREETING_SIZE];
   uint32_t size = 0;
   if (getsockname(sock, (struct sockaddr *)&local, &len) != 0 ||
       write(peerPipe, &local.sin_port, sizeof local.sin_port) != sizeof local.sin_port ||
       !NbdMapReadAll(sock, greeting, sizeof greeting) ||
       !NbdMapWriteAll(sock, NbdMapGreeting, NBDMAP_GREETING_SIZE) ||
       !NbdMapReadAll(sock, &size, sizeof size)) {
      close(sock);
      return -1;
   }
   *numSectors = ntohl(size);
   return sock;
}

} // namespace

int
NbdMap_RunClient(const char *port, const char *device, bool quiet, int peerPipe)
{
   uint32_t numSectors = 0;
   int sock = NbdMapClientHandshake(port, peerPipe, &numSectors);
   if (sock < 0) {
      Warning("Communication failure\n");
      return 1;
   }
   if (!quiet) {
      printf("Client: Got partition size: %d sectors (%d MB)\n", (int)numSectors,
             (int)(numSectors / 2048));
   }
   int nbd = open(device, O_RDWR | O_CLOEXEC);
   if (nbd < 0) {
      Warning("Unable to open the network block device %s: %s\n", device, Msg_StrError(errno));
      close(sock);
      return 1;
   }
   int status = 1;
   if (ioctl(nbd, NBDMAP_SET_BLKSIZE, (unsigned long)DISK_SECTOR_SIZE) < 0) {
      Warning("Unable to issue the NBD_SET_BLKSIZE ioctl: %s\n", Msg_StrError(errno));
   } else if (ioctl(nbd, NBDMAP_SET_SIZE_BLOCKS, (unsigned long)numSectors) < 0) {
      Warning("Unable to issue the NBD_SET_SIZE_BLOCKS ioctl: %s\n", Msg_StrError(errno));
   } else if ((void)ioctl(nbd, NBDMAP_CLEAR_SOCK), ioctl(nbd, NBDMAP_SET_SOCK, sock) < 0) {
      Warning("Unable to issue the NBD_SET_SOCK ioctl: %s\n", Msg_StrError(errno));
   } else {
      printf("\nClient: The partition is now mapped on the %s Network Block Device.\n", device);
      if (ioctl(nbd, NBDMAP_DO_IT) < 0) {
         Warning("The NBD_DO_IT ioctl returned an error: %s\n", Msg_StrError(errno));
      }
      if (ioctl(nbd, NBDMAP_CLEAR_SOCK) < 0) {
         Warning("Unable to issue the NBD_CLEAR_SOCK ioctl: %s\n", Msg_StrError(errno));
      } else {
         status = 0;
      }
   }
   close(nbd);
   close(sock);
   return status;
}

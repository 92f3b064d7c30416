/*
 * NetTap.cpp --
 *
 *    The TAP back end: the node's base name is the name of a TAP interface
 *    opened through /dev/net/tun without packet information, so every read
 *    and write is one ethernet frame.  Address claims of TAP ports live in
 *    a per-user registry folder, so machines bridged together on one host
 *    do not share an address.
 */
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/net/NetPort.h"

namespace {

const char kTunDevice[] = "/dev/net/tun";

struct NetTapData {
   char ifName[IFNAMSIZ];
};


int
NetTapRegistry(NetPort *port)
{
   const char *base = getenv("XDG_RUNTIME_DIR");
   if (base == nullptr || base[0] != '/') {
      base = "/tmp";
   }
   snprintf(port->registry, sizeof port->registry, "%s/ostrel-net-%u", base, (unsigned)getuid());
   if (mkdir(port->registry, 0700) != 0 && errno != EEXIST) {
      return errno;
   }
   struct stat st;
   /* Someone else's folder in a shared /tmp would let them hold our
    * addresses; refuse it. */
   if (lstat(port->registry, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
      return EACCES;
   }
   return 0;
}


int
NetTapOpen(NetPort *port, const char *node)
{
   const char *slash = strrchr(node, '/');
   const char *name = slash != nullptr ? slash + 1 : node;
   if (name[0] == '\0' || strlen(name) >= IFNAMSIZ) {
      return ENODEV;
   }
   NetTapData *tap = static_cast<NetTapData *>(calloc(1, sizeof *tap));
   if (tap == nullptr) {
      return ENOMEM;
   }
   int fd = open(kTunDevice, O_RDWR | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      int err = errno;
      free(tap);
      return err;
   }
   struct ifreq ifr;
   memset(&ifr, 0, sizeof ifr);
   ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
   strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
   int err = ioctl(fd, TUNSETIFF, &ifr) == 0 ? NetTapRegistry(port) : errno;
   if (err != 0) {
      close(fd);
      free(tap);
      return err;
   }
   memcpy(tap->ifName, ifr.ifr_name, IFNAMSIZ);
   port->fd = fd;
   port->priv = tap;
   return 0;
}


void
NetTapClose(NetPort *port)
{
   if (port->fd >= 0) {
      close(port->fd);
      port->fd = -1;
   }
   free(port->priv);
   port->priv = nullptr;
}


ssize_t
NetTapRead(NetPort *port, void *buf, size_t max)
{
   return read(port->fd, buf, max);
}


ssize_t
NetTapWrite(NetPort *port, const void *frame, size_t len)
{
   return write(port->fd, frame, len);
}


/* The host end of the TAP is the "bridge": running while it is up. */
int
NetTapBridgeStatus(NetPort *port)
{
   const NetTapData *tap = static_cast<const NetTapData *>(port->priv);
   int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
   if (s < 0) {
      return NET_BRIDGE_UNKNOWN;
   }
   struct ifreq ifr;
   memset(&ifr, 0, sizeof ifr);
   memcpy(ifr.ifr_name, tap->ifName, IFNAMSIZ);
   int status = NET_BRIDGE_UNKNOWN;
   if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
      status = (ifr.ifr_flags & IFF_UP) ? NET_BRIDGE_RUNNING : 1;
   }
   close(s);
   return status;
}

} // namespace

const NetPortOps kNetTapOps = {
   NetTapOpen, NetTapClose, NetTapRead, NetTapWrite, nullptr, NetTapBridgeStatus,
};

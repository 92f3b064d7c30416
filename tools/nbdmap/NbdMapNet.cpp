/*
 * NbdMapNet.cpp --
 *
 *    The local TCP plumbing of the mapping tool: listening, connecting,
 *    name resolution, whole transfers and the wire records of the
 *    network block device's data phase.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/nbdmap/NbdMapInt.h"

const char NbdMapGreeting[NBDMAP_GREETING_SIZE + 1] = "ostrel-nbdmap local link 0001\n";
static_assert(sizeof NbdMapGreeting - 1 == NBDMAP_GREETING_SIZE, "30 bytes of greeting");

namespace {

uint32_t
NbdMapGet32(const uint8_t *p)
{
   return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void
NbdMapPut32(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)(v >> 24);
   p[1] = (uint8_t)(v >> 16);
   p[2] = (uint8_t)(v >> 8);
   p[3] = (uint8_t)v;
}

} // namespace

uint64_t
NbdMapNtohll(uint64_t value)
{
   const uint8_t *p = (const uint8_t *)&value;
   return (uint64_t)NbdMapGet32(p) << 32 | NbdMapGet32(p + 4);
}

void
NbdMapDecodeRequest(const uint8_t in[NBDMAP_REQUEST_SIZE], NbdMapRequest *req)
{
   req->magic = NbdMapGet32(in);
   req->type = NbdMapGet32(in + 4);
   memcpy(req->handle, in + 8, 8);
   req->from = (uint64_t)NbdMapGet32(in + 16) << 32 | NbdMapGet32(in + 20);
   req->len = NbdMapGet32(in + 24);
}

void
NbdMapEncodeReply(uint32_t error, const uint8_t handle[8], uint8_t out[NBDMAP_REPLY_SIZE])
{
   NbdMapPut32(out, NBDMAP_REPLY_MAGIC);
   NbdMapPut32(out + 4, error);
   memcpy(out + 8, handle, 8);
}

bool
NbdMapResolveHost(const char *host, struct in_addr *addr)
{
   if (inet_aton(host, addr) != 0) {
      return TRUE;
   }
   struct addrinfo hints;
   memset(&hints, 0, sizeof hints);
   hints.ai_family = AF_INET;
   struct addrinfo *res = nullptr;
   if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) {
      return FALSE;
   }
   *addr = ((const struct sockaddr_in *)res->ai_addr)->sin_addr;
   freeaddrinfo(res);
   return TRUE;
}

bool
NbdMapResolvePort(const char *port, uint16_t *netPort)
{
   char *end = nullptr;
   errno = 0;
   unsigned long n = strtoul(port, &end, 10);
   if (end != port && *end == '\0' && errno == 0 && n != 0 && n <= 65535) {
      *netPort = htons((uint16_t)n);
      return TRUE;
   }
   struct servent *se = getservbyname(port, "tcp");
   if (se == nullptr) {
      return FALSE;
   }
   *netPort = (uint16_t)se->s_port;
   return TRUE;
}

/*
 * -1 socket, -2 option, -3 port unknown, -4 bind not permitted, -5 other
 * bind failure, -6 listen.  Only the loopback interface is listened on:
 * the one peer is the tool's own client on this host.
 */
int
NbdMapListen(const char *port)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return -1;
   }
   int code = 0;
   int on = 1;
   struct sockaddr_in sa;
   memset(&sa, 0, sizeof sa);
   sa.sin_family = AF_INET;
   sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      code = -2;
   } else if (!NbdMapResolvePort(port, &sa.sin_port)) {
      code = -3;
   } else if (bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
      code = errno == EACCES ? -4 : -5;
   } else if (listen(fd, 10) != 0) {
      code = -6;
   }
   if (code != 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      return code;
   }
   return fd;
}

/* -1 socket, -2 host unknown, -3 port unknown, -4 bind, -5 connect. */
int
NbdMapConnect(const char *host, const char *port)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return -1;
   }
   int code = 0;
   struct sockaddr_in local;
   memset(&local, 0, sizeof local);
   local.sin_family = AF_INET;
   local.sin_addr.s_addr = htonl(INADDR_ANY);
   struct sockaddr_in remote;
   memset(&remote, 0, sizeof remote);
   remote.sin_family = AF_INET;
   if (!NbdMapResolveHost(host, &remote.sin_addr)) {
      code = -2;
   } else if (!NbdMapResolvePort(port, &remote.sin_port)) {
      code = -3;
   } else if (bind(fd, (struct sockaddr *)&local, sizeof local) != 0) {
      code = -4;
   } else if (connect(fd, (struct sockaddr *)&remote, sizeof remote) != 0) {
      code = -5;
   }
   if (code != 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      return code;
   }
   return fd;
}

/*
 * Exactly n bytes, over partial transfers; 1, or 0 when a call ends the
 * stream or fails.  An interrupted read goes on unless the stop signal
 * asked the tool to end.
 */
int
NbdMapReadAll(int fd, void *buf, size_t n)
{
   uint8_t *p = (uint8_t *)buf;
   while (n > 0) {
      ssize_t r = read(fd, p, n);
      if (r < 0 && errno == EINTR && !NbdMap_StopRequested()) {
         continue;
      }
      if (r <= 0) {
         return 0;
      }
      p += r;
      n -= (size_t)r;
   }
   return 1;
}

/* A reply is always written whole, even when a signal arrives meanwhile. */
int
NbdMapWriteAll(int fd, const void *buf, size_t n)
{
   const uint8_t *p = (const uint8_t *)buf;
   while (n > 0) {
      ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) {
         continue;
      }
      if (r <= 0) {
         return 0;
      }
      p += r;
      n -= (size_t)r;
   }
   return 1;
}

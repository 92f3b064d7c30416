/*
 * NbdMapServer.cpp --
 *
 *    The server side of the mapping tool: accepts the one connection of
 *    its own client, exchanges the greeting and the partition size, then
 *    answers the network block device's read and write requests from the
 *    virtual disk.  Every request is taken whole before the next one is
 *    read, so the stop signal only ends the loop between requests.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "tools/nbdmap/NbdMapInt.h"

namespace {

volatile sig_atomic_t gStop = 0;

/* What a request is refused for, checked in this order; null when it is served. */
const char *
NbdMapCheckRequest(const NbdMapRequest *req, const NbdMapExport *exp)
{
   if (req->len > NBDMAP_MAX_REQUEST) {
      return nullptr; // reported with its length by the caller
   }
   if (req->len % DISK_SECTOR_SIZE != 0) {
      return "'len' is not sector size aligned\n";
   }
   if (req->from % DISK_SECTOR_SIZE != 0) {
      return "'from' is not sector size aligned\n";
   }
   uint64_t first = req->from / DISK_SECTOR_SIZE;
   uint64_t count = req->len / DISK_SECTOR_SIZE;
   /* Also within the disk, so that a table's partition never wraps to its start. */
   if (first > UINT32_MAX || first + count > exp->numSectors ||
       exp->start + first + count > exp->disk->numSectors) {
      return "Tried to read beyond EOF\n";
   }
   return "";
}

bool
NbdMapReply(int sock, uint32_t error, const uint8_t handle[8])
{
   uint8_t reply[NBDMAP_REPLY_SIZE];
   NbdMapEncodeReply(error, handle, reply);
   return NbdMapWriteAll(sock, reply, sizeof reply);
}

/* Reads and drops a refused write's data so that the stream stays in step. */
bool
NbdMapDiscard(int sock, uint32_t len, uint8_t *buf)
{
   while (len > 0) {
      uint32_t piece = len < NBDMAP_DISCARD_PIECE ? len : NBDMAP_DISCARD_PIECE;
      if (!NbdMapReadAll(sock, buf, piece)) {
         return FALSE;
      }
      len -= piece;
   }
   return TRUE;
}

enum NbdMapStep { STEP_NEXT, STEP_END };

NbdMapStep
NbdMapServeWrite(int sock, const NbdMapRequest *req, const NbdMapExport *exp, uint8_t *buf)
{
   if (!NbdMapReadAll(sock, buf, req->len)) {
      return STEP_END;
   }
   uint32_t error = 0;
   if (exp->readOnly) {
      Warning("Sent an error reply to an ignored write request while in read-only mode\n");
      error = NBDMAP_REPLY_ERROR;
   } else if (req->len > 0) {
      uint32_t first = (uint32_t)(req->from / DISK_SECTOR_SIZE);
      DiskStatus st =
         exp->disk->write(exp->disk, exp->start + first, req->len / DISK_SECTOR_SIZE, buf);
      if (st != DISKSTATUS_SUCCESS) {
         Warning("Unable to write to the virtual disk\n");
         error = NBDMAP_REPLY_ERROR;
      }
   }
   return NbdMapReply(sock, error, req->handle) ? STEP_NEXT : STEP_END;
}

NbdMapStep
NbdMapServeRead(int sock, const NbdMapRequest *req, const NbdMapExport *exp, uint8_t *buf)
{
   uint32_t first = (uint32_t)(req->from / DISK_SECTOR_SIZE);
   if (req->len > 0 && exp->disk->read(exp->disk, exp->start + first, req->len / DISK_SECTOR_SIZE,
                                       buf + NBDMAP_REPLY_SIZE) != DISKSTATUS_SUCCESS) {
      Warning("Unable to read from the virtual disk\n");
      return NbdMapReply(sock, NBDMAP_REPLY_ERROR, req->handle) ? STEP_NEXT : STEP_END;
   }
   /* The reply and its data go out in one write. */
   NbdMapEncodeReply(0, req->handle, buf);
   return NbdMapWriteAll(sock, buf, NBDMAP_REPLY_SIZE + req->len) ? STEP_NEXT : STEP_END;
}

} // namespace

bool
NbdMap_StopRequested(void)
{
   return gStop != 0;
}

void
NbdMap_RequestStop(void)
{
   gStop = 1;
}

NbdMapEnd
NbdMap_ServeRequests(int sock, const NbdMapExport *exp)
{
   /* Room for a reply followed by the largest request's data. */
   std::vector<uint8_t> buf(NBDMAP_REPLY_SIZE + NBDMAP_MAX_REQUEST);
   while (!NbdMap_StopRequested()) {
      uint8_t raw[NBDMAP_REQUEST_SIZE];
      if (!NbdMapReadAll(sock, raw, sizeof raw)) {
         return NbdMap_StopRequested() ? NBDMAP_END_STOPPED : NBDMAP_END_LOST;
      }
      NbdMapRequest req;
      NbdMapDecodeRequest(raw, &req);
      if (req.magic != NBDMAP_REQUEST_MAGIC) {
         Warning("Wrong request magic number\n");
         return NBDMAP_END_LOST;
      }
      uint32_t cmd = req.type & NBDMAP_CMD_MASK;
      if (cmd == NBDMAP_CMD_DISC) {
         return NBDMAP_END_DISCONNECT; // the protocol sends no reply to it
      }
      if (cmd != NBDMAP_CMD_READ && cmd != NBDMAP_CMD_WRITE) {
         /* Carries no data that this server knows of: refused, stream intact. */
         Warning("Unsupported request type %u\n", cmd);
         if (!NbdMapReply(sock, NBDMAP_REPLY_ERROR, req.handle)) {
            return NBDMAP_END_LOST;
         }
         continue;
      }
      const char *refusal = NbdMapCheckRequest(&req, exp);
      if (refusal == nullptr || refusal[0] != '\0') {
         if (refusal == nullptr) {
            Warning("Requested len=%u is too large\n", req.len);
         } else {
            Warning("%s", refusal);
         }
         if ((cmd == NBDMAP_CMD_WRITE && !NbdMapDiscard(sock, req.len, buf.data())) ||
             !NbdMapReply(sock, NBDMAP_REPLY_ERROR, req.handle)) {
            return NBDMAP_END_LOST;
         }
         continue;
      }
      NbdMapStep step = cmd == NBDMAP_CMD_WRITE ? NbdMapServeWrite(sock, &req, exp, buf.data())
                                                : NbdMapServeRead(sock, &req, exp, buf.data());
      if (step == STEP_END) {
         return NbdMap_StopRequested() ? NBDMAP_END_STOPPED : NBDMAP_END_LOST;
      }
   }
   return NBDMAP_END_STOPPED;
}

namespace {

/*
 * Waits for the client to report its port (it does so once connected, so
 * a client that died first ends the wait), then accepts connections until
 * the one from that port on the loopback address arrives; any other is
 * closed unanswered.  -1 when accept fails, the client never reports or
 * the stop signal arrives.
 */
int
NbdMapAcceptClient(int listenFd, int peerPipe)
{
   uint16_t expected = 0;
   if (!NbdMapReadAll(peerPipe, &expected, sizeof expected)) {
      if (!NbdMap_StopRequested()) {
         Warning("Communication failure\n");
      }
      return -1;
   }
   for (;;) {
      struct sockaddr_in peer;
      socklen_t len = sizeof peer;
      int sock = accept4(listenFd, (struct sockaddr *)&peer, &len, SOCK_CLOEXEC);
      if (sock < 0) {
         if (errno == EINTR && !NbdMap_StopRequested()) {
            continue;
         }
         if (!NbdMap_StopRequested()) {
            Warning("Error while in accept(): %s\n", Msg_StrError(errno));
         }
         return -1;
      }
      if (len == sizeof peer && peer.sin_family == AF_INET &&
          peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && peer.sin_port == expected) {
         return sock;
      }
      Warning("Refused a connection that does not come from the client\n");
      close(sock);
   }
}

} // namespace

NbdMapEnd
NbdMap_ServeConnection(int listenFd, int peerPipe, const NbdMapExport *exp)
{
   int sock = NbdMapAcceptClient(listenFd, peerPipe);
   if (sock < 0) {
      return NbdMap_StopRequested() ? NBDMAP_END_STOPPED : NBDMAP_END_LOST;
   }
   NbdMapEnd end = NBDMAP_END_LOST;
   char greeting[NBDMAP_GREETING_SIZE];
   uint32_t size = htonl(exp->numSectors);
   if (!NbdMapWriteAll(sock, NbdMapGreeting, NBDMAP_GREETING_SIZE) ||
       !NbdMapReadAll(sock, greeting, sizeof greeting)) {
      Warning("Communication failure\n");
   } else if (memcmp(greeting, NbdMapGreeting, sizeof greeting) != 0) {
      Warning("Wrong client protocol\n");
   } else if (!NbdMapWriteAll(sock, &size, sizeof size)) {
      Warning("Communication failure\n");
   } else {
      end = NbdMap_ServeRequests(sock, exp);
   }
   close(sock);
   return end;
}

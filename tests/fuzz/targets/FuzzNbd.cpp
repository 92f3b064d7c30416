/*
 * FuzzNbd.cpp --
 *
 *    The mapping tool's request loop: the input is what a network block
 *    device client sends on the connection, served over a small disk of
 *    its own with the export starting inside it, as a partition does.
 */
#include "FuzzSupport.h"

#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tools/nbdmap/NbdMapInt.h"

namespace {

const uint32_t kSectors = 256;
std::vector<uint8_t> gDisk(kSectors * 512);

DiskStatus
MemRead(Disk *, uint32_t first, uint32_t count, void *buf)
{
   if ((uint64_t)first + count > kSectors) {
      return DISKSTATUS_READ_ERROR;
   }
   memcpy(buf, gDisk.data() + (size_t)first * 512, (size_t)count * 512);
   return DISKSTATUS_SUCCESS;
}

DiskStatus
MemWrite(Disk *, uint32_t first, uint32_t count, void *buf)
{
   if ((uint64_t)first + count > kSectors) {
      return DISKSTATUS_WRITE_ERROR;
   }
   memcpy(gDisk.data() + (size_t)first * 512, buf, (size_t)count * 512);
   return DISKSTATUS_SUCCESS;
}

/* Sends the input, then drains the replies until the server closes. */
void
Client(int sock, const uint8_t *data, size_t size)
{
   size_t done = 0;
   while (done < size) {
      ssize_t n = write(sock, data + done, size - done);
      if (n <= 0) {
         break;
      }
      done += (size_t)n;
   }
   shutdown(sock, SHUT_WR);
   std::vector<uint8_t> sink(65536);
   while (read(sock, sink.data(), sink.size()) > 0) {
   }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Fuzz_Setup();
   static Disk *disk = nullptr;
   if (disk == nullptr) {
      disk = Disk_Alloc("fuzz-nbd", 512);
      disk->numSectors = kSectors;
      disk->read = MemRead;
      disk->write = MemWrite;
   }
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return 0;
   }
   NbdMapExport exp = {disk, 63, kSectors - 63 - 8, (bool)(size > 0 && (data[0] & 1))};
   std::thread client(Client, sv[1], data, size);
   NbdMap_ServeRequests(sv[0], &exp);
   close(sv[0]);
   client.join();
   close(sv[1]);
   return 0;
}

/*
 * The tool's own bodies of the library's services and its table of disk
 * kinds, the wire records and the socket helpers.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include "NbdMapTestDisk.h"
#include "lib/disk/PlainDisk.h"
#include "lib/msg/Log.h"
#include "tools/nbdmap/NbdMapInt.h"

// The returned string is on the heap and belongs to the caller, which frees it.
char *GX_SetStatusText(const char *text);

namespace {

TEST(NbdMapHooks, WarningAndPanicGoToStandardError)
{
   testing::internal::CaptureStderr();
   Warning("disk %s at %d\n", "a.dsk", 7);
   Log("not shown %d\n", 1);
   // The comparison covers the whole captured output, so it also proves that Log wrote nothing
   // there.
   EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: disk a.dsk at 7\n");
   // Panic ends the process, so it runs in a child whose exit code and message are checked.
   EXPECT_EXIT(Panic("NOT_IMPLEMENTED %s:%d\n", "F(1302)", 255), testing::ExitedWithCode(255),
               "^Panic: NOT_IMPLEMENTED F\\(1302\\):255\n$");
   char *status = GX_SetStatusText("Checking");
   ASSERT_NE(status, nullptr);
   EXPECT_STREQ(status, "");
   free(status);
}

TEST(NbdMapDiskKinds, OnlyCopyOnWriteDisksOpen)
{
   ScratchDir scratch;
   std::string cow = scratch.File("a.dsk");
   ASSERT_TRUE(TestDisk_Create(cow));
   Disk *d = Disk_Open(cow.c_str(), TRUE, TRUE, FALSE, DISK_MODE_PERSISTENT);
   ASSERT_NE(d, nullptr);
   EXPECT_EQ(d->kind, (uint32_t)DISK_KIND_COW);
   d->close(d);

   /* A well-formed plain disk, which its own kind does open, is refused here. */
   std::string data = scratch.File("p.dat"), desc = scratch.File("p.pln");
   {
      // The unnamed stream is closed at the end of the statement, so the data is on disk before
      // the disk is opened. The 1008 sectors match the geometry: 1 cylinder, 16 heads, 63 sectors.
      std::ofstream(data) << std::string(1008 * 512, '\0');
   }
   {
      std::ofstream(desc) << "DRIVETYPE      ide\nCYLINDERS      1\nHEADS         16\n"
                             "SECTORS       63\nACCESS \""
                          << data << "\" 0 1008\n";
   }
   Disk *plain = PlainDisk_Open(desc.c_str(), FALSE, FALSE, DISK_MODE_PERSISTENT);
   // Opening can fail in two ways, with null or with the probe value. Both must be ruled out
   // before the pointer is used.
   ASSERT_NE(plain, nullptr);
   ASSERT_NE(plain, DISK_PROBE_FAILED);
   plain->close(plain);
   EXPECT_EQ(Disk_Open(desc.c_str(), FALSE, FALSE, FALSE, DISK_MODE_PERSISTENT), nullptr);
   EXPECT_EQ(Disk_Open(data.c_str(), FALSE, FALSE, FALSE, DISK_MODE_PERSISTENT), nullptr);

   DiskCreateParams p = {DISK_KIND_PLAIN, 0, "ide"};
   EXPECT_FALSE(Disk_Create(scratch.File("new.pln").c_str(), 1, 16, 63, &p));
   // A refused creation must not leave a file behind.
   EXPECT_NE(access(scratch.File("new.pln").c_str(), F_OK), 0);
}

TEST(NbdMapWire, RequestAndReplyLayout)
{
   // Numbers are big-endian: 4 bytes of magic, 4 of type, 8 of handle, 8 of offset and 4 of
   // length, 28 in all. The last four bytes, 00 02 00 00, give 0x20000, which is 128 KB.
   const uint8_t raw[NBDMAP_REQUEST_SIZE] = {
      0x25, 0x60, 0x95, 0x13, 0,    0,    0,    1,    1,    2,    3,    4,    5,    6,
      7,    8,    0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00, 0x02, 0x00, 0x00};
   NbdMapRequest req;
   NbdMapDecodeRequest(raw, &req);
   EXPECT_EQ(req.magic, NBDMAP_REQUEST_MAGIC);
   EXPECT_EQ(req.type, 1u);
   EXPECT_EQ(req.from, 0x010203040506ull);
   EXPECT_EQ(req.len, 0x20000u);
   uint8_t reply[NBDMAP_REPLY_SIZE];
   NbdMapEncodeReply(NBDMAP_REPLY_ERROR, req.handle, reply);
   // The handle comes back byte for byte in the order it was received, since it is the client's
   // own mark and not a number to convert.
   const uint8_t want[NBDMAP_REPLY_SIZE] = {0x67, 0x44, 0x66, 0x98, 0xFF, 0xFF, 0xFF, 0xFF,
                                            1,    2,    3,    4,    5,    6,    7,    8};
   EXPECT_EQ(memcmp(reply, want, sizeof want), 0);

   const uint8_t be[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
   uint64_t v;
   memcpy(&v, be, 8);
   EXPECT_EQ(NbdMapNtohll(v), 0x1122334455667788ull);
   EXPECT_EQ(strlen(NbdMapGreeting), 30u);
   EXPECT_EQ(NbdMapGreeting[29], '\n');
}

TEST(NbdMapNet, NamesAndStepCodes)
{
   uint16_t port = 0;
   EXPECT_TRUE(NbdMapResolvePort("1031", &port));
   // The port is delivered in network byte order, ready for a socket address.
   EXPECT_EQ(port, htons(1031));
   struct {
      const char *text;
      bool ok;
   } ports[] = {{"0", false}, {"65536", false}, {"12x", false}, {"", false}};
   for (const auto &c : ports) {
      EXPECT_EQ(NbdMapResolvePort(c.text, &port) != FALSE, c.ok) << c.text;
   }
   struct in_addr addr;
   EXPECT_TRUE(NbdMapResolveHost("127.0.0.1", &addr));
   EXPECT_EQ(addr.s_addr, htonl(INADDR_LOOPBACK));

   // Both helpers report which step failed: -3 when the port cannot be resolved, and -5 below for
   // a port that is busy or has no listener.
   EXPECT_EQ(NbdMapListen("no-such-service-here"), -3);
   EXPECT_EQ(NbdMapConnect("127.0.0.1", "no-such-service-here"), -3);

   /* A busy port is refused; the search takes the next one. */
   int first = -1;
   char text[8];
   int p = 1024;
   // Tries ports upwards until one can be listened on. The counter moves on once more after
   // success, but the text keeps the port that worked, and the checks below use that text.
   for (; p < 65535 && first < 0; p++) {
      snprintf(text, sizeof text, "%d", p);
      first = NbdMapListen(text);
   }
   ASSERT_GE(first, 0);
   EXPECT_EQ(NbdMapListen(text), -5);
   int conn = NbdMapConnect("127.0.0.1", text);
   EXPECT_GE(conn, 0);
   close(conn);
   close(first);
   // Port 1 is expected to have no listener on the loopback address.
   EXPECT_EQ(NbdMapConnect("127.0.0.1", "1"), -5);
}

} // namespace

/*
 * The server's side of the network block device's data phase, driven by a
 * test client over a real loopback connection: the greeting, the size,
 * reads and writes at the partition's edges, refusals that keep the stream
 * in step, read-only exports, failing disks, disconnect and stop.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "NbdMapTestDisk.h"
#include "lib/disk/COWDisk.h"
#include "lib/disk/Partition.h"
#include "tools/nbdmap/NbdMapInt.h"

namespace {

// Stores a number in network byte order, highest byte first, whatever the host's own order is.
void
Put32(uint8_t *p, uint32_t v)
{
   p[0] = (uint8_t)(v >> 24);
   p[1] = (uint8_t)(v >> 16);
   p[2] = (uint8_t)(v >> 8);
   p[3] = (uint8_t)v;
}

// The bytes are widened before shifting, because a byte of 0x80 or more moved up by 24 would not
// fit a signed int.
uint32_t
Get32(const uint8_t *p)
{
   return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* The kernel's side of the connection, as the driver speaks it. */
class TestClient {
public:
   // Close marks the socket as gone, so a test may close the client early and the destructor then
   // does nothing.
   ~TestClient() { Close(); }

   /* Connects, reports its port on the pipe and does the greeting. */
   bool
   Connect(const char *port, int peerPipe, bool reportPort = true,
           const char *greeting = NbdMapGreeting)
   {
      // The socket must be connected first, since its local port is known only then. The port goes
      // to the pipe before the greeting is awaited: the server uses it to tell this client from
      // others, and waiting first would leave both sides blocked.
      sock_ = NbdMapConnect("127.0.0.1", port);
      if (sock_ < 0) {
         return false;
      }
      if (reportPort) {
         struct sockaddr_in sa;
         socklen_t len = sizeof sa;
         getsockname(sock_, (struct sockaddr *)&sa, &len);
         // The two bytes are written as they stand in the address, in network byte order.
         if (write(peerPipe, &sa.sin_port, 2) != 2) {
            return false;
         }
      }
      char got[NBDMAP_GREETING_SIZE];
      uint32_t size = 0;
      // The server greets first. Its greeting is checked before the client's own is sent, which
      // may be a deliberately wrong one.
      if (!NbdMapReadAll(sock_, got, sizeof got) || memcmp(got, NbdMapGreeting, sizeof got) != 0 ||
          !NbdMapWriteAll(sock_, greeting, NBDMAP_GREETING_SIZE)) {
         return false;
      }
      if (!NbdMapReadAll(sock_, &size, sizeof size)) {
         // Compares pointers, not texts. A caller that passed its own greeting expects to be
         // refused, so a missing size counts as success for it, and size_ stays 0.
         return greeting == NbdMapGreeting ? false : true;
      }
      size_ = ntohl(size);
      return true;
   }

   // Sends the request header and then the data as given. The data's size is not compared with the
   // announced length, which lets a test send a write that breaks off early.
   bool
   Send(uint32_t type, uint32_t handle, uint64_t from, uint32_t len,
        const std::vector<uint8_t> &data = {}, uint32_t magic = NBDMAP_REQUEST_MAGIC)
   {
      uint8_t req[NBDMAP_REQUEST_SIZE];
      Put32(req, magic);
      Put32(req + 4, type);
      // The 8-byte handle is made of this fixed half and the test's own number. Reply checks the
      // fixed half, so a server that returns just part of the handle is noticed.
      Put32(req + 8, 0xA5A5A5A5);
      Put32(req + 12, handle);
      Put32(req + 16, (uint32_t)(from >> 32));
      Put32(req + 20, (uint32_t)from);
      Put32(req + 24, len);
      return NbdMapWriteAll(sock_, req, sizeof req) &&
             (data.empty() || NbdMapWriteAll(sock_, data.data(), data.size()));
   }

   /* Reads one reply; false when the stream ended. */
   bool
   Reply(uint32_t *error, uint32_t *handle)
   {
      uint8_t rep[NBDMAP_REPLY_SIZE];
      if (!NbdMapReadAll(sock_, rep, sizeof rep)) {
         return false;
      }
      EXPECT_EQ(Get32(rep), NBDMAP_REPLY_MAGIC);
      EXPECT_EQ(Get32(rep + 8), 0xA5A5A5A5u);
      *error = Get32(rep + 4);
      *handle = Get32(rep + 12);
      return true;
   }

   bool
   Data(std::vector<uint8_t> *out, uint32_t len)
   {
      out->resize(len);
      return len == 0 || NbdMapReadAll(sock_, out->data(), len);
   }

   /* True when the server closed its side without sending anything more. */
   bool
   AtEnd()
   {
      uint8_t b;
      // Blocks until the server closes or sends something. An orderly close reads as 0, while a
      // stray byte gives 1 and an error -1, so both of those count as false.
      return read(sock_, &b, 1) == 0;
   }

   void
   Close()
   {
      if (sock_ >= 0) {
         close(sock_);
         sock_ = -1;
      }
   }

   int sock_ = -1;
   uint32_t size_ = 0;
};

/* A disk in memory whose reads or writes can be made to fail. */
struct FakeDisk {
   std::vector<uint8_t> data;
   bool failReads = false;
   bool failWrites = false;
};

DiskStatus
FakeRead(Disk *disk, uint32_t first, uint32_t count, void *buf)
{
   FakeDisk *f = (FakeDisk *)disk->priv;
   // The sum is taken in 64 bits. In 32 bits, sector 0xFFFFFFF0 plus 0x20 would wrap to 0x10 and
   // pass the check.
   if (f->failReads || ((uint64_t)first + count) * 512 > f->data.size()) {
      return DISKSTATUS_READ_ERROR;
   }
   memcpy(buf, f->data.data() + (size_t)first * 512, (size_t)count * 512);
   return DISKSTATUS_SUCCESS;
}

DiskStatus
FakeWrite(Disk *disk, uint32_t first, uint32_t count, void *buf)
{
   FakeDisk *f = (FakeDisk *)disk->priv;
   // The range is checked before anything is copied, so a refused write leaves the data as it was.
   if (f->failWrites || ((uint64_t)first + count) * 512 > f->data.size()) {
      return DISKSTATUS_WRITE_ERROR;
   }
   memcpy(f->data.data() + (size_t)first * 512, buf, (size_t)count * 512);
   return DISKSTATUS_SUCCESS;
}

// Runs the server in a thread and the client in the test's own thread. SetUp prepares disk, pipe
// and listening socket; Start fills in the export and launches the server; Finish collects how the
// connection ended. The export and the descriptors are shared with the server thread, so they must
// stay in place until it has returned.
class NbdMapServerTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      diskPath = scratch.File("test.dsk");
      ASSERT_TRUE(TestDisk_Create(diskPath));
      ASSERT_EQ(pipe(peerPipe), 0);
      // Takes the first port that can be listened on and keeps its text for the client.
      for (int p = 1024; p <= 65535 && listenFd < 0; p++) {
         snprintf(port, sizeof port, "%d", p);
         listenFd = NbdMapListen(port);
      }
      ASSERT_GE(listenFd, 0);
   }

   void
   TearDown() override
   {
      // The order matters. Closing the client ends a connection being served; shutting the
      // listening socket and closing the pipe wake a server that still waits for one. Only after
      // the thread has ended may the disk be closed, because the server reads and writes through
      // it.
      client.Close();
      // False when no server was started or when Finish has already taken the result.
      if (server.valid()) {
         /* Wake a server that still waits for a client that a failed test never sent. */
         shutdown(listenFd, SHUT_RDWR);
         close(peerPipe[1]);
         peerPipe[1] = -1;
         server.wait();
      }
      if (disk != nullptr) {
         disk->close(disk);
      }
      close(listenFd);
      close(peerPipe[0]);
      close(peerPipe[1]);
   }

   /* Serves partition 1 of the test disk (or another disk) in a thread. */
   void
   Start(bool readOnly = false, Disk *other = nullptr)
   {
      // A disk passed in stays the caller's: the member remains null, so TearDown does not close
      // it.
      if (other == nullptr) {
         disk = Disk_Open(diskPath.c_str(), !readOnly, !readOnly, FALSE, DISK_MODE_PERSISTENT);
         ASSERT_NE(disk, nullptr);
      }
      // Filled in before the thread starts, because the server gets its address and not a copy.
      exp = {other != nullptr ? other : disk, TD_P1_START, TD_P1_COUNT, readOnly};
      server = std::async(std::launch::async, [this] {
         // Recorded before serving begins, so it is valid once a client has been answered.
         serverThread = pthread_self();
         return NbdMap_ServeConnection(listenFd, peerPipe[0], &exp);
      });
   }

   void
   StartAndConnect(bool readOnly = false, Disk *other = nullptr)
   {
      Start(readOnly, other);
      ASSERT_TRUE(client.Connect(port, peerPipe[1]));
      // The size sent after the greeting is counted in sectors, not bytes.
      ASSERT_EQ(client.size_, TD_P1_COUNT);
   }

   /* Reads through the server and compares with what the disk should hold. */
   void
   ExpectRead(uint32_t sector, uint32_t count, uint32_t salt, uint32_t handle)
   {
      ExpectReadAt(TD_P1_START, sector, count, salt, handle);
   }
   // The request counts sectors from the partition's start, while the expected pattern is computed
   // from the sector's place on the whole disk. A server that added the wrong start would return
   // another pattern.
   void
   ExpectReadAt(uint32_t start, uint32_t sector, uint32_t count, uint32_t salt, uint32_t handle)
   {
      ASSERT_TRUE(client.Send(NBDMAP_CMD_READ, handle, (uint64_t)sector * 512, count * 512));
      uint32_t error = 1, h = 0;
      ASSERT_TRUE(client.Reply(&error, &h));
      ASSERT_EQ(error, 0u);
      ASSERT_EQ(h, handle);
      std::vector<uint8_t> got;
      ASSERT_TRUE(client.Data(&got, count * 512));
      EXPECT_TRUE(got == TestDisk_Pattern(start + sector, count, salt))
         << "sectors " << sector << "+" << count;
   }

   // Waits for the server thread and takes its result. This works once per start, since the future
   // is empty afterwards.
   NbdMapEnd
   Finish()
   {
      return server.get();
   }

   ScratchDir scratch;
   std::string diskPath;
   Disk *disk = nullptr;
   NbdMapExport exp{};
   int peerPipe[2] = {-1, -1};
   int listenFd = -1;
   char port[8] = "";
   TestClient client;
   std::future<NbdMapEnd> server;
   pthread_t serverThread{};
};

TEST_F(NbdMapServerTest, ReadsAcrossThePartitionUpToItsLastSector)
{
   StartAndConnect();
   struct {
      uint32_t sector, count;
   } cases[] = {
      {0, 1},               // the partition's first sector, not the disk's
      {0, 8},               // 4096 bytes, the old limit
      {TD_P1_COUNT - 1, 1}, // ends exactly at the last sector
      {TD_P1_COUNT - 8, 8},
      {100, 256}, // 128 KB, the largest the kernel sends
      {TD_P1_COUNT - 256, 256},
   };
   uint32_t handle = 1;
   for (const auto &c : cases) {
      ExpectRead(c.sector, c.count, 0, handle++);
   }
   client.Close();
   // Closing without a disconnect request is reported as a lost connection, even between requests.
   EXPECT_EQ(Finish(), NBDMAP_END_LOST);
}

// Adapts a disk to the callback the partition scan expects, with the disk passed as the context.
bool
ReadForScan(void *context, uint32_t first, uint32_t count, void *buf)
{
   Disk *d = (Disk *)context;
   return d->read(d, first, count, buf) == DISKSTATUS_SUCCESS;
}

/*
 * A logical partition exported as the tool exports it: found by the scan
 * of the disk's tables, served from its own first sector.  A wrong start
 * would hand out the extended table or a neighbouring partition.
 */
TEST_F(NbdMapServerTest, LogicalPartitionIsServedFromItsOwnStart)
{
   disk = Disk_Open(diskPath.c_str(), FALSE, FALSE, FALSE, DISK_MODE_PERSISTENT);
   ASSERT_NE(disk, nullptr);
   ASSERT_TRUE(Partition_Scan(ReadForScan, disk));
   // Logical partitions are numbered from 5, after the four places of the primary table.
   const PartitionEntry *part = Partition_Find(5);
   ASSERT_NE(part, nullptr);
   exp = {disk, part->start, part->numSectors, TRUE};
   // Launched here because Start would export partition 1.
   server = std::async(std::launch::async, [this] {
      serverThread = pthread_self();
      return NbdMap_ServeConnection(listenFd, peerPipe[0], &exp);
   });
   ASSERT_TRUE(client.Connect(port, peerPipe[1]));
   ASSERT_EQ(client.size_, TD_P5_COUNT);
   uint32_t handle = 1;
   // The first two sectors, one in the middle and the last one show that the offset holds over the
   // whole partition.
   for (uint32_t sector : {0u, 1u, TD_P5_COUNT / 2, TD_P5_COUNT - 1}) {
      ExpectReadAt(TD_P5_START, sector, 1, 0, handle++);
   }
   ExpectReadAt(TD_P5_START, 0, 256, 0, handle++); // 128 KB, the largest the kernel sends
   client.Close();
   EXPECT_EQ(Finish(), NBDMAP_END_LOST);
}

TEST_F(NbdMapServerTest, RefusedRequestsGetAnErrorReplyAndTheStreamStaysInStep)
{
   StartAndConnect();
   const uint64_t end = (uint64_t)TD_P1_COUNT * 512;
   // Two offsets test the arithmetic. Byte 1 << 42 is sector 2^33, which becomes 0 when cut to 32
   // bits. UINT64_MAX - 511 is aligned, and adding 512 wraps to 0, so a plain check of the sum
   // against the end would let it through.
   struct Case {
      const char *what;
      uint32_t type;
      uint64_t from;
      uint32_t len;
      bool sendData;
   } cases[] = {
      {"read one sector past the end", NBDMAP_CMD_READ, end - 512, 1024, false},
      {"read starting at the end", NBDMAP_CMD_READ, end, 512, false},
      {"read larger than 128 KB", NBDMAP_CMD_READ, 0, NBDMAP_MAX_REQUEST + 512, false},
      {"read of 4097 bytes", NBDMAP_CMD_READ, 0, 4097, false},
      {"read at an unaligned offset", NBDMAP_CMD_READ, 100, 512, false},
      {"read past 32 bits of sectors", NBDMAP_CMD_READ, (uint64_t)1 << 42, 512, false},
      {"wrapping offset", NBDMAP_CMD_READ, UINT64_MAX - 511, 512, false},
      {"write past the end", NBDMAP_CMD_WRITE, end - 512, 1024, true},
      {"write of unaligned length", NBDMAP_CMD_WRITE, 0, 700, true},
      {"write at an unaligned offset", NBDMAP_CMD_WRITE, 1000, 4096, true},
      {"write larger than 128 KB", NBDMAP_CMD_WRITE, 0, NBDMAP_MAX_REQUEST + 4096, true},
      {"unknown request type", 7, 0, 512, false},
   };
   uint32_t handle = 100;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<uint8_t> data;
      // A refused write is followed by its data all the same. The server has to read those bytes
      // away, or they would be taken for the next request.
      if (c.sendData) {
         data.assign(c.len, 0xEE);
      }
      ASSERT_TRUE(client.Send(c.type, handle, c.from, c.len, data));
      uint32_t error = 0, h = 0;
      ASSERT_TRUE(client.Reply(&error, &h));
      EXPECT_EQ(error, NBDMAP_REPLY_ERROR);
      EXPECT_EQ(h, handle);
      /* The next request is read where it starts, and the disk is unchanged. */
      ExpectRead(0, 8, 0, handle + 1);
      handle += 2;
   }
   // The write past the end began inside the partition, at its last sector. This read shows that
   // not even the part that would have fitted was written.
   ExpectRead(TD_P1_COUNT - 2, 2, 0, 999);
}

TEST_F(NbdMapServerTest, WritesAtTheEdgesReachTheCopyOnWriteDisk)
{
   StartAndConnect();
   // The last write ends at sector TD_P1_COUNT - 2, right beside the single sector of the second
   // one, so a write that is one sector too long would spoil its neighbour.
   struct {
      uint32_t sector, count;
   } cases[] = {
      {0, 1},
      {TD_P1_COUNT - 1, 1},
      {500, 256},
      {TD_P1_COUNT - 9, 8},
   };
   uint32_t handle = 1;
   for (const auto &c : cases) {
      ASSERT_TRUE(client.Send(NBDMAP_CMD_WRITE, handle, (uint64_t)c.sector * 512, c.count * 512,
                              TestDisk_Pattern(TD_P1_START + c.sector, c.count, 3)));
      uint32_t error = 1, h = 0;
      ASSERT_TRUE(client.Reply(&error, &h));
      EXPECT_EQ(error, 0u);
      EXPECT_EQ(h, handle);
      ExpectRead(c.sector, c.count, 3, handle + 1);
      handle += 2;
   }
   ASSERT_TRUE(client.Send(NBDMAP_CMD_DISC, handle, 0, 0));
   EXPECT_EQ(Finish(), NBDMAP_END_DISCONNECT);
   // The server has returned, so the disk may be closed here and opened again for checking. The
   // null keeps TearDown from closing it twice.
   disk->close(disk);
   disk = nullptr;

   /* Read back through the library: the written bytes, and nothing beside them. */
   Disk *back = Disk_Open(diskPath.c_str(), FALSE, FALSE, FALSE, DISK_MODE_PERSISTENT);
   ASSERT_NE(back, nullptr);
   for (const auto &c : cases) {
      std::vector<uint8_t> got(c.count * 512);
      ASSERT_EQ(back->read(back, TD_P1_START + c.sector, c.count, got.data()), DISKSTATUS_SUCCESS);
      EXPECT_TRUE(got == TestDisk_Pattern(TD_P1_START + c.sector, c.count, 3));
   }
   std::vector<uint8_t> before(512), after(512);
   // The sectors just before and just after the partition must still be zero.
   ASSERT_EQ(back->read(back, TD_P1_START - 1, 1, before.data()), DISKSTATUS_SUCCESS);
   ASSERT_EQ(back->read(back, TD_P1_START + TD_P1_COUNT, 1, after.data()), DISKSTATUS_SUCCESS);
   EXPECT_TRUE(before == std::vector<uint8_t>(512, 0));
   EXPECT_TRUE(after == std::vector<uint8_t>(512, 0));
   back->close(back);
}

TEST_F(NbdMapServerTest, ReadOnlyExportRefusesWritesAndConsumesTheirData)
{
   StartAndConnect(true);
   std::vector<uint8_t> data(4096, 0x5A);
   ASSERT_TRUE(client.Send(NBDMAP_CMD_WRITE, 7, 0, 4096, data));
   uint32_t error = 0, h = 0;
   ASSERT_TRUE(client.Reply(&error, &h));
   EXPECT_EQ(error, NBDMAP_REPLY_ERROR);
   EXPECT_EQ(h, 7u);
   ExpectRead(0, 8, 0, 8); // the data was not taken for a request, nor written
   client.Close();
   EXPECT_EQ(Finish(), NBDMAP_END_LOST);
}

TEST_F(NbdMapServerTest, FailingDiskAnswersErrorsAndGoesOn)
{
   FakeDisk fake;
   // Large enough to reach the partition's last sector, so the range check in the fake does not
   // interfere and failures come from the two switches.
   fake.data.assign((size_t)(TD_P1_START + TD_P1_COUNT) * 512, 0);
   Disk *d = Disk_Alloc("fake", 512);
   d->numSectors = TD_P1_START + TD_P1_COUNT;
   d->read = FakeRead;
   d->write = FakeWrite;
   d->priv = &fake;
   // Both the disk and its data belong to this test, so the server must have finished before they
   // go; Finish is called ahead of Disk_Free for that reason.
   StartAndConnect(false, d);

   struct {
      bool failReads, failWrites;
      uint32_t type;
      uint32_t wantError;
   } cases[] = {
      {false, true, NBDMAP_CMD_WRITE, NBDMAP_REPLY_ERROR}, // never acknowledged
      {true, false, NBDMAP_CMD_READ, NBDMAP_REPLY_ERROR},
      {false, false, NBDMAP_CMD_WRITE, 0},
      {false, false, NBDMAP_CMD_READ, 0},
   };
   uint32_t handle = 1;
   for (const auto &c : cases) {
      // Changed while the server is idle: the previous reply has been read in full and the next
      // request is not yet sent.
      fake.failReads = c.failReads;
      fake.failWrites = c.failWrites;
      std::vector<uint8_t> data;
      if (c.type == NBDMAP_CMD_WRITE) {
         data.assign(1024, 0x11);
      }
      ASSERT_TRUE(client.Send(c.type, handle, 512, 1024, data));
      uint32_t error = 0, h = 0;
      ASSERT_TRUE(client.Reply(&error, &h));
      EXPECT_EQ(error, c.wantError) << "case " << handle;
      EXPECT_EQ(h, handle);
      // An error reply carries no data, so reading some after it would block.
      if (c.type == NBDMAP_CMD_READ && c.wantError == 0) {
         std::vector<uint8_t> got;
         ASSERT_TRUE(client.Data(&got, 1024));
         EXPECT_TRUE(got == std::vector<uint8_t>(1024, 0x11));
      }
      handle++;
   }
   /* The data lands at the partition's start plus the offset. */
   EXPECT_EQ(fake.data[(size_t)(TD_P1_START + 1) * 512], 0x11);
   EXPECT_EQ(fake.data[(size_t)(TD_P1_START + 1) * 512 - 1], 0);
   client.Close();
   EXPECT_EQ(Finish(), NBDMAP_END_LOST);
   Disk_Free(d);
}

TEST_F(NbdMapServerTest, PartitionPastTheDiskEndIsNotReadFromTheDiskStart)
{
   /* A table entry whose sectors would wrap past 32 bits onto sector 0. */
   FakeDisk fake;
   fake.data.assign(64 * 512, 0x33);
   Disk *d = Disk_Alloc("fake", 512);
   d->numSectors = 64;
   d->read = FakeRead;
   d->write = FakeWrite;
   d->priv = &fake;
   // Offset 0x20 * 512 lies inside the 0x100 sectors of the partition, so the partition check
   // alone accepts it. On the disk it is sector 0xFFFFFFF0 + 0x20, which wraps to 16 in 32 bits, a
   // sector that does exist on this disk of 64.
   exp = {d, 0xFFFFFFF0u, 0x100, FALSE};
   server = std::async(std::launch::async,
                       [this] { return NbdMap_ServeConnection(listenFd, peerPipe[0], &exp); });
   ASSERT_TRUE(client.Connect(port, peerPipe[1]));
   struct {
      uint32_t type;
      uint64_t from;
   } cases[] = {
      {NBDMAP_CMD_READ, 0},
      {NBDMAP_CMD_READ, 0x20 * 512},
      {NBDMAP_CMD_WRITE, 0x20 * 512},
   };
   uint32_t handle = 1;
   for (const auto &c : cases) {
      std::vector<uint8_t> data;
      if (c.type == NBDMAP_CMD_WRITE) {
         data.assign(512, 0x44);
      }
      ASSERT_TRUE(client.Send(c.type, handle, c.from, 512, data));
      uint32_t error = 0, h = 0;
      ASSERT_TRUE(client.Reply(&error, &h));
      EXPECT_EQ(error, NBDMAP_REPLY_ERROR);
      handle++;
   }
   // The refused write must not have reached any sector.
   EXPECT_TRUE(fake.data == std::vector<uint8_t>(64 * 512, 0x33));
   client.Close();
   EXPECT_EQ(Finish(), NBDMAP_END_LOST);
   Disk_Free(d);
}

TEST_F(NbdMapServerTest, ConnectionEnds)
{
   // Each case acts on a fresh connection and names the ending the server must report.
   struct Case {
      const char *what;
      std::function<void(TestClient &)> act;
      NbdMapEnd want;
   } cases[] = {
      {"disconnect request, no reply",
       [](TestClient &c) {
          ASSERT_TRUE(c.Send(NBDMAP_CMD_DISC, 1, 0, 0));
          EXPECT_TRUE(c.AtEnd());
       },
       NBDMAP_END_DISCONNECT},
      {"disconnect with command flags",
       [](TestClient &c) {
          // The command is in the low 16 bits of the type. A bit above them must not turn a
          // disconnect into an unknown request, which would get a reply.
          ASSERT_TRUE(c.Send(NBDMAP_CMD_DISC | 0x10000, 1, 0, 0));
          EXPECT_TRUE(c.AtEnd());
       },
       NBDMAP_END_DISCONNECT},
      {"wrong magic ends without a reply",
       [](TestClient &c) {
          ASSERT_TRUE(c.Send(NBDMAP_CMD_READ, 1, 0, 512, {}, 0x12345678));
          EXPECT_TRUE(c.AtEnd());
       },
       NBDMAP_END_LOST},
      {"peer closes in the middle of a request",
       [](TestClient &c) {
          // Ten bytes of a 28-byte request, starting with the right magic, so the end comes from
          // the missing rest and not from a wrong magic.
          uint8_t half[10] = {0x25, 0x60, 0x95, 0x13};
          ASSERT_TRUE(NbdMapWriteAll(c.sock_, half, sizeof half));
          c.Close();
       },
       NBDMAP_END_LOST},
      {"peer closes in the middle of a write's data",
       [](TestClient &c) {
          // Announces 4096 bytes and sends 100.
          ASSERT_TRUE(c.Send(NBDMAP_CMD_WRITE, 1, 0, 4096, std::vector<uint8_t>(100, 1)));
          c.Close();
       },
       NBDMAP_END_LOST},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      StartAndConnect();
      c.act(client);
      EXPECT_EQ(Finish(), c.want);
      // The listening socket and the pipe serve the next case again; client and disk are released
      // here because StartAndConnect replaces both.
      client.Close();
      disk->close(disk);
      disk = nullptr;
   }
}

TEST_F(NbdMapServerTest, WrongGreetingIsRefused)
{
   Start();
   char bad[NBDMAP_GREETING_SIZE + 1];
   memcpy(bad, NbdMapGreeting, sizeof bad);
   // One changed bit is enough for a refusal.
   bad[0] ^= 1;
   // Succeeds although the server refuses: with a greeting of its own, Connect accepts that no
   // size arrives.
   ASSERT_TRUE(client.Connect(port, peerPipe[1], true, bad));
   EXPECT_TRUE(client.AtEnd());
   EXPECT_EQ(Finish(), NBDMAP_END_LOST);
}

TEST_F(NbdMapServerTest, OnlyTheReportedClientIsServed)
{
   Start();
   /* A stranger connects first; the client then reports its own port. */
   TestClient stranger;
   // Connects directly, without Connect, so no port is reported for it and it does not wait for a
   // greeting.
   stranger.sock_ = NbdMapConnect("127.0.0.1", port);
   ASSERT_GE(stranger.sock_, 0);
   ASSERT_TRUE(client.Connect(port, peerPipe[1]));
   EXPECT_TRUE(stranger.AtEnd()); // closed without a greeting
   ExpectRead(0, 1, 0, 1);
   ASSERT_TRUE(client.Send(NBDMAP_CMD_DISC, 2, 0, 0));
   EXPECT_EQ(Finish(), NBDMAP_END_DISCONNECT);
}

TEST_F(NbdMapServerTest, DoesNotWaitForAClientThatDiedBeforeReporting)
{
   Start();
   // With the last writing end closed, the server's read on the pipe returns the end of input
   // instead of blocking.
   close(peerPipe[1]); // the client died before reporting: no wait for it
   peerPipe[1] = -1;
   EXPECT_EQ(Finish(), NBDMAP_END_LOST);
}

void
StopHandler(int)
{
   NbdMap_RequestStop();
}

TEST_F(NbdMapServerTest, StopSignalEndsTheServerBetweenRequests)
{
   struct sigaction sa;
   memset(&sa, 0, sizeof sa);
   sa.sa_handler = StopHandler; // no restart: a waiting read is interrupted
   sigemptyset(&sa.sa_mask);
   ASSERT_EQ(sigaction(SIGUSR2, &sa, nullptr), 0);

   StartAndConnect();
   // A completed read proves that the thread id is recorded and that the server has reached its
   // request loop.
   ExpectRead(0, 1, 0, 1);
   /* The server waits for the next request; signal it until it leaves. */
   while (server.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      // Sent to the server's thread alone, so calls in the test's own thread are not interrupted.
      // It is repeated every 20 ms because one signal may arrive while the server is not yet
      // waiting in a read.
      pthread_kill(serverThread, SIGUSR2);
   }
   EXPECT_EQ(Finish(), NBDMAP_END_STOPPED);
   EXPECT_TRUE(client.AtEnd());
   signal(SIGUSR2, SIG_DFL);
}

} // namespace

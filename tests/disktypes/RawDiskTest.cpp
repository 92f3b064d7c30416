/*
 * Raw disk: geometry rules over a table of device facts, and transfers
 * over a regular file standing in for a block device.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "DiskTestEnv.h"
#include "lib/disk/RawDisk.h"
#include "lib/msg/Msg.h"

namespace {

/* What the fake host says about its one device. */
struct FakeDevice {
   bool isBlock = true;
   int geoErr = 0;
   // Listed as heads, sectors, cylinders, while a DiskGeometry is written cylinders first. The
   // default gives 16 * 63 * 1024 = 1032192 sectors.
   RawDiskHostGeo geo = {16, 63, 1024};
   int sizeErr = 0;
   uint64_t size = 0;
   int idErr = ENOTTY; // no identity unless set
   bool idNeedsObsolete = false;
   uint16_t idCyl = 0, idHeads = 0, idSectors = 0;
   uint32_t idLba = 0;
   int obsoleteCalls = 0;
};
FakeDevice gDev;

// The path is really looked up, so a missing file still gives ENOENT; only the answer to "is it a
// block device" comes from gDev.
int
FakeStat(const char *path, bool *isBlock)
{
   struct stat sb;
   if (stat(path, &sb) != 0) {
      return errno;
   }
   *isBlock = gDev.isBlock;
   return 0;
}

// The descriptor is ignored. On an error *geo stays untouched, so the caller must not rely on it.
int
FakeGeo(int, RawDiskHostGeo *geo)
{
   if (gDev.geoErr) {
      return gDev.geoErr;
   }
   *geo = gDev.geo;
   return 0;
}

int
FakeSize(int, uint64_t *sectors)
{
   if (gDev.sizeErr) {
      return gDev.sizeErr;
   }
   *sectors = gDev.size;
   return 0;
}

// Identity words are stored low byte first, word w at bytes 2w and 2w + 1. Word 1 holding 16383
// (0x3FFF) becomes 0xFF at byte 2 and 0x3F at byte 3.
void
PutWord(uint8_t *id, int word, uint16_t v)
{
   id[word * 2] = (uint8_t)v;
   id[word * 2 + 1] = (uint8_t)(v >> 8);
}

// The order of the checks matters: obsolete calls are counted even when they fail, and the EPERM
// refusal comes before idErr. With idNeedsObsolete set and idErr 0, the first request fails and
// the obsolete one succeeds. Only words 1, 3, 6, 60 and 61 are filled in; the other bytes stay as
// the caller left them.
int
FakeIdentity(int, uint8_t *id, bool obsolete)
{
   if (obsolete) {
      gDev.obsoleteCalls++;
   }
   if (gDev.idNeedsObsolete && !obsolete) {
      return EPERM;
   }
   if (gDev.idErr) {
      return gDev.idErr;
   }
   PutWord(id, 1, gDev.idCyl);
   PutWord(id, 3, gDev.idHeads);
   PutWord(id, 6, gDev.idSectors);
   // The 32-bit count is split over two words, low half first.
   PutWord(id, 60, (uint16_t)gDev.idLba);
   PutWord(id, 61, (uint16_t)(gDev.idLba >> 16));
   return 0;
}

const RawDiskHostOps kFakeOps = {FakeStat, FakeGeo, FakeSize, FakeIdentity};

class RawDiskTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      // gDev is shared by the whole file, so it is reset here to keep one test's settings out of
      // the next.
      gDev = FakeDevice();
      RawDisk_SetHostOps(&kFakeOps);
   }
   void
   TearDown() override
   {
      RawDisk_SetHostOps(nullptr);
   }

   /* A regular file of n sectors, sector s filled with byte s & 0xFF. */
   std::string
   MakeDevice(uint32_t n)
   {
      std::string path = env.File("dev");
      std::vector<uint8_t> data((size_t)n * 512);
      // The fill byte lets a reader tell which sector it got: sector 10 reads as 10, and the
      // pattern repeats after 256 sectors.
      for (uint32_t s = 0; s < n; s++) {
         memset(&data[(size_t)s * 512], (int)(s & 0xFF), 512);
      }
      int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
      // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
      EXPECT_EQ((ssize_t)data.size(), write(fd, data.data(), data.size()));
      close(fd);
      return path;
   }

   DiskTestEnv env;
};

// With 15 heads and 63 sectors a cylinder has 945 sectors: 20971520 / 945 gives 22192 cylinders,
// while 156301488 / 945 gives 165398, which is cut to 65535. The 255-head identity already spans
// 16383 * 255 * 63 = 263192895 sectors, more than the disk has, so its cylinders stand.
TEST_F(RawDiskTest, GeometryRules)
{
   struct Case {
      const char *what;
      bool identity;
      uint16_t idCyl, idHeads, idSectors;
      uint64_t capacity;
      RawDiskHostGeo bios;
      DiskGeometry want;
   } cases[] = {
      {"80 GB IDE disk is cut to 65535 cylinders of 15 heads",
       true,
       16383,
       16,
       63,
       156301488,
       {255, 63, 9729},
       {65535, 15, 63}},
      {"10 GB IDE disk gets 15 heads",
       true,
       16383,
       16,
       63,
       20971520,
       {255, 63, 1305},
       {22192, 15, 63}},
      {"small IDE disk keeps the identity's cylinders",
       true,
       1024,
       16,
       63,
       1032192,
       {16, 63, 1024},
       {1024, 16, 63}},
      {"identity cylinders win when the disk is not beyond them",
       true,
       16383,
       255,
       63,
       156301488,
       {255, 63, 9729},
       {16383, 255, 63}},
      {"SCSI disk without identity takes the BIOS geometry",
       false,
       0,
       0,
       0,
       2097152,
       {64, 32, 1024},
       {1024, 64, 32}},
      {"identity without heads is not used",
       true,
       1000,
       0,
       63,
       1008000,
       {16, 63, 1000},
       {1000, 16, 63}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Starts from the defaults again, so a case depends only on its own row.
      gDev = FakeDevice();
      gDev.idErr = c.identity ? 0 : ENOTTY;
      gDev.idCyl = c.idCyl;
      gDev.idHeads = c.idHeads;
      gDev.idSectors = c.idSectors;
      gDev.size = c.capacity;
      gDev.geo = c.bios;
      DiskGeometry geo, bios;
      // The fakes ignore the descriptor, so 0 will do. The BIOS geometry is handed back unchanged
      // beside the chosen one, even where the two differ.
      ASSERT_TRUE(RawDiskGetGeometry("dev", 0, &geo, &bios));
      EXPECT_EQ(c.want.cylinders, geo.cylinders);
      EXPECT_EQ(c.want.heads, geo.heads);
      EXPECT_EQ(c.want.sectors, geo.sectors);
      EXPECT_EQ(c.bios.cylinders, bios.cylinders);
      EXPECT_EQ(c.bios.heads, bios.heads);
   }
}

TEST_F(RawDiskTest, GeometryFallbacks)
{
   /* No capacity: taken from the BIOS geometry; no BIOS geometry: zeros. */
   gDev.sizeErr = ENOTTY;
   gDev.idErr = ENOTTY;
   DiskGeometry geo, bios;
   RawDiskGetGeometry("dev", 0, &geo, &bios);
   EXPECT_EQ(1024u, geo.cylinders);

   // Size and identity still fail from above, so now no source answers. Both structures hold
   // values from the previous call, so the zeros show that they are overwritten.
   gDev.geoErr = ENOTTY;
   RawDiskGetGeometry("dev", 0, &geo, &bios);
   EXPECT_EQ(0u, bios.cylinders);
   EXPECT_EQ(0u, geo.heads);

   /* An old kernel refuses the identity request; the obsolete one answers. */
   gDev = FakeDevice();
   gDev.idErr = 0;
   gDev.idNeedsObsolete = true;
   gDev.idCyl = 16383;
   gDev.idHeads = 16;
   gDev.idSectors = 63;
   gDev.size = 20971520;
   RawDiskGetGeometry("dev", 0, &geo, &bios);
   // One obsolete call is enough, and 22192 cylinders prove its answer was used: the default BIOS
   // geometry has only 1024.
   EXPECT_EQ(1, gDev.obsoleteCalls);
   EXPECT_EQ(22192u, geo.cylinders);
}

// The disk's size is the product of its geometry, not the capacity the host reports: 65535 * 15 *
// 63 = 61930575 sectors out of 156301488. The backing file has just 64 sectors, so nothing is
// transferred here.
TEST_F(RawDiskTest, SectorCountFollowsGeometry)
{
   std::string path = MakeDevice(64);
   gDev.idErr = 0;
   gDev.idCyl = 16383;
   gDev.idHeads = 16;
   gDev.idSectors = 63;
   gDev.size = 156301488;
   Disk *disk = RawDisk_Open(path.c_str(), FALSE, TRUE, DISK_MODE_PERSISTENT);
   ASSERT_NE(nullptr, disk);
   ASSERT_NE(DISK_PROBE_FAILED, disk);
   EXPECT_EQ(61930575u, disk->numSectors);
   EXPECT_EQ((uint32_t)DISK_KIND_RAW, disk->kind);
   // Opened without write access, the disk has no write method; callers must test the pointer.
   EXPECT_EQ(nullptr, disk->write);
   disk->close(disk);
}

TEST_F(RawDiskTest, TransfersOverAFile)
{
   std::string path = MakeDevice(64);
   // No identity is set, so this BIOS geometry decides the size: 4 * 16 * 1 = 64 sectors, exactly
   // the length of the file.
   gDev.geo = {4, 16, 1}; // 64 sectors
   gDev.size = 64;
   Disk *disk = RawDisk_Open(path.c_str(), TRUE, TRUE, DISK_MODE_PERSISTENT);
   ASSERT_NE(nullptr, disk);
   ASSERT_NE(DISK_PROBE_FAILED, disk);
   ASSERT_EQ(64u, disk->numSectors);

   std::vector<uint8_t> buf(3 * 512);
   ASSERT_EQ(DISKSTATUS_SUCCESS, disk->read(disk, 10, 3, buf.data()));
   EXPECT_EQ(10, buf[0]);
   EXPECT_EQ(12, buf[2 * 512 + 511]);

   memset(buf.data(), 0xA5, buf.size());
   // Sectors 61 to 63 are the last ones, so this transfer ends exactly at the limit and must still
   // succeed.
   ASSERT_EQ(DISKSTATUS_SUCCESS, disk->write(disk, 61, 3, buf.data()));
   std::vector<uint8_t> back(3 * 512);
   ASSERT_EQ(DISKSTATUS_SUCCESS, disk->read(disk, 61, 3, back.data()));
   EXPECT_EQ(buf, back);

   /* Past the end: an error status, and the file does not grow. */
   EXPECT_EQ(DISKSTATUS_READ_ERROR, disk->read(disk, 63, 2, buf.data()));
   // In 32 bits 0xFFFFFFFF + 2 wraps to 1, which would pass a plain comparison with 64; the range
   // check has to hold for such a start too.
   EXPECT_EQ(DISKSTATUS_WRITE_ERROR, disk->write(disk, 0xFFFFFFFFu, 2, buf.data()));
   EXPECT_NE(std::string::npos, env.Pending().find("beyond the end of the disk"));
   EXPECT_EQ(64u * 512, FileSize(path));

   DiskInfo info;
   memset(&info, 0, sizeof info);
   disk->getInfo(disk, &info);
   EXPECT_EQ(path, info.name);
   EXPECT_EQ((uint32_t)DISK_KIND_RAW, info.kind);
   EXPECT_TRUE(info.isRoot);
   // The name belongs to the caller, who has to free it.
   free(info.name);
   disk->close(disk);
}

TEST_F(RawDiskTest, ProbeAnswers)
{
   /* A regular file is not a raw disk: the next kind is tried. */
   std::string path = MakeDevice(4);
   // Drops the fake host, which would call this regular file a block device.
   RawDisk_SetHostOps(nullptr);
   Msg_Reset();
   EXPECT_EQ(DISK_PROBE_NOT_MINE, RawDisk_Open(path.c_str(), FALSE, TRUE, 0));
   EXPECT_NE(std::string::npos, env.Pending().find("not a raw device"));

   Msg_Reset();
   // A path that cannot be opened ends the probing with a failure, unlike the regular file above,
   // which is merely left to other kinds.
   EXPECT_EQ(DISK_PROBE_FAILED, RawDisk_Open(env.File("missing").c_str(), FALSE, TRUE, 0));
   EXPECT_NE(std::string::npos, env.Pending().find("Failed to open rawdisk"));

   /* The Linux requests on something that is no disk only give warnings. */
   int fd = open(path.c_str(), O_RDONLY);
   DiskGeometry geo, bios;
   // The call succeeds even though the host has no geometry to give; the missing answer shows up
   // as zeros.
   EXPECT_TRUE(RawDiskGetGeometry(path.c_str(), fd, &geo, &bios));
   EXPECT_EQ(0u, bios.cylinders);
   close(fd);
}

} // namespace

namespace {

/* A loop device over a scratch file, detached again at the end. */
class LoopDevice {
public:
   // Failures are not reported here: fd_ stays -1 or is set back to it, and the caller asks Ok().
   // Another process may take the free number before LOOP_SET_FD, which then fails and is handled
   // the same way.
   explicit LoopDevice(const std::string &file)
   {
      int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
      if (ctl < 0) {
         return;
      }
      int n = ioctl(ctl, LOOP_CTL_GET_FREE);
      close(ctl);
      if (n < 0) {
         return;
      }
      path_ = "/dev/loop" + std::to_string(n);
      int backing = open(file.c_str(), O_RDWR | O_CLOEXEC);
      fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
      if (backing < 0 || fd_ < 0 || ioctl(fd_, LOOP_SET_FD, backing) != 0) {
         if (fd_ >= 0) {
            close(fd_);
         }
         fd_ = -1;
      }
      // The kernel keeps its own reference to the backing file once attached, so this descriptor
      // can go.
      if (backing >= 0) {
         close(backing);
      }
   }
   ~LoopDevice()
   {
      if (fd_ >= 0) {
         // Detaching needs the open descriptor, so it comes before the close.
         ioctl(fd_, LOOP_CLR_FD, 0);
         close(fd_);
      }
   }
   bool
   Ok() const
   {
      return fd_ >= 0;
   }
   const std::string &
   Path() const
   {
      return path_;
   }

private:
   std::string path_;
   int fd_ = -1;
};

// A plain TEST without the fixture, so no fake host is installed.
TEST(RawDiskHostTest, LinuxRequestsOnALoopDevice)
{
   DiskTestEnv env;
   std::string file = env.File("backing");
   std::vector<uint8_t> data(2048 * 512);
   for (size_t i = 0; i < data.size(); i++) {
      data[i] = (uint8_t)(i / 512);
   }
   // The temporary stream is flushed and closed at the end of this statement, before the file is
   // attached.
   std::ofstream(file, std::ios::binary).write((const char *)data.data(), data.size());
   // Declared after env, so it is detached before env is destroyed.
   LoopDevice loop(file);
   if (!loop.Ok()) {
      GTEST_SKIP() << "no loop device can be attached here";
   }
   bool isBlock = FALSE;
   ASSERT_EQ(0, RawDisk_LinuxOps.statPath(loop.Path().c_str(), &isBlock));
   EXPECT_TRUE(isBlock);
   int fd = open(loop.Path().c_str(), O_RDONLY);
   ASSERT_GE(fd, 0);
   uint64_t sectors = 0;
   ASSERT_EQ(0, RawDisk_LinuxOps.getSize(fd, &sectors));
   // Sizes count 512-byte sectors: the 1 MiB backing file gives 2048.
   EXPECT_EQ(2048u, sectors);
   uint8_t id[RAWDISK_IDENTITY_SIZE];
   EXPECT_NE(0, RawDisk_LinuxOps.getIdentity(fd, id, FALSE)); // no ATA identity
   close(fd);

   /* Opened through the disk table (no lock files beside the device node), it is raw. */
   Disk *disk =
      DiskOpenInternal(loop.Path().c_str(), FALSE, FALSE, FALSE, TRUE, DISK_MODE_PERSISTENT);
   ASSERT_NE(nullptr, disk) << env.Pending();
   EXPECT_EQ((uint32_t)DISK_KIND_RAW, disk->kind);
   // The size follows the geometry and may fall below 2048, so sector 7 is read only if the disk
   // reaches it.
   if (disk->numSectors >= 8) {
      std::vector<uint8_t> buf(512);
      ASSERT_EQ(DISKSTATUS_SUCCESS, disk->read(disk, 7, 1, buf.data()));
      EXPECT_EQ(7, buf[100]);
   }
   disk->close(disk);
}

} // namespace

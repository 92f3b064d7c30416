/*
 * CD-ROM disk over an image file: an ISO image made at test time opened
 * through the default host requests as the disk layer connects a drive
 * ("ide1:0.fileName" naming the image), its table of contents, the
 * sectors that hold a file's bytes, the drive answers of a data disc,
 * release and reconnection, and the files that are refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "DiskTestEnv.h"
#include "lib/disk/CDROMDisk.h"
#include "lib/msg/Msg.h"

namespace {

struct Packet {
   uint8_t b[12] = {};
};

Packet
Cmd(std::initializer_list<uint8_t> bytes)
{
   Packet p;
   size_t i = 0;
   for (uint8_t v : bytes) {
      p.b[i++] = v;
   }
   return p;
}

uint32_t
Be32(const uint8_t *p)
{
   return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

int
OpenDescriptors()
{
   int n = 0;
   DIR *d = opendir("/proc/self/fd");
   if (d == nullptr) {
      return -1;
   }
   while (readdir(d) != nullptr) {
      n++;
   }
   closedir(d);
   return n;
}

std::vector<uint8_t>
FileBytes(size_t n, uint32_t seed)
{
   std::vector<uint8_t> v(n);
   uint32_t x = seed;
   for (size_t i = 0; i < n; i++) {
      x = x * 1103515245u + 12345u;
      v[i] = (uint8_t)(x >> 16);
   }
   return v;
}

void
WriteFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
   std::ofstream(path, std::ios::binary)
      .write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

class CDROMImageTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      CDROMHost_SetOps(nullptr);
      fdsBefore = OpenDescriptors();
   }

   void
   TearDown() override
   {
      if (disk != nullptr) {
         disk->close(disk);
      }
      EXPECT_EQ(fdsBefore, OpenDescriptors());
   }

   /* An ISO image holding one file of the given bytes; FALSE without xorriso. */
   bool
   MakeIso(const std::vector<uint8_t> &content)
   {
      std::string dir = env.File("tree");
      mkdir(dir.c_str(), 0700);
      WriteFile(dir + "/payload.bin", content);
      isoPath = env.File("disc.iso");
      std::string cmd =
         "xorriso -as mkisofs -quiet -o '" + isoPath + "' '" + dir + "' >/dev/null 2>&1";
      if (system(cmd.c_str()) != 0) {
         return false;
      }
      std::ifstream f(isoPath, std::ios::binary);
      iso.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      return true;
   }

   /* The disk as the disk layer makes it at power-on, for the configured path. */
   void
   OpenDisk(const std::string &path)
   {
      disk = CDROM_OpenDisk(path.c_str(), "ide1:0");
      st = (CdromState *)disk->priv;
   }

   /* What the disk layer's connection does with the path. */
   bool
   Connect()
   {
      char name[1024];
      if (!CDROMHost_Open(disk->name, name, sizeof name)) {
         return false;
      }
      free(st->devicePath);
      st->devicePath = strdup(name);
      CDROMHost_InitOptions(st);
      st->connected = 1;
      return true;
   }

   /* What the disk layer's disconnection does. */
   void
   Disconnect()
   {
      CDROMHost_Release(st);
      if (st->ioctlFd >= 0) {
         CDROMHost_RestoreFlags(st);
      }
      st->connected = 0;
   }

   void
   Run(const Packet &p)
   {
      memset(&res, 0xCC, sizeof res);
      res.transferLength = 0;
      buf.assign(4096, 0xEE);
      AtapiCdrom_Command(st, p.b, &res, buf.data());
   }

   void
   ExpectSense(uint8_t key, uint8_t asc)
   {
      EXPECT_EQ(key, res.senseKey);
      EXPECT_EQ(asc, res.asc);
   }

   DiskTestEnv env;
   int fdsBefore = 0;
   std::string isoPath;
   std::vector<uint8_t> iso;
   Disk *disk = nullptr;
   CdromState *st = nullptr;
   CdromResult res;
   std::vector<uint8_t> buf;
};

#define NEED_ISO(content)                                                                          \
   do {                                                                                            \
      if (!MakeIso(content)) {                                                                     \
         GTEST_SKIP() << "xorriso is not installed";                                               \
      }                                                                                            \
   } while (0)

TEST_F(CDROMImageTest, ReadsGiveTheSectorsThatHoldTheFile)
{
   std::vector<uint8_t> content = FileBytes(5 * 2048 + 300, 7);
   NEED_ISO(content);
   OpenDisk(isoPath);
   std::vector<uint8_t> data(6 * 2048);
   EXPECT_EQ(DISKSTATUS_NO_MEDIUM, disk->read(disk, 16, 1, data.data())); // not connected
   Msg_Reset();
   ASSERT_TRUE(Connect());
   EXPECT_EQ("", env.Pending());
   EXPECT_TRUE(env.shown.empty()); // no hint about the driver or the door lock

   /* The primary volume descriptor at sector 16. */
   ASSERT_EQ(DISKSTATUS_SUCCESS, disk->read(disk, 16, 1, data.data()));
   EXPECT_EQ(0, memcmp(data.data(),
                       "\x01"
                       "CD001",
                       6));

   /* The file starts on a sector of its own; its sectors read back as its bytes. */
   auto at = std::search(iso.begin(), iso.end(), content.begin(), content.begin() + 64);
   ASSERT_NE(iso.end(), at);
   size_t offset = (size_t)(at - iso.begin());
   ASSERT_EQ(0u, offset % 2048);
   uint32_t first = (uint32_t)(offset / 2048);
   ASSERT_EQ(DISKSTATUS_SUCCESS, disk->read(disk, first, 6, data.data()));
   EXPECT_EQ(0, memcmp(data.data(), content.data(), content.size()));

   /* READ CD of user data gives the file's first sector. */
   Run(Cmd({0xBE, 0, (uint8_t)(first >> 24), (uint8_t)(first >> 16), (uint8_t)(first >> 8),
            (uint8_t)first, 0, 0, 1, 0x10}));
   ExpectSense(0, 0);
   EXPECT_EQ(2048, res.transferLength);
   EXPECT_EQ(0, memcmp(buf.data(), content.data(), 2048));

   /* Past the end of the image: a read error, not a missing disc. */
   uint32_t sectors = (uint32_t)(iso.size() / 2048);
   EXPECT_EQ(DISKSTATUS_SUCCESS, disk->read(disk, sectors - 1, 1, data.data()));
   EXPECT_EQ(DISKSTATUS_CD_READ_ERROR, disk->read(disk, sectors - 1, 2, data.data()));
   EXPECT_EQ(DISKSTATUS_CD_READ_ERROR, disk->read(disk, 0xFFFFFFF0u, 1, data.data()));
   Run(Cmd({0xBE, 0, (uint8_t)(sectors >> 24), (uint8_t)(sectors >> 16), (uint8_t)(sectors >> 8),
            (uint8_t)sectors, 0, 0, 1, 0x10}));
   ExpectSense(5, 0x64);
}

TEST_F(CDROMImageTest, TableOfContentsAndCapacityAreTheImagesSize)
{
   NEED_ISO(FileBytes(3000, 3));
   OpenDisk(isoPath);
   ASSERT_TRUE(Connect());
   uint32_t sectors = (uint32_t)(iso.size() / 2048);
   ASSERT_EQ(0u, iso.size() % 2048);

   /* Block addresses: data track 1 at block 0, the lead-out at the image's size. */
   Run(Cmd({0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24}));
   ExpectSense(0, 0);
   ASSERT_EQ(20, res.transferLength);
   EXPECT_EQ((std::vector<uint8_t>{0, 18, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0, 0, 0x14, 0xAA, 0}),
             std::vector<uint8_t>(buf.begin(), buf.begin() + 16));
   EXPECT_EQ(sectors, Be32(&buf[16]));

   /* MSF: the same addresses with the two-second lead-in. */
   Run(Cmd({0x43, 2, 0, 0, 0, 0, 0, 0x03, 0x24}));
   uint32_t n = sectors + 150;
   EXPECT_EQ((std::vector<uint8_t>{0, 0, 2, 0}),
             std::vector<uint8_t>(buf.begin() + 8, buf.begin() + 12));
   EXPECT_EQ(
      (std::vector<uint8_t>{0, (uint8_t)(n / 4500), (uint8_t)(n % 4500 / 75), (uint8_t)(n % 75)}),
      std::vector<uint8_t>(buf.begin() + 16, buf.begin() + 20));

   /* Starting at the lead-out's track number: the lead-out alone. */
   Run(Cmd({0x43, 0, 0, 0, 0, 0, 0xAA, 0, 20}));
   EXPECT_EQ(12, res.transferLength);
   EXPECT_EQ(0xAA, buf[6]);

   /* One session, whose first track is track 1 at block 0. */
   Run(Cmd({0x43, 0, 1, 0, 0, 0, 0, 0, 12}));
   ExpectSense(0, 0);
   EXPECT_EQ((std::vector<uint8_t>{0, 10, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0}),
             std::vector<uint8_t>(buf.begin(), buf.begin() + 12));

   /* READ CAPACITY keeps the drive's fixed answer with 2048-byte blocks. */
   Run(Cmd({0x25}));
   EXPECT_EQ(8, res.transferLength);
   EXPECT_EQ(2048u, Be32(&buf[4]));

   /* Mode sense calls the medium a data disc. */
   Run(Cmd({0x1A, 0, 0x2A, 0, 255}));
   EXPECT_EQ(0x01, buf[2]);
}

TEST_F(CDROMImageTest, AnswersAsADataDiscInAClosedDrive)
{
   NEED_ISO(FileBytes(100, 1));
   OpenDisk(isoPath);
   ASSERT_TRUE(Connect());
   EXPECT_GE(st->ioctlFd, 0);
   EXPECT_EQ(0u, st->savedOptions);

   /* Ready at once and after: no change of medium is reported. */
   for (int i = 0; i < 2; i++) {
      Run(Cmd({0x00}));
      ExpectSense(0, 0);
      EXPECT_EQ(CDAUDIO_NO_STATUS, res.ascq);
   }
   std::vector<uint8_t> data(2048);
   CdromRelease(disk, FALSE);
   EXPECT_EQ(DISKSTATUS_SUCCESS, disk->read(disk, 16, 1, data.data()));

   /* Sub-channel: no audio status, at the start of track 1. */
   Run(Cmd({0x42, 2, 0x40, 1, 0, 0, 0, 0, 16}));
   ExpectSense(0, 0);
   EXPECT_EQ(16, res.transferLength);
   EXPECT_EQ((std::vector<uint8_t>{0, 0x15, 0, 12, 1, 0x14, 1, 1, 0, 0, 2, 0, 0, 0, 0, 0}),
             std::vector<uint8_t>(buf.begin(), buf.begin() + 16));

   /* Audio is refused as a data disc refuses it, and nothing starts playing. */
   struct Case {
      const char *what;
      Packet p;
      uint8_t key, asc;
   } cases[] = {
      {"PLAY AUDIO(10)", Cmd({0x45, 0, 0, 0, 0, 0, 0, 0, 75}), 5, 0x64},
      {"PLAY AUDIO MSF", Cmd({0x47, 0, 0, 0, 2, 0, 0, 3, 0}), 5, 0x64},
      {"PAUSE", Cmd({0x4B, 0, 0, 0, 0, 0, 0, 0, 0}), 0x0B, 0xB9},
      {"RESUME", Cmd({0x4B, 0, 0, 0, 0, 0, 0, 0, 1}), 0x0B, 0xB9},
      {"READ CD of audio", Cmd({0xBE, 1 << 2, 0, 0, 0, 16, 0, 0, 1, 0xF8}), 5, 0x64},
      {"READ CD of any type as a whole sector", Cmd({0xBE, 0, 0, 0, 0, 16, 0, 0, 1, 0xF8}), 5,
       0x64},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Run(c.p);
      ExpectSense(c.key, c.asc);
      EXPECT_EQ(CDAUDIO_NO_STATUS, st->audioStatus);
   }

   /* The door lock is kept; eject is refused while it holds, accepted after. */
   Run(Cmd({0x1E, 0, 0, 0, 1}));
   EXPECT_EQ(1u, st->doorLock);
   EXPECT_TRUE(st->dataOpen);
   Run(Cmd({0x1B, 0, 0, 0, 2}));
   ExpectSense(2, 0x53);
   Run(Cmd({0x1E, 0, 0, 0, 0}));
   EXPECT_EQ(0u, st->doorLock);
   EXPECT_FALSE(st->dataOpen);
   Run(Cmd({0x1B, 0, 0, 0, 2}));
   ExpectSense(0, 0);
   Run(Cmd({0x1B, 0, 0, 0, 3}));
   ExpectSense(0, 0);
   /* The tray of an image stays closed: the disc is still there. */
   EXPECT_EQ(DISKSTATUS_SUCCESS, disk->read(disk, 16, 1, data.data()));
   EXPECT_EQ(0, memcmp(data.data(), &iso[16 * 2048], 2048));
}

TEST_F(CDROMImageTest, ReleaseAndReconnectionGiveEveryDescriptorBack)
{
   NEED_ISO(FileBytes(100, 2));
   OpenDisk(isoPath);
   std::vector<uint8_t> data(2048);
   /* More rounds than there are image slots: each one frees its own. */
   for (int round = 0; round < 40; round++) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(Connect());
      if (round % 2 == 1) {
         Run(Cmd({0x1E, 0, 0, 0, 1})); // a locked door, as the guest leaves it
      }
      ASSERT_EQ(DISKSTATUS_SUCCESS, disk->read(disk, 16, 1, data.data()));
      CdromRelease(disk, FALSE); // idle release: held only while locked
      EXPECT_EQ(round % 2 == 1, (bool)st->dataOpen);
      if (st->doorLock) {
         CDROMHost_LockDoor(st, FALSE);
      }
      Disconnect();
      EXPECT_EQ(-1, st->ioctlFd);
      EXPECT_FALSE(st->dataOpen);
      EXPECT_EQ(fdsBefore, OpenDescriptors());
   }
}

TEST_F(CDROMImageTest, APartialLastSectorReadsAsZeros)
{
   std::string path = env.File("odd.img");
   std::vector<uint8_t> content = FileBytes(3 * 2048 + 100, 5);
   WriteFile(path, content);
   OpenDisk(path);
   ASSERT_TRUE(Connect());

   Run(Cmd({0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24}));
   EXPECT_EQ(4u, Be32(&buf[16])); // the partial sector counts

   std::vector<uint8_t> data(4 * 2048, 0xAB);
   ASSERT_EQ(DISKSTATUS_SUCCESS, disk->read(disk, 0, 4, data.data()));
   EXPECT_EQ(0, memcmp(data.data(), content.data(), content.size()));
   EXPECT_TRUE(std::all_of(data.begin() + (long)content.size(), data.end(),
                           [](uint8_t b) { return b == 0; }));
   std::fill(data.begin(), data.end(), 0xAB);
   ASSERT_EQ(DISKSTATUS_SUCCESS, disk->read(disk, 3, 1, data.data()));
   EXPECT_EQ(0, memcmp(data.data(), content.data() + 3 * 2048, 100));
   EXPECT_EQ(0, data[100]);
   EXPECT_EQ(0, data[2047]);
   EXPECT_EQ(DISKSTATUS_CD_READ_ERROR, disk->read(disk, 4, 1, data.data()));
}

TEST_F(CDROMImageTest, ALongImageKeepsItsBlockAddressesAndTopsOutInMSF)
{
   /* 300 minutes of sectors, sparse: beyond what a minute byte holds. */
   std::string path = env.File("long.img");
   uint32_t sectors = 300u * 60 * 75;
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   ASSERT_GE(fd, 0);
   int rc = ftruncate(fd, (off_t)sectors * 2048);
   close(fd);
   if (rc != 0) {
      GTEST_SKIP() << "no room for a sparse file of this size";
   }
   OpenDisk(path);
   ASSERT_TRUE(Connect());
   Run(Cmd({0x43, 0, 0, 0, 0, 0, 0xAA, 0, 12}));
   EXPECT_EQ(sectors, Be32(&buf[8]));
   Run(Cmd({0x43, 2, 0, 0, 0, 0, 0xAA, 0, 12}));
   EXPECT_EQ((std::vector<uint8_t>{0, 0xFF, 59, 74}),
             std::vector<uint8_t>(buf.begin() + 8, buf.begin() + 12));
   std::vector<uint8_t> data(2048, 0xAB);
   EXPECT_EQ(DISKSTATUS_SUCCESS, disk->read(disk, sectors - 1, 1, data.data()));
   EXPECT_EQ(0, data[0]);
}

TEST_F(CDROMImageTest, FilesThatAreNoDiscAreRefusedWithAMessage)
{
   mkdir(env.File("folder").c_str(), 0700);
   struct Case {
      std::string path;
      const char *text;
   } cases[] = {
      {env.File("missing.iso"), "Unable to open '"},
      {env.File("folder"), "does not appear tobe a CDROM device"},
      /* Not a regular file: asked of the host drive requests, which refuse it. */
      {"/dev/null", "does not appear tobe a CDROM device"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.path);
      OpenDisk(c.path);
      Msg_Reset();
      EXPECT_FALSE(Connect());
      std::string pending = env.Pending();
      EXPECT_NE(std::string::npos, pending.find(c.text)) << pending;
      EXPECT_NE(std::string::npos, pending.find(c.path)) << pending;
      EXPECT_FALSE(st->connected);
      std::vector<uint8_t> data(2048);
      EXPECT_EQ(DISKSTATUS_NO_MEDIUM, disk->read(disk, 16, 1, data.data()));
      Run(Cmd({0x43, 0, 0, 0, 0, 0, 0, 0, 12}));
      ExpectSense(2, 0x3A);
      disk->close(disk);
      disk = nullptr;
   }
   Msg_Reset();
}

TEST_F(CDROMImageTest, RequestsGoToTheTableThatOpenedTheDescriptor)
{
   std::string path = env.File("small.img");
   WriteFile(path, FileBytes(2048, 4));
   int drive = open("/dev/null", O_RDONLY | O_CLOEXEC);
   ASSERT_GE(drive, 0);
   /* A descriptor the image table did not open: the image requests refuse
    * it and the default table asks the host driver. */
   errno = 0;
   EXPECT_EQ(-1, CDROMHost_ImageOps.driveStatus(drive));
   EXPECT_EQ(EBADF, errno);
   errno = 0;
   EXPECT_EQ(-1, CDROMHost_DefaultOps.driveStatus(drive));
   EXPECT_EQ(ENOTTY, errno);
   close(drive);

   /* The image requests alone open regular files only. */
   errno = 0;
   EXPECT_EQ(-1, CDROMHost_ImageOps.open("/dev/null", TRUE));
   EXPECT_EQ(ENODEV, errno);

   /* Every image slot taken: the next open is refused, a closed one is free again. */
   std::vector<int> fds;
   for (;;) {
      int fd = CDROMHost_DefaultOps.open(path.c_str(), TRUE);
      if (fd < 0) {
         EXPECT_EQ(EMFILE, errno);
         break;
      }
      EXPECT_EQ(CDROM_HOST_DISC_OK, CDROMHost_DefaultOps.driveStatus(fd));
      fds.push_back(fd);
      ASSERT_LT(fds.size(), 1000u);
   }
   EXPECT_GE(fds.size(), 4u);
   EXPECT_EQ(0, CDROMHost_DefaultOps.close(fds.back()));
   fds.pop_back();
   int again = CDROMHost_DefaultOps.open(path.c_str(), TRUE);
   EXPECT_GE(again, 0);
   fds.push_back(again);
   for (int fd : fds) {
      EXPECT_EQ(0, CDROMHost_DefaultOps.close(fd));
   }
}

} // namespace

/*
 * CD-ROM disk: packet commands and sector reads over a fake host drive
 * whose disc is an ISO image made at test time (tray, door lock, media
 * change, drive-status cache, table of contents).
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>
#include <vector>

#include "DiskTestEnv.h"
#include "lib/disk/CDROMDisk.h"
#include "lib/msg/Msg.h"

namespace {

// Every test acts on one global drive record: it sets a field such as the tray state, sends a
// packet or a sector read, and checks the sense codes, the data and what the drive recorded. SetUp
// resets the record, builds the image and installs the table of fake host functions before it
// opens the disk. Connect then takes the drive as the disk layer would, and Run leaves each
// command's answer in res and buf. Tests start with NEED_IMAGE, because disk and st stay null when
// the image could not be built. TearDown closes the disk before it puts the default table back, so
// the fake close still counts the descriptors.
const char kDevice[] = "/fake/cdrom";

// State behind the F functions. Most of them ignore the descriptor they get, so this single record
// decides their answers and tests change it directly.
struct FakeDrive {
   std::string image;
   bool discIn = true;
   bool trayOpen = false;
   // One-shot flag: FMediaChanged clears it as it reports it.
   bool changed = false;
   // When false, FSetOptions fails with EINVAL, as for a driver that lacks the option requests.
   bool uniform = true;
   bool isCdrom = true;
   int options = 0;
   int locked = 0;
   // Clock returned by FNow. It moves only when a test adds to it, so cache expiry needs no
   // waiting.
   uint32_t now = 1000;
   // Length of the image in 2048-byte sectors, which is also the block address of the lead-out.
   uint32_t sectors = 0;
   int statusCalls = 0;
   // Successful opens minus closes; it must be back at 0 once the disk is closed.
   int openFds = 0;
   // One entry for each FPlay call: start minute, second and frame, then end minute, second and
   // frame.
   std::vector<std::vector<uint8_t>> plays;
};
FakeDrive gDrive;

int
FOpen(const char *path, bool nonBlocking)
{
   if (strcmp(path, kDevice) != 0) {
      errno = ENOENT;
      return -1;
   }
   int fd;
   // A non-blocking open works with no disc or an open tray, so the drive can still be asked for
   // its status. /dev/null supplies a real descriptor to close later; it holds no sectors. Only
   // the blocking open below needs a disc and gives a descriptor on the image, the one FSeek and
   // FRead can take data from.
   if (nonBlocking) {
      fd = open("/dev/null", O_RDONLY);
   } else if (!gDrive.discIn || gDrive.trayOpen) {
      errno = ENOMEDIUM;
      return -1;
   } else {
      fd = open(gDrive.image.c_str(), O_RDONLY);
   }
   if (fd >= 0) {
      gDrive.openFds++;
   }
   return fd;
}

int
FClose(int fd)
{
   gDrive.openFds--;
   return close(fd);
}

int
FDriveStatus(int)
{
   gDrive.statusCalls++;
   // An open tray wins over discIn, so a test can open and shut the tray without taking the disc
   // out.
   return gDrive.trayOpen ? CDROM_HOST_TRAY_OPEN
          : gDrive.discIn ? CDROM_HOST_DISC_OK
                          : CDROM_HOST_NO_DISC;
}

int
FMediaChanged(int)
{
   // Reading the flag clears it, so one change is reported once and the next call answers 0.
   bool c = gDrive.changed;
   gDrive.changed = false;
   return c ? 1 : 0;
}

int
FDiscStatus(int)
{
   return gDrive.discIn ? CDROM_HOST_DISC_DATA1 : CDROM_HOST_NO_DISC;
}

int
FSetOptions(int, int opts)
{
   if (!gDrive.uniform) {
      errno = EINVAL;
      return -1;
   }
   // Adds to the options already set and returns the whole resulting set; bits outside opts stay
   // as they were.
   gDrive.options |= opts;
   return gDrive.options;
}

int
FClearOptions(int, int opts)
{
   gDrive.options &= ~opts;
   return gDrive.options;
}

int
FLockDoor(int, int lock)
{
   gDrive.locked = lock;
   return 0;
}

int
FVolRead(int)
{
   // ENOTTY is what a device that is no CD-ROM answers, and leads to the refusal message checked
   // in the connection test.
   if (!gDrive.isCdrom) {
      errno = ENOTTY;
      return -1;
   }
   return 0;
}

int
FTocHeader(int, uint8_t *first, uint8_t *last)
{
   if (!gDrive.discIn || gDrive.trayOpen) {
      errno = ENOMEDIUM;
      return -1;
   }
   *first = 1;
   *last = 1;
   return 0;
}

void
Addr(uint32_t lba, bool msf, CdromAddr *a)
{
   // Block 0 lies 150 frames in, a two-second lead-in at 75 frames a second, and a minute has 60 *
   // 75 = 4500 frames. Block 16 gives n = 166, so minute 0, second 2, frame 16.
   uint32_t n = lba + 150;
   a->minute = (uint8_t)(n / 4500);
   a->second = (uint8_t)(n % 4500 / 75);
   a->frame = (uint8_t)(n % 75);
   // The block field is zeroed for an MSF request, so code that reads the wrong form gets 0
   // instead of a plausible address.
   a->lba = msf ? 0 : (int32_t)lba;
}

int
FTocEntry(int, uint8_t track, bool msf, CdromTocEntry *e)
{
   // The disc has a single track; 0xAA is the number that stands for the lead-out.
   if (track != 1 && track != 0xAA) {
      errno = EINVAL;
      return -1;
   }
   e->adr = 1;
   // Control 4 marks a data track. With adr 1 in the high half of the byte, the guest sees 0x14 in
   // the table of contents.
   e->ctrl = 4;
   Addr(track == 1 ? 0 : gDrive.sectors, msf, &e->addr);
   return 0;
}

int
FMulti(int, bool, bool *isMulti)
{
   *isMulti = FALSE;
   return 0;
}

int
FSubChannel(int, bool msf, CdromSubChannel *s)
{
   s->audioStatus = CDAUDIO_NO_STATUS;
   s->adr = 1;
   s->ctrl = 4;
   s->track = 1;
   s->index = 1;
   // The position is fixed at block 16, which the sub-channel test expects back.
   Addr(16, msf, &s->absolute);
   Addr(16, msf, &s->relative);
   return 0;
}

int
FPlay(int, const uint8_t se[6])
{
   // Copies the six bytes, since the caller's array need not outlive the call.
   gDrive.plays.emplace_back(se, se + 6);
   return 0;
}

// Fills three slots of the table whose requests need only succeed and leave no trace in gDrive.
int
FOk(int)
{
   return 0;
}

int
FEject(int)
{
   // The drive itself refuses to eject while locked, so the tray cannot open by way of this call
   // under a door lock.
   if (gDrive.locked) {
      errno = EBUSY;
      return -1;
   }
   gDrive.trayOpen = true;
   return 0;
}

int
FCloseTray(int)
{
   gDrive.trayOpen = false;
   return 0;
}

int
FReadAudio(int, uint32_t, uint8_t *)
{
   errno = EIO;
   return -1;
}

int64_t
FSeek(int fd, int64_t off)
{
   return lseek(fd, off, SEEK_SET);
}

int64_t
FRead(int fd, void *buf, size_t n)
{
   return read(fd, buf, n);
}

uint32_t
FNow(void)
{
   return gDrive.now;
}

// The entries are matched to CDROMHostOps by position. Several have the same signature, so two
// swapped ones would still compile and answer the wrong request.
const CDROMHostOps kFakeOps = {
   FOpen,         FClose,     FDriveStatus, FMediaChanged, FDiscStatus, FSetOptions,
   FClearOptions, FLockDoor,  FVolRead,     FTocHeader,    FTocEntry,   FMulti,
   FSubChannel,   FPlay,      FOk,          FOk,           FOk,         FEject,
   FCloseTray,    FReadAudio, FSeek,        FRead,         FNow,
};

// Packets are 12 bytes long; bytes a test does not list stay zero.
struct Packet {
   uint8_t b[12] = {};
};

// Takes at most 12 values, the size of the packet.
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

class CDROMTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      // The record is global and would otherwise carry the tray, lock and options of one test into
      // the next.
      gDrive = FakeDrive();
      std::string dir = env.File("iso");
      mkdir(dir.c_str(), 0700);
      std::string payload(5 * 2048, '\0');
      for (size_t i = 0; i < payload.size(); i++) {
         payload[i] = (char)('a' + i % 26);
      }
      std::ofstream(dir + "/data.bin", std::ios::binary) << payload;
      gDrive.image = env.File("disc.iso");
      std::string cmd =
         "xorriso -as mkisofs -quiet -o '" + gDrive.image + "' '" + dir + "' >/dev/null 2>&1";
      // Returns before the fake table is installed and the disk opened, so disk and st remain null
      // and the test has to skip.
      if (system(cmd.c_str()) != 0) {
         haveImage = false;
         return;
      }
      haveImage = true;
      gDrive.sectors = (uint32_t)(FileSize(gDrive.image) / 2048);
      std::ifstream f(gDrive.image, std::ios::binary);
      iso.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      CDROMHost_SetOps(&kFakeOps);
      disk = CDROM_OpenDisk(kDevice, "ide1:0");
      st = (CdromState *)disk->priv;
   }

   void
   TearDown() override
   {
      // Null when SetUp stopped early, in which case there is nothing to close or count.
      if (disk != nullptr) {
         disk->close(disk);
         EXPECT_EQ(0, gDrive.openFds);
      }
      CDROMHost_SetOps(nullptr);
   }

   /* What the disk layer's connection does. */
   void
   Connect()
   {
      ASSERT_TRUE(CDROMHost_Open(kDevice, nullptr, 0));
      st->connected = TRUE;
      CDROMHost_InitOptions(st);
   }

   uint32_t
   Run(const Packet &p)
   {
      // The fill makes a sense field the command failed to set differ from the expected zero. The
      // length is cleared separately, so a command that sets none counts as transferring nothing.
      memset(&res, 0xCC, sizeof res);
      res.transferLength = 0;
      // The 0xEE fill shows where the command stopped writing, as the READ CD test checks at byte
      // 2048.
      buf.assign(4096, 0xEE);
      return AtapiCdrom_Command(st, p.b, &res, buf.data());
   }

   void
   ExpectSense(uint8_t key, uint8_t asc)
   {
      EXPECT_EQ(key, res.senseKey);
      EXPECT_EQ(asc, res.asc);
   }

   DiskTestEnv env;
   bool haveImage = false;
   std::vector<char> iso;
   Disk *disk = nullptr;
   CdromState *st = nullptr;
   CdromResult res;
   std::vector<uint8_t> buf;
};

// A macro because GTEST_SKIP returns from the function it is expanded in; inside a helper it would
// not leave the test body.
#define NEED_IMAGE()                                                                               \
   do {                                                                                            \
      if (!haveImage) {                                                                            \
         GTEST_SKIP() << "xorriso is not installed";                                               \
      }                                                                                            \
   } while (0)

TEST_F(CDROMTest, ConnectTakesAndGivesBackTheDrive)
{
   NEED_IMAGE();
   EXPECT_EQ((uint32_t)DISK_KIND_CDROM, disk->kind);
   EXPECT_EQ(2048u, disk->sectorSize);
   EXPECT_EQ(11u, disk->sectorShift);
   EXPECT_EQ(nullptr, disk->write);
   EXPECT_TRUE(disk->readOnlyMedium);

   Msg_Reset();
   EXPECT_FALSE(CDROMHost_Open("/fake/none", nullptr, 0));
   EXPECT_NE(std::string::npos, env.Pending().find("Unable to open '/fake/none'"));
   gDrive.isCdrom = false;
   Msg_Reset();
   EXPECT_FALSE(CDROMHost_Open(kDevice, nullptr, 0));
   EXPECT_NE(std::string::npos, env.Pending().find("does not appear tobe a CDROM"));
   gDrive.isCdrom = true;

   // The extra bit 0x40 belongs to neither saved option. It has to survive connection and release,
   // which shows that only the lock and auto-close bits are taken and given back.
   gDrive.options = CDROM_HOST_OPT_LOCK | CDROM_HOST_OPT_AUTO_CLOSE | 0x40;
   Connect();
   EXPECT_EQ((uint32_t)(CDROM_HOST_OPT_LOCK | CDROM_HOST_OPT_AUTO_CLOSE), st->savedOptions);
   EXPECT_EQ(0x40, gDrive.options);
   EXPECT_GE(st->ioctlFd, 0);
   CDROMHost_Release(st);
   CDROMHost_RestoreFlags(st);
   EXPECT_EQ(CDROM_HOST_OPT_LOCK | CDROM_HOST_OPT_AUTO_CLOSE | 0x40, gDrive.options);
   EXPECT_EQ(-1, st->ioctlFd);
   EXPECT_EQ(0, gDrive.openFds);

   /* A driver without the uniform options: a hint, and no ioctl descriptor. */
   gDrive.uniform = false;
   env.shown.clear();
   CDROMHost_InitOptions(st);
   EXPECT_EQ(-1, st->ioctlFd);
   EXPECT_TRUE(env.Shown("noUniformDriver"));
}

TEST_F(CDROMTest, ReadsAreTheImageAndStayInsideIt)
{
   NEED_IMAGE();
   std::vector<uint8_t> data(3 * 2048);
   EXPECT_EQ(DISKSTATUS_NO_MEDIUM, disk->read(disk, 0, 1, data.data())); // not connected
   Connect();
   ASSERT_EQ(DISKSTATUS_SUCCESS, disk->read(disk, 16, 3, data.data()));
   EXPECT_EQ(0, memcmp(data.data(), &iso[16 * 2048], data.size()));
   // Starts on the last sector and runs one past it, so a request partly inside the image fails as
   // well.
   EXPECT_EQ(DISKSTATUS_CD_READ_ERROR, disk->read(disk, gDrive.sectors - 1, 2, data.data()));
   // A start near the 32-bit limit must fail too and not wrap round to a block inside the image.
   EXPECT_EQ(DISKSTATUS_CD_READ_ERROR, disk->read(disk, 0xFFFFFFF0u, 1, data.data()));

   /* READ CD of 16 sectors gives the first one only. */
   Run(Cmd({0xBE, 0, 0, 0, 0, 16, 0, 0, 16, 0x10}));
   ExpectSense(0, 0);
   EXPECT_EQ(2048, res.transferLength);
   EXPECT_EQ(0, memcmp(buf.data(), &iso[16 * 2048], 2048));
   EXPECT_EQ(0xEE, buf[2048]);

   // Bits 2 to 4 of byte 1 choose the sector type, so 1 << 2 asks for audio and 7 << 2 is a type
   // that gets refused. The block in the first case is 0x1000, or 4096. MSF 00:00:00 lies 150
   // frames before block 0 and has no block address.
   struct Case {
      const char *what;
      Packet p;
      uint8_t key, asc;
   } cases[] = {
      {"READ CD past the image", Cmd({0xBE, 0, 0, 0, 0x10, 0, 0, 0, 1, 0x10}), 5, 0x64},
      {"READ CD MSF ending before its start", Cmd({0xB9, 0, 0, 0, 2, 10, 0, 2, 5, 0x10}), 5, 0x24},
      {"READ CD MSF before the first block", Cmd({0xB9, 0, 0, 0, 0, 0, 0, 0, 1, 0x10}), 5, 0x24},
      {"READ CD of audio on a data disc", Cmd({0xBE, 1 << 2, 0, 0, 0, 0, 0, 0, 1, 0xF8}), 5, 0x64},
      {"READ CD with sub-channel data", Cmd({0xBE, 0, 0, 0, 0, 0, 0, 0, 1, 0x10, 1}), 5, 0x24},
      {"READ CD of mode 2 form 2", Cmd({0xBE, 7 << 2, 0, 0, 0, 0, 0, 0, 1, 0x10}), 5, 0x24},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Run(c.p);
      ExpectSense(c.key, c.asc);
   }
   /* READ CD MSF of 00:02:16 is block 16. */
   Run(Cmd({0xB9, 0, 0, 0, 2, 16, 0, 2, 17, 0x10}));
   ExpectSense(0, 0);
   EXPECT_EQ(0, memcmp(buf.data(), &iso[16 * 2048], 2048));
}

TEST_F(CDROMTest, TableOfContentsAndCapacity)
{
   NEED_IMAGE();
   Connect();
   /* The capacity answer does not depend on the disc. */
   const std::vector<uint8_t> cap = {0x00, 0x1F, 0xFF, 0xFF, 0x00, 0x00, 0x08, 0x00};
   Run(Cmd({0x25}));
   EXPECT_EQ(8, res.transferLength);
   EXPECT_EQ(cap, std::vector<uint8_t>(buf.begin(), buf.begin() + 8));
   // Takes the disc out between two identical commands to show that the answer stays the same.
   gDrive.discIn = false;
   Run(Cmd({0x25}));
   EXPECT_EQ(cap, std::vector<uint8_t>(buf.begin(), buf.begin() + 8));
   gDrive.discIn = true;

   /* Allocation 12: the header and one track, no lead-out. */
   Run(Cmd({0x43, 0, 0, 0, 0, 0, 0, 0, 12}));
   // The header takes 4 bytes and each track descriptor 8, so 12 bytes hold one track. The length
   // field reads 10 because it leaves out its own two bytes.
   ExpectSense(0, 0);
   EXPECT_EQ(12, res.transferLength);
   EXPECT_EQ((std::vector<uint8_t>{0, 10, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0}),
             std::vector<uint8_t>(buf.begin(), buf.begin() + 12));

   /* Full length: the lead-out gives the image size, as a block and as MSF. */
   Run(Cmd({0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24}));
   // The allocation 0x0324 is 804 bytes, room for the header and 100 descriptors. This disc fills
   // only 4 + 2 * 8 = 20: the header, track 1 and the lead-out.
   EXPECT_EQ(20, res.transferLength);
   EXPECT_EQ(0xAA, buf[14]);
   uint32_t leadOut = (uint32_t)buf[16] << 24 | buf[17] << 16 | buf[18] << 8 | buf[19];
   EXPECT_EQ(gDrive.sectors, leadOut);
   Run(Cmd({0x43, 2, 0, 0, 0, 0, 0, 0x03, 0x24}));
   uint32_t n = gDrive.sectors + 150;
   EXPECT_EQ(
      (std::vector<uint8_t>{0, (uint8_t)(n / 4500), (uint8_t)(n % 4500 / 75), (uint8_t)(n % 75)}),
      std::vector<uint8_t>(buf.begin() + 16, buf.begin() + 20));
   EXPECT_EQ((std::vector<uint8_t>{0, 0, 2, 0}),
             std::vector<uint8_t>(buf.begin() + 8, buf.begin() + 12));

   /* A short allocation never gets more than it asked for. */
   Run(Cmd({0x43, 0, 0, 0, 0, 0, 0, 0, 10}));
   // Cuts the first descriptor short after 6 of its 8 bytes.
   EXPECT_EQ(10, res.transferLength);

   /* Session information: one session, the first track. */
   Run(Cmd({0x43, 0, 1, 0, 0, 0, 0, 0, 12}));
   EXPECT_EQ(12, res.transferLength);
   EXPECT_EQ((std::vector<uint8_t>{0, 10, 1, 1, 0, 0x14, 1, 0}),
             std::vector<uint8_t>(buf.begin(), buf.begin() + 8));

   /* No disc: READ TOC answers no medium. */
   gDrive.trayOpen = true;
   // Drops the data descriptor opened while the tray was shut, so the next command meets the drive
   // as it is now.
   CDROMHost_Release(st);
   Run(Cmd({0x43, 0, 0, 0, 0, 0, 0, 0, 12}));
   ExpectSense(2, 0x3A);
}

TEST_F(CDROMTest, ModeSensePages)
{
   NEED_IMAGE();
   Connect();
   // The expected head may be shorter than the length; only its own bytes are compared, and
   // refused pages leave it empty. The top two bits of the page byte choose the kind of values:
   // 0x40 changeable, 0xC0 saved. The first answer is 28 bytes, an 8-byte header and a 20-byte
   // page, so its length field holds 0x1A, or 26. That field keeps its value when only 8 bytes are
   // asked for.
   struct Case {
      const char *what;
      Packet p;
      uint8_t key, asc;
      uint16_t length;
      std::vector<uint8_t> head;
   } cases[] = {
      {"capabilities, 6-byte form",
       Cmd({0x1A, 0, 0x2A, 0, 255}),
       0,
       0,
       28,
       {0x00, 0x1A, 0x01, 0, 0, 0, 0, 0, 0x2A, 18, 0, 0, 0x71, 0x43, 0x29, 0, 0, 176}},
      {"only the header fits", Cmd({0x1A, 0, 0x2A, 0, 8}), 0, 0, 8, {0x00, 0x1A}},
      {"error recovery, 10-byte form",
       Cmd({0x5A, 0, 0x01, 0, 0, 0, 0, 0, 64}),
       0,
       0,
       16,
       {0x00, 14, 0x01, 0, 0, 0, 0, 0, 0x01, 6, 0, 1, 0, 0, 0, 0}},
      {"audio control",
       Cmd({0x5A, 0, 0x0E, 0, 0, 0, 0, 0, 64}),
       0,
       0,
       24,
       {0x00, 22, 0x01, 0,    0, 0,    0, 0,    0x0E, 14, 4, 0,
        0,    0,  0,    0x4B, 1, 0xFF, 2, 0xFF, 4,    0,  8, 0}},
      {"changeable values are zero",
       Cmd({0x5A, 0, 0x40 | 0x0E, 0, 0, 0, 0, 0, 64}),
       0,
       0,
       24,
       {0x00, 22, 0x01, 0, 0, 0, 0, 0, 0x0E, 14, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"saved values", Cmd({0x1A, 0, 0xC0 | 0x2A, 0, 255}), 5, 0x39, 0, {}},
      {"unknown page", Cmd({0x1A, 0, 0x05, 0, 255}), 5, 0x24, 0, {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Run(c.p);
      ExpectSense(c.key, c.asc);
      EXPECT_EQ(c.length, res.transferLength);
      EXPECT_EQ(c.head, std::vector<uint8_t>(buf.begin(), buf.begin() + c.head.size()));
   }
   /* The lock bit follows the guest's door lock; no disc gives medium type 0x70. */
   Run(Cmd({0x1E, 0, 0, 0, 1}));
   Run(Cmd({0x1A, 0, 0x2A, 0, 255}));
   // Byte 14 is byte 6 of the page after the 8-byte header. Locking turns 0x29 into 0x2B, which
   // sets bit 1.
   EXPECT_EQ(0x2B, buf[14]);
   Run(Cmd({0x1E, 0, 0, 0, 0}));
   gDrive.trayOpen = true;
   Run(Cmd({0x1A, 0, 0x2A, 0, 255}));
   EXPECT_EQ(0x70, buf[2]);
   EXPECT_EQ(0x29, buf[14]);
}

TEST_F(CDROMTest, TrayDoorAndMediaChange)
{
   NEED_IMAGE();
   Connect();
   EXPECT_EQ(0u, Run(Cmd({0x00})));
   ExpectSense(0, 0);

   /* Tray open: no medium, and the answer is kept for the cache's lifetime. */
   CdromRelease(disk, FALSE);
   gDrive.trayOpen = true;
   Run(Cmd({0x00}));
   ExpectSense(2, 0x3A);
   // The number of status calls so far, used below to show that the second answer came from the
   // cache and not from the drive.
   int calls = gDrive.statusCalls;
   gDrive.trayOpen = false;
   // The tray is shut again, but the clock stands one unit short of the lifetime, so the old
   // answer still holds. Adding the last unit below makes the age equal to the lifetime, and the
   // drive is asked again.
   gDrive.now += st->cacheLifetime - 1;
   Run(Cmd({0x00}));
   ExpectSense(2, 0x3A);
   EXPECT_EQ(calls, gDrive.statusCalls);
   gDrive.now += 1;

   /* A new disc: unit attention once, then ready. */
   gDrive.changed = true;
   Run(Cmd({0x00}));
   ExpectSense(6, 0x28);
   Run(Cmd({0x00}));
   ExpectSense(0, 0);

   /* A change seen by a read first. */
   CdromRelease(disk, FALSE);
   gDrive.changed = true;
   std::vector<uint8_t> data(2048);
   EXPECT_EQ(DISKSTATUS_MEDIUM_CHANGED, disk->read(disk, 0, 1, data.data()));
   // The failed read has used up the change, so the same read now succeeds.
   EXPECT_EQ(DISKSTATUS_SUCCESS, disk->read(disk, 0, 1, data.data()));

   /* Eject while the guest prevents removal: refused, tray stays closed. */
   Run(Cmd({0x1E, 0, 0, 0, 1}));
   EXPECT_EQ(1u, st->doorLock);
   Run(Cmd({0x1B, 0, 0, 0, 2}));
   ExpectSense(2, 0x53);
   // Checks the drive as well as the sense codes, since an error answer alone would not prove that
   // the tray stayed shut.
   EXPECT_FALSE(gDrive.trayOpen);
   CdromRelease(disk, FALSE); // held while locked
   EXPECT_TRUE(st->dataOpen);

   Run(Cmd({0x1E, 0, 0, 0, 0}));
   EXPECT_EQ(0u, st->doorLock);
   // The release above was held back by the lock; unlocking is what closes the data descriptor.
   EXPECT_FALSE(st->dataOpen);
   Run(Cmd({0x1B, 0, 0, 0, 2}));
   ExpectSense(0, 0);
   EXPECT_TRUE(gDrive.trayOpen);
   EXPECT_EQ(DISKSTATUS_NO_MEDIUM, disk->read(disk, 0, 1, data.data()));
   // In byte 4, the value 2 ejects and 3 loads the disc again.
   Run(Cmd({0x1B, 0, 0, 0, 3}));
   ExpectSense(0, 0);
   EXPECT_FALSE(gDrive.trayOpen);
}

TEST_F(CDROMTest, OtherCommands)
{
   NEED_IMAGE();
   struct Case {
      const char *what;
      Packet p;
      bool connected;
      uint8_t key, asc;
   } cases[] = {
      {"READ(10) is not a packet command", Cmd({0x28, 0, 0, 0, 0, 0, 0, 0, 1}), true, 5, 0x20},
      {"MODE SELECT is ignored", Cmd({0x55}), true, 5, 0x24},
      {"SET CD SPEED with a write speed", Cmd({0xBB, 0, 0xFF, 0xFF, 0, 1}), true, 5, 0x24},
      {"SET CD SPEED of reading only", Cmd({0xBB, 0, 0xFF, 0xFF}), true, 0, 0},
      {"SEEK is accepted", Cmd({0x2B}), true, 0, 0},
      {"READ HEADER is not implemented", Cmd({0x44}), true, 5, 0x24},
      {"READ TOC format 2", Cmd({0x43, 0, 2, 0, 0, 0, 0, 0, 12}), true, 5, 0x24},
      {"sub-channel other than position", Cmd({0x42, 0, 0x40, 2, 0, 0, 0, 0, 16}), true, 5, 0x24},
      {"PLAY AUDIO MSF from the current position", Cmd({0x47, 0, 0, 0xFF, 0xFF, 0xFF, 0, 2, 0}),
       true, 5, 0x24},
      {"start without a drive", Cmd({0x1B, 0, 0, 0, 1}), false, 2, 0x3A},
      {"stop without a drive", Cmd({0x1B, 0, 0, 0, 0}), false, 0, 0},
      {"READ TOC without a drive", Cmd({0x43, 0, 0, 0, 0, 0, 0, 0, 12}), false, 2, 0x3A},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Connects for the first connected case only. Unconnected cases merely clear the flag and
      // keep the descriptors, so they stand last: a connected case after them would connect a
      // second time.
      if (c.connected && !st->connected) {
         Connect();
      }
      st->connected = c.connected;
      Run(c.p);
      ExpectSense(c.key, c.asc);
   }
   // Sets the flag by hand, because the drive taken by the earlier Connect is still held.
   st->connected = TRUE;
   Run(Cmd({0xBD, 0, 0, 0, 0, 0, 0, 0, 0, 4}));
   EXPECT_EQ(4, res.transferLength);

   /* Sub-channel position, and audio play, pause and resume on the drive. */
   Run(Cmd({0x42, 0, 0x40, 1, 0, 0, 0, 0, 16}));
   EXPECT_EQ(16, res.transferLength);
   EXPECT_EQ(0x15, buf[1]);
   EXPECT_EQ(0x14, buf[5]);
   EXPECT_EQ(16u, (uint32_t)buf[8] << 24 | buf[9] << 16 | buf[10] << 8 | buf[11]);
   // Plays 75 blocks from block 0. With the 150-frame lead-in that is frame 150 to frame 225, or
   // 00:02:00 to 00:03:00, the six bytes the drive must receive.
   Run(Cmd({0x45, 0, 0, 0, 0, 0, 0, 0, 75}));
   ASSERT_EQ(1u, gDrive.plays.size());
   EXPECT_EQ((std::vector<uint8_t>{0, 2, 0, 0, 3, 0}), gDrive.plays[0]);
   EXPECT_EQ(CDAUDIO_PLAYING, st->audioStatus);
   // Byte 8 of this command chooses between pause, 0, and resume, 1.
   Run(Cmd({0x4B, 0, 0, 0, 0, 0, 0, 0, 0}));
   EXPECT_EQ(CDAUDIO_PAUSED, st->audioStatus);
   Run(Cmd({0x4B, 0, 0, 0, 0, 0, 0, 0, 1}));
   EXPECT_EQ(CDAUDIO_PLAYING, st->audioStatus);
   /* A sector read stops the play first. */
   std::vector<uint8_t> data(2048);
   EXPECT_EQ(DISKSTATUS_SUCCESS, disk->read(disk, 0, 1, data.data()));
   EXPECT_EQ(CDAUDIO_NO_STATUS, st->audioStatus);

   /* The IDE slot finds its packet at byte 24 of the call words. */
   uint32_t words[CDROM_IDE_CALL_WORDS] = {};
   uint8_t *packet = (uint8_t *)words + CDROM_IDE_PACKET_OFFSET;
   packet[0] = 0x25;
   CdromResult r = {};
   std::vector<uint8_t> out(CDROM_MIN_BUFFER_SIZE);
   // Goes through the disk's own entry point and not AtapiCdrom_Command, so the place of the
   // packet within the words is tested too. The capacity command fits because its answer does not
   // depend on a disc.
   EXPECT_EQ(1u, disk->idePacket(disk, words, &r, out.data()));
   EXPECT_EQ(8, r.transferLength);
   EXPECT_EQ(0x1F, out[1]);
}

} // namespace

/*
 * Power-on checks of a drive's configuration, look-ups by drive id with
 * the backdoor geometry, and the CD-ROM drives' idle release.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "DeviceHarness.h"
#include "DiskFixture.h"
#include "devices/disk/DiskInit.h"
#include "devices/disk/DiskRequest.h"
#include "lib/config/Config.h"
#include "lib/disk/CDROMDisk.h"
#include "lib/disk/COWDisk.h"

namespace {

// Keeps every drive a test makes in made, which owns them, while first heads a plain chain through
// their next pointers. Cleanup goes by made because adding drives to the layer's own list can
// relink that chain. The disks behind the drives are not freed here; a test that attaches one
// releases it itself.
class DiskInitTest : public DeviceTest {
protected:
   void
   TearDown() override
   {
      for (DiskDevice *d : made) {
         FreeShared(d->shared);
         delete d->shared;
         delete d;
      }
      DiskRequest_Reset();
      RemoveTree(dir);
      DeviceTest::TearDown();
   }
   DiskDevice *
   Drive(const char *name, const char *label)
   {
      DiskDevice *d = new DiskDevice{};
      d->hdr.vm = vm;
      strcpy(d->name, name);
      strcpy(d->label, label);
      d->shared = new DiskShared{};
      // New drives go to the front, so the chain runs in the reverse order of creation.
      d->next = first;
      first = d;
      made.push_back(d);
      return d;
   }
   bool
   LastPost(const char *key, const char *textPart = nullptr)
   {
      // Looks at the most recent post only, and without a text part the key alone decides.
      if (posts.empty() || posts.back().key != key) {
         return false;
      }
      return textPart == nullptr || posts.back().text.find(textPart) != std::string::npos;
   }
   std::vector<DiskDevice *> made;
   DiskDevice *first = nullptr;
   std::string dir;
};

TEST_F(DiskInitTest, ConfigurationChecksBeforeADriveIsMade)
{
   struct Setting {
      const char *key, *value;
   };
   // An absent drive passes with an unknown class. Unit 1 needs a master on IDE but not on SCSI.
   // "scsi-passthru" on IDE is accepted, yet its class comes back as unknown, unlike the answer
   // for a "floppy", which is refused with a message.
   struct Case {
      std::vector<Setting> settings;
      const char *bus;
      uint32_t unit;
      bool ok;
      DiskDeviceClass cls;
      const char *postKey; // null: nothing posted
      const char *textPart;
   } cases[] = {
      {{}, "ide", 0, true, DISK_CLASS_UNKNOWN, nullptr, nullptr},
      {{{"ide0:0.present", "TRUE"}}, "ide", 0, true, DISK_CLASS_HARDDISK, nullptr, nullptr},
      {{{"ide0:1.present", "TRUE"}},
       "ide",
       1,
       false,
       DISK_CLASS_UNKNOWN,
       "msg.disk.slavenomaster",
       "no Master at ide0:1"},
      {{{"ide0:0.present", "TRUE"}, {"ide0:0.deviceType", "scsi-passthru"}},
       "ide",
       0,
       true,
       DISK_CLASS_UNKNOWN,
       nullptr,
       nullptr},
      {{{"ide0:0.present", "TRUE"}, {"ide0:0.deviceType", "ATAPI-CDROM"}},
       "ide",
       0,
       true,
       DISK_CLASS_CDROM,
       nullptr,
       nullptr},
      {{{"ide0:0.present", "TRUE"}, {"ide0:0.deviceType", "floppy"}},
       "ide",
       0,
       false,
       DISK_CLASS_UNKNOWN,
       "msg.disk.notConfigured",
       "Bad parameter ide0:0.deviceType: \"floppy\".\n"},
      {{{"scsi0:1.present", "TRUE"}}, "scsi", 1, true, DISK_CLASS_HARDDISK, nullptr, nullptr},
   };
   for (const Case &c : cases) {
      // Without this, ide0:0.present from the second case would still be set in the third, and the
      // slave would find its master.
      Dictionary_Clear(Config_GetLevel(CONFIG_CONFIG));
      for (const Setting &s : c.settings) {
         if (strcmp(s.value, "TRUE") == 0) {
            Config_SetBool(TRUE, "%s", s.key);
         } else {
            Config_SetString(s.value, "%s", s.key);
         }
      }
      posts.clear();
      bool hint = false;
      // No case expects this class, so a match shows that the call stored a result, on refusal as
      // well.
      DiskDeviceClass cls = DISK_CLASS_PASSTHRU;
      EXPECT_EQ(DiskCheckConfig(c.bus, 0, c.unit, &hint, &cls), c.ok) << c.settings.size();
      EXPECT_EQ(cls, c.cls);
      if (c.postKey == nullptr) {
         EXPECT_TRUE(posts.empty());
      } else {
         EXPECT_TRUE(LastPost(c.postKey, c.textPart)) << c.postKey;
      }
   }
}

TEST_F(DiskInitTest, NonpersistentHintOncePerPowerOn)
{
   Config_SetBool(TRUE, "ide0:0.present");
   Config_SetBool(TRUE, "ide0:1.present");
   Config_SetString("nonpersistent", "ide0:1.mode");
   Config_SetString("nonpersistent", "ide1:0.mode");
   Config_SetBool(TRUE, "ide1:0.present");
   bool hint = false;
   DiskDeviceClass cls;
   ASSERT_TRUE(DiskCheckConfig("ide", 0, 0, &hint, &cls));
   EXPECT_FALSE(hint);
   // The same hint variable goes through both calls: the first drive has no mode set and leaves it
   // false, the nonpersistent second one turns it on.
   ASSERT_TRUE(DiskCheckConfig("ide", 0, 1, &hint, &cls));
   EXPECT_TRUE(hint);
}

TEST_F(DiskInitTest, ADiskMadeForSCSIIsRefusedOnIDE)
{
   dir = MakeTempDir("diskinit");
   std::string path = dir + "/scsi.dsk";
   Disk *d = COWDisk_Create(path.c_str(), TRUE, 4, 4, 63, nullptr, 0, "scsi");
   // A failed creation can show as null or as the DISK_PROBE_FAILED marker. Both must be ruled out
   // before the pointer is used.
   ASSERT_TRUE(d != nullptr && d != DISK_PROBE_FAILED);
   d->close(d);
   Config_SetBool(TRUE, "ide1:0.present");
   Config_SetString(path.c_str(), "ide1:0.fileName");
   bool hint = false;
   DiskDeviceClass cls;
   // The refusal rests on the adapter name "scsi" given when the disk was created, since the SCSI
   // check further down accepts the very same file.
   EXPECT_FALSE(DiskCheckConfig("ide", 1, 0, &hint, &cls));
   EXPECT_TRUE(LastPost("msg.disk.ide.invalidDisk", "Ide1:0 is configured"));
   /* On a SCSI target the same disk is fine. */
   Config_SetBool(TRUE, "scsi0:0.present");
   Config_SetString(path.c_str(), "scsi0:0.fileName");
   EXPECT_TRUE(DiskCheckConfig("scsi", 0, 0, &hint, &cls));
}

TEST_F(DiskInitTest, BackdoorGeometryByDriveId)
{
   // Heads of zero, as on ide1:0 below, mean that the drive has no BIOS geometry, and the backdoor
   // then answers all ones just as for an unknown id.
   Drive("ide0:1", "IDE0:1")->shared->biosGeo = {1024, 16, 63};
   Drive("scsi0:5", "SCSI0:5")->shared->biosGeo = {500, 255, 63};
   Drive("scsi1:2", "SCSI1:2")->shared->biosGeo = {100, 64, 32};
   Drive("ide1:0", "IDE1:0")->shared->biosGeo = {100, 0, 63};
   // IDE ids count two units per bus, so ide1:0 is 1 * 2 + 0 = 2, and SCSI ids sixteen, so scsi1:2
   // is 1 * 16 + 2 = 18. The answer packs cylinders into the low 16 bits, heads from bit 16 and
   // sectors from bit 24: 1024/16/63 becomes 0x3F100400.
   struct Case {
      uint32_t id;
      const char *name;
      uint32_t answer;
   } cases[] = {
      {1, "ide0:1", 1024u | 16u << 16 | 63u << 24},
      {5, "scsi0:5", 500u | 255u << 16 | 63u << 24},
      {18, "scsi1:2", 100u | 64u << 16 | 32u << 24},
      {2, "ide1:0", 0xFFFFFFFFu}, // no BIOS heads
      {0, nullptr, 0xFFFFFFFFu},
      {3, nullptr, 0xFFFFFFFFu},
      {4, nullptr, 0xFFFFFFFFu},
      {0xFFFF, nullptr, 0xFFFFFFFFu},
   };
   for (DiskDevice *d = first; d != nullptr;) {
      // The successor is fetched first because Disk_AddDrive can change d->next when it takes the
      // drive over.
      DiskDevice *next = d->next;
      Disk_AddDrive(d);
      d = next;
   }
   for (const Case &c : cases) {
      DiskDevice *d = DiskFindById(c.id, Disk_FirstDrive());
      if (c.name == nullptr) {
         EXPECT_EQ(d, nullptr) << c.id;
      } else {
         ASSERT_NE(d, nullptr) << c.id;
         EXPECT_STREQ(d->name, c.name);
      }
      // The second word carries the drive id in its upper half and the command in its lower half,
      // so id 18 gives 0x00120003.
      uint32_t frame[8] = {0x564D5868, c.id << 16 | 3, 0, 0, 0, 0, 0, 0};
      EXPECT_EQ(Disk_BackdoorGeometry(nullptr, frame), c.answer) << c.id;
   }
}

int gReleases;
// Takes the place of the disk's mediumCheck callback. An idle release must arrive without force.
void
CountRelease(Disk *, bool force)
{
   EXPECT_FALSE(force);
   gReleases++;
}
void
NoCompletion(DiskDevice *)
{}

// A tick that finds reads since the previous one only sets activityCount to 0. A tick that finds 0
// releases the drive and sets -1, and at -1 further ticks do nothing. The drive is therefore let
// go at the second tick after its last read, never at the first.
TEST_F(DiskInitTest, IdleCdromIsReleasedAtTheSecondQuietTick)
{
   MemDisk *md = MemDisk_New(64, 1);
   md->disk->mediumCheck = CountRelease;
   DiskDevice *d = Drive("ide1:0", "IDE1:0");
   d->shared->disk = md->disk;
   d->shared->synchronous = 1;
   std::vector<uint8_t> buf(VIDE_TRANSFER_BUFFER);
   d->shared->buffer = buf.data();
   d->shared->numSectors = 1;
   gReleases = 0;
   auto read = [&] { DiskStartRequest(d, DiskReadRoutine, NoCompletion); };

   /* A read every half second with a one-second release period; the
    * last tick of the loop is the first after the last read. */
   for (int i = 0; i < 6; i++) {
      read();
      // Ticks come after every second read, and the loop ends on one, which leaves the count at 0
      // with no release yet.
      if (i % 2 == 1) {
         DiskCdromReleaseTick(d);
      }
   }
   EXPECT_EQ(gReleases, 0);
   EXPECT_EQ(d->shared->activityCount, 0);
   DiskCdromReleaseTick(d); // the second tick after the last read
   EXPECT_EQ(gReleases, 1);
   EXPECT_EQ(d->shared->activityCount, -1);
   DiskCdromReleaseTick(d); // already released
   EXPECT_EQ(gReleases, 1);
   read();
   // The read starts the count again at 1, not at -1 + 1 = 0, which the next tick would take for
   // an idle drive.
   EXPECT_EQ(d->shared->activityCount, 1);
   MemDisk_Free(md);
   // The shared state outlives the disk until TearDown, so it must not keep a pointer to freed
   // memory.
   d->shared->disk = nullptr;
}

TEST_F(DiskInitTest, ReleasePeriodIsAtLeastASecond)
{
   // The setting is in seconds and the result in microseconds, with two seconds when nothing is
   // set. Zero and negative values are raised to one second.
   EXPECT_EQ(Disk_CdromReleasePeriod(), 2000000);
   Config_SetLong(0, "cdrom.releaseTimeout");
   EXPECT_EQ(Disk_CdromReleasePeriod(), 1000000);
   Config_SetLong(-5, "cdrom.releaseTimeout");
   EXPECT_EQ(Disk_CdromReleasePeriod(), 1000000);
   Config_SetLong(7, "cdrom.releaseTimeout");
   EXPECT_EQ(Disk_CdromReleasePeriod(), 7000000);
}

TEST_F(DiskInitTest, PassthroughIsNeverOn)
{
   EXPECT_TRUE(Passthrough_PowerOn(vm));
   Config_SetBool(TRUE, "passthrough.present");
   // Setting passthrough.present does not make power-on fail.
   EXPECT_TRUE(Passthrough_PowerOn(vm));
}

} // namespace

namespace {

TEST_F(DiskInitTest, SCSICapacityAndGeometry)
{
   MemDisk *md = MemDisk_New(64, 1);
   // The product of this geometry, 100800, deliberately differs from the 64 sectors of the memory
   // disk, so the test shows that the capacity follows the geometry.
   md->disk->geo = {100, 16, 63};
   DiskDevice *d = Drive("scsi0:0", "SCSI0:0");
   d->shared->disk = md->disk;
   d->shared->geo = md->disk->geo;
   uint32_t n = 0, size = 0;
   Disk_SCSICapacity(d, &n, &size);
   EXPECT_EQ(n, 100u * 16 * 63);
   EXPECT_EQ(size, 512u);

   // BIOS heads of zero make the answer fall back to the drive's own geometry as a whole, even
   // though the BIOS sectors are set.
   struct Case {
      DiskGeometry bios;
      DiskGeometry answer;
   } cases[] = {{{0, 255, 63}, {100, 16, 63}}, {{1024, 255, 63}, {1024, 255, 63}}};
   for (const Case &c : cases) {
      d->shared->biosGeo = c.bios;
      uint32_t cyl, heads, secs;
      Disk_SCSIGeometry(d, &cyl, &heads, &secs);
      EXPECT_EQ(cyl, c.answer.cylinders);
      EXPECT_EQ(heads, c.answer.heads);
      EXPECT_EQ(secs, c.answer.sectors);
   }
   d->shared->disk = nullptr;
   MemDisk_Free(md);
}

} // namespace

namespace {

TEST_F(DiskInitTest, DisconnectingALockedCdromAsksFirst)
{
   // Answering no keeps the drive connected and reports CONNFAILED; answering yes disconnects it,
   // and the status is CDROM_CONNECTED in spite of the cleared flag.
   struct Case {
      int answer; // 0 yes, 1 no
      uint32_t status;
      uint8_t connected;
   } cases[] = {{1, DISKSTATUS_CDROM_CONNFAILED, 1}, {0, DISKSTATUS_CDROM_CONNECTED, 0}};
   for (const Case &c : cases) {
      CdromState st{};
      // Descriptors of -1 keep the test away from any real drive behind the device name.
      st.dataFd = st.ioctlFd = -1;
      st.connected = 1;
      st.doorLock = 1;
      Disk *disk = Disk_Alloc("/dev/cdrom", 2048);
      // The state lives on the stack of this pass, so the disk is freed before the pass ends.
      disk->priv = &st;
      DiskShared sh{};
      sh.disk = disk;
      posts.clear();
      questionAnswer = c.answer;
      DiskCdromDisconnectRoutine(&sh);
      ASSERT_FALSE(posts.empty());
      EXPECT_EQ(posts.back().key, "question");
      EXPECT_EQ(sh.status, c.status);
      EXPECT_EQ(st.connected, c.connected);
      /* Either way the lock mark stays, so a later connect locks the door again. */
      EXPECT_EQ(st.doorLock, 1u);
      Disk_Free(disk);
   }
   /* An unlocked drive goes without a question. */
   CdromState st{};
   st.dataFd = st.ioctlFd = -1;
   st.connected = 1;
   Disk *disk = Disk_Alloc("/dev/cdrom", 2048);
   disk->priv = &st;
   DiskShared sh{};
   sh.disk = disk;
   posts.clear();
   DiskCdromDisconnectRoutine(&sh);
   // With doorLock at zero no question may be posted, so the answer left over from the loop plays
   // no part.
   EXPECT_TRUE(posts.empty());
   EXPECT_EQ(sh.status, (uint32_t)DISKSTATUS_CDROM_CONNECTED);
   EXPECT_EQ(st.connected, 0);
   Disk_Free(disk);
}

} // namespace

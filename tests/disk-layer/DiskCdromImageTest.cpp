/*
 * A CD-ROM drive over an ISO image, configured as the end-to-end guest
 * configures it (scripts/e2e/write-config.sh): opened at power-on in the
 * drive's own slave process, connected, read through programmed I/O and
 * ATAPI packets, disconnected and connected again; a missing image
 * leaves the drive disconnected with a message, and the drive answers
 * "no medium".
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "DeviceHarness.h"
#include "DiskFixture.h"
#include "core/Device.h"
#include "core/host/AIO.h"
#include "core/host/HostMem.h"
#include "devices/disk/DiskInit.h"
#include "devices/disk/DiskRequest.h"
#include "lib/config/Config.h"

namespace {

const char kLabel[] = "IDE1:0";

class DiskCdromImage : public DeviceTest {
protected:
   void
   SetUp() override
   {
      windowOk = HostWindow_Reserve();
      DeviceTest::SetUp();
      DiskRequest_Reset();
      dir = MakeTempDir("cdimage");
      ASSERT_FALSE(dir.empty());
      if (!windowOk) {
         GTEST_SKIP() << "the low address window is taken";
      }
      ASSERT_TRUE(AIO_PowerOn(vm));
      Disk_RegisterCalls(vm);
      buffer = (uint8_t *)MapAnonMem(vm, VIDE_TRANSFER_BUFFER, 0, HOST_MAP_SHARED);
      ASSERT_NE(buffer, nullptr);
      Disk_SetTransferBuffer(1, buffer);
   }
   void
   TearDown() override
   {
      PowerOff();
      DiskRequest_Reset();
      RemoveTree(dir);
      DeviceTest::TearDown();
   }

   /* An ISO image with one file; FALSE without xorriso. */
   bool
   MakeIso()
   {
      std::string tree = dir + "/tree";
      mkdir(tree.c_str(), 0700);
      payload = Pattern(4 * 2048 + 77, 21);
      std::ofstream(tree + "/payload.bin", std::ios::binary)
         .write((const char *)payload.data(), (std::streamsize)payload.size());
      std::string cmd =
         "xorriso -as mkisofs -quiet -o '" + iso + "' '" + tree + "' >/dev/null 2>&1";
      if (system(cmd.c_str()) != 0) {
         return false;
      }
      std::ifstream f(iso, std::ios::binary);
      image.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      return true;
   }

   /* The machine configuration of the end-to-end guest, with the image at ide1:0. */
   void
   LoadE2EConfig()
   {
      std::string src(__FILE__);
      std::string script = src.substr(0, src.rfind('/')) + "/../../scripts/e2e/write-config.sh";
      ASSERT_EQ(0, access(script.c_str(), X_OK)) << script;
      std::string cfg = dir + "/e2e.cfg";
      std::string cmd = "'" + script + "' '" + cfg + "' '" + dir + "/boot.dsk' '" + dir +
                        "/data.dsk' '" + iso + "' '" + dir + "/com1.txt'";
      ASSERT_EQ(0, system(cmd.c_str()));
      ASSERT_TRUE(Config_Load(cfg.c_str()));
      Config_SetBool(TRUE, "cdrom.synchronous");
   }

   void
   OpenDrive()
   {
      bool hint = false;
      ASSERT_TRUE(DiskOpenDevice(vm, "ide", 1, 0, &hint, &drive));
      ASSERT_NE(drive, nullptr);
      ASSERT_NE(drive->hdr.connect, nullptr);
   }

   /* Call 337: a programmed-I/O read into the channel's transfer buffer; the status. */
   uint32_t
   PioRead(uint32_t first, uint32_t count)
   {
      std::vector<uint32_t> w(12, 0);
      memcpy((uint8_t *)w.data() + 4, kLabel, sizeof kLabel);
      w[5] = first;
      w[6] = count;
      memset(buffer, 0xEE, VIDE_TRANSFER_BUFFER);
      MonitorCall(337, w);
      for (const MonitorAction &a : TakeActions()) {
         if (a.code == 415) {
            EXPECT_EQ(1u, a.arg1); // the channel
            return a.arg2;
         }
      }
      ADD_FAILURE() << "no completion";
      return 0;
   }

   /* Call 342: one ATAPI packet; the completion's sense and data length. */
   struct Answer {
      uint8_t key, asc;
      uint32_t length;
   };
   Answer
   Packet(const std::vector<uint8_t> &bytes)
   {
      std::vector<uint32_t> w(12, 0);
      memcpy(w.data(), kLabel, sizeof kLabel);
      std::copy(bytes.begin(), bytes.end(), (uint8_t *)w.data() + 20);
      memset(buffer, 0xEE, VIDE_TRANSFER_BUFFER);
      MonitorCall(342, w);
      for (const MonitorAction &a : TakeActions()) {
         if (a.code == 414) {
            return {(uint8_t)a.arg1, (uint8_t)(a.arg1 >> 8), a.arg2};
         }
      }
      ADD_FAILURE() << "no packet completion";
      return {0xFF, 0xFF, 0};
   }

   bool
   Posted(const std::string &word)
   {
      for (const PostedMsg &m : posts) {
         if (m.key.find(word) != std::string::npos || m.text.find(word) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   bool windowOk = false;
   std::string dir;
   std::string iso;
   std::vector<uint8_t> payload;
   std::vector<uint8_t> image;
   uint8_t *buffer = nullptr;
   DiskDevice *drive = nullptr;
};

uint32_t
Be32(const uint8_t *p)
{
   return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

TEST_F(DiskCdromImage, TheConfiguredImageConnectsAndReads)
{
   iso = dir + "/e2e.iso";
   if (!MakeIso()) {
      GTEST_SKIP() << "xorriso is not installed";
   }
   LoadE2EConfig();
   OpenDrive();
   posts.clear();
   ASSERT_TRUE(DiskCdromConnect(&drive->hdr, true));
   EXPECT_TRUE(posts.empty()) << posts.front().text;
   EXPECT_STREQ(iso.c_str(), drive->hdr.hostName);

   Answer a = Packet({0x00}); // TEST UNIT READY
   EXPECT_EQ(0, a.key);
   a = Packet({0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24}); // READ TOC
   EXPECT_EQ(0, a.key);
   ASSERT_EQ(20u, a.length);
   uint32_t sectors = (uint32_t)(image.size() / 2048);
   EXPECT_EQ(sectors, Be32(buffer + 16));

   /* The volume descriptor and the file's own sectors. */
   ASSERT_EQ((uint32_t)DISKSTATUS_SUCCESS, PioRead(16, 1));
   EXPECT_EQ(0, memcmp(buffer,
                       "\x01"
                       "CD001",
                       6));
   auto at = std::search(image.begin(), image.end(), payload.begin(), payload.begin() + 64);
   ASSERT_NE(image.end(), at);
   uint32_t first = (uint32_t)((at - image.begin()) / 2048);
   ASSERT_EQ((uint32_t)DISKSTATUS_SUCCESS, PioRead(first, 5));
   EXPECT_EQ(0, memcmp(buffer, payload.data(), payload.size()));

   /* Past the image's end the drive reports a read error and goes on. */
   EXPECT_EQ((uint32_t)DISKSTATUS_CD_READ_ERROR, PioRead(sectors, 1));
   EXPECT_EQ((uint32_t)DISKSTATUS_SUCCESS, PioRead(16, 1));

   /* Disconnected: no medium; connected again: news of a disc, then the same disc. */
   ASSERT_TRUE(DiskCdromConnect(&drive->hdr, false));
   EXPECT_EQ(2, Packet({0x00}).key);
   EXPECT_EQ((uint32_t)DISKSTATUS_NO_MEDIUM, PioRead(16, 1));
   ASSERT_TRUE(DiskCdromConnect(&drive->hdr, true));
   EXPECT_EQ((uint32_t)DISKSTATUS_MEDIUM_CHANGED, PioRead(first, 1));
   EXPECT_EQ((uint32_t)DISKSTATUS_SUCCESS, PioRead(first, 1));
   EXPECT_EQ(0, memcmp(buffer, payload.data(), 2048));

   /* The idle release closes the image; the next read opens it again. */
   DiskCdromReleaseTick(drive);
   DiskCdromReleaseTick(drive);
   EXPECT_EQ(-1, drive->shared->activityCount);
   EXPECT_EQ((uint32_t)DISKSTATUS_SUCCESS, PioRead(16, 1));
   EXPECT_FALSE(AIO_IsBusy(drive->channel));
}

/*
 * What the guest sees of the medium, step by step, as the drive is
 * connected at power-on (or not) and later connected and disconnected by
 * the user: the answer of each packet (READ(10) stands for a sector read
 * through call 337, its status as the monitor turns it into sense), and
 * for GET EVENT STATUS NOTIFICATION the reply's first bytes, which hold
 * the media event (reported once) and the media status (2: a disc in).
 */
enum StepAction { NOTHING, POWER_ON, CONNECT, DISCONNECT, DISCONNECT_REFUSED };

struct MediaStep {
   const char *what;
   StepAction action;
   std::vector<uint8_t> packet;
   uint8_t key, asc;
   std::vector<uint8_t> head;
};

const std::vector<uint8_t> kTur = {0x00};
const std::vector<uint8_t> kRead = {0x28};
const std::vector<uint8_t> kEvents = {0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8};

std::vector<uint8_t>
MediaReply(uint8_t event, uint8_t status)
{
   return {0, 6, 4, 0x10, event, status, 0, 0};
}

class DiskCdromMedia : public DiskCdromImage {
protected:
   void
   Run(const std::vector<MediaStep> &steps)
   {
      for (const MediaStep &s : steps) {
         SCOPED_TRACE(s.what);
         Act(s.action);
         uint8_t key = 0xFF, asc = 0xFF;
         uint32_t length = 0;
         if (s.packet == kRead) {
            switch (PioRead(16, 1)) {
            case DISKSTATUS_SUCCESS:
               key = asc = 0;
               break;
            case DISKSTATUS_NO_MEDIUM:
               key = 2, asc = 0x3A;
               break;
            case DISKSTATUS_MEDIUM_CHANGED:
               key = 6, asc = 0x28;
               break;
            }
         } else {
            Answer a = Packet(s.packet);
            key = a.key, asc = a.asc, length = a.length;
         }
         EXPECT_EQ(s.key, key);
         EXPECT_EQ(s.asc, asc);
         if (!s.head.empty()) {
            EXPECT_EQ(s.head.size(), length);
            EXPECT_EQ(s.head, std::vector<uint8_t>(buffer, buffer + s.head.size()));
         }
      }
   }

   void
   Act(StepAction action)
   {
      switch (action) {
      case NOTHING:
         break;
      case POWER_ON:
         vm->runState = VM_STATE_UNINITIALIZED;
         ASSERT_TRUE(Device_PowerOnConnect(vm));
         vm->runState = VM_STATE_RUNNING;
         break;
      case CONNECT:
      case DISCONNECT:
         ASSERT_TRUE(Device_Connect(vm, "ide1:0", action == CONNECT));
         break;
      case DISCONNECT_REFUSED:
         questionAnswer = 1; // No: the guest keeps its lock
         EXPECT_FALSE(Device_Connect(vm, "ide1:0", false));
         questionAnswer = 0;
         break;
      }
   }
};

TEST_F(DiskCdromMedia, TheGuestLearnsOfEachConnectionAndDisconnection)
{
   iso = dir + "/e2e.iso";
   if (!MakeIso()) {
      GTEST_SKIP() << "xorriso is not installed";
   }
   LoadE2EConfig();
   OpenDrive();
   Run({
      {"the disc of the power-on is no news", POWER_ON, kEvents, 0, 0, MediaReply(0, 2)},
      {"nor an attention", NOTHING, kTur, 0, 0, {}},
      {"disconnected: a removal event", DISCONNECT, kEvents, 0, 0, MediaReply(3, 0)},
      {"told once", NOTHING, kEvents, 0, 0, MediaReply(0, 0)},
      {"no medium", NOTHING, kTur, 2, 0x3A, {}},
      {"no medium to read", NOTHING, kRead, 2, 0x3A, {}},
      {"connected: a poll with room for the header only",
       CONNECT,
       {0x4A, 1, 0, 0, 0x10, 0, 0, 0, 4},
       0,
       0,
       {0, 6, 4, 0x10}},
      {"keeps the new-media event for the next", NOTHING, kEvents, 0, 0, MediaReply(2, 2)},
      {"told once", NOTHING, kEvents, 0, 0, MediaReply(0, 2)},
      {"the polls left the attention for the next command", NOTHING, kTur, 6, 0x28, {}},
      {"reported once", NOTHING, kTur, 0, 0, {}},
      {"out and in before a poll", DISCONNECT, kTur, 2, 0x3A, {}},
      {"a read reports the attention", CONNECT, kRead, 6, 0x28, {}},
      {"then reads", NOTHING, kRead, 0, 0, {}},
      {"the latest event is the one told", NOTHING, kEvents, 0, 0, MediaReply(2, 2)},
      {"the guest locks the door", NOTHING, {0x1E, 0, 0, 0, 1}, 0, 0, {}},
      {"a disconnection the user gives up asks the guest to eject", DISCONNECT_REFUSED, kEvents, 0,
       0, MediaReply(1, 2)},
      {"the guest unlocks", NOTHING, {0x1E, 0, 0, 0, 0}, 0, 0, {}},
      {"only the polled form", NOTHING, {0x4A, 0, 0, 0, 0x10, 0, 0, 0, 8}, 5, 0x24, {}},
      {"no class asked for that the drive has",
       NOTHING,
       {0x4A, 1, 0, 0, 0x42, 0, 0, 0, 8},
       0,
       0,
       {0, 2, 0x80, 0x10}},
   });
}

TEST_F(DiskCdromMedia, ADriveThatStartsDisconnectedGetsItsDiscAsNews)
{
   iso = dir + "/e2e.iso";
   if (!MakeIso()) {
      GTEST_SKIP() << "xorriso is not installed";
   }
   LoadE2EConfig();
   Config_SetBool(FALSE, "ide1:0.startConnected");
   OpenDrive();
   Run({
      {"power-on leaves the drive empty", POWER_ON, kTur, 2, 0x3A, {}},
      {"and quiet", NOTHING, kEvents, 0, 0, MediaReply(0, 0)},
      {"connected later: a new-media event", CONNECT, kEvents, 0, 0, MediaReply(2, 2)},
      {"and an attention for the next command", NOTHING, kTur, 6, 0x28, {}},
      {"the empty drive's answer is not kept past the connection", NOTHING, kTur, 0, 0, {}},
      {"the disc reads", NOTHING, kRead, 0, 0, {}},
   });
}

TEST_F(DiskCdromImage, AMissingImageLeavesTheDriveDisconnected)
{
   iso = dir + "/missing.iso";
   LoadE2EConfig();
   OpenDrive();
   posts.clear();
   EXPECT_FALSE(DiskCdromConnect(&drive->hdr, true));
   EXPECT_TRUE(Posted("msg.cdrom.connectfail"));
   EXPECT_TRUE(Posted("Unable to open '" + iso + "'"));

   /* The guest finds no medium, and the drive's slave still answers. */
   Answer a = Packet({0x00});
   EXPECT_EQ(2, a.key);
   EXPECT_EQ(0x3A, a.asc);
   EXPECT_EQ((uint32_t)DISKSTATUS_NO_MEDIUM, PioRead(16, 1));
   EXPECT_FALSE(AIO_IsBusy(drive->channel));
}

} // namespace

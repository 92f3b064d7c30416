/*
 * A drive with its own I/O slave process: the open in the slave, a
 * programmed-I/O write and read through the transfer buffer, and the
 * close at power-off.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <unistd.h>

#include "DeviceHarness.h"
#include "DiskFixture.h"
#include "core/host/AIO.h"
#include "core/host/HostMem.h"
#include "devices/disk/DiskInit.h"
#include "devices/disk/DiskRequest.h"
#include "lib/config/Config.h"
#include "lib/disk/COWDisk.h"

namespace {

/* Slave routines of the time-out test: one that sleeps for params[0]
 * microseconds of real time. */
void
SleepRoutine(void *shared)
{
   DiskShared *sh = (DiskShared *)shared;
   usleep(sh->params[0]);
   sh->routineDone = 1;
}

int gCompletions;
void
CountCompletion(DiskDevice *)
{
   gCompletions++;
}

class DiskSlave : public DeviceTest {
protected:
   void
   SetUp() override
   {
      windowOk = HostWindow_Reserve();
      DeviceTest::SetUp();
      DiskRequest_Reset();
      dir = MakeTempDir("diskslave");
      ASSERT_FALSE(dir.empty());
      path = dir + "/disk.dsk";
      Disk *d = COWDisk_Create(path.c_str(), TRUE, 4, 4, 63, nullptr, 0, "ide");
      ASSERT_TRUE(d != nullptr && d != DISK_PROBE_FAILED);
      d->close(d);
      if (!windowOk) {
         GTEST_SKIP() << "the low address window is taken";
      }
      ASSERT_TRUE(AIO_PowerOn(vm));
      Disk_RegisterCalls(vm);
   }
   void
   TearDown() override
   {
      PowerOff();
      DiskRequest_Reset();
      RemoveTree(dir);
      DeviceTest::TearDown();
   }
   /* The disk as ide0:0 with its own slave, asynchronous, ready for the sleep routine. */
   void
   OpenSleepingDrive()
   {
      Config_SetBool(TRUE, "ide0:0.present");
      Config_SetString(path.c_str(), "ide0:0.fileName");
      AIO_RegisterRoutine(SleepRoutine);
      bool hint = false;
      ASSERT_TRUE(DiskOpenDevice(vm, "ide", 0, 0, &hint, &drive));
      ASSERT_NE(drive, nullptr);
      ASSERT_FALSE(drive->shared->synchronous);
      gCompletions = 0;
   }
   std::string dir, path;
   bool windowOk = false;
   DiskDevice *drive = nullptr;
};

TEST_F(DiskSlave, TransfersRunInTheDrivesSlave)
{
   Config_SetBool(TRUE, "ide0:0.present");
   Config_SetString(path.c_str(), "ide0:0.fileName");
   Config_SetBool(TRUE, "hard-disk.synchronous");
   uint8_t *buf = (uint8_t *)MapAnonMem(vm, VIDE_TRANSFER_BUFFER, 0, HOST_MAP_SHARED);
   ASSERT_NE(buf, nullptr);
   Disk_SetTransferBuffer(0, buf);

   bool hint = false;
   DiskDevice *drive = nullptr;
   ASSERT_TRUE(DiskOpenDevice(vm, "ide", 0, 0, &hint, &drive));
   ASSERT_NE(drive, nullptr);
   EXPECT_NE(drive->shared->disk, nullptr);
   EXPECT_EQ(drive->shared->geo.cylinders, 4u);

   std::vector<uint8_t> data = Pattern(3 * 512, 9);
   memcpy(buf, data.data(), data.size());
   std::vector<uint32_t> w(12, 0);
   memcpy((uint8_t *)w.data() + 4, "IDE0:0", 6);
   w[5] = 10;
   w[6] = 3;
   MonitorCall(338, w);
   memset(buf, 0, VIDE_TRANSFER_BUFFER);
   MonitorCall(337, w);
   EXPECT_EQ(memcmp(buf, data.data(), data.size()), 0);
   EXPECT_EQ(CountActions(415), 2);

   PowerOff();
   /* The slave closed the disk: it opens again, writable, with the data. */
   Disk *d = Disk_Open(path.c_str(), TRUE, TRUE, TRUE, DISK_MODE_PERSISTENT);
   ASSERT_TRUE(d != nullptr && d != DISK_PROBE_FAILED);
   std::vector<uint8_t> back(3 * 512);
   d->read(d, 10, 3, back.data());
   EXPECT_EQ(back, data);
   d->close(d);
}

} // namespace

namespace {

TEST_F(DiskSlave, TimeoutWaitsForALateRequestAndFollowsNewerOnes)
{
   Config_SetLong(200, "hard-disk.asyncTimeout");
   OpenSleepingDrive();

   drive->shared->params[0] = 0;
   DiskStartRequest(drive, SleepRoutine, CountCompletion);
   ASSERT_TRUE(AIO_WaitIdle(drive->channel));
   EXPECT_EQ(gCompletions, 1);
   EXPECT_TRUE(drive->timeout.armed);
   uint64_t first = drive->timeout.deadline;

   AdvanceVirtual(100000);
   drive->shared->params[0] = 300000; // the host is slow this time
   DiskStartRequest(drive, SleepRoutine, CountCompletion);
   EXPECT_EQ(drive->timeout.deadline, first + 100000);

   AdvanceVirtual(100000); // the first deadline: the newer one is still ahead
   RunPoll();
   EXPECT_TRUE(drive->timeout.armed);
   EXPECT_EQ(gCompletions, 1);

   AdvanceVirtual(100000); // the newer deadline: the guest waits for the request
   RunPoll();
   EXPECT_FALSE(drive->timeout.armed);
   EXPECT_EQ(gCompletions, 2);
   EXPECT_FALSE(AIO_IsBusy(drive->channel));
}

/* A drive's process that dies costs that drive only: the machine is asked to power off. */
TEST_F(DiskSlave, DeadProcessPowersTheMachineOff)
{
   OpenSleepingDrive();
   drive->shared->params[0] = 0;
   DiskStartRequest(drive, SleepRoutine, CountCompletion);
   ASSERT_TRUE(AIO_WaitIdle(drive->channel));
   signal(SIGPIPE, SIG_IGN); // as the program has it
   ASSERT_EQ(kill(drive->channel->pid, SIGKILL), 0);
   DiskStartRequest(drive, SleepRoutine, CountCompletion);
   AIO_WaitIdle(drive->channel);
   DiskStartRequest(drive, SleepRoutine, CountCompletion); // to a process that is gone
   EXPECT_EQ(gCompletions, 1);
   EXPECT_EQ(vm->runState, (uint32_t)VM_STATE_POWEROFF_REQUESTED);
   bool told = false;
   for (const PostedMsg &m : posts) {
      told = told || m.key == "msg.aio.slaveDied";
   }
   EXPECT_TRUE(told);
}

/* A guest that does not wait for the drive: the newer command replaces the pending one. */
TEST_F(DiskSlave, RequestWhileOneIsPendingReplacesIt)
{
   OpenSleepingDrive();
   drive->shared->params[0] = 200000;
   DiskStartRequest(drive, SleepRoutine, CountCompletion);
   ASSERT_TRUE(AIO_IsBusy(drive->channel));
   DiskStartRequest(drive, SleepRoutine, CountCompletion);
   ASSERT_TRUE(AIO_WaitIdle(drive->channel));
   EXPECT_EQ(gCompletions, 1);
   EXPECT_FALSE(AIO_IsBusy(drive->channel));
}

} // namespace

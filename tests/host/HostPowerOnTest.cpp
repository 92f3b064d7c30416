// The host device's power-on and power-off with the driver stand-in.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "HostTestSupport.h"
#include "core/host/AIO.h"
#include "core/Device.h"
#include "core/host/HostLinux.h"
#include "core/host/HostMem.h"
#include "core/host/HostMemMgmt.h"
#include "core/host/Kymon.h"
#include "core/host/KymonStandIn.h"
#include "core/boundary/MonitorLoop.h"
#include "core/boundary/Poll.h"
#include "core/boundary/SharedArea.h"
#include "lib/config/Config.h"

namespace {

// Powers the host device on and off around a VM whose monitor loop and poll devices are already
// up, with the shared area and an AIO slave added where a test needs them. Powered-on devices hang
// in the list vm_.devices, and PowerOff empties it from the head. The host device owns the driver
// and ram file descriptors, so power-off must leave vm_.host null. The machine count is cached for
// the whole process and is therefore reset before and after each test.
class HostPowerOnTest : public HostTest {
protected:
   void
   SetUp() override
   {
      // The base set-up resets the configuration store, so the sizes below have to be set after
      // it.
      HostTest::SetUp();
      HostNumVMsReset();
      // A fixed host size replaces the measured one, which keeps the admission result the same on
      // any test machine.
      Config_SetLong(1024, "hostMem");
      Config_SetLong(16, "memsize");
      ASSERT_TRUE(MonitorLoop_PowerOn(&vm_));
      ASSERT_TRUE(Poll_PowerOn(&vm_));
   }
   void
   TearDown() override
   {
      PowerOff();
      HostNumVMsReset();
      HostTest::TearDown();
   }
   // Takes each device off the list before calling its powerOff, so next is not read from a device
   // that has already shut down. Tests may call this themselves; TearDown then finds an empty list
   // and does nothing more.
   void
   PowerOff()
   {
      while (vm_.devices != nullptr) {
         Device *dev = vm_.devices;
         vm_.devices = dev->next;
         dev->powerOff(dev);
      }
   }
   VM vm_ = {};
};

TEST_F(HostPowerOnTest, SharedAreaAndGuestMemoryComeFromTheRamFileInTheWindow)
{
   ASSERT_TRUE(Host_PowerOn(&vm_)) << Msg_GetPending();
   ASSERT_NE(vm_.host, nullptr);
   EXPECT_STREQ(vm_.devices->name, "Linux");
   EXPECT_GT(vm_.host->driverFd, 0);
   EXPECT_GT(vm_.host->ramFd, 0);
   EXPECT_EQ(vm_.memShare, 2048 - 768); // admission ran

   // The ram file is unlinked: nothing named "ram" is left behind.
   std::string left = dir_ + "/ram0";
   EXPECT_NE(access(left.c_str(), F_OK), 0);

   ASSERT_TRUE(SharedArea_PowerOn(&vm_));
   uint8_t *area = SharedArea_GetBase();
   ASSERT_NE(area, nullptr);
   EXPECT_TRUE(HostWindow_Contains(area, SHARED_AREA_SIZE));
   // An offset of -1 would mean that the ram file does not back the area. The offset also gives
   // the machine page number: 8192 would be page 8192 / 4096 + 1 = 3.
   EXPECT_GE(HostWindow_RamOffset(area), 0);
   // Its pages are locked, so the monitor start-up can look them up.
   EXPECT_EQ(Host_LookupMPN(&vm_, area), (uint32_t)(HostWindow_RamOffset(area) / 4096) + 1);

   void *guest = MapAnonMem(&vm_, 16 << 20, HOST_WINDOW_BASE, 0);
   ASSERT_EQ(guest, reinterpret_cast<void *>((uintptr_t)HOST_WINDOW_BASE));
   struct stat st;
   ASSERT_EQ(fstat(vm_.host->ramFd, &st), 0);
   EXPECT_EQ((uint64_t)st.st_size, vm_.host->ramOffset);
   // The number is kept in a local because power-off clears vm_.host.
   int ramFd = vm_.host->ramFd;
   Host_UnmapMem(&vm_, guest, 16 << 20);

   PowerOff();
   EXPECT_EQ(vm_.host, nullptr);
   EXPECT_EQ(fstat(ramFd, &st), -1); // closed
}

TEST_F(HostPowerOnTest, OtherMachinesAskWhetherToGoOn)
{
   // An open driver descriptor counts as a machine, so this one plays the other VM.
   int other = KymonStandIn_Open();
   ASSERT_GT(other, 0);
   HostCapture::hintAnswer = 1; // Cancel
   EXPECT_FALSE(Host_PowerOn(&vm_));
   EXPECT_EQ(vm_.host, nullptr);
   EXPECT_EQ(HostCapture::hints, std::vector<std::string>{"hint.hostlinux.othervms"});

   // Without the reset the cached count from the first attempt would be used again.
   HostNumVMsReset();
   Config_SetBool(FALSE, "host.multipleVMWarning");
   EXPECT_TRUE(Host_PowerOn(&vm_));
   EXPECT_EQ(HostCapture::hints.size(), 1u);
   KymonStandIn_Close(other);
}

// Runs in the slave process. The parent sees the byte because both map the same ram file page.
void
Touch(void *p)
{
   static_cast<uint8_t *>(p)[0] = 0xA5;
}

TEST_F(HostPowerOnTest, ASlaveSharesTheRamFileButLeavesItAlone)
{
   AIO_RegisterRoutine(Touch);
   ASSERT_TRUE(Host_PowerOn(&vm_));
   ASSERT_TRUE(SharedArea_PowerOn(&vm_));
   ASSERT_TRUE(AIO_PowerOn(&vm_));
   Device owner = {};
   owner.vm = &vm_;
   void *shared = nullptr;
   AIOChannel *ch = AIO_Create(&owner, "ide0:0", 100, &shared);
   ASSERT_NE(ch, nullptr);
   EXPECT_GE(HostWindow_RamOffset(shared), 0); // from the ram file
   AIO_Request(ch, Touch, AIO_NullCompletion);
   ASSERT_TRUE(AIO_WaitIdle(ch));
   EXPECT_EQ(static_cast<uint8_t *>(shared)[0], 0xA5);
   // The slave announced itself and closed its copy: still one machine.
   EXPECT_EQ(Kymon_Request(vm_.host->driverFd, IOCTLCMD_COUNT_VMS, 0), 1);
   pid_t pid = ch->pid;
   // Being static, it can be used by the lambda without a capture. The start value -1 does not
   // read as a normal exit, so the checks below fail if the observer is not called.
   static int status = -1;
   AIO_SetReapObserver([](pid_t, int st) { status = st; });
   PowerOff(); // collects the slave's exit
   AIO_SetReapObserver(nullptr);
   int left;
   // The slave has already been collected, so waitpid has no such child to return.
   EXPECT_NE(waitpid(pid, &left, WNOHANG), pid);
   EXPECT_TRUE(WIFEXITED(status));
   EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace

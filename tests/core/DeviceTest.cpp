// The device list: walk order, the suspend aggregate, connect and the
// guest's backdoor view of removable devices.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "TestSupport.h"
#include "core/boundary/Backdoor.h"
#include "core/checkpoint/Checkpoint.h"
#include "core/Device.h"
#include "core/boundary/DeviceBackdoor.h"
#include "core/GuiServices.h"
#include "core/Main.h"
#include "core/ModuleTable.h"

namespace {

// Runs the list functions on a bare machine from NewTestVM that is never powered on. Devices from
// MakeDevice record their callbacks as "name:event" in the global gDeviceEvents, which the tests
// compare as a whole to check order and count together. That log and the guest's device table
// outlive a test, so SetUp clears both before making the machine.
class DeviceListTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      gDeviceEvents.clear();
      Device_ResetGuestTable();
      vm = NewTestVM();
   }
   void
   TearDown() override
   {
      FreeTestVM(vm);
   }
   VM *vm = nullptr;
};

// B is added last and so comes first in each of the three walks. One event list covers them, so an
// extra or missing callback fails the test as well as a wrong order.
TEST_F(DeviceListTest, WalksVisitNewestFirst)
{
   Device_Add(vm, &MakeDevice("A")->hdr);
   Device_Add(vm, &MakeDevice("B")->hdr);
   Device_UpdateAll(vm);
   EXPECT_EQ(Device_SuspendAll(vm, true), (uint32_t)VM_STATE_SUSPENDED);
   Device_PowerOffAll(vm);
   EXPECT_EQ(gDeviceEvents, (std::vector<std::string>{"B:update", "A:update", "B:suspend",
                                                      "A:suspend", "B:off", "A:off"}));
   // Power-off also unlinks the devices, leaving an empty list.
   EXPECT_EQ(vm->devices, nullptr);
}

TEST_F(DeviceListTest, AddSetsOwnerAndRunningState)
{
   RecordingDevice *d = MakeDevice("A");
   // A state other than running is set first, so that the check below can tell that Device_Add
   // overwrites it.
   d->hdr.state = DEVICE_FAILED;
   Device_Add(vm, &d->hdr);
   EXPECT_EQ(d->hdr.vm, vm);
   EXPECT_EQ(d->hdr.state, (uint32_t)DEVICE_RUNNING);
}

TEST_F(DeviceListTest, SuspendSkipsDevicesNotRunning)
{
   RecordingDevice *a = MakeDevice("A");
   Device_Add(vm, &a->hdr);
   // The state is changed after Device_Add, which would otherwise set it back to running. B stays
   // running and is therefore the only one called.
   a->hdr.state = DEVICE_SUSPENDED;
   Device_Add(vm, &MakeDevice("B")->hdr);
   Device_SuspendAll(vm, true);
   EXPECT_EQ(gDeviceEvents, (std::vector<std::string>{"B:suspend"}));
}

TEST_F(DeviceListTest, DeviceWithoutCallbacksIsSuspendedResumedAndFreed)
{
   // The zeroed memory leaves the callbacks null, so the list code has to change the states by
   // itself. The device passes to the list, which frees it at power-off.
   Device *plain = static_cast<Device *>(calloc(1, sizeof(Device)));
   plain->name = "plain";
   Device_Add(vm, plain);
   EXPECT_EQ(Device_SuspendAll(vm, true), (uint32_t)VM_STATE_SUSPENDED);
   EXPECT_EQ(plain->state, (uint32_t)DEVICE_SUSPENDED);
   EXPECT_EQ(Device_ResumeAll(vm), (uint32_t)VM_STATE_RUNNING);
   EXPECT_EQ(plain->state, (uint32_t)DEVICE_RUNNING);
   Device_PowerOffAll(vm); // warns and frees it (the leak checker sees a miss)
   EXPECT_EQ(vm->devices, nullptr);
}

struct AggregateCase {
   std::vector<uint32_t> states; // oldest first
   uint32_t expected;
};

// Each case builds its list from scratch on the machine that DeviceListTest provides.
class SuspendStateTest : public DeviceListTest,
                         public ::testing::WithParamInterface<AggregateCase> {};

TEST_P(SuspendStateTest, Aggregate)
{
   for (uint32_t s : GetParam().states) {
      RecordingDevice *d = MakeDevice("d");
      Device_Add(vm, &d->hdr);
      // This has to follow Device_Add, which marks the device as running.
      d->hdr.state = s;
   }
   // The aggregate is worked out from the device states alone; no device is asked to suspend here.
   EXPECT_EQ(Device_SuspendState(vm), GetParam().expected);
}

// Suspending outranks failed, and failed outranks suspended: {FAILED, SUSPENDED} gives the stuck
// state, while {FAILED, SUSPENDING} is still suspending. An empty list counts as suspended.
INSTANTIATE_TEST_SUITE_P(
   States, SuspendStateTest,
   ::testing::Values(AggregateCase{{}, VM_STATE_SUSPENDED},
                     AggregateCase{{DEVICE_SUSPENDED, DEVICE_SUSPENDED}, VM_STATE_SUSPENDED},
                     AggregateCase{{DEVICE_SUSPENDED, DEVICE_SUSPENDING}, VM_STATE_SUSPENDING},
                     AggregateCase{{DEVICE_FAILED, DEVICE_SUSPENDED}, VM_STATE_SUSPENDED_STUCK},
                     // Still suspending wins over failed, in either order.
                     AggregateCase{{DEVICE_FAILED, DEVICE_SUSPENDING}, VM_STATE_SUSPENDING},
                     AggregateCase{{DEVICE_SUSPENDING, DEVICE_FAILED}, VM_STATE_SUSPENDING},
                     // A running device only warns.
                     AggregateCase{{DEVICE_RUNNING}, VM_STATE_SUSPENDED}));

// Connectable devices: "GUI" is added first so that power-off drops the
// Devices-menu entries again.
// The backdoor handlers work on the current machine, so this one is
// powered on (with a table that does nothing).
const ModulePowerOnEntry kNone[] = {{nullptr}};
const ModulePowerOnTable kNoneTable = {kNone, 1};

// Works on the current machine made by PowerOn, because the backdoor handlers and
// Device_DisconnectAll take no machine argument. The machine and its devices are released by
// MainPowerOff in TearDown, so tests only borrow the pointers they get from AddConnectable.
class ConnectTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      gDeviceEvents.clear();
      Device_ResetGuestTable();
      // Set before PowerOn, which runs the table; TearDown puts the program's own table back.
      MainSetPowerOnTable(&kNoneTable);
      PowerOn(false);
      vm = VM_Current();
      ASSERT_NE(vm, nullptr);
      ASSERT_TRUE(GX_AttachVM(vm));
   }
   void
   TearDown() override
   {
      // The machine was never run, so it is marked as running before the regular power-off.
      vm->runState = VM_STATE_RUNNING;
      MainPowerOff(vm, false, false);
      MainSetPowerOnTable(nullptr);
   }
   VM *vm = nullptr;
   // Adds a connectable device that the list then owns. With result false its connect callback
   // reports failure, which the error tests use.
   RecordingDevice *
   AddConnectable(const char *name, bool result = true)
   {
      RecordingDevice *d = MakeDevice(name, DEVICE_SUSPENDED, true, result);
      Device_Add(vm, &d->hdr);
      return d;
   }
   // Asks the handler as a guest would: the index goes into the upper 16 bits of EBX and the byte
   // offset into the lower 16, so index 1 at offset 32 is 0x00010020. Returns EAX, 1 for success
   // and 0 for a refused request, and passes back the EBX the handler left.
   uint32_t
   Info(uint32_t index, uint32_t offset, uint32_t *ebx)
   {
      uint32_t regs[8] = {};
      regs[BD_EBX] = index << 16 | offset;
      uint32_t eax = DeviceBackdoorInfo(nullptr, regs);
      *ebx = regs[BD_EBX];
      return eax;
   }
   // Bit 31 of EBX carries the wanted state and the low bits the index, so connecting entry 0
   // sends 0x80000000 and disconnecting it sends 0.
   uint32_t
   Toggle(uint32_t index, bool on)
   {
      uint32_t regs[8] = {};
      regs[BD_EBX] = index | (on ? 0x80000000u : 0);
      return DeviceBackdoorConnect(nullptr, regs);
   }
};

TEST_F(ConnectTest, ConnectByExactName)
{
   RecordingDevice *cd = AddConnectable("ide1:0");
   // Names compare with case, so the upper-case spelling finds no device.
   EXPECT_FALSE(Device_Connect(vm, "IDE1:0", true));
   EXPECT_FALSE(Device_Connect(vm, "GUI", true)); // not connectable
   EXPECT_TRUE(Device_Connect(vm, "ide1:0", true));
   EXPECT_TRUE(cd->hdr.connected);
   EXPECT_TRUE(Device_Connect(vm, "ide1:0", false));
   EXPECT_FALSE(cd->hdr.connected);
}

TEST_F(ConnectTest, FailedConnectPostsErrorAndKeepsFlag)
{
   MsgCapture capture;
   // The false makes the connect callback fail, so the flag must stay clear and one error must
   // name the device.
   RecordingDevice *cd = AddConnectable("floppy0", false);
   EXPECT_FALSE(Device_Connect(vm, "floppy0", true));
   EXPECT_FALSE(cd->hdr.connected);
   ASSERT_EQ(capture.posts.size(), 1u);
   EXPECT_EQ(capture.posts[0].key, "msg.device.badconnect");
   EXPECT_NE(capture.posts[0].text.find("Failed to connect device floppy0"), std::string::npos);
}

// The result holds "b" before "a" because the newest device comes first. "plain" and the GUI
// device are on the list too but are not connectable, so they are left out.
TEST_F(ConnectTest, ListGivesConnectableDevicesInListOrder)
{
   AddConnectable("a");
   Device_Add(vm, &MakeDevice("plain")->hdr);
   RecordingDevice *b = AddConnectable("b");
   b->hdr.connected = TRUE;
   const char *names[4];
   bool connected[4];
   ASSERT_EQ(Device_List(vm, 4, names, connected), 2);
   EXPECT_STREQ(names[0], "b");
   EXPECT_TRUE(connected[0]);
   EXPECT_STREQ(names[1], "a");
   EXPECT_FALSE(connected[1]);
   // The count is limited by the size of the arrays: two devices match, but with room for one the
   // result is 1.
   EXPECT_EQ(Device_List(vm, 1, names, connected), 1);
}

// Nothing is configured for these devices, so both are tried. The one that fails costs a message
// but not the power-on, which still returns true.
TEST_F(ConnectTest, PowerOnConnectConnectsByDefault)
{
   RecordingDevice *a = AddConnectable("serial0");
   RecordingDevice *b = AddConnectable("sound", false);
   MsgCapture capture;
   EXPECT_TRUE(Device_PowerOnConnect(vm));
   EXPECT_TRUE(a->hdr.connected);
   EXPECT_FALSE(b->hdr.connected);
   ASSERT_EQ(capture.posts.size(), 1u);
   EXPECT_EQ(capture.posts[0].key, "msg.device.startdisconnected");
   EXPECT_NE(capture.posts[0].text.find("Device sound will start disconnected"), std::string::npos);
}

// Entries follow the list order, so ide1:0, added last, is entry 0 and floppy0 is entry 1. An
// entry is 40 bytes: the name from offset 0, the index at 32 and the connected byte at 36.
TEST_F(ConnectTest, BackdoorInfoReadsTheTableBuiltAtOffsetZero)
{
   RecordingDevice *a = AddConnectable("floppy0");
   AddConnectable("ide1:0");
   a->hdr.connected = TRUE;
   uint32_t ebx = 0;

   // Nothing asked offset 0 yet: the table is empty.
   EXPECT_EQ(Info(0, 4, &ebx), 0u);

   ASSERT_EQ(Info(0, 0, &ebx), 1u);
   // The first character lands in the lowest byte: 'i' is 0x69, 'd' 0x64, 'e' 0x65 and '1' 0x31.
   EXPECT_EQ(ebx, 0x31656469u); // "ide1", little-endian
   ASSERT_EQ(Info(1, 0, &ebx), 1u);
   EXPECT_EQ(ebx, 0x706f6c66u); // "flop"
   ASSERT_EQ(Info(1, 32, &ebx), 1u);
   EXPECT_EQ(ebx, 1u); // its own index
   ASSERT_EQ(Info(1, 36, &ebx), 1u);
   EXPECT_EQ(ebx, 1u);               // connected byte, then zeros
   EXPECT_EQ(Info(2, 4, &ebx), 0u);  // empty entry
   EXPECT_EQ(Info(52, 4, &ebx), 0u); // beyond the table
   // A read takes four bytes: from offset 36 it ends exactly at byte 40, from 37 it would need
   // byte 41.
   EXPECT_EQ(Info(1, 37, &ebx), 0u); // would reach past the 40-byte entry
}

TEST_F(ConnectTest, BackdoorToggleFollowsBit31)
{
   RecordingDevice *a = AddConnectable("floppy0");
   a->hdr.connected = TRUE;
   uint32_t ebx = 0;
   // The read at offset 0 builds the table; before it there would be no entry for the toggle to
   // find.
   ASSERT_EQ(Info(0, 0, &ebx), 1u);

   EXPECT_EQ(Toggle(0, false), 1u);
   EXPECT_FALSE(a->hdr.connected);
   ASSERT_EQ(Info(0, 36, &ebx), 1u); // offset 36 does not rebuild the table
   // Only the low byte is the connected flag, hence the mask. As the table was not rebuilt, the
   // toggle has to show through the existing one.
   EXPECT_EQ(ebx & 0xff, 0u);

   EXPECT_EQ(Toggle(0, true), 1u);
   EXPECT_TRUE(a->hdr.connected);
   EXPECT_EQ(Toggle(1, true), 0u); // empty entry
   EXPECT_EQ(Toggle(52, true), 0u);
}

// The flag stands for the wanted state and not for the moment's link, so reconnecting knows which
// devices to call. serial1 was not connected and must not be called in either direction.
TEST_F(ConnectTest, DisconnectAllKeepsFlagForReconnect)
{
   RecordingDevice *a = AddConnectable("serial0");
   RecordingDevice *b = AddConnectable("serial1");
   a->hdr.connected = TRUE;

   Device_DisconnectAll();
   EXPECT_EQ(gDeviceEvents, (std::vector<std::string>{"serial0:disconnect"}));
   EXPECT_TRUE(a->hdr.connected); // remembered for the reconnect
   gDeviceEvents.clear();
   Device_ReconnectAll();
   EXPECT_EQ(gDeviceEvents, (std::vector<std::string>{"serial0:connect"}));
   EXPECT_EQ(b->connectCalls, 0);
}

// Saves the flags 1 and 0, swaps them in memory and restores, so both devices have to change for
// the checks to pass.
TEST_F(ConnectTest, ResumedFlagsComeFromTheFileNotFromStartConnected)
{
   RecordingDevice *a = AddConnectable("serial0");
   RecordingDevice *b = AddConnectable("serial1");
   a->hdr.connected = TRUE;
   char tmpl[] = "/tmp/ostrel-devices-XXXXXX";
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   const std::string base = std::string(tmpl) + "/vm";

   CheckpointState cs{};
   CheckpointDumperAlloc(&cs);
   ASSERT_TRUE(Dumper_BeginWrite(cs.dumper, 1, base.c_str(), false));
   // DeviceCheckpoint serves both directions, and the mode decides whether it writes the flags or
   // reads them.
   cs.mode = CPT_MODE_SAVE;
   // The restore below opens the group by the same name, so the two have to agree.
   ASSERT_TRUE(Dumper_BeginGroup(cs.dumper, "devices"));
   EXPECT_TRUE(DeviceCheckpoint(&cs, vm));
   Dumper_EndGroup(cs.dumper);
   ASSERT_TRUE(Dumper_End(cs.dumper, 1));

   a->hdr.connected = FALSE; // the restore puts the saved flags back
   b->hdr.connected = TRUE;
   CheckpointDumperAlloc(&cs);
   cs.mode = CPT_MODE_RESTORE;
   ASSERT_TRUE(Dumper_BeginRead(cs.dumper, base.c_str(), false, true));
   ASSERT_TRUE(Dumper_OpenGroup(cs.dumper, "devices"));
   EXPECT_TRUE(DeviceCheckpoint(&cs, vm));
   Dumper_CloseGroup(cs.dumper, "devices");
   Dumper_EndRead(cs.dumper, false);
   Dumper_Free(&cs);
   // The dumper adds ".cpt" to the base name. The file has to go first, because rmdir removes only
   // an empty directory.
   unlink((base + ".cpt").c_str());
   rmdir(tmpl);
   EXPECT_TRUE(a->hdr.connected);
   EXPECT_FALSE(b->hdr.connected);

   // Both would start connected by default; after the resume only the
   // device saved as connected is connected.
   gDeviceEvents.clear();
   EXPECT_TRUE(Device_PowerOnConnect(vm));
   EXPECT_EQ(gDeviceEvents, (std::vector<std::string>{"serial0:connect"}));
   EXPECT_FALSE(b->hdr.connected);

   // The indication lasts one power-on.
   gDeviceEvents.clear();
   // The saved flags are used up by the call above, so both devices follow the default again,
   // newest first.
   EXPECT_TRUE(Device_PowerOnConnect(vm));
   EXPECT_EQ(gDeviceEvents, (std::vector<std::string>{"serial1:connect", "serial0:connect"}));
}

} // namespace

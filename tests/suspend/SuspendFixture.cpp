/*
 * SuspendFixture.cpp --
 *
 *    The suspend tests' machine (see the header).
 */
#include "SuspendFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/host/AIO.h"
#include "core/Device.h"
#include "core/boundary/Backdoor.h"
#include "core/boundary/GuestMsg.h"
#include "core/boundary/GuestRpc.h"
#include "core/GuiServices.h"
#include "core/boundary/IOSpace.h"
#include "core/Main.h"
#include "core/ModuleTable.h"
#include "core/boundary/MonitorLoop.h"
#include "core/boundary/PhysMem.h"
#include "core/boundary/Poll.h"
#include "core/boundary/SharedArea.h"
#include "core/State.h"
#include "devices/disk/DiskInit.h"
#include "devices/disk/DiskRequest.h"
#include "lib/config/Config.h"
#include "machine/Machine.h"

// The power-on functions below receive nothing but the VM, so the fixture passes its settings
// through these globals. They have to be set before the power-on that should see them; a derived
// fixture does that before calling SuspendTest::SetUp.
std::vector<uint8_t> *gSuspendGuestMem;
uint32_t gSuspendHostFlags;
bool gSuspendMapMemory;
bool gSuspendFailGroup;
bool gSuspendDisks;
// 64 pages of 4096 bytes give the guest 262144 bytes of memory.
size_t gSuspendPages = 64;

namespace {

// Serves the call that the second step of Save returns when there is nothing to save, so that the
// monitor loop has a handler for it.
uint32_t
NoopCall(void *, uint32_t *)
{
   return 0;
}


bool
LogPowerOn(VM *vm)
{
   MonitorLoop_RegisterHandler(vm, MONCALL_LOG_NOOP, NoopCall, nullptr);
   return true;
}


bool
LogPowerOnShared(VM *)
{
   return SharedArea_Alloc("LogLevels", SHARED_BLOCK_LOG_LEVELS) != nullptr;
}


// The page count follows from the buffer, 262144 / 4096 = 64, and is set before the mapping is
// tried. If mapping is off or returns null, the guest runs on the fixture's buffer instead. The
// two misc values need the shared area, which is powered on earlier in the table.
bool
MemoryPowerOn(VM *vm)
{
   PhysMem_SetRamPages((uint32_t)(gSuspendGuestMem->size() / 4096));
   vm->guestMemBase = nullptr;
   if (gSuspendMapMemory) {
      /* As the monitor start-up does when it creates guest memory. */
      vm->guestMemBase = Checkpoint_RestoreMemory(vm, nullptr, 0, nullptr, 0);
   }
   if (vm->guestMemBase == nullptr) {
      vm->guestMemBase = gSuspendGuestMem->data();
   }
   SharedArea_SetMisc(vm, MISC_MHZ_ESTIMATE, FAKE_MHZ);
   SharedArea_SetMisc(vm, MISC_HOST_CPU_FLAGS, gSuspendHostFlags);
   return true;
}


bool
VideBlockPowerOn(VM *)
{
   return SharedArea_Alloc("VIDE", SHARED_BLOCK_VIDE) != nullptr;
}


/* The drive ide0:0 as the disk layer's power-on makes it, without the
 * transfer buffers (their machine pages need the driver). */
bool
DisksPowerOn(VM *vm)
{
   if (!gSuspendDisks) {
      return true;
   }
   // Request state left by an earlier power-on in this process is dropped before the drive is
   // opened.
   DiskRequest_Reset();
   bool hint = false;
   DiskDevice *drive = nullptr;
   // An open that succeeds without yielding a drive also counts as a failure, since the drive is
   // used just below.
   if (!AIO_PowerOn(vm) || !DiskOpenDevice(vm, "ide", 0, 0, &hint, &drive) || drive == nullptr) {
      return false;
   }
   VIDEBlock *vide = static_cast<VIDEBlock *>(SharedArea_Alloc("VIDE", SHARED_BLOCK_VIDE));
   // Drive ide0:0 belongs to the first controller, so it is tied to entry 0 of the shared block.
   drive->shared->controller = &vide->ctl[0];
   return true;
}


// When asked to, adds a group whose first callback reports failure, which lets a test see how a
// checkpoint copes with a group that fails.
bool
FailGroupPowerOn(VM *)
{
   if (gSuspendFailGroup) {
      Checkpoint_RegisterGroup(
         "devices", [](CheckpointState *, void *) { return false; }, nullptr, nullptr);
   }
   return true;
}


bool
BackdoorPowerOn(VM *vm)
{
   return Backdoor_Init(vm);
}


// The order matters. The shared area comes before everything that allocates from it, the
// checkpoint module before the entries that register groups, and the resume last, when memory,
// devices and groups are there to be restored.
const ModulePowerOnEntry kEntries[] = {
   {MonitorLoop_PowerOn}, {Poll_PowerOn},          {LogPowerOn},
   {SharedArea_PowerOn},  {MonitorAction_PowerOn}, {LogPowerOnShared},
   {Poll_PowerOnShared},  {PhysMem_PowerOn},       {Stats_PowerOn},
   {IOSpace_PowerOn},     {Checkpoint_PowerOn},    {MemoryPowerOn},
   {BackdoorPowerOn},     {GuestMsg_PowerOn},      {GuestRpc_PowerOn},
   {VideBlockPowerOn},    {DisksPowerOn},          {Device_PowerOnCheckpoint},
   {FailGroupPowerOn},    {Checkpoint_ResumeVM},
};
const ModulePowerOnTable kTable = {kEntries, sizeof kEntries / sizeof kEntries[0]};

} // namespace


void
SuspendTest::SetUp()
{
   // The machine's own checkpoint groups (the IDE registers) are saved.
   Machine_Install();
   char tmpl[] = "/tmp/suspend-test-XXXXXX";
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   // The checkpoint directory is set to "." below, so the process moves into the new directory and
   // its files land there. The old directory is kept for TearDown.
   dir_ = tmpl;
   char cwd[4096];
   ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
   oldCwd_ = cwd;
   ASSERT_EQ(chdir(dir_.c_str()), 0);
   FakeClock::Install();
   msgs = new MsgCapture();
   MsgCapture::posts.clear();
   MsgCapture::questionButtons.clear();
   MsgCapture::questionAnswer = 0;
   MsgCapture::hintAnswer = 0;
   // Static, so the contents outlive each power-off and only the next SetUp clears them. A test
   // can therefore compare or alter guest memory between a suspend and its resume.
   static std::vector<uint8_t> memory;
   memory.assign(gSuspendPages * 4096, 0);
   gSuspendGuestMem = &memory;
   gSuspendHostFlags = hostFlags;
   Config_SetBool(FALSE, "checkpoint.checkpointed");
   Config_SetString(".", "checkpoint.directory");
   Config_SetString("CPT", "checkpoint.cptConfigName");
   Config_SetBool(TRUE, "ide0:0.present");
   /* The suspend file is named after the open configuration. */
   ASSERT_TRUE(GX_SaveConfigAs(Path("vm.cfg").c_str()));
   // Must precede the power-on, which would otherwise run without this table.
   MainSetPowerOnTable(&kTable);
   vm = PowerOnMachine();
   ASSERT_NE(vm, nullptr);
}


void
SuspendTest::TearDown()
{
   // The machine goes first, while the message capture, the fake clock and the module table it was
   // started with are still in place.
   PowerOffMachine();
   MainSetPowerOnTable(nullptr);
   Poll_SetDeviceHooks(nullptr);
   FakeClock::Uninstall();
   FakeMonitor::current = nullptr;
   MonitorLoop_SetDriver(nullptr);
   delete msgs;
   Config_SetBool(FALSE, "ide0:0.present");
   // Back to the defaults, as the next test in this process reads the same globals.
   gSuspendMapMemory = false;
   gSuspendDisks = false;
   gSuspendPages = 64;
   Config_SetBool(FALSE, "checkpoint.checkpointed");
   // The process leaves the temporary directory before it is removed.
   if (chdir(oldCwd_.c_str()) != 0) {
      ADD_FAILURE() << "chdir back";
   }
   std::string cmd = "rm -rf '" + dir_ + "'";
   if (system(cmd.c_str()) != 0) {
      ADD_FAILURE() << "cleanup";
   }
}


// Also used for the resume: a suspend file left by an earlier Save is picked up by the table's
// last entry. The host flags are copied anew each time, so a test can change hostFlags in between
// and resume on a different processor. Returns null if no machine came up.
VM *
SuspendTest::PowerOnMachine(bool reset)
{
   gSuspendHostFlags = hostFlags;
   PowerOn(reset);
   vm = VM_Current();
   if (vm != nullptr) {
      vm->runState = VM_STATE_RUNNING;
   }
   return vm;
}


// Does nothing to a machine that is already off, so TearDown can call it after a test that powered
// off itself.
void
SuspendTest::PowerOffMachine()
{
   if (VM_Current() != nullptr) {
      MainPowerOff(VM_Current(), false, false);
   }
   vm = nullptr;
}


// Runs a suspend or checkpoint as two monitor calls. The first passes firstSubCode; if its
// handling posts the checkpoint action with stage 3, the second makes the save call with the
// descriptors. A refused preparation posts nothing, so the second step becomes a no-op and no file
// is written.
void
SuspendTest::Save(uint32_t firstSubCode)
{
   // An action left from an earlier Save would look like a successful preparation.
   monitor.actions.clear();
   monitor.Script({
      [=](VM *vm) {
         vm->callBlock[1] = firstSubCode;
         return MONCALL_CHECKPOINT;
      },
      [this](VM *vm) {
         /* The save stage follows only when the preparation posted it. */
         bool posted = false;
         for (const MonitorAction &a : monitor.actions) {
            posted = posted || (a.code == MACTION_CHECKPOINT && a.arg1 == 3);
         }
         if (!posted) {
            return MONCALL_LOG_NOOP;
         }
         vm->callBlock[1] = 3;
         memcpy(&vm->callBlock[2], descriptors, sizeof descriptors);
         return MONCALL_CHECKPOINT;
      },
   });
   vm->runState = VM_STATE_RUNNING;
   monitor.Run(vm);
}


// Makes the two calls that follow a restore, 6 and then 4. It needs a running machine, so check
// PowerOnMachine's result first.
void
SuspendTest::AfterRestore()
{
   monitor.Script({
      [](VM *vm) {
         vm->callBlock[1] = 6;
         return MONCALL_CHECKPOINT;
      },
      [this](VM *vm) {
         // The descriptors come back in the block from call 6. They are kept in the fixture, where
         // a later Save takes them from.
         memcpy(descriptors, &vm->callBlock[2], sizeof descriptors);
         vm->callBlock[1] = 4;
         return MONCALL_CHECKPOINT;
      },
   });
   vm->runState = VM_STATE_RUNNING;
   monitor.Run(vm);
}


// Matches the whole key, among the messages captured since SetUp. Power-offs don't clear them, so
// a message from before the suspend still counts after the resume.
bool
SuspendTest::Posted(const std::string &key) const
{
   for (const CapturedMsg &m : MsgCapture::posts) {
      if (m.key == key) {
         return true;
      }
   }
   return false;
}


// Finds the text anywhere within a message, for cases where the wording matters and not the key.
bool
SuspendTest::PostedText(const std::string &text) const
{
   for (const CapturedMsg &m : MsgCapture::posts) {
      if (m.text.find(text) != std::string::npos) {
         return true;
      }
   }
   return false;
}


// A file that can't be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t>
SuspendTest::ReadFile(const std::string &name) const
{
   std::ifstream in(Path(name), std::ios::binary);
   return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}


// Replaces the whole file, so a shorter content leaves no old bytes behind it.
void
SuspendTest::WriteFile(const std::string &name, const std::vector<uint8_t> &bytes) const
{
   std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
   out.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
}

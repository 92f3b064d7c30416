/*
 * DeviceHarness.cpp --
 *
 *    The fake machine of the device tests.
 */
#include "DeviceHarness.h"

#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/GuiServices.h"
#include "core/boundary/IOSpace.h"
#include "core/Main.h"
#include "core/ModuleTable.h"
#include "core/boundary/MonitorLoop.h"
#include "core/boundary/PhysMem.h"
#include "core/boundary/Poll.h"
#include "core/boundary/SharedArea.h"
#include "core/images/NvramStore.h"
#include "lib/config/Config.h"
#include "lib/config/Dict.h"
#include "lib/msg/Msg.h"

uint64_t DeviceTest::realUs;
uint64_t DeviceTest::hostTsc;
int DeviceTest::questionAnswer;

namespace {

// The driver and message callbacks carry no fixture argument, so they find the running test here.
DeviceTest *current;
MsgCallbacks savedCallbacks;
// Lets HarnessMonitorPowerOn, which gets only a VM, reach the buffer. The machine keeps a raw
// pointer into it, so the vector must not be resized while the machine is on.
std::vector<uint8_t> *fixtureMemory;

uint64_t
HarnessNow(void)
{
   return DeviceTest::realUs;
}
uint64_t
HarnessTsc(void)
{
   return DeviceTest::hostTsc;
}
uint64_t
HarnessTscHz(void)
{
   // 100,000,000 ticks a second, which is the 100 ticks per microsecond that HarnessSelect and
   // AdvanceReal add; the rates must agree.
   return (uint64_t)HARNESS_MHZ * 1000000;
}

int
HarnessTimerFd(VM *, uint64_t, bool *isRtc)
{
   *isRtc = false;
   return -1;
}

// Never sleeps: it polls the descriptors with a zero timeout and, if none is ready, pretends that
// the whole timeout passed. A timeout of 1000 us adds 1000 to realUs and 100,000 to hostTsc.
int
HarnessSelect(int nfds, fd_set *readSet, uint64_t timeoutUs)
{
   struct timeval zero = {0, 0};
   // select overwrites the set it is given, so it works on a copy and the caller's set changes
   // only once the outcome is known.
   fd_set copy = *readSet;
   int ready = nfds > 0 ? select(nfds, &copy, nullptr, nullptr, &zero) : 0;
   if (ready > 0) {
      *readSet = copy;
      return ready;
   }
   DeviceTest::realUs += timeoutUs;
   DeviceTest::hostTsc += timeoutUs * HARNESS_MHZ;
   // A timeout must leave no descriptor marked, or the caller would take its own request bits for
   // ready ones.
   FD_ZERO(readSet);
   return 0;
}

const PollHostOps harnessHost = {HarnessNow, HarnessTsc, HarnessTscHz, HarnessTimerFd,
                                 HarnessSelect};

uint32_t
NoopCall(void *, uint32_t *)
{
   return 0;
}

bool
HarnessLogPowerOn(VM *vm)
{
   // HarnessRun returns this call when it has nothing to hand on, so the loop needs a handler for
   // it.
   MonitorLoop_RegisterHandler(vm, MONCALL_LOG_NOOP, NoopCall, nullptr);
   return true;
}

bool
HarnessMonitorPowerOn(VM *vm)
{
   vm->guestMemBase = fixtureMemory->data();
   PhysMem_SetRamPages(HARNESS_RAM_PAGES);
   SharedArea_SetMisc(vm, MISC_MHZ_ESTIMATE, HARNESS_MHZ);
   return true;
}

// The order matters: the loop is up before HarnessLogPowerOn registers a handler with it, and the
// shared area before HarnessMonitorPowerOn writes the clock estimate into it.
const ModulePowerOnEntry entries[] = {
   {MonitorLoop_PowerOn},   {Poll_PowerOn},          {HarnessLogPowerOn}, {SharedArea_PowerOn},
   {MonitorAction_PowerOn}, {Poll_PowerOnShared},    {PhysMem_PowerOn},   {Stats_PowerOn},
   {IOSpace_PowerOn},       {HarnessMonitorPowerOn}, {GX_AttachVM},
};
const ModulePowerOnTable table = {entries, sizeof entries / sizeof entries[0]};

/* The slot behind a port-table entry, or -1 for an ordinary port. */
int
HarnessSlotOf(VM *vm, int index)
{
   // The low byte of a slot handler is the slot number and the rest is the marker:
   // IOSPACE_SLOT_HANDLER + 5 gives 5. The index must be a found one, which In and Out check
   // first.
   uint32_t h = vm->ioSpace->table->entries[index].handler;
   return (h & ~0xFFu) == IOSPACE_SLOT_HANDLER ? (int)(h & 0xFF) : -1;
}

/* The scripted monitor: one port access, then a quiet return. */
struct Script {
   int step;
   int index;
   uint16_t port;
   uint32_t size, flags, value, result;
   int call; // 0: a port access
   // Copied to the call block from word 1 on; used only when call is not 0.
   std::vector<uint32_t> args;
} script;

// A run takes three entries: the first hands over the staged call, the second collects the reply,
// and the third asks for power-off, since nothing earlier in the script ends the loop.
int32_t
HarnessRun(VM *vm)
{
   current->Drain(); // the monitor takes the queue at every entry
   switch (script.step++) {
   case 0: {
      uint32_t *b = vm->callBlock;
      if (script.call != 0) {
         for (size_t i = 0; i < script.args.size(); i++) {
            b[1 + i] = script.args[i];
         }
         return script.call;
      }
      // Words 1 to 5 carry index, port, size, flags and value, in that order.
      b[1] = (uint32_t)script.index;
      b[2] = script.port;
      b[3] = script.size;
      b[4] = script.flags;
      b[5] = script.value;
      return MONCALL_IOSPACE_PORT;
   }
   case 1:
      // The reply can be read only at this entry, after the loop has handled the call and left its
      // answer in word 1.
      script.result = vm->callBlock[1];
      return MONCALL_LOG_NOOP;
   default:
      MainRequestPowerOff();
      return MONCALL_LOG_NOOP;
   }
}

bool
HarnessLock(VM *, uint32_t addr)
{
   return addr != 0;
}
uint32_t
HarnessMPN(VM *, uint32_t addr)
{
   // Adding 1 keeps the page number from being 0: address 0x5000 gives 6, and address 0 gives 1.
   return addr / 4096 + 1;
}
void
HarnessUnlock(VM *, uint32_t)
{}
uint32_t anonNext = 0x20000000u;
uint32_t
HarnessAnon(VM *, uint32_t)
{
   uint32_t a = anonNext;
   anonNext += 4096;
   return a;
}
void
HarnessCore(VM *)
{}

int
HarnessPost(MsgSeverity severity, const char *key, const char *text)
{
   // A null key or text becomes an empty string, because std::string must not be built from a null
   // pointer.
   current->posts.push_back(PostedMsg{severity, key ? key : "", text ? text : ""});
   return 0;
}
int
HarnessQuestion(const MsgButtonList *, const char *text)
{
   // Severity -1 sets a question apart from the posted messages in the same list.
   current->posts.push_back(PostedMsg{-1, "question", text ? text : ""});
   return DeviceTest::questionAnswer;
}
int
HarnessProgress(const char *, int, bool)
{
   return 0;
}
int
HarnessHint(const char *, const char *, int)
{
   return 0;
}
char *
HarnessFileName(const char *)
{
   return nullptr;
}

} // namespace


void
DeviceTest::SetUp()
{
   // Set before the callbacks and power-on, as a message posted from there on is recorded through
   // it.
   current = this;
   questionAnswer = 0;
   realUs = 1000000;
   hostTsc = realUs * HARNESS_MHZ;
   Poll_SetHostOps(&harnessHost);
   Msg_GetCallbacks(&savedCallbacks);
   static const MsgCallbacks cbs = {HarnessPost, HarnessFileName, HarnessQuestion, HarnessProgress,
                                    HarnessHint};
   Msg_SetCallbacks(&cbs);
   // Must precede PowerOn, which stores the address of this buffer in the machine. The size is 512
   // * 4096 = 2,097,152 bytes.
   guestMem.assign((size_t)HARNESS_RAM_PAGES * 4096, 0);
   fixtureMemory = &guestMem;
   NvramStore_Clear();
   // The devices reach the user interface as in the program (its table,
   // without a window).
   GuiServices_Set(&GX_Services);
   MainSetPowerOnTable(&table);
   PowerOn(false);
   vm = VM_Current();
   ASSERT_NE(vm, nullptr);
   static const MonitorDriverOps ops = {HarnessRun,    HarnessLock, HarnessMPN,
                                        HarnessUnlock, HarnessAnon, HarnessCore};
   MonitorLoop_SetDriver(&ops);
   char tmpl[] = "/tmp/devtest-XXXXXX";
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   // The suffix must stay three characters long: TearDown and the floppy tests cut exactly three
   // to get the folder back.
   cptBase = std::string(tmpl) + "/vm";
}

void
DeviceTest::TearDown()
{
   // A test may have powered the machine off already.
   if (VM_Current() != nullptr) {
      MainPowerOff(VM_Current(), false, false);
   }
   MainSetPowerOnTable(nullptr);
   MonitorLoop_SetDriver(nullptr);
   /* Settings a test made end with it. */
   Dictionary_Clear(Config_GetLevel(CONFIG_CONFIG));
   Poll_SetHostOps(nullptr);
   Msg_SetCallbacks(&savedCallbacks);
   Msg_Reset();
   /* The test's own files (images, backing files) go with its folder. */
   std::error_code ignored;
   std::filesystem::remove_all(cptBase.substr(0, cptBase.size() - 3), ignored);
   current = nullptr;
}

// Stages the read, runs the loop once and cuts the reply to the access width. An unclaimed port
// fails the test and answers all ones without a run.
uint32_t
DeviceTest::In(uint16_t port, uint32_t size)
{
   int index = IOSpace_Lookup(vm, port);
   EXPECT_GE(index, 0) << "port 0x" << std::hex << port << " not claimed";
   if (index < 0) {
      return 0xFFFFFFFFu;
   }
   int slot = HarnessSlotOf(vm, index);
   if (slot >= 0) {
      script = Script{
         0, 0, 0, 0, 0, 0, 0, MONCALL_IOSPACE_SLOT, {(uint32_t)slot, port, size, IOSPACE_IN, 0}};
   } else {
      script = Script{0, index, port, size, IOSPACE_IN, 0, 0, 0, {}};
   }
   MonitorLoop_Run(vm);
   // Size 4 is handled apart because shifting a 32-bit value by 32 is undefined. Size 2 gives
   // 0xFFFF.
   uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
   return script.result & mask;
}

void
DeviceTest::Out(uint16_t port, uint32_t value, uint32_t size)
{
   int index = IOSpace_Lookup(vm, port);
   EXPECT_GE(index, 0) << "port 0x" << std::hex << port << " not claimed";
   if (index < 0) {
      return;
   }
   int slot = HarnessSlotOf(vm, index);
   if (slot >= 0) {
      /* The monitor latches the written bits before it hands the access on. */
      IOSpaceSlot *sl = &vm->ioSpace->table->slots[slot];
      // Bits outside writeMask keep their value: 0xF0 with mask 0x0F and a written 0x35 becomes
      // 0xF5.
      sl->value = (sl->value & ~sl->writeMask) | (value & sl->writeMask);
      script = Script{0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0,
                      MONCALL_IOSPACE_SLOT,
                      {(uint32_t)slot, port, size, IOSPACE_OUT, value}};
   } else {
      script = Script{0, index, port, size, IOSPACE_OUT, value, 0, 0, {}};
   }
   MonitorLoop_Run(vm);
}

void
DeviceTest::PowerOff(bool reset)
{
   if (VM_Current() != nullptr) {
      MainPowerOff(VM_Current(), reset, false);
   }
   // Port accesses and Drain go through vm, so they have to wait for PowerCycle.
   vm = nullptr;
}

void
DeviceTest::PowerCycle(bool reset)
{
   PowerOff(reset);
   lineState = 0;
   memset(raiseCount, 0, sizeof raiseCount);
   allActions.clear();
   PowerOn(reset);
   vm = VM_Current();
   ASSERT_NE(vm, nullptr);
}

void
DeviceTest::MonitorCall(int call, std::vector<uint32_t> args)
{
   // The call must not be 0, which HarnessRun takes as a port access.
   script = Script{0, 0, 0, 0, 0, 0, 0, call, std::move(args)};
   MonitorLoop_Run(vm);
}

bool
DeviceTest::PortClaimed(uint16_t port)
{
   return IOSpace_Lookup(vm, port) >= 0;
}

void
DeviceTest::AdvanceVirtual(uint64_t us)
{
   SharedArea_SetTSC(vm, SharedArea_GetTSC(vm) + us * HARNESS_MHZ);
}

void
DeviceTest::AdvanceReal(uint64_t us)
{
   realUs += us;
   hostTsc += us * HARNESS_MHZ;
}

void
DeviceTest::RunPoll()
{
   PollRunDue(vm, realUs, Poll_GetVtime(vm));
}

void
DeviceTest::Drain()
{
   MonitorActionQueue *q = vm->actionQueue;
   // The second bound keeps the loop inside the array even if count is larger than the queue.
   for (uint32_t i = 0; i < q->count && i < MACTION_QUEUE_SLOTS; i++) {
      const MonitorAction &a = q->entries[i];
      allActions.push_back(a);
      if (a.code == MACTION_INTR_LINES) {
         uint32_t before = lineState;
         lineState = (lineState & ~a.arg1) | a.arg2;
         /* As in the monitor's interrupt controllers, every raise is a
          * new edge, also on a line that is high already. */
         (void)before;
         for (int l = 0; l < 32; l++) {
            if (a.arg2 >> l & 1) {
               raiseCount[l]++;
            }
         }
      }
   }
   // Without this the next Drain would record the same actions again.
   q->count = 0;
   q->lineEntry = 0;
}

std::vector<MonitorAction>
DeviceTest::TakeActions()
{
   Drain();
   std::vector<MonitorAction> out;
   out.swap(allActions);
   return out;
}

int
DeviceTest::CountActions(uint32_t code)
{
   // Takes the whole queue, not just the matching actions, so a second call with another code sees
   // only later ones.
   int n = 0;
   for (const MonitorAction &a : TakeActions()) {
      n += a.code == code;
   }
   return n;
}

bool
DeviceTest::Line(int line)
{
   Drain();
   return lineState >> line & 1;
}

int
DeviceTest::Raises(int line)
{
   Drain();
   return raiseCount[line];
}

void
DeviceTest::ResetLines()
{
   // Raises still queued are counted before the reset, so they cannot turn up after it. The line
   // levels stay.
   Drain();
   memset(raiseCount, 0, sizeof raiseCount);
}

bool
DeviceTest::SaveGroup(const char *group, bool (*cb)(CheckpointState *, void *), void *data)
{
   CheckpointState cs{};
   CheckpointDumperAlloc(&cs);
   bool ok = Dumper_BeginWrite(cs.dumper, 1, cptBase.c_str(), false) &&
             Dumper_BeginGroup(cs.dumper, group);
   if (ok) {
      cs.mode = CPT_MODE_SAVE;
      ok = cb(&cs, data);
      Dumper_EndGroup(cs.dumper);
      // Dumper_End stands left of && so that the file is finished even when the callback failed.
      ok = Dumper_End(cs.dumper, 1) && ok;
   }
   Dumper_Free(&cs);
   return ok;
}

std::vector<std::string>
DeviceTest::RoundTripFields(const char *group, bool (*cb)(CheckpointState *, void *), void *data,
                            const std::vector<RecordField> &fields)
{
   std::vector<std::vector<uint8_t>> want;
   // A fixed seed makes the fill bytes the same on every run, so a lost field can be reproduced.
   uint32_t x = 0x9E3779B9u;
   for (const RecordField &f : fields) {
      std::vector<uint8_t> bytes(f.size);
      for (uint8_t &b : bytes) {
         x ^= x << 13;
         x ^= x >> 17;
         x ^= x << 5;
         b = (uint8_t)(x | 1); // never 0, so that a cleared byte shows
      }
      memcpy(f.at, bytes.data(), f.size);
      want.push_back(bytes);
   }
   std::vector<std::string> lost;
   if (!SaveGroup(group, cb, data)) {
      lost.push_back("(the save failed)");
      return lost;
   }
   for (const RecordField &f : fields) {
      memset(f.at, 0, f.size);
   }
   if (!RestoreGroup(group, cb, data)) {
      lost.push_back("(the restore failed)");
   }
   for (size_t i = 0; i < fields.size(); i++) {
      if (memcmp(fields[i].at, want[i].data(), fields[i].size) != 0) {
         lost.push_back(fields[i].name);
      }
   }
   return lost;
}

bool
DeviceTest::RestoreGroup(const char *group, bool (*cb)(CheckpointState *, void *), void *data)
{
   CheckpointState cs{};
   CheckpointDumperAlloc(&cs);
   bool ok = Dumper_BeginRead(cs.dumper, cptBase.c_str(), false, false) &&
             Dumper_OpenGroup(cs.dumper, group);
   if (ok) {
      cs.mode = CPT_MODE_RESTORE;
      ok = cb(&cs, data);
      Dumper_CloseGroup(cs.dumper, group);
   }
   // Tests the file and not ok, since the file can be open although the group was not found.
   if (cs.dumper->file != nullptr) {
      Dumper_EndRead(cs.dumper, false);
   }
   Dumper_Free(&cs);
   return ok;
}

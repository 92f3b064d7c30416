/*
 * SuspendResumeTest.cpp --
 *
 *    Suspend to disk and resume through the file format with the scripted
 *    monitor: the processor, memory and IDE groups come back, a used or
 *    damaged file is refused with a message, a failed save leaves older
 *    files alone, and checkpoints are written beside their configuration.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "GuestChannel.h"
#include "SuspendFixture.h"
#include "core/boundary/GuestRpc.h"
#include "core/checkpoint/Checkpoint.h"
#include "core/boundary/SharedArea.h"
#include "core/State.h"
#include "devices/disk/DiskLayer.h"
#include "lib/config/Config.h"

namespace {

void
Put32(uint8_t *p, uint32_t v)
{
   // The copy goes through memcpy because callers pass addresses with no alignment, such as the
   // byte just after a name found in a file image. The word is stored in host byte order.
   memcpy(p, &v, 4);
}


uint32_t
Get32(const uint8_t *p)
{
   uint32_t v;
   memcpy(&v, p, 4);
   return v;
}


bool
Exists(const std::string &path)
{
   // lstat looks at the name itself, so a symbolic link counts as existing whatever it points to.
   // The failed-save test depends on this to see that its planted link is gone.
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}


/* Byte ranges of vcpu[0] that the "cpu" group carries. */
const struct {
   // The ranges are half open: {1313, 1314} is the single byte 1313. Bytes in the gaps, such as 64
   // to 95, are neither filled by the loop in FillProcessor nor compared after a resume.
   uint32_t first, end;
} kSavedRanges[] = {
   {0, 64},      // EFLAGS word, EIP, registers, ES..GS
   {96, 132},    // EFLAGS, CR0, CR2..CR4, DR0..DR3
   {144, 158},   // DR6, DR7, GDTR
   {160, 166},   // IDTR
   {168, 172},   // SMBASE
   {176, 212},   // SYSENTER MSRs .. CPL
   {228, 252},   // interrupt hold-off, breakpoints
   {288, 800},   // FXSAVE image
   {1313, 1314}, // floating-point error flags
   {1332, 1344}, // selState, virtual TSC
};


void
FillProcessor(uint8_t *v)
{
   for (const auto &r : kSavedRanges) {
      for (uint32_t i = r.first; i < r.end; i++) {
         // The pattern makes neighbouring bytes differ and repeats only after 256 bytes, so data
         // restored at a shifted offset is noticed. Byte 96 becomes 675 mod 256 = 0xA3 and byte 97
         // becomes 0xAA.
         v[i] = (uint8_t)(i * 7 + 3);
      }
   }
   // This must follow the loop, which has just put pattern bytes here. The value has to fit in one
   // byte, since the other three would not survive the trip through the file.
   Put32(v + 228, 1); // interrupts held off: one byte in the file
   /* LDTR and TR selectors live with their hidden parts. */
   Put32(v + 1184 + 16 * 6 + 12, 0x28);
   // With 16-byte records and the selector at offset 12, slot 7 puts this word at 1184 + 112 + 12
   // = 1308. That is outside kSavedRanges, so the resume test checks both selectors separately.
   Put32(v + 1184 + 16 * 7 + 12, 0x30);
}


void
FillVide(VIDEBlock *vide)
{
   for (int c = 0; c < 2; c++) {
      uint8_t *r = reinterpret_cast<uint8_t *>(&vide->ctl[c]);
      for (uint32_t i = 108; i < 139; i++) {
         // The channel number enters the pattern so that swapped channels fail the comparison:
         // byte 108 holds 108 on channel 0 and 119 on channel 1.
         r[i] = (uint8_t)(i + 11 * c);
      }
      // 0xF2 ends in binary 10, so the two saved bits read 2. The set upper bits are there to be
      // lost, which is why the check after the resume masks with 3.
      r[139] = 0xF2; // intrPending bits 0-1 = 2, the rest not saved
      for (uint32_t i = 0; i < 60; i++) {
         r[44 + i] = (uint8_t)(i ^ c);
      }
      for (uint32_t i = 0; i < 512; i++) {
         vide->ctl[c].drive[0].driveid[i] = (uint8_t)(i + c);
      }
      vide->ctl[c].drive[0].curSector = 0x1234 + c;
      // The value is non-zero so that a restore which wrongly carried this drive would differ from
      // the 0 expected later.
      vide->ctl[c].drive[1].curSector = 0x5678; // drive absent: not saved
      vide->ctl[c].continuationArg = 0xC0DE + c;
   }
}


uint32_t
FileMagic(const std::vector<uint8_t> &bytes)
{
   // Fewer than four bytes give 0 instead of a read past the end of the vector.
   return bytes.size() >= 4 ? Get32(bytes.data()) : 0;
}

} // namespace


// A full round trip: fill the state with patterns, suspend, power off, wipe what outlives the
// machine, power on again and compare. The wipe matters, because without it leftover contents
// could pass for restored ones.
TEST_F(SuspendTest, SuspendAndResumeBringBackProcessorMemoryAndIDE)
{
   for (int i = 0; i < 24; i++) {
      // The 24 words are three for each of eight segment records. They are all different, so a
      // word landing in the wrong place shows: record 2 must come back as 0xA006, 0xA007 and
      // 0xA008.
      descriptors[i] = 0xA000 + i;
   }
   FillProcessor(Vcpu());
   // A copy is needed because Vcpu() goes through vm, which refers to the resumed machine by the
   // time of the comparison.
   std::vector<uint8_t> v0(Vcpu(), Vcpu() + sizeof(::Vcpu));
   for (size_t i = 0; i < gSuspendGuestMem->size(); i++) {
      (*gSuspendGuestMem)[i] = (uint8_t)(i * 31 >> 3);
   }
   std::vector<uint8_t> mem0 = *gSuspendGuestMem;
   VIDEBlock *vide = static_cast<VIDEBlock *>(SharedArea_Alloc("VIDE", SHARED_BLOCK_VIDE));
   FillVide(vide);
   VIDEBlock vide0 = *vide;

   Save(CPT_CALL_SUSPEND);
   ASSERT_TRUE(Exists(Path("vm.std")));
   // The save is written under the "saving" name, and only the final name may remain once it has
   // succeeded.
   EXPECT_FALSE(Exists(Path("vm.saving.std")));
   EXPECT_EQ(State_Get(STATE_SLOT_SAVED), STATE_SAVED_SUSPEND);
   // The save only asks for the power-off; the test has to carry it out itself with
   // PowerOffMachine.
   EXPECT_EQ(vm->runState, (uint32_t)VM_STATE_POWEROFF_REQUESTED);
   PowerOffMachine();
   ASSERT_TRUE(Exists(Path("vm.std")));
   EXPECT_EQ(State_Get(STATE_SLOT_SAVED), STATE_SAVED_SUSPEND);

   // Zeroing the buffer proves that the contents compared below came from the file.
   std::fill(gSuspendGuestMem->begin(), gSuspendGuestMem->end(), 0);
   ASSERT_NE(PowerOnMachine(), nullptr);
   EXPECT_EQ(*gSuspendGuestMem, mem0);
   const uint8_t *v = Vcpu();
   for (const auto &r : kSavedRanges) {
      for (uint32_t i = r.first; i < r.end; i++) {
         ASSERT_EQ(v[i], v0[i]) << "vcpu byte " << i;
      }
   }
   for (int s = 0; s < 8; s++) {
      const uint8_t *rec = v + 1184 + 16 * s;
      EXPECT_EQ(Get32(rec), descriptors[3 * s]);
      EXPECT_EQ(Get32(rec + 4), descriptors[3 * s + 1]);
      EXPECT_EQ(Get32(rec + 8), descriptors[3 * s + 2]);
      // The first six selectors also have a visible word at byte 40 + 4 s, so slot 5 is checked
      // against byte 60, which the range loop has already compared. Slots 6 and 7 are checked
      // against the copy taken before the save.
      uint32_t sel = s < 6 ? Get32(v + 40 + 4 * s) : Get32(v0.data() + 1184 + 16 * s + 12);
      EXPECT_EQ(Get32(rec + 12), sel) << "selector " << s;
   }
   vide = static_cast<VIDEBlock *>(SharedArea_Alloc("VIDE", SHARED_BLOCK_VIDE));
   for (int c = 0; c < 2; c++) {
      const uint8_t *a = reinterpret_cast<const uint8_t *>(&vide->ctl[c]);
      const uint8_t *b = reinterpret_cast<const uint8_t *>(&vide0.ctl[c]);
      EXPECT_EQ(memcmp(a + 44, b + 44, 60), 0);
      // These 31 bytes are 108 to 138. Byte 139 is left out because only its low two bits are
      // saved, and the next check covers those.
      EXPECT_EQ(memcmp(a + 108, b + 108, 31), 0) << "channel " << c;
      EXPECT_EQ(a[139] & 3, 2);
      /* Only ide0:0 is present: the other drives' records are not saved. */
      if (c == 0) {
         EXPECT_EQ(memcmp(vide->ctl[c].drive[0].driveid, vide0.ctl[c].drive[0].driveid, 512), 0);
         EXPECT_EQ(vide->ctl[c].drive[0].curSector, 0x1234u);
      } else {
         // FillVide stored 0x1235 here, so 0 shows that the record of an absent drive stayed out
         // of the file.
         EXPECT_EQ(vide->ctl[c].drive[0].curSector, 0u);
      }
      EXPECT_EQ(vide->ctl[c].drive[1].curSector, 0u);
      // This value belongs to the channel and not to a drive, so it returns on channel 1 as well,
      // although no drive is present there.
      EXPECT_EQ(vide->ctl[c].continuationArg, 0xC0DEu + c);
   }
   EXPECT_EQ(reinterpret_cast<uint8_t *>(vm->misc)[MISC_RESTORED_FLAG_BYTE], 1);
   // The file is marked as used during the power-on itself, before the monitor has made its calls,
   // so it cannot be resumed a second time.
   EXPECT_EQ(FileMagic(ReadFile("vm.std")), (uint32_t)CPT_MAGIC_USED);
   // Restore mode lasts until the monitor's sub-codes 6 and 4 have been made; AfterRestore below
   // brings the machine back to idle.
   EXPECT_EQ(Checkpoint_IsSaving(vm), CPT_MODE_RESTORE);

   uint32_t saved[24];
   memcpy(saved, descriptors, sizeof saved);
   // The array is cleared so that only the answer to sub-code 6 can make it equal to the saved
   // copy again.
   memset(descriptors, 0, sizeof descriptors);
   AfterRestore();
   EXPECT_EQ(memcmp(saved, descriptors, sizeof saved), 0)
      << "sub-code 6 hands the descriptors back";
   EXPECT_EQ(Checkpoint_IsSaving(vm), CPT_MODE_IDLE);
}


// The reply points straight at the arguments, with no copy made. In the test below the guest reads
// the reply to "echo again" as "1 again".
bool
EchoCommand(void *, uint16_t, const char *args, uint32_t len, const char **reply,
            uint32_t *replyLen)
{
   *reply = args;
   *replyLen = len;
   return true;
}

/*
 * A guest with three open channels at the suspend: an RPCI command whose
 * reply it has not fetched, a message it is half-way through sending, and
 * a TCLO application.  After the resume in a fresh power-on the channels
 * are still open: the reply is there, the broken-off transfer answers 16
 * and goes idle, and the application is asked to identify itself again.
 */
TEST_F(SuspendTest, OpenGuestChannelsComeBackWithTheMachine)
{
   GuestRpc_RegisterCommand(0, "echo", EchoCommand, nullptr);
   GuestChannel rpci(monitor, vm), half(monitor, vm), tclo(monitor, vm);
   ASSERT_TRUE(rpci.Open(GUESTRPC_RPCI_MAGIC));
   // The reply is deliberately not received here, so that it is still waiting when the state is
   // saved.
   EXPECT_EQ(rpci.Send("echo kept over the suspend"), (uint32_t)GUESTMSG_SUCCESS);
   ASSERT_TRUE(half.Open(GUESTRPC_RPCI_MAGIC));
   EXPECT_EQ(half.Request(GUESTMSG_SEND_SIZE, 12), (uint32_t)GUESTMSG_SUCCESS);
   // Twelve bytes were announced and one 32-bit word is sent, so eight bytes are still owed at the
   // suspend.
   EXPECT_EQ(half.Request(GUESTMSG_SEND_PAYLOAD, 0x6F686365), (uint32_t)GUESTMSG_SUCCESS);
   ASSERT_TRUE(tclo.Open(GUESTRPC_TCLO_MAGIC));
   EXPECT_EQ(tclo.Send(""), (uint32_t)GUESTMSG_SUCCESS);
   std::string got;
   ASSERT_TRUE(tclo.Receive(&got));
   EXPECT_EQ(got, "reset");
   // The application has now identified itself. Finding it in the fresh state after the resume
   // therefore shows that the handshake is started over.
   EXPECT_EQ(tclo.Send("OK ATR toolbox"), (uint32_t)GUESTMSG_SUCCESS);

   Save(CPT_CALL_SUSPEND);
   PowerOffMachine();
   // Power-off closes the channel, so an open one after the next power-on must have come from the
   // file.
   EXPECT_EQ(GuestMsg_ChannelState(rpci.channel), (uint32_t)GUESTMSG_CLOSED);
   ASSERT_NE(PowerOnMachine(), nullptr);
   AfterRestore();
   // The waiting reply does not need the handler, but "echo again" further down runs the command
   // on the new machine.
   GuestRpc_RegisterCommand(0, "echo", EchoCommand, nullptr);
   // The guest's side keeps its channel numbers; the machine is a new one.
   GuestChannel rpci2(monitor, vm), half2(monitor, vm), tclo2(monitor, vm);
   // Taking over the old number in place of calling Open makes these objects carry on with the
   // restored channels.
   rpci2.channel = rpci.channel;
   half2.channel = half.channel;
   tclo2.channel = tclo.channel;

   EXPECT_EQ(GuestMsg_ChannelState(rpci2.channel), (uint32_t)GUESTMSG_IDLE);
   ASSERT_TRUE(rpci2.Receive(&got)) << "the reply waiting at the suspend";
   EXPECT_EQ(got, "1 kept over the suspend");
   // The rest of the message is refused, not appended to the part sent earlier, so the guest has
   // to send the whole command again.
   EXPECT_EQ(half2.Request(GUESTMSG_SEND_PAYLOAD, 0x6B20), (uint32_t)GUESTMSG_CPT);
   EXPECT_EQ(GuestMsg_ChannelState(half2.channel), (uint32_t)GUESTMSG_IDLE);
   EXPECT_EQ(half2.Send("echo again"), (uint32_t)GUESTMSG_SUCCESS) << "the guest starts it again";
   ASSERT_TRUE(half2.Receive(&got));
   EXPECT_EQ(got, "1 again");
   EXPECT_EQ(GuestRpc_TcloState(tclo2.channel), (uint32_t)TCLO_FRESH);
   EXPECT_EQ(tclo2.Send(""), (uint32_t)GUESTMSG_SUCCESS);
   ASSERT_TRUE(tclo2.Receive(&got));
   EXPECT_EQ(got, "reset") << "the application identifies itself again";
}


TEST_F(SuspendTest, UsedSuspendFileIsDeletedAndRefusedWhenPutBack)
{
   Save(CPT_CALL_SUSPEND);
   PowerOffMachine();
   ASSERT_NE(PowerOnMachine(), nullptr);
   AfterRestore();
   // The bytes must be read before the power-off, which deletes the used file.
   std::vector<uint8_t> used = ReadFile("vm.std");
   PowerOffMachine();
   EXPECT_FALSE(Exists(Path("vm.std"))) << "a used suspend file goes at power-off";
   EXPECT_EQ(State_Get(STATE_SLOT_SAVED), STATE_SAVED_NONE);

   WriteFile("vm.std", used);
   // The captured posts are shared by all captures and pile up, so they are cleared to make the
   // checks below speak of this power-on alone.
   MsgCapture::posts.clear();
   EXPECT_EQ(PowerOnMachine(), nullptr);
   EXPECT_TRUE(Posted("msg.checkpoint.restore.fail"));
   EXPECT_TRUE(PostedText("no longer valid"));
   EXPECT_TRUE(Posted("msg.checkpoint.resume.hardfail"));
   EXPECT_FALSE(Exists(Path("vm.std"))) << "a file that can never be resumed is discarded";
}


/* Damage to a suspend file, at its start or far into it. */
struct Damage {
   const char *what;
   // A plain function pointer is enough because the lambdas capture nothing. It returns void,
   // which the ASSERT_NE in the version case requires.
   void (*apply)(std::vector<uint8_t> &file);
   const char *message;
};

// The offsets follow the file's layout. The group count is at byte 8, so a cut at 10 splits it.
// The directory starts at 12, and a cut at 40 ends before the first entry's word at 12 + 64 = 76,
// the same word that the "group beyond the end" case overwrites.
const Damage kDamages[] = {
   {"cut inside the header", [](std::vector<uint8_t> &f) { f.resize(10); }, "no longer valid"},
   {"cut inside the directory", [](std::vector<uint8_t> &f) { f.resize(40); }, "no longer valid"},
   {"cut inside guest memory", [](std::vector<uint8_t> &f) { f.resize(f.size() * 3 / 5); },
    "no longer valid"},
   {"group beyond the end", [](std::vector<uint8_t> &f) { Put32(f.data() + 12 + 64, 0x7FFFFFF0); },
    "no longer valid"},
   {"too many groups", [](std::vector<uint8_t> &f) { Put32(f.data() + 8, 49); }, "no longer valid"},
   {"newer file version",
    [](std::vector<uint8_t> &f) {
       static const char name[] = "fileversion";
       // The search covers 11 characters and leaves out the terminating zero, because the version
       // word follows the name directly in the file.
       auto it = std::search(f.begin(), f.end(), name, name + 11);
       ASSERT_NE(it, f.end());
       Put32(&*(it + 11), 5);
    },
    "Bad checkpoint version 5"},
};

TEST_F(SuspendTest, DamagedSuspendFileFailsTheResumeWithAMessage)
{
   Save(CPT_CALL_SUSPEND);
   PowerOffMachine();
   const std::vector<uint8_t> good = ReadFile("vm.std");
   for (const Damage &d : kDamages) {
      SCOPED_TRACE(d.what);
      // Each case damages a new copy of the good file. The file also has to be written again every
      // round, since a refused one is deleted.
      std::vector<uint8_t> bad = good;
      d.apply(bad);
      WriteFile("vm.std", bad);
      MsgCapture::posts.clear();
      EXPECT_EQ(PowerOnMachine(), nullptr);
      EXPECT_TRUE(PostedText(d.message));
      EXPECT_TRUE(Posted("msg.checkpoint.resume.hardfail"));
      EXPECT_FALSE(Exists(Path("vm.std")));
   }
}


TEST_F(SuspendTest, FloatingPointImageOfTheOtherKindIsRefusedNotFatal)
{
   Save(CPT_CALL_SUSPEND);
   PowerOffMachine();
   // The flags change only between the save and the power-on, so the file holds an image made with
   // FXSAVE while the resuming host has none.
   hostFlags = 0; // this host saves the FPU without FXSAVE
   EXPECT_EQ(PowerOnMachine(), nullptr);
   EXPECT_TRUE(Posted("msg.checkpoint.fpu.mismatch"));
   EXPECT_TRUE(Posted("msg.checkpoint.restore.cpufail"));
   EXPECT_TRUE(Posted("msg.checkpoint.resume.hardfail"));
}


TEST_F(SuspendTest, RetryKeepsTheSuspendFileForTheNextPowerOn)
{
   Save(CPT_CALL_SUSPEND);
   PowerOffMachine();
   /* A group the file has fails to restore: a failure that may go away. */
   MsgCapture::questionAnswer = 0; // Retry
   gSuspendFailGroup = true;
   EXPECT_EQ(PowerOnMachine(), nullptr);
   // The switch goes back at once, so the second power-on below meets no failure and can resume
   // from the same file.
   gSuspendFailGroup = false;
   EXPECT_TRUE(Posted("msg.checkpoint.restoregroup.fail"));
   ASSERT_FALSE(MsgCapture::questionButtons.empty());
   EXPECT_EQ(MsgCapture::questionButtons.back(), (std::vector<std::string>{"Retry", "Reboot"}));
   EXPECT_TRUE(Exists(Path("vm.std")));
   EXPECT_EQ(FileMagic(ReadFile("vm.std")), (uint32_t)CPT_MAGIC) << "not invalidated";
   ASSERT_NE(PowerOnMachine(), nullptr) << "the next power-on resumes";
}


TEST_F(SuspendTest, FailedSaveLeavesTheOlderFileAndFollowsNoLink)
{
   Save(CPT_CALL_SUSPEND);
   PowerOffMachine();
   const std::vector<uint8_t> older = ReadFile("vm.std");
   // A power-on with reset ignores the suspend file and leaves its magic unmarked, which gives
   // this test a running machine next to an older, still valid file.
   ASSERT_NE(PowerOnMachine(true), nullptr) << "a reset powers on without resuming";
   EXPECT_EQ(FileMagic(ReadFile("vm.std")), (uint32_t)CPT_MAGIC);

   WriteFile("victim", {1, 2, 3});
   // The link sits at the temporary name and its relative target resolves to "victim" in the same
   // directory. A save that wrote through it would change those three bytes.
   ASSERT_EQ(symlink("victim", Path("vm.saving.std").c_str()), 0);
   // A group whose callback returns false makes the save fail after it has begun.
   Checkpoint_RegisterGroup(
      "broken", [](CheckpointState *, void *) { return false; }, nullptr, nullptr);
   MsgCapture::posts.clear();
   Save(CPT_CALL_SUSPEND);
   EXPECT_TRUE(Posted("msg.checkpoint.save.fail"));
   EXPECT_TRUE(Posted("msg.checkpoint.save.fail2"));
   EXPECT_EQ(ReadFile("vm.std"), older);
   EXPECT_EQ(ReadFile("victim"), (std::vector<uint8_t>{1, 2, 3}));
   EXPECT_FALSE(Exists(Path("vm.saving.std")));
   EXPECT_EQ(Checkpoint_IsSaving(vm), CPT_MODE_IDLE);
   EXPECT_EQ(State_Get(STATE_SLOT_SAVED), STATE_SAVED_NONE) << "the machine goes on";
}


TEST_F(SuspendTest, CheckpointIsWrittenOnceWithItsConfigurationCopy)
{
   MsgCapture::questionAnswer = 0; // Continue
   // Save runs sub-code 2 and then 3. The question answered above decides whether the machine goes
   // on, with 0 for Continue and 1 for PowerOff.
   Save(CPT_CALL_PREPARE);
   ASSERT_TRUE(Exists(Path("CPT.cpt")));
   EXPECT_FALSE(Exists(Path("CPT.saving.cpt")));
   struct stat st;
   ASSERT_EQ(stat(Path("CPT.cfg").c_str(), &st), 0);
   // The mask drops the file type bits and leaves the permissions for comparison.
   EXPECT_EQ(st.st_mode & 0777, 0755u);
   EXPECT_EQ(Checkpoint_IsSaving(vm), CPT_MODE_IDLE);
   EXPECT_EQ(State_Get(STATE_SLOT_SAVED), STATE_SAVED_NONE) << "Continue keeps the machine on";

   const std::vector<uint8_t> first = ReadFile("CPT.cpt");
   MsgCapture::posts.clear();
   Save(CPT_CALL_PREPARE);
   EXPECT_TRUE(Posted("msg.checkpoint.savesync.fail"))
      << "an existing checkpoint is not overwritten";
   EXPECT_EQ(ReadFile("CPT.cpt"), first);
}


TEST_F(SuspendTest, CancelledCheckpointWritesNothing)
{
   MsgCapture::questionAnswer = 5; // neither Continue nor PowerOff
   Save(CPT_CALL_PREPARE);
   EXPECT_FALSE(Exists(Path("CPT.cpt")));
   EXPECT_FALSE(Exists(Path("CPT.saving.cpt")));
   EXPECT_EQ(Checkpoint_IsSaving(vm), CPT_MODE_IDLE);
}


TEST_F(SuspendTest, MemoryMappedFromTheSuspendFileIsWrittenBackBySuspend)
{
   // Each page is filled with its own number modulo 256, so page 5 holds fives and a misplaced
   // page is easy to spot.
   for (size_t i = 0; i < gSuspendGuestMem->size(); i++) {
      (*gSuspendGuestMem)[i] = (uint8_t)(i >> 12);
   }
   Save(CPT_CALL_SUSPEND);
   PowerOffMachine();
   gSuspendMapMemory = true;
   ASSERT_NE(PowerOnMachine(), nullptr);
   ASSERT_NE(vm->guestMemBase, gSuspendGuestMem->data()) << "mapped from the file";
   EXPECT_EQ(vm->guestMemBase[5 * 4096], 5);
   AfterRestore();
   // Byte 1 of page 7 held 7 until now. The change exists only in the mapped memory, so the next
   // save has to write it out.
   vm->guestMemBase[7 * 4096 + 1] = 0xEE; // the guest writes after the resume

   // At this point vm.std is both the file behind the mapped memory and the name that the new save
   // must end up with.
   Save(CPT_CALL_SUSPEND);
   EXPECT_EQ(FileMagic(ReadFile("vm.std")), (uint32_t)CPT_MAGIC);
   PowerOffMachine();
   // Power-off deletes a used suspend file, but it must spare the new one that has taken the same
   // name.
   ASSERT_TRUE(Exists(Path("vm.std"))) << "the new suspend file stays";

   // The last power-on reads memory into the ordinary buffer, where the changed page 7 and the
   // untouched page 9 can both be checked.
   gSuspendMapMemory = false;
   std::fill(gSuspendGuestMem->begin(), gSuspendGuestMem->end(), 0);
   ASSERT_NE(PowerOnMachine(), nullptr);
   EXPECT_EQ((*gSuspendGuestMem)[7 * 4096 + 1], 0xEE);
   EXPECT_EQ((*gSuspendGuestMem)[9 * 4096], 9);
}


TEST_F(SuspendTest, GuestMemoryOfAnotherSizeIsRefused)
{
   Save(CPT_CALL_SUSPEND);
   PowerOffMachine();
   const std::vector<uint8_t> saved = ReadFile("vm.std");
   for (bool map : {false, true}) {
      SCOPED_TRACE(map ? "mapped" : "read");
      // The file is put back for each round, because a hard failure discards it.
      WriteFile("vm.std", saved);
      gSuspendGuestMem->assign(128 * 4096, 0); // the machine has more memory now
      gSuspendMapMemory = map;
      MsgCapture::posts.clear();
      EXPECT_EQ(PowerOnMachine(), nullptr);
      EXPECT_TRUE(Posted("msg.checkpoint.memsize"));
      EXPECT_TRUE(Posted("msg.checkpoint.resume.hardfail"));
   }
}


TEST_F(SuspendTest, CheckpointIsRestoredAtEveryPowerOnAndStays)
{
   for (size_t i = 0; i < gSuspendGuestMem->size(); i++) {
      (*gSuspendGuestMem)[i] = (uint8_t)(i >> 12);
   }
   MsgCapture::questionAnswer = 1; // PowerOff after the save
   Save(CPT_CALL_PREPARE);
   ASSERT_TRUE(Exists(Path("CPT.cpt")));
   // PowerOff records the checkpoint as the saved state, whereas Continue leaves it at none.
   EXPECT_EQ(State_Get(STATE_SLOT_SAVED), STATE_SAVED_CHECKPOINT);
   PowerOffMachine();
   EXPECT_EQ(State_Get(STATE_SLOT_SAVED), STATE_SAVED_CHECKPOINT);

   std::vector<uint8_t> file = ReadFile("CPT.cpt");
   for (uint32_t version : {4u, 3u}) {
      SCOPED_TRACE(version);
      static const char name[] = "fileversion";
      auto it = std::search(file.begin(), file.end(), name, name + 11);
      ASSERT_NE(it, file.end());
      // The loop patches versions 4 and 3 into the same image, and both must restore. Version 5 is
      // refused in the damage test.
      Put32(&*(it + 11), version);
      WriteFile("CPT.cpt", file);
      std::fill(gSuspendGuestMem->begin(), gSuspendGuestMem->end(), 0);
      ASSERT_NE(PowerOnMachine(), nullptr);
      EXPECT_EQ((*gSuspendGuestMem)[6 * 4096], 6);
      AfterRestore();
      PowerOffMachine();
      EXPECT_EQ(FileMagic(ReadFile("CPT.cpt")), (uint32_t)CPT_MAGIC) << "a checkpoint is reused";
   }
}


TEST_F(SuspendTest, SaveAsCheckpointFromASuspendedMachine)
{
   std::string disk = Path("base.dsk");
   Config_SetString(disk.c_str(), "ide0:0.fileName");
   Config_SetString("persistent", "ide0:0.mode");
   EXPECT_FALSE(Checkpoint_CheckDiskModes());
   EXPECT_TRUE(Posted("msg.checkpoint.DiskBbadMode"));
   Config_SetString("undoable", "ide0:0.mode");
   EXPECT_TRUE(Checkpoint_CheckDiskModes());

   char *copy = Checkpoint_ConfigCopyName();
   ASSERT_NE(copy, nullptr);
   EXPECT_EQ(std::string(copy), Path("vm_CPT-001.cfg"));
   // An empty file is enough to occupy number 001, so the next proposed name is 002. The caller
   // frees each returned string.
   WriteFile("vm_CPT-001.cfg", {});
   free(copy);
   copy = Checkpoint_ConfigCopyName();
   EXPECT_EQ(std::string(copy), Path("vm_CPT-002.cfg"));
   free(copy);

   Save(CPT_CALL_SUSPEND);
   PowerOffMachine();
   EXPECT_TRUE(Checkpoint_CheckFilesExist(dir_.c_str(), "vm"));
   EXPECT_FALSE(Checkpoint_CheckFilesExist(dir_.c_str(), "other"));

   // The single byte 7 stands for the redo log's contents and lets the test recognise the file
   // under its new name.
   WriteFile("base.dsk.REDO", {7});
   ASSERT_TRUE(Checkpoint_SaveFromSuspend(dir_.c_str(), "vm"));
   EXPECT_FALSE(Exists(Path("vm.std")));
   EXPECT_TRUE(Exists(Path("vm.cpt")));
   EXPECT_FALSE(Exists(Path("base.dsk.REDO")));
   EXPECT_EQ(ReadFile("vm.base.dsk"), (std::vector<uint8_t>{7}))
      << "the redo log is the checkpointed disk";
   EXPECT_EQ(std::string(Config_GetString("", "ide0:0.fileName")), Path("vm.base.dsk"));
   EXPECT_STREQ(Config_GetString("", "ide0:0.mode"), "nonpersistent");
   Config_SetString("persistent", "ide0:0.mode");
}

/*
 * VmmCheckpointTest.cpp --
 *
 *    The monitor's half of action 413 and call 326 over a fake service
 *    table: each stage answers with its call, the save hands over the
 *    descriptors, and a restored state reaches the processor.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/vmm/VmmCheckpoint.h"
#include "monitor/vmm/VmmCpuState.h"
#include "monitor/vmm/VmmMachine.h"
#include "monitor/vmm/VmmShared.h"

namespace {

// One recorded call. The words are kept as a copy, and the completion is stored so that a test can
// run it later with an answer of its own.
struct PostedCall {
   uint32_t call;
   std::vector<uint32_t> words;
   VmmCallDone done;
};

// The fakes are plain functions, so what they record lives in these file-level variables; SetUp
// clears the buffer, the calls and the action before each test.
std::vector<uint8_t> shared(VMM_SHARED_SIZE);
std::vector<PostedCall> calls;
VmmActionFn action;
uint32_t actionCode;

bool
FakeRegisterAction(uint32_t code, VmmActionFn fn, void *)
{
   actionCode = code;
   action = fn;
   return true;
}


bool
FakePostCall(uint32_t call, const uint32_t *words, unsigned n, VmmCallDone done, void *)
{
   // Nothing is answered here: done runs only when a test calls it, which allows the state to be
   // examined before the reply arrives.
   calls.push_back({call, std::vector<uint32_t>(words, words + n), done});
   return true;
}


void
FakeLog(const char *)
{}


class VmmCheckpointTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      std::fill(shared.begin(), shared.end(), 0);
      calls.clear();
      action = nullptr;
      memset(&host, 0, sizeof host);
      host.shared = shared.data();
      host.registerAction = FakeRegisterAction;
      host.postCall = FakePostCall;
      host.log = FakeLog;
      // vmmMachine outlives a single test, so its processor is set up and reset anew each time.
      Cpu_Init(&vmmMachine.cpu, &vmmIoOps);
      Cpu_Reset(&vmmMachine.cpu);
   }

   uint8_t *
   Vcpu()
   {
      return shared.data() + VMM_OFF_VCPU;
   }

   VmmHost host;
};

void
Put32(uint8_t *p, uint32_t v)
{
   memcpy(p, &v, 4);
}

} // namespace


TEST_F(VmmCheckpointTest, EachStageAnswersWithItsCall)
{
   ASSERT_TRUE(VmmCheckpoint_Attach(&host));
   ASSERT_EQ(actionCode, VMMCPT_ACTION);
   // The shared area is all zero here, so the restored flag is clear and attaching only registers
   // the action.
   EXPECT_TRUE(calls.empty()) << "nothing to report without a restore";
   for (int i = 0; i < 8; i++) {
      uint8_t *rec = Vcpu() + VMMCPU_HIDDEN + VMMCPU_HIDDEN_SIZE * i;
      Put32(rec, 0x100 + i);
      Put32(rec + 4, 0x200 + i);
      Put32(rec + 8, 0x300 + i);
   }
   const struct {
      uint32_t stage;
      // Stage 3 sends its sub-code and three words for each of eight descriptors, 1 + 3 * 8 = 25.
      // A count of 0 means that the stage makes no call.
      size_t words;
   } stages[] = {{2, 1}, {3, 25}, {7, 1}, {5, 0}};
   for (const auto &st : stages) {
      calls.clear();
      uint32_t args[3] = {st.stage, 0, 0};
      action(nullptr, VMMCPT_ACTION, args);
      if (st.words == 0) {
         EXPECT_TRUE(calls.empty()) << "stage " << st.stage;
         // Without a call there is no calls[0] to look at.
         continue;
      }
      ASSERT_EQ(calls.size(), 1u) << "stage " << st.stage;
      EXPECT_EQ(calls[0].call, VMMCPT_CALL);
      ASSERT_EQ(calls[0].words.size(), st.words);
      EXPECT_EQ(calls[0].words[0], st.stage);
   }
   calls.clear();
   uint32_t save[3] = {3, 0, 0};
   action(nullptr, VMMCPT_ACTION, save);
   /* Word 1 of the call block is the sub-code; descriptor i at byte 8 + 12 i. */
   for (int i = 0; i < 8; i++) {
      // The recorded words start at word 1 of the block, so byte 8 + 12 i is index 1 + 3 i here.
      // Descriptor 7 fills indexes 22 to 24, the last of the 25.
      EXPECT_EQ(calls[0].words[1 + 3 * i], 0x100u + i);
      EXPECT_EQ(calls[0].words[2 + 3 * i], 0x200u + i);
      EXPECT_EQ(calls[0].words[3 + 3 * i], 0x300u + i);
   }
}


TEST_F(VmmCheckpointTest, RestoredStateReachesTheProcessor)
{
   uint8_t *v = Vcpu();
   Put32(v + VCPU_EIP, 0xC0101234);
   Put32(v + VCPU_REGS + 4 * CPU_ESP, 0xC7FFFF00);
   Put32(v + VCPU_EFLAGS, 0x246);
   Put32(v + VCPU_CR0, 0x80000011);
   Put32(v + VCPU_CTL + 4, 0x00123000); // CR3
   CpuState s;
   // Starting from the processor's current state gives the fields that are not set below valid
   // values.
   Cpu_GetState(&vmmMachine.cpu, &s);
   for (int i = 0; i < 8; i++) {
      s.seg[i].base = 0x1000 * i;
      s.seg[i].limit = 0xFFFFFFFF;
      s.seg[i].sel = (uint16_t)(8 * i);
   }
   s.cpl = 0;
   // The save leaves the registers put in above alone, since they lie outside the bytes it owns.
   // EIP is still expected to be 0xC0101234 afterwards.
   VmmCpuState_Save(&s, v);
   // The flag must be set before attaching, because VmmCheckpoint_Attach reads and clears it.
   shared[VMM_OFF_MISC + VMMCPT_RESTORED_BYTE] = 1;

   ASSERT_TRUE(VmmCheckpoint_Attach(&host));
   EXPECT_EQ(shared[VMM_OFF_MISC + VMMCPT_RESTORED_BYTE], 0) << "taken once";
   ASSERT_EQ(calls.size(), 2u);
   EXPECT_EQ(calls[0].words[0], VMMCPT_SUB_DESC);
   EXPECT_EQ(calls[1].words[0], VMMCPT_SUB_RESTORED);

   CpuState now;
   Cpu_GetState(&vmmMachine.cpu, &now);
   EXPECT_EQ(now.eip, 0xC0101234u);
   EXPECT_EQ(now.regs[CPU_ESP], 0xC7FFFF00u);
   EXPECT_EQ(now.cr[3], 0x00123000u);
   // Segment 3 still has the base from the saved bytes, 0x1000 * 3. The answer to the first call
   // has not been given yet.
   EXPECT_EQ(now.seg[CPU_DS].base, 0x3000u);

   /* User level answers sub-code 6 with the descriptors of the file. */
   uint32_t block[66] = {};
   for (int i = 0; i < 8; i++) {
      // Each descriptor is limit, base and rights, in that order.
      block[VMMCPT_DESC_WORD + 3 * i] = 0xFFFF;
      block[VMMCPT_DESC_WORD + 3 * i + 1] = 0x50000 + i;
      block[VMMCPT_DESC_WORD + 3 * i + 2] = 0x93;
   }
   ASSERT_NE(calls[0].done, nullptr);
   // Running the completion by hand plays the part of user level answering the call.
   calls[0].done(nullptr, block);
   Cpu_GetState(&vmmMachine.cpu, &now);
   EXPECT_EQ(now.seg[CPU_SS].base, 0x50002u);
   EXPECT_EQ(now.seg[CPU_SS].limit, 0xFFFFu);
   // The answer carries no selectors, so SS, segment 2, keeps 8 * 2 = 16 from the saved state
   // while its base and limit are replaced.
   EXPECT_EQ(now.seg[CPU_SS].sel, 16u) << "selectors stay";
}

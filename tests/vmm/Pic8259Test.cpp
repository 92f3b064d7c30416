// The 8259 pair driven through its ports and lines, step by step.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "monitor/vmm/Pic8259.h"

namespace {

// Plays scripted steps against a pair of 8259 interrupt controllers and compares the vectors,
// register bytes and output level they produce. A step is a port access, a line change, an
// acknowledge or a look at the output, and RunSteps carries the steps out in order on one block.
// Before its own steps, every scripted case gets a reset block and the usual initialisation, so
// its expected vectors count from the bases 0x08 and 0x70 unless it initialises the controller
// again. A separate test fills the block with garbage and checks that the state is brought back
// into range.
enum Op { OUT, IN, LINE, ACK, INT, LINES };

struct Step {
   Op op;
   uint32_t a;      // port, line or lower mask
   uint32_t b;      // value written, level or raise mask
   // IN and ACK compare with this exactly. INT tests it for non-zero, so an INT step left at the
   // default would demand a raised output; give 0 or 1 there.
   int expect = -1; // value read, vector or output level
};

const std::vector<Step> kInit = {
   {OUT, 0x20, 0x11}, {OUT, 0x21, 0x08}, {OUT, 0x21, 0x04}, {OUT, 0x21, 0x01},
   {OUT, 0xA0, 0x11}, {OUT, 0xA1, 0x70}, {OUT, 0xA1, 0x02}, {OUT, 0xA1, 0x01},
};

// Steps build on the state left by those before them, and a failed expectation does not stop the
// run. When several steps fail, look at the lowest step number first.
void
RunSteps(VmmPicBlock *pic, const std::vector<Step> &steps)
{
   for (size_t i = 0; i < steps.size(); i++) {
      const Step &s = steps[i];
      SCOPED_TRACE(testing::Message() << "step " << i);
      switch (s.op) {
      case OUT:
         Pic8259_Out(pic, (uint16_t)s.a, (uint8_t)s.b);
         break;
      case IN:
         EXPECT_EQ(Pic8259_In(pic, (uint16_t)s.a), s.expect);
         break;
      case LINE:
         Pic8259_SetLine(pic, s.a, s.b != 0);
         break;
      case LINES:
         // One call carries both masks: a holds the lines to lower and b the lines to raise, one
         // bit per line.
         Pic8259_ApplyLines(pic, s.a, s.b);
         break;
      case ACK:
         EXPECT_EQ(Pic8259_Acknowledge(pic), s.expect);
         break;
      case INT:
         EXPECT_EQ(Pic8259_Output(pic), s.expect != 0);
         break;
      }
   }
}

struct Case {
   const char *name;
   std::vector<Step> steps;
};

const Case kCases[] = {
   {"one edge request, served, then EOI",
    {{INT, 0, 0, 0},
     {LINE, 1, 1},
     {INT, 0, 0, 1},
     {ACK, 0, 0, 0x09},
     {INT, 0, 0, 0},
     {OUT, 0x20, 0x0B},
     {IN, 0x20, 0, 0x02},
     {OUT, 0x20, 0x20},
     {IN, 0x20, 0, 0x00}}},
   {"an edge line held high asks once",
    {{LINE, 1, 1},
     {ACK, 0, 0, 0x09},
     {OUT, 0x20, 0x20},
     {INT, 0, 0, 0},
     {LINE, 1, 0},
     {LINE, 1, 1},
     {INT, 0, 0, 1}}},
   {"a level line held high asks again after EOI",
    {{OUT, 0x4D0, 0x20},
     {LINE, 5, 1},
     {ACK, 0, 0, 0x0D},
     {OUT, 0x20, 0x20},
     {INT, 0, 0, 1},
     {ACK, 0, 0, 0x0D},
     {LINE, 5, 0},
     {OUT, 0x20, 0x20},
     {INT, 0, 0, 0}}},
   {"lower line first, lower priority waits for EOI",
    {{LINE, 3, 1},
     {LINE, 1, 1},
     {ACK, 0, 0, 0x09},
     {INT, 0, 0, 0},
     {OUT, 0x20, 0x20},
     {ACK, 0, 0, 0x0B}}},
   {"a higher request nests over one in service",
    {{LINE, 3, 1},
     {ACK, 0, 0, 0x0B},
     {LINE, 0, 1},
     {INT, 0, 0, 1},
     {ACK, 0, 0, 0x08},
     {OUT, 0x20, 0x0B},
     {IN, 0x20, 0, 0x09},
     {OUT, 0x20, 0x20},
     {IN, 0x20, 0, 0x08}}},
   {"slave request through the cascade",
    {{LINE, 12, 1},
     {INT, 0, 0, 1},
     {ACK, 0, 0, 0x74},
     {OUT, 0x20, 0x0B},
     {IN, 0x20, 0, 0x04},
     {OUT, 0xA0, 0x0B},
     {IN, 0xA0, 0, 0x10},
     {OUT, 0xA0, 0x20},
     {OUT, 0x20, 0x20},
     {IN, 0x20, 0, 0x00},
     {IN, 0xA0, 0, 0x00}}},
   {"two slave requests in a row both reach the processor",
    {{LINE, 8, 1},
     {LINE, 14, 1},
     {ACK, 0, 0, 0x70},
     {OUT, 0xA0, 0x20},
     {OUT, 0x20, 0x20},
     {INT, 0, 0, 1},
     {ACK, 0, 0, 0x76}}},
   {"spurious on line 7 leaves nothing in service",
    {{OUT, 0x4D0, 0x20},
     {LINE, 5, 1},
     {INT, 0, 0, 1},
     {LINE, 5, 0},
     {INT, 0, 0, 0},
     {ACK, 0, 0, 0x0F},
     {OUT, 0x20, 0x0B},
     {IN, 0x20, 0, 0x00}}},
   {"spurious on line 15 keeps the cascade in service",
    {{OUT, 0x4D1, 0x08},
     {LINE, 11, 1},
     {LINE, 11, 0},
     {ACK, 0, 0, 0x77},
     {OUT, 0x20, 0x0B},
     {IN, 0x20, 0, 0x04},
     {OUT, 0xA0, 0x0B},
     {IN, 0xA0, 0, 0x00}}},
   {"edge/level registers keep only their changeable bits",
    {{OUT, 0x4D0, 0xFF}, {IN, 0x4D0, 0, 0xF8}, {OUT, 0x4D1, 0xFF}, {IN, 0x4D1, 0, 0xDE}}},
   {"mask register blocks and releases a line",
    {{OUT, 0x21, 0x02},
     {IN, 0x21, 0, 0x02},
     {LINE, 1, 1},
     {INT, 0, 0, 0},
     {OUT, 0x20, 0x0A},
     {IN, 0x20, 0, 0x02},
     {OUT, 0x21, 0x00},
     {ACK, 0, 0, 0x09}}},
   {"masking the cascade blocks the slave",
    {{OUT, 0x21, 0x04}, {LINE, 9, 1}, {INT, 0, 0, 0}, {OUT, 0x21, 0x00}, {ACK, 0, 0, 0x71}}},
   {"automatic EOI leaves nothing in service",
    {{OUT, 0x20, 0x11},
     {OUT, 0x21, 0x08},
     {OUT, 0x21, 0x04},
     {OUT, 0x21, 0x03},
     {LINE, 4, 1},
     {ACK, 0, 0, 0x0C},
     {OUT, 0x20, 0x0B},
     {IN, 0x20, 0, 0x00},
     {LINE, 3, 1},
     {ACK, 0, 0, 0x0B}}},
   {"rotate on automatic EOI",
    {{OUT, 0x20, 0x11},
     {OUT, 0x21, 0x08},
     {OUT, 0x21, 0x04},
     {OUT, 0x21, 0x03},
     {OUT, 0x20, 0x80},
     {LINE, 1, 1},
     {ACK, 0, 0, 0x09},
     {LINE, 0, 1},
     {LINE, 3, 1},
     {ACK, 0, 0, 0x0B},
     {ACK, 0, 0, 0x08}}},
   {"rotate on non-specific EOI puts the served line last",
    {{LINE, 0, 1},
     {ACK, 0, 0, 0x08},
     {OUT, 0x20, 0xA0},
     {LINE, 0, 0},
     {LINE, 0, 1},
     {LINE, 5, 1},
     {ACK, 0, 0, 0x0D},
     {OUT, 0x20, 0x20},
     {ACK, 0, 0, 0x08}}},
   {"set priority and specific EOI",
    {{OUT, 0x20, 0xC3},
     {LINE, 3, 1},
     {LINE, 4, 1},
     {ACK, 0, 0, 0x0C},
     {INT, 0, 0, 0},
     {OUT, 0x20, 0x63},
     {INT, 0, 0, 0},
     {OUT, 0x20, 0x64},
     {ACK, 0, 0, 0x0B},
     {OUT, 0x20, 0x0B},
     {IN, 0x20, 0, 0x08},
     {OUT, 0x20, 0x63},
     {IN, 0x20, 0, 0x00}}},
   {"rotate on specific EOI",
    {{LINE, 6, 1},
     {ACK, 0, 0, 0x0E},
     {OUT, 0x20, 0xE6},
     {LINE, 7, 1},
     {LINE, 0, 1},
     {ACK, 0, 0, 0x0F}}},
   {"special mask lets a lower line in past one in service",
    {{LINE, 1, 1},
     {ACK, 0, 0, 0x09},
     {LINE, 5, 1},
     {INT, 0, 0, 0},
     {OUT, 0x20, 0x68},
     {OUT, 0x21, 0x02},
     {INT, 0, 0, 1},
     {ACK, 0, 0, 0x0D},
     {OUT, 0x20, 0x48},
     {OUT, 0x21, 0x00},
     {OUT, 0x20, 0x65},
     {INT, 0, 0, 0}}},
   {"poll mode serves the request by reading the command port",
    {{OUT, 0x20, 0x0C},
     {IN, 0x20, 0, 0x00},
     {LINE, 3, 1},
     {OUT, 0x20, 0x0C},
     {IN, 0x20, 0, 0x83},
     {INT, 0, 0, 0},
     {OUT, 0x20, 0x0B},
     {IN, 0x20, 0, 0x08},
     {IN, 0x20, 0, 0x08}}},
   {"initialisation clears requests and needs a new edge",
    {{LINE, 1, 1},
     {OUT, 0x20, 0x11},
     {OUT, 0x21, 0x08},
     {OUT, 0x21, 0x04},
     {OUT, 0x21, 0x01},
     {INT, 0, 0, 0},
     {LINE, 1, 0},
     {LINE, 1, 1},
     {ACK, 0, 0, 0x09}}},
   {"single controller without ICW3",
    {{OUT, 0x20, 0x13},
     {OUT, 0x21, 0x20},
     {OUT, 0x21, 0x01},
     {OUT, 0x21, 0xFE},
     {IN, 0x21, 0, 0xFE},
     {LINE, 0, 1},
     {ACK, 0, 0, 0x20},
     {OUT, 0x21, 0x00},
     {OUT, 0x20, 0x20},
     {LINE, 9, 1},
     {LINE, 2, 1},
     {ACK, 0, 0, 0x22}}},
   {"all lines level through ICW1",
    {{OUT, 0x20, 0x19},
     {OUT, 0x21, 0x08},
     {OUT, 0x21, 0x04},
     {OUT, 0x21, 0x01},
     {LINE, 1, 1},
     {ACK, 0, 0, 0x09},
     {OUT, 0x20, 0x20},
     {ACK, 0, 0, 0x09}}},
   {"line actions: the lower mask goes first, numbers past 15 are ignored",
    {{LINES, 0x8, 0x10},
     {ACK, 0, 0, 0x0C},
     {LINES, 0xFFFF0000u, 0xFFFF0004u},
     {OUT, 0x20, 0x20},
     {INT, 0, 0, 0},
     {LINE, 2, 1},
     {LINE, 99, 1},
     {INT, 0, 0, 0}}},
   {"each raise in a line action is a new edge: the timer's periodic pulses",
    {{LINES, 0, 0x1},
     {ACK, 0, 0, 0x08},
     {OUT, 0x20, 0x20},
     {INT, 0, 0, 0},
     {LINES, 0, 0x1},
     {ACK, 0, 0, 0x08},
     {OUT, 0x20, 0x20},
     {LINE, 0, 1},
     {INT, 0, 0, 0}}},
   {"no request acknowledges as spurious line 7",
    {{ACK, 0, 0, 0x0F}, {OUT, 0x20, 0x0B}, {IN, 0x20, 0, 0x00}}},
   {"ports outside the controllers", {{IN, 0x22, 0, 0xFF}, {OUT, 0x22, 0x11}, {IN, 0x21, 0, 0x00}}},
};

class PicSequence : public testing::TestWithParam<Case> {};

TEST_P(PicSequence, Runs)
{
   // The block is not initialised here, so the reset has to come before the first port access.
   VmmPicBlock pic;
   Pic8259_Reset(&pic);
   RunSteps(&pic, kInit);
   RunSteps(&pic, GetParam().steps);
}

// Generates one test per entry of the table.
INSTANTIATE_TEST_SUITE_P(Pic8259, PicSequence, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) {
                            // Test names may not contain spaces or punctuation, so the position in
                            // the table is used instead of the case's text. Inserting an entry
                            // renumbers the ones after it.
                            return "case" + std::to_string(info.index);
                         });

// A restored block may hold anything: every index drawn from it is bounded.
TEST(Pic8259, GarbageStateStaysInside)
{
   VmmPicBlock pic;
   memset(&pic, 0xA5, sizeof pic);
   // Priority positions run from 0 to 7. These values, and the initialisation step of 77, lie far
   // outside what the controllers can reach by themselves.
   pic.chip[0].topIRQ = 0xFFFFFFFFu;
   pic.chip[1].topIRQ = 0x12345678u;
   pic.chip[0].nextInitWord = 77;
   // With a step number out of range, the byte must count as a plain mask write: the step returns
   // to 0 and the mask becomes 0x00.
   Pic8259_Out(&pic, 0x21, 0x00);
   EXPECT_EQ(pic.chip[0].nextInitWord, 0u);
   EXPECT_EQ(pic.chip[0].imr, 0x00);
   // The vectors are ignored because they depend on the garbage. Repeated acknowledges with an EOI
   // to both controllers take the code through many combinations of requests and lines in service.
   for (int i = 0; i < 40; i++) {
      uint8_t v = Pic8259_Acknowledge(&pic);
      (void)v;
      Pic8259_Out(&pic, 0x20, 0x20);
      Pic8259_Out(&pic, 0xA0, 0x20);
   }
   Pic8259_Out(&pic, 0x20, 0xE7);
   EXPECT_LT(pic.chip[0].topIRQ, 8u);
}

} // namespace

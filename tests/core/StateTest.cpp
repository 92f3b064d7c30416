// Observable state slots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/State.h"

namespace {

// Change log filled by Observer, in call order.
std::vector<std::string> seen;

// data is the label given at registration, so one function can serve several observers. A change
// is logged as "label slot:old->new", for example "a 1:0->1875".
void
Observer(int slot, int32_t oldValue, int32_t newValue, void *data)
{
   seen.push_back(std::string(static_cast<const char *>(data)) + " " + std::to_string(slot) + ":" +
                  std::to_string(oldValue) + "->" + std::to_string(newValue));
}

class StateTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      // Slots and callbacks belong to the whole program, so they are reset both before and after
      // each test.
      State_Reset();
      seen.clear();
   }
   void
   TearDown() override
   {
      State_Reset();
   }
};

TEST_F(StateTest, NewCallbackIsCalledAtOnceWithOldValueZero)
{
   State_Set(STATE_SLOT_SAVED, STATE_SAVED_SUSPEND);
   seen.clear();
   // The slot already holds 1875, yet the observer is told of a change from 0.
   State_AddCallback(STATE_SLOT_SAVED, Observer, const_cast<char *>("a"));
   EXPECT_EQ(seen, (std::vector<std::string>{"a 1:0->1875"}));
}

TEST_F(StateTest, CallbacksRunNewestFirstOnTheirSlotOnly)
{
   State_AddCallback(STATE_SLOT_POWER, Observer, const_cast<char *>("old"));
   State_AddCallback(STATE_SLOT_POWER, Observer, const_cast<char *>("new"));
   State_AddCallback(STATE_SLOT_CONFIG, Observer, const_cast<char *>("cfg"));
   // Each registration above called its observer at once; those entries are dropped.
   seen.clear();
   State_Set(STATE_SLOT_POWER, STATE_POWER_POWERINGON);
   EXPECT_EQ(seen, (std::vector<std::string>{"new 0:0->1871", "old 0:0->1871"}));
   EXPECT_EQ(State_Get(STATE_SLOT_POWER), STATE_POWER_POWERINGON);
}

TEST_F(StateTest, InitGoesThroughSetSoEarlyObserversSeeIt)
{
   State_AddCallback(STATE_SLOT_CONFIG, Observer, const_cast<char *>("early"));
   seen.clear();
   // The observer is on slot 2 alone, so one entry is expected although three slots get values.
   EXPECT_TRUE(State_Init());
   EXPECT_EQ(seen, (std::vector<std::string>{"early 2:0->1877"}));
   EXPECT_EQ(State_Get(STATE_SLOT_POWER), STATE_POWER_OFF);
   EXPECT_EQ(State_Get(STATE_SLOT_SAVED), STATE_SAVED_NONE);
   EXPECT_EQ(State_Get(STATE_SLOT_CONFIG), STATE_CONFIG_NONE);
}

TEST_F(StateTest, OutOfRangeSlotStopsTheProgram)
{
   // Slots 0 to 2 are in use, so 3 is the first one out of range.
   EXPECT_DEATH(State_Set(3, 0), "BUG");
}

} // namespace

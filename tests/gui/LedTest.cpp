// The indicators' refresh without a display: what each 100 ms refresh
// draws for a counted indicator (ethernet, serial) and a followed one
// (floppy), and a disconnected indicator that ignores activity.
#include <gtest/gtest.h>

#include <vector>

#include "gui/Led.h"

namespace {

struct Period {
   int reports;    // activity reports before the refresh
   int drawnAfter; // the state drawn by it
};

struct LedCase {
   const char *name;
   int kind;
   uint16_t threshold;
   std::vector<Period> periods;
};

const LedCase kCases[] = {
   {"ethernet, four frames", LED_NET, 5, {{4, LED_OFF}, {0, LED_OFF}}},
   {"ethernet, five frames", LED_NET, 5, {{5, LED_ON}, {0, LED_OFF}, {0, LED_OFF}}},
   {"serial, one byte", LED_SERIAL, 1, {{1, LED_ON}, {0, LED_OFF}}},
   {"serial, busy", LED_SERIAL, 1, {{3, LED_ON}, {2, LED_ON}, {0, LED_OFF}}},
};


TEST(LedRefresh, CountedIndicatorsStayLitForOnePeriod)
{
   for (const LedCase &c : kCases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(Led_Init());
      Led *led = Led_Create("ethernet0", "ethernet0", c.kind, c.threshold);
      ASSERT_NE(led, nullptr);
      Led_Refresh(nullptr); // the first refresh draws it
      EXPECT_EQ(led->shownState, LED_OFF);
      for (const Period &p : c.periods) {
         for (int i = 0; i < p.reports; i++) {
            Led_Activity(led, true);
         }
         Led_Refresh(nullptr);
         EXPECT_EQ(led->shownState, p.drawnAfter);
      }
      Led_DestroyAll();
      EXPECT_EQ(Led_First(), nullptr);
   }
}


TEST(LedRefresh, FollowedAndDisconnectedIndicators)
{
   ASSERT_TRUE(Led_Init());
   Led *floppy = Led_Create("floppy0", "floppy0", LED_FLOPPY, 0);
   Led *other = Led_Create("floppy1", "floppy1", LED_FLOPPY, 0);
   ASSERT_EQ(Led_First(), other) << "new indicators go first";

   Led_Activity(floppy, true);
   Led_Refresh(nullptr);
   Led_Refresh(nullptr);
   EXPECT_EQ(floppy->shownState, LED_ON) << "a floppy stays lit until it reports idleness";
   Led_Activity(floppy, false);
   Led_Refresh(nullptr);
   EXPECT_EQ(floppy->shownState, LED_OFF);

   Led_SetConnected(floppy, false);
   Led_Activity(floppy, true);
   Led_Refresh(nullptr);
   EXPECT_EQ(floppy->shownState, LED_DISCONNECTED);
   Led_SetConnected(floppy, true);
   Led_Refresh(nullptr);
   EXPECT_EQ(floppy->shownState, LED_OFF);

   Led_Destroy(floppy);
   EXPECT_EQ(Led_First(), other);
   EXPECT_EQ(other->next, nullptr);
   Led_Activity(nullptr, true); // a device without an indicator
   Led_DestroyAll();
}

} // namespace

// Memory admission and balancing.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "HostTestSupport.h"
#include "core/host/HostLinux.h"
#include "core/host/HostMemMgmt.h"
#include "core/host/Kymon.h"
#include "core/host/KymonStandIn.h"
#include "lib/config/Config.h"

namespace {

class MemMgmtTest : public HostTest {
protected:
   void
   SetUp() override
   {
      HostTest::SetUp();
      host_.driverFd = KymonStandIn_Open();
      ASSERT_GT(host_.driverFd, 0);
      vm_.host = &host_;
   }
   void
   TearDown() override
   {
      // TearDown runs even when SetUp's assertion failed, and a test may have closed the
      // descriptor itself and stored 0; neither case may reach the close.
      if (host_.driverFd > 0) {
         KymonStandIn_Close(host_.driverFd);
      }
      HostTest::TearDown();
   }
   VM vm_ = {};
   HostDevice host_ = {};
};

TEST(MemMgmtShare, AdmissionShareAndCeiling)
{
   // The overhead is 6 * 256 = 1536 pages. At 16 MB half of it counts: 4096 * 0.5 - 768 = 1280. At
   // 4 MB the share would be 512 - 768, so the uncorrected 512 stands, while the ceiling 1024 -
   // 768 = 256 is still positive. In the last row the overhead comes off the limit as well: 4000 -
   // 1536 = 2464.
   struct Case {
      int32_t pages;
      uint32_t mb, limit;
      int32_t share, ceiling;
   } cases[] = {
      {16384, 64, 100000, 6656, 14848}, // 8192 - 1536, 16384 - 1536
      {4096, 16, 100000, 1280, 3328},   // below 32 MB half the overhead counts
      {1024, 4, 100000, 512, 256},      // not positive: the uncorrected figures
      {16384, 64, 4000, 2464, 2464},    // the limit bounds both
   };
   for (const Case &c : cases) {
      int32_t share, ceiling;
      MemMgmtAdmitShare(c.pages, c.mb, c.limit, 0.5, 6 * 256, &share, &ceiling);
      EXPECT_EQ(share, c.share) << c.pages;
      EXPECT_EQ(ceiling, c.ceiling) << c.pages;
   }
}

TEST_F(MemMgmtTest, TooSmallAHostIsRefused)
{
   Config_SetLong(24, "hostMem");
   EXPECT_FALSE(MemMgmt_PowerOn(&vm_));
   ASSERT_EQ(HostCapture::posts.size(), 1u);
   EXPECT_EQ(HostCapture::posts[0].key, "msg.mem.notSupported");
   EXPECT_NE(HostCapture::posts[0].text.find("required 32 MB"), std::string::npos);
}

TEST_F(MemMgmtTest, AdmissionSetsTheLimitShareAndRow)
{
   Config_SetLong(512, "hostMem"); // recommended 256 MB
   Config_SetLong(64, "memsize");
   Config_SetPrefBool(FALSE, "pref.useRecommendedLockedMemSize");
   Config_SetPrefLong(256, "pref.maxLockedMemSize"); // equal to the recommendation: no hint
   ASSERT_TRUE(MemMgmt_PowerOn(&vm_)) << Msg_GetPending();
   EXPECT_TRUE(HostCapture::hints.empty());
   EXPECT_EQ(Host_GetLockedPages(&vm_), 256u * 256);
   EXPECT_EQ(vm_.memShare, 8192 - 1536);
   EXPECT_EQ(MemMgmt_State()->ceiling, 16384 - 1536);
   EXPECT_EQ(MemMgmt_State()->tick, 40);
   EXPECT_TRUE(MemMgmt_State()->first);

   KymonMemState ms;
   // All bytes 0xFF make every entry -1, which leaves the stored value alone, so this call reads
   // back the row that admission wrote.
   memset(&ms, 0xFF, sizeof ms);
   KymonMemStats stats;
   ASSERT_EQ(Host_SetMemWait(&vm_, &ms, &stats), 0);
   const uint32_t *row = stats.rows[stats.selfIndex];
   EXPECT_EQ(row[2], 16384u);
   EXPECT_EQ(row[4], (uint32_t)(8192 - 1536));
   EXPECT_EQ(row[6], 1u);
   EXPECT_EQ(row[7], 1u);
}

TEST_F(MemMgmtTest, ASecondMachineBeyondTheReservedLimitIsRefused)
{
   int other = KymonStandIn_Open();
   ASSERT_GT(other, 0);
   // 120000 pages exceed the 65536-page limit even before this test's own 16384 are added.
   KymonMemState big = {{-1, -1, 120000, -1, 1000, -1, 1, 1}};
   KymonMemStats stats;
   VM otherVM = {};
   HostDevice otherHost = {};
   otherHost.driverFd = other;
   otherVM.host = &otherHost;
   ASSERT_EQ(Host_SetMemWait(&otherVM, &big, &stats), 0);

   Config_SetLong(512, "hostMem"); // limit 65536 pages
   Config_SetLong(64, "memsize");
   EXPECT_FALSE(MemMgmt_PowerOn(&vm_));
   ASSERT_FALSE(HostCapture::posts.empty());
   EXPECT_EQ(HostCapture::posts[0].key, "msg.mem.notEnoughMem");
   EXPECT_NE(HostCapture::posts[0].text.find("multiple virtual machines"), std::string::npos);

   // As hints instead, OK goes on past both checks.
   HostCapture::Reset();
   Config_SetPrefBool(FALSE, "pref.checkReservedMemoryLimit");
   Config_SetPrefBool(FALSE, "pref.checkPhysicalHostMemoryLimit");
   EXPECT_TRUE(MemMgmt_PowerOn(&vm_));
   EXPECT_EQ(HostCapture::hints,
             (std::vector<std::string>{"hint.mem.notEnoughMem", "hint.mem.noPhysMem"}));
   // Cancel on the first stops the power-on.
   HostCapture::Reset();
   HostCapture::hintAnswer = 1;
   EXPECT_FALSE(MemMgmt_PowerOn(&vm_));
   // One hint, not two: the physical memory check is not reached after the cancel.
   EXPECT_EQ(HostCapture::hints.size(), 1u);
   KymonStandIn_Close(other);
}

// Rows are appended in the order given, so the first one has index 0, which the balancing test
// uses as its own machine.
KymonMemStats
Snapshot(uint32_t limit, uint32_t used, std::initializer_list<std::array<uint32_t, 8>> rows)
{
   KymonMemStats s = {};
   s.maxLockedPages = limit;
   s.usedPages = used;
   for (const auto &r : rows) {
      memcpy(s.rows[s.numVMs++], r.data(), sizeof s.rows[0]);
   }
   return s;
}

TEST(MemMgmtDecide, Balancing)
{
   // Growth takes a sixteenth of the room below the ceiling: (14848 - 6000) / 16 = 553, giving
   // 6553. The starved neighbour, with 100 pages used of a share of 4000, costs this machine 2048
   // pages. The first and last rows keep both share and tick, so the decision itself does not
   // count the tick down.
   struct Case {
      const char *what;
      KymonMemStats stats;
      int32_t share;
      bool grabbed;
      int32_t tickIn;
      bool first;
      int32_t shareOut, tickOut;
   } cases[] = {
      {"not yet time", Snapshot(100000, 5000, {{0, 0, 16384, 5000, 6000, 0, 0, 0}}), 6000, false, 5,
       false, 6000, 5},
      {"the machine uses more than its share: grows at once",
       Snapshot(100000, 7000, {{80, 0, 16384, 7000, 6000, 0, 0, 0}}), 6000, true, 7, false,
       6000 + (14848 - 6000) / 16, 15},
      {"a starved neighbour takes pages back",
       Snapshot(20000, 19900,
                {{0, 0, 16384, 14000, 14000, 0, 0, 0}, {0, 0, 16384, 100, 4000, 0, 1, 0}}),
       14000, false, 3, false, 14000 - 2048, 5},
      {"never below 64 pages, also when the cut exceeds the share",
       Snapshot(1000, 2000, {{0, 0, 16384, 5000, 14000, 0, 0, 0}}), 100, false, 0, false, 64, 15},
      {"first decision waits for the counter",
       Snapshot(1000, 2000, {{70, 0, 16384, 5000, 100, 0, 0, 0}}), 100, false, 3, true, 100, 3},
   };
   for (const Case &c : cases) {
      MemMgmtState st = {};
      // The admission figures of a 64 MB machine: 16384 - 1536 = 14848.
      st.overhead = 1536;
      st.ceiling = 14848;
      st.tick = c.tickIn;
      st.first = c.first;
      KymonMemStats s = c.stats;
      s.selfIndex = 0;
      EXPECT_EQ(MemMgmtDecide(&st, &s, c.share, c.grabbed), c.shareOut) << c.what;
      EXPECT_EQ(st.tick, c.tickOut) << c.what;
   }
}

TEST_F(MemMgmtTest, AFailedStatisticsRequestPostponesTheDecision)
{
   KymonStandIn_Close(host_.driverFd);
   host_.driverFd = open("/dev/null", O_RDONLY); // every request fails
   MemMgmtState *st = MemMgmt_State();
   // One tick is left, so the first call below reaches the decision; its failed request sets the
   // tick to 5 and keeps the share. The second call merely counts down to 4.
   st->tick = 1;
   st->first = false;
   vm_.memShare = 500;
   MemMgmt_Balance(&vm_);
   EXPECT_EQ(st->tick, 5);
   EXPECT_EQ(vm_.memShare, 500);
   MemMgmt_Balance(&vm_);
   EXPECT_EQ(st->tick, 4);
   close(host_.driverFd);
   host_.driverFd = 0;
}

TEST_F(MemMgmtTest, LockFailureQuestion)
{
   // The answer is the index of the button. False tells the caller to try the lock again, true to
   // give up.
   HostCapture::questionAnswer = 1; // Retry
   EXPECT_FALSE(MemMgmt_LockFailed());
   HostCapture::questionAnswer = 0; // Abort
   EXPECT_TRUE(MemMgmt_LockFailed());
   ASSERT_EQ(HostCapture::questions.size(), 2u);
   EXPECT_NE(HostCapture::questions[0].find("unable to reserve memory"), std::string::npos);
}

} // namespace

// The host real-time clock device.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "HostTestSupport.h"
#include "core/host/HostRTC.h"
#include "lib/config/Config.h"

namespace {

// Connects, re-rates and disconnects the clock device, with a timer descriptor in place of the
// real clock node. A rate request either opens the clock at a supported rate or closes it, and the
// update-time hook records in lastUpdateTime what the device reports. A failed open is remembered
// across devices, so set-up and tear-down both clear it.
int lastUpdateTime;

void
RecordUpdateTime(int seconds)
{
   lastUpdateTime = seconds;
}

class HostRTCTest : public HostTest {
protected:
   void
   SetUp() override
   {
      HostTest::SetUp();
      RTCResetOpenFailure();
      RTC_SetDevicePath((dir_ + "/no-rtc").c_str()); // absent: a timerfd stands in
      RTC_SetUpdateTimeHook(RecordUpdateTime);
      // -1 marks that the hook has not run, since 0 is a value the device really reports.
      lastUpdateTime = -1;
   }
   void
   TearDown() override
   {
      if (vm_.devices != nullptr) {
         vm_.devices->powerOff(vm_.devices);
         vm_.devices = nullptr;
      }
      RTC_SetDevicePath(nullptr);
      RTC_SetUpdateTimeHook(nullptr);
      RTCResetOpenFailure();
      HostTest::TearDown();
   }
   VM vm_ = {};
};

TEST_F(HostRTCTest, RatesPickTheClockOrClose)
{
   ASSERT_TRUE(RTC_PowerOn(&vm_));
   RTCDevice *rtc = vm_.rtc;
   ASSERT_NE(rtc, nullptr);
   ASSERT_NE(rtc->hdr.connect, nullptr);
   EXPECT_EQ(RTC_GetFd(rtc), -1);
   ASSERT_TRUE(rtc->hdr.connect(&rtc->hdr, true));
   EXPECT_GE(RTC_GetFd(rtc), 0); // opened at 256 Hz
   EXPECT_EQ(rtc->currentRate, 256);

   // A wanted rate is raised to the next power of two, and the period is 1000000 / rate in whole
   // microseconds: 200 becomes 256 with 3906, 1000 becomes 1024 with 976. The requests for 100 and
   // 128 close the clock and leave rate 0.
   struct Case {
      int ask, rate;
      uint64_t period;
      bool open;
   } cases[] = {{100, 0, 0, false},
                {200, 256, 3906, true},
                {300, 512, 1953, true},
                {1000, 1024, 976, true},
                {128, 0, 0, false}};
   for (const Case &c : cases) {
      EXPECT_EQ(RTC_SetRate(rtc, c.ask), 0) << c.ask;
      EXPECT_EQ(RTC_GetFd(rtc) >= 0, c.open) << c.ask;
      EXPECT_EQ(rtc->currentRate, c.rate) << c.ask;
      if (c.open) {
         EXPECT_EQ(RTC_GetPeriod(rtc), c.period) << c.ask;
      } else {
         EXPECT_EQ(lastUpdateTime, 0);
      }
   }
   // The open clock ticks.
   RTC_SetRate(rtc, 1000);
   fd_set set;
   FD_ZERO(&set);
   FD_SET(rtc->fd, &set);
   // At 1024 Hz a tick comes about every millisecond, so 50 ms is ample, and a silent clock fails
   // the test instead of hanging it.
   struct timeval tv = {0, 50000};
   EXPECT_EQ(select(rtc->fd + 1, &set, nullptr, nullptr, &tv), 1);
   // Disconnected, a rate is only remembered.
   ASSERT_TRUE(rtc->hdr.connect(&rtc->hdr, false));
   EXPECT_EQ(RTC_GetFd(rtc), -1);
   EXPECT_EQ(RTC_SetRate(rtc, 1000), 0);
   EXPECT_EQ(RTC_GetFd(rtc), -1);
   EXPECT_EQ(rtc->wantedRate, 1000);
   // Connecting applies the remembered 1000, which opens the clock at 1024.
   ASSERT_TRUE(rtc->hdr.connect(&rtc->hdr, true));
   EXPECT_EQ(rtc->currentRate, 1024);
}

TEST_F(HostRTCTest, ABusyClockHintsOnceAndStaysDisconnected)
{
   // /etc/passwd is a regular file, so the open fails with ENOTDIR and not ENOENT, and no timer
   // stands in.
   RTC_SetDevicePath("/etc/passwd/rtc"); // exists as a path prefix: not a missing node
   ASSERT_TRUE(RTC_PowerOn(&vm_));
   RTCDevice *rtc = vm_.rtc;
   EXPECT_FALSE(rtc->hdr.connect(&rtc->hdr, true));
   EXPECT_FALSE(rtc->isConnected);
   ASSERT_EQ(HostCapture::hints.size(), 1u);
   EXPECT_EQ(HostCapture::hints[0], "hint.hostlinux.rtcopen");
   // Later connections skip the try: no hint, no message.
   EXPECT_FALSE(rtc->hdr.connect(&rtc->hdr, true));
   EXPECT_EQ(HostCapture::hints.size(), 1u);
   EXPECT_FALSE(Msg_Present());
   EXPECT_EQ(lastUpdateTime, 60);
}

TEST_F(HostRTCTest, WithoutFastClockThereIsNothingToConnect)
{
   Config_SetBool(FALSE, "host.useFastclock");
   ASSERT_TRUE(RTC_PowerOn(&vm_));
   // Power-on still succeeds; the null connect pointer is what marks the device as not
   // connectable.
   EXPECT_EQ(vm_.rtc->hdr.connect, nullptr);
   EXPECT_EQ(RTC_SetRate(vm_.rtc, 1000), 0);
   EXPECT_EQ(RTC_GetFd(vm_.rtc), -1);
}

} // namespace

// The guest tools' backdoor commands on a headless machine, as the guest
// issues them: the pointer, the clipboard with every kind of bad length,
// the option bits and the host time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "DeviceHarness.h"
#include "core/boundary/Backdoor.h"
#include "core/host/HostMem.h"
#include "display/MKS.h"
#include "display/XInfo.h"
#include "lib/config/Config.h"

namespace {

class ToolsTest : public DeviceTest {
protected:
   void
   SetUp() override
   {
      // Preferences the commands write go to a home of the test's own.
      const char *old = getenv("HOME");
      oldHome = old != nullptr ? old : "";
      char tmpl[] = "/tmp/tools-home-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      home = tmpl;
      setenv("HOME", home.c_str(), 1);
      ASSERT_TRUE(HostWindow_Reserve());
      DeviceTest::SetUp();
      ASSERT_TRUE(XInfo_InitDisplay());
      ASSERT_TRUE(XInfo_Init());
      ASSERT_TRUE(XInfo_PowerOn(vm));
      ASSERT_TRUE(MKS_Init());
      ASSERT_TRUE(MKS_PowerOn(vm));
   }
   void
   TearDown() override
   {
      DeviceTest::TearDown();
      MKS_Exit();
      XInfo_Exit();
      std::string cmd = "rm -rf '" + home + "'";
      EXPECT_EQ(system(cmd.c_str()), 0);
      setenv("HOME", oldHome.c_str(), 1);
   }
   uint32_t
   Cmd(uint32_t number, uint32_t ebx = 0)
   {
      memset(frame, 0, sizeof frame);
      frame[BD_EBX] = ebx;
      frame[BD_ECX] = number;
      return BackdoorDispatch(number, frame);
   }
   // The guest sends text in 4-byte pieces, the first byte in the low byte.
   void
   SendText(const std::string &text, size_t announced)
   {
      Cmd(BDOOR_CMD_SETSELLENGTH, (uint32_t)announced);
      for (size_t i = 0; i < text.size(); i += 4) {
         uint32_t w = 0;
         for (size_t j = 0; j < 4 && i + j < text.size(); j++)
            w |= (uint32_t)(uint8_t)text[i + j] << (8 * j);
         EXPECT_EQ(Cmd(BDOOR_CMD_SETNEXTPIECE, w), 0u);
      }
   }
   std::string
   ReadBack()
   {
      uint32_t n = Cmd(BDOOR_CMD_GETSELLENGTH);
      std::string s;
      if ((int32_t)n < 0)
         return "<" + std::to_string((int32_t)n) + ">";
      for (uint32_t i = 0; i < n; i += 4) {
         uint32_t w = Cmd(BDOOR_CMD_GETNEXTPIECE);
         for (uint32_t j = 0; j < 4 && i + j < n; j++)
            s += (char)(w >> (8 * j));
      }
      return s;
   }
   uint32_t frame[8];
   std::string home, oldHome;
};

TEST_F(ToolsTest, PointerIsUnknownUntilAGrabAndSetOnlyWhileTracking)
{
   Cmd(BDOOR_CMD_SETPTRLOCATION, 10u << 16 | 20u); // not tracking yet: ignored
   EXPECT_EQ(Cmd(BDOOR_CMD_GETPTRLOCATION), 0xFF9CFF9Cu) << "-100 in both halves";
   Cmd(BDOOR_CMD_SETPTRLOCATION, 10u << 16 | 20u);
   EXPECT_EQ(Cmd(BDOOR_CMD_GETPTRLOCATION), 10u << 16 | 20u);
   Cmd(BDOOR_CMD_SETPTRLOCATION, 0xFFFFu << 16 | 0xFFFEu); // signed 16-bit halves
   EXPECT_EQ(Cmd(BDOOR_CMD_GETPTRLOCATION), 0xFFFFFFFEu);
}

TEST_F(ToolsTest, GuestTextIsTakenWholeAndBadLengthsLeaveNothing)
{
   SendText("hello", 5); // two pieces, the second with one byte of text
   EXPECT_EQ(ReadBack(), "hello");
   EXPECT_EQ(ReadBack(), "hello") << "the length command starts over";

   struct Case {
      const char *what;
      std::string text;
      size_t announced;
      std::string after;
   } cases[] = {
      {"one byte more than the limit", std::string(8, 'x'), 16385, "<-1>"},
      {"the limit itself", std::string(16384, 'y'), 16384, std::string(16384, 'y')},
      {"a piece more than announced", "abcdefgh", 4, "<-1>"},
      {"fewer pieces than announced", "ab", 9, "<-1>"},
      {"zero gives the selection up", "", 0, "<-1>"},
      {"all ones", "abcd", 0xFFFFFFFFu, "<-1>"},
   };
   for (const Case &c : cases) {
      SendText(c.text, c.announced);
      EXPECT_EQ(ReadBack(), c.after) << c.what;
   }
   // A piece with nothing announced frees nothing and answers 0.
   EXPECT_EQ(Cmd(BDOOR_CMD_SETNEXTPIECE, 0x41414141), 0u);
   EXPECT_EQ(Cmd(BDOOR_CMD_GETNEXTPIECE), 0u);
}

TEST_F(ToolsTest, ExchangeOffRefusesBothWays)
{
   Config_SetPrefBool(FALSE, "pref.exchangeSelections");
   EXPECT_EQ(Cmd(BDOOR_CMD_GETSELLENGTH), 0xFFFFFFFEu);
   SendText("text", 4);
   EXPECT_EQ(Cmd(BDOOR_CMD_GETNEXTPIECE), 0u);
   Config_SetPrefBool(TRUE, "pref.exchangeSelections");
   EXPECT_EQ(ReadBack(), "<-1>");
}

TEST_F(ToolsTest, OptionBitsReadAndWriteThePreferences)
{
   EXPECT_EQ(Cmd(BDOOR_CMD_GETGUIOPTIONS), 0x1u | 0x2 | 0x10 | 0x20) << "the defaults";
   Cmd(BDOOR_CMD_SETGUIOPTIONS, 0x80); // enter full screen, everything else off
   EXPECT_EQ(Cmd(BDOOR_CMD_GETGUIOPTIONS), 0u);
   EXPECT_EQ(Config_GetPrefLong(0, "pref.motionUngrabBarrier"), 10000);
   EXPECT_EQ(Config_GetPrefLong(0, "pref.motionScrollBarrier"), 10000);
   EXPECT_FALSE(Config_GetPrefBool(TRUE, "pref.exchangeSelections"));
   EXPECT_EQ(MKS_GetState(), MKS_STATE_WINDOWED) << "no full screen in this build";
   Cmd(BDOOR_CMD_SETGUIOPTIONS, 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x400);
   EXPECT_EQ(Cmd(BDOOR_CMD_GETGUIOPTIONS), 0x43Fu & ~0x40u);
   EXPECT_EQ(Config_GetPrefLong(0, "pref.motionScrollBarrier"), 1);
}

TEST_F(ToolsTest, HostTimeCarriesSecondsMicrosecondsLagAndZone)
{
   // The precise clock, as the command reads it: time() may still give the second
   // before just after a second has begun.
   auto now = [] {
      timespec t;
      clock_gettime(CLOCK_REALTIME, &t);
      return t.tv_sec;
   };
   time_t before = now();
   uint32_t secs = Cmd(BDOOR_CMD_GETTIME);
   EXPECT_GE((time_t)secs, before);
   EXPECT_LE((time_t)secs, now());
   EXPECT_LT(frame[BD_EBX], 1000000u);
   EXPECT_EQ(frame[BD_ECX], 100000u) << "the default lag of 100 ms";
   struct tm local;
   localtime_r(&before, &local);
   EXPECT_EQ((int32_t)frame[BD_EDX], (int32_t)(local.tm_gmtoff / 60));
}

} // namespace

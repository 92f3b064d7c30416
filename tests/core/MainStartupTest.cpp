// Start-up checks before the module tables run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "TestSupport.h"
#include "core/GuiServices.h"
#include "core/Main.h"
#include "machine/MainDefaults.h"

namespace {

// The whole line including the newline is compared, so a change in the printed text has to be made
// here too.
const char *const kVersionLine =
   "Ostrel for Linux protocol=6 build=build-476 product='2.0 build-476'\n";

// Calls MainStartupChecks with made-up arguments and a marker file that either exists or does not,
// and checks its return code and output. Tests change HOME and DISPLAY of the whole process, so
// SetUp saves them and TearDown puts them back.
class StartupTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      char tmpl[] = "/tmp/ostrel-marker-XXXXXX";
      // mkstemp creates the file, and only its existence matters, so the descriptor is closed at
      // once.
      int fd = mkstemp(tmpl);
      ASSERT_GE(fd, 0);
      close(fd);
      marker_ = tmpl;
      // Built from the unique name, so this path can be taken as not existing.
      absent_ = marker_ + ".absent";
      SaveEnv("HOME", &home_, &hadHome_);
      SaveEnv("DISPLAY", &display_, &hadDisplay_);
   }
   void
   TearDown() override
   {
      unlink(marker_.c_str());
      RestoreEnv("HOME", home_, hadHome_);
      RestoreEnv("DISPLAY", display_, hadDisplay_);
   }
   // Puts the program name in front, as argv[0], and catches standard output during the call. The
   // result is 0 when the version was printed, 1 when start-up is refused and -1 when the program
   // should go on.
   int
   Run(std::vector<const char *> args, bool withMarker, std::string *out = nullptr)
   {
      args.insert(args.begin(), "ostrel");
      std::vector<char *> argv;
      for (const char *a : args) {
         argv.push_back(const_cast<char *>(a));
      }
      // argv ends with a null pointer as for main. The count passed below comes from args, so it
      // does not include it.
      argv.push_back(nullptr);
      ::testing::internal::CaptureStdout();
      int rc = MainStartupChecks((int)args.size(), argv.data(),
                                 withMarker ? marker_.c_str() : absent_.c_str());
      std::string printed = ::testing::internal::GetCapturedStdout();
      if (out != nullptr) {
         *out = printed;
      }
      return rc;
   }
   // Keeps apart unset and empty, so that RestoreEnv removes a variable that did not exist before.
   static void
   SaveEnv(const char *name, std::string *value, bool *had)
   {
      const char *v = getenv(name);
      *had = v != nullptr;
      *value = v != nullptr ? v : "";
   }
   static void
   RestoreEnv(const char *name, const std::string &value, bool had)
   {
      if (had) {
         setenv(name, value.c_str(), 1);
      } else {
         unsetenv(name);
      }
   }
   std::string marker_, absent_, home_, display_;
   bool hadHome_ = false, hadDisplay_ = false;
};

// The version is printed with the marker present and without a display, and further arguments
// after the option are ignored.
TEST_F(StartupTest, VersionAnswersEvenWhenNotConfigured)
{
   std::string out;
   unsetenv("DISPLAY");
   EXPECT_EQ(Run({"-version"}, true, &out), 0);
   EXPECT_EQ(out, kVersionLine);
   EXPECT_EQ(Run({"-version", "extra"}, false, &out), 0);
   EXPECT_EQ(out, kVersionLine);
}

// A longer or shorter word is no match, and the option counts only as the first argument: after
// "-x" it is passed over and start-up goes on with -1.
TEST_F(StartupTest, OnlyTheExactOptionIsVersion)
{
   std::string out;
   EXPECT_EQ(Run({"-versionx"}, true, &out), 1); // stopped by the marker
   EXPECT_EQ(out, "");
   EXPECT_EQ(Run({"-versio"}, false, &out), -1);
   EXPECT_EQ(Run({"-x", "-version"}, false, &out), -1);
   EXPECT_EQ(out, "");
}

TEST_F(StartupTest, MarkerStopsTheProgram)
{
   EXPECT_EQ(Run({}, true), 1);
   EXPECT_EQ(Run({}, false), -1);
}

struct EnvCase {
   const char *name;
   size_t length;
   int expected;
};

// StartupTest restores the two variables after each case, so the long values do not leak out.
class StartupEnvTest : public StartupTest, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(StartupEnvTest, LengthLimit)
{
   setenv(GetParam().name, std::string(GetParam().length, 'h').c_str(), 1);
   // There is no marker, so a 1 can only come from the length check. It also shows that this check
   // precedes the version answer, which gives the 0 of the accepted lengths.
   EXPECT_EQ(Run({"-version"}, false), GetParam().expected);
}

// 512 characters are the last accepted length and 513 the first refused, for both variables. An
// empty HOME is accepted.
INSTANTIATE_TEST_SUITE_P(Lengths, StartupEnvTest,
                         ::testing::Values(EnvCase{"HOME", 512, 0}, EnvCase{"HOME", 513, 1},
                                           EnvCase{"HOME", 0, 0}, EnvCase{"DISPLAY", 512, 0},
                                           EnvCase{"DISPLAY", 513, 1}));

// The major number decides first: 1.9 is too old in spite of its minor 9, and 3.0 is new enough in
// spite of its 0. The minor counts only for major 2.
TEST(StartupDefaults, ParallelBidirectionalFromKernel22On)
{
   EXPECT_FALSE(MainParallelBidirectionalDefault(2, 0));
   EXPECT_FALSE(MainParallelBidirectionalDefault(1, 9));
   EXPECT_TRUE(MainParallelBidirectionalDefault(2, 2));
   EXPECT_TRUE(MainParallelBidirectionalDefault(2, 4));
   EXPECT_TRUE(MainParallelBidirectionalDefault(3, 0));
   EXPECT_TRUE(MainParallelBidirectionalDefault(6, 1));
}

// The activity list is fed to a new indicator in order, and the state is read once at the end.
struct LedCase {
   uint16_t threshold;
   std::vector<int> activity; // 1 active, 0 idle
   int expected;
};

class LedTest : public ::testing::TestWithParam<LedCase> {};

TEST_P(LedTest, ActivityAgainstThreshold)
{
   ASSERT_TRUE(Led_Init());
   Led *led = Led_Create("net0", "Net", LED_NET, GetParam().threshold);
   ASSERT_NE(led, nullptr);
   for (int a : GetParam().activity) {
      Led_Activity(led, a != 0);
   }
   EXPECT_EQ(Led_GetState(led), GetParam().expected);
   // Starts the indicators over, so the one made here is not left for the next case.
   Led_Init();
}

// With threshold 0 the state follows the last report. With 5, four active reports leave it off and
// the fifth turns it on.
INSTANTIATE_TEST_SUITE_P(Cases, LedTest,
                         ::testing::Values(LedCase{0, {1}, LED_ON}, LedCase{0, {1, 0}, LED_OFF},
                                           LedCase{5, {1, 1, 1, 1}, LED_OFF},
                                           LedCase{5, {1, 1, 1, 1, 1}, LED_ON},
                                           LedCase{1, {1}, LED_ON}));

TEST(LedConnected, DisconnectedIndicatorIgnoresActivity)
{
   ASSERT_TRUE(Led_Init());
   Led *led = Led_Create("floppy0", "Floppy", LED_FLOPPY, 0);
   Led_SetConnected(led, false);
   Led_Activity(led, true);
   EXPECT_EQ(Led_GetState(led), LED_DISCONNECTED);
   Led_SetConnected(led, true);
   // The indicator comes back as off, so the activity reported while it was disconnected has not
   // been kept.
   EXPECT_EQ(Led_GetState(led), LED_OFF);
   Led_Activity(nullptr, true); // no indicator: nothing happens
   Led_Init();
}

} // namespace

// The guest tools installation: floppy 0 pointed at the tools image and
// given its own settings back, with the drive disconnected and connected
// around each change, and the refusals that change nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "TestSupport.h"
#include "core/Device.h"
#include "core/Dlg.h"
#include "core/Tools.h"
#include "gui/DeviceMenu.h"
#include "lib/config/Config.h"

namespace {

// Runs the guest tools installation against a throwaway configuration and one recording floppy
// drive. Each test starts from a drive set to a host device and connected at power-on, calls the
// install or restore functions, then compares the configuration keys with the callbacks logged in
// gDeviceEvents. That log and the configuration are process-wide, so SetUp and TearDown reset the
// state that the next test would otherwise inherit.
class ToolsTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      // mkdtemp overwrites the X's in place, so the template must be a writable array, and dir is
      // copied from it only afterwards.
      char tmpl[] = "/tmp/ostrel-tools-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
      setenv("HOME", dir.c_str(), 1);
      Config_Exit();
      // Nothing creates this file in the new directory, so no defaults of the host can leak into
      // the test.
      Config_SetHostDefaultsFile((dir + "/no-host-config").c_str());
      ASSERT_TRUE(Dlg_Init());
      Config_SetString("linux", "guestOS");
      Config_SetString(dir.c_str(), "libdir");
      Config_SetBool(TRUE, "floppy0.present");
      Config_SetString("device", "floppy0.fileType");
      Config_SetString("/dev/fd0", "floppy0.fileName");
      Config_SetBool(TRUE, "floppy0.startConnected");
      // The list is global and the power-off in TearDown may add to it, so it is emptied before
      // the drive exists.
      gDeviceEvents.clear();
      vm = NewTestVM();
      Device_Add(vm, &MakeDevice("floppy0", DEVICE_SUSPENDED, true)->hdr);
      capture.questionAnswer = 1; // No: no instructions page
   }
   void
   TearDown() override
   {
      FreeTestVM(vm);
      GX_ClearDeviceMenu(); // as a power-on does: floppy0 registers again
      Dlg_Clear();
      Config_Exit();
      Config_SetHostDefaultsFile(nullptr);
      std::string cmd = "rm -rf '" + dir + "'";
      ASSERT_EQ(system(cmd.c_str()), 0);
   }
   // A tools image of our own: a file holding a README is all the drive needs.
   std::string
   MakeImage()
   {
      mkdir((dir + "/floppies").c_str(), 0755);
      std::string image = dir + "/floppies/linux.flp";
      // The temporary stream is destroyed at the end of the statement, which flushes and closes
      // the image before its path is returned.
      std::ofstream(image) << "README: the guest tools of this test\n";
      return image;
   }
   static std::string
   Str(const char *key)
   {
      // The key goes in as an argument, not as the format. A null result becomes an empty string
      // because std::string must not be built from null.
      const char *v = Config_GetString("", "%s", key);
      return v != nullptr ? v : "";
   }
   std::string dir;
   VM *vm = nullptr;
   MsgCapture capture;
};


TEST_F(ToolsTest, InstallThenCancelGivesTheDriveItsSettingsBack)
{
   std::string image = MakeImage();
   ASSERT_TRUE(Tools_Install(vm));
   EXPECT_TRUE(Tools_FloppyInserted());
   EXPECT_EQ(Str("floppy0.fileName"), image);
   EXPECT_EQ(Str("floppy0.fileType"), "file");
   // The default is the opposite of the expected value, so a missing key fails the check instead
   // of passing by accident.
   EXPECT_FALSE(Config_GetBool(TRUE, "floppy0.startConnected"));
   EXPECT_EQ(Str("save_floppy0.fileName"), "/dev/fd0");
   EXPECT_EQ(Str("save_floppy0.fileType"), "device");
   EXPECT_TRUE(Config_GetBool(FALSE, "save_floppy0.startConnected"));
   EXPECT_EQ(gDeviceEvents, (std::vector<std::string>{"floppy0:disconnect", "floppy0:connect"}));

   gDeviceEvents.clear();
   Tools_RestoreFloppy(vm);
   EXPECT_FALSE(Tools_FloppyInserted());
   EXPECT_EQ(Str("floppy0.fileName"), "/dev/fd0");
   EXPECT_EQ(Str("floppy0.fileType"), "device");
   EXPECT_TRUE(Config_GetBool(FALSE, "floppy0.startConnected"));
   ASSERT_FALSE(gDeviceEvents.empty());
   EXPECT_EQ(gDeviceEvents.front(), "floppy0:disconnect");
   EXPECT_EQ(gDeviceEvents[1], "floppy0:connect");
}


TEST_F(ToolsTest, TheGuestsEndOfInstallationAnswersOneAndRestores)
{
   MakeImage();
   ASSERT_TRUE(Tools_Install(vm));
   const char *reply = nullptr;
   uint32_t length = 0;
   EXPECT_TRUE(ToolsInstallEnd(vm, 0, "", 0, &reply, &length));
   ASSERT_NE(reply, nullptr);
   EXPECT_EQ(std::string(reply, length), "1");
   EXPECT_FALSE(Tools_FloppyInserted());
   EXPECT_EQ(Str("floppy0.fileName"), "/dev/fd0");
}


TEST_F(ToolsTest, RefusalsChangeNothing)
{
   // No image: the address where the tools are.
   EXPECT_FALSE(Tools_Install(vm));
   ASSERT_FALSE(capture.posts.empty());
   EXPECT_EQ(capture.posts.back().key, "msg.tools.useURL");

   // No floppy drive.
   MakeImage();
   // The image exists by now, so the missing drive is the one obstacle left. The last step
   // likewise restores the drive before cancelling.
   Config_SetBool(FALSE, "floppy0.present");
   EXPECT_FALSE(Tools_Install(vm));
   EXPECT_EQ(capture.posts.back().key, "msg.gui.toolsNoFloppy");

   // Cancel at the question.
   Config_SetBool(TRUE, "floppy0.present");
   capture.questionAnswer = 2;
   EXPECT_FALSE(Tools_Install(vm));

   EXPECT_FALSE(Tools_FloppyInserted());
   EXPECT_EQ(Str("floppy0.fileName"), "/dev/fd0");
   // The list was last cleared in SetUp, so this covers all three refused attempts.
   EXPECT_TRUE(gDeviceEvents.empty());
}

} // namespace

// Behaviour that depends on what the configuration store holds: start-up
// defaults, per-guest overrides, CD-ROM start-up connection, the guest OS
// upgrade hint and configured message texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "TestSupport.h"
#include "core/Device.h"
#include "core/Dlg.h"
#include "core/GuestOS.h"
#include "core/GuiServices.h"
#include "core/host/HostCPU.h"
#include "core/host/HostLinux.h"
#include "core/Main.h"
#include "machine/MainDefaults.h"
#include "core/ModuleTable.h"
#include "core/State.h"
#include "core/log/Log.h"
#include "core/boundary/MonitorLoop.h"
#include "lib/config/Config.h"
#include "lib/msg/LibHooks.h"
#include "machine/Machine.h"

namespace {

// A store reading no host file and a home directory of its own.
class ConfigBackedTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
      // array and not a pointer to a literal.
      char tmpl[] = "/tmp/ostrel-core-home-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      home_ = tmpl;
      const char *old = getenv("HOME");
      // A variable that is unset and one that is empty both end up as an empty string, so the flag
      // keeps the difference for TearDown. The text is copied before setenv, which may invalidate
      // the pointer getenv returned.
      hadHome_ = old != nullptr;
      oldHome_ = old != nullptr ? old : "";
      setenv("HOME", home_.c_str(), 1);
      const char *tmp = getenv("TMPDIR");
      hadTmp_ = tmp != nullptr;
      oldTmp_ = tmp != nullptr ? tmp : "";
      // Temporary files go to the same directory, so the single removal in TearDown covers them
      // too.
      setenv("TMPDIR", home_.c_str(), 1);
      // The store belongs to the process and not to the fixture. It is closed first so that a test
      // does not start with values set by an earlier one.
      Config_Exit();
      // The directory was created a moment ago and nothing makes this file, so the path names no
      // host configuration.
      Config_SetHostDefaultsFile((home_ + "/no-host-config").c_str());
   }
   void
   TearDown() override
   {
      // The store is closed and the host file path reset while the private home still exists; the
      // environment and the directory follow.
      Config_Exit();
      Config_SetHostDefaultsFile(nullptr);
      if (hadHome_) {
         setenv("HOME", oldHome_.c_str(), 1);
      } else {
         unsetenv("HOME");
      }
      if (hadTmp_) {
         setenv("TMPDIR", oldTmp_.c_str(), 1);
      } else {
         unsetenv("TMPDIR");
      }
      std::string cmd = "rm -rf '" + home_ + "'";
      // Tests may leave files here, such as the log of the program table test, so a plain rmdir
      // would not do. A failed removal is reported as a test failure but does not stop the
      // remaining clean-up.
      if (system(cmd.c_str()) != 0) {
         ADD_FAILURE() << "cannot remove " << home_;
      }
   }
   std::string home_, oldHome_, oldTmp_;
   bool hadHome_ = false, hadTmp_ = false;
};

// Each read passes a fallback that differs from the expected value, so a pass proves that the
// value came from the store. For memsize the fallback is 0 and the stored default 32.
TEST_F(ConfigBackedTest, StartupDefaultsAreInTheStore)
{
   ASSERT_TRUE(Host_Init()); // before the defaults, as in the init table
   EXPECT_TRUE(MainDefaultsInit());
   // Later readers get the start-up default, whatever default they pass.
   EXPECT_TRUE(Config_GetBool(FALSE, "floppy0.present"));
   EXPECT_FALSE(Config_GetBool(TRUE, "floppy1.present"));
   EXPECT_EQ(Config_GetLong(0, "memsize"), 32);
   EXPECT_STREQ(Config_GetString("x", "floppy1.fileName"), "/dev/fd1");
   EXPECT_STREQ(Config_GetString("x", "scsi1:15.deviceType"), "scsi-hardDisk");
   EXPECT_STREQ(Config_GetString("x", "ethernet3.connectionType"), "bridged");
   EXPECT_TRUE(Config_GetBool(FALSE, "serial3.startConnected"));
   // This host runs a kernel after 2.2.
   EXPECT_TRUE(Config_GetBool(FALSE, "parallel0.bidirectional"));
}

// The values set here differ from what the guest would get by itself: the OS/2 default for
// keyboard.mouseWait is 100, so reading 700 shows that the store is asked first.
TEST_F(ConfigBackedTest, ExplicitValuesOverrideTheGuestDefault)
{
   VM vm = {};
   vm.guestOS = GUEST_OS_OS2;
   Config_SetLong(700, "keyboard.mouseWait");
   EXPECT_EQ(GetOS_GetLong(&vm, "keyboard.mouseWait"), 700);

   vm.guestOS = GUEST_OS_WIN98;
   Config_SetLong(2, "cpupassrdtsc"); // only exactly 1 sets a flag
   // 0x1808D is the Windows 98 default. A configured 2 clears the RDTSC bit instead of leaving the
   // default in place, and the other bits stay as they were.
   EXPECT_EQ(GuestOS_ControlFlags(&vm), 0x1808Du & ~(uint32_t)MONCTRL_PASS_RDTSC);
   Config_SetLong(1, "apic.enable");
   // Only the APIC bit is compared, because the RDTSC setting from the step above is still in the
   // store.
   EXPECT_EQ(GuestOS_ControlFlags(&vm) & MONCTRL_APIC, (uint32_t)MONCTRL_APIC);
}

// Both calls use the same machine, and the count of one message shows that the accepted name
// posted nothing. The second name is refused because the "other:" prefix has to be in lower case.
TEST_F(ConfigBackedTest, GuestOSNamesFromTheConfiguration)
{
   MsgCapture capture;
   VM vm = {};
   Config_SetString("WinNT", "guestOS");
   EXPECT_TRUE(GuestOS_PowerOn(&vm));
   EXPECT_EQ(vm.guestOS, GUEST_OS_NT);
   Config_SetString("OTHER:beos", "guestOS");
   EXPECT_FALSE(GuestOS_PowerOn(&vm));
   // This has to be an ASSERT, since the next lines index the first message.
   ASSERT_EQ(capture.posts.size(), 1u);
   EXPECT_EQ(capture.posts[0].key, "msg.guestos.badname");
   EXPECT_NE(capture.posts[0].text.find("Guest OS `OTHER:beos' is not supported."),
             std::string::npos);
}

struct HintCase {
   int answer;               // the hint's answer: 0 OK, 1 Cancel, 2 hidden
   const char *guestOSAfter; // null: still unset
};

// Deriving from ConfigBackedTest gives each answer its own empty store, so the upgrade made in one
// case cannot be seen in the next.
class GuestOSHintTest : public ConfigBackedTest, public ::testing::WithParamInterface<HintCase> {};

TEST_P(GuestOSHintTest, OldAdvisoryKeyIsUsedAndUpgradedUnlessCancelled)
{
   MsgCapture capture;
   capture.hintAnswer = GetParam().answer;
   VM vm = {};
   // Only the old key is set, which is what makes GuestOS_PowerOn fall back to it and show the
   // hint.
   Config_SetString("linux", "hint.guestOS");
   EXPECT_TRUE(GuestOS_PowerOn(&vm));
   EXPECT_EQ(vm.guestOS, GUEST_OS_LINUX);
   // Cancel does not stop the power-on: the guest is still taken from the old key, and only the
   // rewriting of the two keys is left out.
   if (GetParam().guestOSAfter == nullptr) {
      EXPECT_TRUE(Config_NotSet("guestOS"));
      EXPECT_STREQ(Config_GetString("", "hint.guestOS"), "linux");
   } else {
      EXPECT_STREQ(Config_GetString("", "guestOS"), GetParam().guestOSAfter);
      EXPECT_STREQ(Config_GetString("", "hint.guestOS"), "(obsolete---use guestOS instead)");
   }
}

// Answer 2, a hidden hint, counts as consent just like 0. Only 1 leaves the store as it was.
INSTANTIATE_TEST_SUITE_P(Answers, GuestOSHintTest,
                         ::testing::Values(HintCase{0, "linux"}, HintCase{1, nullptr},
                                           HintCase{2, "linux"}));

TEST_F(ConfigBackedTest, ConfiguredTextReplacesTheCatalogText)
{
   // The catalog is filled before the text is configured, so the test also shows that the
   // configured text is picked up after Dlg_Init has run.
   ASSERT_TRUE(Dlg_Init());
   MsgCapture capture;
   Config_SetString("Not for this guest, sorry.", "msg.gui.noTools");
   Dlg_Post(MSG_INFO, "msg.gui.noTools");
   ASSERT_EQ(capture.posts.size(), 1u) << capture.posts[0].key << ": " << capture.posts[0].text;
   EXPECT_EQ(capture.posts[0].text, "Not for this guest, sorry.");
   Dlg_Clear();
}

// No machine is needed, because the guest is taken from the store at each call. The path is made
// of libdir, the floppies directory and the guest's image, here windows.flp for win98.
TEST_F(ConfigBackedTest, ToolsImageFollowsTheGuest)
{
   Config_SetString("/opt/ostrel", "libdir");
   Config_SetString("win98", "guestOS");
   ASSERT_NE(GuestOS_ToolsImagePath(), nullptr);
   EXPECT_STREQ(GuestOS_ToolsImagePath(), "/opt/ostrel/floppies/windows.flp");
   // The image and the URL are separate: OS/2 has a URL but no image, and DOS has no URL.
   Config_SetString("os2", "guestOS");
   EXPECT_EQ(GuestOS_ToolsImagePath(), nullptr);
   EXPECT_NE(GuestOS_ToolsURL(), nullptr);
   Config_SetString("dos", "guestOS");
   EXPECT_EQ(GuestOS_ToolsURL(), nullptr);
}

// The single entry is null, so PowerOn makes a current machine without starting a component.
const ModulePowerOnEntry kNone[] = {{nullptr}};
const ModulePowerOnTable kNoneTable = {kNone, 1};

struct StartCase {
   const char *deviceType; // null: not configured
   const char *ownKey;     // "<name>.startConnected", null: not set
   const char *cdromKey;   // "cdrom.startConnected", null: not set
   bool connected;
};

// Runs a real power-on per case, on top of the store of its own that ConfigBackedTest provides.
class StartConnectedTest : public ConfigBackedTest,
                           public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartConnectedTest, PowerOnConnect)
{
   const StartCase &c = GetParam();
   // A null field leaves its key out of the store altogether, which is not the same as storing
   // FALSE: an unset key falls through to the next rule.
   if (c.deviceType != nullptr) {
      Config_SetString(c.deviceType, "ide1:0.deviceType");
   }
   if (c.ownKey != nullptr) {
      Config_SetBool(strcmp(c.ownKey, "TRUE") == 0, "ide1:0.startConnected");
   }
   if (c.cdromKey != nullptr) {
      // This call takes key and value as one string, for example "cdrom.startConnected=TRUE".
      Config_SetFromString((std::string("cdrom.startConnected=") + c.cdromKey).c_str());
   }
   gDeviceEvents.clear();
   // The table has to be in place before PowerOn, which runs it.
   MainSetPowerOnTable(&kNoneTable);
   PowerOn(false);
   VM *vm = VM_Current();
   ASSERT_NE(vm, nullptr);
   ASSERT_TRUE(GX_AttachVM(vm));
   // The name has to match the prefix of the keys set above, because the device's own settings are
   // looked up under it.
   RecordingDevice *d = MakeDevice("ide1:0", DEVICE_SUSPENDED, true);
   Device_Add(vm, &d->hdr);
   EXPECT_TRUE(Device_PowerOnConnect(vm));
   EXPECT_EQ(d->hdr.connected != 0, c.connected);
   // Nothing ran this machine, so its state is set by hand before the regular power-off takes it
   // down with its devices.
   vm->runState = VM_STATE_RUNNING;
   MainPowerOff(vm, false, false);
   // A null table selects the program's own table again, so that later tests do not inherit the
   // empty one.
   MainSetPowerOnTable(nullptr);
}

// With nothing configured a device starts connected. "SCSI-CDROM" with its own key TRUE and the
// CD-ROM key FALSE ends up disconnected, which shows both that the CD-ROM key wins and that the
// type is recognised in capitals.
INSTANTIATE_TEST_SUITE_P(
   Cases, StartConnectedTest,
   ::testing::Values(StartCase{nullptr, nullptr, nullptr, true},
                     StartCase{nullptr, "FALSE", nullptr, false},
                     StartCase{"atapi-cdrom", "FALSE", nullptr, false},
                     // An explicit cdrom.startConnected, in any level, wins for CD-ROMs.
                     StartCase{"atapi-cdrom", "FALSE", "TRUE", true},
                     StartCase{"SCSI-CDROM", "TRUE", "FALSE", false},
                     // ... and only for CD-ROMs.
                     StartCase{"ata-hardDisk", "FALSE", "TRUE", false}));

TEST_F(ConfigBackedTest, ProgramTableStopsCleanlyWithoutAMonitor)
{
   // No monitor is registered with the driver stand-in here: the program's
   // own table runs until the monitor start-up and fails there with one
   // message; the machine is powered off again and every component record
   // is freed (the leak checker sees the rest).
   MsgCapture capture;
   Config_SetString("linux", "guestOS");
   // The log is put into the private home so that TearDown removes it.
   Config_SetString((home_ + "/vm.log").c_str(), "log.filename");
   State_Init();
   ASSERT_TRUE(Host_Init()); // the init entries the power-on relies on
   ASSERT_TRUE(CPUID_Init());
   Machine_Install();
   Main_InstallHooks();
   // Null selects the program's own table, not an empty one.
   MainSetPowerOnTable(nullptr);
   PowerOn(false);
   // After the failure no current machine may remain and the power slot has to read off, as after
   // a normal power-off.
   EXPECT_EQ(VM_Current(), nullptr);
   EXPECT_EQ(State_Get(STATE_SLOT_POWER), STATE_POWER_OFF);
   ASSERT_EQ(capture.posts.size(), 1u);
   EXPECT_EQ(capture.posts[0].severity, MSG_ERROR);
   EXPECT_NE(capture.posts[0].text.find("monitor"), std::string::npos) << capture.posts[0].text;
   // The hooks installed above are process-wide and outlive the machine, so they are taken out
   // before the next test.
   Log_SetHooks(nullptr);
   LibHooks_Set(nullptr);
   MonitorLoop_SetHooks(nullptr);
}

} // namespace

// Guest OS names, per-guest option defaults and the monitor control flags.
#include <gtest/gtest.h>

#include <cstring>

#include "TestSupport.h"
#include "core/GuestOS.h"

namespace {

// Pairs a configured guest name with the id it has to give. The names are matched against a table
// in which several may share an id, and the further tests use those ids to get each guest's option
// defaults and control flags, which end up in a word of the block shared with the monitor.
struct LookupCase {
   const char *name;
   int32_t id;
};

class GuestOSLookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(GuestOSLookupTest, NameToId)
{
   EXPECT_EQ(GuestOS_Lookup(GetParam().name), GetParam().id) << GetParam().name;
}

// Names match as a whole and, apart from the prefix, without case: "win" and "linux " with its
// trailing space are unknown. "other:" is accepted with nothing after the colon.
INSTANTIATE_TEST_SUITE_P(
   Names, GuestOSLookupTest,
   ::testing::Values(LookupCase{"WinNT", GUEST_OS_NT}, LookupCase{"nt4", GUEST_OS_NT},
                     LookupCase{"DOS", GUEST_OS_DOS}, LookupCase{"win2000", GUEST_OS_WIN2000},
                     LookupCase{"FreeBSD", GUEST_OS_FREEBSD}, LookupCase{"other", GUEST_OS_OTHER},
                     LookupCase{"Other", GUEST_OS_OTHER}, LookupCase{"other:plan9", GUEST_OS_OTHER},
                     LookupCase{"other:", GUEST_OS_OTHER},
                     // The "other:" prefix compares with case.
                     LookupCase{"OTHER:plan9", GUEST_OS_UNKNOWN},
                     LookupCase{"win", GUEST_OS_UNKNOWN}, LookupCase{"", GUEST_OS_UNKNOWN},
                     LookupCase{"linux ", GUEST_OS_UNKNOWN}));

// The way back is not symmetric: "WinNT" gives the NT id, but that id gives "nt4". An id without a
// name gives "unknown" and not null.
TEST(GuestOSName, FirstNameOfTheIdOrUnknown)
{
   EXPECT_STREQ(GuestOS_Name(GUEST_OS_NT), "nt4");
   EXPECT_STREQ(GuestOS_Name(GUEST_OS_OS2), "os2");
   EXPECT_STREQ(GuestOS_Name(GUEST_OS_UNKNOWN), "unknown");
   EXPECT_STREQ(GuestOS_Name(0x500b), "unknown");
}

struct OptionCase {
   int32_t guest;
   const char *key;
   int32_t value;
};

// The cases need no store fixture, as the expected values depend only on the guest id set in the
// machine.
class GuestOptionTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(GuestOptionTest, DefaultForTheGuest)
{
   VM vm = {};
   vm.guestOS = GetParam().guest;
   EXPECT_EQ(GetOS_GetLong(&vm, GetParam().key), GetParam().value)
      << GuestOS_Name(GetParam().guest) << " " << GetParam().key;
}

// -1 is what a key without an entry gives, so it differs from an option whose default is 0, such
// as suspend.useAPM for Linux.
INSTANTIATE_TEST_SUITE_P(Defaults, GuestOptionTest,
                         ::testing::Values(OptionCase{GUEST_OS_OS2, "keyboard.mouseWait", 100},
                                           OptionCase{GUEST_OS_LINUX, "keyboard.mouseWait", 700},
                                           OptionCase{GUEST_OS_WIN2000, "monitor_init.fourMB", 1},
                                           OptionCase{GUEST_OS_WIN98, "monitor_init.fourMB", 0},
                                           OptionCase{GUEST_OS_LINUX, "monitor_init.maxLDT", 0},
                                           OptionCase{GUEST_OS_DOS, "monitor_init.maxLDT", 16},
                                           OptionCase{GUEST_OS_LINUX, "suspend.useAPM", 0},
                                           OptionCase{GUEST_OS_WIN95, "suspend.useAPM", 1},
                                           OptionCase{GUEST_OS_OS2, "floppy.minVirtualTime", 1000},
                                           // Keys compare without regard to case.
                                           OptionCase{GUEST_OS_NT, "NTRELOC", 1},
                                           OptionCase{GUEST_OS_LINUX, "no.such.option", -1}));

struct FlagsCase {
   int32_t guest;
   uint32_t flags;
};

// Checks the complete flag word, so a default that changes for one guest shows up even if its own
// option is not tested above.
class ControlFlagsTest : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(ControlFlagsTest, DefaultsOfTheGuest)
{
   VM vm = {};
   vm.guestOS = GetParam().guest;
   EXPECT_EQ(GuestOS_ControlFlags(&vm), GetParam().flags) << GuestOS_Name(GetParam().guest);
}

// The words differ by single bits: Linux lacks 0x8000 of the Windows 98 value, NT adds 0x4000 to
// it, and OS/2 adds 0x40 to the Linux value.
INSTANTIATE_TEST_SUITE_P(Guests, ControlFlagsTest,
                         ::testing::Values(FlagsCase{GUEST_OS_WIN98, 0x1808D},
                                           FlagsCase{GUEST_OS_LINUX, 0x1008D},
                                           FlagsCase{GUEST_OS_NT, 0x1C08D},
                                           FlagsCase{GUEST_OS_OS2, 0x100CD}));

TEST(ControlFlags, WrittenToWordSevenOfTheMiscBlock)
{
   // The plain array takes the place of the shared block, so the words can be checked by index.
   uint32_t misc[30] = {};
   VM vm = {};
   vm.guestOS = GUEST_OS_WIN98;
   vm.misc = reinterpret_cast<SharedMisc *>(misc);
   EXPECT_TRUE(GuestOS_SetControlFlags(&vm));
   EXPECT_EQ(misc[7], 0x1808Du);
   // The neighbours have to stay 0, which shows that exactly the one word is written and not a
   // wider range.
   EXPECT_EQ(misc[6], 0u);
   EXPECT_EQ(misc[8], 0u);
}

// Neither guestOS nor the old hint key is set here, so there is no name to look up. The power-on
// has to fail with its own message, not the one for an unsupported name.
TEST(GuestOSPowerOn, MissingGuestOSFailsWithMessage)
{
   MsgCapture capture;
   VM vm = {};
   EXPECT_FALSE(GuestOS_PowerOn(&vm));
   ASSERT_EQ(capture.posts.size(), 1u);
   EXPECT_EQ(capture.posts[0].severity, MSG_ERROR);
   EXPECT_EQ(capture.posts[0].key, "msg.guestos.noname");
}

} // namespace

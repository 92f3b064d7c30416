// The device edit registry without a display: registration, lookup, the
// edit modes the panels read, and opening a device that has no entry.
#include <gtest/gtest.h>

#include <string>

#include "gui/DeviceEdit.h"
#include "gui/EditorOps.h"
#include "lib/msg/Msg.h"

namespace {

// Last message posted, as "key: text"; empty means that nothing was posted since SetUp. It sits at
// file scope because RecordPost is installed as a plain function pointer and has no object to
// write to.
std::string posted;

int
RecordPost(MsgSeverity, const char *key, const char *text)
{
   posted = std::string(key) + ": " + text;
   return 0;
}


// The device table, the message callbacks and the editor operations outlive a single test, so each
// test starts from an empty table and puts the callbacks back afterwards.
class DeviceEditTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      GX_ResetDeviceEditors();
      Msg_GetCallbacks(&saved);
      // Starts from the callbacks in force, so that only post is replaced and the others keep
      // working.
      MsgCallbacks cb = saved;
      cb.post = RecordPost;
      Msg_SetCallbacks(&cb);
      posted.clear();
   }
   void
   TearDown() override
   {
      Msg_SetCallbacks(&saved);
      // The entries point at mode words and arguments that are locals of the test body, so they
      // must not outlive it.
      GX_ResetDeviceEditors();
      GX_SetConfigEditorOps(nullptr);
   }
   MsgCallbacks saved;
};


struct Shown {
   int count = 0;
   void *lastArgument = nullptr;
};
// Kept across tests, like editorShows, so a test that counts calls has to reset both first.
Shown shown;

void
ShowForm(void *arg)
{
   shown.count++;
   shown.lastArgument = arg;
}

int editorShows;

void
ShowEditor(void)
{
   editorShows++;
}


TEST_F(DeviceEditTest, ModesFollowTheDevicesMenuMarks)
{
   int32_t floppy = -1, serial = -1, cdrom = -1;
   ASSERT_TRUE(
      GX_RegisterDeviceEditor("floppy0", nullptr, nullptr, nullptr, ShowForm, &floppy, nullptr));
   ASSERT_TRUE(
      GX_RegisterDeviceEditor("serial0", nullptr, nullptr, nullptr, ShowForm, &serial, nullptr));
   ASSERT_TRUE(
      GX_RegisterDeviceEditor("ide1:0", nullptr, nullptr, nullptr, ShowForm, &cdrom, nullptr));
   ASSERT_EQ(GX_DeviceEditorCount(), 3);
   EXPECT_STREQ(GX_DeviceEditorAt(1)->name, "serial0");
   // Positions count from 0, so with three entries 3 is one past the end and gives null.
   EXPECT_EQ(GX_DeviceEditorAt(3), nullptr);
   EXPECT_EQ(GX_LookupDeviceEditor("serial1"), nullptr);

   GX_SetDeviceEditModes(DEVICE_EDIT_ALL, true);
   EXPECT_EQ(floppy, DEVICE_EDIT_ALL);
   EXPECT_EQ(serial, DEVICE_EDIT_ALL);
   EXPECT_EQ(cdrom, DEVICE_EDIT_ALL);

   // Running: only devices without a Devices-menu entry are locked.
   GX_LookupDeviceEditor("floppy0")->inDevicesMenu = 1;
   GX_SetDeviceEditModes(DEVICE_EDIT_NONE, false);
   EXPECT_EQ(floppy, DEVICE_EDIT_ALL);
   EXPECT_EQ(serial, DEVICE_EDIT_NONE);
   EXPECT_EQ(cdrom, DEVICE_EDIT_NONE);

   // With its mark gone, floppy0 is no longer passed over: the same kind of call that left it at
   // DEVICE_EDIT_ALL above now changes its word.
   GX_ClearDevicesMenuMarks();
   GX_SetDeviceEditModes(DEVICE_EDIT_DISCONNECTED, false);
   EXPECT_EQ(floppy, DEVICE_EDIT_DISCONNECTED);
}


TEST_F(DeviceEditTest, TheTableHoldsFiftyTwoAndReRegistrationUpdates)
{
   // One word more than the table holds; the last belongs to the refused entry and must still be 0
   // after the modes are set.
   int32_t modes[DEVICE_EDIT_MAX_ENTRIES + 1] = {};
   for (int i = 0; i < DEVICE_EDIT_MAX_ENTRIES; i++) {
      std::string name = "dev" + std::to_string(i);
      ASSERT_TRUE(GX_RegisterDeviceEditor(name.c_str(), nullptr, nullptr, nullptr, ShowForm,
                                          &modes[i], nullptr));
   }
   EXPECT_FALSE(GX_RegisterDeviceEditor("one.too.many", nullptr, nullptr, nullptr, ShowForm,
                                        &modes[DEVICE_EDIT_MAX_ENTRIES], nullptr));
   EXPECT_EQ(GX_DeviceEditorCount(), DEVICE_EDIT_MAX_ENTRIES);
   GX_SetDeviceEditModes(DEVICE_EDIT_ALL, true);
   EXPECT_EQ(modes[DEVICE_EDIT_MAX_ENTRIES], 0) << "the refused entry's word was written";

   // An editor built again registers its devices again: same slot, new record.
   GX_LookupDeviceEditor("dev7")->inDevicesMenu = 1;
   int32_t again = 0;
   int arg = 0;
   ASSERT_TRUE(GX_RegisterDeviceEditor("dev7", nullptr, nullptr, nullptr, ShowForm, &again, &arg));
   // A full table still accepts a name it already has: the count stays, the mode pointer is
   // replaced and the menu mark survives.
   EXPECT_EQ(GX_DeviceEditorCount(), DEVICE_EDIT_MAX_ENTRIES);
   EXPECT_EQ(GX_LookupDeviceEditor("dev7")->editMode, &again);
   EXPECT_EQ(GX_LookupDeviceEditor("dev7")->inDevicesMenu, 1);
}


TEST_F(DeviceEditTest, EditShowsTheFormOrTellsTheUser)
{
   int arg = 0;
   shown = Shown{};
   editorShows = 0;
   static const ConfigEditorOps ops = {ShowEditor, nullptr, nullptr, nullptr, nullptr, nullptr};
   GX_SetConfigEditorOps(&ops);
   // No mode word is given here; the entry is still accepted and can be edited.
   ASSERT_TRUE(
      GX_RegisterDeviceEditor("serial0", nullptr, nullptr, nullptr, ShowForm, nullptr, &arg));
   GX_EditDevice("serial0");
   EXPECT_EQ(editorShows, 1);
   EXPECT_EQ(shown.count, 1);
   EXPECT_EQ(shown.lastArgument, &arg);
   EXPECT_TRUE(posted.empty());

   // An unregistered name brings up neither the editor nor a form, so both counts stay at 1 and
   // only the message is posted.
   GX_EditDevice("parallel0");
   EXPECT_EQ(shown.count, 1);
   EXPECT_EQ(editorShows, 1);
   EXPECT_EQ(posted, "msg.guix.unknownpopupdevice: Device parallel0 cannot be edited.");
}

} // namespace

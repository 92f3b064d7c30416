// The main window's controls against the machine's state: which entries
// and buttons are sensitive, and which face the two-faced buttons show.
#include <gtest/gtest.h>

#include "gui/Controls.h"

namespace {

struct StateCase {
   const char *name;
   ControlInputs in;
   uint32_t bit;
   // Sensitive: New/Wizard/Open (mask 22), Power On/Off, Reset entry (mask 9), Suspend VM,
   // Resume VM, suspend/resume button, Checkpoint As, the running-only rows (mask 1),
   // Full Screen / grab button / Devices, Open Recent, Save As.
   bool fileOpen, power, resetEntry, suspend, resume, suspendButton, checkpointAs, runningOnly,
      fullScreen, openRecent, saveAs;
   bool showsOff, showsResume;
};

// With a configuration open and the Open Recent list not empty.
constexpr ControlInputs Off = {false, false, false, false, true, false, true, false};
constexpr ControlInputs Suspended = {false, false, true, false, true, false, true, false};
constexpr ControlInputs Checkpointed = {false, false, false, true, true, false, true, false};
constexpr ControlInputs Running = {true, false, false, false, true, false, true, false};
constexpr ControlInputs Asleep = {true, true, false, false, true, false, true, false};

const StateCase kCases[] = {
   {"off", Off, MACHINE_OFF, true, true, false, false, false, false, false, false, false, true,
    true, false, false},
   {"suspend file", Suspended, MACHINE_SUSPENDED, true, false, false, false, true, true, true,
    false, false, true, true, false, true},
   {"checkpoint", Checkpointed, MACHINE_CHECKPOINT, true, false, false, false, true, true, false,
    false, false, true, true, false, true},
   {"running", Running, MACHINE_RUNNING, false, true, true, true, false, true, true, true, true,
    false, true, true, false},
   {"asleep", Asleep, MACHINE_ASLEEP, false, false, true, false, true, true, true, false, false,
    false, true, true, true},
};


TEST(Controls, SensitivityFollowsTheMachineState)
{
   const uint32_t fileMask = MACHINE_MASK_POWERED_OFF;
   const uint32_t resetMask = MACHINE_MASK_ON;
   for (const StateCase &c : kCases) {
      SCOPED_TRACE(c.name);
      ControlStates st;
      GX_ComputeControls(c.in, &st);
      EXPECT_EQ(st.stateBit, c.bit);
      EXPECT_EQ((fileMask & st.stateBit) != 0, c.fileOpen);
      EXPECT_EQ((resetMask & st.stateBit) != 0, c.resetEntry);
      EXPECT_EQ((MACHINE_RUNNING & st.stateBit) != 0, c.runningOnly);
      EXPECT_EQ(st.power, c.power);
      EXPECT_EQ(st.suspendEntry, c.suspend);
      EXPECT_EQ(st.resumeEntry, c.resume);
      EXPECT_EQ(st.suspendButton, c.suspendButton);
      EXPECT_EQ(st.checkpointAs, c.checkpointAs);
      EXPECT_EQ(st.fullScreen, c.fullScreen);
      EXPECT_EQ(st.grabButton, c.fullScreen);
      EXPECT_EQ(st.devices, c.fullScreen);
      EXPECT_EQ(st.openRecent, c.openRecent);
      EXPECT_EQ(st.saveAs, c.saveAs);
      EXPECT_EQ(st.reset, c.in.poweredOn);
      EXPECT_EQ(st.powerShowsOff, c.showsOff);
      EXPECT_EQ(st.suspendShowsResume, c.showsResume);
   }
}


TEST(Controls, NothingToPowerOnWithoutAConfiguration)
{
   ControlInputs in = {};
   ControlStates st;
   GX_ComputeControls(in, &st);
   EXPECT_FALSE(st.power);
   EXPECT_FALSE(st.saveAs);
   EXPECT_FALSE(st.openRecent) << "an empty recent list";
   EXPECT_EQ(st.stateBit, MACHINE_OFF);

   // Unsaved changes in the editor count as something to power on; Save
   // needs them.
   in.modified = true;
   in.haveConfig = true;
   GX_ComputeControls(in, &st);
   EXPECT_TRUE(st.power);
   EXPECT_TRUE(st.save);

   // A checkpoint of a running machine does not hold the power button.
   ControlInputs running = Running;
   running.checkpointed = true;
   GX_ComputeControls(running, &st);
   EXPECT_TRUE(st.power);
   EXPECT_FALSE(st.resumeEntry);
}


TEST(Controls, TheToolsEntryOffersCancelWhileTheFloppyIsIn)
{
   ControlInputs in = Running;
   ControlStates st;
   GX_ComputeControls(in, &st);
   EXPECT_FALSE(st.toolsCancel);
   in.toolsInserted = true;
   GX_ComputeControls(in, &st);
   EXPECT_TRUE(st.toolsCancel);
}

} // namespace

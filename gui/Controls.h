/*
 * Controls.h --
 *
 *    Which of the main window's controls are sensitive and which face
 *    the two-faced toolbar buttons show, as a function of the machine's
 *    state.  The computation is plain data so that it can be checked
 *    without a display; GX_UpdateControls (core/GuiServices.h) applies
 *    it to the widgets.
 */
#ifndef GUI_CONTROLS_H
#define GUI_CONTROLS_H

#include "gui/GuiX.h"

#include <cstdint>

/* The machine's state as the controls see it: one bit at a time. */
enum MachineStateMask : uint32_t {
   MACHINE_RUNNING = 1,     // powered on, not asleep
   MACHINE_OFF = 2,         // off, no suspend file, no checkpoint
   MACHINE_SUSPENDED = 4,   // off with a suspend file
   MACHINE_ASLEEP = 8,      // the guest is suspended to memory
   MACHINE_CHECKPOINT = 16, // off with a checkpoint
};

/* Masks of the rows the main window registers. */
enum : uint32_t {
   MACHINE_MASK_POWERED_OFF = MACHINE_OFF | MACHINE_SUSPENDED | MACHINE_CHECKPOINT,
   MACHINE_MASK_ON = MACHINE_RUNNING | MACHINE_ASLEEP,
};

struct ControlInputs {
   bool poweredOn;
   bool asleep;
   bool suspended;     // a suspend file exists
   bool checkpointed;  // a checkpoint exists
   bool haveConfig;    // a configuration is open, or the editor holds changes
   bool modified;      // the editor's modified flag
   bool recentEntries; // the Open Recent list is not empty
   bool toolsInserted; // the tools floppy is in the drive
};

struct ControlStates {
   uint32_t stateBit;  // the MachineStateMask bit of the inputs
   bool power;         // power button and the Power On/Off entry
   bool powerShowsOff; // their Off face and label
   bool reset;         // reset button (the entry follows its mask row)
   bool suspendEntry;
   bool resumeEntry;
   bool suspendButton;
   bool suspendShowsResume;
   bool save;
   bool saveAs;
   bool checkpointAs;
   bool fullScreen; // entry and button
   bool grabButton;
   bool devices;
   bool openRecent;
   bool toolsCancel; // the tools entry offers to cancel
};

uint32_t GX_MachineStateBit(const ControlInputs &in);
void GX_ComputeControls(const ControlInputs &in, ControlStates *out);

/* Rows of widgets that are sensitive exactly when their mask holds the
 * current state bit.  At most CONTROLS_MAX_ROWS rows; false past that. */
enum { CONTROLS_MAX_ROWS = 30 };
bool GX_AddSensitivity(Widget widget, uint32_t mask);
void GX_ApplySensitivityRows(uint32_t stateBit);

/* The inputs as the main window holds them now. */
void GX_CurrentControlInputs(ControlInputs *in);

#endif // GUI_CONTROLS_H

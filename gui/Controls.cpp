/*
 * Controls.cpp --
 *
 *    The sensitivity of the main window's controls from the machine's
 *    state (see Controls.h), and the rows of widgets registered against
 *    state masks.
 */
#include "gui/GuiX.h"
#include "gui/Controls.h"

namespace {

struct SensitivityRow {
   Widget widget;
   uint32_t mask;
};

SensitivityRow rows[CONTROLS_MAX_ROWS];
int rowCount;

} // namespace


uint32_t
GX_MachineStateBit(const ControlInputs &in)
{
   if (in.poweredOn && !in.asleep) {
      return MACHINE_RUNNING;
   }
   if (in.asleep) {
      return MACHINE_ASLEEP;
   }
   if (in.suspended) {
      return MACHINE_SUSPENDED;
   }
   if (in.checkpointed) {
      return MACHINE_CHECKPOINT;
   }
   return MACHINE_OFF;
}


void
GX_ComputeControls(const ControlInputs &in, ControlStates *out)
{
   bool p = in.poweredOn;
   bool s = in.asleep;
   bool u = in.suspended;
   // A checkpoint only counts while the machine is off: a running
   // machine started from one is just running.
   bool c = in.checkpointed && !p;
   bool runningAwake = p && !s;

   out->stateBit = GX_MachineStateBit(in);
   out->power = in.haveConfig && !s && !u && !c;
   out->powerShowsOff = p;
   out->reset = p;
   out->suspendEntry = runningAwake;
   out->resumeEntry = s || u || c;
   out->suspendButton = p || u || c;
   out->suspendShowsResume = s || u || c;
   out->save = in.haveConfig && in.modified;
   out->saveAs = in.haveConfig;
   out->checkpointAs = p || u;
   out->fullScreen = runningAwake;
   out->grabButton = runningAwake;
   out->devices = runningAwake;
   out->openRecent = !p && in.recentEntries;
   out->toolsCancel = in.toolsInserted;
}


bool
GX_AddSensitivity(Widget widget, uint32_t mask)
{
   if (rowCount >= CONTROLS_MAX_ROWS) {
      return false;
   }
   rows[rowCount].widget = widget;
   rows[rowCount].mask = mask;
   rowCount++;
   return true;
}


/* Applied by GX_UpdateControls before the controls of their own. */
void
GX_ApplySensitivityRows(uint32_t stateBit)
{
   for (int i = 0; i < rowCount && rows[i].widget != nullptr; i++) {
      XtSetSensitive(rows[i].widget, (rows[i].mask & stateBit) != 0);
   }
}

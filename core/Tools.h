/*
 * Tools.h --
 *
 *    Installing the guest tools: the first floppy drive is pointed at
 *    the guest's tools image for the time of the installation and gets
 *    its own settings back when the guest's installer reports the end
 *    ("toolinstall.end") or the user cancels.  Reminders at power-on and
 *    power-off encourage the installation.
 */
#ifndef CORE_TOOLS_H
#define CORE_TOOLS_H

#include "core/VM.h"

/* The guest RPC slot the end-of-installation command uses. */
enum { TOOLS_RPC_SLOT = 2 };
/* Ten minutes of running without tools before the power-off reminder. */
const uint64_t TOOLS_REMINDER_AFTER_US = 599999999;

bool Tools_ImagePresent(void);
bool Tools_FloppyInserted(void);
/* True when the image was inserted into floppy 0. */
bool Tools_Install(VM *vm);
/* Gives floppy 0 its saved settings back; the answer of the closing hint. */
int Tools_RestoreFloppy(VM *vm);
void Tools_ReminderStart(void);
void Tools_Reminder(void);
void Tools_ReminderFloppy(bool toolsRunning);
/* When Tools_ReminderStart last ran (monotonic microseconds). */
uint64_t ToolsReminderStartTime(void);

/* The guest's "toolinstall.end" (a guest RPC command handler). */
bool ToolsInstallEnd(void *data, uint16_t channel, const char *args, uint32_t argsLen,
                     const char **reply, uint32_t *replyLen);

#endif // CORE_TOOLS_H

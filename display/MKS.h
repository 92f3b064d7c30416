/*
 * MKS.h --
 *
 *    The screen-keyboard-mouse front end's core: the device record
 *    "MKS", released sections (periods in which keyboard and pointer
 *    belong to the host), the full-screen state, the guest's speaker and
 *    keyboard LEDs on the host, and the shared blocks of the display
 *    adapters.  Full screen comes in two forms: the guest's VGA on the
 *    host's own adapter from a virtual terminal of the program's, and
 *    the guest's SVGA drawn into the X server's frame buffer.
 *    Module-table entries, the power-on entry and the calls of the core
 *    are declared in core/MksServices.h.
 */
#ifndef DISPLAY_MKS_H
#define DISPLAY_MKS_H

#include <cstdint>

#include "core/MksServices.h"
#include "display/vga/VGAShared.h"
#include "display/XHeaders.h"

/* The front end's state, in device-state numbers. */
enum MKSState : int32_t {
   MKS_STATE_OFF = 0,
   MKS_STATE_FULL_SCREEN = 1,
   MKS_STATE_LEAVING = 3,
   MKS_STATE_ENTERING = 4,
   MKS_STATE_WINDOWED = 5,
   MKS_STATE_WINDOWED_FORCED = 6,
};

/* Guest keyboard LED bits. */
enum : uint32_t {
   MKS_LED_SCROLL = 0x1,
   MKS_LED_NUM = 0x2,
   MKS_LED_CAPS = 0x4,
};

MKSState MKS_GetState(void);
bool MKS_IsReleased(void);
uint32_t MKS_GetLeds(void);

/* FALSE with the reason appended to the message layer. */
bool MKS_FullScreenAvailable(void);
/* The same answer without a reason. */
bool MKS_FullScreenPossible(void);
/* Enters or leaves full screen on the adapter in use; FALSE when it
 * could not (the reason logged or posted).  Leaving always succeeds. */
bool MKS_SetFullScreen(bool on, bool mustSucceed);
/* The full-screen VGA back end's power-on: the virtual terminal and the
 * host mouse; FALSE with the reason appended (none on a display that is
 * not local or a console that was not set up at start). */
bool MKS_PrepareFullScreenVGA(void);

/* The shared blocks found at power-on; null while powered off. */
VGAShared *MKS_GetVGAShared(void);
void *MKS_GetSVGAShared(void);
bool MKS_IsLocalDisplay(void);

/* The window back end's VM window: the front end takes its input events
 * (and those of the view around it) from now on. */
void MKS_SetVMWindow(Widget widget);
/* Starts a grab at the pointer's position (the Grab command). */
void MKS_Grab(void);
/* Types Control-Alt-Delete into the guest (the user interface's command;
 * the argument is unused). */
void MKS_SendCtrlAltDel(int flag);

#endif // DISPLAY_MKS_H

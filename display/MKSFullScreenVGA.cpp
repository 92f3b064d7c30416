/*
 * MKSFullScreenVGA.cpp --
 *
 *    Full-screen VGA: the guest's VGA on the host's own adapter while the
 *    program's virtual terminal is in front.  This unit prepares the
 *    terminal and the host mouse at power-on, enters and leaves full
 *    screen with a waited terminal switch around the adapter switch,
 *    answers the kernel's release and acquire signals when the user
 *    switches terminals, and reads the terminal's raw keyboard and the
 *    host mouse while in full screen.  The state machine that decides
 *    when is in MKS.cpp.
 */
#include "display/MKSInt.h"

#include <cstdlib>
#include <cstring>

#include "display/GuiWindow.h"
#include "display/VT.h"
#include "display/XInfo.h"
#include "display/input/HostMouse.h"
#include "display/input/MKSKeys.h"
#include "display/input/MKSXInt.h"
#include "display/vga/DVGA.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

enum { VT_READ_CHUNK = 512 };

struct MKSFullScreenVGA {
   VTRecord *vt;
   HostMouse *hostMouse;
   uint8_t savedVTLeds; // the terminal's own LEDs while the guest's show
};

MKSFullScreenVGA fs;


VGAShared *
VGABlock(void)
{
   return MKS_GetVGAShared();
}

bool
VGAHold(void)
{
   return VGABlock() != nullptr && VGABlock()->hold != 0;
}

/* Finishes an entry or a leave the adapter has been switched for: the
 * keyboard, the LEDs, the state and whoever follows the display. */
void
MKSXVTSwitchDone(bool forced)
{
   VGAShared *b = VGABlock();
   if (MKS_GetState() == MKS_STATE_ENTERING) {
      MKSX_Ungrab(false, true);
      MKSKB_ReleaseAll();
      fs.savedVTLeds = VT_GetLeds(fs.vt);
      VT_SetLeds(fs.vt, (uint8_t)MKS_GetLeds());
      MKSSetState(MKS_STATE_FULL_SCREEN);
      b->fullScreenActive = 1;
      MKSFullScreenNotify(true);
   } else if (MKS_GetState() == MKS_STATE_LEAVING) {
      MKSKB_ReleaseAll();
      VT_SetLeds(fs.vt, fs.savedVTLeds);
      MKSSetState(forced ? MKS_STATE_WINDOWED_FORCED : MKS_STATE_WINDOWED);
      b->fullScreenActive = 0;
      MKSFullScreenNotify(false);
   }
   MKSPostDisplayChange();
}

/* The user switched to the program's terminal. */
void
MKSXVTAcquire(void *)
{
   if (!MKSRequestAcceptable()) {
      VT_RefuseAcquire(fs.vt);
      return;
   }
   switch (MKS_GetState()) {
   case MKS_STATE_FULL_SCREEN:
      VT_AckAcquire(fs.vt);
      break;
   /* After a forced leave the window is in front as after any other: a
    * terminal left unanswered would keep its raw keyboard with nobody
    * reading it. */
   case MKS_STATE_WINDOWED:
   case MKS_STATE_WINDOWED_FORCED:
      if (MKSSVGAEnabled() || VGAHold()) {
         VT_RefuseAcquire(fs.vt);
         break;
      }
      MKSSetState(MKS_STATE_ENTERING);
      DVGA_Switch(VGABlock());
      MKSXVTSwitchDone(false);
      VT_AckAcquire(fs.vt);
      break;
   default:
      break;
   }
}

/* The user switches away from the program's terminal. */
void
MKSXVTRelease(void *)
{
   if (!MKSRequestAcceptable()) {
      VT_AllowRelease(fs.vt);
      return;
   }
   if (MKSSVGAEnabled()) {
      VT_AllowRelease(fs.vt);
      if (!MKSSVGAHold()) {
         MKS_SetFullScreen(true, false);
      }
      return;
   }
   switch (MKS_GetState()) {
   case MKS_STATE_FULL_SCREEN:
      if (VGAHold()) {
         VT_RefuseRelease(fs.vt);
         break;
      }
      MKSSetState(MKS_STATE_LEAVING);
      DVGA_Switch(VGABlock());
      MKSXVTSwitchDone(false);
      VT_AllowRelease(fs.vt);
      break;
   case MKS_STATE_WINDOWED:
   case MKS_STATE_WINDOWED_FORCED:
      VT_AllowRelease(fs.vt);
      break;
   default:
      break;
   }
}

/* The host mouse as the configuration names it; the X server of this
 * system has no way to tell its own. */
bool
MKSXOpenHostMouse(void)
{
   if (fs.hostMouse != nullptr) {
      return true;
   }
   /* The configuration keeps both strings. */
   const char *type = Config_GetString("autodetect", "mouse.hostType");
   const char *device = Config_GetString("", "mouse.fileName");
   bool haveType = type != nullptr && type[0] != 0 && strcasecmp(type, "autodetect") != 0;
   bool haveDevice = device != nullptr && device[0] != 0;
   if (!haveType || !haveDevice) {
      Msg_Append("msg.mks.noMouseTypeOrDevice",
                 "Unable to get host mouse type or device name from your X server.\n"
                 "You must specify them in the VM configuration.\n");
      return false;
   }
   fs.hostMouse = HostMouse_Open(device, type);
   if (fs.hostMouse == nullptr) {
      Msg_Append("msg.mks.mouseOpenFailed",
                 "Unable to open host mouse device for full-screen VGA.\n");
      return false;
   }
   return true;
}

} // namespace


/*
 * A display not on this machine, or a console that could not be set up
 * at start (already reported then, or not applicable because the X
 * server runs on no terminal), refuses without a further message.
 */
bool
MKS_PrepareFullScreenVGA(void)
{
   if (!MKS_IsLocalDisplay() || !VT_IsAvailable()) {
      return false;
   }
   if (fs.vt == nullptr) {
      fs.vt = VT_Alloc(MKSXVTAcquire, MKSXVTRelease, nullptr);
      if (fs.vt == nullptr) {
         Msg_Append("msg.mks.vtAllocFailed",
                    "Unable to allocate virtual terminal for full-screen VGA.\n");
         return false;
      }
   }
   GuiWindow().setFullScreenVT(VT_GetNumber(fs.vt));
   return MKSXOpenHostMouse();
}


bool
MKSXEnterFullScreenVGA(bool forced)
{
   MKSSetState(MKS_STATE_ENTERING);
   if (!VT_Activate(fs.vt, true)) {
      /* Still on the terminal we came from: the window goes on. */
      VT_ActivateHome(fs.vt, true);
      MKSSetState(MKS_STATE_WINDOWED);
      return false;
   }
   DVGA_Switch(VGABlock());
   MKSXVTSwitchDone(forced);
   return true;
}


bool
MKSXLeaveFullScreenVGA(bool forced)
{
   MKSSetState(MKS_STATE_LEAVING);
   DVGA_Switch(VGABlock());
   if (!VT_ActivateHome(fs.vt, true)) {
      /* The host's picture is back on the adapter; a switch the kernel
       * refused leaves the user where Control-Alt-Fn still works. */
      Warning("MKS: could not return to the home terminal %d\n", VT_GetHomeNumber());
   }
   MKSXVTSwitchDone(forced);
   return true;
}


bool
MKSXFullScreenVGAReady(void)
{
   return fs.vt != nullptr;
}


void
MKSXFullScreenVGAPoll(void)
{
   if (!MKSXIsFullScreenVGA()) {
      return;
   }
   uint8_t buf[VT_READ_CHUNK];
   int n;
   while ((n = VT_Read(fs.vt, buf, sizeof buf)) > 0) {
      MKSKB_RawBytes(buf, n);
   }
   if (fs.hostMouse != nullptr && MKS_GetKeyboard() != nullptr) {
      HostMouse_Read(fs.hostMouse, MKS_GetKeyboard());
   }
}


void
MKSXFullScreenVGATone(bool on, uint32_t frequency, uint32_t divisor)
{
   VT_Tone(fs.vt, on, frequency, divisor);
}


void
MKSXFullScreenVGASetLeds(uint32_t bits)
{
   VT_SetLeds(fs.vt, (uint8_t)bits);
}


int
MKSXFullScreenVGANumber(void)
{
   return VT_GetNumber(fs.vt);
}


void
MKSXFullScreenVGARestoreOnFatal(void)
{
   VGAShared *b = VGABlock();
   if (!MKSXIsFullScreenVGA() || b == nullptr || !b->fullScreenActive) {
      return;
   }
   DVGA_Switch(b);
   b->fullScreenActive = 0;
   VT_ActivateHome(fs.vt, true);
}


void
MKSXFullScreenVGAPowerOff(void)
{
   HostMouse_Close(fs.hostMouse);
   fs.hostMouse = nullptr;
   GuiWindow().setFullScreenVT(-1);
}


void
MKSXFullScreenVGAExit(void)
{
   VT_Free(fs.vt);
   fs.vt = nullptr;
}

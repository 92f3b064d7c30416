/*
 * MKSFullScreenSVGA.cpp --
 *
 *    Full-screen SVGA through direct video: entering takes the host's
 *    video mode and frame buffer for the guest screen (the picture then
 *    lives in the host frame buffer and the guest's drawing goes there),
 *    leaving copies the picture back into the guest frame buffer and
 *    gives the X server its screen again.  The state machine in MKS.cpp
 *    decides when; this unit carries the switch out.
 */
#include "display/MKSInt.h"

#include <cstring>

#include "display/XInfo.h"
#include "display/input/MKSXInt.h"
#include "display/svga/SVGAX.h"
#include "lib/msg/Msg.h"

namespace {

SVGAShared *
MKSSVGA(void)
{
   return static_cast<SVGAShared *>(MKS_GetSVGAShared());
}


/* The bytes of the host layout that show: from the visible screen's first
 * byte to the end of what the layout uses. */
bool
MKSDirectRange(const SVGAShared *b, uint8_t **guest, uint8_t **host, uint32_t *from, uint32_t *to)
{
   *guest = SVGA_GetFrameBuffer(b);
   *host = reinterpret_cast<uint8_t *>((uintptr_t)b->hostFB);
   *from = xinfo.fbOffset > 0 ? (uint32_t)xinfo.fbOffset : 0;
   *to = b->hostFBBytes;
   return *guest != nullptr && *host != nullptr && *to > *from &&
          *to <= b->reg[SVGA_REG_FB_MAX_SIZE] && *to <= xinfo.fbSize;
}


/* The steps after direct graphics came on: the drawing set-up, then the
 * picture moved into the host frame buffer. */
bool
MKSEnterDirect(SVGAShared *b)
{
   b->fullScreenActive = 1;
   if (!SVGAX_DGASetup(b, false)) {
      XInfo_DGAOff(true);
      b->fullScreenActive = 0;
      /* Windowed again: no root-window grab, the host's own mode. */
      MKSX_Ungrab(false, true);
      XInfo_RestoreResolution();
      MKSSetState(MKS_STATE_WINDOWED);
      if (Msg_Present()) {
         Msg_Post(MSG_WARNING, "msg.svgax.fullScreenFailed",
                  "Full-screen SVGA will not be available.\n");
      }
      return false;
   }
   MKSSetState(MKS_STATE_FULL_SCREEN);
   b->direct = 1;
   MKSFullScreenNotify(true);
   if (b->accelerated) {
      b->rectCount = 0;
      b->updateState = SVGA_UPDATE_SYNCED;
      b->accelOpBytes = 0;
   }
   b->colormapChanged = 1; // stored again, now through direct video
   uint8_t *guest, *host;
   uint32_t from, to;
   if (MKSDirectRange(b, &guest, &host, &from, &to)) {
      memcpy(host + from, guest + from, to - from);
   }
   MKSPostDisplayChange();
   return true;
}

} // namespace


bool
MKSXIsFullScreenSVGA(void)
{
   MKSState st = MKS_GetState();
   const SVGAShared *b = MKSSVGA();
   return (st == MKS_STATE_FULL_SCREEN || st == MKS_STATE_ENTERING) && b != nullptr &&
          b->reg[SVGA_REG_ENABLE] != 0;
}


bool
MKSXEnterFullScreenSVGA(bool)
{
   SVGAShared *b = MKSSVGA();
   if (b == nullptr || XInfo_Display() == nullptr || mksx == nullptr) {
      MKSSetState(MKS_STATE_WINDOWED);
      return false;
   }
   XInfo_SetResolution((int)b->reg[SVGA_REG_WIDTH], (int)b->reg[SVGA_REG_HEIGHT], b->originX,
                       b->originY, true);
   XInfo_DGAGrabServer("msg.mks.fullScreenSVGAWait", "Switching to full-screen mode...\n");
   MKSSetState(MKS_STATE_ENTERING);
   MKSX_Ungrab(false, true);
   MKS_Grab(); // the root window now: the whole screen is the guest's
   bool directInput = mksx->directMK != nullptr && *mksx->directMK;
   if (!XInfo_DGAOn(directInput, false)) {
      XInfo_DGAOff(true);
      /* A grab of the root window is no use in the window: give it back. */
      MKSX_Ungrab(false, true);
      XInfo_RestoreResolution();
      MKSSetState(MKS_STATE_WINDOWED);
      return false;
   }
   return MKSEnterDirect(b);
}


bool
MKSXLeaveFullScreenSVGA(bool forced)
{
   SVGAShared *b = MKSSVGA();
   MKSState done = forced ? MKS_STATE_WINDOWED_FORCED : MKS_STATE_WINDOWED;
   if (b == nullptr || XInfo_Display() == nullptr) {
      MKSSetState(done);
      return true;
   }
   MKSSetState(MKS_STATE_LEAVING);
   if (b->accelerated) {
      if (b->accelOpBytes != 0) {
         SVGAX_AccelOp(b);
      }
      b->accelOpBytes = 0;
      b->rectCount = 0;
      XInfo_DGASync();
      b->updateState = SVGA_UPDATE_SYNCED;
   }
   uint8_t *guest, *host;
   uint32_t from, to;
   if (b->direct && MKSDirectRange(b, &guest, &host, &from, &to)) {
      memcpy(guest + from, host + from, to - from);
   }
   XInfo_DGAOff(false);
   XInfo_RestoreResolution();
   MKSX_Ungrab(false, true);
   MKSSetState(done);
   b->fullScreenActive = 0;
   b->direct = 0;
   MKSFullScreenNotify(false);
   b->colormapChanged = 1;
   SVGAX_PutRect(b, 0, 0, (int32_t)b->reg[SVGA_REG_WIDTH], (int32_t)b->reg[SVGA_REG_HEIGHT]);
   MKSPostDisplayChange();
   return true;
}


bool
MKSXFullScreenSVGAPrecheck(void)
{
   if (!xinfo.local) {
      Msg_Append("msg.mks.fullScreenNotLocal",
                 "X display is not local.  (Display name does not begin with a \":\".)\n");
      return true;
   }
   const SVGAShared *b = MKSSVGA();
   if (!xinfo.dga || b == nullptr || !b->fullScreenPossible) {
      if (!xinfo.xfree86) {
         Msg_Append("msg.mks.fullScreenNotXFree86", "Not running with an XFree86 X server.\n");
      }
      Msg_Append("msg.mks.fullScreenNoDGA",
                 "XFree86 direct graphics (DGA extension) initialization failed.\n");
      return true;
   }
   return false;
}

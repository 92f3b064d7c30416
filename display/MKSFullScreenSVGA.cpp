/*
 * MKSFullScreenSVGA.cpp --
 *
 *    Full-screen SVGA through direct video.  This build has no direct
 *    video yet: entering is refused and leaving has nothing to undo.
 */
#include "display/MKSInt.h"

#include "lib/msg/Msg.h"


bool
MKSXEnterFullScreenSVGA(bool)
{
   return false;
}


bool
MKSXLeaveFullScreenSVGA(bool forced)
{
   MKSSetState(forced ? MKS_STATE_WINDOWED_FORCED : MKS_STATE_WINDOWED);
   return true;
}


bool
MKSXFullScreenSVGAPrecheck(void)
{
   Msg_Append("msg.mks.fullScreenNoDGA",
              "XFree86 direct graphics (DGA extension) initialization failed.\n");
   return true;
}

/*
 * MKSInt.h --
 *
 *    Inside the screen-keyboard-mouse front end: the full-screen
 *    switching shared by its two forms.  The core (display/MKS.cpp) runs
 *    the state machine and full-screen VGA on a virtual terminal; the
 *    direct-video form of the SVGA adapter lives in
 *    display/MKSFullScreenSVGA.cpp and reports back through the calls
 *    below.
 */
#ifndef DISPLAY_MKSINT_H
#define DISPLAY_MKSINT_H

#include "display/MKS.h"

/* Sets the front end's state (also the device state reported at suspend). */
void MKSSetState(MKSState state);
/* Tells the user interface that full screen began (TRUE) or ended. */
void MKSFullScreenNotify(bool on);
/* Posts the display-change action after a completed switch. */
void MKSPostDisplayChange(void);

/*
 * Full-screen SVGA through direct video.  Enter takes the X server's
 * frame buffer and ends in state 1 (TRUE) or back in state 5 (FALSE);
 * leave gives it back and ends in state 5, or 6 when forced.  Precheck
 * appends the first reason full screen cannot start and answers TRUE
 * when it appended one.
 */
bool MKSXEnterFullScreenSVGA(bool forced);
bool MKSXLeaveFullScreenSVGA(bool forced);
bool MKSXFullScreenSVGAPrecheck(void);
/* Full-screen SVGA is on or being entered (state 1 or 4 with the SVGA
 * adapter enabled): the grab then takes the root window. */
bool MKSXIsFullScreenSVGA(void);

#endif // DISPLAY_MKSINT_H

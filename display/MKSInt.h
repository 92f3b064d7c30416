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

/* Whether a terminal's release or acquire may switch the display: a
 * powered-on machine with both adapters live, not suspending or
 * suspended, and not released. */
bool MKSRequestAcceptable(void);
/* The adapter in use is the SVGA one; its hold flag. */
bool MKSSVGAEnabled(void);
bool MKSSVGAHold(void);
/* In full screen on the VGA adapter (state 1, SVGA off). */
bool MKSXIsFullScreenVGA(void);

/*
 * Full-screen VGA on the program's virtual terminal
 * (display/MKSFullScreenVGA.cpp).  Enter activates the terminal and
 * puts the guest's adapter state on the host adapter, ending in state 1
 * (TRUE) or, when the console refused the switch, back in state 5
 * (FALSE); leave puts the host's back, returns to the home terminal and
 * ends in state 5, or 6 when forced.  SwitchDone completes a terminal
 * switch in state 4 or 3.
 */
bool MKSXEnterFullScreenVGA(bool forced);
bool MKSXLeaveFullScreenVGA(bool forced);
/* The terminal exists (full-screen VGA was prepared once). */
bool MKSXFullScreenVGAReady(void);
/* The fast poll in full-screen VGA: raw keys and the host mouse. */
void MKSXFullScreenVGAPoll(void);
void MKSXFullScreenVGATone(bool on, uint32_t frequency, uint32_t divisor);
void MKSXFullScreenVGASetLeds(uint32_t bits);
/* The terminal's number, -1 without one. */
int MKSXFullScreenVGANumber(void);
/* An abnormal end in full-screen VGA: the host's adapter state and its
 * terminal back, touching nothing else. */
void MKSXFullScreenVGARestoreOnFatal(void);
/* Power-off closes the host mouse; exit frees the terminal. */
void MKSXFullScreenVGAPowerOff(void);
void MKSXFullScreenVGAExit(void);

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

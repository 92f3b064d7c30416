/*
 * XvfbFixture.h --
 *
 *    A private X server for display tests: a fresh Xvfb on a display
 *    number it picks itself, and a plain Xt top-level shell on it that
 *    stands in for the main window, so that the display code finds its
 *    top shell and gets its drawing area from GX_CreateVMWindow.
 */
#ifndef TESTS_X11_XVFBFIXTURE_H
#define TESTS_X11_XVFBFIXTURE_H

#include <sys/types.h>

#include <string>

#include "display/XHeaders.h"

struct XvfbServer {
   /* Starts Xvfb with the given screen ("740x480x24") and extra options;
    * false (with a reason) when Xvfb is not installed or did not start. */
   bool Start(const char *screen, const char *extra, std::string *why);
   /* Ends the server and waits for it. */
   void Stop();
   pid_t pid = -1;
   int number = -1;
   std::string name; // ":N"
};

/* The toolkit side: application context, top shell, the machine view's
 * drawing area once created. */
bool XTestShell_Open(const char *displayName, std::string *why);
void XTestShell_Close(void);
/* Opening the shell installs its window services for the display (the
 * drawing area, colormap and top shell of the test's shell). */
void XTestShell_InstallWindowServices(void);
/* Handles every pending event (exposures reach the back end's handler). */
void XTestShell_Pump(void);
Display *XTestShell_Display(void);
Widget XTestShell_VMWindow(void);
/* The last colormap the display code asked to install (None when none). */
Colormap XTestShell_InstalledColormap(void);

#endif // TESTS_X11_XVFBFIXTURE_H

/*
 * XvfbFixture.cpp --
 *
 *    The private Xvfb and the test's top shell, with the window services
 *    of the user interface that the display code calls.
 */
#include "XvfbFixture.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Shell.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "display/GuiWindow.h"

namespace {

XtAppContext app;
Display *display;
Widget shell;
Widget vmWindow;
Colormap installed = None;

} // namespace


bool
XvfbServer::Start(const char *screen, const char *extra, std::string *why)
{
   if (access("/usr/bin/Xvfb", X_OK) != 0) {
      *why = "Xvfb is not installed (package xvfb)";
      return false;
   }
   int fds[2];
   if (pipe(fds) != 0) {
      *why = "no pipe";
      return false;
   }
   pid = fork();
   if (pid == 0) {
      /* A test that dies takes its server with it. */
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(fds[0]);
      char fd[16];
      snprintf(fd, sizeof fd, "%d", fds[1]);
      std::string cmd = std::string("exec /usr/bin/Xvfb -displayfd ") + fd + " -screen 0 " +
                        screen + " -nolisten tcp -nolisten unix " + extra + " 2>/dev/null";
      /* Abstract sockets only (-nolisten unix): nothing is left in /tmp. */
      execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
      _exit(127);
   }
   close(fds[1]);
   char buf[32] = {};
   size_t got = 0;
   while (got < sizeof buf - 1) {
      ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
      if (n <= 0 || memchr(buf, '\n', got + (size_t)n) != nullptr) {
         got += n > 0 ? (size_t)n : 0;
         break;
      }
      got += (size_t)n;
   }
   close(fds[0]);
   if (got == 0) {
      Stop();
      *why = "Xvfb did not start";
      return false;
   }
   number = atoi(buf);
   name = ":" + std::to_string(number);
   return true;
}


void
XvfbServer::Stop()
{
   if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
   }
   pid = -1;
}


bool
XTestShell_Open(const char *displayName, std::string *why)
{
   XtToolkitInitialize();
   app = XtCreateApplicationContext();
   int argc = 0;
   display = XtOpenDisplay(app, displayName, "ostrel-test", "Ost", nullptr, 0, &argc, nullptr);
   if (display == nullptr) {
      *why = std::string("cannot open ") + displayName;
      return false;
   }
   shell = XtVaAppCreateShell("ostrel-test", "Ost", applicationShellWidgetClass, display, XtNwidth,
                              (Dimension)740, XtNheight, (Dimension)480, nullptr);
   XtRealizeWidget(shell);
   installed = None;
   XTestShell_InstallWindowServices();
   return true;
}


void
XTestShell_Close(void)
{
   if (shell != nullptr) {
      XtDestroyWidget(shell);
   }
   shell = vmWindow = nullptr;
   GuiWindow_Set(nullptr);
   if (app != nullptr) {
      XtDestroyApplicationContext(app); // closes the display
   }
   app = nullptr;
   display = nullptr;
}


void
XTestShell_Pump(void)
{
   XSync(display, False);
   while (XtAppPending(app) & XtIMXEvent) {
      XtAppProcessEvent(app, XtIMXEvent);
   }
}


Display *
XTestShell_Display(void)
{
   return display;
}


Widget
XTestShell_VMWindow(void)
{
   return vmWindow;
}


Colormap
XTestShell_InstalledColormap(void)
{
   return installed;
}


namespace {

/* The window services of a shell of the test's own, without the main window. */
Widget
TestCreateVMWindow(const char *name, int width, int height, bool managed)
{
   if (shell == nullptr) {
      return nullptr;
   }
   vmWindow = XtVaCreateWidget(name, widgetClass, shell, XtNwidth, (Dimension)width, XtNheight,
                               (Dimension)height, nullptr);
   if (managed) {
      XtManageChild(vmWindow);
   } else {
      XtRealizeWidget(vmWindow);
   }
   return vmWindow;
}


void
TestScrollVMView(uint16_t, uint16_t)
{}


void
TestRecenterVMView(void)
{}


void
TestSetColormap(Colormap colormap)
{
   installed = colormap;
}


Widget
TestGetTopShell(void)
{
   return shell;
}


void
TestFlushDisplay(void)
{
   if (display != nullptr) {
      XFlush(display);
   }
}


bool
TestHandlesDisplayLoss(void)
{
   return false; // the front end's own handler is under test
}


/* The test's shell has no view around the machine's window. */
Widget
TestGetVMViewWidget(void)
{
   return nullptr;
}


void
TestRaiseWindows(void)
{}


/* As the program's own pump: what has arrived is dispatched, without a
 * round trip to the server. */
void
TestProcessEvents(void)
{
   while (XtAppPending(app) & XtIMXEvent) {
      XtAppProcessEvent(app, XtIMXEvent);
   }
}


void
TestSetFullScreenVT(int)
{}


bool
TestFullScreenAtPowerOn(void)
{
   return false;
}


const GuiWindowServices kTestWindow = {
   TestCreateVMWindow,  TestScrollVMView, TestRecenterVMView,     TestSetColormap,
   TestGetTopShell,     TestFlushDisplay, TestHandlesDisplayLoss, TestProcessEvents,
   TestGetVMViewWidget, TestRaiseWindows, TestSetFullScreenVT,    TestFullScreenAtPowerOn,
};

} // namespace


void
XTestShell_InstallWindowServices(void)
{
   GuiWindow_Set(&kTestWindow);
}

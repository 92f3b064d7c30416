// An X server of the test's own (Xvfb on a display number it picks), the
// ostrel program run on it as a user would, and the few looks and inputs a
// test needs: windows by title, screenshots, XTEST clicks and keys.
#ifndef TESTS_GUI_XSESSION_H
#define TESTS_GUI_XSESSION_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

class XServer {
public:
   XServer();
   ~XServer();
   bool
   Started() const
   {
      return dpy_ != nullptr;
   }
   std::string
   Name() const
   {
      return name_;
   }
   Display *
   Dpy() const
   {
      return dpy_;
   }
   void Kill(); // the display goes away under its clients

private:
   pid_t pid_ = -1;
   std::string name_;
   Display *dpy_ = nullptr;
};

// A temporary home with the program's files; removed at the end.
class ProgramRun {
public:
   ProgramRun();
   ~ProgramRun();
   std::string
   Dir() const
   {
      return dir_;
   }
   std::string
   Path(const std::string &name) const
   {
      return dir_ + "/" + name;
   }
   void Write(const std::string &name, const std::string &text) const;
   std::string Read(const std::string &name) const;
   std::string Log() const; // the program's log files, joined
   // display empty: DISPLAY unset.  stdinText is the program's input.
   void Start(const std::string &display, const std::vector<std::string> &args,
              const std::string &stdinText = "");
   bool Running();
   // Waits for the end; false on time-out.  status as from waitpid.
   bool Wait(int seconds, int *status);
   void Stop();
   bool Kill(int sig); // sends the signal; false when the program is not running
   std::string
   Err() const
   {
      return Read("stderr");
   }

private:
   std::string dir_;
   pid_t pid_ = -1;
};

// The whole file, or empty.
std::string ReadFile(const std::string &path);

// Polls cond every 50 ms for at most seconds.
bool WaitFor(const std::function<bool()> &cond, double seconds);

// The mapped top-level window whose name starts with prefix, or None.
Window FindWindow(Display *dpy, const std::string &prefix, std::string *fullName = nullptr);
std::vector<std::string> WindowNames(Display *dpy);
// The topmost mapped child of the root for which match holds, or None.
Window FindTopLevel(Display *dpy,
                    const std::function<bool(Window, const XWindowAttributes &)> &match);
// The first viewable descendant of w of exactly that size, or None.
Window FindSizedWindow(Display *dpy, Window w, unsigned width, unsigned height);

struct Geometry {
   int x, y;
   unsigned width, height;
};
Geometry RootGeometry(Display *dpy, Window w);

// Pixels of a window as 0xRRGGBB, row by row.
std::vector<uint32_t> Screenshot(Display *dpy, Window w, unsigned *width, unsigned *height);
void SavePPM(const std::string &path, const std::vector<uint32_t> &px, unsigned w, unsigned h);

void ClickAt(Display *dpy, int rootX, int rootY);
void PressKey(Display *dpy, const char *keysym);

// Opens a menu of the main window at cascade, the device entry at entry
// (both from the window's corner) and clicks the one-line pulldown of
// actions it posts; a try that finds none closes the menus and goes
// again, as a busy program may map a pulldown late.  False when none came.
bool ChooseDeviceAction(Display *dpy, Window main, int cascadeX, int cascadeY, int entryX,
                        int entryY);

// The push buttons of a dialog's button row, left to right, as their
// centres in root coordinates: runs of the button face colour framed by
// the light top and left shadow and the dark bottom and right shadow.
std::vector<std::pair<int, int>> DialogButtons(Display *dpy, Window dialog);

#endif

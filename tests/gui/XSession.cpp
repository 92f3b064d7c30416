// Test X server, program runs, window look-ups and synthetic input.
#include "XSession.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

// Runs a GUI program on a private Xvfb server and drives it from outside as a second X client.
// XServer forks the server and holds the test's connection to it; ProgramRun forks the program
// with its home, standard streams and logs in a temporary directory. The look-ups walk the window
// tree for viewable windows, and RootGeometry turns a window's corner into the root coordinates
// that screenshots and clicks use. Server and program run on their own time, so waiting is done by
// polling with short sleeps, and ChooseDeviceAction combines all of this into click, poll and
// retry.
void
Sleep(int ms)
{
   std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}


// Xlib's default handler ends the process on a protocol error. With this one, a call on a vanished
// window merely reports failure, which the look-ups test for.
int
IgnoreXError(Display *, XErrorEvent *)
{
   return 0; // windows of the program come and go while the test looks
}

} // namespace


// Leaves dpy_ null when Xvfb is not installed or none of the 20 tries succeeds; Started reports
// exactly that.
XServer::XServer()
{
   if (access("/usr/bin/Xvfb", X_OK) != 0) {
      return;
   }
   XSetErrorHandler(IgnoreXError);
   // A number of our own, away from the low ones other programs take
   // first; a number in use makes the server end at once and the next is tried.
   srand((unsigned)getpid() ^ (unsigned)time(nullptr));
   for (int attempt = 0; attempt < 20 && dpy_ == nullptr; attempt++) {
      // Gives display numbers from 200 to 899.
      int number = 200 + rand() % 700;
      std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
      if (access(lock.c_str(), F_OK) == 0) {
         continue;
      }
      name_ = ":" + std::to_string(number);
      pid_ = fork();
      if (pid_ == 0) {
         int devnull = open("/dev/null", O_RDWR);
         dup2(devnull, 0);
         dup2(devnull, 1);
         dup2(devnull, 2);
         execl("/usr/bin/Xvfb", "Xvfb", name_.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
               "tcp", "-noreset", static_cast<char *>(nullptr));
         // _exit, unlike exit, does not run the exit handlers or flush the stdio buffers that the
         // child inherited from the test.
         _exit(127);
      }
      for (int i = 0; i < 100 && dpy_ == nullptr; i++) {
         Sleep(50);
         // Looked at before connecting: if this server has ended because the number was taken,
         // XOpenDisplay could otherwise reach the other server under the same name. The 100 rounds
         // of 50 ms give a slow server at least five seconds.
         if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
         }
         dpy_ = XOpenDisplay(name_.c_str());
      }
      // The server is alive but never took a connection, so it is ended and reaped before the next
      // number is tried.
      if (dpy_ == nullptr && pid_ > 0) {
         kill(pid_, SIGTERM);
         waitpid(pid_, nullptr, 0);
         pid_ = -1;
      }
   }
}


XServer::~XServer()
{
   Kill();
}


// Each half resets its own member, so the destructor can run this again after a test has called
// it. Pointers handed out earlier by Dpy are invalid from here on.
void
XServer::Kill()
{
   if (dpy_ != nullptr) {
      // The test's own connection must not take the test down with the server.
      XCloseDisplay(dpy_);
      dpy_ = nullptr;
   }
   if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
   }
}


ProgramRun::ProgramRun()
{
   char tmpl[] = "/tmp/ostrel-gui-XXXXXX";
   dir_ = mkdtemp(tmpl);
}


ProgramRun::~ProgramRun()
{
   // The program has to be gone first, or it could still create files while the directory is being
   // removed.
   Stop();
   std::string cmd = "rm -rf '" + dir_ + "'";
   if (system(cmd.c_str()) != 0) {
      fprintf(stderr, "cannot remove %s\n", dir_.c_str());
   }
}


void
ProgramRun::Write(const std::string &name, const std::string &text) const
{
   // The temporary stream is flushed and closed at the end of this statement, so the file is
   // complete before any later fork.
   std::ofstream(Path(name)) << text;
}


std::string
ReadFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}


std::string
ProgramRun::Read(const std::string &name) const
{
   return ReadFile(Path(name));
}


std::string
ProgramRun::Log() const
{
   std::string all;
   DIR *d = opendir(dir_.c_str());
   if (d == nullptr) {
      return all;
   }
   // Files are joined in the order the directory lists them, which need not be the order they were
   // written in.
   while (struct dirent *e = readdir(d)) {
      if (strncmp(e->d_name, "ostrel-log", 10) == 0) {
         all += Read(e->d_name);
      }
   }
   closedir(d);
   return all;
}


void
ProgramRun::Start(const std::string &display, const std::vector<std::string> &args,
                  const std::string &stdinText)
{
   // Written before the fork, so that the child finds the file when it opens its input.
   Write("stdin", stdinText);
   pid_ = fork();
   if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) {
         _exit(127);
      }
      // These relative names depend on the chdir above. Truncating means that a second start in
      // the same directory shows only its own output.
      int in = open("stdin", O_RDONLY);
      int out = open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      setenv("HOME", dir_.c_str(), 1);
      setenv("TMPDIR", dir_.c_str(), 1);
      if (display.empty()) {
         unsetenv("DISPLAY");
      } else {
         setenv("DISPLAY", display.c_str(), 1);
      }
      // execv needs a null pointer at the end and the program itself as first argument. The
      // pointers refer to the strings in args, which outlive the call.
      std::vector<char *> argv;
      argv.push_back(const_cast<char *>(OSTREL_PROGRAM));
      for (const std::string &a : args) {
         argv.push_back(const_cast<char *>(a.c_str()));
      }
      argv.push_back(nullptr);
      execv(OSTREL_PROGRAM, argv.data());
      _exit(127);
   }
}


bool
ProgramRun::Running()
{
   return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}


bool
ProgramRun::Wait(int seconds, int *status)
{
   for (int i = 0; i < seconds * 20; i++) {
      pid_t r = waitpid(pid_, status, WNOHANG);
      if (r == pid_) {
         // The process has been reaped and its number may be reused, so Stop and Kill must no
         // longer signal it.
         pid_ = -1;
         return true;
      }
      Sleep(50);
   }
   return false;
}


bool
ProgramRun::Kill(int sig)
{
   return pid_ > 0 && kill(pid_, sig) == 0;
}


void
ProgramRun::Stop()
{
   if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
   }
}


bool
WaitFor(const std::function<bool()> &cond, double seconds)
{
   for (int i = 0; i < seconds * 20; i++) {
      if (cond()) {
         return true;
      }
      Sleep(50);
   }
   // A last look after the final sleep, so a condition that came true during it still counts. With
   // seconds at 0 this is the only look.
   return cond();
}


std::vector<std::string>
WindowNames(Display *dpy)
{
   std::vector<std::string> names;
   Window root, parent, *children = nullptr;
   unsigned n = 0;
   // Makes the server work off this connection's requests first. The program's own requests may
   // still be on their way, so a window that is just opening calls for WaitFor around the look-up.
   XSync(dpy, False);
   if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n) == 0) {
      return names;
   }
   for (unsigned i = 0; i < n; i++) {
      XWindowAttributes a;
      char *name = nullptr;
      if (XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable &&
          XFetchName(dpy, children[i], &name) && name != nullptr) {
         names.push_back(name);
      }
      if (name != nullptr) {
         XFree(name);
      }
   }
   XFree(children);
   return names;
}


Window
FindTopLevel(Display *dpy, const std::function<bool(Window, const XWindowAttributes &)> &match)
{
   Window root, parent, *children = nullptr;
   unsigned n = 0;
   Window found = None;
   XSync(dpy, False);
   if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n) == 0) {
      return None;
   }
   for (unsigned i = 0; i < n; i++) { // bottom to top: the last match is topmost
      XWindowAttributes a;
      if (XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable &&
          match(children[i], a)) {
         found = children[i];
      }
   }
   XFree(children);
   return found;
}


Window
FindWindow(Display *dpy, const std::string &prefix, std::string *fullName)
{
   Window root, parent, *children = nullptr;
   unsigned n = 0;
   Window found = None;
   XSync(dpy, False);
   if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n) == 0) {
      return None;
   }
   // Stops at the first match from the bottom of the stack, whereas FindTopLevel goes on to the
   // topmost. An empty prefix matches any viewable window with a name.
   for (unsigned i = 0; i < n && found == None; i++) {
      XWindowAttributes a;
      char *name = nullptr;
      if (XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable &&
          XFetchName(dpy, children[i], &name) && name != nullptr &&
          strncmp(name, prefix.c_str(), prefix.size()) == 0) {
         found = children[i];
         if (fullName != nullptr) {
            *fullName = name;
         }
      }
      if (name != nullptr) {
         XFree(name);
      }
   }
   XFree(children);
   return found;
}


Window
FindSizedWindow(Display *dpy, Window w, unsigned width, unsigned height)
{
   Window root, parent, *kids = nullptr;
   unsigned n = 0;
   if (!XQueryTree(dpy, w, &root, &parent, &kids, &n)) {
      return None;
   }
   Window found = None;
   for (unsigned i = 0; i < n && found == None; i++) {
      XWindowAttributes a;
      if (XGetWindowAttributes(dpy, kids[i], &a) && a.map_state == IsViewable) {
         // Depth first: a child of the right size is taken before its own children are looked at.
         // A child that is not viewable is skipped with everything below it, and w itself is not
         // compared.
         found = (unsigned)a.width == width && (unsigned)a.height == height
                    ? kids[i]
                    : FindSizedWindow(dpy, kids[i], width, height);
      }
   }
   if (kids != nullptr) {
      XFree(kids);
   }
   return found;
}


Geometry
RootGeometry(Display *dpy, Window w)
{
   XWindowAttributes a;
   Window child;
   Geometry g = {0, 0, 0, 0};
   if (XGetWindowAttributes(dpy, w, &a)) {
      // The x and y in the attributes are relative to the parent, which may be a window manager's
      // frame, so the corner is translated to the root instead. If the window is gone, g stays all
      // zero.
      XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &g.x, &g.y, &child);
      g.width = a.width;
      g.height = a.height;
   }
   return g;
}


std::vector<uint32_t>
Screenshot(Display *dpy, Window w, unsigned *width, unsigned *height)
{
   std::vector<uint32_t> px;
   Geometry g = RootGeometry(dpy, w);
   *width = g.width;
   *height = g.height;
   // An X window is at least one pixel wide, so zero means that its attributes could not be read.
   if (g.width == 0) {
      return px;
   }
   // From the root, so that child windows and their contents are included.
   XImage *img =
      XGetImage(dpy, DefaultRootWindow(dpy), g.x, g.y, g.width, g.height, AllPlanes, ZPixmap);
   if (img == nullptr) {
      *width = *height = 0;
      return px;
   }
   px.resize((size_t)g.width * g.height);
   for (unsigned y = 0; y < g.height; y++) {
      for (unsigned x = 0; x < g.width; x++) {
         // The mask drops whatever lies above the 24 colour bits, so pixels can be compared
         // directly.
         px[(size_t)y * g.width + x] = (uint32_t)XGetPixel(img, x, y) & 0xffffff;
      }
   }
   XDestroyImage(img);
   return px;
}


void
SavePPM(const std::string &path, const std::vector<uint32_t> &px, unsigned w, unsigned h)
{
   FILE *f = fopen(path.c_str(), "wb");
   if (f == nullptr) {
      return;
   }
   fprintf(f, "P6\n%u %u\n255\n", w, h);
   for (uint32_t p : px) {
      // P6 wants the bytes as red, green, blue: 0x102030 is written as 16, 32, 48.
      unsigned char rgb[3] = {(unsigned char)(p >> 16), (unsigned char)(p >> 8), (unsigned char)p};
      fwrite(rgb, 1, 3, f);
   }
   fclose(f);
}


void
ClickAt(Display *dpy, int rootX, int rootY)
{
   // The pointer moves first and rests for 100 ms, giving the program time to handle the enter
   // events before the press. Each XSync makes the server act on a step before the next pause
   // begins.
   XTestFakeMotionEvent(dpy, DefaultScreen(dpy), rootX, rootY, 0);
   XSync(dpy, False);
   Sleep(100);
   XTestFakeButtonEvent(dpy, 1, True, 0);
   XSync(dpy, False);
   Sleep(50);
   XTestFakeButtonEvent(dpy, 1, False, 0);
   XSync(dpy, False);
}


void
PressKey(Display *dpy, const char *keysym)
{
   // Takes the keysym's name without the XK_ prefix. No modifier is pressed, so a shifted symbol
   // would arrive as its unshifted key.
   KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(keysym));
   XTestFakeKeyEvent(dpy, code, True, 0);
   XTestFakeKeyEvent(dpy, code, False, 0);
   XSync(dpy, False);
}


namespace {

/* A device's pulldown of actions: an unnamed override-redirect window
 * (a menu shell) of one to three lines below the menu bar, to the right of
 * minX (the Devices pulldown it cascades from is a menu shell too): connect
 * or disconnect, and Edit once the editor knows the device. */
Window
DeviceActionsMenu(Display *dpy, int minX)
{
   return FindTopLevel(dpy, [dpy, minX](Window w, const XWindowAttributes &a) {
      char *name = nullptr;
      bool named = XFetchName(dpy, w, &name) && name != nullptr;
      if (name != nullptr) {
         XFree(name);
      }
      return a.override_redirect && a.height < 80 && a.y > 10 && a.x > minX && !named;
   });
}

} // namespace


bool
ChooseDeviceAction(Display *dpy, Window main, int cascadeX, int cascadeY, int entryX, int entryY)
{
   Geometry g = RootGeometry(dpy, main);
   Window actions = None;
   for (int attempt = 0; attempt < 3 && actions == None; attempt++) {
      ClickAt(dpy, g.x + cascadeX, g.y + cascadeY);
      Sleep(400);
      ClickAt(dpy, g.x + entryX, g.y + entryY);
      // The condition stores what it finds in actions, which also ends the outer loop. After a
      // time-out actions is still None and the next try follows; a failed try costs about four
      // seconds.
      if (!WaitFor([&] { return (actions = DeviceActionsMenu(dpy, g.x + entryX)) != None; }, 3)) {
         PressKey(dpy, "Escape");
         PressKey(dpy, "Escape");
         Sleep(300);
      }
   }
   if (actions == None) {
      return false;
   }
   // The first item connects or disconnects.
   Geometry a = RootGeometry(dpy, actions);
   // Half the width and 12 pixels down lands in the first line, however many lines the menu has.
   ClickAt(dpy, a.x + (int)a.width / 2, a.y + 12);
   return true;
}


std::vector<std::pair<int, int>>
DialogButtons(Display *dpy, Window dialog)
{
   std::vector<std::pair<int, int>> centres;
   unsigned w = 0, h = 0;
   std::vector<uint32_t> px = Screenshot(dpy, dialog, &w, &h);
   // Also catches a failed screenshot, which reports a size of zero, before px is indexed.
   if (w < 8 || h < 8) {
      return centres;
   }
   Geometry g = RootGeometry(dpy, dialog);
   // The dialog's own right edge is drawn in the dark shadow colour.
   uint32_t dark = px[(size_t)(h / 2) * w + (w - 1)];
   // From the bottom up, the first row with dark runs shorter than the
   // dialog holds the buttons' bottom shadows.
   for (unsigned y = h - 2; y > h / 3 && centres.empty(); y--) {
      unsigned x = 1;
      while (x < w - 1) {
         if (px[(size_t)y * w + x] != dark) {
            x++;
            continue;
         }
         unsigned start = x;
         while (x < w - 1 && px[(size_t)y * w + x] == dark) {
            x++;
         }
         unsigned len = x - start;
         // Runs under 20 pixels are too short for a button, and those of 80 percent of the width
         // or more are taken for lines across the dialog. At a width of 400, lengths 20 to 319
         // count.
         if (len >= 20 && len < w * 8 / 10) {
            // x is one past the run, so a run from 100 to 179 has its centre at 140. The row is
            // the button's lower edge, hence 10 pixels up to get inside it.
            centres.push_back({g.x + (int)(start + x) / 2, g.y + (int)y - 10});
         }
      }
   }
   return centres;
}

// A user's hands for the end-to-end input test: clicks, key strokes and
// pointer motion through XTEST, and the grab lock read from the root.
//   xdrive find W H                   the viewable window of that size (hex id)
//   xdrive click WIN X Y              button 1 at window coordinates
//   xdrive keys TOKEN...              NAME strokes a key, +NAME holds it, -NAME lets it go
//   xdrive move DX DY COUNT           COUNT relative pointer moves
//   xdrive lock VALUE SECONDS         waits until the grab lock has the value (0: not
//                                     taken, which a server reset also leaves)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "XSession.h"

namespace {

long
LockValue(Display *d)
{
   Atom type;
   int format;
   unsigned long n, left;
   unsigned char *data = nullptr;
   long v = -1;
   if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_OSTREL_LOCK_0", False), 0, 1,
                          False, XA_CARDINAL, &type, &format, &n, &left, &data) == Success &&
       data != nullptr && n == 1) {
      v = *reinterpret_cast<long *>(data);
   }
   if (data != nullptr)
      XFree(data);
   return v;
}

int
Keys(Display *d, int argc, char **argv)
{
   for (int i = 0; i < argc; i++) {
      const char *name = argv[i];
      int dir = 0; // 0 stroke, 1 hold, -1 let go
      if (name[0] == '+' || name[0] == '-') {
         dir = name[0] == '+' ? 1 : -1;
         name++;
      }
      KeySym sym = XStringToKeysym(name);
      KeyCode code = sym != NoSymbol ? XKeysymToKeycode(d, sym) : 0;
      if (code == 0) {
         fprintf(stderr, "xdrive: no key for %s\n", name);
         return 2;
      }
      if (dir >= 0)
         XTestFakeKeyEvent(d, code, True, 0);
      if (dir <= 0)
         XTestFakeKeyEvent(d, code, False, 0);
      XSync(d, False);
      usleep(30000); // a typist's pace, well apart for the guest's controller
   }
   return 0;
}

} // namespace

int
main(int argc, char **argv)
{
   Display *d = XOpenDisplay(nullptr);
   if (d == nullptr || argc < 2) {
      fprintf(stderr, "xdrive: no display or no command\n");
      return 2;
   }
   std::string cmd = argv[1];
   if (cmd == "find" && argc == 4) {
      Window w =
         FindSizedWindow(d, DefaultRootWindow(d), (unsigned)atoi(argv[2]), (unsigned)atoi(argv[3]));
      if (w == None)
         return 1;
      printf("0x%lx\n", (unsigned long)w);
      return 0;
   }
   if (cmd == "click" && argc == 5) {
      Window child;
      int x = 0, y = 0;
      XTranslateCoordinates(d, (Window)strtoul(argv[2], nullptr, 0), DefaultRootWindow(d),
                            atoi(argv[3]), atoi(argv[4]), &x, &y, &child);
      XTestFakeMotionEvent(d, DefaultScreen(d), x, y, 0);
      XSync(d, False);
      usleep(100000);
      XTestFakeButtonEvent(d, 1, True, 0);
      XSync(d, False);
      usleep(50000);
      XTestFakeButtonEvent(d, 1, False, 0);
      XSync(d, False);
      return 0;
   }
   if (cmd == "keys")
      return Keys(d, argc - 2, argv + 2);
   if (cmd == "move" && argc == 5) {
      for (int i = 0; i < atoi(argv[4]); i++) {
         XTestFakeRelativeMotionEvent(d, atoi(argv[2]), atoi(argv[3]), 0);
         XSync(d, False);
         usleep(50000);
      }
      return 0;
   }
   if (cmd == "lock" && argc == 4) {
      for (int i = 0; i < atoi(argv[3]) * 10; i++) {
         long v = LockValue(d), want = atol(argv[2]);
         if (v == want || (want == 0 && v == -1))
            return 0;
         usleep(100000);
      }
      return 1;
   }
   fprintf(stderr, "xdrive: bad command\n");
   return 2;
}

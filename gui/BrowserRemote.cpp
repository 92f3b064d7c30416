/*
 * BrowserRemote.cpp --
 *
 *    Remote control of a running web browser through properties of its
 *    top-level window: the browser marks the window with a version
 *    property; a client takes a lock property under a server grab,
 *    writes one command and waits for the browser's response property.
 *    The wait is bounded: a browser that never answers costs at most the
 *    time-out, not the user interface.
 */
#include "gui/GuiX.h"
#include "gui/Help.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <X11/Xatom.h>

#include "lib/msg/Msg.h"

namespace {

// Sends a list of commands to a browser window and reports how that went. Browser_RemoteCommands
// interns the atoms, finds or checks the window, selects its events, takes the lock, passes the
// commands one by one to RemoteSend and then gives the lock back. The atoms and the lock text are
// shared by the helpers, so RemoteInternAtoms has to run first. Results are the values here, or 4
// and 5 taken from a negative answer; apart from finding no browser, failures also leave a text
// through Msg_Append.
enum RemoteResult {
   REMOTE_DONE = 0,
   REMOTE_MORE = 3,
   REMOTE_GONE = 6,
   REMOTE_UNUSABLE = 7,
   REMOTE_NO_BROWSER = -1,
};

// Ten busy tries, each followed by a 50 ms sleep, add up to about half a second before the
// eleventh takes the lock regardless of its holder.
const int kLockAttempts = 11; // the lock is taken over after 10 busy tries
const useconds_t kLockWaitUs = 50000;
const long kVersionMax = 65536;

/* Interned at every run: atoms belong to one server, and a cache keyed
 * by the Display could outlive it (a new connection may get the old
 * one's address). */
Atom versionAtom, lockAtom, commandAtom, responseAtom, wmStateAtom, vrootAtom;
// Identifies this process as lock holder. It is filled on the first lock attempt and kept, and
// RemoteFreeLock compares the property against it.
char lockText[256];


void
RemoteInternAtoms(Display *dpy)
{
   versionAtom = XInternAtom(dpy, "_MOZILLA_VERSION", False);
   lockAtom = XInternAtom(dpy, "_MOZILLA_LOCK", False);
   commandAtom = XInternAtom(dpy, "_MOZILLA_COMMAND", False);
   responseAtom = XInternAtom(dpy, "_MOZILLA_RESPONSE", False);
   wmStateAtom = XInternAtom(dpy, "WM_STATE", False);
   vrootAtom = XInternAtom(dpy, "__SWM_VROOT", False);
}


/* A string property, or null; the caller frees it with XFree. */
char *
RemoteGetString(Display *dpy, Window w, Atom prop, bool remove, bool *failed)
{
   Atom type;
   int format;
   unsigned long count, after;
   unsigned char *data = nullptr;
   // The length is given in 32-bit units, hence the division: 16384 units are 65536 bytes. Xlib
   // puts a zero byte after the data, so the result can be used as a C string. With remove set,
   // the server deletes the property in the same request, provided it was read to its end.
   int r = XGetWindowProperty(dpy, w, prop, 0, kVersionMax / 4, remove ? True : False, XA_STRING,
                              &type, &format, &count, &after, &data);
   // A missing property still counts as Success with type None, so null with failed unset means
   // absent or of another type, while failed means the request itself did not work.
   if (failed != nullptr) {
      *failed = r != Success;
   }
   if (r != Success || type != XA_STRING || data == nullptr) {
      if (data != nullptr) {
         XFree(data);
      }
      return nullptr;
   }
   return reinterpret_cast<char *>(data);
}


// An empty string counts as not having the property.
bool
RemoteHasProperty(Display *dpy, Window w, Atom prop)
{
   char *v = RemoteGetString(dpy, w, prop, false, nullptr);
   bool has = v != nullptr && v[0] != 0;
   if (v != nullptr) {
      XFree(v);
   }
   return has;
}


// Some window managers put client windows below a virtual root, a child of the real root whose
// property holds a window id. The first such child is returned, or the real root when there is
// none.
Window
RemoteVirtualRoot(Display *dpy)
{
   Window root = RootWindowOfScreen(DefaultScreenOfDisplay(dpy));
   Window rootRet, parent, *children = nullptr;
   unsigned int n = 0;
   Window vrootWindow = root;
   if (XQueryTree(dpy, root, &rootRet, &parent, &children, &n)) {
      for (unsigned int i = 0; i < n; i++) {
         Atom type;
         int format;
         unsigned long count, after;
         unsigned char *data = nullptr;
         if (XGetWindowProperty(dpy, children[i], vrootAtom, 0, 1, False, XA_WINDOW, &type, &format,
                                &count, &after, &data) == Success &&
             type == XA_WINDOW && count == 1 && data != nullptr) {
            // Xlib hands out 32-bit property items as longs, the size of a Window, so the value
            // can be read directly.
            vrootWindow = *reinterpret_cast<Window *>(data);
            XFree(data);
            break;
         }
         if (data != nullptr) {
            XFree(data);
         }
      }
      if (children != nullptr) {
         XFree(children);
      }
   }
   return vrootWindow;
}


/* The window of the client below a window manager's frame: the first
 * window down the tree that carries WM_STATE, or the frame itself. */
Window
RemoteClientWindow(Display *dpy, Window w, int depth = 0)
{
   Atom type;
   int format;
   unsigned long count, after;
   unsigned char *data = nullptr;
   // Zero length asks for no data: only the returned type matters, and it is None when the window
   // lacks the property.
   if (XGetWindowProperty(dpy, w, wmStateAtom, 0, 0, False, AnyPropertyType, &type, &format, &count,
                          &after, &data) == Success &&
       data != nullptr) {
      XFree(data);
   }
   // The depth limit bounds the recursion: a window at depth 5 is returned without looking at its
   // children.
   if (type != None || depth > 4) {
      return w;
   }
   Window rootRet, parent, *children = nullptr;
   unsigned int n = 0;
   Window found = w;
   if (XQueryTree(dpy, w, &rootRet, &parent, &children, &n)) {
      for (unsigned int i = 0; i < n && found == w; i++) {
         Window c = RemoteClientWindow(dpy, children[i], depth + 1);
         if (c != children[i] || RemoteHasProperty(dpy, c, versionAtom)) {
            found = c;
         }
      }
      if (children != nullptr) {
         XFree(children);
      }
   }
   return found;
}


// Looks for a window with the version property among the clients below the root. The out parameter
// is written only when REMOTE_DONE is returned.
int
RemoteFindWindow(Display *dpy, Window *out)
{
   Window root = RemoteVirtualRoot(dpy);
   Window rootRet, parent, *children = nullptr;
   unsigned int n = 0;
   if (!XQueryTree(dpy, root, &rootRet, &parent, &children, &n)) {
      Msg_Append("msg.mozilla.xquerytree", "XQueryTree failed on display %s.\n",
                 DisplayString(dpy));
      return REMOTE_UNUSABLE;
   }
   if (n == 0) {
      Msg_Append("msg.mozilla.nochildren", "Root window has no children on display %s\n",
                 DisplayString(dpy));
      return REMOTE_UNUSABLE;
   }
   int result = REMOTE_NO_BROWSER;
   // XQueryTree lists children from bottom to top, so the loop counts down; with several browsers
   // open the uppermost one is used.
   for (unsigned int i = n; i-- > 0;) { // topmost first
      Window w = RemoteClientWindow(dpy, children[i]);
      if (RemoteHasProperty(dpy, w, versionAtom)) {
         *out = w;
         result = REMOTE_DONE;
         break;
      }
   }
   XFree(children);
   return result;
}


bool
RemoteObtainLock(Display *dpy, Window w)
{
   if (lockText[0] == 0) {
      char host[101] = "";
      // The buffer starts zeroed and its last byte is withheld from the call, so even a truncated
      // host name stays terminated.
      if (gethostname(host, sizeof host - 1) != 0) {
         Msg_Append("msg.mozilla.gethostname", "gethostname: %s", Msg_ErrString());
         return false;
      }
      snprintf(lockText, sizeof lockText, "pid%d@%s", (int)getpid(), host);
   }
   for (int attempt = 1; attempt <= kLockAttempts; attempt++) {
      bool ours = false;
      // The grab keeps other clients out between reading the lock and writing it; without it two
      // clients could both see it free and both take it.
      XGrabServer(dpy);
      bool failed = false;
      char *held = RemoteGetString(dpy, w, lockAtom, false, &failed);
      // Besides an absent or empty lock, a failed read and the last attempt also lead to taking
      // it.
      if (failed || held == nullptr || held[0] == 0 || attempt == kLockAttempts) {
         XChangeProperty(dpy, w, lockAtom, XA_STRING, 8, PropModeReplace,
                         reinterpret_cast<unsigned char *>(lockText), (int)strlen(lockText));
         ours = true;
      }
      if (held != nullptr) {
         XFree(held);
      }
      XUngrabServer(dpy);
      // XSync pushes the ungrab out to the server now. Left in the output buffer, it could keep
      // all other clients frozen during the sleep below.
      XSync(dpy, False);
      if (ours) {
         return true;
      }
      usleep(kLockWaitUs);
   }
   return false;
}


// Reads and deletes the lock in one request and succeeds only if the text was ours.
bool
RemoteFreeLock(Display *dpy, Window w)
{
   bool failed = false;
   char *held = RemoteGetString(dpy, w, lockAtom, true, &failed);
   bool ok = false;
   if (failed) {
      Msg_Append("msg.mozilla.property", "unable to read and delete _MOZILLA_LOCK property\n");
   } else if (held == nullptr || held[0] == 0) {
      Msg_Append("msg.mozilla.invalid", "invalid data on _MOZILLA_LOCK of window 0x%x.\n",
                 (unsigned)w);
   } else if (strcmp(held, lockText) != 0) {
      Msg_Append("msg.mozilla.stolen", "_MOZILLA_LOCK was stolen!  Expected \"%s\", saw \"%s\"!\n",
                 lockText, held);
   } else {
      ok = true;
   }
   if (held != nullptr) {
      XFree(held);
   }
   return ok;
}


// The monotonic clock does not jump when the system time is set, so deadlines stay correct. For
// example 2 s and 500000000 ns give 2500.
long
RemoteNowMs(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}


/* One event for the window within the time left; false on time-out. */
bool
RemoteNextEvent(Display *dpy, Window w, long deadline, XEvent *event)
{
   for (;;) {
      if (XCheckWindowEvent(dpy, w, PropertyChangeMask | StructureNotifyMask, event)) {
         return true;
      }
      // Checked before polling, as a negative time-out would make poll wait without limit.
      long left = deadline - RemoteNowMs();
      if (left <= 0) {
         return false;
      }
      struct pollfd pfd = {ConnectionNumber(dpy), POLLIN, 0};
      XFlush(dpy);
      // Sleeps in slices of at most 100 ms and then looks at the queue and the deadline again;
      // with 250 ms left it waits up to 100 first. The result of poll is not needed, since the
      // loop checks both anyway.
      poll(&pfd, 1, (int)(left < 100 ? left : 100));
   }
}


// Writes one command and waits for its final answer. Returns REMOTE_DONE, a failure code, or the
// negated REMOTE_GONE on a time-out, which the caller must turn back.
int
RemoteSend(Display *dpy, Window w, const char *command, bool raise, int timeoutMs)
{
   char buf[1100];
   if (raise) {
      snprintf(buf, sizeof buf, "%s", command);
   } else {
      // Keeps 18 bytes free for the suffix. The last closing parenthesis is replaced, so
      // openURL(x) becomes openURL(x, noraise); a command without one gets (noraise) appended.
      snprintf(buf, sizeof buf - 18, "%s", command);
      char *close = strrchr(buf, ')');
      if (close != nullptr) {
         strcpy(close, ", noraise)");
      } else {
         strcat(buf, "(noraise)");
      }
   }
   XChangeProperty(dpy, w, commandAtom, XA_STRING, 8, PropModeReplace,
                   reinterpret_cast<unsigned char *>(buf), (int)strlen(buf));
   // Set once per command, so progress answers do not extend the wait.
   long deadline = RemoteNowMs() + timeoutMs;
   XEvent ev;
   while (RemoteNextEvent(dpy, w, deadline, &ev)) {
      if (ev.type == DestroyNotify && ev.xdestroywindow.window == w) {
         Msg_Append("msg.mozilla.destroyed", "window 0x%x was destroyed.\n", (unsigned)w);
         return REMOTE_GONE;
      }
      // Our own write of the command and our deletion of an answer raise property events too;
      // testing the atom and the new-value state skips them.
      if (ev.type != PropertyNotify || ev.xproperty.atom != responseAtom ||
          ev.xproperty.state != PropertyNewValue) {
         continue;
      }
      bool failed = false;
      char *answer = RemoteGetString(dpy, w, responseAtom, true, &failed);
      int result;
      if (failed) {
         Msg_Append("msg.mozilla.failed", "Failed reading _MOZILLA_RESPONSE from window 0x%0x.\n",
                    (unsigned)w);
         result = REMOTE_GONE;
      } else if (answer == nullptr || strlen(answer) <= 4) {
         Msg_Append("msg.mozilla.response",
                    "Invalid data on _MOZILLA_RESPONSE property of window 0x%0x.\n", (unsigned)w);
         result = REMOTE_GONE;
      } else if (answer[0] == '1') {
         // Freed here because continue bypasses the common XFree below the chain.
         XFree(answer);
         continue; // still working
      } else if (answer[0] == '2') {
         result = REMOTE_DONE;
      } else if (answer[0] == '3') {
         Msg_Append("msg.mozilla.internal", "Internal error: server wants more information? (%s)\n",
                    answer);
         result = REMOTE_MORE;
      } else if (answer[0] == '4' || answer[0] == '5') {
         Msg_Append("msg.mozilla.negative", "Negative completion %s\n", answer + 4);
         // The leading digit itself becomes the result, so an answer starting with 5 returns 5.
         result = answer[0] - '0';
      } else {
         Msg_Append("msg.mozilla.unrecognized",
                    "Unrecognised _MOZILLA_RESPONSE from window 0x%x: %s.\n", (unsigned)w, answer);
         result = REMOTE_GONE;
      }
      if (answer != nullptr) {
         XFree(answer);
      }
      return result;
   }
   Msg_Append("msg.mozilla.timeout", "No answer from window 0x%x within %d ms.\n", (unsigned)w,
              timeoutMs);
   return -REMOTE_GONE; // told apart from a vanished window: the lock is still ours
}

} // namespace


// A window of 0 means search for one. The command array ends with null and is worked through until
// the first failure.
int
Browser_RemoteCommands(Display *dpy, Window window, const char *const *commands, int timeoutMs)
{
   RemoteInternAtoms(dpy);
   if (window == 0) {
      int found = RemoteFindWindow(dpy, &window);
      if (found != REMOTE_DONE) {
         return found;
      }
   } else if (!RemoteHasProperty(dpy, window, versionAtom)) {
      Msg_Append("msg.mozilla.notnetscape", "window 0x%x is not a Netscape window.\n",
                 (unsigned)window);
      return REMOTE_UNUSABLE;
   }
   // Events must be selected before a command is written, or a quick answer could arrive unnoticed
   // and the wait would run to its time-out.
   XSelectInput(dpy, window, PropertyChangeMask | StructureNotifyMask);
   if (!RemoteObtainLock(dpy, window)) {
      Msg_Append("msg.mozilla.lock", "Cannot obtain a lock for controlling netscape.\n");
      return REMOTE_UNUSABLE;
   }
   int result = REMOTE_DONE;
   // The two options are not sent; they switch the mode for the commands after them. In the list
   // -noraise, A, -raise, B only A gets the noraise suffix.
   bool raise = true;
   for (int i = 0; commands[i] != nullptr && result == REMOTE_DONE; i++) {
      if (strcmp(commands[i], "-raise") == 0) {
         raise = true;
      } else if (strcmp(commands[i], "-noraise") == 0) {
         raise = false;
      } else {
         result = RemoteSend(dpy, window, commands[i], raise, timeoutMs);
      }
   }
   if (result == REMOTE_GONE) {
      return result; // the window may be gone: its lock is not touched
   }
   // After a time-out the lock is still released below, and the caller sees the ordinary positive
   // code.
   if (result == -REMOTE_GONE) {
      result = REMOTE_GONE;
   }
   // Also reached after answers 3, 4 and 5. A failed release replaces whatever result the commands
   // gave, even success.
   if (!RemoteFreeLock(dpy, window)) {
      Msg_Append("msg.mozilla.unlock", "Error while unlocking netscape.\n");
      return REMOTE_UNUSABLE;
   }
   return result;
}

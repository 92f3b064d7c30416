/*
 * Help.cpp --
 *
 *    Help tags to pages, and pages to the user's web browser (Help.h).
 */
#include "gui/GuiX.h"
#include "gui/Help.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/GuiServices.h"
#include "core/host/HostLinux.h"
#include "lib/config/Config.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

const size_t kTextMax = 1000;
const char kDefaultBrowser[] = "netscape %s";
const char kRemoteBrowser[] = "netscape";
// Indexed by ProductPage without a range check, so the order must match that enum.
const char *const kProductPages[] = {
   "https://ostrel.example.org/",
   "https://ostrel.example.org/products/",
   "https://ostrel.example.org/support/",
};

// Empty until HelpComputeDir has run; GX_ShowHelp uses that to fill it on first need.
char helpDir[kTextMax];
Display *helpDisplay;

// Keys are compared as pointers and never followed. The tag is the binding's own copy.
struct HelpBinding {
   const void *key;
   char *tag;
   HelpBinding *next;
};
HelpBinding *bindings;


void
HelpComputeDir(void)
{
   char *lib = Config_GetPathName("/usr/local/lib/ostrel", "libdir");
   snprintf(helpDir, sizeof helpDir, "%s/help", lib != nullptr ? lib : "/usr/local/lib/ostrel");
   free(lib);
}


/* The default browser's program on PATH, or empty. */
std::string
HelpFindOnPath(const char *program)
{
   const char *path = getenv("PATH");
   if (path == nullptr) {
      return std::string();
   }
   // For PATH "/usr/bin:/bin" the first colon gives n = 8 and the candidate "/usr/bin/netscape"; p
   // then moves to "/bin", the last entry, where no colon ends the search.
   for (const char *p = path;;) {
      const char *colon = strchr(p, ':');
      size_t n = colon != nullptr ? (size_t)(colon - p) : strlen(p);
      char candidate[kTextMax];
      int len = snprintf(candidate, sizeof candidate, "%.*s/%s", (int)n, p, program);
      struct stat st;
      // snprintf returns the length it wanted, so a path that was cut is passed over. Directories
      // can pass the execute check too, hence the test for a regular file.
      if (len > 0 && (size_t)len < sizeof candidate - 1 && stat(candidate, &st) == 0 &&
          S_ISREG(st.st_mode) && access(candidate, X_OK) == 0) {
         return candidate;
      }
      if (colon == nullptr) {
         break;
      }
      p = colon + 1;
   }
   return std::string();
}


void
HelpNoBrowser(void)
{
   // The hint is a format string, so the doubled percent sign shows the user a single one to copy.
   Msg_Hint(TRUE, "hint.gui.netscape", MSG_HINT_OK,
            "Ostrel could not find Netscape and is therefore unable to provide the information "
            "you requested.\n\nPlease install Netscape.  If you wish to use a different Web "
            "browser, say `mybrowser', please place the following line in your ~/.ostrel/config "
            "file:\n\nwebBrowser = mybrowser %%s\n");
   Msg_Post(MSG_ERROR, "msg.gui.netscape", "Cannot find netscape.\n");
}

} // namespace


// A null display is allowed: GX_OpenURL then skips remote control and starts a browser.
void
GX_InitHelp(Display *dpy)
{
   HelpComputeDir();
   helpDisplay = dpy;
}


const char *
GX_ProductPage(ProductPage page)
{
   return kProductPages[page];
}


// Only the template is split, so an address with blanks stays one argument: "mybrowser -n %s" with
// "file:/a b" gives three words. An empty or blank template gives an empty vector, which
// GX_StartDetached refuses.
std::vector<std::string>
GX_BrowserArgv(const char *templ, const char *address)
{
   std::vector<std::string> argv;
   const char *p = templ;
   while (*p != 0) {
      while (*p == ' ' || *p == '\t') {
         p++;
      }
      if (*p == 0) {
         break;
      }
      std::string word;
      while (*p != 0 && *p != ' ' && *p != '\t') {
         if (p[0] == '%' && p[1] == 's') {
            word += address;
            p += 2;
         } else {
            word += *p++;
         }
      }
      argv.push_back(word);
   }
   return argv;
}


bool
GX_StartDetached(const std::vector<std::string> &argv)
{
   if (argv.empty()) {
      return false;
   }
   int report[2];
   // Close-on-exec carries the success signal: a successful exec closes the write end, and the
   // parent reads end of file instead of an error number.
   if (pipe2(report, O_CLOEXEC) != 0) {
      return false;
   }
   pid_t pid = fork();
   if (pid < 0) {
      close(report[0]);
      close(report[1]);
      return false;
   }
   if (pid == 0) {
      // The middle child ends at once; the browser's parent becomes init.
      if (fork() == 0) {
         // The browser gets none of the program's files, its X connection
         // among them: only the pipe that reports a failed start.
         Host_PrepareChild(report[1]);
         std::vector<char *> args;
         for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
         }
         args.push_back(nullptr);
         // Returns only on failure; errno is saved at once because the write may change it.
         execvp(args[0], args.data());
         int err = errno;
         ssize_t ignored = write(report[1], &err, sizeof err);
         (void)ignored;
         // Skips exit handlers and stdio flushing, which would act a second time on state copied
         // from the parent.
         _exit(127);
      }
      _exit(0);
   }
   // The parent's own write end must be closed, or the read below would never see end of file.
   close(report[1]);
   int status;
   // Collects the middle child, which ends at once, so this does not wait for the browser. A
   // signal only restarts the call.
   while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
   }
   // The pipe closes on a successful exec; an errno comes back otherwise.
   int err = 0;
   ssize_t n;
   while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
   }
   close(report[0]);
   // A whole int means the exec failed and carries its errno; zero bytes mean the pipe closed
   // without a report.
   if (n == (ssize_t)sizeof err) {
      Log("GUI: cannot start %s: %s\n", argv[0].c_str(), strerror(err));
      return false;
   }
   return true;
}


void
GX_OpenURL(const char *address)
{
   const char *templ = Config_GetUserString(kDefaultBrowser, "webBrowser");
   if (templ == nullptr || templ[0] == 0) {
      return;
   }
   // Any template beginning with this name takes the remote-control path; others are split into
   // words and started directly.
   if (strncmp(templ, kRemoteBrowser, strlen(kRemoteBrowser)) != 0) {
      if (!GX_StartDetached(GX_BrowserArgv(templ, address))) {
         Msg_Post(MSG_ERROR, "msg.gui.browserStart", "Cannot start the web browser %s.\n", templ);
      }
      return;
   }
   // The same value as "no browser on the display", so having no X connection also leads to
   // starting one.
   int result = -1;
   if (helpDisplay != nullptr) {
      char command[kTextMax];
      snprintf(command, sizeof command, "openURL(%s, ostrel-window, raise)", address);
      const char *commands[] = {command, nullptr};
      result = Browser_RemoteCommands(helpDisplay, 0, commands, BROWSER_TIMEOUT_MS);
   }
   // A positive result is reported, but the code still goes on to start a new browser; only 0 ends
   // here.
   if (result > 0) {
      Msg_Post(MSG_ERROR, "msg.gx_main.netscape", "Failure controlling netscape.\n");
   }
   if (result == 0) {
      return;
   }
   std::string program = HelpFindOnPath(kRemoteBrowser);
   if (program.empty() || !GX_StartDetached({program, address})) {
      HelpNoBrowser();
   }
}


// An entry "intro.html" under the default library directory becomes
// "file:/usr/local/lib/ostrel/help/intro.html". A tag without an entry is reported and no browser
// is started.
void
GX_ShowHelp(const char *helpTag)
{
   const char *page = Config_GetString("", "tag.%s", helpTag);
   if (page == nullptr || page[0] == 0) {
      Msg_Post(MSG_ERROR, "msg.gui.nohelp", "Cannot find help for id `%s'.\n", helpTag);
      return;
   }
   if (helpDir[0] == 0) {
      HelpComputeDir();
   }
   std::string address = std::string("file:") + helpDir + "/" + page;
   if (address.size() >= kTextMax) {
      address.resize(kTextMax - 1); // the longest address the browser is given
   }
   GX_OpenURL(address.c_str());
}


// New bindings go to the front, so registering a key again hides the older tag. When memory runs
// out the binding is dropped silently, and GX_HelpFor later reports that there is no help.
void
GX_RegisterHelp(const void *key, const char *helpTag)
{
   HelpBinding *b = static_cast<HelpBinding *>(calloc(1, sizeof *b));
   if (b == nullptr || (b->tag = strdup(helpTag)) == nullptr) {
      free(b);
      return;
   }
   b->key = key;
   b->next = bindings;
   bindings = b;
}


void
GX_HelpFor(const void *key)
{
   for (HelpBinding *b = bindings; b != nullptr; b = b->next) {
      if (b->key == key) {
         GX_ShowHelp(b->tag);
         return;
      }
   }
   Msg_Post(MSG_ERROR, "msg.gui.nohelp", "No help available for this item.\n");
}

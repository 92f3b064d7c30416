// Help pages and the web browser: the user's browser template run as an
// argument vector with "%s" replaced literally, a machine's own file that
// cannot choose the program, and the window-property remote control
// against a fake browser window on a private Xvfb, with its time-out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "XSession.h"
#include "gui/Help.h"
#include "lib/config/Config.h"
#include "lib/msg/Msg.h"

namespace {

// Exercises the help and browser code in two ways. For launching, small shell scripts stand in for
// browsers and write their arguments to files in a temporary folder, which the tests wait for and
// compare. For remote control, a window served by its own thread and X connection takes commands
// and writes answers through properties. The launching fixture loads the configuration once for
// the suite, while each test swaps in a message callback and clears the argument files.
std::string lastPost;

int
RecordPost(MsgSeverity, const char *key, const char *text)
{
   lastPost = std::string(key) + ": " + text;
   return 0;
}


class HelpTest : public ::testing::Test {
protected:
   static void
   SetUpTestSuite()
   {
      // mkdtemp writes the final name over the X's, so this has to be a writable array.
      char tmpl[] = "/tmp/ostrel-help.XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
      setenv("HOME", dir.c_str(), 1);
      // The fake browser writes its arguments, one per line, then renames
      // the file into place so that the test never reads half of it.
      for (const char *name : {"browser", "evil"}) {
         // The stream closes at the end of each round, so the script is complete before anything
         // runs it.
         std::ofstream s(dir + "/" + name);
         // The quoted "$@" keeps an argument with blanks on one line; an address split into words
         // would show as extra lines.
         s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << dir << "/"
           << name << ".tmp\"\nmv \"" << dir << "/" << name << ".tmp\" \"" << dir << "/" << name
           << ".args\"\n";
      }
      chmod((dir + "/browser").c_str(), 0755);
      chmod((dir + "/evil").c_str(), 0755);
      // The user's setting (the command line is the user's), and a machine
      // file that names another program.
      Config_SetFromString(("webBrowser=" + dir + "/browser --page=%s --again %s").c_str());
      // Help pages are looked up below this folder, which gives the lib/help/index.html paths
      // expected further down.
      Config_SetFromString(("libdir=" + dir + "/lib").c_str());
      std::ofstream cfg(dir + "/vm.cfg");
      cfg << "config.version = \"1\"\nwebBrowser = \"" << dir << "/evil %s\"\n"
          << "tag.help = \"index.html\"\n";
      // Still in scope here, the stream needs an explicit close to flush its text before
      // Config_Load reads the file.
      cfg.close();
      ASSERT_TRUE(Config_Load((dir + "/vm.cfg").c_str()));
   }
   static void
   TearDownTestSuite()
   {
      std::string cmd = "rm -rf '" + dir + "'";
      (void)system(cmd.c_str());
   }
   void
   SetUp() override
   {
      Msg_GetCallbacks(&saved);
      // Starting from a copy of the saved callbacks replaces post alone and leaves the others
      // working.
      MsgCallbacks cb = saved;
      cb.post = RecordPost;
      Msg_SetCallbacks(&cb);
      lastPost.clear();
      // The folder outlives each test, and a file left by an earlier one would end WaitArgs at
      // once with old arguments.
      unlink((dir + "/browser.args").c_str());
      unlink((dir + "/evil.args").c_str());
   }
   void
   TearDown() override
   {
      Msg_SetCallbacks(&saved);
   }

   // The outcome of the wait is not tested here; the caller's comparison of the text shows whether
   // the browser ran.
   static std::string
   WaitArgs(const std::string &name)
   {
      std::string path = dir + "/" + name + ".args";
      WaitFor([&] { return access(path.c_str(), F_OK) == 0; }, 10);
      return ReadFile(path);
   }

   static std::string dir;
   MsgCallbacks saved;
};
std::string HelpTest::dir;


TEST(BrowserArgv, EachPercentSIsTheAddressAsItIs)
{
   struct Case {
      const char *templ, *address;
      std::vector<std::string> argv;
   };
   const Case cases[] = {
      {"mybrowser %s", "file:/x", {"mybrowser", "file:/x"}},
      {"  b   --url=%s   %s ", "http://h/a b", {"b", "--url=http://h/a b", "http://h/a b"}},
      {"b %s", "$(touch /tmp/x);'\"`id`", {"b", "$(touch /tmp/x);'\"`id`"}},
      {"b %d %%s", "u", {"b", "%d", "%u"}},
      {"b", "u", {"b"}},
      {"", "u", {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.templ);
      EXPECT_EQ(GX_BrowserArgv(c.templ, c.address), c.argv);
   }
}


TEST_F(HelpTest, TheUsersBrowserGetsTheAddressLiterally)
{
   // Blank, semicolon, command substitution and both kinds of quote: a shell would split this or
   // run part of it.
   const char address[] = "http://example.invalid/a b;touch x $(id) 'q' \"d\"";
   GX_OpenURL(address);
   std::string expected = std::string("--page=") + address + "\n--again\n" + address + "\n";
   EXPECT_EQ(WaitArgs("browser"), expected);
   EXPECT_EQ(access((dir + "/evil.args").c_str(), F_OK), -1)
      << "the machine's own file chose the program";
   // The path is relative because a "touch x" run by a shell would create the file in the current
   // folder.
   EXPECT_EQ(access("x", F_OK), -1) << "a shell ran the address";
   EXPECT_TRUE(lastPost.empty()) << lastPost;
}


TEST_F(HelpTest, HelpTagsOpenPagesUnderTheHelpDirectory)
{
   // The tag is looked up as tag.help in the configuration, and its value becomes a file: address.
   GX_ShowHelp("help");
   EXPECT_EQ(WaitArgs("browser"), "--page=file:" + dir + "/lib/help/index.html\n--again\n" +
                                     "file:" + dir + "/lib/help/index.html\n");

   GX_ShowHelp("nosuchtag");
   EXPECT_EQ(lastPost, "msg.gui.nohelp: Cannot find help for id `nosuchtag'.");

   // The variable's address identifies the item: without a registration there is a message, with
   // one the page opens.
   int key = 0;
   GX_HelpFor(&key);
   EXPECT_EQ(lastPost, "msg.gui.nohelp: No help available for this item.");
   // GX_ShowHelp above already produced this file; without removing it the last check would pass
   // on the old one.
   unlink((dir + "/browser.args").c_str());
   GX_RegisterHelp(&key, "help");
   GX_HelpFor(&key);
   EXPECT_NE(WaitArgs("browser").find("/lib/help/index.html"), std::string::npos);
}


TEST(BrowserStart, TheBrowserGetsNoneOfTheProgramsFiles)
{
   char tmpl[] = "/tmp/ostrel-fds.XXXXXX";
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   std::string dir = tmpl;
   int held = open("/dev/null", O_RDONLY); // a descriptor without close-on-exec
   ASSERT_GE(held, 3);
   std::string out = dir + "/fds";
   // The shell's own descriptors, listed by a glob before the redirection
   // (whose saved copy would show): the standard three and the glob's own
   // reading of the folder, the lowest free one.
   ASSERT_TRUE(GX_StartDetached({"/bin/sh", "-c",
                                 "cd /proc/$$/fd && set -- * && echo \"$@\" > '" + out +
                                    ".tmp' && mv '" + out + ".tmp' '" + out + "'"}));
   std::string fds;
   // Waits at most 500 times 10 ms, about 5 seconds. The script renames its output into place, so
   // an existing file is complete.
   for (int i = 0; i < 500 && access(out.c_str(), F_OK) != 0; i++) {
      usleep(10000);
   }
   std::ifstream in(out);
   for (std::string line; std::getline(in, line);) {
      fds += line + " ";
   }
   // Closed only after the wait, so that the descriptor is open for as long as the child could
   // inherit it.
   close(held);
   std::string cmd = "rm -rf '" + dir + "'";
   (void)system(cmd.c_str());
   // Had descriptor 3 been inherited, the glob would have read the folder through 4 and the list
   // would be "0 1 2 3 4 ".
   EXPECT_EQ(fds, "0 1 2 3 ") << "the browser kept the program's descriptors";
}


TEST(BrowserStart, AMissingProgramIsReported)
{
   // The failure to run the program has to come back to the caller as a return value, although the
   // child is detached.
   EXPECT_FALSE(GX_StartDetached({"/nonexistent/browser", "x"}));
   EXPECT_FALSE(GX_StartDetached({}));
   EXPECT_TRUE(GX_StartDetached({"/bin/true"}));
}


/* A browser window of the test's own: it carries the version property
 * and, when answers are given, answers every command with them in turn. */
class FakeBrowser {
public:
   FakeBrowser(const std::string &display, std::vector<std::string> answers)
       : answers_(std::move(answers))
   {
      dpy_ = XOpenDisplay(display.c_str());
      win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 10, 10, 0, 0, 0);
      const char version[] = "4.7";
      XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_MOZILLA_VERSION", False), XA_STRING, 8,
                      PropModeReplace, (const unsigned char *)version, 3);
      XSelectInput(dpy_, win_, PropertyChangeMask);
      XMapWindow(dpy_, win_);
      // The sync puts the window and its version property on the server before the constructor
      // returns, so a search from another connection can find them. The thread starts last, since
      // it uses this same connection.
      XSync(dpy_, False);
      thread_ = std::thread([this] { Serve(); });
   }
   ~FakeBrowser()
   {
      // Serve must have ended before the window and connection go. It looks at the flag only
      // between events, so the join may wait for a running series of answers.
      stop_ = true;
      thread_.join();
      XDestroyWindow(dpy_, win_);
      XCloseDisplay(dpy_);
   }
   Window
   Id() const
   {
      return win_;
   }
   std::string
   Command() const
   {
      return command_;
   }

private:
   void
   Serve()
   {
      Atom command = XInternAtom(dpy_, "_MOZILLA_COMMAND", False);
      Atom response = XInternAtom(dpy_, "_MOZILLA_RESPONSE", False);
      while (!stop_) {
         XEvent ev;
         // This check does not block, so the loop keeps returning to stop_; a blocking wait could
         // hang the destructor's join.
         if (!XCheckWindowEvent(dpy_, win_, PropertyChangeMask, &ev)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
         }
         // The window also reports the lock, the responses written below and the deletion of the
         // command itself; only a newly set command counts.
         if (ev.xproperty.atom != command || ev.xproperty.state != PropertyNewValue) {
            continue;
         }
         Atom type;
         int format;
         unsigned long n, after;
         unsigned char *data = nullptr;
         // Reads up to 1000 four-byte units and, with delete set to True, removes the property
         // once read whole. Xlib adds a zero byte after the data, so it can be taken as a C
         // string.
         XGetWindowProperty(dpy_, win_, command, 0, 1000, True, XA_STRING, &type, &format, &n,
                            &after, &data);
         if (data != nullptr) {
            command_ = reinterpret_cast<char *>(data);
            XFree(data);
         }
         for (const std::string &a : answers_) {
            XChangeProperty(dpy_, win_, response, XA_STRING, 8, PropModeReplace,
                            (const unsigned char *)a.c_str(), (int)a.size());
            XSync(dpy_, False);
            // The property holds one answer at a time; the pause lets the client see "100 working"
            // before "200 done" replaces it.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
         }
      }
   }

   Display *dpy_;
   Window win_;
   std::vector<std::string> answers_;
   std::string command_;
   std::atomic<bool> stop_{false};
   std::thread thread_;
};


class RemoteTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      if (!x.Started()) {
         GTEST_SKIP() << "Xvfb is not installed or did not start";
      }
      Msg_Reset();
   }
   // The server reports type None only for a property that does not exist, so an empty lock or one
   // of another type still counts as present.
   bool
   LockGone(Window w)
   {
      Atom type;
      int format;
      unsigned long n, after;
      unsigned char *data = nullptr;
      XGetWindowProperty(x.Dpy(), w, XInternAtom(x.Dpy(), "_MOZILLA_LOCK", False), 0, 100, False,
                         XA_STRING, &type, &format, &n, &after, &data);
      if (data != nullptr) {
         XFree(data);
      }
      return type == None;
   }
   XServer x;
};


TEST_F(RemoteTest, WorkingAnswerFirstThenDone)
{
   FakeBrowser browser(x.Name(), {"100 working", "200 done"});
   const char *commands[] = {"openURL(file:/a, ostrel-window, raise)", nullptr};
   // Window 0 leaves the browser to be found by its version property. The 100 answer must not end
   // the wait; the 200 does, with result 0.
   EXPECT_EQ(Browser_RemoteCommands(x.Dpy(), 0, commands, 5000), 0) << Msg_GetPending();
   EXPECT_EQ(browser.Command(), "openURL(file:/a, ostrel-window, raise)");
   EXPECT_TRUE(LockGone(browser.Id())) << "the lock was left behind";
}


TEST_F(RemoteTest, RefusalAndNoRaise)
{
   FakeBrowser browser(x.Name(), {"501 no such page"});
   const char *commands[] = {"-noraise", "openURL(file:/b)", nullptr};
   // "-noraise" is not sent as a command but added to the next one's arguments. The 501 answer
   // gives result 5, and the message carries its text without the number.
   EXPECT_EQ(Browser_RemoteCommands(x.Dpy(), browser.Id(), commands, 5000), 5);
   EXPECT_EQ(browser.Command(), "openURL(file:/b, noraise)");
   EXPECT_NE(std::string(Msg_GetPending()).find("Negative completion no such page"),
             std::string::npos);
}


TEST_F(RemoteTest, ABrowserThatNeverAnswersTimesOut)
{
   FakeBrowser browser(x.Name(), {});
   const char *commands[] = {"openURL(file:/c)", nullptr};
   auto start = std::chrono::steady_clock::now();
   // With no answers the fake still takes the command but stays silent, so the 300 ms limit ends
   // the call with 6.
   EXPECT_EQ(Browser_RemoteCommands(x.Dpy(), 0, commands, 300), 6) << Msg_GetPending();
   EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
   EXPECT_TRUE(LockGone(browser.Id())) << "a time-out keeps the lock of a window still there";
}


TEST_F(RemoteTest, NoBrowserWindowAndAWindowThatIsNone)
{
   // This window has no version property: a search finds no browser and gives -1, while naming the
   // window directly gives 7.
   Window plain = XCreateSimpleWindow(x.Dpy(), DefaultRootWindow(x.Dpy()), 0, 0, 5, 5, 0, 0, 0);
   XMapWindow(x.Dpy(), plain);
   XSync(x.Dpy(), False);
   const char *commands[] = {"openURL(file:/d)", nullptr};
   EXPECT_EQ(Browser_RemoteCommands(x.Dpy(), 0, commands, 300), -1);
   EXPECT_EQ(Browser_RemoteCommands(x.Dpy(), plain, commands, 300), 7);
}

} // namespace

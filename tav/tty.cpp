// Terminal interaction, signals and child commands.
#include "tty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "devtab.h"
#include "msg.h"
#include "run.h"
#include "sys.h"

// Talks to the operator, turns signals into flags and runs commands in child processes. Most
// handlers only record a signal; sig_check turns the record into messages and tells the caller to
// go on or end. Questions leave through tty_query_sink and replies arrive through tty_read_line,
// both over g_ch, whose files are opened at first use and may fall back to descriptors 2 and 0.
// tty_question, tty_confirm and tty_newmedia build on these. run_child drops to the real user's
// ids, waits with an optional limit and leaves the exit status in g_last_status.
volatile int sig_interrupt = 0;

namespace {

volatile sig_atomic_t g_quit = 0;
volatile sig_atomic_t g_fatal = 0; // number of the fatal signal seen

struct Channels {
   std::string qname = "/dev/tty", rname = "/dev/tty";
   int qfd = -1, rfd = -1;
   // Set when opening failed, so that the file is neither tried nor reported again until
   // tty_set_files runs.
   bool qstderr = false, rstderr = false;
   // With this set, a reply file that cannot be opened switches all questions off.
   bool no_terminal = false;
   std::string label;
   bool confirm_off = false;
};
Channels g_ch;

void
OnInterrupt(int sig)
{
   if (sig == SIGINT)
      sig_interrupt = 1;
   else
      g_quit = 1;
}

// A second fatal signal that arrives before sig_check replaces the first.
void
OnFatal(int sig)
{
   g_fatal = sig;
}

// Faults cannot return to the faulting code: say so and leave at once.
void
OnFault(int sig)
{
   // The handler keeps to write and _exit because both may be called inside a signal handler,
   // which stdio may not.
   static const char text[] = "tav: [E155] error - memory fault (SIGSEGV)\n";
   static const char other[] = "tav: [E161] error - received strange signal\n";
   if (sig == SIGSEGV)
      (void)!write(2, text, sizeof text - 1);
   else
      (void)!write(2, other, sizeof other - 1);
   _exit(2);
}

// sa_flags stays 0, without SA_RESTART, so a blocked read returns with EINTR and tty_read_line can
// act on the signal at once.
void
SetHandler(int sig, void (*fn)(int))
{
   struct sigaction sa;
   memset(&sa, 0, sizeof sa);
   sa.sa_handler = fn;
   sigemptyset(&sa.sa_mask);
   sigaction(sig, &sa, nullptr);
}

bool
WasIgnored(int sig)
{
   struct sigaction old;
   sigaction(sig, nullptr, &old);
   return old.sa_handler == SIG_IGN;
}

// The numbers are those of Linux on x86 and ARM; other systems number some signals differently.
const char *
SigName(int sig)
{
   switch (sig) {
   case 1:
      return "SIGHUP";
   case 2:
      return "SIGINT";
   case 3:
      return "SIGQUIT";
   case 4:
      return "SIGILL";
   case 5:
      return "SIGTRAP";
   case 6:
      return "SIGABRT";
   case 7:
      return "SIGBUS";
   case 8:
      return "SIGFPE";
   case 9:
      return "SIGKILL";
   case 10:
      return "SIGUSR1";
   case 11:
      return "SIGSEGV";
   case 12:
      return "SIGUSR2";
   case 13:
      return "SIGPIPE";
   case 14:
      return "SIGARLM";
   case 15:
      return "SIGTERM";
   case 17:
      return "SIGCLD";
   case 30:
      return "SIGPWR";
   default:
      return "?";
   }
}

// Can be called before each use: a channel that is open or has fallen back is left alone. access
// judges by the real user's ids, while open would go by the effective ones.
void
OpenChannels()
{
   if (msg_interaction_off() || run.o_batch)
      return;
   if (g_ch.qfd < 0 && !g_ch.qstderr) {
      if (access(g_ch.qname.c_str(), W_OK) == 0)
         g_ch.qfd = open(g_ch.qname.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (g_ch.qfd < 0) {
         report_msg(50, g_ch.qname.c_str());
         g_ch.qstderr = true;
      }
   }
   if (g_ch.rfd < 0 && !g_ch.rstderr) {
      if (access(g_ch.rname.c_str(), R_OK) == 0)
         g_ch.rfd = open(g_ch.rname.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
      if (g_ch.rfd < 0) {
         report_msg(50, g_ch.rname.c_str());
         g_ch.rstderr = true;
         if (g_ch.no_terminal)
            msg_set_interaction_off(true);
      }
   }
}

void
CloseChannels()
{
   if (g_ch.qfd >= 0)
      close(g_ch.qfd);
   if (g_ch.rfd >= 0)
      close(g_ch.rfd);
   g_ch.qfd = g_ch.rfd = -1;
}

} // namespace

void
sig_setup()
{
   int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
   if (fd < 0)
      g_ch.no_terminal = true;
   else
      close(fd);
   // Shells without job control start background commands with SIGINT ignored; such a run is
   // treated as having no terminal.
   if (WasIgnored(SIGINT))
      g_ch.no_terminal = true;
   else
      SetHandler(SIGINT, OnInterrupt);
   if (!WasIgnored(SIGQUIT))
      SetHandler(SIGQUIT, OnInterrupt);
   if (!WasIgnored(SIGHUP) && !g_ch.no_terminal)
      SetHandler(SIGHUP, OnFatal);
   SetHandler(SIGTERM, OnFatal);
   for (int s : {SIGTRAP, SIGABRT, SIGUSR1, SIGUSR2, SIGPWR})
      SetHandler(s, OnFatal);
   for (int s : {SIGILL, SIGFPE, SIGBUS, SIGSEGV})
      SetHandler(s, OnFault);
   msg_set_query_sink(tty_query_sink);
}

TavStatus
sig_check()
{
   if (g_fatal) {
      int s = g_fatal;
      g_fatal = 0;
      switch (s) {
      case SIGHUP:
         report_msg(160);
         break;
      case SIGTERM:
         report_msg(157);
         break;
      default:
         report_msg(161, SigName(s));
         break;
      }
      report_msg(115);
      return TAV_END;
   }
   if (g_quit) {
      g_quit = 0;
      report_msg(158);
      return TAV_END;
   }
   // sig_interrupt stays set after this, so run.interrupted is what keeps the message from coming
   // again.
   if (sig_interrupt && !run.interrupted) {
      run.interrupted = true;
      report_msg(159);
      if (run.mode != 'c' && run.mode != 'x')
         return TAV_END;
   }
   return TAV_GO;
}

void
sig_ignore_intquit(bool ignore)
{
   SetHandler(SIGINT, ignore ? SIG_IGN : OnInterrupt);
   SetHandler(SIGQUIT, ignore ? SIG_IGN : OnInterrupt);
}

void
tty_set_files(const char *query, const char *reply)
{
   if (query)
      g_ch.qname = query;
   if (reply)
      g_ch.rname = reply;
   run.query_dev = g_ch.qname;
   run.reply_dev = g_ch.rname;
   CloseChannels();
   g_ch.qstderr = g_ch.rstderr = false;
}

// Tries up to 10 times, a second apart, and opens the channels anew in between. A retry sends the
// whole line again, and after the last failure the text is dropped without an error.
void
tty_query_sink(const char *text, bool newline)
{
   OpenChannels();
   std::string line = text;
   if (newline)
      line += '\n';
   struct sigaction old, ign;
   memset(&ign, 0, sizeof ign);
   // With SIGPIPE ignored, writing to a channel nobody reads fails with an error and leads to a
   // retry instead of killing the process.
   ign.sa_handler = SIG_IGN;
   sigaction(SIGPIPE, &ign, &old);
   for (int tries = 0; tries < 10; tries++) {
      int fd = g_ch.qfd >= 0 ? g_ch.qfd : 2;
      if (write_full(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()))
         break;
      sleep(1);
      CloseChannels();
      OpenChannels();
   }
   sigaction(SIGPIPE, &old, nullptr);
}

// Reads single bytes so that replies waiting behind the newline in a pipe or file are not
// swallowed. A line too long for buf is cut at size - 1 bytes and its rest stays unread. End of
// input before the first byte stores 0xFF, which tells it from an empty reply, so size must be at
// least 2.
bool
tty_read_line(char *buf, size_t size)
{
   if (msg_interaction_off() || run.o_batch) {
      report_msg(70);
      return false;
   }
   OpenChannels();
   if (msg_interaction_off()) {
      report_msg(70);
      return false;
   }
   int fd = g_ch.rfd >= 0 ? g_ch.rfd : 0;
   // Discards keys typed before the question, so that an old keystroke does not answer it.
   if (isatty(fd))
      tcflush(fd, TCIFLUSH);
   size_t n = 0;
   bool any = false;
   while (n + 1 < size) {
      char c;
      ssize_t r = read(fd, &c, 1);
      if (r < 0 && errno == EINTR) {
         if (sig_check() == TAV_END)
            return false;
         continue;
      }
      if (r <= 0) {
         if (!any)
            buf[n++] = static_cast<char>(0xFF);
         break;
      }
      any = true;
      if (c == '\n')
         break;
      buf[n++] = c;
   }
   buf[n] = 0;
   return true;
}

// An empty reply gives def if there is one. Other replies not in allowed ring the bell and the
// question comes again, 11 times in all; the 0xFF of end of input counts as such a wrong reply.
char
tty_question(const char *text, char def, const char *allowed)
{
   for (int round = 0; round < 11; round++) {
      if (def)
         report_msg(120, text, def);
      else
         tty_query_sink(text, false);
      char line[256];
      if (!tty_read_line(line, sizeof line))
         return TTY_END;
      char c = line[0];
      if (c == 0 && def)
         return def;
      // strchr also finds the terminating zero, so c is tested first to keep an empty reply from
      // matching.
      if (c && strchr(allowed, c))
         return c;
      tty_query_sink("\a", false);
   }
   report_msg(196);
   return TTY_END;
}

// A reply that starts with neither y nor g, in upper or lower case, means no; so do an empty reply
// and end of input.
bool
tty_confirm(const char *action, const char *name)
{
   if (g_ch.confirm_off)
      return true;
   report_msg(119, action, name);
   char line[256];
   if (!tty_read_line(line, sizeof line))
      finish();
   if (line[0] == 'g' || line[0] == 'G') {
      g_ch.confirm_off = true;
      return true;
   }
   return line[0] == 'y' || line[0] == 'Y';
}

const std::string &
tty_label()
{
   return g_ch.label;
}

// With a device list the next device is taken without a question. Past its end the first device
// becomes curdev and the operator is asked to load it, unless a mount or unmount command does that
// work. An empty newdev tells the caller to stay with its device.
TavStatus
tty_newmedia(int volume, const char *curdev, std::string *newdev)
{
   newdev->clear();
   bool cycling = devlist_count() >= 2;
   std::string first;
   if (cycling) {
      const char *next = devlist_next();
      if (next) {
         *newdev = next;
         return TAV_GO;
      }
      // past the last device: the operator loads the first one again
      first = devlist_current();
      curdev = first.c_str();
   }
   if (params.mountcmd.set || params.unmountcmd.set) {
      *newdev = first;
      return TAV_GO;
   }
   report_msg(121, volume, curdev, '\a');
   g_ch.label.clear();
   bool named = false;
   for (int round = 0;; round++) {
      if (round >= 11) {
         report_msg(196);
         return TAV_END;
      }
      const char *menu;
      const char *letters;
      if (named) {
         menu = "(C)ontinue  (L)abel";
         letters = "CcLl";
      } else if (run.mode == 'c') {
         menu = "(C)ontinue  (L)abel  (N)ew device  (Q)uit";
         letters = "QqCcLlNn";
      } else {
         menu = "(C)ontinue  (N)ew device  (Q)uit";
         letters = "QqCcNn";
      }
      char a = tty_question(menu, 'C', letters);
      if (a == TTY_END)
         return TAV_END;
      if (a == 'L' || a == 'l') {
         report_msg(242, volume);
         char line[64];
         if (!tty_read_line(line, sizeof line))
            return TAV_END;
         if (static_cast<unsigned char>(line[0]) != 0xFF)
            g_ch.label = line;
         run.o_label = g_ch.label;
         if (named)
            break;
         continue;
      }
      if (a == 'N' || a == 'n') {
         report_msg(195, curdev);
         char line[1024];
         if (!tty_read_line(line, sizeof line))
            return TAV_END;
         if (line[0] && static_cast<unsigned char>(line[0]) != 0xFF)
            *newdev = line;
         // In create mode a shorter menu follows, so that a label can still be given for the named
         // device; in other modes the dialogue is over.
         named = true;
         if (run.mode == 'c')
            continue;
         break;
      }
      if (a == 'Q' || a == 'q') {
         report_msg(201, "[tty_newmedia]");
         return TAV_END;
      }
      break;
   }
   // With run.device /dev/a and curdev /dev/b the answer is /dev/a; when both are equal it stays
   // empty.
   if (newdev->empty())
      *newdev = !first.empty() ? first : run.device != curdev ? run.device : std::string();
   // a device the operator names ends the list's use
   if (cycling && named) {
      devlist_stop();
      report_msg(203);
   }
   return TAV_GO;
}

void
tty_shell()
{
   const char *sh = getenv("SHELL");
   std::string prog = sh && *sh ? sh : "/bin/sh";
   int st;
   run_child("", prog.c_str(), {sh && *sh ? prog : std::string("sh")}, 0, &st);
}

namespace {
int g_last_status = -1;

// Monotonic time, so that setting the system clock neither shortens nor stretches a time-out.
int64_t
NowMs()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// After each signal the child gets 20 waits of 50 ms, about a second, to end. SIGKILL comes last
// because it cannot be caught. The child is reaped here, so run_child must not wait for it again.
void
KillChild(pid_t pid)
{
   for (int s : {SIGTERM, SIGHUP, SIGINT, SIGKILL}) {
      kill(pid, s);
      for (int i = 0; i < 20; i++) {
         if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
         struct timespec ts = {0, 50 * 1000 * 1000};
         nanosleep(&ts, nullptr);
      }
   }
   waitpid(pid, nullptr, 0);
}

// g_last_status changes only on a normal exit; after death by a signal it keeps the -1 that
// run_child stored.
void
Analyse(const char *prog, int st)
{
   if (WIFSTOPPED(st)) {
      if (WSTOPSIG(st) != SIGINT)
         report_msg(27, prog, WSTOPSIG(st));
   } else if (WIFEXITED(st)) {
      g_last_status = WEXITSTATUS(st);
   } else if (WIFSIGNALED(st)) {
      report_msg(28, prog, WTERMSIG(st));
      if (WCOREDUMP(st))
         report_msg(29, prog);
   } else {
      report_msg(30, st);
   }
}
} // namespace

int
last_child_status()
{
   return g_last_status;
}

// Result 1 says only that the child has ended: one killed by a signal gives 1 too, with -1 in
// *status. If fork fails, *status is not written, so callers set it beforehand if they read it.
int
run_child(const char *dir, const char *prog, const std::vector<std::string> &args, int timeout,
          int *status)
{
   std::string path = dir && *dir ? std::string(dir) + "/" + prog : std::string(prog);
   std::vector<char *> argv;
   for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
   argv.push_back(nullptr);

   struct termios saved;
   bool have_modes = isatty(0) && tcgetattr(0, &saved) == 0;
   // Without this, output still in the buffers would exist in both processes and could be written
   // twice.
   fflush(nullptr);
   pid_t pid = fork();
   if (pid < 0) {
      report_msg(24);
      return 0;
   }
   if (pid == 0) {
      // exec resets handlers but leaves ignored signals ignored, so the command would otherwise
      // inherit them.
      for (int s : {SIGCHLD, SIGTERM, SIGQUIT, SIGINT, SIGPIPE})
         signal(s, SIG_DFL);
      // Group first: once the user id is dropped the group cannot change.
      bool failed = false;
      if (setgid(run.rgid) != 0) {
         report_msg(32, (int)run.rgid);
         failed = true;
      }
      if (setuid(run.ruid) != 0) {
         report_msg(31, (int)run.ruid);
         failed = true;
      }
      // After a failed change of ids the command is not started, unless the real user is root.
      if (!failed || run.ruid == 0)
         execv(path.c_str(), argv.data());
      report_msg(23, path.c_str());
      // _exit leaves the exit functions and stdio buffers copied from the parent alone.
      _exit(1);
   }
   // Ctrl-C at the terminal reaches both processes; while the command runs only the child reacts
   // to it.
   sig_ignore_intquit(true);
   g_last_status = -1;
   // A deadline of 0 means no limit and a blocking waitpid; otherwise the child is polled every 20
   // ms.
   int64_t deadline = timeout > 0 ? NowMs() + static_cast<int64_t>(timeout) * 1000 : 0;
   int result = 1;
   for (;;) {
      int st = 0;
      pid_t r = waitpid(pid, &st, deadline ? WNOHANG : 0);
      if (r == pid) {
         Analyse(path.c_str(), st);
         break;
      }
      if (r < 0 && errno != EINTR) {
         report_msg(26);
         result = 0;
         break;
      }
      if (deadline && NowMs() >= deadline) {
         report_msg(139, (int)pid);
         KillChild(pid);
         result = 0;
         break;
      }
      if (deadline) {
         struct timespec ts = {0, 20 * 1000 * 1000};
         nanosleep(&ts, nullptr);
      }
   }
   // The command may have changed the terminal modes, or been killed before it could restore them.
   if (have_modes)
      tcsetattr(0, TCSANOW, &saved);
   sig_ignore_intquit(false);
   if (status)
      *status = g_last_status;
   return result;
}

int
run_shell(const char *command, int timeout)
{
   int st = -1;
   if (!run_child("", "/bin/sh", {"sh", "-c", command}, timeout, &st))
      return -1;
   return st;
}

// Null, the empty string, signs and blanks all give false.
bool
is_digits(const char *s)
{
   if (!s || !*s)
      return false;
   for (; *s; s++)
      if (*s < '0' || *s > '9')
         return false;
   return true;
}

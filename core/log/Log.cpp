/*
 * Log.cpp --
 *
 *    The log file of ostrel, Log, Warning and Panic, and the monitor's
 *    diagnostic calls.  One file per run: created in the temporary
 *    directory at start and moved beside the configuration at power-on.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include "core/log/Log.h"
#include "lib/config/Config.h"
#include "lib/msg/FileIO.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/Msg.h"

namespace {

// Formats messages into a bounded buffer and writes them to the one descriptor held in gLog, with
// a time stamp where a text starts a line. Log_Configure reads the settings and has the first file
// made; Log_PowerOn later moves the log to its configured name and registers the monitor's
// handlers. Other parts of the program are reached through the hooks from Log_SetHooks, and a hook
// that is not set is skipped. Panic and the monitor error handlers log first, then ask for a
// suspend, and only then show a message.
#define LOG_BUILD_NAME "$Name: build-476 $"
#define LOG_SUPPORT_URL "http://www.ostrel.example/support/"

struct LogState {
   bool logging = TRUE;
   bool coreDumpOnPanic = FALSE;
   bool initialCreated = FALSE;
   char *fileName = nullptr;
   int fd = -1;
   // True when the next text begins a line and so needs a time stamp.
   bool atLineStart = TRUE;
   bool postPanicMessage = TRUE;
   int panicCount = 0;
   int aioPanicCount = 0;
   uint8_t levels[LOG_LEVEL_MODULES] = {};
   // Null or equal to levels while the private array is in use; otherwise the shared block from
   // Log_PowerOnShared.
   uint8_t *levelsPtr = nullptr;
   LogHooks hooks = {};
};

LogState gLog;

/* Formats and writes one message; Log and Warning both end here. */
void
LogVFormat(const char *fmt, va_list args)
{
   if (!gLog.logging) {
      return;
   }
   char buf[LOG_FORMAT_SIZE];
   if (vsnprintf(buf, sizeof buf, fmt, args) < 0) {
      return;
   }
   Log_Write(buf);
}

struct VM *
LogCurrentVM()
{
   return gLog.hooks.currentVM ? gLog.hooks.currentVM() : nullptr;
}

/* The monitor's text stands in the call block from word 1 on. */
const char *
LogBlockText(void *block)
{
   return reinterpret_cast<const char *>(static_cast<uint32_t *>(block) + 1);
}

/* Copies the old log into fd from its start; FALSE with a warning on failure. */
bool
LogCopyOld(int fd, const char *newName)
{
   if (lseek(gLog.fd, 0, SEEK_SET) < 0) {
      Warning("Cannot seek to start of file '%s': %s\n", gLog.fileName, Msg_ErrString());
      return FALSE;
   }
   static char block[16384];
   for (;;) {
      ssize_t n = read(gLog.fd, block, sizeof block);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         Warning("Write error copying data to '%s': %s\n", newName, Msg_ErrString());
         return FALSE;
      }
      if (n == 0) {
         return TRUE;
      }
      if (FileIO_Write(fd, block, (size_t)n, nullptr) != FILEIO_SUCCESS) {
         Warning("Write error copying data to '%s': %s\n", newName, Msg_ErrString());
         return FALSE;
      }
   }
}

/* Whether path still names the file open on fd. */
bool
LogIsOurFile(int fd, const char *path)
{
   // Device and inode together identify a file. lstat keeps a symbolic link at path from counting
   // as the file it points to.
   struct stat a, b;
   return fstat(fd, &a) == 0 && lstat(path, &b) == 0 && a.st_dev == b.st_dev &&
          a.st_ino == b.st_ino;
}

/* Creates name exclusively; an existing file is removed first, never
 * followed.  Programs starting at the same moment race for the name: one
 * that finds the file gone again, or made again, tries anew. */
int
LogCreate(const char *name)
{
   for (int attempt = 0; attempt < 16; attempt++) {
      int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) {
         if (ftruncate(fd, 0) != 0) {
            close(fd);
            return -1;
         }
         return fd;
      }
      // ENOENT from unlink means another program removed the file first, which is as good as
      // removing it here, so the loop goes round again. Any other error ends the attempts, and so
      // do 16 lost races.
      if (errno != EEXIST || (unlink(name) != 0 && errno != ENOENT)) {
         return -1;
      }
   }
   return -1;
}

} // namespace

void
Log_SetHooks(const LogHooks *hooks)
{
   // The struct is copied, so the caller need not keep it; null clears the hooks.
   gLog.hooks = hooks ? *hooks : LogHooks{};
}

void
Log(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   LogVFormat(fmt, args);
   va_end(args);
}

void
Warning(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   LogVFormat(fmt, args);
   va_end(args);
}

void
Log_Write(const char *text)
{
   if (!gLog.logging || gLog.fd < 0) {
      return;
   }
   size_t len = strlen(text);
   // Text that is too long or starts with byte 0x01 is not written; a fixed warning takes its
   // place and comes back through this function.
   if (len > LOG_WRITE_MAX || (unsigned char)text[0] == 0x01) {
      Warning("Suspicious log message\n");
      return;
   }
   ssize_t r;
   if (gLog.atLineStart) {
      char stamp[64];
      time_t now = time(nullptr);
      struct tm tm;
      localtime_r(&now, &tm);
      size_t slen = strftime(stamp, sizeof stamp, "%b %d %T: ", &tm);
      struct iovec iov[2] = {
         {stamp, slen},
         {const_cast<char *>(text), len},
      };
      r = writev(gLog.fd, iov, 2);
   } else {
      r = write(gLog.fd, text, len);
   }
   (void)r; // log writes are not checked
   // A line may be built from several calls: "a" and then "b\n" give one line with one stamp.
   // Newlines inside a text do not add stamps.
   gLog.atLineStart = len > 0 && text[len - 1] == '\n';
}

void
Panic_SetPostMessage(bool post)
{
   gLog.postPanicMessage = post;
}

// Does not return: each path ends in _exit, abort, cleanExit or exit. The text is formatted once
// for all later steps and goes to stderr first, so it shows even when there is no log file.
void
Panic(const char *fmt, ...)
{
   char text[LOG_FORMAT_SIZE];
   va_list args;
   va_start(args, fmt);
   if (vsnprintf(text, sizeof text, fmt, args) < 0) {
      text[0] = '\0';
   }
   va_end(args);
   fprintf(stderr, "Ostrel PANIC: %s", text);

   // When inAIOSlave reports true, a separate counter and a shorter path apply: the text is logged
   // and handed to aioSlavePanic, and _exit ends the process without exit handlers, a message or a
   // VM suspend.
   if (gLog.hooks.inAIOSlave && gLog.hooks.inAIOSlave()) {
      gLog.aioPanicCount++;
      if (gLog.aioPanicCount > 1) {
         if (gLog.aioPanicCount == 2) {
            Log_Write(text);
            Log_Write("AIO panic loop\n");
         }
         fputs("AIO panic loop\n", stderr);
         _exit(1);
      }
      Log_Write(text);
      if (gLog.hooks.aioSlavePanic) {
         gLog.hooks.aioSlavePanic(text);
      }
      _exit(1);
   }

   gLog.panicCount++;
   if (gLog.panicCount > 1) {
      // A panic raised while another is being handled ends here. The second is still logged; from
      // the third on the log is left alone, since logging may be what panics.
      if (gLog.panicCount == 2) {
         Log_Write(text);
         Log_Write("Panic loop\n");
      }
      fputs("Panic loop\n", stderr);
      _exit(1);
   }

   // Log_Write takes the text as it is, so percent signs in it are not read as a format again.
   Log_Write(text);
   struct VM *vm = LogCurrentVM();
   if (vm && gLog.hooks.requestSuspend) {
      gLog.hooks.requestSuspend(vm);
   }
   if (gLog.postPanicMessage) {
      Msg_Post(MSG_ERROR, "msg.log.panic", "%sOstrel PANIC:\n\n%s\n", Msg_Present() ? "\n" : "",
               text);
   }
   // dumpCore may return or be absent; abort then ends the process, so this branch does not reach
   // cleanExit.
   if (gLog.coreDumpOnPanic) {
      if (gLog.hooks.dumpCore) {
         gLog.hooks.dumpCore(vm);
      }
      abort();
   }
   if (gLog.hooks.cleanExit) {
      gLog.hooks.cleanExit();
   }
   // Without a main program to power off, a panic is a failed run.
   exit(1);
}

void
Log_Configure(void)
{
   gLog.logging = Config_GetBool(TRUE, "logging");
   gLog.coreDumpOnPanic = Config_GetBool(FALSE, "coreDumpOnPanic");
   Log_Init();
}

bool
Log_Init(void)
{
   if (gLog.logging && !gLog.initialCreated) {
      // Set before the attempt, so a further Log_Init does not create a second file.
      gLog.initialCreated = TRUE;
      if (!Log_SwitchFile(FALSE, TRUE)) {
         Panic("Unable to create the initial log file !\n");
      }
      Log("Log for Ostrel PID %d\n", (int)getpid());
      Log_InitLevels();
   }
   return TRUE;
}

// Moves the log to the name from Hostinfo_GetLogFileName. A rename is tried first and keeps the
// descriptor; when it fails, for example across file systems, a new file is created, the old text
// is copied in and the old file is removed. If that fails too, the old file stays open and in use.
// On success gLog.fileName takes ownership of name.
bool
Log_SwitchFile(bool useConfig, bool initial)
{
   if (!gLog.logging) {
      return TRUE;
   }
   char *name = Hostinfo_GetLogFileName(useConfig);
   if (name == nullptr) {
      Panic("Unable to get a suitable log file name !\n");
   }
   if (gLog.fd >= 0) {
      if (strcmp(name, gLog.fileName) == 0) {
         free(name);
         return TRUE;
      }
      /* Another program starting under the same first name may have
       * taken that name meanwhile: only our own file is renamed. */
      if (LogIsOurFile(gLog.fd, gLog.fileName) && rename(gLog.fileName, name) == 0) {
         free(gLog.fileName);
         gLog.fileName = name;
         Log("Log file switched to %s.\n", name);
         return TRUE;
      }
   }

   // The old path is checked before anything is created or removed; below, it is unlinked only if
   // it still named this program's log.
   bool oldIsOurs = gLog.fd >= 0 && LogIsOurFile(gLog.fd, gLog.fileName);
   int fd = LogCreate(name);
   if (fd >= 0 && gLog.fd >= 0) {
      if (!LogCopyOld(fd, name)) {
         close(fd);
         unlink(name);
         fd = -1;
      } else {
         // The old descriptor number now refers to the new file. The copy has left the offset at
         // the end, so later text follows the copied text.
         dup2(fd, gLog.fd); // every holder of the log descriptor follows
         close(fd);
         fd = gLog.fd;
         if (oldIsOurs) {
            unlink(gLog.fileName);
         }
         free(gLog.fileName);
         gLog.fileName = nullptr;
      }
   }
   if (fd < 0) {
      if (initial) {
         fprintf(stderr,
                 "Unable to open the log file '%s'. Check your configuration to make "
                 "sure that the path specified for the log file is legal and valid and that "
                 "you have write privileges in this directory.\n",
                 name);
      } else {
         Msg_Post(MSG_ERROR, "msg.log.logFileSwitch",
                  "Unable to open the log file '%s'.\nCheck your configuration to make sure "
                  "that the path\nspecified for the log file is legal and valid\nand that "
                  "you have write privileges in this directory.\n",
                  name);
      }
      free(name);
      return FALSE;
   }
   // Must be read before the assignment below: gLog.fd is still -1 here when this is the first
   // file.
   bool switched = gLog.fd >= 0;
   gLog.fd = fd;
   gLog.fileName = name;
   if (switched) { // the first file is not a switch: it starts with the caller's line
      Log("Log file switched to %s.\n", name);
   }
   return TRUE;
}

void
Log_InitLevels(void)
{
   uint8_t *levels = Log_GetLevels();
   for (int i = 0; i < LOG_LEVEL_MODULES; i++) {
      levels[i] = (uint8_t)Config_GetLong(0, "loglevel.%s", "foobar");
   }
}

bool
Log_PowerOn(struct VM *vm)
{
   // Registered before the logging test, so monitor errors are still handled with logging off;
   // Log_Write then drops their text.
   if (gLog.hooks.registerMonitorCall) {
      gLog.hooks.registerMonitorCall(vm, LOG_MONCALL_NOOP, LogMonitorNoop, nullptr);
      gLog.hooks.registerMonitorCall(vm, LOG_MONCALL_ERROR, LogMonitorError, vm);
      gLog.hooks.registerMonitorCall(vm, LOG_MONCALL_PANICMSG, PanicMsg, vm);
      gLog.hooks.registerMonitorCall(vm, LOG_MONCALL_WARNING, LogMonitorWarning, nullptr);
      gLog.hooks.registerMonitorCall(vm, LOG_MONCALL_LOG, LogMonitorLog, nullptr);
   }
   if (!gLog.logging) {
      return Msg_Hint(TRUE, "hint.nologging", MSG_HINT_OKCANCEL,
                      "You are running Ostrel with logging turned off.  This will greatly "
                      "reduce Ostrel's ability to provide technical support should anything "
                      "go wrong.  Please do this only if absolutely necessary.\n\nPress OK to "
                      "continue, Cancel to abort.\n") != 1;
   }
   Log_Init();
   if (!Log_SwitchFile(TRUE, FALSE)) {
      Warning("Unable to switch of log file.\n");
      return FALSE;
   }
   Log("KYX86: version='%s' build='%s' option=%s\n", "unreleased", LOG_BUILD_NAME, "Release1.1");
   if (gLog.hooks.logUname) {
      gLog.hooks.logUname();
   }
   Config_Dump();
   return TRUE;
}

bool
Log_PowerOnShared(struct VM *vm)
{
   void *block =
      gLog.hooks.sharedAlloc ? gLog.hooks.sharedAlloc(vm, "LogLevels", LOG_LEVEL_MODULES) : nullptr;
   if (block == nullptr) {
      Msg_Post(MSG_ERROR, "msg.log.noSharedAreaMem", "Cannot allocate shared log levels.\n");
      return FALSE;
   }
   // The current levels are copied before levelsPtr moves, so callers of Log_GetLevels find the
   // same values in the shared block.
   memcpy(block, Log_GetLevels(), LOG_LEVEL_MODULES);
   gLog.levelsPtr = static_cast<uint8_t *>(block);
   return TRUE;
}

// Copies the shared levels back and returns to the private array, after which gLog no longer
// refers to the block. A second call copies nothing, because levelsPtr then equals levels.
void
Log_SyncLevels(void)
{
   if (gLog.levelsPtr && gLog.levelsPtr != gLog.levels) {
      memcpy(gLog.levels, gLog.levelsPtr, LOG_LEVEL_MODULES);
   }
   gLog.levelsPtr = gLog.levels;
}

uint8_t *
Log_GetLevels(void)
{
   return gLog.levelsPtr ? gLog.levelsPtr : gLog.levels;
}

// Null until a file has been opened. The string belongs to gLog and is freed when the log moves,
// so a caller must not hold it across Log_SwitchFile.
const char *
Log_GetFileName(void)
{
   return gLog.fileName;
}

bool
Log_IsEnabled(void)
{
   return gLog.logging;
}

void
LogMonitorNoop(void *, void *)
{}

// data is the VM given at registration in Log_PowerOn. The core dump is requested before the
// message is posted, so the file the message mentions is asked for first. Control returns to the
// caller, because the power-off is requested and not carried out here.
void
LogMonitorError(void *data, void *block)
{
   struct VM *vm = static_cast<struct VM *>(data);
   const char *text = LogBlockText(block);
   Log_Write(text);
   Warning("MONITOR ERROR %s\n", text);
   if (gLog.hooks.requestSuspend) {
      gLog.hooks.requestSuspend(vm);
   }
   Log("Coredump with build " LOG_BUILD_NAME "\n");
   if (gLog.hooks.monitorCoreDump) {
      gLog.hooks.monitorCoreDump(vm);
   }
   char *cwd = Hostinfo_Cwd();
   // The advice to raise the logging level is left out when the debug setting is already on.
   const char *advice =
      Config_GetBool(FALSE, "debug")
         ? ""
         : "If the problem is repeatable, please set the logging level\nto `Debug' in the Misc "
           "panel.  Then reproduce the incident\nand file it according to instructions.\n\n";
   Msg_Post(MSG_ERROR, "msg.log.monpanic",
            "*** Ostrel internal monitor error ***\n\n%s\nPlease report this problem via the "
            "``File an Incident'' link\nat " LOG_SUPPORT_URL ".\n\nPlease make sure you attach "
            "the log file (%s)\nand the core file (ostrel-core)\nfrom the current directory "
            "(%s).\n\n%sWe appreciate your feedback        -- the Ostrel team\n",
            text, gLog.fileName ? gLog.fileName : "", cwd ? cwd : "", advice);
   free(cwd);
   if (gLog.hooks.requestPowerOff) {
      gLog.hooks.requestPowerOff(vm);
   }
}

void
LogMonitorWarning(void *, void *block)
{
   // The text is passed as an argument and not as the format, so percent signs from the monitor
   // are not interpreted.
   Warning("%s", LogBlockText(block));
}

void
LogMonitorLog(void *, void *block)
{
   Log("%s", LogBlockText(block));
}

// Here the block's text is a message id and not a sentence. "panic.4428" and "panic.4455" select
// their own advice, and any other id is shown inside the general report. The suspend and core dump
// come before the message and the power-off request last, as in LogMonitorError.
void
PanicMsg(void *data, void *block)
{
   struct VM *vm = static_cast<struct VM *>(data);
   const char *id = LogBlockText(block);
   Log("PanicMsg: '%s' \n", id);
   if (gLog.hooks.requestSuspend) {
      gLog.hooks.requestSuspend(vm);
   }
   Log("Coredump with build " LOG_BUILD_NAME "\n");
   if (gLog.hooks.monitorCoreDump) {
      gLog.hooks.monitorCoreDump(vm);
   }
   if (strcmp(id, "panic.4428") == 0) {
      Msg_Post(MSG_ERROR, "panic.4428",
               "*** Ostrel internal monitor error (bug 4428)***\n\n\nThis bug is generally due "
               "to Ostrel's incomplete implementation\nof certain advanced power management "
               "features and occurs\nwith Windows2000 guest operating systems.\n\nFor a "
               "workaround to this problem, please visit\n" LOG_SUPPORT_URL "apm-win2000");
   } else if (strcmp(id, "panic.4455") == 0) {
      Msg_Post(MSG_ERROR, "panic.4455",
               "*** Ostrel internal monitor error (bug 4455)***\n\n\nThis bug is generally due "
               "to Ostrel's incomplete implementation\nof certain advanced power management "
               "features and occurs\nwith Windows2000 guest operating systems.\n\nFor a "
               "workaround to this problem, please visit\n" LOG_SUPPORT_URL "acpi-win2000");
   } else {
      char *cwd = Hostinfo_Cwd();
      Msg_Post(MSG_ERROR, "msg.panicmsg",
               "*** Ostrel internal monitor error ***\n\n(%s)\nPlease report this problem via "
               "the ``File an Incident'' link\nat " LOG_SUPPORT_URL ".\n\nPlease make sure you "
               "attach the log file (%s)\nand the core file (ostrel-core)\nfrom the current "
               "directory (%s).\n\n\nWe appreciate your feedback        -- the Ostrel team\n",
               id, gLog.fileName ? gLog.fileName : "", cwd ? cwd : "");
      free(cwd);
   }
   if (gLog.hooks.requestPowerOff) {
      gLog.hooks.requestPowerOff(vm);
   }
}

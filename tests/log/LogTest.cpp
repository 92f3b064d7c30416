/*
 * Runs each log scenario in a child process, because the logger, the configuration and the hooks
 * are process-wide state that must not leak into the next test. The fixture points TMPDIR at a
 * scratch directory first; the child then sets up the log, acts on it, reads the file back and
 * leaves through _exit. Only the exit code returns to the parent, so the conditions are gathered
 * in a single bool, with 0 for success except where the outcome itself is coded as 10 or 11.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "core/log/Log.h"
#include "lib/config/Config.h"
#include "lib/msg/Msg.h"
#include "lib/msg/Util.h"
#include "DictTestUtil.h"
#include "TestEnv.h"

namespace {

/* Each test starts its own log in a scratch temporary directory (in a child). */
class LogFile : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      // The child inherits this variable, so it has to be set before EXPECT_EXIT forks.
      setenv("TMPDIR", store_.dir.Path().c_str(), 1);
   }
   void
   TearDown() override
   {
      unsetenv("TMPDIR");
   }
   // The children leave through _exit, which runs no destructors, so this object is torn down only
   // in the parent.
   IsolatedStore store_;
};

// Text after the last newline still counts as a line: "a\nb" gives two lines and "a\n" one. An
// empty file gives none, so callers may use back() only when something was logged.
std::vector<std::string>
Lines(const std::string &path)
{
   std::vector<std::string> lines;
   std::string text = ReadFile(path), line;
   for (char c : text) {
      if (c == '\n') {
         lines.push_back(line);
         line.clear();
      } else {
         line += c;
      }
   }
   if (!line.empty()) {
      lines.push_back(line);
   }
   return lines;
}

/* The line without its "%b %d %T: " stamp ("Dec 21 15:41:58: "). */
std::string
Unstamped(const std::string &line)
{
   static const char kShape[] = "Aaa 99 99:99:99: "; // A upper, a lower, 9 digit (or blank)
   // sizeof counts the terminating NUL, so the stamp is 17 characters long. A shorter line fails
   // here, before the loop could index past its end.
   bool ok = line.size() >= sizeof kShape - 1;
   for (size_t i = 0; ok && i < sizeof kShape - 1; i++) {
      char c = line[i], k = kShape[i];
      // Index 4 is the first digit of the day, which may be blank for days 1 to 9.
      ok = k == 'A'   ? isupper((unsigned char)c)
           : k == 'a' ? islower((unsigned char)c)
           : k == '9' ? (isdigit((unsigned char)c) || (i == 4 && c == ' '))
                      : c == k;
   }
   // The prefix keeps an unstamped line from ever equalling an expected text, so callers need no
   // separate check.
   return ok ? line.substr(sizeof kShape - 1) : "<no stamp> " + line;
}

TEST_F(LogFile, EveryLineBeginsWithOneTimeStamp)
{
   // Log and Warning build one line between them, so the stamp must appear once, before "part
   // one", and not again before "part two". The empty write adds no line. With the header that
   // makes three lines, and an exit code of 2 tells a wrong file name from wrong contents.
   EXPECT_EXIT(
      {
         Log_Init();
         const char *name = Log_GetFileName();
         if (name == nullptr ||
             strncmp(name, store_.dir.Path().c_str(), store_.dir.Path().size())) {
            _exit(2);
         }
         Log("part one, ");
         Warning("part %s\n", "two");
         Log_Write("");
         Log_Write("third\n");
         std::vector<std::string> lines = Lines(name);
         bool ok = lines.size() == 3 &&
                   Unstamped(lines[0]) == "Log for Ostrel PID " + std::to_string(getpid()) &&
                   Unstamped(lines[1]) == "part one, part two" && Unstamped(lines[2]) == "third";
         struct stat st;
         ok = ok && stat(name, &st) == 0 && (st.st_mode & 0777) == 0644;
         _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LogFile, SuspiciousTextsAreReplaced)
{
   // Both a text of 5000 characters and one that starts with a control byte are replaced whole.
   // The long one has no newline of its own, yet the next message starts a new line, so the
   // replacement must bring one.
   EXPECT_EXIT(
      {
         Log_Init();
         std::string big(5000, 'x');
         Log_Write(big.c_str());
         Log_Write("\001binary\n");
         std::vector<std::string> lines = Lines(Log_GetFileName());
         bool ok = lines.size() == 3 && Unstamped(lines[1]) == "Suspicious log message" &&
                   Unstamped(lines[2]) == "Suspicious log message";
         _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

/* Moves the log to target and checks that it carries the old content. */
void
CheckSwitchTo(const std::string &target)
{
   // This function always ends the process, so it may be called only inside EXPECT_EXIT.
   Log_Init();
   // The name is copied because the switch changes what Log_GetFileName returns.
   std::string old = Log_GetFileName();
   Log("before the move\n");
   Config_SetString(target.c_str(), "log.filename");
   if (!Log_SwitchFile(TRUE, FALSE)) {
      _exit(2);
   }
   Log("after the move\n");
   std::vector<std::string> lines = Lines(target);
   // The test accounts for three lines: the header and the two messages. Asking for at least four
   // means that the switch must log something itself. The header in first place shows that the old
   // content came along.
   bool ok = !File_Exists(old.c_str()) && Log_GetFileName() == target && lines.size() >= 4 &&
             Unstamped(lines[0]).rfind("Log for Ostrel PID", 0) == 0 &&
             Unstamped(lines.back()) == "after the move";
   _exit(ok ? 0 : 1);
}

TEST_F(LogFile, SwitchingRenamesWithinAFileSystem)
{
   std::string target = store_.dir.File("moved.log");
   EXPECT_EXIT(CheckSwitchTo(target), ::testing::ExitedWithCode(0), "");
}

TEST_F(LogFile, SwitchingToAnotherFileSystemCopies)
{
   struct stat a, b;
   // A rename works only within one file system, so the copying path is reached only if the device
   // numbers differ. Otherwise this would merely repeat the test above.
   if (stat("/dev/shm", &b) != 0 || stat(store_.dir.Path().c_str(), &a) != 0 ||
       a.st_dev == b.st_dev || access("/dev/shm", W_OK) != 0) {
      GTEST_SKIP() << "no second writable file system";
   }
   // The process id keeps test runs at the same time from sharing a file.
   std::string target = "/dev/shm/ostrel-logtest." + std::to_string(getpid());
   EXPECT_EXIT(CheckSwitchTo(target), ::testing::ExitedWithCode(0), "");
   // The target lies outside the scratch directory, so it has to be removed here.
   unlink(target.c_str());
}

TEST_F(LogFile, AFailedSwitchKeepsTheOldFile)
{
   // The target's directory does not exist, so the new file cannot be made. The failure must be
   // posted exactly once, and both the name and later writes must stay with the old file.
   EXPECT_EXIT(
      {
         PostCapture posts;
         Log_Init();
         std::string old = Log_GetFileName();
         Config_SetString(store_.dir.File("no/such/dir/x.log").c_str(), "log.filename");
         bool ok = !Log_SwitchFile(TRUE, FALSE) && posts.keys.size() == 1 &&
                   posts.keys[0] == "msg.log.logFileSwitch" && Log_GetFileName() == old;
         Log("still here\n");
         ok = ok && Unstamped(Lines(old).back()) == "still here";
         _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LogFile, ANewLogNeverFollowsALinkPlantedUnderItsName)
{
   std::string victim = store_.dir.File("victim");
   store_.dir.Write("victim", "keep\n");
   std::string target = store_.dir.File("planted.log");
   ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
   // The link's name must end up as a regular file. The check uses lstat because stat would follow
   // the link and report the victim, which is a regular file too.
   EXPECT_EXIT(
      {
         Log_Init();
         Config_SetString(target.c_str(), "log.filename");
         unlink(Log_GetFileName()); // the rename fails: the new file is created
         bool ok = Log_SwitchFile(TRUE, FALSE) && ReadFile(victim) == "keep\n";
         struct stat st;
         ok = ok && lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
         _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
   // Checked again once the child has ended, so that anything written on its way out is caught
   // too.
   EXPECT_EQ(ReadFile(victim), "keep\n");
}

uint8_t gShared[LOG_LEVEL_MODULES];

void *
SharedAlloc(struct VM *, const char *name, uint32_t size)
{
   // A request with another name or size gets null, which makes the power-on fail instead of
   // passing unnoticed.
   return strcmp(name, "LogLevels") == 0 && size == LOG_LEVEL_MODULES ? gShared : nullptr;
}

void
LevelsBody()
{
   // This one key sets the level of the first and the last module alike.
   Config_SetLong(3, "loglevel.foobar");
   Log_InitLevels();
   uint8_t *levels = Log_GetLevels();
   bool ok = levels[0] == 3 && levels[LOG_LEVEL_MODULES - 1] == 3;
   uint8_t *shared = gShared;
   LogHooks hooks = {};
   hooks.sharedAlloc = SharedAlloc;
   Log_SetHooks(&hooks);
   // Moving to the block must carry the levels over: entry 50 reads 3 although the block started
   // as zeros.
   ok = ok && Log_PowerOnShared(nullptr) && Log_GetLevels() == shared && shared[50] == 3;
   shared[7] = 9;
   Log_SyncLevels();
   // Syncing goes the other way: the 9 written to the block is found in the private array, and the
   // pointer has left the block.
   ok = ok && Log_GetLevels() != shared && Log_GetLevels()[7] == 9;
   Log_SetHooks(nullptr);
   PostCapture posts;
   // With the hooks gone no block can be had, so the power-on fails with a single message.
   ok = ok && !Log_PowerOnShared(nullptr) && posts.keys.size() == 1 &&
        posts.keys[0] == "msg.log.noSharedAreaMem";
   _exit(ok ? 0 : 1);
}

TEST_F(LogFile, LevelsComeFromTheConfigurationAndMoveToTheSharedBlock)
{
   EXPECT_EXIT(LevelsBody(), ::testing::ExitedWithCode(0), "");
}

std::vector<int> gRegistered;

bool
RegisterCall(struct VM *, int call, LogMonitorCallFn, void *)
{
   // The order of the calls is kept because the test compares the whole list, not just its
   // members.
   gRegistered.push_back(call);
   return TRUE;
}

void
PowerOnBody(const std::string &dir)
{
   LogHooks hooks = {};
   hooks.registerMonitorCall = RegisterCall;
   Log_SetHooks(&hooks);
   std::string target = dir + "/vm.log";
   Config_SetString(target.c_str(), "log.filename");
   // The expected numbers are not ascending, so sorting the registrations would fail here. Reading
   // the target afterwards shows that the version line and the settings dump went to the moved
   // log.
   bool ok = Log_PowerOn(nullptr) && gRegistered == std::vector<int>{304, 305, 354, 306, 307};
   std::string text = ReadFile(target);
   ok = ok &&
        text.find("KYX86: version='unreleased' build='$Name: build-476 $' "
                  "option=Release1.1") != std::string::npos &&
        text.find("DICT --- COMMAND LINE") != std::string::npos;
   _exit(ok ? 0 : 1);
}

TEST_F(LogFile, PowerOnRegistersMonitorCallsAndMovesTheLog)
{
   EXPECT_EXIT(PowerOnBody(store_.dir.Path()), ::testing::ExitedWithCode(0), "");
}

TEST_F(LogFile, LoggingOffAsksWhetherToGoOn)
{
   for (int answer : {0, 1}) {
      int expected = answer == 0 ? 10 : 11; // OK goes on, Cancel fails the power-on
      // Codes 10 and 11 carry the result of the power-on, which leaves 1 free for a failed check.
      // The child drops the loaded configuration before Log_Configure, so that the file just
      // written takes effect.
      EXPECT_EXIT(
         {
            PostCapture posts;
            posts.answer = answer;
            store_.dir.Write("etc-config", "logging = FALSE\n");
            Config_Exit();
            Log_Configure();
            bool powered = Log_PowerOn(nullptr);
            bool ok = !Log_IsEnabled() && Log_GetFileName() == nullptr &&
                      posts.hints == std::vector<std::string>{"hint.nologging"};
            _exit(ok ? (powered ? 10 : 11) : 1);
         },
         ::testing::ExitedWithCode(expected), "");
   }
}

} // namespace

namespace {

TEST_F(LogFile, BacktraceGoesToTheLog)
{
   EXPECT_EXIT(
      {
         Log_Init();
         Util_Backtrace(42);
         std::string text = ReadFile(Log_GetFileName());
         bool ok = text.find("Backtrace for bugNr=42\n") != std::string::npos &&
                   text.find("Backtrace[0]  0x") != std::string::npos;
         _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace

namespace {

void
MessagesBody(const std::string &dir)
{
   Log_Init();
   PostCapture posts;
   // The answer reappears in the log as r=1, which ties the logged result to the button chosen.
   posts.answer = 1;
   Msg_Post(MSG_WARNING, "msg.test.logged", "careful %d\n", 9);
   Msg_Question(Msg_YesNoButtons, "msg.test.asked", "sure?");
   Msg_Hint(TRUE, "hint.test.shown", MSG_HINT_OK, "look");
   Config_SetBool(TRUE, "hints.hideAll");
   Msg_Hint(TRUE, "hint.test.hidden", MSG_HINT_OK, "never");
   std::string text = ReadFile(Log_GetFileName());
   // The leading colon and space are the end of the stamp, so each entry must start its own line.
   // The hidden hint is still logged, as not shown, but must not reach the callbacks.
   bool ok = text.find(": Msg_Post Warning: msg.test.logged\ncareful 9\n") != std::string::npos &&
             text.find(": Msg_Question: msg.test.asked r=1\n") != std::string::npos &&
             text.find(": Msg_Hint hint.test.shown (shown)\n") != std::string::npos &&
             text.find(": Msg_Hint hint.test.hidden (not shown)\n") != std::string::npos &&
             posts.hints == std::vector<std::string>{"hint.test.shown"};
   (void)dir;
   _exit(ok ? 0 : 1);
}

TEST_F(LogFile, MessagesQuestionsAndHintsAreLogged)
{
   EXPECT_EXIT(MessagesBody(store_.dir.Path()), ::testing::ExitedWithCode(0), "");
}

} // namespace

namespace {

void
DumpBody()
{
   Log_Init();
   Config_SetFromString("cmd.key=on");
   Config_SetString("text", "cfg.s");
   Config_SetBool(TRUE, "cfg.b");
   Config_SetLong(-3, "cfg.l");
   Config_Get(nullptr, DICT_LONG, FALSE, "cfg.defaulted"); // defaults are not dumped
   Config_Dump();
   std::string text = ReadFile(Log_GetFileName());
   const char *order[] = {
      "DICT --- COMMAND LINE\n",
      "cmd.key = on\n",
      "DICT --- CONFIGURATION\n",
      "cfg.s = text\n",
      "cfg.b = TRUE\n",
      "cfg.l = -3\n",
      "DICT --- USER DEFAULTS\n",
      "DICT --- USER PREFERENCES\n",
      "DICT --- HOST DEFAULTS\n",
      "DICT --- SITE DEFAULTS\n",
      "DICT --- GLOBAL SETTINGS\n",
   };
   size_t pos = 0;
   bool ok = true;
   for (const char *piece : order) {
      // The search resumes where the last piece was found, so a piece that stands too early counts
      // as missing. After a miss pos stays put and ok is already false.
      size_t at = text.find(piece, pos);
      ok = ok && at != std::string::npos;
      pos = at == std::string::npos ? pos : at;
   }
   // The pieces above match anywhere in a line; this check also fixes the prefix and the padding
   // before the name.
   ok = ok && text.find("cfg.defaulted") == std::string::npos &&
        text.find("DICT                     cfg.s = text\n") != std::string::npos;
   _exit(ok ? 0 : 1);
}

TEST_F(LogFile, DumpsListEveryLevelInItsOrder)
{
   EXPECT_EXIT(DumpBody(), ::testing::ExitedWithCode(0), "");
}

} // namespace

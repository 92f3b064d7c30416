/*
 * Gives host tests a private environment and records the messages the code under test sends. SetUp
 * points HOME and TMPDIR at a new directory, resets the configuration and installs hooks that
 * store what they get in the static lists of HostCapture. Hints and questions are answered from
 * hintAnswer and questionAnswer, which Reset sets to 0, so a test sets them after SetUp.
 */
#include "HostTestSupport.h"

#include <cstdlib>

#include "core/host/KymonStandIn.h"
#include "lib/config/Config.h"

std::vector<CapturedPost> HostCapture::posts;
std::vector<std::string> HostCapture::hints;
std::vector<std::string> HostCapture::questions;
int HostCapture::hintAnswer;
int HostCapture::questionAnswer;

namespace {

int
Post(MsgSeverity severity, const char *key, const char *text)
{
   // A std::string must not be built from a null pointer, so null becomes empty text.
   HostCapture::posts.push_back({severity, key ? key : "", text ? text : ""});
   return 0;
}

char *
FileName(const char *)
{
   return nullptr;
}

int
Question(const MsgButtonList *, const char *text)
{
   HostCapture::questions.push_back(text);
   return HostCapture::questionAnswer;
}

int
Progress(const char *, int, bool)
{
   return 0;
}

int
Hint(const char *key, const char *, int)
{
   HostCapture::hints.push_back(key);
   return HostCapture::hintAnswer;
}

const MsgCallbacks captureHooks = {Post, FileName, Question, Progress, Hint};

} // namespace

void
HostCapture::Reset()
{
   posts.clear();
   hints.clear();
   questions.clear();
   hintAnswer = 0;
   questionAnswer = 0;
}

void
HostCapture::Install()
{
   Msg_SetCallbacks(&captureHooks);
}

void
HostTest::SetUp()
{
   // mkdtemp writes the final name over the X characters, so this has to be a writable array.
   char tmpl[] = "/tmp/ostrel-host-test-XXXXXX";
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   dir_ = tmpl;
   const char *home = getenv("HOME");
   hadHome_ = home != nullptr;
   // Copied before setenv, which may invalidate the pointer from getenv. The separate flag tells
   // an unset variable from an empty one.
   oldHome_ = home ? home : "";
   const char *tmp = getenv("TMPDIR");
   hadTmp_ = tmp != nullptr;
   oldTmp_ = tmp ? tmp : "";
   setenv("HOME", dir_.c_str(), 1);
   setenv("TMPDIR", dir_.c_str(), 1);
   Config_Exit();
   Config_SetHostDefaultsFile((dir_ + "/no-host-config").c_str());
   KymonStandIn_SetStatsPath((dir_ + "/kymon-stats").c_str());
   HostCapture::Reset();
   HostCapture::Install();
   Msg_Reset();
}

void
HostTest::TearDown()
{
   Msg_Reset();
   KymonStandIn_SetStatsPath(nullptr);
   Config_Exit();
   Config_SetHostDefaultsFile(nullptr);
   if (hadHome_) {
      setenv("HOME", oldHome_.c_str(), 1);
   } else {
      unsetenv("HOME");
   }
   if (hadTmp_) {
      setenv("TMPDIR", oldTmp_.c_str(), 1);
   } else {
      unsetenv("TMPDIR");
   }
   std::string cmd = "rm -rf '" + dir_ + "'";
   if (system(cmd.c_str()) != 0) {
      ADD_FAILURE() << "cannot remove " << dir_;
   }
}

// Problems that end a run come back to the caller as TAV_END with their
// message reported, and the process goes on: the start-up's option checks
// and a reading pass that meets a malformed name pattern, driven in-process
// through the same entry points the program's driver calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "create.h"
#include "devtab.h"
#include "modes.h"
#include "msg.h"
#include "options.h"
#include "readar.h"
#include "readopts.h"
#include "run.h"
#include "select.h"
#include "translate.h"
#include "tty.h"
#include "volume.h"

namespace {

class RunStatus : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      char tmpl[] = "/tmp/tav_status_testXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir = tmpl;
      ASSERT_EQ(getcwd(oldCwd, sizeof oldCwd), oldCwd);
      ASSERT_EQ(chdir(dir.c_str()), 0);
      ASSERT_EQ(mkdir("src", 0755), 0);
      int fd = open("src/a.c", O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, "data\n", 5), 5);
      close(fd);
      // The device table of the command-line tests; no execution log.
      setenv("TAVTAB", "- bufsize=20k size=0 noautoscan\n", 1);
      setenv("TAVEXECLOG", "", 1);
      Reset();
   }
   void
   TearDown() override
   {
      Reset();
      run.err = stderr;
      run.list = stdout;
      EXPECT_EQ(chdir(oldCwd), 0);
      std::string rm = "rm -rf '" + dir + "'";
      EXPECT_EQ(system(rm.c_str()), 0);
      unsetenv("TAVTAB");
      unsetenv("TAVEXECLOG");
   }
   // Forgets what the last run set up, as a new process would.
   static void
   Reset()
   {
      run = TavRun();
      msg_reset_for_tests();
      tree_free();
      sel_clear_patterns();
      trans_clear();
      rd_reset_run_state();
      match_reset();
      g_ropt = ReadOpts();
      reset_params();
   }
   static TavStatus
   Setup(std::vector<const char *> args)
   {
      std::vector<char *> argv;
      for (const char *a : args)
         argv.push_back(const_cast<char *>(a));
      argv.push_back(nullptr);
      return setup_run(static_cast<int>(args.size()), argv.data());
   }

   std::string dir;
   char oldCwd[4096] = {};
};

TEST_F(RunStatus, OptionErrorsReturnToTheCaller)
{
   const struct {
      std::vector<const char *> args;
      int msg; // 0: the usage text alone
   } cases[] = {
      {{"tav", "-ct", "-f", "a.tav", "src"}, 170},
      {{"tav", "-x", "-u", "abcz", "-f", "a.tav"}, 224},
      {{"tav", "-c", "-U", "1x", "-f", "a.tav", "src"}, 239},
      {{"tav", "-c", "-Q", "TZ", "-f", "a.tav", "src"}, 238},
      {{"tav", "-c", "-T", "", "-f", "a.tav", "src"}, 169},
      {{"tav", "-c", "-s", "2k", "-b", "4k", "-f", "a.tav", "src"}, 7},
      {{"tav", "-f", "a.tav", "src"}, 1},
      {{"tav", "-c", "-f", "-rf", "src"}, 197},
      {{"tav", "-c", "-K", "-f", "a.tav", "src"}, 0},
      {{"tav"}, 0},
   };
   for (const auto &c : cases) {
      Reset();
      std::string shown;
      for (const char *a : c.args)
         shown += std::string(a) + " ";
      EXPECT_EQ(Setup(c.args), TAV_END) << shown;
      EXPECT_GE(msg_errors(), 1) << shown;
      if (c.msg != 0) {
         EXPECT_EQ(msg_count(c.msg), 1) << shown;
      }
      EXPECT_NE(access("a.tav", F_OK), 0) << shown << ": nothing was written";
   }
   Reset();
   EXPECT_EQ(Setup({"tav", "-c", "-f", "a.tav", "src"}), TAV_GO);
   EXPECT_EQ(msg_errors(), 0);
}

TEST_F(RunStatus, MalformedNamePatternEndsTheReadingPass)
{
   ASSERT_EQ(Setup({"tav", "-c", "-f", "a.tav", "src"}), TAV_GO);
   ASSERT_EQ(create_archive(), TAV_GO);
   ASSERT_EQ(msg_errors(), 0);

   Reset();
   ASSERT_EQ(Setup({"tav", "-t", "-f", "a.tav", "src/[abc"}), TAV_GO);
   EXPECT_EQ(table_of_contents(), TAV_END);
   EXPECT_EQ(msg_count(55), 1) << "the bad pattern is reported once";
   ar_close(); // left open for the caller, which goes on here

   // The same archive with a sound pattern is read to its end.
   Reset();
   ASSERT_EQ(Setup({"tav", "-t", "-f", "a.tav", "src/[ab]*"}), TAV_GO);
   EXPECT_EQ(table_of_contents(), TAV_GO);
   EXPECT_TRUE(read_archive_reached_end());
   EXPECT_EQ(msg_errors(), 0);
}

TEST_F(RunStatus, QuestionsWithoutAnAnswerReturnTheEnd)
{
   // In batch mode nobody answers: each question reports that and hands
   // the end back instead of taking a default.
   run.o_batch = true;
   EXPECT_EQ(tty_question("(Q)uit  (C)ontinue", 'C', "QqCc"), TTY_END);
   EXPECT_EQ(msg_count(70), 1);
   // The device-name check asks about an unusual name: no answer ends
   // the run, which the caller learns through quit.
   bool quit = false;
   EXPECT_FALSE(nameconfirm("odd\tname", true, &quit));
   EXPECT_TRUE(quit);
   EXPECT_EQ(msg_count(70), 2);
   quit = false;
   EXPECT_FALSE(nameconfirm("-rf", true, &quit));
   EXPECT_FALSE(quit) << "a name like an option is refused without a question";
   EXPECT_EQ(msg_count(70), 2);
}

} // namespace

// Numbered messages: table contents, prefixes, errno suffixes, repeat
// folding and the execution log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "msg.h"
#include "run.h"

namespace {

// Checks the message table and what report_msg sends to the output stream, the execution log and
// the counters. Capture points run.err and run.list at one temporary file and the log at another,
// and clears the message state on entry and exit, so counts start from zero in each test. Out and
// Log reopen their files by name, which leaves the writing position alone; Out flushes first
// because the stream is buffered. The destructor restores the run pointers before closing the
// stream they referred to.
struct Capture {
   char path[64] = "/tmp/tav_msg_testXXXXXX";
   char logpath[64] = "/tmp/tav_log_testXXXXXX";
   FILE *f = nullptr;
   Capture()
   {
      int fd = mkstemp(path);
      f = fdopen(fd, "w+");
      close(mkstemp(logpath));
      run.err = f;
      run.list = f;
      run.progname = "tav";
      msg_reset_for_tests();
      msg_set_limits(0, 0);
      msg_set_execlog(logpath);
   }
   ~Capture()
   {
      run.err = stderr;
      run.list = stdout;
      msg_set_execlog(nullptr);
      fclose(f);
      unlink(path);
      unlink(logpath);
      msg_reset_for_tests();
   }
   std::string
   Out()
   {
      fflush(f);
      std::ifstream in(path);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
   }
   std::string
   Log()
   {
      std::ifstream in(logpath);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
   }
};

TEST(MsgTable, NumbersKindsAndGaps)
{
   std::set<int> seen;
   int records = 0;
   // A record with number 0 ends the table.
   for (const MessageDesc *d = MessageTable; d->number; d++) {
      EXPECT_TRUE(seen.insert(d->number).second) << "duplicate " << d->number;
      EXPECT_GE(d->kind, MK_E);
      EXPECT_LE(d->kind, MK_L);
      EXPECT_NE(d->text, nullptr);
      records++;
   }
   for (int gap : {64, 111, 168})
      EXPECT_FALSE(seen.count(gap)) << gap;
   EXPECT_EQ(msg_find(171)->kind, MK_I) << "the set-uid notice is informational";
   EXPECT_EQ(msg_find(116)->flags & MF_PREFIX, 0);
   EXPECT_EQ(msg_find(16)->flags, MF_ERRNO | MF_PREFIX);
   // An unknown number yields a record numbered 0 rather than a null pointer.
   EXPECT_EQ(msg_find(999)->number, 0);
}

TEST(MsgReport, PrefixErrnoAndRouting)
{
   Capture c;
   // Message 16 adds the errno text only when errno is not 0, so it is set before each of the two
   // reports.
   errno = 0;
   report_msg(16, "f");
   errno = ENOENT;
   report_msg(16, "g");
   report_msg(116, "plain listing");
   report_msg(19, "h");
   std::string out = c.Out();
   EXPECT_NE(out.find("tav: [E016] \"f\": can't open\n"), std::string::npos) << out;
   EXPECT_NE(out.find("tav: [E016] \"g\": can't open: errno = 2, No such file or directory\n"),
             std::string::npos);
   // The newline directly before the text shows that no program prefix was printed.
   EXPECT_NE(out.find("\nplain listing\n"), std::string::npos);
   EXPECT_EQ(msg_errors(), 2);
   EXPECT_EQ(msg_warnings(), 1);
   std::string log = c.Log();
   EXPECT_NE(log.find("|[E016] \"f\": can't open\n"), std::string::npos) << log;
   EXPECT_EQ(log.find("plain listing"), std::string::npos) << "information is not logged";
}

TEST(MsgReport, UnknownNumberIsLoggedAndCountedOnly)
{
   Capture c;
   // 64 is one of the gaps in the table. The report stays off the output but counts as an error.
   report_msg(64);
   EXPECT_EQ(c.Out(), "");
   EXPECT_EQ(msg_errors(), 1);
   EXPECT_NE(c.Log().find("[E999] unknown internal error 64!!!"), std::string::npos);
}

TEST(MsgReport, TenRepeatsLogEightLinesAndAFold)
{
   Capture c;
   for (int i = 0; i < 10; i++)
      report_msg(19, "same");
   // A different message ends the run of repeats. Of the ten, eight were logged and two folded,
   // and the fold line carries [W019] too, which makes nine matches.
   report_msg(20, "other");
   std::string log = c.Log();
   size_t count = 0;
   for (size_t p = 0; (p = log.find("[W019]", p)) != std::string::npos; p++)
      count++;
   EXPECT_EQ(count, 9u) << log; // eight lines and the fold line
   EXPECT_NE(log.find("[W019] PREVIOUS MESSAGE REPEATED 2 MORE TIMES"), std::string::npos);
   EXPECT_NE(log.find("[W020]"), std::string::npos);
}

TEST(MsgReport, NothingAfterFinishMessage)
{
   Capture c;
   // Once this message is out, later reports are dropped until the state is reset, which Capture
   // does on leaving.
   report_msg(165, 0, 0, 0);
   report_msg(16, "late");
   EXPECT_EQ(c.Out().find("late"), std::string::npos);
   EXPECT_TRUE(msg_stopped());
}

TEST(MsgListing, LineBufferEmitsOneListingLine)
{
   Capture c;
   lst_append("%s", "a");
   lst_append(" %d", 5);
   // Emitting adds the newline and empties the buffer for the next line.
   lst_emit();
   EXPECT_EQ(c.Out(), "a 5\n");
   EXPECT_STREQ(lst_text(), "");
}

} // namespace

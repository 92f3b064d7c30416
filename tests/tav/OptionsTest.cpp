// Options handed from the command line to the reading side.
#include <gtest/gtest.h>

#include "options.h"
#include "readopts.h"
#include "run.h"

namespace {

// Sets run.o_u to one letter at a time, calls share_options and checks that exactly the matching
// ReadOpts flag comes on. Both r and f lead to uReg.
TEST(ShareOptions, UnconditionalLetters)
{
   struct Case {
      const char *letters;
      bool ReadOpts::*flag;
   } cases[] = {
      {"r", &ReadOpts::uReg},  {"f", &ReadOpts::uReg}, {"b", &ReadOpts::uBlock},
      {"c", &ReadOpts::uChar}, {"d", &ReadOpts::uDir}, {"l", &ReadOpts::uLink},
      {"p", &ReadOpts::uFifo}, {"a", &ReadOpts::uAll}, {"q", &ReadOpts::uAsk},
   };
   bool ReadOpts::*all[] = {&ReadOpts::uReg,  &ReadOpts::uBlock, &ReadOpts::uChar, &ReadOpts::uDir,
                            &ReadOpts::uLink, &ReadOpts::uFifo,  &ReadOpts::uAll,  &ReadOpts::uAsk};
   TavRun saved = run;
   for (const auto &c : cases) {
      run.o_u = c.letters;
      run.o_u_given = true;
      // Fresh options for each letter, or flags from earlier rounds would still be set.
      g_ropt = ReadOpts();
      share_options();
      for (auto f : all)
         EXPECT_EQ(g_ropt.*f, f == c.flag) << "-u " << c.letters;
   }
   // Both structures are global, so they are put back for other tests.
   run = saved;
   g_ropt = ReadOpts();
}

} // namespace

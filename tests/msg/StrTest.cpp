/*
 * Checks that the bounded string functions either produce the full text or end the process, and
 * never cut it short. Overflow cases use death tests, which run the call in a child process so
 * that the test program itself goes on.
 */
#include <gtest/gtest.h>
#include <cstring>
#include "lib/msg/Str.h"

namespace {

struct FitCase {
   const char *text;
   size_t size;
   bool fits;
};

class StrSprintfFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(StrSprintfFit, StopsOnlyWhenTheTextAndNulDoNotFit)
{
   const FitCase &c = GetParam();
   char buf[64];
   if (c.fits) {
      EXPECT_EQ(Str_Sprintf(buf, c.size, "%s", c.text), (int)strlen(c.text));
      EXPECT_STREQ(buf, c.text);
   } else {
      EXPECT_DEATH(Str_Sprintf(buf, c.size, "%s", c.text), "F\\(586\\):[0-9]+ buf ovflow 0x");
   }
}

// Values on both sides of the limit: 7 characters and the NUL fill 8 bytes, 8 characters need 9.
INSTANTIATE_TEST_SUITE_P(Sizes, StrSprintfFit,
                         ::testing::Values(FitCase{"1234567", 8, true},
                                           FitCase{"12345678", 8, false}, FitCase{"", 1, true},
                                           FitCase{"a", 1, false}));

TEST(StrStrcpy, CopiesOrStops)
{
   char buf[8];
   EXPECT_EQ(Str_Strcpy(buf, "1234567", sizeof buf), buf);
   EXPECT_STREQ(buf, "1234567");
   EXPECT_DEATH(Str_Strcpy(buf, "12345678", sizeof buf), "buf ovflow");
}

TEST(StrStrcat, AppendsWithinTheWholeBuffer)
{
   char buf[8] = "abcd";
   EXPECT_STREQ(Str_Strcat(buf, "efg", 8), "abcdefg");
   char small[8] = "abcd";
   // The given size counts, not the array's: 4 + 3 + 1 bytes exceed 7.
   EXPECT_DEATH(Str_Strcat(small, "efg", 7), "buf ovflow");
   // Without a NUL inside the buffer, even appending nothing must stop.
   char unterminated[4] = {'a', 'b', 'c', 'd'};
   EXPECT_DEATH(Str_Strcat(unterminated, "", sizeof unterminated), "buf ovflow");
}

} // namespace

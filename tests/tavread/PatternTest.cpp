// Wildcards and regular expressions.
#include "pattern.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct WildCase {
   const char *name;
   const char *pattern;
   bool last;
   // 1 for a match, 0 for none. A malformed pattern gives -1, tested separately below.
   int want;
};

TEST(Wildcard, MatchTable)
{
   // "a*b?" on "abcbd" needs backtracking: stopping at the first "b" leaves "cbd" for a single
   // "?", so the star has to grow to "bc". A leading "!" inverts the result of the whole pattern.
   const WildCase cases[] = {
      {"dir/a.c", "*.c", false, 1}, // the star crosses "/"
      {"dir/a.c", "*.c", true, 1},
      {"dir/a.c", "a.*", true, 1}, // tried on the last component
      {"dir/a.c", "a.*", false, 0},
      {"dir/a.c", "d*/a.c", true, 1}, // pattern with "/" sees the whole name
      {"dx", "[!a-c]x", false, 1},
      {"bx", "[!a-c]x", false, 0},
      {"bx", "[a-c]x", false, 1},
      {"bx", "[c-a]x", false, 0}, // reversed range matches nothing
      {"a", "?", false, 1},
      {"", "?", false, 0},
      {"", "*", false, 1},
      {"abc", "a*b*c*", false, 1},
      {"abcbd", "a*b?", false, 1},
      {"abc", "a*d", false, 0},
      {"a.o", "!*.o", false, 0},
      {"a.c", "!*.o", false, 1},
      {"a]", "a[]]", false, 0},     // "]" closes the empty class
      {"a-", "a[x-]", false, 1},    // "-" before "]" is literal
      {"a*", "a[\\*]", false, 1},   // escaped star in a class
      {"aA", "a[\\101]", false, 1}, // octal code in a class
      {"a\\b", "a\\b", false, 1},   // a backslash outside a class is itself
      {"ab", "a\\b", false, 0},
      {"abc", "ab", false, 0}, // the whole name must be consumed
      {"a/b/c.txt", "a/*/*.txt", false, 1},
   };
   for (const auto &c : cases)
      EXPECT_EQ(wild_match(c.name, c.pattern, c.last), c.want)
         << c.name << " vs " << c.pattern << " last=" << c.last;
}

TEST(Wildcard, UnclosedClassIsAnError)
{
   // "[\\]" is the pattern [\], where the backslash escapes the bracket and leaves the class open.
   // In "!a[" the inversion must not turn the error into a match, and the error is found although
   // "a" does not match the start of the name.
   for (const char *pat : {"[abc", "x*[!a", "!a[", "[\\]"}) {
      // Cleared so that EINVAL can only come from this call.
      errno = 0;
      const char *err = nullptr;
      EXPECT_EQ(wild_match("PARSE TEST", pat, false, &err), -1) << pat;
      EXPECT_EQ(errno, EINVAL);
      ASSERT_NE(err, nullptr);
      EXPECT_STREQ(err, "missing right bracket");
   }
}

struct ReCase {
   const char *expr;
   const char *text;
   // Where the match starts in text, counted from 0.
   int offset; // -1 for no match
};

TEST(Regexp, SearchTable)
{
   // In "^x\{1,2\}y" on "xxxy" at most two "x" are taken, the next character is not "y", and the
   // anchor forbids a later start, hence -1.
   const ReCase cases[] = {
      {"^ab*$", "a", 0},
      {"^ab*$", "abbb", 0},
      {"^ab*$", "abc", -1},
      {"\\(ab\\)\\1", "abab", 0},
      {"\\(ab\\)\\1", "xabab", 1},
      {"\\(ab\\)\\1", "abac", -1},
      {"b", "abc", 1},
      {"c$", "abc", 2},
      {"a$b", "xa$b", 1}, // "$" not at the end is ordinary
      {"a^", "a^", 0},
      {"*a", "x*a", 1}, // a leading star is ordinary
      {"[^a-c]", "abcd", 3},
      {"[]x]", "ab]", 2}, // "]" first in a class is a member
      {"[a-]", "x-", 1},
      {"[\\n]", "a\nb", 1},
      {"a\\nb", "a\nb", 0},
      {"x\\{2\\}", "axxb", 1},
      {"x\\{3\\}", "axxb", -1},
      {"^x\\{1,2\\}y", "xxy", 0},
      {"^x\\{1,2\\}y", "xxxy", -1},
      {"^x\\{2,\\}$", "xxxxx", 0},
      {"^x\\{2,\\}$", "x", -1},
      {"^.\\{2\\}$", "ab", 0},
      {"a.*b", "xxaqqqbzzb", 2},
      {"\\.c$", "a.c", 1},
      {"\\.c$", "abc", -1},
      {"\\(a*\\)b\\1", "aabaa", 0},
      {"\\(x*\\)\\1*y", "y", 0}, // an empty back-reference repeated
   };
   for (const auto &c : cases) {
      const char *err = nullptr;
      EXPECT_EQ(Regexp_compile(c.text, c.expr, &err), c.offset) << c.expr << " on " << c.text;
      // A search without a match and a bad expression both return -1. Only err tells them apart,
      // so it has to stay null here.
      EXPECT_EQ(err, nullptr) << c.expr;
   }
}

TEST(Regexp, CompileErrors)
{
   // The last case nests ten groups, one more than \1 to \9 can name.
   const struct {
      const char *expr;
      // Here text is the expected message. The string searched is "abc" in each case and plays no
      // part, since compilation fails first.
      const char *text;
   } cases[] = {
      {"a\\{300\\}", "Range endpoint too large"},
      {"a\\{x\\}", "Bad number"},
      {"\\(a\\)\\2", "\"\\digit\" out of range"},
      {"\\(a\\1\\)", "\"\\digit\" out of range"}, // must be closed first
      {"a\\)", "More \\)'s than \\('s in regular expression"},
      {"\\(a", "More \\('s than \\)'s in regular expression"},
      {"a\\{1,2,3\\}", "More than 2 numbers in \\{ \\}"},
      {"a\\{1\\x", "\\} expected after \\"},
      {"a\\{3,2\\}", "First number exceeds second in \\{ \\}"},
      {"[abc", "[] imbalance"},
      {"\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(a\\)\\)\\)\\)\\)\\)\\)\\)\\)\\)",
       "Regular expression too complex"},
   };
   for (const auto &c : cases) {
      const char *err = nullptr;
      EXPECT_EQ(Regexp_compile("abc", c.expr, &err), -1) << c.expr;
      ASSERT_NE(err, nullptr) << c.expr;
      EXPECT_STREQ(err, c.text) << c.expr;
      // The check without a search must give the same message.
      EXPECT_STREQ(regexp_check(c.expr), c.text) << c.expr;
   }
   EXPECT_STREQ(regexp_errtext(99), "Unknown Regexp_compile error 99");
}

TEST(Regexp, OverlongExpressionIsTooComplex)
{
   std::string big(300, 'a');
   EXPECT_STREQ(regexp_check(big.c_str()), "Regular expression too complex");
   // Eight classes are only 32 characters of source and still fail, so the limit applies to the
   // compiled form and not to the length of the expression.
   std::string classes;
   for (int i = 0; i < 8; i++)
      classes += "[^a]"; // a negated class keeps its whole map
   EXPECT_STREQ(regexp_check(classes.c_str()), "Regular expression too complex");
}

TEST(Regexp, EmptyExpressionReusesTheLastOne)
{
   const char *err = nullptr;
   // The order of these calls matters: the last compiled expression is shared state. "y" is found
   // at 1 here, the empty expression finds it again at 2 in "aay", and re_exec uses it without
   // compiling.
   ASSERT_EQ(Regexp_compile("xyz", "y", &err), 1);
   EXPECT_EQ(Regexp_compile("aay", "", &err), 2);
   EXPECT_EQ(re_exec("y"), 0);
   EXPECT_EQ(re_exec("q"), -1);
   // a check leaves the expression in force alone
   EXPECT_EQ(regexp_check("q\\("), std::string("More \\('s than \\)'s in regular expression"));
   // Offset 2 shows that "y" is still in force after the failed check.
   EXPECT_EQ(re_exec("aay"), 2);
}

TEST(Regexp, AlternativesInOrder)
{
   // Alternatives are tried one after another over the whole text. "ar|xb" on "xbar" gives 2 for
   // "ar", although "xb" would match earlier, at 0. In "q||b" the empty alternative is skipped; if
   // it matched, the result would be 0 and not 1.
   const struct {
      const char *pattern;
      const char *text;
      int offset;
   } cases[] = {
      {"foo|bar", "xbar", 1}, {"foo|bar", "xfoo", 1},
      {"foo|bar", "baz", -1}, {"ar|xb", "xbar", 2}, // the first alternative that matches wins
      {"", "abc", -1},        {"|a", "|a", 0},      // a leading bar is not a cut
      {"a\\|b", "a|b", 0},                          // an escaped bar is a literal bar
      {"a\\|b", "ab", -1},    {"q||b", "ab", 1},
   };
   for (const auto &c : cases)
      EXPECT_EQ(regexp_search_alt(c.text, c.pattern), c.offset) << c.pattern << " on " << c.text;
}

TEST(Regexp, StepAndAdvance)
{
   char buf[RE_BUFSIZE];
   ASSERT_EQ(regexp_compile_into("b*c", buf, sizeof buf), 0);
   // advance matches only at the given position: "b*" takes nothing, and "a" is not "c".
   EXPECT_EQ(advance("abbc", buf), 0);
   EXPECT_EQ(advance("bbcd", buf), 1);
   // loc2 points just past the match, here after "bbc".
   EXPECT_STREQ(loc2, "d");
   // loc1 and loc2 point into the searched string itself, so its address is kept for the
   // comparison.
   const char *text = "abbcd";
   // step moves the start forward until advance would succeed: "bbc" begins at 1 and ends before
   // 4.
   ASSERT_EQ(step(text, buf), 1);
   EXPECT_EQ(loc1, text + 1);
   EXPECT_EQ(loc2, text + 4);
}

// grep -G as an oracle on the dialect both understand.
int
GrepMatches(const std::string &expr, const std::string &text)
{
   // Returns 1 for a match, 0 for none and -2 if grep could not be run or reported an error.
   char path[] = "/tmp/tavre.XXXXXX";
   int fd = mkstemp(path);
   if (fd < 0)
      return -2;
   // The newline turns an empty text into one empty line, which "^$" can match. Without it the
   // file would hold no line at all.
   std::string line = text + "\n";
   if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) {
      close(fd);
      unlink(path);
      return -2;
   }
   close(fd);
   pid_t pid = fork();
   if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("grep", "grep", "-q", "-G", "-e", expr.c_str(), path, (char *)nullptr);
      // Reached only if exec fails. The 3 lies above grep's 0 and 1, so the parent returns -2.
      _exit(3);
   }
   int status = 0;
   waitpid(pid, &status, 0);
   unlink(path);
   if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
      return -2;
   return WEXITSTATUS(status) == 0 ? 1 : 0;
}

TEST(Regexp, AgreesWithGrep)
{
   // A trivial probe separates a missing grep from a real disagreement.
   if (GrepMatches("a", "a") != 1)
      GTEST_SKIP() << "grep not usable";
   const char *exprs[] = {
      "^ab*$",
      "a.c",
      "^[a-c]*$",
      "[^x]y",
      "\\(a\\)\\(b\\)\\2\\1",
      "x\\{2,3\\}",
      "^x\\{2\\}$",
      "o\\{1,\\}b",
      "^.*/lib/.*\\.so$",
      "[0-9][0-9]*",
      "^[^/]*$",
      "a*a*a*b",
      "e$",
      "^$",
      "\\(.\\)\\1",
   };
   const char *texts[] = {
      "",    "a",   "abbb", "abc",  "ababc", "abba", "xxx",  "xx", "fooob", "/usr/lib/x.so",
      "v12", "a/b", "aaab", "line", "zzyy",  "c",    "q\\y",
   };
   // Each of the 15 expressions meets each of the 17 texts, so the test starts 255 grep processes.
   for (const char *e : exprs)
      for (const char *t : texts) {
         int want = GrepMatches(e, t);
         ASSERT_GE(want, 0) << e;
         const char *err = nullptr;
         // Only match or no match is compared, since grep -q reports no offset.
         EXPECT_EQ(Regexp_compile(t, e, &err) >= 0, want == 1) << e << " on \"" << t << "\"";
      }
}

} // namespace

namespace {

TEST(QuitWord, WholeWordsOnly)
{
   // Accepted are runs of "q" and "x" and beginnings of "quit" and "exit", in either letter case.
   // The whole name must fit, so "quits" and "xq.tav" stay ordinary file names, and so does an
   // empty name.
   const struct {
      const char *name;
      bool quit;
   } cases[] = {
      {"q", true},           {"Q", true},        {"x", true},      {"qqxX", true},
      {"ex", true},          {"EXIT", true},     {"qu", true},     {"Quit", true},
      {"export.tav", false}, {"queue", false},   {"quits", false}, {"exit2", false},
      {"xq.tav", false},     {"/dev/qx", false}, {"", false},
   };
   for (const auto &c : cases)
      EXPECT_EQ(quit_word(c.name), c.quit) << c.name;
}

} // namespace

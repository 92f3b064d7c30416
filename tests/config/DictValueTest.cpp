/*
 * Checks how entries take on types and how they are set, merged and turned into text, without
 * loading a file. A table runs one untyped text per row through its first typed read, and the
 * other tests drive whole dictionaries through sets, defaults, updates and prefix changes. The
 * type stored in an entry ties these together: untyped text is converted when a type is first
 * asked for, and from then on the type decides which reads and sets succeed.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "lib/config/Dict.h"
#include "DictTestUtil.h"
#include "TestEnv.h"

namespace {

// A double holds any 32-bit integer exactly, so one field and a plain equality check serve all
// four types. error says whether the conversion must post one message; a value is expected either
// way.
struct ConvCase {
   const char *text;
   DictParamType type;
   double expected; // bool, long, tri-state and double all compare as numbers
   bool error;
};

class DictConversion : public ::testing::TestWithParam<ConvCase> {};

TEST_P(DictConversion, UntypedTextTakesTheTypeAtTheFirstTypedRead)
{
   const ConvCase &c = GetParam();
   IsolatedStore store;
   PostCapture posts;
   Dictionary *d = Dictionary_Create();
   std::string line = std::string("key=") + c.text;
   ASSERT_NE(Dictionary_SetFromString(d, line.c_str(), DICT_ORIGIN_FILE, TRUE), nullptr);
   // The entry was stored as "key", so this read also depends on names comparing without case. The
   // null default means the value can come only from the text.
   void *v = Dictionary_Get(d, nullptr, c.type, "KEY");
   ASSERT_NE(v, nullptr);
   double got = 0;
   // The returned pointer is untyped and must be read with the width that belongs to the requested
   // type; a tri-state is stored like a long.
   switch (c.type) {
   case DICT_BOOL:
      got = *static_cast<bool *>(v);
      break;
   case DICT_LONG:
      got = *static_cast<int32_t *>(v);
      break;
   case DICT_TRISTATE:
      got = *static_cast<int32_t *>(v);
      break;
   case DICT_DOUBLE:
      got = *static_cast<double *>(v);
      break;
   default:
      FAIL();
   }
   EXPECT_EQ(got, c.expected);
   EXPECT_EQ(posts.texts.size(), c.error ? 1u : 0u);
   EXPECT_EQ(d->entries->type, c.type); // typed even when the text was invalid
   EXPECT_EQ(Dictionary_Get(d, nullptr, DICT_STRING, "key"), nullptr); // the type now holds
   Dictionary_Free(d);
}

// Empty text is true as a bool but 0 as a long, both without an error. Longs follow C prefixes, so
// 010 is 8, and accept the unsigned 32-bit range by wrapping: 4294967295 becomes -1. Beyond that
// range the value is clamped, so 99999999999 gives INT32_MAX and an error. Stray characters also
// cause an error but keep the number found: 64MB gives 64. Words or digits that name no truth
// value give 0 and an error.
INSTANTIATE_TEST_SUITE_P(
   Rules, DictConversion,
   ::testing::Values(
      ConvCase{"", DICT_BOOL, 1, false}, ConvCase{"On", DICT_BOOL, 1, false},
      ConvCase{"Y", DICT_BOOL, 1, false}, ConvCase{"off", DICT_BOOL, 0, false},
      ConvCase{"0", DICT_BOOL, 0, false}, ConvCase{"2", DICT_BOOL, 0, true},
      ConvCase{"0x10", DICT_LONG, 16, false}, ConvCase{"010", DICT_LONG, 8, false},
      ConvCase{"-5", DICT_LONG, -5, false}, ConvCase{"", DICT_LONG, 0, false},
      ConvCase{"4294967295", DICT_LONG, -1, false}, ConvCase{"0xFFFFFFFF", DICT_LONG, -1, false},
      ConvCase{"2147483648", DICT_LONG, (double)INT32_MIN, false},
      ConvCase{"12abc", DICT_LONG, 12, true}, ConvCase{"64MB", DICT_LONG, 64, true},
      ConvCase{" 64", DICT_LONG, 64, true}, // the whole text is the number
      ConvCase{"\t1.5", DICT_DOUBLE, 1.5, true},
      ConvCase{"99999999999", DICT_LONG, (double)INT32_MAX, true},
      ConvCase{"1.5", DICT_DOUBLE, 1.5, false}, ConvCase{"1.5x", DICT_DOUBLE, 1.5, true},
      ConvCase{"auto", DICT_TRISTATE, -1, false}, ConvCase{"DontCare", DICT_TRISTATE, -1, false},
      ConvCase{"TRUE", DICT_TRISTATE, 1, false}, ConvCase{"no", DICT_TRISTATE, 0, false},
      ConvCase{"maybe", DICT_TRISTATE, 0, true}));

TEST(DictEntries, AMissingKeyGetsTheFirstDefaultAsADefaultEntry)
{
   Dictionary *d = Dictionary_Create();
   int32_t five = 5, seven = 7;
   // The name is a printf format, so this creates "n.1" with the value 5. The next read finds that
   // entry, and its own default of 7 is ignored.
   EXPECT_EQ(*static_cast<int32_t *>(Dictionary_Get(d, &five, DICT_LONG, "n.%d", 1)), 5);
   EXPECT_EQ(*static_cast<int32_t *>(Dictionary_Get(d, &seven, DICT_LONG, "N.1")), 5);
   EXPECT_TRUE(Dictionary_IsDefined(d, "n.1"));
   EXPECT_TRUE(Dictionary_IsDefault(d, "n.1"));
   EXPECT_FALSE(Dictionary_IsModified(d));

   char text[] = "copied";
   const char *def = text;
   // Defaults are passed by address, so a string default is a pointer to a char pointer. Changing
   // the buffer afterwards shows that the entry keeps its own copy.
   char **s = static_cast<char **>(Dictionary_Get(d, &def, DICT_STRING, "s"));
   text[0] = 'X';
   EXPECT_STREQ(*s, "copied");
   EXPECT_EQ(Dictionary_Get(d, &five, (DictParamType)9, "s"), nullptr);
   Dictionary_Free(d);
}

TEST(DictEntries, SetReplacesMarksAndConverts)
{
   IsolatedStore store;
   PostCapture posts;
   Dictionary *d = Dictionary_Create();
   Dictionary_SetFromString(d, "flag=yes", DICT_ORIGIN_FILE, TRUE);
   bool off = FALSE;
   Dictionary_Set(d, &off, DICT_BOOL, "flag");
   // The pointer is used again after later sets, which works because a set changes the existing
   // entry in place.
   DictEntry *e = d->entries;
   EXPECT_EQ(e->type, DICT_BOOL);
   EXPECT_EQ(e->value.b, FALSE);
   EXPECT_TRUE(e->modified);
   // The origin was DICT_ORIGIN_FILE before; a Set claims the entry as explicit.
   EXPECT_EQ(e->origin, DICT_ORIGIN_EXPLICIT);

   const char *text = "off";
   Dictionary_SetFromString(d, "flag=on", DICT_ORIGIN_FILE, FALSE); // text into a typed entry
   EXPECT_EQ(e->value.b, TRUE);
   // Untyped text does not reset the type: "off" is converted to the entry's bool, which then
   // reads back as "false" in lower case.
   Dictionary_Set(d, &text, DICT_ANY, "flag");
   EXPECT_EQ(e->value.b, FALSE);
   EXPECT_STREQ(Dictionary_GetAsString(d, "flag"), "false");

   int32_t n = 42;
   Dictionary_Set(d, &n, DICT_LONG, "count");
   EXPECT_STREQ(Dictionary_GetAsString(d, "count"), "42");
   int32_t tri = -1;
   Dictionary_Set(d, &tri, DICT_TRISTATE, "tri");
   EXPECT_STREQ(Dictionary_GetAsString(d, "tri"), "default");
   EXPECT_EQ(Dictionary_GetAsString(d, "absent"), nullptr);
   EXPECT_TRUE(posts.texts.empty());
   Dictionary_Free(d);
}

TEST(DictEntries, LineBreaksAreRefusedInValuesAndNames)
{
   IsolatedStore store;
   PostCapture posts;
   Dictionary *d = Dictionary_Create();
   // Written out between quotes, this value would end its own string and start a second assignment
   // on the next line.
   const char *evil = "x\"\ninjected = TRUE\n";
   Dictionary_Set(d, &evil, DICT_STRING, "name");
   Dictionary_Set(d, &evil, DICT_STRING, "bad\rname");
   EXPECT_EQ(Dictionary_SetFromString(d, "a=b\nc=d", DICT_ORIGIN_FILE, FALSE), nullptr);
   // None of the refused calls may leave an entry behind, and each posts one message, hence three.
   EXPECT_EQ(d->entries, nullptr);
   EXPECT_EQ(posts.texts.size(), 3u);
   Dictionary_Free(d);
}

TEST(DictEntries, SetFromStringSplitsAtTheFirstEquals)
{
   IsolatedStore store;
   PostCapture posts;
   Dictionary *d = Dictionary_Create();
   // Blanks around the name are kept here, unlike in a file, where "b = 1" gives the name b.
   DictEntry *e = Dictionary_SetFromString(d, " spaced =a=b", DICT_ORIGIN_FILE, TRUE);
   ASSERT_NE(e, nullptr);
   EXPECT_STREQ(e->name, " spaced ");
   EXPECT_STREQ(e->value.str, "a=b");
   // Text without an equals sign is accepted with an empty value, although the same line in a file
   // is a malformed assignment.
   e = Dictionary_SetFromString(d, "bare", DICT_ORIGIN_FILE, TRUE);
   ASSERT_NE(e, nullptr);
   EXPECT_STREQ(e->value.str, "");
   // With TRUE as the last argument an existing name is refused; with FALSE, as used for "flag=on"
   // above, its value is replaced.
   EXPECT_EQ(Dictionary_SetFromString(d, "BARE=again", DICT_ORIGIN_FILE, TRUE), nullptr);
   ASSERT_EQ(posts.texts.size(), 1u);
   EXPECT_NE(posts.texts[0].find("Variable `BARE' is already defined"), std::string::npos);
   Dictionary_Free(d);
}

TEST(DictEntries, UpdateMergesByTypeAndAppendsNewNames)
{
   IsolatedStore store;
   PostCapture posts;
   Dictionary *dst = Dictionary_Create();
   Dictionary *src = Dictionary_Create();
   // The names cover the merge cases: a is untyped in dst and takes the long 2; b is a bool in dst
   // and 17 is no valid bool, so it ends up FALSE; c is a string that a long cannot replace, so it
   // keeps "str"; fresh exists only in src.
   Dictionary_SetFromString(dst, "a=1", DICT_ORIGIN_FILE, TRUE);
   int32_t two = 2;
   Dictionary_Set(src, &two, DICT_LONG, "a");
   bool yes = TRUE;
   Dictionary_Set(dst, &yes, DICT_BOOL, "b");
   Dictionary_SetFromString(src, "b=17", DICT_ORIGIN_FILE, TRUE); // not a bool
   const char *s = "str";
   Dictionary_Set(dst, &s, DICT_STRING, "c");
   Dictionary_Set(src, &two, DICT_LONG, "c"); // mismatch
   Dictionary_SetFromString(src, "fresh=new", DICT_ORIGIN_FILE, TRUE);

   Dictionary_Update(dst, src);
   EXPECT_EQ(*static_cast<int32_t *>(Dictionary_Get(dst, nullptr, DICT_LONG, "a")), 2);
   EXPECT_EQ(*static_cast<bool *>(Dictionary_Get(dst, nullptr, DICT_BOOL, "b")), FALSE);
   EXPECT_STREQ(*static_cast<char **>(Dictionary_Get(dst, nullptr, DICT_STRING, "c")), "str");
   DictEntry *fresh = dst->entriesTail;
   EXPECT_STREQ(fresh->name, "fresh");
   // The appended entry does not inherit the file origin it had in src, and it has no line because
   // it comes from no text that dst has read.
   EXPECT_FALSE(fresh->modified);
   EXPECT_EQ(fresh->origin, DICT_ORIGIN_EXPLICIT);
   EXPECT_EQ(fresh->line, nullptr);
   Dictionary_Free(dst);
   Dictionary_Free(src);
}

TEST(DictEntries, PrefixSetAndLeadingLines)
{
   IsolatedStore store;
   PostCapture posts;
   Dictionary *d = Dictionary_Create();
   Dictionary_SetFromString(d, "hint.a=false", DICT_ORIGIN_FILE, TRUE);
   Dictionary_SetFromString(d, "Hint.b=false", DICT_ORIGIN_FILE, TRUE);
   int32_t n = 3;
   Dictionary_Set(d, &n, DICT_LONG, "hint.count");
   bool on = TRUE;
   // Of the three entries only hint.a changes: Hint.b differs in case, and hint.count already
   // holds a long, which a bool does not overwrite.
   Dictionary_SetAllWithPrefix(d, "hint", DICT_BOOL, &on);
   EXPECT_EQ(*static_cast<bool *>(Dictionary_Get(d, nullptr, DICT_BOOL, "hint.a")), TRUE);
   EXPECT_STREQ(Dictionary_GetAsString(d, "Hint.b"), "false"); // prefix compares with case
   EXPECT_EQ(*static_cast<int32_t *>(Dictionary_Get(d, nullptr, DICT_LONG, "hint.count")), 3);

   const char *const header[] = {"# one\n", "# two\n", nullptr};
   Dictionary_AddLeadingLines(d, header);
   // Adding the same header again must have no effect, so the count below is 2 and not 4.
   Dictionary_AddLeadingLines(d, header);
   int count = 0;
   for (DictLine *l = d->lines; l; l = l->next) {
      count++;
   }
   EXPECT_EQ(count, 2);
   EXPECT_STREQ(d->lines->text, "# one\n");
   // The death test runs the call in a child process, so d is still intact and can be freed here.
   // The backslashes make the parentheses literal in the pattern.
   EXPECT_DEATH(Dictionary_AddLeadingLines(nullptr, header), "BUG F\\(570\\)");
   Dictionary_Free(d);
}

} // namespace

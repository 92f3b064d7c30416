// Name patterns of the archiver: shell-style wildcards and regular
// expressions in the classic line-editor dialect.
#pragma once

// Wildcard match. Returns 1 on a match, 0 on none, -1 when the pattern is
// malformed (errno is EINVAL and *err, when given, names the fault). With
// lastComponent a pattern without "/" is matched against the last component
// of the name only.
int wild_match(const char *name, const char *pattern, bool lastComponent,
               const char **err = nullptr);

// Compiles expr (an empty expr means the last compiled one) and searches
// text with it. Returns the offset of the match, or -1 for no match and for
// a compile error (then *err, when given, holds the error text).
int Regexp_compile(const char *text, const char *expr, const char **err);

// Cuts pattern at each "|" (a leading "|" is not a cut, "\|" is a literal
// bar) and tries the alternatives in order. Offset of the first match or -1.
int regexp_search_alt(const char *text, const char *pattern, const char **err = nullptr);

// Error text of expr, or nullptr when it compiles. Leaves the expression in
// force untouched.
const char *regexp_check(const char *expr);

// Searches text with the expression in force; offset or -1.
int re_exec(const char *text);

// Error text for a compile error number (1 to 12).
const char *regexp_errtext(int num);

// Low-level primitives. A compiled expression fills at most RE_BUFSIZE bytes.
enum { RE_BUFSIZE = 256 };
int regexp_compile_into(const char *expr, char *buf, int bufsize); // 0 or error number
int step(const char *text, const char *compiled);                  // search anywhere
int advance(const char *text, const char *compiled);               // match here
extern const char *loc1; // start of the last match of step
extern const char *loc2; // end of the last match
extern const char *locs; // a star never gives back to this position

// True when a typed device name is really a word to quit or exit: the
// whole name is a run of the letters q and x, or one of "ex", "exit", "qu",
// "quit" (either case). A name that merely begins with such letters, like
// "export.tav" or "queue", is not.
bool quit_word(const char *name);

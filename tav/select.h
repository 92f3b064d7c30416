// Per-file selection: depth, dates, owner, include/exclude patterns, read
// permission, the kinds that may be overwritten, filesystem limits and the
// confirmation question; with the name normalisation and size and date
// syntax they rely on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the selection looks at of a file or archive entry.
struct SelEntry {
   const char *name = "";
   uint32_t mode = 0; // type and permission bits
   uint32_t uid = 0, gid = 0;
   int64_t atime = 0, mtime = 0, ctime = 0;
   uint64_t dev = 0, ino = 0;
   uint32_t fsflags = 0;             // filesystem flag byte; bit 0x01 marks it valid
   const char *skipReason = nullptr; // set when the entry is refused
};

// Run-wide selection state set up from the options.
struct SelState {
   // -n
   bool newerNegate = false;
   bool useM = true, useC = false, useA = false;
   int64_t newerRef = 0;
   bool newerValid = false;
   // archive file itself (create only)
   bool archiveIsFile = false;
   uint64_t archiveDev = 0, archiveIno = 0;
   const char *modeLetter = "x"; // for the confirmation question
};
extern SelState g_sel;

// Name helpers.
const char *name_normalize(const char *name, int level);
bool name_equal(const char *a, const char *b, int level);
int name_depth(const char *name);

// Word splitting of table lines: blanks separate words, a backslash takes
// the next character, single quotes group literally, double quotes toggle
// grouping; empty words are dropped.
std::vector<std::string> sel_split_words(const std::string &line);

// Number with an optional unit letter b, k, m or g (t after k, m, g makes it
// decimal), divided by divisor. blockUnit is what "b" stands for.
long long getsize(const char *text, long long divisor, long long blockUnit = 2048);

// Date texts of -n. Returns seconds since 1970 in local time; *valid is
// false (errno EINVAL) for text in none of the forms or out of range.
int64_t sel_parse_date(const char *text, bool *valid);

// Parses the -n argument into g_sel; false after message 51.
bool sel_parse_newer(const char *arg);

// Pattern file (-X and the no-compression list).
bool sel_load_patterns(const char *path); // false when unreadable
void sel_clear_patterns();
// Parses one pattern-file line; nullptr when accepted, else the reason.
const char *sel_add_pattern_line(const char *line);
bool sel_incl_excl(const char *name); // true when the name passes
bool sel_nocompress(const char *name);
bool sel_have_includes();

// -u test; sets the skip reason on refusal.
bool sel_utest(SelEntry *e);

// The whole test in its fixed order. Returns true when selected.
bool select_file(SelEntry *e);

// select_file for an archive entry or a file met in the tree walk; a refused
// entry gets its reason in e->skip.
struct Entry;
bool select_entry(Entry *e);

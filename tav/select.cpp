// Per-file selection and the pattern file.
#include "select.h"

#include "entry.h"

#include "pattern.h"
#include "rdmsg.h"
#include "readopts.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

// Decides file by file whether an entry takes part in a run, and parses the settings behind that
// decision. sel_parse_newer and sel_load_patterns have to run first where their options are used;
// they leave their results in g_sel and the pattern table. select_entry then copies an Entry into
// a SelEntry, and select_file runs the tests on it in order, stopping at the first refusal.
// Pattern tests work on names shortened by name_normalize, so that ./a, /a and a can match alike.
SelState g_sel;

// ------------------------------------------------------------------ names
const char *
name_normalize(const char *name, int level)
{
   if (!name)
      return name;
   // A single prefix is removed, not both: at level 2, .//a gives /a. The names ./ and / stay
   // whole, so the result is empty only if the input was. It points into the caller's string.
   if (level >= 1 && name[0] == '.' && name[1] == '/' && name[2] != '\0')
      return name + 2;
   if (level >= 2 && name[0] == '/' && name[1] != '\0')
      return name + 1;
   return name;
}

bool
name_equal(const char *a, const char *b, int level)
{
   return strcmp(name_normalize(a, level), name_normalize(b, level)) == 0;
}

// Counts the slashes after a leading ./ or /: a gives 0, ./a/b gives 1, /usr/lib/x gives 2. A
// trailing slash counts too. An empty or null name gives -1, which is within any depth limit.
int
name_depth(const char *name)
{
   if (!name || !*name)
      return -1;
   const char *p = name;
   if (*p == '.' || *p == '/')
      p++;
   if (*p == '/')
      p++;
   int depth = 0;
   for (; *p; p++)
      if (*p == '/')
         depth++;
   return depth;
}

// Splits much like a shell: blanks separate, quotes and backslash protect. A backslash also works
// inside double quotes, and an unclosed quote runs to the end of the line. Empty words are
// dropped, so a quoted empty string gives none.
std::vector<std::string>
sel_split_words(const std::string &line)
{
   std::vector<std::string> words;
   std::string cur;
   bool inWord = false, dq = false;
   for (size_t i = 0; i < line.size(); i++) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
         cur += line[++i];
         inWord = true;
      } else if (c == '\'' && !dq) {
         size_t close = line.find('\'', i + 1);
         if (close == std::string::npos)
            close = line.size();
         cur.append(line, i + 1, close - i - 1);
         i = close;
         inWord = true;
      } else if (c == '"') {
         dq = !dq;
         inWord = true;
      } else if (!dq && isspace((unsigned char)c)) {
         if (inWord && !cur.empty())
            words.push_back(cur);
         cur.clear();
         inWord = false;
      } else {
         cur += c;
         inWord = true;
      }
   }
   if (!cur.empty())
      words.push_back(cur);
   return words;
}

// ------------------------------------------------------------------ sizes
long long
getsize(const char *text, long long divisor, long long blockUnit)
{
   if (divisor == 0) {
      rd_msg(34, "getsize - division by zero");
      divisor = 1;
   }
   if (!text)
      return 0;
   char *end = nullptr;
   long long n = strtoll(text, &end, 0);
   long long unit = 1;
   if (end && *end) {
      // A t after the letter picks powers of ten: 2k is 2048 and 2kt is 2000. After b it changes
      // nothing.
      bool dec = (end[1] == 't' || end[1] == 'T');
      switch (tolower((unsigned char)*end)) {
      case 'b':
         unit = blockUnit;
         break;
      case 'k':
         unit = dec ? 1000 : 1024;
         break;
      case 'm':
         unit = dec ? 1000000 : 1048576;
         break;
      case 'g':
         unit = dec ? 1000000000 : 1073741824;
         break;
      default:
         break;
      }
   }
   // Unit and divisor are reduced to one ratio before n is touched: with divisor 512, 2k gives 2
   // times 1024/512, which is 4, and a plain 1024 gives 1024 divided by 512/1, which is 2.
   if (unit < divisor)
      return n / (divisor / unit);
   return n * (unit / divisor);
}

// ------------------------------------------------------------------ dates
namespace {

const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The defaults describe no valid date: mon stays -1 and day 0 until a form is recognised, so
// ParseDate can simply return on a bad text.
struct DateParts {
   int day = 0, mon = -1, year = 0, hour = 0, min = 0, sec = 0;
};

// One- and two-digit years turn at 69: 69 gives 2069 and 70 gives 1970. Longer years are taken as
// written.
int
FullYear(int y, int digits)
{
   if (digits <= 2)
      return y <= 69 ? 2000 + y : 1900 + y;
   return y;
}

// Reads up to maxDigits digits; returns the count read.
int
Digits(const char *&p, int maxDigits, int *out)
{
   int n = 0, v = 0;
   while (n < maxDigits && isdigit((unsigned char)*p)) {
      v = v * 10 + (*p++ - '0');
      n++;
   }
   *out = v;
   return n;
}

// Reads ,hh:mm:ss and stops at the first missing piece, leaving the rest 0, so ,10 means 10:00:00.
void
TimeOfDay(const char *p, DateParts *d)
{
   if (*p != ',')
      return;
   p++;
   Digits(p, 2, &d->hour);
   if (*p++ != ':')
      return;
   Digits(p, 2, &d->min);
   if (*p++ != ':')
      return;
   Digits(p, 2, &d->sec);
}

bool
MatchesCompact12(const char *t)
{
   char buf[RE_BUFSIZE];
   if (regexp_compile_into("^[01][0-9][0-3][0-9][0-2][0-9][0-5][0-9][1-2][09][0-9][0-9]$", buf,
                           sizeof buf) != 0)
      return false;
   return step(t, buf) != 0;
}

void
ParseDate(const char *t, DateParts *d)
{
   size_t len = strlen(t);
   bool allDigits = len > 0 && strspn(t, "0123456789") == len;
   if (allDigits && (len == 12 || len == 10 || len == 8)) {
      if (len == 12 && !MatchesCompact12(t))
         return;
      auto two = [&](int at) { return (t[at] - '0') * 10 + (t[at + 1] - '0'); };
      // The fields are month, day, hour and minute, then the year: 0315143025 is 15 March 2025,
      // 14:30. With 8 digits the current local year is used.
      d->mon = two(0) - 1;
      d->day = two(2);
      d->hour = two(4);
      d->min = two(6);
      if (len == 12) {
         d->year = two(8) * 100 + two(10);
      } else if (len == 10) {
         d->year = FullYear(two(8), 2);
      } else {
         time_t now = time(nullptr);
         struct tm tmv;
         localtime_r(&now, &tmv);
         d->year = tmv.tm_year + 1900;
      }
      return;
   }
   const char *p = t;
   int a = 0, b = 0, y = 0;
   if (!Digits(p, 2, &a))
      return;
   char sep = *p;
   if (sep == '-') {
      p++;
      char mon[4] = {0};
      int n = 0;
      while (n < 3 && *p && *p != '-' && *p != ',')
         mon[n++] = *p++;
      while (*p && *p != '-' && *p != ',')
         p++; // the rest of a longer month name
      if (*p++ != '-' || n == 0)
         return;
      // Only the letters read are compared, ignoring case, and the first month that fits wins:
      // 5-March-99 gives March, and 5-Ju-99 gives June. An unknown name leaves mon at -1.
      for (int m = 0; m < 12; m++)
         if (strncasecmp(mon, kMonths[m], (size_t)n) == 0) {
            d->mon = m;
            break;
         }
      int digits = Digits(p, 4, &y);
      if (!digits)
         return;
      d->day = a;
      d->year = FullYear(y, digits);
      TimeOfDay(p, d);
      return;
   }
   if (sep != '.' && sep != '/')
      return;
   p++;
   if (!Digits(p, 2, &b) || *p++ != sep)
      return;
   int digits = Digits(p, 4, &y);
   if (!digits)
      return;
   // A dot means day first and a slash month first: 03.04.24 is 3 April, 03/04/24 is 4 March.
   d->day = sep == '.' ? a : b;
   d->mon = (sep == '.' ? b : a) - 1;
   d->year = FullYear(y, digits);
   TimeOfDay(p, d);
}

} // namespace

int64_t
sel_parse_date(const char *text, bool *valid)
{
   DateParts d;
   if (text)
      ParseDate(text, &d);
   // mon is tested before it serves as an index into kMonthDays, and the order of these tests must
   // stay so.
   bool ok = d.sec >= 0 && d.sec < 60 && d.min >= 0 && d.min < 60 && d.hour >= 0 && d.hour < 24 &&
             d.mon >= 0 && d.mon < 12 && d.day >= 1 && d.day <= kMonthDays[d.mon] &&
             d.year >= 1901 && d.year <= 2033;
   if (!ok) {
      errno = EINVAL;
      if (valid)
         *valid = false;
      return 0;
   }
   struct tm tmv;
   memset(&tmv, 0, sizeof tmv);
   tmv.tm_sec = d.sec;
   tmv.tm_min = d.min;
   tmv.tm_hour = d.hour;
   tmv.tm_mday = d.day;
   tmv.tm_mon = d.mon;
   tmv.tm_year = d.year - 1900;
   tmv.tm_isdst = -1;
   if (valid)
      *valid = true;
   return (int64_t)mktime(&tmv);
}

// Takes an optional !, then a file name or a date, then an optional comma and up to three letters
// out of a, c and m. So !03/04/24,mc selects what has neither its modification nor its change time
// after the start of 4 March 2024.
bool
sel_parse_newer(const char *arg)
{
   std::string rest = arg ? arg : "";
   g_sel.newerNegate = false;
   if (!rest.empty() && rest[0] == '!') {
      g_sel.newerNegate = true;
      rest.erase(0, 1);
   }
   g_sel.useM = true;
   g_sel.useA = g_sel.useC = false;
   // The last comma may also start a time of day: 03/04/24,10:30 keeps its tail, as that is not
   // all letters.
   size_t comma = rest.rfind(',');
   if (comma != std::string::npos) {
      std::string suf = rest.substr(comma + 1);
      bool letters = !suf.empty() && suf.size() <= 3;
      for (char c : suf)
         letters = letters && isalpha((unsigned char)c);
      if (letters) {
         bool a = false, c = false, m = false, other = false;
         for (char ch : suf) {
            if (ch == 'a')
               a = true;
            else if (ch == 'c')
               c = true;
            else if (ch == 'm')
               m = true;
            else
               other = true;
         }
         if (!other && (a || c || m)) {
            g_sel.useA = a;
            g_sel.useC = c;
            g_sel.useM = m;
         }
         rest.erase(comma);
      }
   }
   struct stat st;
   // An existing file of that name wins over reading the text as a date, and lends its
   // modification time.
   if (!rest.empty() && stat(rest.c_str(), &st) == 0) {
      g_sel.newerRef = st.st_mtime;
      g_sel.newerValid = true;
   } else {
      bool valid = false;
      g_sel.newerRef = sel_parse_date(rest.c_str(), &valid);
      g_sel.newerValid = valid;
      if (!valid) {
         rd_msg(51, rest.c_str());
         g_sel.newerRef = 0;
         return false;
      }
   }
   if (g_ropt.verbosity >= 2) {
      std::string which;
      auto add = [&](bool on, const char *w) {
         if (!on)
            return;
         if (!which.empty())
            which += "|";
         which += w;
      };
      add(g_sel.useM, "modify");
      add(g_sel.useC, "change");
      add(g_sel.useA, "access");
      time_t ref = (time_t)g_sel.newerRef;
      char date[64];
      struct tm tmv;
      localtime_r(&ref, &tmv);
      strftime(date, sizeof date, "%b %e %H:%M:%S %Y", &tmv);
      char line[256];
      snprintf(line, sizeof line,
               g_sel.newerNegate ? "select files with (%s) time on or before %s"
                                 : "select files with (%s) time after %s",
               which.c_str(), date);
      rd_list(line);
   }
   return true;
}

// ----------------------------------------------------------- pattern file
namespace {

enum : unsigned {
   kInclude = 0x01,
   kExclude = 0x02,
   kWild = 0x04,
   kLiteral = 0x08,
   kRegexp = 0x10,
   kNoCompress = 0x20,
};

struct PatternRec {
   unsigned kind;
   std::string text;
};

struct PatternTable {
   std::vector<PatternRec> recs;
   bool haveIncludes = false;
   bool unreadable = true; // nothing loaded: every name passes
   std::string lastError;
};
PatternTable gPat;

// 1 match, 0 none, -1 pattern error (err set).
int
PatternMatch(const PatternRec &r, const char *name, const char **err)
{
   if (r.kind & kRegexp) {
      char buf[RE_BUFSIZE];
      int rc = regexp_compile_into(r.text.c_str(), buf, sizeof buf);
      if (rc) {
         *err = regexp_errtext(rc);
         return -1;
      }
      return step(name, buf) ? 1 : 0;
   }
   if (r.kind & kWild)
      return wild_match(name, r.text.c_str(), true, err);
   return strcmp(name, r.text.c_str()) == 0 ? 1 : 0;
}

} // namespace

void
sel_clear_patterns()
{
   gPat = PatternTable();
}

bool
sel_have_includes()
{
   return gPat.haveIncludes;
}

// Returns null when the line was stored, blank or a one-word comment, else the reason for refusing
// it, with the table unchanged. Words after the second are ignored. For example, xr ^tmp/ excludes
// by regular expression.
const char *
sel_add_pattern_line(const char *line)
{
   std::string l = line ? line : "";
   if (!l.empty() && l.back() == '\n')
      l.pop_back();
   std::vector<std::string> w = sel_split_words(l);
   if (w.empty())
      return nullptr;
   if (w.size() == 1)
      return w[0][0] == '#' ? nullptr : "2nd field missing";
   const std::string &t = w[0];
   unsigned kind = 0;
   if (t.size() == 2) {
      unsigned k1 = 0, k2 = 0;
      if (t[0] == 'i')
         k1 = kInclude;
      else if (t[0] == 'x')
         k1 = kExclude;
      else if (t[0] == 'z')
         k1 = kNoCompress;
      if (t[1] == 'l')
         k2 = kLiteral;
      else if (t[1] == 'r')
         k2 = kRegexp;
      else if (t[1] == 's')
         k2 = kWild;
      kind = k1;
      kind = (kind && k2) ? kind | k2 : 0;
   }
   if (!kind)
      return "1st field incorrect";
   PatternRec r;
   r.kind = kind;
   // Names are normalised before matching, so plain texts must be too; a regular expression is
   // left alone, as cutting its start could change its meaning.
   if (kind & (kLiteral | kWild))
      r.text = name_normalize(w[1].c_str(), g_ropt.matchLevel);
   else
      r.text = w[1];
   if (kind & kRegexp) {
      const char *err = regexp_check(r.text.c_str());
      if (err)
         return err;
   }
   if (kind & kWild) {
      // A trial match against a fixed name finds a malformed pattern now, not at the first file.
      const char *err = nullptr;
      if (wild_match("PARSE TEST", r.text.c_str(), false, &err) < 0)
         return err;
   }
   if (kind & kInclude)
      gPat.haveIncludes = true;
   gPat.recs.push_back(r);
   gPat.unreadable = false;
   if ((kind & kWild) && (r.text.size() < 2 || r.text.compare(r.text.size() - 2, 2, "/*") != 0)) {
      // the same pattern for what lies below a directory of that name
      PatternRec r2 = r;
      r2.text = r.text + "/*";
      gPat.recs.push_back(r2);
   }
   return nullptr;
}

// Replaces the table. Without a file every name passes, and that is reported only when -X was
// given. Bad lines are reported and left out while the rest still load, so true means only that
// the file was opened.
bool
sel_load_patterns(const char *path)
{
   sel_clear_patterns();
   FILE *f = path ? fopen(path, "r") : nullptr;
   if (!f) {
      if (g_ropt.xpatGiven)
         rd_msg(140, path ? path : "");
      gPat.unreadable = true;
      return false;
   }
   gPat.unreadable = false;
   char *buf = nullptr;
   size_t cap = 0;
   ssize_t n;
   while ((n = getline(&buf, &cap, f)) >= 0) {
      std::string line(buf, (size_t)n);
      if (!line.empty() && line.back() == '\n')
         line.pop_back();
      if (line.size() > 511)
         line.resize(511);
      if (line.empty() || line[0] == '#')
         continue;
      const char *reason = sel_add_pattern_line(line.c_str());
      if (reason) {
         gPat.lastError = reason;
         rd_msg(141, line.c_str(), reason);
      }
   }
   free(buf);
   fclose(f);
   return true;
}

// An include outweighs an exclude whatever their order in the file: with xs tmp and il tmp/keep,
// tmp/keep passes and tmp/old does not. A name that no exclude matches passes even if it matches
// no include.
bool
sel_incl_excl(const char *name)
{
   if (gPat.unreadable)
      return true;
   const char *n = name_normalize(name, 2);
   bool excluded = false, included = false;
   for (const PatternRec &r : gPat.recs) {
      if (r.kind & kNoCompress)
         continue;
      if ((r.kind & kExclude) ? excluded : included)
         continue;
      const char *err = nullptr;
      int m = PatternMatch(r, n, &err);
      // A pattern that fails to run rejects the name instead of letting it through.
      if (m < 0) {
         gPat.lastError = err ? err : "";
         rd_msg(175, name, err ? err : "");
         return false;
      }
      if (m) {
         if (r.kind & kExclude)
            excluded = true;
         else
            included = true;
      }
   }
   return !excluded || included;
}

bool
sel_nocompress(const char *name)
{
   if (gPat.unreadable)
      return false;
   const char *n = name_normalize(name, g_ropt.matchLevel);
   for (const PatternRec &r : gPat.recs) {
      if (!(r.kind & kNoCompress))
         continue;
      const char *err = nullptr;
      // Testing for above 0 makes a pattern error count as no match.
      if (PatternMatch(r, n, &err) > 0)
         return true;
   }
   return false;
}

// ------------------------------------------------------------- selection
bool
sel_utest(SelEntry *e)
{
   const ReadOpts &o = g_ropt;
   if (!o.uGiven || o.uAll || o.uAsk)
      return true;
   bool ok;
   switch (e->mode & S_IFMT) {
   case S_IFBLK:
      ok = o.uBlock;
      break;
   case S_IFCHR:
      ok = o.uChar;
      break;
   case S_IFDIR:
      ok = o.uDir;
      break;
   case S_IFLNK:
      ok = o.uLink;
      break;
   case S_IFIFO:
      ok = o.uFifo;
      break;
   case S_IFREG:
      ok = o.uReg;
      break;
   default:
      ok = false;
      break;
   }
   if (!ok)
      e->skipReason = "excluded by -u flag";
   return ok;
}

bool
select_file(SelEntry *e)
{
   const ReadOpts &o = g_ropt;
   e->skipReason = nullptr;
   if (o.depthLimit >= 0 && name_depth(e->name) > o.depthLimit) {
      e->skipReason = "too deep";
      return false;
   }
   // Keeps the archive from being put into itself; device and inode identify it whatever name
   // leads there.
   if (!o.readMode && g_sel.archiveIsFile && e->dev == g_sel.archiveDev &&
       e->ino == g_sel.archiveIno) {
      rd_msg(209, e->name);
      e->skipReason = "archive file";
      return false;
   }
   if (o.newerGiven && ((e->mode & S_IFMT) != S_IFDIR || o.dirDateSelect)) {
      int64_t ref = g_sel.newerRef;
      bool newer = (g_sel.useM && e->mtime > ref) || (g_sel.useC && e->ctime > ref) ||
                   (g_sel.useA && e->atime > ref);
      // Without negation an entry that is not newer fails; with it, one that is newer fails. A
      // time equal to ref is not newer.
      if (newer == g_sel.newerNegate) {
         e->skipReason = "excluded by -n flag";
         return false;
      }
   }
   if (o.ownerUid >= 0 && e->uid != (uint32_t)o.ownerUid) {
      e->skipReason = "excluded by -o flag";
      return false;
   }
   if (o.xpatGiven && !sel_incl_excl(e->name)) {
      e->skipReason = "excluded by -X option";
      return false;
   }
   if (o.checkAccess && o.realUid != 0) {
      // Any one of the three read bits is enough; uid 0 skips the test because it can read
      // regardless.
      bool readable = (e->uid == o.realUid && (e->mode & 0400)) ||
                      (e->gid == o.realGid && (e->mode & 040)) || (e->mode & 04);
      if (!readable) {
         errno = EACCES;
         rd_msg(58, e->name);
         e->skipReason = "no read permission";
         return false;
      }
   }
   if (o.uGiven && !sel_utest(e))
      return false;
   // Without bit 0x01 in fsflags neither filesystem test applies, and the entry goes on.
   if (o.readMode && (e->fsflags & 0x01)) {
      if (o.onlyRootFs && !(e->fsflags & 0x20)) {
         e->skipReason = "not root filesystem";
         return false;
      }
      if (o.noRemoteFs && (e->fsflags & 0x02)) {
         e->skipReason = "remote filesystem";
         return false;
      }
   }
   // Asked last, so that the user is troubled only with files that passed all else. A refusal here
   // leaves skipReason null.
   if (o.confirm && !rd_confirm(g_sel.modeLetter, e->name))
      return false;
   return true;
}


// skip is written only on refusal, and becomes null after a declined confirmation; an accepted
// entry keeps its old value.
bool
select_entry(Entry *e)
{
   SelEntry s;
   s.name = e->name;
   s.mode = e->st.mode;
   s.uid = e->st.uid;
   s.gid = e->st.gid;
   s.atime = e->st.atime;
   s.mtime = e->st.mtime;
   s.ctime = e->st.ctime;
   s.dev = e->st.dev;
   s.ino = e->st.ino;
   s.fsflags = e->st.flags;
   if (!select_file(&s)) {
      e->skip = s.skipReason;
      return false;
   }
   return true;
}

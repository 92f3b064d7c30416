// Wildcards and regular expressions for name matching.
#include "pattern.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>

// ---------------------------------------------------------------- wildcards
namespace {

const char kMissingBracket[] = "missing right bracket";

// Parses one class starting after "[". On success sets *end to the
// character after "]" and returns whether c is in the class.
bool
WildClass(const char *p, unsigned char c, const char **end, bool *ok)
{
   bool neg = false;
   bool hit = false;
   if (*p == '!') {
      neg = true;
      p++;
   }
   for (;;) {
      if (*p == '\0') {
         *ok = false;
         return false;
      }
      // A "]" closes the class even as its first character, so "[]" matches nothing and "[!]"
      // matches any one character. A literal "]" must be written "\]".
      if (*p == ']') {
         p++;
         break;
      }
      // one item: a character, possibly escaped, possibly a range start
      unsigned lo;
      if (*p == '\\' && p[1] != '\0') {
         p++;
         // Up to three octal digits give a character code, cut to 8 bits: "\101" is 1*64 + 0*8 + 1
         // = 65, the letter "A".
         if (*p >= '0' && *p <= '7') {
            lo = 0;
            for (int i = 0; i < 3 && *p >= '0' && *p <= '7'; i++, p++)
               lo = lo * 8 + unsigned(*p - '0');
            lo &= 0xFF;
         } else {
            lo = (unsigned char)*p++;
         }
      } else {
         lo = (unsigned char)*p++;
      }
      unsigned hi = lo;
      // A "-" just before "]" is no range, so in "[a-]" the next round takes it as a plain
      // character. The NUL test keeps p from running past the end of an unclosed class.
      if (*p == '-' && p[1] != ']' && p[1] != '\0') {
         p++;
         if (*p == '\\' && p[1] != '\0') {
            p++;
            if (*p >= '0' && *p <= '7') {
               hi = 0;
               for (int i = 0; i < 3 && *p >= '0' && *p <= '7'; i++, p++)
                  hi = hi * 8 + unsigned(*p - '0');
               hi &= 0xFF;
            } else {
               hi = (unsigned char)*p++;
            }
         } else {
            hi = (unsigned char)*p++;
         }
      }
      // Both ends belong to the range. A reversed one such as "[z-a]" is accepted and matches
      // nothing.
      if (c >= lo && c <= hi)
         hit = true;
   }
   *end = p;
   *ok = true;
   return hit != neg;
}

// Checks every class of the pattern for its closing bracket.
bool
WildWellFormed(const char *p)
{
   // Stepping over classes with the matcher's own parser keeps both in agreement on where a class
   // ends. A backslash outside brackets is no escape: in "\[ab]" the class still opens at "[".
   for (; *p; p++) {
      if (*p != '[')
         continue;
      const char *end;
      bool ok;
      WildClass(p + 1, 0, &end, &ok);
      if (!ok)
         return false;
      p = end - 1;
   }
   return true;
}

// Match of a well-formed pattern without a leading "!" handled: the usual
// star-restart scan, shortest run first.
bool
WildScan(const char *n, const char *p)
{
   // Only the latest star is ever retried, each time with one more name character given to it. For
   // "aab" against "*ab", the star first takes nothing, "a" matches and "a" fails against "b"; the
   // restart gives the star one "a", and "ab" then fits.
   const char *starP = nullptr, *starN = nullptr;
   while (*n) {
      if (*p == '*') {
         starP = ++p;
         starN = n;
         continue;
      }
      bool step_ok = false;
      const char *next = p + 1;
      if (*p == '?') {
         step_ok = true;
      } else if (*p == '[') {
         bool ok;
         step_ok = WildClass(p + 1, (unsigned char)*n, &next, &ok);
      } else if (*p != '\0') {
         step_ok = (*p == *n);
      }
      if (step_ok) {
         p = next;
         n++;
         continue;
      }
      if (!starP)
         return false;
      p = starP;
      n = ++starN;
   }
   // With the name used up, stars may still match nothing, but anything else left over fails:
   // "abc" matches "abc*" and not "abc?".
   while (*p == '*')
      p++;
   return *p == '\0';
}

int
WildMatch(const char *name, const char *pat)
{
   // Each leading "!" inverts the result of the rest, so "!!a" means the same as "a".
   if (*pat == '!') {
      int r = WildMatch(name, pat + 1);
      return r < 0 ? r : !r;
   }
   return WildScan(name, pat) ? 1 : 0;
}

} // namespace

// Returns 1 for a match, 0 for none and -1 with errno set to EINVAL for unusable arguments. *err
// is written only in the -1 case.
int
wild_match(const char *name, const char *pattern, bool lastComponent, const char **err)
{
   if (!name || !pattern) {
      errno = EINVAL;
      if (err)
         *err = "no pattern";
      return -1;
   }
   if (!WildWellFormed(pattern)) {
      errno = EINVAL;
      if (err)
         *err = kMissingBracket;
      return -1;
   }
   // A pattern with a slash is held against the whole name. Without one, "*.c" against "src/a.c"
   // is compared with "a.c" alone.
   if (lastComponent && !strchr(pattern, '/')) {
      const char *slash = strrchr(name, '/');
      if (slash)
         name = slash + 1;
   }
   return WildMatch(name, pattern);
}

// ------------------------------------------------------ regular expressions
const char *loc1 = nullptr;
// One past the last matched character, set when Adv reaches the end of the program; loc1 is the
// start found by step.
const char *loc2 = nullptr;
// When a repeated item, backing off, arrives at this position, Adv gives up that attempt. Null
// disables the check.
const char *locs = nullptr;

namespace {

// Opcodes of the compiled program. STAR and RNGE are or-ed into the low bits of an item already
// written, so a repeat needs no bytes moved. RNGE includes the STAR bit, so a "*" after "\{2\}"
// changes nothing.
enum : unsigned char {
   CBRA = 2,
   CCHR = 4,
   CDOT = 8,
   CCL = 12,
   CDOL = 20,
   CCEOF = 22,
   CKET = 24,
   CBACK = 36,
   STAR = 01,
   RNGE = 03,
};
constexpr int kClassBytes = 32; // one bit per 8-bit character
constexpr int kHeader = 2;      // circumflex flag, bracket count
constexpr unsigned kUnbounded = 255;
// One below kUnbounded, so that a written count can't be mistaken for "no limit".
constexpr int kMaxRepeat = 254;

// Indexed by the codes Compile returns. Code 5 doesn't come from Compile; the callers use it when
// an empty expression finds no earlier one to reuse.
const char *const kErrTexts[] = {
   nullptr,
   "Range endpoint too large",
   "Bad number",
   "\"\\digit\" out of range",
   "Illegal or missing delimiter",
   "No previous regular expression",
   "More \\)'s than \\('s in regular expression",
   "More \\('s than \\)'s in regular expression",
   "More than 2 numbers in \\{ \\}",
   "\\} expected after \\",
   "First number exceeds second in \\{ \\}",
   "[] imbalance",
   "Regular expression too complex",
};

struct Match {
   const char *bras[9];
   const char *brae[9];
};
// Group starts and ends, indexed by group number from 0. Adv fills them as it passes the group
// marks and reads them for back references; they aren't cleared between attempts.
Match gMatch;

// The program kept for later searches with an empty expression and for re_exec. It is replaced
// only after a successful compile.
char gCurrent[RE_BUFSIZE];
bool gHaveCurrent = false;

// A class is its map length n and n bytes of map, one bit per character.
inline bool
InClass(const unsigned char *cls, unsigned char c)
{
   // The length test comes first because the map is cut short. "a" is 97, so it is bit 1 of map
   // byte 12; a map of 8 bytes, as for "[0-9]", excludes it without a read beyond its end.
   return (c >> 3) < cls[0] && ((cls[1 + (c >> 3)] >> (c & 7)) & 1);
}

// Number of operand bytes after the opcode: the character itself, none for a dot, or the length
// byte plus the map. Repeat counts follow these bytes.
inline int
ItemWidth(unsigned char kind, const unsigned char *ep)
{
   return kind == CCHR ? 1 : kind == CDOT ? 0 : 1 + ep[0];
}

// Translates the expression in one pass and returns 0 or an index into kErrTexts. For example,
// "a\{2,4\}" becomes CCHR|RNGE, "a", 2, 4, and the program ends with CCEOF.
int
Compile(const char *sp, unsigned char *buf, int size)
{
   unsigned char *ep = buf + kHeader;
   unsigned char *const end = buf + size;
   unsigned char *lastep = nullptr;
   int bracket[9];
   int bracketp = 0, nbra = 0, closed = 0;
   buf[0] = 0;
   if (*sp == '^') {
      buf[0] = 1;
      sp++;
   }
   for (;;) {
      if (ep >= end)
         return 12;
      unsigned char c = (unsigned char)*sp++;
      // lastep marks the opcode a following "*" or "\{" will modify, so those two must not move
      // it.
      if (c != '*' && (c != '\\' || *sp != '{'))
         lastep = ep;
      if (c == '\0') {
         if (bracketp != 0)
            return 7;
         *ep++ = CCEOF;
         buf[1] = (unsigned char)nbra;
         return 0;
      }
      switch (c) {
      case '.':
         *ep++ = CDOT;
         continue;
      case '\n':
         return 4;
      case '*':
         // With nothing before it to repeat, or right after "\(" or "\)", a star is an ordinary
         // character.
         if (!lastep || *lastep == CBRA || *lastep == CKET)
            break;
         *lastep |= STAR;
         continue;
      case '$':
         // "$" is an anchor only as the very last character; elsewhere it stands for itself.
         if (*sp != '\0')
            break;
         *ep++ = CDOL;
         continue;
      case '[': {
         unsigned char set[kClassBytes];
         memset(set, 0, sizeof set);
         bool neg = false;
         c = (unsigned char)*sp++;
         if (c == '^') {
            neg = true;
            c = (unsigned char)*sp++;
         }
         unsigned lc = 0;
         // The first character is taken before "]" is looked for, so "[]a]" holds "]" and "a".
         // This differs from the wildcard classes above.
         do {
            if (c == '\0' || c == '\n')
               return 11;
            if (c == '-' && lc != 0) {
               c = (unsigned char)*sp++;
               if (c == ']') {
                  set['-' >> 3] |= (unsigned char)(1 << ('-' & 7));
                  break;
               }
               if (c == '\0')
                  return 11;
               // Sets all but the upper end, which the common code below adds. In "[a-c]" this
               // loop sets "a" and "b", then "c" follows.
               while (lc < c) {
                  set[lc >> 3] |= (unsigned char)(1 << (lc & 7));
                  lc++;
               }
            }
            if (c == '\\') {
               c = (unsigned char)*sp++;
               if (c == 'n')
                  c = '\n';
               else if (c == '\0')
                  return 11;
            }
            lc = c;
            set[c >> 3] |= (unsigned char)(1 << (c & 7));
            c = (unsigned char)*sp++;
         } while (c != ']');
         if (neg)
            for (int i = 0; i < kClassBytes; i++)
               set[i] = (unsigned char)~set[i];
         // Inverting the map would otherwise let a class match the end of the text, and a repeat
         // would run past it.
         set[0] &= 0xFE; // never the terminating NUL
         // only the map bytes up to the last one in use are kept
         int n = kClassBytes;
         // "[a]" keeps 13 bytes, since 97 >> 3 is 12. At least one byte stays.
         while (n > 1 && set[n - 1] == 0)
            n--;
         if (ep + 2 + n >= end)
            return 12;
         *ep++ = CCL;
         *ep++ = (unsigned char)n;
         memcpy(ep, set, (size_t)n);
         ep += n;
         continue;
      }
      case '\\':
         c = (unsigned char)*sp++;
         switch (c) {
         case '(':
            if (nbra >= 9)
               return 12;
            // A stack of open group numbers, so "\)" closes the innermost: "\(a\(b\)\)" opens 0
            // and 1, then closes 1 and 0. The limit of nine groups also bounds this array.
            bracket[bracketp++] = nbra;
            *ep++ = CBRA;
            *ep++ = (unsigned char)nbra++;
            continue;
         case ')':
            if (bracketp <= 0)
               return 6;
            *ep++ = CKET;
            *ep++ = (unsigned char)bracket[--bracketp];
            closed++;
            continue;
         case '{': {
            if (!lastep || (*lastep != CCHR && *lastep != CDOT && *lastep != CCL))
               break; // nothing to repeat: a plain brace
            *lastep |= RNGE;
            bool comma = false;
            for (;;) {
               c = (unsigned char)*sp++;
               int i = 0;
               bool digits = false;
               while (c >= '0' && c <= '9') {
                  digits = true;
                  // Stops adding digits once past 1000, so a long number can't overflow and still
                  // fails the limit below.
                  if (i <= 1000)
                     i = i * 10 + (c - '0');
                  c = (unsigned char)*sp++;
               }
               if (!digits || (c != '\\' && c != ','))
                  return 2;
               if (i > kMaxRepeat)
                  return 1;
               if (ep + 2 >= end)
                  return 12;
               *ep++ = (unsigned char)i;
               if (c == ',') {
                  if (comma)
                     return 8;
                  comma = true;
                  // "\{2,\}" has no second number; kUnbounded is stored as the upper count.
                  if (*sp == '\\') {
                     sp++;
                     *ep++ = kUnbounded;
                     break;
                  }
                  continue;
               }
               break; // c was the backslash before "}"
            }
            if (*sp++ != '}')
               return 9;
            if (!comma) {
               // "\{3\}" is stored as the pair 3, 3, so the matcher always finds two counts.
               unsigned char low = ep[-1];
               *ep++ = low;
            } else if (ep[-1] != kUnbounded && ep[-1] < ep[-2])
               return 10;
            continue;
         }
         case 'n':
            c = '\n';
            break;
         case '\0':
            return 4;
         default:
            if (c >= '1' && c <= '9') {
               int n = c - '1';
               // The digit is checked against the number of groups closed so far: after "\(a\)",
               // "\1" passes and "\2" returns 3.
               if (n >= closed)
                  return 3;
               *ep++ = CBACK;
               *ep++ = (unsigned char)n;
               continue;
            }
            break;
         }
         break;
      default:
         break;
      }
      // ordinary character
      if (ep + 2 >= end)
         return 12;
      lastep = ep;
      *ep++ = CCHR;
      *ep++ = c;
   }
}

bool
Same(const char *a, const char *b, long n)
{
   // strncmp stops at a NUL, so a text shorter than the group compares unequal without being read
   // past its end.
   return strncmp(a, b, (size_t)n) == 0;
}

// One single-character item at lp: does it match?
inline bool
ItemMatches(unsigned char kind, const unsigned char *ep, const char *lp)
{
   // No kind matches the terminating NUL, which is what ends the greedy loops in Adv.
   unsigned char c = (unsigned char)*lp;
   switch (kind) {
   case CCHR:
      return c == ep[0];
   case CDOT:
      return c != 0;
   default:
      return c != 0 && InClass(ep, c);
   }
}

// Runs the program from ep against the text at lp. Plain items advance in the loop; a repeated
// item takes as much as it can, then calls Adv for the rest of the program at each shorter length
// until one succeeds.
bool
Adv(const char *lp, const unsigned char *ep)
{
   const char *curlp;
   for (;;) {
      unsigned char op = *ep++;
      switch (op) {
      case CCHR:
         if (*ep++ == (unsigned char)*lp++)
            continue;
         return false;
      case CDOT:
         if (*lp++)
            continue;
         return false;
      case CDOL:
         if (*lp == '\0')
            continue;
         return false;
      case CCEOF:
         // The match may end before the text does; only a "$" demands the end.
         loc2 = lp;
         return true;
      case CCL:
         if (ItemMatches(CCL, ep, lp)) {
            lp++;
            ep += ItemWidth(CCL, ep);
            continue;
         }
         return false;
      case CBRA:
         gMatch.bras[*ep++] = lp;
         continue;
      case CKET:
         gMatch.brae[*ep++] = lp;
         continue;
      case CCHR | RNGE:
      case CDOT | RNGE:
      case CCL | RNGE: {
         unsigned char kind = op & ~RNGE;
         int width = ItemWidth(kind, ep);
         const unsigned char *item = ep;
         unsigned low = ep[width], high = ep[width + 1];
         ep += width + 2;
         for (unsigned i = 0; i < low; i++, lp++)
            if (!ItemMatches(kind, item, lp))
               return false;
         // The required low count is taken; backing off must not go below this point. With
         // "a\{2,4\}" on "aaaaa", curlp is at offset 2 and lp goes up to 4.
         curlp = lp;
         for (unsigned i = low; (high == kUnbounded || i < high) && ItemMatches(kind, item, lp);
              i++)
            lp++;
         // lp is one past the last character taken; give back one at a time
         for (;;) {
            if (lp == locs)
               return false;
            if (Adv(lp, ep))
               return true;
            if (lp <= curlp)
               return false;
            lp--;
         }
      }
      case CBACK: {
         const char *b = gMatch.bras[*ep];
         long ct = gMatch.brae[*ep++] - b;
         if (Same(b, lp, ct)) {
            lp += ct;
            continue;
         }
         return false;
      }
      case CBACK | STAR: {
         const char *b = gMatch.bras[*ep];
         long ct = gMatch.brae[*ep++] - b;
         // An empty group would leave lp in place and the loop below would never end. Any number
         // of empty copies matches, so matching just goes on.
         if (ct == 0)
            continue;
         curlp = lp;
         while (Same(b, lp, ct))
            lp += ct;
         while (lp >= curlp) {
            if (Adv(lp, ep))
               return true;
            lp -= ct;
         }
         return false;
      }
      case CCHR | STAR:
      case CDOT | STAR:
      case CCL | STAR: {
         unsigned char kind = op & ~STAR;
         int width = ItemWidth(kind, ep);
         curlp = lp;
         while (ItemMatches(kind, ep, lp))
            lp++;
         ep += width;
         // For "a*ab" on "aaab" the star takes three characters; the rest fails at offset 3, then
         // succeeds at 2.
         for (;;) {
            if (lp == locs)
               return false;
            if (Adv(lp, ep))
               return true;
            if (lp <= curlp)
               return false;
            lp--;
         }
      }
      default:
         return false;
      }
   }
}

int
Search(const char *text, const char *compiled)
{
   if (step(text, compiled))
      return (int)(loc1 - text);
   return -1;
}

} // namespace

// Compiles into the caller's buffer for use with step or advance and leaves the kept expression
// alone. Returns 0 or an error code; the smallest buffer accepted holds the header and the end
// mark.
int
regexp_compile_into(const char *expr, char *buf, int bufsize)
{
   if (!expr || !buf || bufsize < kHeader + 1)
      return 12;
   return Compile(expr, reinterpret_cast<unsigned char *>(buf), bufsize);
}

// Matches only at text itself, without looking at the circumflex flag or setting loc1.
int
advance(const char *text, const char *compiled)
{
   return Adv(text, reinterpret_cast<const unsigned char *>(compiled) + kHeader) ? 1 : 0;
}

int
step(const char *text, const char *compiled)
{
   const unsigned char *code = reinterpret_cast<const unsigned char *>(compiled) + kHeader;
   const char *p = text;
   // An anchored expression gets a single try. loc1 is set even if it fails, so it means something
   // only after a return of 1.
   if (compiled[0]) {
      loc1 = p;
      return Adv(p, code) ? 1 : 0;
   }
   // A plain first character lets most positions be skipped without calling Adv. A repeated one
   // has another opcode and can't come here, as "a*" may match nothing at all.
   if (code[0] == CCHR) {
      char c = (char)code[1];
      do {
         if (*p == c && Adv(p, code)) {
            loc1 = p;
            return 1;
         }
      } while (*p++);
      return 0;
   }
   // The position of the terminating NUL is tried too, so "$" on "abc" matches at offset 3 and
   // "a*" matches an empty text.
   do {
      if (Adv(p, code)) {
         loc1 = p;
         return 1;
      }
   } while (*p++);
   return 0;
}

const char *
regexp_errtext(int num)
{
   // Text for an unknown number lives here until the next such call on the same thread; the known
   // texts are constants.
   static thread_local char unknown[48];
   if (num >= 1 && num <= 12)
      return kErrTexts[num];
   snprintf(unknown, sizeof unknown, "Unknown Regexp_compile error %d", num);
   return unknown;
}

// Compiles, keeps and searches; a null or empty expression reuses the kept one. Returns the offset
// of the match or -1, which means either no match or an error. Only an error writes *err, so clear
// it beforehand to tell them apart.
int
Regexp_compile(const char *text, const char *expr, const char **err)
{
   if (expr && *expr) {
      char buf[RE_BUFSIZE];
      int rc = Compile(expr, reinterpret_cast<unsigned char *>(buf), RE_BUFSIZE);
      if (rc != 0) {
         if (err)
            *err = regexp_errtext(rc);
         return -1;
      }
      // Compiling into a local buffer first means a bad expression leaves the kept one usable.
      memcpy(gCurrent, buf, sizeof buf);
      gHaveCurrent = true;
   } else if (!gHaveCurrent) {
      if (err)
         *err = regexp_errtext(5);
      return -1;
   }
   // A null text still leaves the new expression in place for re_exec, despite the -1.
   if (!text)
      return -1;
   return Search(text, gCurrent);
}

int
re_exec(const char *text)
{
   if (!gHaveCurrent || !text)
      return -1;
   return Search(text, gCurrent);
}

const char *
regexp_check(const char *expr)
{
   if (!expr || !*expr)
      return gHaveCurrent ? nullptr : regexp_errtext(5);
   // A scratch buffer, so checking doesn't replace the kept expression.
   char buf[RE_BUFSIZE];
   int rc = Compile(expr, reinterpret_cast<unsigned char *>(buf), RE_BUFSIZE);
   return rc ? regexp_errtext(rc) : nullptr;
}

// Tries the alternatives in the order written and returns the offset for the first that matches,
// not the leftmost match: "b|a" on "ab" gives 1. Each one that compiles replaces the kept
// expression.
int
regexp_search_alt(const char *text, const char *pattern, const char **err)
{
   if (!text || !pattern || !*pattern)
      return -1;
   std::string alt;
   const char *p = pattern;
   // A bar at the very start belongs to the first alternative as a plain character.
   if (*p == '|')
      alt += *p++;
   for (;; p++) {
      if (*p == '\\' && p[1] == '|') {
         alt += "\\|"; // a plain bar inside this alternative
         p++;
         continue;
      }
      if (*p == '|' || *p == '\0') {
         // Empty alternatives, as in "a||b", are skipped; passed on, they would search with the
         // kept expression again.
         if (!alt.empty()) {
            int off = Regexp_compile(text, alt.c_str(), err);
            if (off >= 0)
               return off;
         }
         alt.clear();
         if (*p == '\0')
            return -1;
         continue;
      }
      alt += *p;
   }
}

bool
quit_word(const char *name)
{
   if (!name || !*name)
      return false;
   // Any run made up of these letters counts, whatever its length or mix, such as "qq" or "xQ".
   bool run = true;
   for (const char *p = name; *p && run; p++)
      run = strchr("QqXx", *p) != nullptr;
   if (run)
      return true;
   for (const char *w : {"ex", "exit", "qu", "quit"})
      if (strcasecmp(name, w) == 0)
         return true;
   return false;
}

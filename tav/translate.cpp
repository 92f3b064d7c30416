// Pathname translation table and conditional links.
#include "translate.h"

#include "rdmsg.h"
#include "readopts.h"
#include "select.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <vector>

namespace {

// Rewrites the leading part of archive names by a table of prefix pairs, and takes apart link
// targets that carry two paths. trans_load_table checks the lines of a table and hands the good
// ones to trans_add, which keeps gTrans sorted so that trans_name meets a longer prefix before a
// shorter one it begins with. trans_entry applies the table to an entry once gTrans is switched
// on. univlink and namelink share ParseCond and do not touch the table.
constexpr size_t kMaxName = 1023;

struct TransRec {
   std::string from, to;
   // Set by trans_entry at the first use of the record, so that its messages appear once.
   bool reported = false;
};

struct TransTable {
   std::vector<TransRec> recs; // sorted by normalised from-prefix, descending
   bool on = false;
};
TransTable gTrans;

bool
StartsWith(const char *s, const std::string &prefix)
{
   return strncmp(s, prefix.c_str(), prefix.size()) == 0;
}

// Returns the reason for refusing a table line, or null. The test for a double slash stands before
// the look at the third word, so a line marked f or F skips the later tests but not that one.
const char *
CheckLine(const std::vector<std::string> &w, bool *isComment)
{
   *isComment = false;
   if (!w.empty() && w[0] == "#") {
      *isComment = true;
      return nullptr;
   }
   if (w.empty() || w[0].empty())
      return "1st field is NULL";
   if (w.size() < 2)
      return "missing 2nd field";
   const std::string &from = w[0], &to = w[1];
   if (to.find("//") != std::string::npos)
      return "illegal char sequence in 2nd field";
   bool forced = w.size() >= 3 && (w[2][0] == 'f' || w[2][0] == 'F');
   if (forced)
      return nullptr;
   if (from.find_first_of("*?") != std::string::npos || to.find_first_of("*?") != std::string::npos)
      return "cannot use \"*\" or \"?\" chars";
   // With "usr/" to "opt" the name "usr/bin" would become "optbin", because trans_name puts the
   // rest directly behind the new prefix.
   if (from.back() == '/' && to.back() != '/')
      return "dangerous translation";
   if (to.find("/./") != std::string::npos || to.find("..") != std::string::npos)
      return "dangerous translation";
   if (from == ".")
      return "first field is \".\"";
   for (char c : to)
      if (!isprint((unsigned char)c))
         return "second field contanis unprintable character";
   return nullptr;
}

} // namespace

void
trans_clear()
{
   gTrans = TransTable();
}

bool
trans_enabled()
{
   return gTrans.on;
}

void
trans_enable()
{
   gTrans.on = true;
}

// Inserts before the first record that compares lower, which keeps the descending order: adding b
// to c, a gives c, b, a. With no lower record the new one goes to the end.
bool
trans_add(const char *from, const char *to)
{
   const char *nf = name_normalize(from, 2);
   size_t at = gTrans.recs.size();
   for (size_t i = 0; i < gTrans.recs.size(); i++) {
      int c = strcmp(name_normalize(gTrans.recs[i].from.c_str(), 2), nf);
      if (c == 0)
         return false;
      if (c < 0 && at == gTrans.recs.size())
         at = i;
   }
   TransRec r;
   r.from = from;
   r.to = to;
   gTrans.recs.insert(gTrans.recs.begin() + (long)at, r);
   return true;
}

bool
trans_load_table(const char *path)
{
   FILE *f = path ? fopen(path, "r") : nullptr;
   if (!f) {
      rd_msg(218, path ? path : "");
      return false;
   }
   bool ok = true;
   char *buf = nullptr;
   size_t cap = 0;
   ssize_t n;
   while ((n = getline(&buf, &cap, f)) >= 0) {
      std::string line(buf, (size_t)n);
      if (line.size() > 2147)
         line.resize(2147);
      if (!line.empty() && line.back() == '\n')
         line.pop_back();
      if (line.empty() || line[0] == '#')
         continue;
      std::vector<std::string> w = sel_split_words(line);
      if (w.empty())
         continue;
      bool comment;
      const char *err = CheckLine(w, &comment);
      if (comment)
         continue;
      if (!err && !trans_add(w[0].c_str(), w[1].c_str()))
         err = "duplicate first field";
      if (err) {
         rd_msg(219, line.c_str(), err);
         ok = false;
      }
   }
   free(buf);
   fclose(f);
   // Good records are put to use even if other lines were refused; the result false tells the
   // caller of those.
   if (!gTrans.recs.empty())
      gTrans.on = true;
   return ok;
}

int
trans_name(const char *name, std::string *out, int *rec)
{
   *out = name;
   if (gTrans.recs.empty())
      return 0;
   if (!strcmp(name, ".") || !strcmp(name, "/") || !strcmp(name, "./") || strstr(name, "//"))
      return 0;
   int level = g_ropt.matchLevel;
   for (size_t i = 0; i < gTrans.recs.size(); i++) {
      const TransRec &r = gTrans.recs[i];
      const char *rest = nullptr;
      // The exact comparison keeps the rest of the name as written. In the looser one lf counts
      // characters of the normalised text, so the rest has to come from there too.
      if (StartsWith(name, r.from)) {
         rest = name + r.from.size();
      } else if (level > 0) {
         const char *nn = name_normalize(name, level);
         const char *nf = name_normalize(r.from.c_str(), level);
         size_t lf = strlen(nf);
         if (strncmp(nn, nf, lf) == 0)
            rest = nn + lf;
      }
      if (!rest)
         continue;
      if (rec)
         *rec = (int)i;
      std::string nw = r.to + rest;
      if (nw.size() > kMaxName) {
         nw.resize(kMaxName);
         *out = nw;
         return -1;
      }
      *out = nw;
      return 1;
   }
   return 0;
}

bool
trans_entry(TransEntry *e)
{
   if (!gTrans.on)
      return true;
   std::string nw;
   int rec = -1;
   int rc = trans_name(e->name.c_str(), &nw, &rec);
   if (rc != 0) {
      bool isDir = (e->mode & S_IFMT) == S_IFDIR;
      // A directory whose name is used up, such as "home/" under "home/" to "./", is skipped
      // without a message.
      if (rc > 0 && isDir && (nw == "." || nw == "/" || nw == "./"))
         return false;
      // Joining can produce a double slash: with "a" to "b/" the name "a/x" becomes "b//x".
      if (rc < 0 || nw.find("//") != std::string::npos) {
         rd_msg(241, e->name.c_str(), nw.c_str());
         return false;
      }
      TransRec &r = gTrans.recs[(size_t)rec];
      if (!r.reported) {
         r.reported = true;
         rd_msg(215, r.from.c_str(), r.to.c_str());
         rd_msg(216, r.from.c_str(), r.to.c_str());
      }
      e->name = nw;
   }
   bool isLink = (e->mode & S_IFMT) == S_IFLNK;
   // A hard link has to follow the new name of its target; symbolic links are changed only on
   // request. A link name that cannot be translated is reported and kept, and the entry still goes
   // on.
   if (!e->linkName.empty() && (!isLink || g_ropt.linkNamesOfSymlinks)) {
      int lrc = trans_name(e->linkName.c_str(), &nw, nullptr);
      if (lrc < 0 || (lrc > 0 && nw.find("//") != std::string::npos))
         rd_msg(241, e->linkName.c_str(), nw.c_str());
      else if (lrc > 0)
         e->linkName = nw;
   }
   return true;
}

void
trans_dump()
{
   rd_list("**** pathname translation table ****\n");
   for (const TransRec &r : gTrans.recs) {
      std::string line = "\"" + r.from + "\" ==> \"" + r.to + "\"";
      rd_list(line.c_str());
   }
}

// ------------------------------------------------------ conditional links
namespace {

// A conditional link is " U:path U:path" with the two universe digits 1 and
// 2 in either order. Fills the two paths in the order they stand.
enum CondForm { kNotCond, kCond, kMalformed };

// For " 1:/a 2:/b" firstUniv is 1, p1 is /a and p2 is /b. The first path ends at the next blank,
// the second runs to the end of the text. The outputs are complete only with kCond.
CondForm
ParseCond(const char *t, int *firstUniv, std::string *p1, std::string *p2)
{
   if (t[0] != ' ' || (t[1] != '1' && t[1] != '2') || t[2] != ':')
      return kNotCond;
   *firstUniv = t[1] - '0';
   const char *s = t + 3;
   const char *blank = strchr(s, ' ');
   if (!blank)
      return kMalformed;
   p1->assign(s, (size_t)(blank - s));
   char other = *firstUniv == 1 ? '2' : '1';
   if (blank[1] != other || blank[2] != ':')
      return kMalformed;
   *p2 = blank + 3;
   return kCond;
}

} // namespace

// Takes the path of universe 2 wherever it stands: " 1:/a 2:/b" and " 2:/b 1:/a" both give /b.
// Malformed text comes back unchanged after a message.
std::string
univlink(const char *text)
{
   if (!text) {
      rd_msg(34, "iscondlink");
      return "";
   }
   int first;
   std::string a, b;
   CondForm f = ParseCond(text, &first, &a, &b);
   if (f == kNotCond)
      return text;
   if (f == kMalformed) {
      rd_msg(34, "univlink");
      return text;
   }
   std::string ucb = first == 2 ? a : b;
   if (ucb.size() > kMaxName)
      ucb.resize(kMaxName);
   return ucb;
}

// " 1:/a 2:/b" becomes " att:/a ucb:/b", with the order of the two kept. Malformed text is
// returned as it is, here without a message.
std::string
namelink(const char *text)
{
   if (!text) {
      rd_msg(34, "namelink");
      return "";
   }
   int first;
   std::string a, b;
   if (ParseCond(text, &first, &a, &b) != kCond)
      return text;
   return first == 1 ? " att:" + a + " ucb:" + b : " ucb:" + a + " att:" + b;
}

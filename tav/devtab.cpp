// Device table and global parameters: table choice, syntax, keyword
// parsing, dumps, the device list and the raw-partition table.
#include "devtab.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modes.h"
#include "msg.h"
#include "run.h"
#include "select.h"
#include "sys.h"

// Chooses a device table, parses one device's entry and the global parameters out of it, and
// answers questions about that device from the result. Descriptor arrays tie keyword names to
// fixed addresses in params and dev_record, so one set of routines resets, parses and dumps both.
// A lookup resets everything, takes global lines and the entry from the table, then lets the
// environment override the globals. The errno and flag queries read the result through cur_dev and
// so depend on an earlier lookup. The device list and the raw-partition table below keep their own
// state, apart from a path and a match level taken from params.
TavParams params;
DeviceEntry dev_record;
// Either null or &dev_record. There is one record, so a new lookup overwrites the entry that
// earlier callers were using.
DeviceEntry *cur_dev = nullptr;
std::string devtab_name;

namespace {

// The keyword in the table is the field's own name, so renaming a field changes the table syntax.
// The address is taken from the global dev_record, not from a record passed in later.
#define DK(n, kind, def, val, unit)                                                                \
   {                                                                                               \
#n, &dev_record.n, kind, def, val, unit, 0                                                   \
   }
// Flags share the one flags word, and the default-value slot carries the bit mask instead of a
// default. Code that walks the descriptors must therefore test for PK_FLAG before it reads defval
// as a value.
#define DF(n, bit)                                                                                 \
   {                                                                                               \
#n, &dev_record.flags, PK_FLAG, nullptr, bit, 0, 0                                           \
   }
ParamDesc g_keywords[] = {
   DK(devname, PK_TEXT, "", 0, 0),
   DF(tape, DF_TAPE),
   DF(rawtape, DF_RAWTAPE),
   DF(reblocks, DF_REBLOCKS),
   DF(ignoreclose, DF_IGNORECLOSE),
   DF(noautoscan, DF_NOAUTOSCAN),
   DF(rawfloppy, DF_RAWFLOPPY),
   DF(shmcopy, DF_SHMCOPY),
   DF(format, DF_FORMAT),
   DF(eject, DF_EJECT),
   DF(qfwrite, DF_QFWRITE),
   DF(reopen, DF_REOPEN),
   DF(noreopen, DF_NOREOPEN),
   DF(norewind, DF_NOREWIND),
   DF(advance, DF_ADVANCE),
   DF(openrw, DF_OPENRW),
   DF(largefile, DF_LARGEFILE),
   DK(resetcmd, PK_TEXT, nullptr, 0, 0),
   DK(fmtcmd, PK_TEXT, nullptr, 0, 0),
   DK(rfmcmd, PK_TEXT, nullptr, 0, 0),
   DK(wfmcmd, PK_TEXT, nullptr, 0, 0),
   DK(retencmd, PK_TEXT, nullptr, 0, 0),
   DK(rewindcmd, PK_TEXT, nullptr, 0, 0),
   DK(positioncmd, PK_TEXT, nullptr, 0, 0),
   DK(locatecmd, PK_TEXT, nullptr, 0, 0),
   DK(ejectcmd, PK_TEXT, nullptr, 0, 0),
   DK(openretries, PK_INT, nullptr, 1, 0),
   DK(iotimeout, PK_INT, nullptr, 0, 0),
   DK(iowait, PK_INT, nullptr, 0, 0),
   DK(opentimeout, PK_INT, nullptr, 3600, 0),
   DK(maxrewindtime, PK_INT, nullptr, 0, 0),
   DK(minrewindtime, PK_INT, nullptr, 25, 0),
   DK(size, PK_UNITS, nullptr, 0, 2048),
   DK(bufsize, PK_SIZE, nullptr, 20480, 0),
   DK(asbufsize, PK_SIZE, nullptr, 262144, 0),
   DK(maxbufsize, PK_SIZE, nullptr, 0, 0),
   DK(minbufsize, PK_SIZE, nullptr, 0, 0),
   DK(blocksize, PK_SIZE, nullptr, 0, 0),
   DK(endnulls, PK_INT, nullptr, 0, 0),
   DK(shmseg, PK_SIZE, nullptr, 0, 0),
   DK(shmmax, PK_INT, nullptr, 0, 0),
   DK(shmall, PK_INT, nullptr, 0, 0),
   DK(seek, PK_INT, nullptr, 0, 0),
   DK(prerr, PK_INT, nullptr, 0, 0),
   DK(pwerr, PK_INT, nullptr, 0, 0),
   DK(zrerr, PK_INT, nullptr, 0, 0),
   DK(zwerr, PK_INT, nullptr, 0, 0),
   DK(frerr, PK_INT, nullptr, 0, 0),
   DK(fwerr, PK_INT, nullptr, 0, 0),
   DK(wperr, PK_INT, nullptr, 0, 0),
   DK(ederr, PK_INT, nullptr, 0, 0),
   DK(rmtsh, PK_TEXT, "no-rsh", 0, 0),
   DK(rmtsvr, PK_TEXT, "/etc/rmt", 0, 0),
};
#undef DK
#undef DF

// The last argument tells whether the environment may set the parameter. With 0, as for TAVHELP,
// only a global line in the table can change it.
#define GP(n, field, kind, def, val, ok)                                                           \
   {                                                                                               \
      n, &params.field, kind, def, val, 0, ok                                                      \
   }
ParamDesc g_globals[] = {
   GP("TAVTABONLY", tabonly, PK_YESNO, nullptr, 0, 1),
   GP("DEVNAMECHECK", devnamecheck, PK_YESNO, nullptr, 1, 1),
   GP("MATCHLEVEL", matchlevel, PK_INT, nullptr, 2, 1),
   GP("MAXFILENAMELEN", maxfilenamelen, PK_INT, nullptr, 255, 1),
   GP("MAXWRITES", maxwrites, PK_INT, nullptr, 1000, 1),
   GP("OVERWRITEPROTECT", overwriteprotect, PK_YESNO, nullptr, 1, 1),
   GP("READCHECKLEVEL", readchecklevel, PK_INT, nullptr, 1, 1),
   GP("RECYCLEDAYS", recycledays, PK_INT, nullptr, 7, 1),
   GP("ZBUFSIZE", zbufsize, PK_GSIZE, nullptr, 1050112, 1),
   GP("ZINBUFSIZE", zinbufsize, PK_GSIZE, nullptr, 4096, 1),
   GP("DIRDATESELECT", dirdateselect, PK_YESNO, nullptr, 0, 1),
   GP("ZOUTBUFSIZE", zoutbufsize, PK_GSIZE, nullptr, 6144, 1),
   GP("MOUNTCMD", mountcmd, PK_TEXT, nullptr, 0, 1),
   GP("UNMOUNTCMD", unmountcmd, PK_TEXT, nullptr, 0, 1),
   GP("TAVHELP", tavhelp, PK_TEXT, "/tav/tavhelp", 0, 0),
   GP("TAVMAXWARNINGS", maxwarnings, PK_INT, nullptr, 1000, 1),
   GP("TAVMAXERRORS", maxerrors, PK_INT, nullptr, 500, 1),
   GP("TAVXPAT", tavxpat, PK_TEXT, "/etc/tavxpat", 0, 1),
   GP("TAVRAW", tavraw, PK_TEXT, "/etc/tavraw", 0, 1),
   GP("TAVSMARTREST", tavsmartrest, PK_TEXT, "/etc/tavsmartrest", 0, 1),
   GP("TAVREMOVELOG", tavremovelog, PK_TEXT, "/usr/adm/tavremovelog", 0, 1),
   GP("TAVTMPDIR", tavtmpdir, PK_TEXT, "/usr/tmp", 0, 1),
   GP("TAVAUTOMOUNT", automount, PK_YESNO, nullptr, 1, 1),
};
#undef GP

struct ErrnoName {
   const char *name;
   int value;
};
// Numbers are written out with their Linux values rather than taken from errno.h. Two names may
// share a number, as EAGAIN and EWOULDBLOCK do, because the search goes by name.
const ErrnoName g_errnos[] = {
   {"EPERM", 1},
   {"ENOENT", 2},
   {"ESRCH", 3},
   {"EINTR", 4},
   {"EIO", 5},
   {"ENXIO", 6},
   {"E2BIG", 7},
   {"ENOEXEC", 8},
   {"EBADF", 9},
   {"ECHILD", 10},
   {"EAGAIN", 11},
   {"ENOMEM", 12},
   {"EACCES", 13},
   {"EFAULT", 14},
   {"ENOTBLK", 15},
   {"EBUSY", 16},
   {"EEXIST", 17},
   {"EXDEV", 18},
   {"ENODEV", 19},
   {"ENOTDIR", 20},
   {"EISDIR", 21},
   {"EINVAL", 22},
   {"ENFILE", 23},
   {"EMFILE", 24},
   {"ENOTTY", 25},
   {"ETXTBSY", 26},
   {"EFBIG", 27},
   {"ENOSPC", 28},
   {"ESPIPE", 29},
   {"EROFS", 30},
   {"EMLINK", 31},
   {"EPIPE", 32},
   {"EDOM", 33},
   {"ERANGE", 34},
   {"EWOULDBLOCK", 11},
   {"EINPROGRESS", 115},
   {"EALREADY", 114},
   {"ENOTSOCK", 88},
   {"EDESTADDRREQ", 89},
   {"EMSGSIZE", 90},
   {"EPROTOTYPE", 91},
   {"ENOPROTOOPT", 92},
   {"EPROTONOSUPPORT", 93},
   {"ESOCKTNOSUPPORT", 94},
   {"EOPNOTSUPP", 95},
   {"EPFNOSUPPORT", 96},
   {"EAFNOSUPPORT", 97},
   {"EADDRINUSE", 98},
   {"EADDRNOTAVAIL", 99},
   {"ENETDOWN", 100},
   {"ENETUNREACH", 101},
   {"ENETRESET", 102},
   {"ECONNABORTED", 103},
   {"ECONNRESET", 104},
   {"ENOBUFS", 105},
   {"EISCONN", 106},
   {"ENOTCONN", 107},
   {"ESHUTDOWN", 108},
   {"ETIMEDOUT", 110},
   {"ECONNREFUSED", 111},
   {"ELOOP", 40},
   {"ENAMETOOLONG", 36},
   {"ENOTEMPTY", 39},
   {"ENOMSG", 42},
   {"EIDRM", 43},
   {"ECHRNG", 44},
   {"EL2NSYNC", 45},
   {"EL3HLT", 46},
   {"EL3RST", 47},
   {"ELNRNG", 48},
   {"EUNATCH", 49},
   {"ENOCSI", 50},
   {"EL2HLT", 51},
   {"EDEADLOCK", 35},
};

// Last resort when no table can be used. It goes through the same line reader as a file, so each
// entry must end in a newline, and a lookup without a name gets /dev/rmt0, the first entry.
const char kBuiltinTable[] =
   "/dev/rmt0 size=0 seek=0 prerr=0 pwerr=0 zrerr=EIO zwerr=0 frerr=0 fwerr=0 wperr=0 reopen "
   "rawtape tape advance\n"
   "/dev/nrmt0 size=0 seek=0 prerr=0 pwerr=0 zrerr=EIO zwerr=0 frerr=0 fwerr=0 wperr=0 noreopen "
   "tape rawtape "
   "norewind advance\n"
   "- size=0 seek=0 prerr=0 pwerr=0 zrerr=0 zwerr=0 frerr=0 fwerr=0 wperr=0\n";

// Puts one parameter back to its default. For a flag that means clearing its bit, since defval
// holds the mask.
void
SetDefault(const ParamDesc &d)
{
   switch (d.kind) {
   case PK_FLAG:
      *static_cast<uint32_t *>(d.addr) &= ~static_cast<uint32_t>(d.defval);
      break;
   case PK_TEXT: {
      OptText *t = static_cast<OptText *>(d.addr);
      // A null default text leaves the parameter unset, while "" makes it set but empty. The dump
      // shows the two differently, and callers such as check_mount_cmds test the set mark.
      t->set = d.deftext != nullptr;
      t->v = d.deftext ? d.deftext : "";
      break;
   }
   default:
      *static_cast<int64_t *>(d.addr) = d.defval;
      break;
   }
}

// Value text of name=value in text: the first word that begins with it.
// Double quotes group words and are removed.
bool
FindValue(const char *text, const char *name, std::string *out)
{
   size_t nl = strlen(name);
   for (const char *p = text; *p;) {
      while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
         p++;
      if (!*p)
         break;
      // The '=' must follow the name at once and the name must start the word, so looking for
      // "size" passes over "bufsize=20480".
      bool match = strncmp(p, name, nl) == 0 && p[nl] == '=';
      const char *v = p + (match ? nl + 1 : 0);
      std::string val;
      bool inq = false;
      const char *q = v;
      // Words that do not match are scanned with the same quote handling, so text inside another
      // keyword's quoted value is not mistaken for a keyword. An unclosed quote runs to the end of
      // the text.
      for (; *q; q++) {
         if (*q == '"') {
            inq = !inq;
            continue;
         }
         if (!inq && (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r'))
            break;
         val += *q;
      }
      if (match) {
         *out = val;
         return true;
      }
      p = q;
   }
   return false;
}

void
SetFromValue(const ParamDesc &d, const std::string &val)
{
   switch (d.kind) {
   case PK_TEXT: {
      OptText *t = static_cast<OptText *>(d.addr);
      t->set = true;
      t->v = val;
      break;
   }
   case PK_YESNO: {
      // Only the first letter counts. Anything else restores the default, so OVERWRITEPROTECT=0
      // gives 1, not 0.
      int64_t *p = static_cast<int64_t *>(d.addr);
      if (!val.empty() && (val[0] == 'Y' || val[0] == 'y'))
         *p = 1;
      else if (!val.empty() && (val[0] == 'N' || val[0] == 'n'))
         *p = 0;
      else
         *p = d.defval;
      break;
   }
   default: {
      int64_t *p = static_cast<int64_t *>(d.addr);
      // Numbers go through getsize with the keyword's unit, or 1 if it has none. For size that
      // unit is 2048.
      if (!val.empty() && val[0] >= '0' && val[0] <= '9') {
         *p = getsize(val.c_str(), d.unit ? d.unit : 1);
      } else {
         // A value that does not start with a digit is looked up as an errno name, so zrerr=EIO
         // stores 5. Unknown names contribute nothing, which leaves 0 for an empty value or one
         // with a leading minus sign.
         int64_t v = 0;
         size_t start = 0;
         while (start <= val.size()) {
            size_t bar = val.find('|', start);
            std::string nm =
               val.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            int64_t e = errno_by_name(nm.c_str());
            if (e > 0)
               v |= e;
            if (bar == std::string::npos)
               break;
            start = bar + 1;
         }
         *p = v;
      }
      break;
   }
   }
}

// Applies one descriptor to the text and leaves the field untouched when its keyword is absent.
// Defaults must therefore be in place beforehand.
void
ParseDesc(const ParamDesc &d, const char *text)
{
   if (d.kind == PK_FLAG) {
      std::string w;
      for (const char *p = text;; p++) {
         // The terminating null counts as a separator, so the last word is compared too. Whole
         // words are compared because some flag names contain others: "noreopen" must not switch
         // on reopen.
         if (!*p || *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') {
            if (w == d.name)
               *static_cast<uint32_t *>(d.addr) |= static_cast<uint32_t>(d.defval);
            w.clear();
            if (!*p)
               break;
         } else {
            w += *p;
         }
      }
      return;
   }
   std::string val;
   if (FindValue(text, d.name, &val))
      SetFromValue(d, val);
}

// Runs after the table has been read, so a value from the environment wins over one from a global
// line.
void
ApplyEnvironment()
{
   for (const ParamDesc &d : g_globals) {
      if (!d.global_ok)
         continue;
      const char *v = tav_getenv(d.name);
      if (v)
         SetFromValue(d, v);
   }
}

// Table source: a file or a text, read one logical line at a time.
struct TableSource {
   // Set either f or text. With both null, NextLine reports message 34 and ends; f takes
   // precedence if both are set. The caller closes f.
   FILE *f = nullptr;
   const char *text = nullptr;
   size_t pos = 0;
   int line = 0;

   bool
   NextLine(std::string *out)
   {
      out->clear();
      for (;;) {
         char buf[1026];
         bool got = false;
         if (f) {
            got = fgets(buf, sizeof buf, f) != nullptr;
         } else if (text) {
            if (text[pos]) {
               size_t n = 0;
               // At most 1024 characters are copied, which leaves room in the 1026 bytes for the
               // newline and the terminating null.
               while (text[pos] && text[pos] != '\n' && n < sizeof buf - 2)
                  buf[n++] = text[pos++];
               if (text[pos] == '\n')
                  buf[n++] = text[pos++];
               buf[n] = 0;
               got = true;
            }
         } else {
            report_msg(34, "NextEntry");
            return false;
         }
         // If the source ends right after a continued line, what has been gathered still counts as
         // a line. Blank lines return true with an empty string, so false means there is nothing
         // more.
         if (!got)
            return !out->empty();
         line++;
         size_t n = strlen(buf);
         // A backslash before the newline joins the next line on. The newline itself stays in the
         // result, where it separates words, so "tape\" followed by "advance" gives two keywords
         // and not "tapeadvance".
         if (n >= 2 && buf[n - 2] == '\\' && buf[n - 1] == '\n') {
            buf[n - 2] = '\n';
            buf[n - 1] = 0;
            *out += buf;
            continue;
         }
         if (n && buf[n - 1] == '\n')
            buf[n - 1] = 0;
         *out += buf;
         return true;
      }
   }
};

// Compares whole names between the bars. In "/dev/rmt0|/dev/nrmt0" both full names match, but
// "/dev/rmt" does not.
bool
NameListHas(const std::string &names, const char *dev)
{
   size_t start = 0;
   for (;;) {
      size_t bar = names.find('|', start);
      std::string nm =
         names.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      if (nm == dev)
         return true;
      if (bar == std::string::npos)
         return false;
      start = bar + 1;
   }
}

bool
IsRegular(const char *path)
{
   struct stat sb;
   return stat(path, &sb) == 0 && S_ISREG(sb.st_mode);
}

// Find the entry for dev (null: the first) in src; fills rec.
bool
FindEntry(TableSource *src, const char *dev, DeviceEntry *rec)
{
   std::string line;
   while (src->NextLine(&line)) {
      if (line.empty())
         continue;
      if (line[0] == '#') {
         // A line starting with "#+" carries a global parameter; other '#' lines are comments. The
         // search stops at the matching entry, so global lines below that entry have no effect.
         if (line.size() > 1 && line[1] == '+')
            apply_global_line(line.c_str() + 2);
         continue;
      }
      // Names end at the first blank, tab or joined newline. A line that starts with white space
      // yields an empty name list and is skipped.
      size_t ws = line.find_first_of(" \t\n");
      std::string names = line.substr(0, ws);
      if (names.empty())
         continue;
      if (dev && !NameListHas(names, dev))
         continue;
      // Must be set before the entry is parsed, because the format command has this name put into
      // it. With no name asked for, the first alias in the list is used.
      rec->entname = dev ? dev : names.substr(0, names.find('|'));
      parse_entry_text(ws == std::string::npos ? "" : line.c_str() + ws, rec);
      return true;
   }
   return false;
}

} // namespace

void
reset_params()
{
   for (const ParamDesc &d : g_globals)
      SetDefault(d);
   // Clears the whole word, including bits that no keyword in the array stands for.
   dev_record.flags = 0;
   for (const ParamDesc &d : g_keywords)
      SetDefault(d);
}

// Handles one parameter per line, the one whose name starts the text. True means the name was
// recognised, not that a value was stored: "MAXWRITES = 5" matches by name, but the space before
// '=' leaves the old value.
bool
apply_global_line(const char *text)
{
   for (const ParamDesc &d : g_globals) {
      const char *p = text;
      while (*p == ' ')
         p++;
      if (strncmp(p, d.name, strlen(d.name)) != 0)
         continue;
      // The environment's value takes precedence, so the table's is not even parsed. For
      // parameters the environment may not set, the table line applies regardless.
      if (d.global_ok && tav_getenv(d.name))
         return true;
      ParseDesc(d, p);
      return true;
   }
   return false;
}

// Keywords are stored through the descriptors into dev_record, while the adjustments below work on
// rec, so rec has to point to dev_record. Fields not mentioned keep what reset_params gave them.
void
parse_entry_text(const char *text, DeviceEntry *rec)
{
   DeviceEntry *saved = rec;
   (void)saved;
   for (const ParamDesc &d : g_keywords)
      ParseDesc(d, text);
   if (rec->minbufsize < 2048)
      rec->minbufsize = 2048;
   // Comes after the lower limit so that bufsize has the last word. With bufsize 1024 and no
   // minbufsize, the minimum first rises to 2048 and then drops to 1024.
   if (rec->minbufsize > rec->bufsize)
      rec->minbufsize = rec->bufsize;
   // Full format command: the keyword's text with the device name in
   // place of "%s" (a literal replacement, never a format).
   bool given = rec->fmtcmd.set;
   // Whether the keyword was present had to be noted first, since set becomes true further down in
   // either case. For /dev/rmt0 the default text becomes "format -f /dev/rmt0".
   std::string cmd = given ? rec->fmtcmd.v : "format -f %s";
   std::string dev = rec->entname;
   std::string full;
   for (size_t i = 0; i < cmd.size(); i++) {
      if (cmd[i] == '%' && i + 1 < cmd.size() && cmd[i + 1] == 's') {
         full += dev;
         i++;
      } else {
         full += cmd[i];
      }
   }
   rec->fmtcmd.set = true;
   // A command longer than 100 characters is dropped whole, not cut short, so a caller can meet a
   // set but empty fmtcmd.
   rec->fmtcmd.v = full.size() > 100 ? "" : full;
   // The built-in default command does not mark the device as formattable; an explicit fmtcmd
   // does, even without the format keyword.
   if (given)
      rec->flags |= DF_FORMAT;
}

// Returns the entry, or null if the table has none for this name; a null name takes the first
// entry. The globals are reset as well, so values put into params by other means are lost at each
// call.
DeviceEntry *
load_device_entry(const char *name)
{
   reset_params();
   dev_record.entname.clear();
   cur_dev = nullptr;
   // The table is read again for every lookup; its problems are told once.
   static bool told = false;
   bool report = !told;
   told = true;
   TableSource src;
   const char *env = tav_getenv("TAVTAB");
   std::string path = env ? env : "/etc/tavtab";
   run.tavtab_path = path;
   bool have = false;
   // TAVTAB may hold a path or the table itself. If it does not name a regular file, its non-empty
   // text is parsed as the table.
   if (!path.empty() && IsRegular(path.c_str())) {
      if (plain_access(path.c_str(), R_OK, report)) {
         src.f = fopen(path.c_str(), "r");
         if (!src.f && report)
            report_msg(16, path.c_str());
         else {
            devtab_name = path;
            have = true;
         }
      }
   } else if (env && *env) {
      src.text = env;
      devtab_name = "TAVTAB environment string";
      have = true;
   }
   // A path from TAVTAB that could not be used falls back to the standard table before the
   // built-in one.
   if (!have && path != "/etc/tavtab") {
      if (plain_access("/etc/tavtab", R_OK, report)) {
         src.f = fopen("/etc/tavtab", "r");
         if (src.f) {
            devtab_name = "/etc/tavtab";
            have = true;
         } else if (report) {
            report_msg(16, "/etc/tavtab");
         }
      }
   } else if (!have) {
      plain_access("/etc/tavtab", R_OK, report);
   }
   if (!have) {
      src.text = kBuiltinTable;
      devtab_name = "internal device table";
      if (report)
         report_msg(65);
   }
   if (FindEntry(&src, name, &dev_record))
      cur_dev = &dev_record;
   if (src.f)
      fclose(src.f);
   ApplyEnvironment();
   // Has to wait until here, because both the table and the environment can change the two limits.
   msg_set_limits(static_cast<int>(params.maxwarnings), static_cast<int>(params.maxerrors));
   return cur_dev;
}

// Returns -1 for a name not in the list, which cannot be confused with a real errno value.
int64_t
errno_by_name(const char *name)
{
   for (const ErrnoName &e : g_errnos)
      if (strcmp(e.name, name) == 0)
         return e.value;
   return -1;
}

static void
DumpLine(const ParamDesc &d)
{
   switch (d.kind) {
   case PK_FLAG:
      lst_append("%s: %s", d.name, (*static_cast<uint32_t *>(d.addr) & d.defval) ? "ON" : "OFF");
      break;
   case PK_YESNO:
      lst_append("%s=%s", d.name, *static_cast<int64_t *>(d.addr) ? "YES" : "NO");
      break;
   case PK_TEXT: {
      const OptText *t = static_cast<const OptText *>(d.addr);
      if (t->set)
         lst_append("%s=\"%s\"", d.name, t->v.c_str());
      else
         lst_append("%s=(null)", d.name);
      break;
   }
   default: {
      unsigned long v = static_cast<unsigned long>(*static_cast<int64_t *>(d.addr));
      // Values kept in 2048-byte units are shown in K, hence the doubling: a size of 100 prints as
      // 200K. The factor 2 is right for a unit of 2048 only.
      if (d.unit && d.unit % 1024 == 0)
         lst_append("%s=%luK", d.name, v * 2);
      else
         lst_append("%s=%lu", d.name, v);
      break;
   }
   }
   lst_emit();
}

void
dump_params()
{
   lst_append("**** environment variables / global tavtab parameters ****");
   lst_emit();
   for (const ParamDesc &d : g_globals)
      DumpLine(d);
   lst_emit();
   lst_append("**** tavtab parameters for device: %s ****", run.device.c_str());
   lst_emit();
   // Without an entry, dev_record holds nothing that belongs to the device, so only the heading is
   // printed.
   if (cur_dev)
      for (const ParamDesc &d : g_keywords)
         DumpLine(d);
   lst_emit();
   lst_append("**** system info ****");
   lst_emit();
   lst_append("compile date: %s", __DATE__ " " __TIME__);
   lst_emit();
   lst_append(" compiled on: %s", "linux x86_64");
   lst_emit();
}

void
dump_errnos()
{
   lst_emit();
   lst_append("**** error code definitions ****");
   lst_emit();
   for (const ErrnoName &e : g_errnos) {
      lst_append("%s=%d", e.name, e.value);
      lst_emit();
   }
}

// Checks the commands that are set and goes on after a failure, so that one call reports both.
bool
check_mount_cmds()
{
   bool ok = true;
   const OptText *cmds[2] = {&params.mountcmd, &params.unmountcmd};
   const char *names[2] = {"MOUNTCMD", "UNMOUNTCMD"};
   for (int i = 0; i < 2; i++) {
      if (!cmds[i]->set)
         continue;
      struct stat sb;
      const char *c = cmds[i]->v.c_str();
      // The whole value is taken as a path, so a command with arguments fails here unless a file
      // has that exact name.
      if (stat(c, &sb) != 0 || !S_ISREG(sb.st_mode) || access(c, X_OK) != 0) {
         report_msg(225, names[i], c);
         ok = false;
      }
   }
   return ok;
}

// The entry gives separate errno values for a call that returned a count and for one that failed.
// With zrerr=EIO, a read returning -1 with errno 5 is the end of the medium.
bool
err_end_of_medium(ssize_t result, int err, bool reading)
{
   if (!cur_dev)
      return false;
   // A configured 0 matches an err of 0 here. Since successful system calls do not clear errno,
   // the caller must zero it before the transfer for this comparison to mean anything.
   if (result >= 0)
      return err == (reading ? cur_dev->prerr : cur_dev->pwerr);
   return err == (reading ? cur_dev->zrerr : cur_dev->zwerr);
}

bool
err_end_of_device(ssize_t result, int err)
{
   // Without an entry, or with ederr left at 0, ENOSPC marks the end of the device. This is the
   // one errno test here that works with no entry loaded.
   int64_t ed = cur_dev && cur_dev->ederr ? cur_dev->ederr : ENOSPC;
   return result == -1 && err == ed;
}

bool
err_unformatted(ssize_t result, int err, bool reading)
{
   if (!cur_dev || result > 0)
      return false;
   int64_t f = reading ? cur_dev->frerr : cur_dev->fwerr;
   // Zero means that no such errno is configured. Without the test, a transfer returning 0 with no
   // error would count as unformatted.
   return f != 0 && err == f;
}

bool
err_write_protected(ssize_t result, int err)
{
   return cur_dev && result <= 0 && cur_dev->wperr != 0 && err == cur_dev->wperr;
}

bool
dev_rawtape()
{
   return cur_dev && (cur_dev->flags & DF_RAWTAPE);
}
bool
dev_eject()
{
   return cur_dev && (cur_dev->flags & DF_EJECT);
}
bool
dev_shmcopy()
{
   return cur_dev && (cur_dev->flags & DF_SHMCOPY);
}

bool
dev_can_seek(const char *name)
{
   // An entry decides by its seek value alone, with 1 to 2048 accepted; 0 and 4096 both mean no.
   // The file type matters only when no entry is loaded.
   if (cur_dev)
      return cur_dev->seek > 0 && cur_dev->seek <= 2048;
   return IsRegular(name);
}

namespace {
std::vector<std::string> g_devlist;
// Index into g_devlist, or -1 while the list is empty.
int g_devcursor = -1;
bool g_devstopped = false;
std::vector<RawPartEntry> g_rawtab;
bool g_rawloaded = false;
std::vector<RawDevice> g_rawdevs;
} // namespace

// The cursor names the device in use: the first one until a volume change.
void
devlist_add(const char *name)
{
   g_devlist.emplace_back(name);
   if (g_devcursor < 0)
      g_devcursor = 0;
}
// Moves the cursor back as well as returning the name. The returned text belongs to the list, so
// do not keep the pointer across devlist_add, which may move the strings.
const char *
devlist_first()
{
   g_devcursor = g_devlist.empty() ? -1 : 0;
   return g_devlist.empty() ? nullptr : g_devlist[0].c_str();
}
// Null marks the end of one round, not of the list. With devices a and b, calls give b, null, b,
// null; after a null the device to use is a, from devlist_current.
const char *
devlist_next()
{
   if (g_devlist.empty() || g_devstopped)
      return nullptr;
   g_devcursor++;
   if (g_devcursor >= static_cast<int>(g_devlist.size())) {
      g_devcursor = 0; // back to the first device, which the operator loads
      return nullptr;
   }
   return g_devlist[static_cast<size_t>(g_devcursor)].c_str();
}
const char *
devlist_current()
{
   return g_devcursor < 0 ? nullptr : g_devlist[static_cast<size_t>(g_devcursor)].c_str();
}
size_t
devlist_count()
{
   return g_devstopped ? 0 : g_devlist.size();
}
// Lasts for the rest of the run. Afterwards devlist_next gives null and the count is 0, but
// devlist_first and devlist_current still answer.
void
devlist_stop()
{
   g_devstopped = true;
}

static void
LoadRawTable()
{
   // Set before the file is opened, so a missing table is reported once and not tried again on
   // every lookup.
   g_rawloaded = true;
   const char *path = params.tavraw.set ? params.tavraw.v.c_str() : "/etc/tavraw";
   FILE *f = fopen(path, "r");
   if (!f) {
      report_msg(228, path);
      return;
   }
   char line[514];
   while (fgets(line, sizeof line, f)) {
      char *p = line;
      while (*p == ' ' || *p == '\t')
         p++;
      if (!*p || *p == '#' || *p == '\n')
         continue;
      char name[513], s1[64], s2[64], s3[64];
      // The widths keep each word within its array, terminating null included. Lines with fewer
      // than four words are skipped silently, and extra words are ignored.
      if (sscanf(p, "%512s %63s %63s %63s", name, s1, s2, s3) != 4)
         continue;
      RawPartEntry e;
      e.name = name;
      // The third column is converted first because size and offset, the second and fourth, need
      // it as their unit. A block size that is not positive is stored as read, but 2048 is used as
      // the unit.
      e.blksize = getsize(s2, 1);
      long long unit = e.blksize > 0 ? e.blksize : 2048;
      e.size = getsize(s1, 1, unit);
      e.offset = getsize(s3, 1, unit);
      g_rawtab.push_back(e);
   }
   fclose(f);
}

// Loads the table on first use and compares names exactly; the first entry wins. The pointer leads
// into the table and is good until rawpart_free.
const RawPartEntry *
rawpart_lookup(const char *name)
{
   if (!g_rawloaded)
      LoadRawTable();
   for (const RawPartEntry &e : g_rawtab)
      if (e.name == name)
         return &e;
   return nullptr;
}

// Accepts a device only if the raw table lists it and it is a character or block device. Adding
// the same name twice succeeds and keeps one record.
bool
rawdev_add(const char *name)
{
   const RawPartEntry *e = rawpart_lookup(name);
   if (!e) {
      report_msg(229, name);
      return false;
   }
   for (const RawDevice &d : g_rawdevs)
      if (d.part.name == name)
         return true;
   struct stat sb;
   if (stat(name, &sb) != 0 || !(S_ISCHR(sb.st_mode) || S_ISBLK(sb.st_mode))) {
      report_msg(230, name);
      return false;
   }
   RawDevice d;
   d.part = *e;
   // This pair identifies the device node's inode and the file system holding it, not the device
   // number (st_rdev). Lookups by number must pass the same two stat fields.
   d.ino = sb.st_ino;
   d.dev = sb.st_dev;
   g_rawdevs.push_back(d);
   return true;
}

std::vector<RawDevice> &
rawdev_list()
{
   return g_rawdevs;
}

// With a name, only the name is compared, as loosely as matchlevel allows; with null, only the
// inode pair. The pointer leads into the vector, so a later rawdev_add can invalidate it.
RawDevice *
rawdev_find(const char *name, uint64_t ino, uint64_t dev)
{
   for (RawDevice &d : g_rawdevs) {
      if (name && name_equal(d.part.name.c_str(), name, static_cast<int>(params.matchlevel)))
         return &d;
      if (!name && d.ino == ino && d.dev == dev)
         return &d;
   }
   return nullptr;
}

// Drops the chosen devices along with the table. The next lookup reads the file again, from
// whatever path params.tavraw then holds.
void
rawpart_free()
{
   g_rawtab.clear();
   g_rawloaded = false;
   g_rawdevs.clear();
}

/*
 * DictFile.cpp --
 *
 *    Reading a dictionary from its file syntax (with includes) and
 *    writing it back with the file's comments and order kept.  Files are
 *    replaced through a temporary file, fsync and rename, so a failed
 *    write never leaves a truncated file behind.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include "lib/config/DictInt.h"
#include "lib/config/Config.h"
#include "lib/msg/Hostinfo.h"
#include "lib/msg/LibHooks.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

namespace {

// Parses a text of name = value lines into dictionary entries and composes that text again for
// saving. A load opens the file, reads it line by line and splits each line into tokens, recursing
// for includes; only the top file's raw lines are recorded, each linked to the entry it defined. A
// write walks those lines, replaces the changed ones, appends explicit entries that have no line,
// and puts the result in place by rename. One global flag carries the "too deep" error up through
// the nested reads, so two loads must not run at the same time.
enum { DICT_LINE_BUF = 2048, DICT_MAX_INCLUDE_DEPTH = 30 };

/*
 * Set when an include went deeper than the limit: that error ends the
 * read of every file up to the top one, so the whole load fails.
 */
bool gDictTooDeep;

/* More than any configuration holds; a read stops there, so an endless stream ends. */
const uint64_t DICT_MAX_READ_BYTES = 64ull << 20;

enum DictLineStatus {
   DICT_LINE_OK,
   DICT_LINE_ERROR, // reported; reading goes on
   DICT_LINE_STOP,  // reported; reading of this file ends
};

bool
DictIsBlank(char c)
{
   return c == ' ' || c == '\t';
}

bool
DictIsLineEnd(char c)
{
   return c == '\0' || c == '\r' || c == '\n';
}

/*
 * The next token from *p: a quoted text (quotes kept), "=", or a run of
 * other characters.  FALSE when there is none (end, comment, line end).
 */
bool
DictNextToken(Dictionary *dict, const char **p, std::string *tok, DictLineStatus *status)
{
   const char *s = *p;
   // Blanks are skipped before a token, and an unquoted run also ends at "=" or a quote, so
   // `a="x"` gives the three tokens a, = and "x" without any blanks between them.
   while (DictIsBlank(*s)) {
      s++;
   }
   if (*s == '#' || DictIsLineEnd(*s)) {
      *p = s;
      return false;
   }
   const char *start = s;
   if (*s == '"' || *s == '\'') {
      // Only the same kind of quote closes the token, so a text in double quotes may hold an
      // apostrophe.
      const char *close = strchr(s + 1, *s);
      if (close == nullptr) {
         DictError(dict, "Missing closing quote\n");
         *status = DICT_LINE_ERROR;
         // With no closing quote the rest of the line is taken as the token. The call still
         // returns true, so the caller must look at *status to learn of the error.
         s += strcspn(s, "\r\n");
      } else {
         s = close + 1;
      }
   } else if (*s == '=') {
      s++;
   } else {
      while (!DictIsBlank(*s) && *s != '#' && !DictIsLineEnd(*s) && *s != '"' && *s != '\'' &&
             *s != '=') {
         s++;
      }
   }
   tok->assign(start, (size_t)(s - start));
   *p = s;
   return true;
}

// Adds a copy of the raw line at the tail of the list and links line and entry in both directions.
// DictCompose relies on both links: the line's to find a changed entry, the entry's to know that
// it needs no appending at the end.
void
DictAppendLine(Dictionary *dict, const char *text, DictEntry *entry)
{
   DictLine *l = static_cast<DictLine *>(calloc(1, sizeof *l));
   if (l == nullptr || (l->text = strdup(text)) == nullptr) {
      Panic("DictReadLine: can't allocate memory\n");
   }
   l->entry = entry;
   if (dict->linesTail) {
      dict->linesTail->next = l;
   } else {
      dict->lines = l;
   }
   dict->linesTail = l;
   if (entry) {
      entry->line = l;
   }
}

bool DictReadStream(Dictionary *dict, FILE *f, DictOrigin origin, int depth);

/*
 * Opens a file to read as a dictionary: without waiting for a writer (a
 * FIFO would block the open forever), and only a regular file, so that a
 * device such as /dev/zero is never read.  Null with errno set otherwise
 * (EINVAL for a file of another type).
 */
FILE *
DictOpenRegular(const char *path)
{
   // O_NONBLOCK lets the open of a FIFO return at once. The type is then checked with fstat on the
   // descriptor itself, so the file checked is the file that is read.
   int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      return nullptr;
   }
   struct stat st;
   if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return nullptr;
   }
   FILE *f = fdopen(fd, "r");
   if (f == nullptr) {
      // When fdopen fails it has not taken over the descriptor, so it is closed here; after
      // success, fclose on the stream closes both.
      close(fd);
   }
   return f;
}

/*
 * One line of at most size - 1 bytes into buf, its end included; the
 * number of bytes taken, 0 at the end of the stream.  *total counts every
 * byte taken from the stream.
 */
size_t
DictGetLine(FILE *f, char *buf, size_t size, uint64_t *total)
{
   size_t n = 0;
   int c;
   // One byte is kept free for the ending zero: with a 2048-byte buffer at most 2047 bytes are
   // taken, and a longer line stays partly in the stream for the caller to notice.
   while (n < size - 1 && (c = getc_unlocked(f)) != EOF) {
      buf[n++] = (char)c;
      if (c == '\n') {
         break;
      }
   }
   buf[n] = '\0';
   *total += n;
   return n;
}

// Handles the rest of a line after the word include: exactly one file name, quoted or not. A
// missing name, extra text or a file that can't be opened stops the including file, while errors
// inside the included file are reported but not passed on, apart from the depth limit.
DictLineStatus
DictReadInclude(Dictionary *dict, const char **p, DictOrigin origin, int depth)
{
   DictLineStatus status = DICT_LINE_OK;
   std::string name;
   if (!DictNextToken(dict, p, &name, &status)) {
      DictError(dict, "No file specified for include\n");
      return DICT_LINE_STOP;
   }
   std::string extra;
   if (name == "=" || DictNextToken(dict, p, &extra, &status)) {
      DictError(dict, "Syntax error in include\n");
      return DICT_LINE_STOP;
   }
   // The size check keeps a lone quote character from being treated as both the opening and the
   // closing quote.
   if (name.size() >= 2 && (name[0] == '"' || name[0] == '\'') && name.back() == name[0]) {
      name = name.substr(1, name.size() - 2);
   }
   FILE *f = DictOpenRegular(name.c_str());
   if (f == nullptr) {
      DictError(dict, "Cannot open dict include file %s\n", name.c_str());
      return DICT_LINE_STOP;
   }
   // The top file has depth 0, so an include met at depth 29 is still read as level 30, and one
   // met at depth 30 is refused. This is also what ends a file that includes itself.
   if (depth + 1 > DICT_MAX_INCLUDE_DEPTH) {
      DictError(dict, "Too many include levels\n");
      gDictTooDeep = true;
   } else {
      DictReadStream(dict, f, origin, depth + 1); // its errors do not fail this file
   }
   // The flag is tested after the nested read as well, since its result is ignored: each level
   // sees the flag, returns a stop, and the error so reaches the top file.
   if (gDictTooDeep) {
      status = DICT_LINE_STOP;
   }
   fclose(f);
   return status;
}

// Parses one line and adds the entry it defines, if any, handing it back through *defined. That
// stays null for blank lines, comments, includes and refused assignments; the caller still records
// such a line, so it survives a rewrite. An error status does not mean that no entry was made: a
// badly closed string is reported and stored all the same.
DictLineStatus
DictReadLine(Dictionary *dict, const char *line, DictOrigin origin, int depth, DictEntry **defined)
{
   DictLineStatus status = DICT_LINE_OK;
   const char *p = line;
   std::string first;
   *defined = nullptr;
   dict->lineNumber++;
   if (!DictNextToken(dict, &p, &first, &status)) {
      return status;
   }
   if (first == "include") {
      DictLineStatus inc = DictReadInclude(dict, &p, origin, depth);
      return inc != DICT_LINE_OK ? inc : status;
   }
   std::string eq;
   if (!DictNextToken(dict, &p, &eq, &status) || eq != "=") {
      DictError(dict, "Malformed assignment\n");
      return DICT_LINE_STOP;
   }

   while (DictIsBlank(*p)) {
      p++;
   }
   const char *value = p;
   const char *end = p;
   bool quoted = *value == '"' || *value == '\'';
   bool protect = quoted;
   // A "#" starts a comment only outside the quotes. For `a = "x#y" # note` the first "#" is
   // passed over under protection, the closing quote ends the protection, and the second "#" ends
   // the value; after the trailing blank is trimmed, `"x#y"` remains and is stored as x#y.
   for (end = quoted ? value + 1 : value; !DictIsLineEnd(*end); end++) {
      if (protect && (*end == '"' || *end == '\'')) {
         protect = false;
      } else if (!protect && *end == '#') {
         break;
      }
   }
   while (end > value && DictIsBlank(end[-1])) {
      end--;
   }
   // An empty value has to be written as a pair of quotes: `a = ""` has two characters here and
   // passes, while `a =` is an error that ends the read of this file.
   if (end == value) {
      DictError(dict, "Missing right-hand side of assignment\n");
      return DICT_LINE_STOP;
   }
   if (*value == '=') {
      DictError(dict, "Values may not begin with '='\n");
      return DICT_LINE_STOP;
   }
   std::string text(value, (size_t)(end - value));
   if (quoted) {
      bool closed = text.size() >= 2 && text.back() == text[0];
      if (!closed) {
         DictError(dict, "Invalid string\n");
         status = DICT_LINE_ERROR;
      }
      text = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();
   }

   // The first definition wins, whether it came from this file or an included one. The repeated
   // line is reported and gets no entry, but reading goes on.
   if (Dictionary_Find(dict, first.c_str()) != nullptr) {
      DictError(dict, "Variable `%s' is already defined\n", first.c_str());
      return DICT_LINE_ERROR;
   }
   // Values read from a file are stored as untyped text, because the type is known only when a
   // caller asks for the entry.
   DictValue v;
   v.str = const_cast<char *>(text.c_str());
   *defined = DictAddEntry(dict, first.c_str(), DICT_ANY, &v, origin);
   return status;
}

/* Reads lines until the end or a stopping error; TRUE when no error at all. */
bool
DictReadStream(Dictionary *dict, FILE *f, DictOrigin origin, int depth)
{
   char buf[DICT_LINE_BUF];
   bool ok = true;
   uint64_t total = 0;
   size_t len;
   while ((len = DictGetLine(f, buf, sizeof buf, &total)) != 0) {
      // The count is kept for each stream, so every included file has its own limit.
      if (total > DICT_MAX_READ_BYTES) {
         dict->lineNumber++;
         DictError(dict, "File too large\n");
         return false;
      }
      if (len == sizeof buf - 1 && buf[len - 1] != '\n') {
         // A full buffer without a line end is either a longer line or a last line of exactly 2047
         // bytes. Reading one more byte tells them apart: at the end of the stream the line is
         // accepted.
         int c = getc(f);
         if (c != EOF) {
            // A longer line than the buffer is refused rather than split in two.
            dict->lineNumber++;
            DictError(dict, "Line too long\n");
            return false;
         }
      }
      DictEntry *entry = nullptr;
      DictLineStatus status = DictReadLine(dict, buf, origin, depth, &entry);
      // Lines of included files are not recorded, so a rewritten file keeps its include line and
      // does not take over their comments and layout.
      if (depth == 0) {
         DictAppendLine(dict, buf, entry);
      }
      if (status != DICT_LINE_OK) {
         ok = false;
      }
      if (status == DICT_LINE_STOP) {
         break;
      }
   }
   return ok;
}

/* The program's full path for a "#!" line; empty when unknown. */
std::string
DictProgramPath()
{
   const char *recorded = Hostinfo_ProgramPath(nullptr);
   if (recorded && recorded[0] == '/') {
      return recorded;
   }
   // A recorded path with a slash but no leading one is relative, so it is joined to the current
   // directory. A bare name says nothing about the directory, so the path then comes from the
   // ostrel.fullpath setting.
   if (recorded && strchr(recorded, '/')) {
      char *cwd = Hostinfo_Cwd();
      std::string full = std::string(cwd ? cwd : "") + "/" + recorded;
      free(cwd);
      return full.size() <= 1023 ? full : std::string(); // too long: no "#!" line
   }
   char *configured = Config_GetPathName("", "ostrel.fullpath");
   std::string path = configured ? configured : "";
   free(configured);
   return path;
}

bool
DictLineDefines(const DictLine *l, const char *name)
{
   return l->entry && strcasecmp(l->entry->name, name) == 0;
}

// Appends the entry as a full line in the syntax that DictReadLine accepts. Strings and untyped
// values are put in quotes, so an empty one can be read back and a "#" in it does not start a
// comment.
void
DictWriteEntry(std::string *out, const DictEntry *e)
{
   char num[64];
   *out += e->name;
   *out += " = ";
   switch (e->type) {
   case DICT_ANY:
   case DICT_STRING:
      *out += "\"";
      *out += e->value.str ? e->value.str : "";
      *out += "\"\n";
      return;
   case DICT_BOOL:
      *out += e->value.b ? "TRUE\n" : "FALSE\n";
      return;
   case DICT_LONG:
      snprintf(num, sizeof num, "%li\n", (long)e->value.l);
      *out += num;
      return;
   case DICT_DOUBLE:
      snprintf(num, sizeof num, "%g\n", e->value.d);
      *out += num;
      return;
   // Any value other than 1 and 0 is written as DEFAULT, not just -1.
   case DICT_TRISTATE:
      *out += e->value.tri == 1 ? "TRUE\n" : e->value.tri == 0 ? "FALSE\n" : "DEFAULT\n";
      return;
   }
   Panic("Dictionary internal error - unknown parameter type\n");
}

/* Builds the file's text; *execWritten tells whether a "#!" line was made. */
std::string
DictCompose(Dictionary *dict, bool execLine, const char *firstKey, bool *execWritten)
{
   std::string out;
   *execWritten = false;
   DictLine *l = dict->lines;
   // A "#!" line already in the file is left alone. Once Dictionary_CheckExecLine has emptied a
   // stale one, this test no longer sees it and a new line is made, with the old arguments taken
   // from execTail.
   if (execLine && (l == nullptr || strncmp(l->text, "#!", 2) != 0)) {
      std::string prog = DictProgramPath();
      if (!prog.empty()) {
         out += "#!" + prog + dict->execTail + "\n";
         *execWritten = true;
      }
   }
   // Leading comments; an emptied line (a replaced "#!" line) writes nothing.
   for (; l != nullptr && (l->text[0] == '#' || (l->text[0] == '\0' && l->entry == nullptr));
        l = l->next) {
      out += l->text;
   }

   const DictEntry *first = nullptr;
   // The first key belongs right after the leading comments. If the line there already defines it,
   // nothing is moved and the main loop below writes it in the normal way.
   if (firstKey && !(l && DictLineDefines(l, firstKey))) {
      DictEntry *e = Dictionary_Find(dict, firstKey);
      DictLine *later = nullptr;
      for (DictLine *k = l; k != nullptr; k = k->next) {
         if (DictLineDefines(k, firstKey)) {
            later = k;
            break;
         }
      }
      if (later) {
         // The old line is emptied and unlinked rather than removed from the list, so the loop
         // below writes nothing for it and the key appears once.
         later->text[0] = '\0';
         later->entry = nullptr;
         e->line = nullptr;
      }
      if (e && e->origin != DICT_ORIGIN_DEFAULT) {
         out += std::string(firstKey) + " = " + DictValueAsString(e) + "\n";
         first = e; // written here, not again at the end
      } else {
         // With no entry, or one that only a read of a missing key inserted, the key is still
         // written, with the fixed value 2.
         out += std::string(firstKey) + " = 2\n";
      }
   }

   bool wroteLine = false;
   const char *lastLine = nullptr;
   std::string rewritten;
   for (; l != nullptr; l = l->next) {
      // Only a changed explicit entry has its line rebuilt, from its name and value alone. Every
      // other line goes out exactly as it was read, spacing and comments included.
      if (l->entry && l->entry->modified && l->entry->origin == DICT_ORIGIN_EXPLICIT) {
         rewritten.clear();
         DictWriteEntry(&rewritten, l->entry);
         out += rewritten;
         lastLine = nullptr;
      } else {
         out += l->text;
         lastLine = l->text;
      }
      wroteLine = true;
   }

   bool separated = false;
   for (const DictEntry *e = dict->entries; e != nullptr; e = e->next) {
      // Entries with a line were written by the loop above, and the first key may have been
      // written before it; writing either again would give a duplicate definition at the next
      // load.
      if (e->origin != DICT_ORIGIN_EXPLICIT || e->line != nullptr || e == first) {
         continue;
      }
      if (!separated) {
         separated = true;
         // A blank line sets the added entries apart unless the file already ends in one. If the
         // last line had no line end, this newline completes it, so the first added entry does not
         // run into it.
         if (wroteLine && !(lastLine && strcmp(lastLine, "\n") == 0)) {
            out += "\n";
         }
      }
      DictWriteEntry(&out, e);
   }
   return out;
}

/* Writes text to path through a temporary file in the same directory. */
bool
DictReplaceFile(const char *path, const std::string &text, bool addExec)
{
   std::string target = path;
   char resolved[PATH_MAX];
   struct stat st;
   bool exists = false;
   mode_t mode = 0666;
   if (lstat(path, &st) == 0) {
      if (S_ISLNK(st.st_mode) && realpath(path, resolved)) {
         target = resolved; // replace the link's file, keep the link
      }
      if (stat(target.c_str(), &st) == 0) {
         exists = true;
         mode = st.st_mode & 07777;
      }
   }
   // The temporary name extends the target's own path, which keeps both in one directory and so on
   // one file system, as rename requires. The process id keeps two processes from sharing the
   // name.
   std::string tmp = target + ".tmp" + std::to_string((int)getpid());
   int fd =
      open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exists ? 0600 : 0666);
   // A leftover with the same name is removed and the open tried once more; O_EXCL makes sure that
   // the file written to is newly created.
   if (fd < 0 && errno == EEXIST) {
      unlink(tmp.c_str());
      fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                exists ? 0600 : 0666);
   }
   if (fd < 0) {
      Msg_Append("msg.dict.write", "Cannot open configuration file %s (%s)\n", path,
                 Msg_ErrString());
      return FALSE;
   }
   size_t done = 0;
   bool ok = true;
   // A write may take only part of the text, so the loop continues from the bytes done, and an
   // interrupted call is repeated.
   while (done < text.size()) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         ok = false;
         break;
      }
      done += (size_t)n;
   }
   if (ok && exists && fchmod(fd, mode) != 0) {
      ok = false;
   }
   // The data must be on disk before the rename; otherwise a crash could leave the new name
   // pointing at incomplete contents.
   if (ok && fsync(fd) != 0) {
      ok = false;
   }
   // The error number is saved here because close and unlink may overwrite it before the message
   // is made.
   int err = errno;
   if (close(fd) != 0 && ok) {
      ok = false;
      err = errno;
   }
   if (ok && rename(tmp.c_str(), target.c_str()) != 0) {
      ok = false;
      err = errno;
   }
   if (!ok) {
      unlink(tmp.c_str());
      Msg_Append("msg.dict.write", "Cannot write configuration file %s (%s)\n", path,
                 Msg_StrError(err));
      return FALSE;
   }
   if (addExec) {
      if (stat(target.c_str(), &st) != 0) {
         Msg_Append("msg.dict.stat", "Cannot stat configuration file %s (%s)\n", path,
                    Msg_ErrString());
         return FALSE;
      }
      mode_t m = st.st_mode & 07777;
      // Execute permission is given to just those who may read: 0644 becomes 0755, and 0640
      // becomes 0750.
      m |= (m & S_IRUSR ? S_IXUSR : 0) | (m & S_IRGRP ? S_IXGRP : 0) | (m & S_IROTH ? S_IXOTH : 0);
      if (chmod(target.c_str(), m) != 0) {
         Msg_Append("msg.dict.chmod", "Cannot change mode of file %s (%s)\n", path,
                    Msg_ErrString());
         return FALSE;
      }
   }
   return TRUE;
}

} // namespace

// A file that can't be opened leaves the dictionary's old contents untouched, because clearing
// waits until the open has succeeded. After that the old contents are gone, and a false result can
// go with a partly filled dictionary, since entries read before or after an error stay.
bool
Dictionary_Load(Dictionary *dict, const char *path, DictOrigin origin)
{
   if (path == nullptr) {
      Dictionary_Clear(dict);
      return TRUE;
   }
   FILE *f;
   bool isStdin = strcmp(path, "-") == 0;
   if (isStdin) {
      f = stdin;
   } else {
      struct stat st;
      // These checks give each kind of failure its own message. DictOpenRegular checks the type
      // again, as the path may name another file by then.
      if (stat(path, &st) != 0) {
         DictError(nullptr, "Cannot stat configuration file %s (%s)\n", path, Msg_ErrString());
         return FALSE;
      }
      if (S_ISDIR(st.st_mode)) {
         DictError(nullptr, "File %s is a directory\n", path);
         return FALSE;
      }
      if (!S_ISREG(st.st_mode)) {
         DictError(nullptr, "File %s is not a regular file\n", path);
         return FALSE;
      }
      f = DictOpenRegular(path);
      if (f == nullptr) {
         DictError(nullptr, "Cannot open configuration file %s (%s)\n", path, Msg_ErrString());
         return FALSE;
      }
   }
   Dictionary_Clear(dict);
   dict->fileName = isStdin ? "<stdin>" : path;
   dict->lineNumber = 0;
   // The flag outlives a load, so without this reset one load that went too deep would make the
   // next one stop at its first include.
   gDictTooDeep = false;
   bool ok = DictReadStream(dict, f, origin, 0);
   // The name is the caller's pointer and is dropped after the read, so later errors neither use
   // it nor report a line.
   dict->fileName = nullptr;
   dict->lineNumber = 0;
   if (!isStdin) {
      fclose(f);
   }
   return ok;
}

// Only a "#!" line made in this write leads to execute permission; a file that already had one
// keeps its mode.
bool
Dictionary_Write(Dictionary *dict, const char *path, bool execLine, const char *firstKey)
{
   bool execWritten = false;
   std::string text = DictCompose(dict, execLine, firstKey, &execWritten);
   return DictReplaceFile(path, text, execWritten);
}

// Checks that the program named on the "#!" line is still an executable file and, if not, offers
// to replace the line. Nothing is written here: emptying the line makes the next Dictionary_Write
// compose a new one. A path that is not absolute is left unchecked.
void
Dictionary_CheckExecLine(Dictionary *dict, const char *fileName)
{
   DictLine *first = dict->lines;
   if (first == nullptr || strncmp(first->text, "#!", 2) != 0) {
      return;
   }
   const char *p = first->text + 2;
   while (DictIsBlank(*p)) {
      p++;
   }
   if (*p != '/') {
      return;
   }
   // For "#! /old/ostrel -x" the program is /old/ostrel and the tail is " -x", 3 characters with
   // its leading blank, so it can later be appended directly to the new path.
   size_t pathLen = strcspn(p, " \t\r\n");
   std::string prog(p, pathLen);
   const char *tail = p + pathLen;
   size_t tailLen = strcspn(tail, "\r\n");

   struct stat st;
   if (stat(prog.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) {
      return;
   }
   // The tail needs room for its ending zero, so at most 99 characters fit. A longer one would
   // lose arguments, so the user is asked to edit the file instead.
   if (tailLen >= DICT_EXEC_TAIL_SIZE) {
      dict->execTail[0] = '\0';
      Msg_Post(MSG_INFO, "msg.dictionary.usermustpatch",
               "File %s contains an invalid path\nto the ostrel executable.\nYou must manually "
               "edit the file and correct the path.\n",
               fileName);
      return;
   }
   memcpy(dict->execTail, tail, tailLen);
   dict->execTail[tailLen] = '\0';
   int answer = Msg_Question(Msg_YesNoButtons, "msg.dictionary.patchexecline",
                             "File %s contains an invalid path\nto the ostrel executable.\nDo "
                             "you want to correct the path?\n",
                             fileName);
   // The answer is judged by the button's label, not its position, and an index outside the two
   // buttons counts as a no.
   if (answer < 0 || answer > 1 || strcasecmp(Msg_YesNoButtons[answer].label, "yes") != 0) {
      return;
   }
   first->text[0] = '\0';
   // No entry has changed, so the dictionary must be marked by hand for the new line to count as a
   // change to save.
   dict->modifiedMark = TRUE;
   const LibHooks *hooks = LibHooks_Get();
   if (hooks->setConfigModified) {
      hooks->setConfigModified(TRUE);
   }
   Msg_Hint(TRUE, "hint.dictionary.mustsave", MSG_HINT_OK,
            "When the configuration file is saved, it will contain the correct path.\n");
}

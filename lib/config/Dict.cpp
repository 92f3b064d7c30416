/*
 * Dict.cpp --
 *
 *    Dictionary entries: lookup, typed get and set, conversion of untyped
 *    text, merging, dumping.  File reading and writing live in DictFile.cpp.
 */
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unordered_map>
#include "lib/config/DictInt.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"

/* Names compare without case; the index keys them by their lower-case form. */
struct DictIndex {
   // Points at entries that the dictionary's linked list owns, so the index has to be dropped
   // whenever the entries are freed.
   std::unordered_map<std::string, DictEntry *> byName;
};

namespace {

// Shared by all numbers that DictValueAsString formats; the next such call overwrites the text.
char gDictNumberBuf[1000];

// Folds just A to Z, independent of the locale, so "MemSize" and "memsize" give the same key.
std::string
DictIndexKey(const char *name)
{
   std::string key(name);
   for (char &c : key) {
      if (c >= 'A' && c <= 'Z') {
         c = (char)(c - 'A' + 'a');
      }
   }
   return key;
}

const char *const kTrueWords[] = {"true", "t", "yes", "y", "on", "1"};
const char *const kFalseWords[] = {"false", "f", "no", "n", "off", "0"};
const char *const kDefaultWords[] = {"default", "dontcare", "auto"};

template <size_t N>
bool
DictWordIn(const char *text, const char *const (&words)[N])
{
   for (const char *w : words) {
      if (strcasecmp(text, w) == 0) {
         return true;
      }
   }
   return false;
}

/* 1 TRUE, 0 FALSE, -1 not a bool. */
int
DictParseBool(const char *text)
{
   // An empty text counts as TRUE, so a line "name=" switches a boolean on.
   if (*text == '\0' || DictWordIn(text, kTrueWords)) {
      return 1;
   }
   if (DictWordIn(text, kFalseWords)) {
      return 0;
   }
   return -1;
}

// Treats DICT_ANY as the lowest and DICT_TRISTATE as the highest valid type; a type added outside
// that range would be refused by get and set.
bool
DictTypeValid(DictParamType type)
{
   return type >= DICT_ANY && type <= DICT_TRISTATE;
}

// Both types keep a heap string in value.str. This test decides whether a value is copied and
// freed as text or assigned as a plain number.
bool
DictIsStringType(DictParamType type)
{
   return type == DICT_ANY || type == DICT_STRING;
}

void
DictFreeEntry(DictEntry *e)
{
   // The value goes first, while the entry's type can still tell whether it owns a string.
   DictFreeValue(e);
   free(e->name);
   free(e);
}

} // namespace

bool
DictHasLineBreak(const char *text)
{
   return text != nullptr && strpbrk(text, "\r\n") != nullptr;
}

// Formats at most 199 characters and posts them. A dictionary with a file name adds the file and
// its current line to the message; callers pass null when there is no such position to report.
void
DictError(Dictionary *dict, const char *fmt, ...)
{
   char text[200];
   va_list args;
   va_start(args, fmt);
   vsnprintf(text, sizeof text, fmt, args);
   va_end(args);
   // Posting looks its text up in the store, which may come back here; an
   // error raised while one is being posted is only logged.
   static bool posting = false;
   if (posting) {
      Warning("%s", text);
      return;
   }
   posting = true;
   if (dict && dict->fileName) {
      Msg_Post(MSG_ERROR, "msg.dictionary.errorfileline",
               "Dictionary Error\nFile: %s   Line: %i\n%s", dict->fileName, dict->lineNumber, text);
   } else {
      Msg_Post(MSG_ERROR, "msg.dictionary.error", "Dictionary Error\n%s", text);
   }
   posting = false;
}

// The buffer must hold DICT_KEY_MAX + 1 bytes. Get, set and the look-ups by format all build their
// key here, so an overlong key is cut at the same place in each.
const char *
DictFormatKey(char *buf, const char *fmt, va_list args)
{
   if (vsnprintf(buf, DICT_KEY_MAX + 1, fmt, args) < 0) {
      buf[0] = '\0';
   }
   return buf;
}

/* The entry named by a key format and its arguments, or none. */
static DictEntry *
DictFindFmt(Dictionary *dict, const char *fmt, va_list args)
{
   char key[DICT_KEY_MAX + 1];
   return Dictionary_Find(dict, DictFormatKey(key, fmt, args));
}

// Zeroed memory is a valid empty dictionary: no entries, no lines, and a null index that
// DictAddEntry creates on first use.
Dictionary *
Dictionary_Create(void)
{
   Dictionary *dict = static_cast<Dictionary *>(calloc(1, sizeof *dict));
   if (dict == nullptr) {
      Panic("Dictionary_Create: unable to allocate memory");
   }
   return dict;
}

// Frees entries, lines and index but keeps the dictionary itself usable. Addresses that
// Dictionary_Get returned earlier point into the freed entries and must not be used afterwards.
void
Dictionary_Clear(Dictionary *dict)
{
   for (DictEntry *e = dict->entries; e != nullptr;) {
      DictEntry *next = e->next;
      DictFreeEntry(e);
      e = next;
   }
   for (DictLine *l = dict->lines; l != nullptr;) {
      DictLine *next = l->next;
      free(l->text);
      free(l);
      l = next;
   }
   dict->entries = dict->entriesTail = nullptr;
   delete dict->index;
   dict->index = nullptr;
   dict->lines = dict->linesTail = nullptr;
   dict->modifiedMark = FALSE;
   dict->execTail[0] = '\0';
}

void
Dictionary_Free(Dictionary *dict)
{
   if (dict) {
      Dictionary_Clear(dict);
      free(dict);
   }
}

DictEntry *
Dictionary_Find(Dictionary *dict, const char *name)
{
   // No index means that nothing was added since the dictionary was created or cleared.
   if (dict->index == nullptr) {
      return nullptr;
   }
   auto it = dict->index->byName.find(DictIndexKey(name));
   return it != dict->index->byName.end() ? it->second : nullptr;
}

// Clearing the pointer allows a later call or a new value without freeing the same string twice.
void
DictFreeValue(DictEntry *entry)
{
   if (DictIsStringType(entry->type)) {
      free(entry->value.str);
      entry->value.str = nullptr;
   }
}

/* Copies value into the entry (strings duplicated); the old value is freed. */
void
DictSetValue(DictEntry *entry, const DictValue *value)
{
   DictValue v;
   memset(&v, 0, sizeof v);
   if (value) {
      v = *value;
   }
   if (DictIsStringType(entry->type)) {
      char *copy = nullptr;
      if (v.str) {
         // The copy is made before the old string is freed, because the new value may be the
         // entry's own string, as when a caller sets what it just got.
         copy = strdup(v.str);
         if (copy == nullptr) {
            Panic("Dict: Out of memory\n");
         }
      }
      free(entry->value.str);
      entry->value.str = copy;
   } else {
      entry->value = v;
   }
}

// Appends at the tail, so the list keeps the order of insertion. It does not look for an existing
// name, and it leaves the modified flag clear; callers that need either must see to it themselves.
DictEntry *
DictAddEntry(Dictionary *dict, const char *name, DictParamType type, const DictValue *value,
             DictOrigin origin)
{
   // The zeroed entry matters: DictSetValue frees the old string, which has to be null at this
   // point.
   DictEntry *e = static_cast<DictEntry *>(calloc(1, sizeof *e));
   if (e == nullptr || (e->name = strdup(name)) == nullptr) {
      Panic("DictAddEntry: can't allocate memory.\n");
   }
   e->type = type;
   e->origin = origin;
   DictSetValue(e, value);
   if (dict->entriesTail) {
      dict->entriesTail->next = e;
   } else {
      dict->entries = e;
   }
   dict->entriesTail = e;
   if (dict->index == nullptr) {
      dict->index = new DictIndex;
   }
   // The first entry of a name is the one a look-up finds.
   dict->index->byName.emplace(DictIndexKey(name), e);
   return e;
}

namespace {

uint32_t gDictInvalidValues; // values that failed their conversion, ever

bool DictParseValue(Dictionary *dict, const char *text, const char *name, DictParamType type,
                    DictValue *out);

} // namespace

// The count never goes back when a dictionary is cleared, so two readings around an operation tell
// whether conversions failed in between.
uint32_t
Dictionary_InvalidValueCount(void)
{
   return gDictInvalidValues;
}

// Counts failures on behalf of DictParseValue. Even then the output holds a usable value, which
// DictConvert and DictReplace store without checking the result.
bool
DictParse(Dictionary *dict, const char *text, const char *name, DictParamType type, DictValue *out)
{
   if (!DictParseValue(dict, text, name, type, out)) {
      gDictInvalidValues++;
      return FALSE;
   }
   return TRUE;
}

namespace {

// Turns text into a value of the given type. For string types the result borrows the text instead
// of copying it, so the caller has to copy it or keep the text alive.
bool
DictParseValue(Dictionary *dict, const char *text, const char *name, DictParamType type,
               DictValue *out)
{
   memset(out, 0, sizeof *out);
   (void)dict;
   switch (type) {
   case DICT_ANY:
   case DICT_STRING:
      out->str = const_cast<char *>(text);
      return TRUE;
   case DICT_BOOL: {
      int b = DictParseBool(text);
      // A text that is not a boolean is reported and leaves FALSE as the value.
      out->b = b == 1;
      if (b < 0) {
         DictError(nullptr, "Value `%s' for variable `%s'\nis not a valid boolean value\n", text,
                   name);
         return FALSE;
      }
      return TRUE;
   }
   case DICT_TRISTATE: {
      int b = DictParseBool(text);
      // The extra words are tried once the boolean ones have failed, so "auto" gives the default
      // state while an empty text is still 1.
      if (b < 0 && DictWordIn(text, kDefaultWords)) {
         b = DICT_TRISTATE_DEFAULT;
      } else if (b < 0) {
         out->tri = 0;
         DictError(nullptr, "Value `%s' for variable `%s'\nis not a valid tri-state value\n", text,
                   name);
         return FALSE;
      }
      out->tri = b;
      return TRUE;
   }
   case DICT_LONG: {
      if (*text == '\0') {
         out->l = 0;
         return TRUE;
      }
      char *end;
      errno = 0;
      // Base 0 accepts the C prefixes: "0x10" is 16 and "010" is 8.
      long long v = strtoll(text, &end, 0);
      if (errno == 0 && v >= INT32_MIN && v <= INT32_MAX) {
         out->l = (int32_t)v;
      } else {
         char *uend;
         errno = 0;
         unsigned long long u = strtoull(text, &uend, 0);
         // Unsigned 32-bit values are accepted and keep their bits: "0xFFFFFFFF" is stored as -1.
         // A minus sign is refused here because strtoull negates within its unsigned range, so
         // "-18446744073709551615" would come back as 1.
         if (errno == 0 && text[strspn(text, " \t")] != '-' && u <= UINT32_MAX) {
            out->l = (int32_t)(uint32_t)u;
            end = uend;
         } else {
            // On overflow strtoll returns its extreme of the same sign, so the sign of v still
            // selects the right limit.
            out->l = v < 0 ? INT32_MIN : INT32_MAX;
            DictError(nullptr, "Value `%s' for variable `%s' is too large\n", text, name);
            return FALSE;
         }
      }
      // A number is the whole text: strtoll's leading blanks are not part of it.
      if (*end != '\0' || *text == ' ' || *text == '\t') {
         DictError(nullptr, "Value `%s' for variable `%s'\nis not a valid integer value\n", text,
                   name);
         return FALSE;
      }
      return TRUE;
   }
   case DICT_DOUBLE: {
      char *end;
      // An empty text ends where it starts and gives 0. For "1.5x" the end is at "x", so the text
      // is rejected although 1.5 stays in the output.
      out->d = strtod(text, &end);
      if (*end != '\0' || *text == ' ' || *text == '\t') {
         DictError(nullptr, "Value `%s' for variable `%s'\nis not a valid floating-point value\n",
                   text, name);
         return FALSE;
      }
      return TRUE;
   }
   }
   return FALSE;
}

} // namespace

// Untyped text gets its type at the first typed use, and that choice is final. Once converted to a
// non-string type the original text is gone: "auto" first read as a boolean becomes FALSE and can
// no longer be read as a tri-state.
void
DictConvert(Dictionary *dict, DictEntry *entry, DictParamType type)
{
   if (entry->type != DICT_ANY || type == DICT_ANY) {
      return;
   }
   char *text = entry->value.str;
   entry->value.str = nullptr;
   DictValue v;
   DictParse(dict, text ? text : "", entry->name, type, &v);
   entry->type = type;
   // A null text stays null here; the parsed value would instead point at the literal "", which
   // the entry must not own.
   if (type == DICT_STRING) {
      entry->value.str = text; // the text itself, kept
      return;
   }
   entry->value = v;
   free(text);
}

// Brings the entry and the new value to one type before storing. An untyped entry takes the type
// of the new value, and an untyped new value is parsed as the entry's type: "12" set on a
// DICT_LONG entry stores the number 12. Two different fixed types are refused, and the entry then
// keeps its value and flags.
bool
DictReplace(Dictionary *dict, DictEntry *entry, DictParamType type, const DictValue *value)
{
   DictValue v;
   memset(&v, 0, sizeof v);
   if (value) {
      v = *value;
   }
   if (entry->type == DICT_ANY && type != DICT_ANY) {
      DictConvert(dict, entry, type);
   } else if (type == DICT_ANY && entry->type != DICT_ANY) {
      DictValue parsed;
      // The result may borrow the caller's string; DictSetValue below makes the entry's own copy.
      DictParse(dict, v.str ? v.str : "", entry->name, entry->type, &parsed);
      v = parsed;
      type = entry->type;
   }
   if (type != entry->type && !(DictIsStringType(type) && DictIsStringType(entry->type))) {
      Warning("type mismatch setting %s -- not changing\n", entry->name);
      return FALSE;
   }
   DictSetValue(entry, &v);
   entry->modified = TRUE;
   return TRUE;
}

// The result belongs to the entry, to the shared number buffer or to a literal, so it is not to be
// freed and a number must be used before the next call. A string entry may give null. Doubles keep
// six significant digits: 1234567 becomes "1.23457e+06".
const char *
DictValueAsString(const DictEntry *e)
{
   switch (e->type) {
   case DICT_ANY:
   case DICT_STRING:
      return e->value.str;
   case DICT_BOOL:
      return e->value.b ? "true" : "false";
   case DICT_LONG:
      snprintf(gDictNumberBuf, sizeof gDictNumberBuf, "%ld", (long)e->value.l);
      return gDictNumberBuf;
   case DICT_DOUBLE:
      snprintf(gDictNumberBuf, sizeof gDictNumberBuf, "%g", e->value.d);
      return gDictNumberBuf;
   case DICT_TRISTATE:
      return e->value.tri == 1 ? "true" : e->value.tri == 0 ? "false" : "default";
   }
   return nullptr;
}

// Returns the address of the value inside the entry, which stays valid until the entry is freed. A
// missing key is added with the default and marked as such, so later calls get the same address
// and their own defaults are ignored. Null means an invalid type or an entry of another type.
void *
Dictionary_VGet(Dictionary *dict, const void *defaultValue, DictParamType type, const char *keyFmt,
                va_list args)
{
   if (!DictTypeValid(type)) {
      return nullptr;
   }
   char key[DICT_KEY_MAX + 1];
   DictFormatKey(key, keyFmt, args);
   DictEntry *e = Dictionary_Find(dict, key);
   if (e == nullptr) {
      DictValue v;
      memset(&v, 0, sizeof v);
      if (defaultValue) {
         // The default points at an object of just the type's size, so copying the whole union
         // would read past, say, a single bool. For strings it is the address of a char pointer.
         memcpy(&v, defaultValue,
                DictIsStringType(type) ? sizeof(char *)
                : type == DICT_BOOL    ? sizeof(bool)
                : type == DICT_DOUBLE  ? sizeof(double)
                                       : sizeof(int32_t));
      }
      e = DictAddEntry(dict, key, type, &v, DICT_ORIGIN_DEFAULT);
      return &e->value;
   }
   DictConvert(dict, e, type);
   // Untyped entries were converted just above, so a difference here means that the key already
   // has another fixed type.
   if (type != DICT_ANY && e->type != type) {
      Warning("Dictionary: %s is not of the type asked for\n", key);
      return nullptr;
   }
   if (type == DICT_ANY && !DictIsStringType(e->type)) {
      return nullptr;
   }
   return &e->value;
}

void *
Dictionary_Get(Dictionary *dict, const void *defaultValue, DictParamType type, const char *keyFmt,
               ...)
{
   va_list args;
   va_start(args, keyFmt);
   void *r = Dictionary_VGet(dict, defaultValue, type, keyFmt, args);
   va_end(args);
   return r;
}

// The value is passed by address, for strings the address of a char pointer; null sets zero or a
// null string. Line breaks are rejected before the look-up, so a refused set neither adds nor
// changes an entry.
void
Dictionary_VSet(Dictionary *dict, const void *value, DictParamType type, const char *keyFmt,
                va_list args)
{
   if (!DictTypeValid(type)) {
      return;
   }
   char key[DICT_KEY_MAX + 1];
   DictFormatKey(key, keyFmt, args);
   DictValue v;
   memset(&v, 0, sizeof v);
   if (value) {
      memcpy(&v, value,
             DictIsStringType(type) ? sizeof(char *)
             : type == DICT_BOOL    ? sizeof(bool)
             : type == DICT_DOUBLE  ? sizeof(double)
                                    : sizeof(int32_t));
   }
   // A line break in a name or text would inject lines when the file is written.
   if (DictHasLineBreak(key) || (DictIsStringType(type) && DictHasLineBreak(v.str))) {
      DictError(nullptr, "Value of variable `%s' may not hold a line break\n", key);
      return;
   }
   DictEntry *e = Dictionary_Find(dict, key);
   if (e == nullptr) {
      e = DictAddEntry(dict, key, type, &v, DICT_ORIGIN_EXPLICIT);
      // DictAddEntry leaves the flag clear, and without it Dictionary_IsModified would not notice
      // the new entry.
      e->modified = TRUE;
      return;
   }
   // An entry that a get had added as a default turns explicit when it is set, and dumps and
   // checkpoints then stop skipping it. A refused set leaves the origin alone.
   if (DictReplace(dict, e, type, &v)) {
      e->origin = DICT_ORIGIN_EXPLICIT;
   }
}

void
Dictionary_Set(Dictionary *dict, const void *value, DictParamType type, const char *keyFmt, ...)
{
   va_list args;
   va_start(args, keyFmt);
   Dictionary_VSet(dict, value, type, keyFmt, args);
   va_end(args);
}

// Entries that a get added from its default count as defined too; Dictionary_IsDefault tells those
// apart.
bool
Dictionary_IsDefined(Dictionary *dict, const char *keyFmt, ...)
{
   va_list args;
   va_start(args, keyFmt);
   DictEntry *e = DictFindFmt(dict, keyFmt, args);
   va_end(args);
   return e != nullptr;
}

// A missing name counts as default as well.
bool
Dictionary_IsDefault(Dictionary *dict, const char *keyFmt, ...)
{
   va_list args;
   va_start(args, keyFmt);
   DictEntry *e = DictFindFmt(dict, keyFmt, args);
   va_end(args);
   return e == nullptr || e->origin == DICT_ORIGIN_DEFAULT;
}

// Null stands for a missing name as well as for a string entry without text. The limits on the
// result's lifetime are those of DictValueAsString.
const char *
Dictionary_GetAsString(Dictionary *dict, const char *keyFmt, ...)
{
   va_list args;
   va_start(args, keyFmt);
   DictEntry *e = DictFindFmt(dict, keyFmt, args);
   va_end(args);
   return e ? DictValueAsString(e) : nullptr;
}

// Splits at the first "=", so "a=b=c" sets "a" to "b=c"; without one the whole text is the name
// and the value is empty. Blanks are not trimmed. A new entry stays untyped until its first typed
// use and is not marked modified, while replacing an existing value does mark it.
DictEntry *
Dictionary_SetFromString(Dictionary *dict, const char *text, DictOrigin origin, bool errorIfDefined)
{
   if (DictHasLineBreak(text)) {
      DictError(dict, "Value of variable `%s' may not hold a line break\n", text);
      return nullptr;
   }
   const char *eq = strchr(text, '=');
   size_t nameLen = eq ? (size_t)(eq - text) : strlen(text);
   char *name = strndup(text, nameLen);
   if (name == nullptr) {
      Panic("Dictionary_SetFromString: couldn't allocate memory\n");
   }
   DictValue v;
   v.str = const_cast<char *>(eq ? eq + 1 : "");
   DictEntry *e = Dictionary_Find(dict, name);
   if (e == nullptr) {
      e = DictAddEntry(dict, name, DICT_ANY, &v, origin);
   } else if (errorIfDefined) {
      DictError(dict, "Variable `%s' is already defined\n", name);
      e = nullptr;
   } else if (DictReplace(dict, e, DICT_ANY, &v)) {
      e->origin = origin;
   }
   free(name);
   return e;
}

// Meant for values changed in place through the address that Dictionary_VGet returned, which no
// set function sees. A missing name is ignored.
void
Dictionary_MarkModified(Dictionary *dict, const char *keyFmt, ...)
{
   va_list args;
   va_start(args, keyFmt);
   DictEntry *e = DictFindFmt(dict, keyFmt, args);
   va_end(args);
   if (e) {
      e->modified = TRUE;
      e->origin = DICT_ORIGIN_EXPLICIT;
   }
}

// The mark covers the dictionary as a whole and answers without a walk; otherwise one modified
// entry is enough.
bool
Dictionary_IsModified(Dictionary *dict)
{
   if (dict->modifiedMark) {
      return TRUE;
   }
   for (DictEntry *e = dict->entries; e != nullptr; e = e->next) {
      if (e->modified) {
         return TRUE;
      }
   }
   return FALSE;
}

// The prefix is compared with case, unlike the names in Dictionary_Find: "ide" does not match
// "IDE0". The value must not be null, and entries with another fixed type are passed over
// silently.
void
Dictionary_SetAllWithPrefix(Dictionary *dict, const char *prefix, DictParamType type,
                            const void *value)
{
   size_t len = strlen(prefix);
   for (DictEntry *e = dict->entries; e != nullptr; e = e->next) {
      if (strncmp(e->name, prefix, len) != 0) {
         continue;
      }
      DictConvert(dict, e, type);
      if (e->type == type) {
         DictValue v;
         memset(&v, 0, sizeof v);
         memcpy(&v, value,
                DictIsStringType(type) ? sizeof(char *)
                : type == DICT_BOOL    ? sizeof(bool)
                : type == DICT_DOUBLE  ? sizeof(double)
                                       : sizeof(int32_t));
         DictSetValue(e, &v);
         e->modified = TRUE;
         e->origin = DICT_ORIGIN_EXPLICIT;
      }
   }
}

// Values in src win over those in dst. The source is not left untouched, since its untyped entries
// may be converted to match. Names new to dst are added without the modified flag, while replaced
// values get it.
void
Dictionary_Update(Dictionary *dst, Dictionary *src)
{
   for (DictEntry *s = src->entries; s != nullptr; s = s->next) {
      DictEntry *d = Dictionary_Find(dst, s->name);
      if (d == nullptr) {
         DictAddEntry(dst, s->name, s->type, &s->value, DICT_ORIGIN_EXPLICIT);
         continue;
      }
      // Whichever side is untyped takes the type of the other: with the number 5 in dst and the
      // text "7" in src, the text becomes the number 7 and then replaces 5.
      if (d->type == DICT_ANY && s->type != DICT_ANY) {
         DictConvert(dst, d, s->type);
      } else if (d->type != DICT_ANY && s->type == DICT_ANY) {
         DictConvert(src, s, d->type);
      }
      if (d->type != s->type) {
         Warning("type mismatch updating %s -- not changing\n", s->name);
         continue;
      }
      // Strings are duplicated, so either dictionary can be freed without harming the other.
      DictSetValue(d, &s->value);
      d->modified = TRUE;
      d->origin = DICT_ORIGIN_EXPLICIT;
   }
}

// Takes an array ended by null and puts its lines before the existing ones. If the dictionary
// already begins with exactly these lines nothing is added, so repeated calls do not pile up
// copies.
void
Dictionary_AddLeadingLines(Dictionary *dict, const char *const *lines)
{
   if (dict == nullptr) {
      BUG_TAG(DICT_TAG, 0);
   }
   bool already = true;
   const DictLine *l = dict->lines;
   for (const char *const *t = lines; *t != nullptr; t++) {
      if (l == nullptr || strcmp(l->text, *t) != 0) {
         already = false;
         break;
      }
      l = l->next;
   }
   if (already) {
      return;
   }
   // The new lines are chained separately first, which keeps their order when the chain is put in
   // front as one piece.
   DictLine *head = nullptr, *tail = nullptr;
   for (const char *const *t = lines; *t != nullptr; t++) {
      DictLine *nl = static_cast<DictLine *>(calloc(1, sizeof *nl));
      if (nl == nullptr || (nl->text = strdup(*t)) == nullptr) {
         Panic("Dict: Out of memory\n");
      }
      if (tail) {
         tail->next = nl;
      } else {
         head = nl;
      }
      tail = nl;
   }
   if (tail == nullptr) {
      return;
   }
   tail->next = dict->lines;
   // The old tail stays last unless the list was empty; then the new chain's end has to become the
   // tail, or later appends would lose their place.
   if (dict->lines == nullptr) {
      dict->linesTail = tail;
   }
   dict->lines = head;
}

// Leaves out entries that merely record a default. An untyped entry is logged as its raw text
// without being converted, so dumping does not fix its type.
void
Dictionary_Dump(Dictionary *dict)
{
   for (DictEntry *e = dict->entries; e != nullptr; e = e->next) {
      if (e->origin == DICT_ORIGIN_DEFAULT) {
         continue;
      }
      switch (e->type) {
      case DICT_ANY:
      case DICT_STRING:
         Log("DICT %25s = %s\n", e->name, e->value.str ? e->value.str : "");
         break;
      case DICT_BOOL:
         Log("DICT %25s = %s\n", e->name, e->value.b ? "TRUE" : "FALSE");
         break;
      case DICT_LONG:
         Log("DICT %25s = %li\n", e->name, (long)e->value.l);
         break;
      case DICT_TRISTATE:
         Log("DICT %25s = %li\n", e->name, (long)e->value.tri);
         break;
      case DICT_DOUBLE:
         Log("DICT %25s = %g\n", e->name, e->value.d);
         break;
      default:
         Log("DICT %25s = <unknown parameter type>\n", e->name);
         break;
      }
   }
}

/*
 * Dict.h --
 *
 *    An ordered set of typed name = value entries read from a text file
 *    and written back so that the file keeps its comments, blank lines and
 *    the order of its lines.  Names compare without regard to case.
 *    Every key argument is a printf-style format (at most 1023 characters
 *    once formatted).
 */
#ifndef LIB_CONFIG_DICT_H
#define LIB_CONFIG_DICT_H

#include <cstdarg>
#include "lib/msg/Common.h"

enum DictParamType : int32_t {
   DICT_ANY = 0, // untyped text as read from a file
   DICT_STRING = 1,
   DICT_BOOL = 2,
   DICT_LONG = 3, // signed 32 bits
   DICT_DOUBLE = 4,
   DICT_TRISTATE = 5, // 1 TRUE, 0 FALSE, -1 DEFAULT
};

enum DictOrigin : int32_t {
   DICT_ORIGIN_EXPLICIT = 0, // set by the program or read from a machine's configuration
   DICT_ORIGIN_DEFAULT = 1,  // inserted by a read of a missing key
   DICT_ORIGIN_FILE = 2,     // read from a defaults file or the command line
};

enum { DICT_TRISTATE_DEFAULT = -1 };
enum { DICT_EXEC_TAIL_SIZE = 100, DICT_KEY_MAX = 1023 };

union DictValue {
   char *str;
   bool b;
   int32_t l;
   double d;
   int32_t tri;
   uint8_t raw[8];
};
static_assert(sizeof(DictValue) == 8, "dictionary value is 8 bytes");

struct DictEntry;

struct DictLine {
   char *text;       // owned copy of the raw line with its line end
   DictEntry *entry; // the entry defined on this line, or null
   DictLine *next;
};

struct DictEntry {
   char *name;
   DictParamType type;
   DictValue value;
   bool modified;
   DictOrigin origin;
   DictLine *line;
   DictEntry *next;
};

struct Dictionary {
   DictEntry *entries, *entriesTail;
   struct DictIndex *index; // entries by lower-case name, so that look-ups stay O(1)
   DictLine *lines, *linesTail;
   const char *fileName; // only while reading
   int lineNumber;
   bool modifiedMark;
   char execTail[DICT_EXEC_TAIL_SIZE];
};

/*
 * How many values failed their conversion to a type since the start (each
 * failure was reported); a caller compares two counts to know whether a
 * step read a value it could not use.
 */
uint32_t Dictionary_InvalidValueCount(void);

Dictionary *Dictionary_Create(void);
void Dictionary_Free(Dictionary *dict);
void Dictionary_Clear(Dictionary *dict);

/* Clears and reads the file (null path only clears; "-" is standard input). */
bool Dictionary_Load(Dictionary *dict, const char *path, DictOrigin origin);
bool Dictionary_Write(Dictionary *dict, const char *path, bool execLine, const char *firstKey);

/* defaultValue and value point at a value of the type (a char * for strings). */
void *Dictionary_Get(Dictionary *dict, const void *defaultValue, DictParamType type,
                     const char *keyFmt, ...) PRINTF_LIKE(4, 5);
void *Dictionary_VGet(Dictionary *dict, const void *defaultValue, DictParamType type,
                      const char *keyFmt, va_list args) PRINTF_LIKE(4, 0);
void Dictionary_Set(Dictionary *dict, const void *value, DictParamType type, const char *keyFmt,
                    ...) PRINTF_LIKE(4, 5);
void Dictionary_VSet(Dictionary *dict, const void *value, DictParamType type, const char *keyFmt,
                     va_list args) PRINTF_LIKE(4, 0);
bool Dictionary_IsDefined(Dictionary *dict, const char *keyFmt, ...) PRINTF_LIKE(2, 3);
bool Dictionary_IsDefault(Dictionary *dict, const char *keyFmt, ...) PRINTF_LIKE(2, 3);
/* The value as text (numbers in one shared buffer), or null when missing. */
const char *Dictionary_GetAsString(Dictionary *dict, const char *keyFmt, ...) PRINTF_LIKE(2, 3);
DictEntry *Dictionary_SetFromString(Dictionary *dict, const char *text, DictOrigin origin,
                                    bool errorIfDefined);
void Dictionary_MarkModified(Dictionary *dict, const char *keyFmt, ...) PRINTF_LIKE(2, 3);
bool Dictionary_IsModified(Dictionary *dict);
void Dictionary_SetAllWithPrefix(Dictionary *dict, const char *prefix, DictParamType type,
                                 const void *value);
void Dictionary_Update(Dictionary *dst, Dictionary *src);
/* lines: texts ended by null. */
void Dictionary_AddLeadingLines(Dictionary *dict, const char *const *lines);
void Dictionary_CheckExecLine(Dictionary *dict, const char *fileName);
void Dictionary_Dump(Dictionary *dict);

/* The entry of a formatted name, or null (no conversion, no default). */
DictEntry *Dictionary_Find(Dictionary *dict, const char *name);

#endif

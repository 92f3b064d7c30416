/*
 * DictInt.h --
 *
 *    Internals shared by the dictionary's units (entries and conversion,
 *    file reading and writing).
 */
#ifndef LIB_CONFIG_DICTINT_H
#define LIB_CONFIG_DICTINT_H

#include <cstdarg>
#include "lib/config/Dict.h"

#define DICT_TAG "F(570)"

/* Posts an error report, with file and line while a file is being read. */
void DictError(Dictionary *dict, const char *fmt, ...) PRINTF_LIKE(2, 3);

/* Formats a key into buf (DICT_KEY_MAX + 1 bytes, longer keys are cut). */
const char *DictFormatKey(char *buf, const char *fmt, va_list args) PRINTF_LIKE(2, 0);

DictEntry *DictAddEntry(Dictionary *dict, const char *name, DictParamType type,
                        const DictValue *value, DictOrigin origin);
void DictFreeValue(DictEntry *entry);
void DictSetValue(DictEntry *entry, const DictValue *value);

/* Converts an untyped entry in place (posting conversion errors). */
void DictConvert(Dictionary *dict, DictEntry *entry, DictParamType type);
/* Parses text as the type; FALSE (value still set) when invalid, with an error posted. */
bool DictParse(Dictionary *dict, const char *text, const char *name, DictParamType type,
               DictValue *out);

/* Replaces the entry's value by (type, value) following the replacement rule. */
bool DictReplace(Dictionary *dict, DictEntry *entry, DictParamType type, const DictValue *value);

/* The value as text in the shared 1000-byte buffer for numbers. */
const char *DictValueAsString(const DictEntry *entry);

bool DictHasLineBreak(const char *text);

#endif

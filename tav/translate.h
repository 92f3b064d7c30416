// Pathname translation on reading (-T, -P A and shortened directory names)
// and conditional symbolic links.
#pragma once

#include <cstdint>
#include <string>

// Loads the table from path; false when the file could not be read or had
// errors (every error has been reported with its line).
bool trans_load_table(const char *path);
// Adds a record; false when an equal from-prefix exists.
bool trans_add(const char *from, const char *to);
void trans_clear();
bool trans_enabled();
void trans_enable();

// Translates name. Returns 1 with *out set when a record applied, 0 when
// none applied (out is the name), -1 when the new name would be too long.
// *rec receives the record's index for trans_note_used.
int trans_name(const char *name, std::string *out, int *rec = nullptr);

// What translating an entry looks at and may change.
struct TransEntry {
   std::string name;
   std::string linkName;
   uint32_t mode = 0;
};
// Returns false when the entry is to be skipped.
bool trans_entry(TransEntry *e);

// The table as listing lines.
void trans_dump();

// Conditional links: " 1:/a 2:/b" style targets.
std::string univlink(const char *text);
std::string namelink(const char *text);

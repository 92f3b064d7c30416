// Extract mode: restores archive entries below the current directory.
#pragma once

#include <cstddef>
#include <cstdint>

struct Entry;

void extract_file(const uint8_t *hdr, Entry *e);
bool overwrite_it(Entry *e);

// Smart-restore table: names whose files are replaced without being opened
// for writing (shared libraries by default).
void smartrest_load(const char *path);
bool smartrest_match(const char *name);

// Makes an archived name safe to create below the extraction directory:
// strips leading "/" (unless keepAbsolute), removes "./" components and the
// ".." components that come before the first other one (*stripped set
// when there were any), and refuses names with a later ".." component or
// nothing left. False when refused.
bool extract_safe_name(const char *name, bool keepAbsolute, char *out, size_t outSize,
                       bool *stripped = nullptr);

// Shortened form of an overlong last component (exposed for tests);
// counter is the run-wide letter counter, advanced by one.
void shorten_component(const char *comp, int *counter, char *out, size_t outSize);

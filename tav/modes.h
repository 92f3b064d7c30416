// Mode entry points called by the dispatch in main.cpp, and the routines
// the create side uses from the reading side.  Each is defined by its own
// module; stubs.cpp gives weak stand-ins that say the mode is not built.
#pragma once

#include <cstdint>

struct Entry;

// Mode drivers.  Each runs one whole pass over the archive with the run
// settings of run.h and returns normally (fatal problems end the run
// through finish()).
void create_archive();          // -c   (create.cpp)
void estimate_archive();        // -e   (create.cpp)
void inspect_archive();         // -i   (reading side)
void table_of_contents();       // -t   (reading side)
void extract_archive();         // -x   (reading side)
void diff_archive();            // -d   (reading side)
void header_info();             // -g and "writecnt" (reading side)

// Reading side: read and check the first block of a volume (called by
// ar_open when reading).  Returns true when the archive header was found.
bool read_archive_header();

// Verbose per-file line of create and estimate (reading side's module).
void verbosity(Entry* e);

// File selection: true when selected; otherwise e->skip is set.
bool select_file(Entry* e);
// getsize: number with optional suffix b/k/m/g (t for decimal), divided.
int64_t getsize(const char* text, int64_t divisor);
// Name normalised by MATCHLEVEL into out (size >= 1024); comparison.
void match_normalise(const char* name, int level, char* out);
bool match_names(const char* a, const char* b, int level);
// Pattern file: load (true on success), exclude test, no-compression test.
bool load_patterns();
bool pattern_excluded(const char* name);       // excluded by -X
bool pattern_nocompress(const char* name);
bool pattern_error();                          // an error ends the run
// Translation table (-T, -P A).
bool load_translation(const char* path);
bool add_translation(const char* from, const char* to);
void dump_translation();
// User and group names.
void load_user_names();
void load_group_names();
const char* user_name(uint32_t uid);
int64_t user_id(const char* name);
const char* group_name(uint32_t gid);
// Date text of -n: seconds since 1970, false when invalid.
bool parse_date(const char* text, int64_t* out);

// LZW: compress a whole open file into memory.  Returns true with the
// stream in out when it fitted within limit bytes; false on failure.
bool lzw_compress_file(int fd, int64_t size, int bits, uint32_t limit, uint8_t** out, uint32_t* out_len, bool* overflow);

// Mode entry points called by the dispatch in main.cpp.  The create side
// defines create_archive and estimate_archive; the reading side defines the
// others.  stubs.cpp (linked after tavcore) gives weak stand-ins that say a
// mode is not built yet, so that tav links while a module is missing.
#pragma once

#include <cstdint>

// Mode drivers.  Each runs one whole pass with the run settings of run.h,
// the device entry of devtab.h and the volume layer of volume.h, and returns
// normally; fatal problems end the run through finish().
void create_archive();          // -c   (create.cpp)
void estimate_archive();        // -e   (create.cpp)
void inspect_archive();         // -i   (reading side)
void table_of_contents();       // -t   (reading side)
void extract_archive();         // -x   (reading side)
void diff_archive();            // -d   (reading side)
void header_info();             // -g and "writecnt" (reading side)

// Reading side: read and check the archive header at the start of the
// archive (ar_open calls it when opening for reading).  True when found.
bool read_archive_header();

// Compression of one whole file into memory for create: true with the
// stream in *out (malloc'd, *out_len bytes) when it fitted within limit
// bytes; *overflow when it did not fit; false on failure.
bool tav_lzw_compress(int fd, int64_t size, int bits, uint32_t limit, uint8_t** out, uint32_t* out_len,
                      bool* overflow);
// LZW default code bits and maximum.
int tav_lzw_default_bits();

// Mode entry points called by the dispatch in archiver_main.  The create
// side defines create_archive and estimate_archive; the reading side
// defines the others.
#pragma once

#include <cstdint>

#include "run.h"

// Mode drivers.  Each runs one whole pass with the run settings of run.h,
// the device entry of devtab.h and the volume layer of volume.h.  TAV_END
// when the pass stopped on a problem that ends the run (reported); the
// caller ends the run, or closes the archive (ar_close) if it goes on.  Signals, media prompts and device failures inside
// the volume layer still end it there.
[[nodiscard]] TavStatus create_archive();    // -c   (create.cpp)
void estimate_archive();                     // -e   (create.cpp)
[[nodiscard]] TavStatus inspect_archive();   // -i   (reading side)
[[nodiscard]] TavStatus table_of_contents(); // -t   (reading side)
[[nodiscard]] TavStatus extract_archive();   // -x   (reading side)
[[nodiscard]] TavStatus diff_archive();      // -d   (reading side)
[[nodiscard]] TavStatus header_info();       // -g and "writecnt" (reading side)

// Reading side: read and check the archive header at the start of the
// archive (ar_open calls it when opening for reading); *found tells whether
// it was there.
[[nodiscard]] TavStatus read_archive_header(bool *found);

// Compression of one whole file into memory for create: true with the
// stream in *out (malloc'd, *out_len bytes) when it fitted within limit
// bytes; *overflow when it did not fit; false on failure.
bool tav_lzw_compress(int fd, int64_t size, int bits, uint32_t limit, uint8_t **out,
                      uint32_t *out_len, bool *overflow);
// LZW default code bits and maximum.
int tav_lzw_default_bits();

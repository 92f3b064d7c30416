// Reading driver shared by the modes that read an archive, with the
// listing lines they print and the reading of an entry's data.
#pragma once

#include <cstdint>
#include <string>

#include "run.h"

struct Entry;

// Match classes of an entry against the tree of names.
// MC_ERROR: a name pattern is malformed (reported); the run must end.
enum MatchClass {
   MC_ABOVE = 1,
   MC_NAMED = 2,
   MC_BELOW = 3,
   MC_NONE = 4,
   MC_DONE = 5,
   MC_ERROR = 6
};

using ReadRoutine = void (*)(const uint8_t *hdr, Entry *e);

// Walks the archive from the block after the archive header; TAV_END when
// what it met ends the run (reported).
[[nodiscard]] TavStatus read_archive(ReadRoutine routine);
bool read_archive_reached_end();

// Match class of a path (exposed for tests): marks the nodes it reaches.
int match_class(const char *path);
// Forgets what matching has met (the tree's marks included).
void match_reset();

// Listing lines.
std::string mode_string(uint32_t mode);
void list_long(const uint8_t *hdr, const Entry *e);
void verbosity(const Entry *e);
// The long listing's fields before the name (without the inode), into out.
void long_fields(const Entry *e, std::string *out);
void print_header_info(const uint8_t *blk);
// Forgets the once-per-run state (header information and device line
// shown, first entry found); a new run starts with it.
void rd_reset_run_state();

// Bytes of an entry's data: from the header's long-name area when they are
// stored there, else from the data blocks that follow the header, checked
// by the volume layer. Blocks are read only on demand.
struct DataReader {
   Entry *e = nullptr;
   const uint8_t *hdr = nullptr; // copy of the header block
   bool inHeader = false;
   int64_t left = 0;      // stored bytes not handed out yet
   uint32_t expected = 1; // next block number within the entry
   size_t areaPos = 0;
   int64_t blocksRead = 0;
   const uint8_t *piece = nullptr; // what data_get has not handed out yet
   long pieceLeft = 0;
};
void data_begin(DataReader *r, const uint8_t *hdr, Entry *e);
// Next piece (at most 1792 bytes); 0 at the end of the stored data.
long data_next(DataReader *r, const uint8_t **p);
// LZW byte source over a DataReader.
long data_get(void *ctx, uint8_t *buf, size_t max);
// Number of data blocks an entry occupies after its header.
int64_t entry_data_blocks(const Entry *e);
// Where the data in a header begin (after the long names).
size_t header_data_offset(const uint8_t *hdr, uint32_t flags);

// True when the translation table renamed the entry now being handled.
bool rd_name_translated();
// The name of the entry being read as the archive holds it, before any
// translation: translations added while reading start from it.
const char *rd_archive_name();

// The running count of bytes left that -j shows for files over 500000
// bytes, updated in place on the error stream; done ends the line.
void show_remaining(const Entry *e, int64_t left, bool done);

// Counts the entry as read for the summary.
void count_read(const Entry *e);
// Mode letter shown in verbose lines.
extern char rd_mode_letter;

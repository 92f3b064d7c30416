// Archive block layout: every archive is a sequence of 2048-byte blocks.
// The layout is fixed here; numbers are stored as right-aligned lower-case
// hexadecimal text.  The volume layer (volume.h) writes blocks to the medium.
#pragma once

#include <cstddef>
#include <cstdint>

struct Entry;

constexpr uint32_t TAV_BLOCK = 2048;    // size of every archive block
constexpr uint32_t TAV_DATA_OFF = 256;  // file data inside a data block
constexpr uint32_t TAV_DATA_LEN = 1792; // file data bytes per data block
constexpr uint32_t TAV_AREA_OFF = 1024; // long-name area of a file header
constexpr uint32_t TAV_AREA_LEN = 1024;
constexpr uint32_t TAV_NAME_LEN = 128;  // short name fields
constexpr uint32_t TAV_PATH_MAX = 1023; // longest path the archiver handles

constexpr int TAV_RELEASE = 15;
constexpr int TAV_MINOR = 1;
constexpr int TAV_VARIANT = 1;
#define TAV_REVISION "1.26"

struct ArchiveBlock {
   uint8_t b[TAV_BLOCK];
};
static_assert(sizeof(ArchiveBlock) == 2048, "archive block is 2048 bytes");

enum BlockMagic : uint16_t {
   MAGIC_ARCHIVE = 0x1234,
   MAGIC_HEADER = 0x2345,
   MAGIC_DATA = 0x3456,
   MAGIC_END = 0x7890,
};

// Common header of every block.
enum : uint32_t {
   OFF_NAME = 0,         // 128 text
   OFF_CHKSUM = 128,     // 8 hex, signed byte sum with this field "       0"
   OFF_BLOCKNO = 136,    // 8 hex, logical block number in the archive
   OFF_FILEBLK = 144,    // 8 hex, block number within the entry
   OFF_ARTIME = 152,     // 8 hex, archive time
   OFF_BUFSIZE = 160,    // 8 hex, I/O buffer size
   OFF_MEDIABYTES = 168, // 8 hex, media size in bytes (low 32 bits)
   OFF_MAGIC = 176,      // 4 hex
   OFF_VOLUME = 180,     // 4 hex, from 0
   OFF_RELEASE = 184,    // 4 hex
   OFF_MINOR = 188,      // 4 hex
   OFF_VARIANT = 192,    // 4 hex
   OFF_ENTRYNO = 196,    // 8 hex, entry number (0 in archive header and end)
   OFF_MEDIABLKS = 204,  // 8 hex, media size in 2048-byte blocks
   OFF_WRITECNT = 212,   // 4 hex, write count of the volume
   OFF_PID = 216,        // 4 hex, low 16 bits of the writer's pid
};

// Archive header (magic 0x1234).
enum : uint32_t {
   AH_UID = 256,     // 8 hex
   AH_GID = 264,     // 8 hex
   AH_DEVNAME = 272, // 128 text
   AH_TAVID = 400,   // 64 text
   AH_LABEL = 464,   // 64 text
   AH_SYSNAME = 528, // 5 x 9 text: sysname, nodename, release, version, machine
   AH_IDTEXT = 573,  // 100 text
   AH_CMDLINE = 673, // 100 text
   AH_FILLER = 773,  // 16 bytes, skipped by readers
};

// File header (magic 0x2345).
enum : uint32_t {
   FH_LINK = 256, // 128 text, short link name
   FH_MODE = 384, // 8 hex
   FH_INO = 392,
   FH_DEV = 400,
   FH_RDEV = 408,
   FH_NLINK = 416,
   FH_UID = 424,
   FH_GID = 432,
   FH_SIZE = 440, // stored size
   FH_ATIME = 448,
   FH_MTIME = 456,
   FH_CTIME = 464,
   FH_FLAGS = 472,
   FH_RESERVED = 480, // written 0
   FH_TEXT = 488,     // 52 text, written empty
   FH_LABEL = 540,    // 64 text
   FH_USIZE = 604,    // 8 hex, uncompressed size (flag 0x08)
   FH_ZBITS = 612,    // 4 hex, LZW code bits (flag 0x08)
   FH_RAWOFF = 616,   // 8 hex (flag 0x80)
   FH_RAWBLK = 624,   // 8 hex (flag 0x80)
   FH_SIZEOVF = 632,  // 8, overflow marker of the stored size
   FH_USIZEOVF = 640, // 8, overflow marker of the uncompressed size
   FH_FSFLAGS = 648,  // 8 hex
   FH_AREA = 1024,    // long-name area
};

// Entry flags (file header offset 472); 0x01 and 0x02 are reader-only marks.
enum : uint32_t {
   EF_CHKERR = 0x01,
   EF_SEQERR = 0x02,
   EF_SHOWTEXT = 0x04,
   EF_COMPRESSED = 0x08,
   EF_ZRUN = 0x10,
   EF_LONGNAME = 0x20,
   EF_LONGLINK = 0x40,
   EF_RAW = 0x80,
   EF_ZSUFFIX = 0x100,
   EF_INHEADER = 0x200,
   EF_CATALOG = 0x400,
};

#define TAV_IDTEXT                                                                                 \
   "*** TAV BACKUP DATA ***  Info: QNR, Dorla, Oskavia  Ph: 555-013-4477 Fax: 555-017-2931"
#define TAV_BUILD_ID "tav 15.1.1.26 linux-x86_64"
#define TAV_FILLER "tav-15.1-filler!" // 16 characters at offset 773

// Number encoding.  tohex takes widths 1, 2, 4, 8; fromhex 1 to 8.
void tohex(char *field, int32_t value, int width);
int32_t fromhex(const char *field, int width);
inline void
tohex(uint8_t *field, int32_t value, int width)
{
   tohex(reinterpret_cast<char *>(field), value, width);
}
inline int32_t
fromhex(const uint8_t *field, int width)
{
   return fromhex(reinterpret_cast<const char *>(field), width);
}

// Checksums.  block_sums computes both the signed and unsigned byte sums in
// one pass, with the checksum field counted as "       0".
void block_sums(const uint8_t *blk, int32_t *signed_sum, uint32_t *unsigned_sum);
int32_t block_chksum(const uint8_t *blk);        // signed sum as written
void set_chksum(uint8_t *blk, bool no_checksum); // write the field (0 with -F)
bool chksum_ok(const uint8_t *blk);              // every block passes with -F

bool artime_ok(const uint8_t *blk, int32_t expected);
bool magic_ok(const uint8_t *blk);
bool eoablk(const uint8_t *blk);
int block_magic(const uint8_t *blk);
bool block_all_zero(const uint8_t *blk);
// 1 valid file header, 0 all-zero block, -1 anything else.  A header with a
// bad checksum is accepted only when its archive time differs from the one
// expected (expected 0: none expected, rejected).
int file_header_ok(const uint8_t *blk, int32_t expected_artime = 0);

// Prepare the short names, the long-name area and its free space of an
// entry; false when the entry cannot be archived (a symbolic link whose
// target does not fit).
bool store_long_name(Entry *e);

// Header builders: fill every field except the common header, which the
// volume layer's finish_block completes.
struct ArchiveHeaderInfo {
   const char *device; // archive device name
   const char *cmdline;
   uint32_t uid, gid;
   bool test_values; // -QT
};
void make_archive_header(uint8_t *blk, const ArchiveHeaderInfo *info);
void make_file_header(uint8_t *blk, const Entry *e);

// Decode a file header into the entry.  next is the block after it (used
// when the name field is empty), may be null.  Returns false on an internal
// error (missing block or entry).
bool decode_file_header(const uint8_t *blk, const uint8_t *next, Entry *e);

// 12 characters plus NUL.  blk null: the identifier of the writing run.
void archive_id(const uint8_t *blk, char out[13]);
void archive_id_from(uint32_t artime, uint32_t pid, char out[13]);
int TestReleaseLevel(const uint8_t *blk, int r, int m);

// Volume label in the first block of a volume.
void put_label(uint8_t *blk, const char *label);
bool label_matches(const uint8_t *blk, const char *label);

// Host device number in the 32-bit form of the header fields.
uint32_t dev32(uint64_t dev);

// Bounded copy of text into a fixed field (always NUL-terminated, rest zero).
void put_text(uint8_t *field, size_t width, const char *text);

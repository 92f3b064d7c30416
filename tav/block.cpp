// Archive block format: number encoding, checksums, header codecs, long
// names, archive identifier and labels.
#include "block.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cctype>
#include <cstring>

#include "entry.h"
#include "msg.h"
#include "run.h"

// Converts between in-memory entries and the text-and-hex fields of fixed-size archive blocks, in
// both directions. Numbers pass through tohex and fromhex, strings through put_text and
// copy_field. On writing, store_long_name prepares the names in an Entry, make_file_header lays
// the entry out, put_label needs the magic and release fields in place, and set_chksum comes last
// because it sums the finished block. On reading, the checksum and magic tests judge a block
// before decode_file_header rebuilds the Entry. The option state in run changes several results,
// and TestReleaseLevel remembers the last level it read.
static const char kHex[] = "0123456789abcdef";

// Writes lower-case hex, right-aligned and padded with spaces, without a terminating NUL: 0x1a4 at
// width 8 becomes five spaces and "1a4". Higher digits that do not fit are dropped, so -1 at width
// 4 gives "ffff". A null field or a width other than 1, 2, 4 or 8 is reported and nothing is
// written.
void
tohex(char *field, int32_t value, int width)
{
   if (!field || (width != 1 && width != 2 && width != 4 && width != 8)) {
      report_msg(34, "tohex");
      return;
   }
   uint32_t v = static_cast<uint32_t>(value);
   // Width 8 needs no mask, and shifting a 32-bit value by 32 would be undefined.
   if (width < 8)
      v &= (1u << (4 * width)) - 1;
   for (int i = width - 1; i >= 0; i--) {
      field[i] = kHex[v & 0xF];
      v >>= 4;
      // Tested after a digit is stored, so zero still yields one "0" before the padding.
      if (v == 0) {
         for (int j = 0; j < i; j++)
            field[j] = ' ';
         break;
      }
   }
}

// Skips leading spaces and stops at the first character that is not a hex digit, so a blank or
// zero-filled field reads as 0 and garbage raises no error. Eight digits fill all 32 bits:
// "ffffffff" comes back as -1, which undoes what tohex does to negative values.
int32_t
fromhex(const char *field, int width)
{
   if (!field || width < 1 || width > 8) {
      report_msg(34, "fromhex");
      return 0;
   }
   int i = 0;
   while (i < width && field[i] == ' ')
      i++;
   uint32_t v = 0;
   for (; i < width; i++) {
      char c = field[i];
      int d;
      if (c >= '0' && c <= '9')
         d = c - '0';
      else if (c >= 'a' && c <= 'f')
         d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
         d = c - 'A' + 10;
      else
         break;
      v = (v << 4) | static_cast<uint32_t>(d);
   }
   return static_cast<int32_t>(v);
}

// Computes the block's byte sum twice, with bytes taken as signed and as unsigned. Either output
// pointer may be null. Flipping the top bit turns a signed byte into its value plus 128, so both
// sums can be made with unsigned additions: 0xFF becomes 127, and 127 - 128 = -1.
void
block_sums(const uint8_t *blk, int32_t *signed_sum, uint32_t *unsigned_sum)
{
   uint32_t u = 0, biased = 0; // biased: sum of the bytes with their top bit flipped
#if defined(__SSE2__)
   const __m128i zero = _mm_setzero_si128();
   const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
   __m128i su = zero, sb = zero;
   // Each pass takes 16 bytes, so TAV_BLOCK must be a multiple of 16; blk itself needs no
   // alignment. _mm_sad_epu8 against zero adds up each group of eight bytes into its own 64-bit
   // half, and the two halves are joined after the loop.
   for (uint32_t i = 0; i < TAV_BLOCK; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(blk + i));
      su = _mm_add_epi64(su, _mm_sad_epu8(v, zero));
      sb = _mm_add_epi64(sb, _mm_sad_epu8(_mm_xor_si128(v, flip), zero));
   }
   u = static_cast<uint32_t>(_mm_cvtsi128_si32(su) + _mm_cvtsi128_si32(_mm_srli_si128(su, 8)));
   biased = static_cast<uint32_t>(_mm_cvtsi128_si32(sb) + _mm_cvtsi128_si32(_mm_srli_si128(sb, 8)));
#else
   for (uint32_t i = 0; i < TAV_BLOCK; i++) {
      u += blk[i];
      biased += blk[i] ^ 0x80u;
   }
#endif
   // Count the checksum field as "       0".
   for (uint32_t i = OFF_CHKSUM; i < OFF_CHKSUM + 8; i++) {
      u -= blk[i];
      biased -= blk[i] ^ 0x80u;
   }
   // Replacing the field's real bytes with this fixed text, worth 7 * 32 + 48 = 272, makes the sum
   // the same before and after the checksum is stored.
   static const char kZeroField[] = "       0";
   for (int i = 0; i < 8; i++) {
      u += static_cast<uint8_t>(kZeroField[i]);
      biased += static_cast<uint8_t>(kZeroField[i]) ^ 0x80u;
   }
   if (unsigned_sum)
      *unsigned_sum = u;
   // Takes back the 128 added for each byte. The unsigned subtraction may wrap, and the cast then
   // gives the negative sum.
   if (signed_sum)
      *signed_sum = static_cast<int32_t>(biased - 128u * TAV_BLOCK);
}

int32_t
block_chksum(const uint8_t *blk)
{
   // Signed sum only: the sum of the bytes with their top bit flipped,
   // less 128 for each byte.
   uint32_t biased = 0;
#if defined(__SSE2__)
   const __m128i zero = _mm_setzero_si128();
   const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
   __m128i sb = zero;
   for (uint32_t i = 0; i < TAV_BLOCK; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(blk + i));
      sb = _mm_add_epi64(sb, _mm_sad_epu8(_mm_xor_si128(v, flip), zero));
   }
   biased = static_cast<uint32_t>(_mm_cvtsi128_si32(sb) + _mm_cvtsi128_si32(_mm_srli_si128(sb, 8)));
#else
   for (uint32_t i = 0; i < TAV_BLOCK; i++)
      biased += blk[i] ^ 0x80u;
#endif
   static const char kZeroField[] = "       0";
   // A single difference may be below zero and wrap, but the total is still right modulo 2^32.
   for (uint32_t i = 0; i < 8; i++)
      biased += (static_cast<uint8_t>(kZeroField[i]) ^ 0x80u) - (blk[OFF_CHKSUM + i] ^ 0x80u);
   return static_cast<int32_t>(biased - 128u * TAV_BLOCK);
}

// Call this after every other field is written, labels included, since any later change to the
// block makes the stored sum stale. With no_checksum the field holds 0.
void
set_chksum(uint8_t *blk, bool no_checksum)
{
   int32_t s = no_checksum ? 0 : block_chksum(blk);
   tohex(blk + OFF_CHKSUM, s, 8);
}

bool
chksum_ok(const uint8_t *blk)
{
   if (!blk) {
      report_msg(34, "chksum_ok");
      return false;
   }
   // With this option any non-null block passes, whatever its checksum field holds.
   if (run.o_nochksum)
      return true;
   int32_t stored = fromhex(blk + OFF_CHKSUM, 8);
   // the signed sum is what is written; the unsigned one, which some
   // writers stored, is only worked out when that does not match
   if (stored == block_chksum(blk))
      return true;
   int32_t s;
   uint32_t u;
   block_sums(blk, &s, &u);
   return static_cast<uint32_t>(stored) == u;
}

// An expected value of 0 means that none is known, and it matches any block.
bool
artime_ok(const uint8_t *blk, int32_t expected)
{
   return expected == 0 || fromhex(blk + OFF_ARTIME, 8) == expected;
}

int
block_magic(const uint8_t *blk)
{
   return fromhex(blk + OFF_MAGIC, 4);
}

bool
magic_ok(const uint8_t *blk)
{
   if (!blk) {
      report_msg(34, "magic_ok");
      return false;
   }
   int m = block_magic(blk);
   return m == MAGIC_ARCHIVE || m == MAGIC_HEADER || m == MAGIC_DATA || m == MAGIC_END;
}

// A null block counts as the end of the archive, after the message.
bool
eoablk(const uint8_t *blk)
{
   if (!blk) {
      report_msg(34, "eoablk");
      return true;
   }
   return block_magic(blk) == MAGIC_END;
}

bool
block_all_zero(const uint8_t *blk)
{
   for (uint32_t i = 0; i < TAV_BLOCK; i++)
      if (blk[i])
         return false;
   return true;
}

// Returns 1 for a file header, 0 for a block of zeros and -1 for anything else. A header whose
// checksum fails still gives 1 if its artime differs from a nonzero expected_artime, so 1 alone
// does not prove the checksum matched.
int
file_header_ok(const uint8_t *blk, int32_t expected_artime)
{
   if (block_magic(blk) == MAGIC_HEADER) {
      if (chksum_ok(blk))
         return 1;
      int32_t t = fromhex(blk + OFF_ARTIME, 8);
      if (expected_artime != 0 && t != expected_artime)
         return 1;
      return -1;
   }
   return block_all_zero(blk) ? 0 : -1;
}

// Clears the whole field first so that no old bytes stay behind the text, and keeps the last byte
// as NUL by copying at most width - 1 characters. Width must be at least 1. A null text leaves the
// field zero.
void
put_text(uint8_t *field, size_t width, const char *text)
{
   memset(field, 0, width);
   if (!text)
      return;
   size_t n = strnlen(text, width - 1);
   memcpy(field, text, n);
}

// out = a followed by b, cut to size - 1 characters.
static void
join2(char *out, size_t size, const char *a, const char *b)
{
   // Size must be at least 1. Since la is at most size - 1, the room left for b cannot wrap below
   // zero, and the NUL fits.
   size_t la = strnlen(a, size - 1);
   memcpy(out, a, la);
   size_t lb = strnlen(b, size - 1 - la);
   memcpy(out + la, b, lb);
   out[la + lb] = 0;
}

// Short form of a long name: from the character that has `tail` characters
// after it, the first '/' at or after it; "tavtmp/" and the rest, or the
// last `last` characters when there is no such '/'.
static void
short_form(const char *path, size_t len, bool suffix, char out[TAV_NAME_LEN])
{
   // The limits leave room for the additions. A slash at start leaves at most 119 characters, and
   // 7 + 119 = 126; with ".Z" it is 7 + 117 + 2 = 126. Without a slash the result is 127, or 125 +
   // 2. For a 200-character path without suffix the search starts at index 80, and the fallback
   // copies from index 73.
   size_t tail = suffix ? 118 : 120;
   size_t last = suffix ? 125 : 127;
   size_t start = len > tail ? len - tail : 0;
   const char *slash = strchr(path + start, '/');
   if (slash) {
      char tmp[TAV_PATH_MAX + 8];
      join2(tmp, sizeof tmp, "tavtmp/", slash + 1);
      join2(out, TAV_NAME_LEN, tmp, suffix ? ".Z" : "");
   } else
      join2(out, TAV_NAME_LEN, path + (len > last ? len - last : 0), suffix ? ".Z" : "");
}

// Fills sname and slink for the fixed header fields and puts full names that do not fit there into
// area, the name first and then the link, each with its NUL. The compression flags must be set
// beforehand, because they decide whether ".Z" is added. Returns false if the name exceeds the
// area or a symbolic link's target does not fit in what is left.
bool
store_long_name(Entry *e)
{
   bool suffix = (e->flags & (EF_COMPRESSED | EF_ZSUFFIX)) != 0;
   const char *sfx = suffix ? ".Z" : "";
   e->flags &= ~(EF_LONGNAME | EF_LONGLINK);
   e->area_used = 0;
   e->area_free = TAV_AREA_LEN;
   e->sname[0] = e->slink[0] = 0;

   size_t len = strlen(e->name);
   // Counts the NUL and the suffix: a 200-character compressed name needs 203 bytes, so a long
   // link would start at offset 203 of the area.
   size_t need = len + 1 + (suffix ? 2 : 0);
   if (need <= TAV_NAME_LEN) {
      join2(e->sname, sizeof e->sname, e->name, sfx);
   } else {
      if (need > TAV_AREA_LEN) {
         report_msg(14, e->name, (int)TAV_PATH_MAX);
         return false;
      }
      join2(reinterpret_cast<char *>(e->area), TAV_AREA_LEN, e->name, sfx);
      e->flags |= EF_LONGNAME;
      e->area_used = static_cast<uint32_t>(need);
      e->area_free = TAV_AREA_LEN - e->area_used;
      short_form(e->name, len, suffix, e->sname);
   }
   if (!e->link[0])
      return true;

   size_t llen = strlen(e->link);
   size_t lneed = llen + 1 + (suffix ? 2 : 0);
   if (lneed <= TAV_NAME_LEN) {
      join2(e->slink, sizeof e->slink, e->link, sfx);
      return true;
   }
   if (lneed > e->area_free) {
      report_msg(136, e->name, e->link);
      // Another kind of entry carries on without its link, while a symbolic link would mean
      // nothing without its target.
      e->link[0] = 0;
      if (S_ISLNK(e->st.mode))
         return false;
      return true;
   }
   join2(reinterpret_cast<char *>(e->area) + e->area_used, e->area_free, e->link, sfx);
   e->flags |= EF_LONGLINK;
   e->area_used += static_cast<uint32_t>(lneed);
   e->area_free -= static_cast<uint32_t>(lneed);
   short_form(e->link, llen, suffix, e->slink);
   return true;
}

// Fills in names, ids and system details, but not the magic, artime or checksum. With test_values,
// fixed texts and zero ids replace whatever depends on the machine or the run.
void
make_archive_header(uint8_t *blk, const ArchiveHeaderInfo *info)
{
   memset(blk, 0, TAV_BLOCK);
   bool t = info->test_values;
   put_text(blk + OFF_NAME, TAV_NAME_LEN, t ? "Tav Test FileName" : info->device);
   tohex(blk + AH_UID, t ? 0 : static_cast<int32_t>(info->uid), 8);
   tohex(blk + AH_GID, t ? 0 : static_cast<int32_t>(info->gid), 8);
   put_text(blk + AH_DEVNAME, 128, t ? "Tav Test Device-Name" : info->device);
   put_text(blk + AH_TAVID, 64, t ? "Tav Test Id" : TAV_BUILD_ID);
   memcpy(blk + AH_FILLER, TAV_FILLER, 16);
   blk[789] = 0;
   struct utsname u;
   if (t) {
      put_text(blk + AH_IDTEXT, 100, TAV_IDTEXT);
      put_text(blk + AH_CMDLINE, 100, "Tav Test Command-Line");
      return;
   }
   if (uname(&u) != 0) {
      report_msg(52);
      return;
   }
   const char *f[5] = {u.sysname, u.nodename, u.release, u.version, u.machine};
   // The five names lie 9 bytes apart, so each is cut to 8 characters and a NUL.
   for (int i = 0; i < 5; i++)
      put_text(blk + AH_SYSNAME + 9 * i, 9, f[i]);
   put_text(blk + AH_IDTEXT, 100, TAV_IDTEXT);
   put_text(blk + AH_CMDLINE, 100, info->cmdline);
}

// Device numbers in 32 bits: minor bits 0-7, major bits 8-19, the rest of
// the minor above them.
uint32_t
dev32(uint64_t dev)
{
   // For example, major 259 and minor 300 (0x12c) give 0x2c | 0x10300 | 0x100000 = 0x11032c. The
   // parts stay apart only while the major is below 4096 and the minor below 2^20.
   uint32_t major = static_cast<uint32_t>(((dev >> 8) & 0xfff) | ((dev >> 32) & ~0xfffull));
   uint32_t minor = static_cast<uint32_t>((dev & 0xff) | ((dev >> 12) & ~0xffull));
   return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

static void
hex8(uint8_t *blk, uint32_t off, uint64_t v)
{
   // Keeps the low 32 bits; a time of -1 is stored as "ffffffff" and fromhex returns it as -1.
   tohex(blk + off, static_cast<int32_t>(static_cast<uint32_t>(v)), 8);
}

// Needs store_long_name to have run on the entry, since sname, slink, area and area_used are
// copied as they stand. Magic, artime and checksum are not set here.
void
make_file_header(uint8_t *blk, const Entry *e)
{
   memset(blk, 0, TAV_BLOCK);
   put_text(blk + OFF_NAME, TAV_NAME_LEN, e->sname);
   put_text(blk + FH_LINK, TAV_NAME_LEN, e->slink);
   if (e->flags & (EF_LONGNAME | EF_LONGLINK))
      memcpy(blk + FH_AREA, e->area, e->area_used);
   const FileStat &s = e->st;
   hex8(blk, FH_MODE, s.mode & 0xFFFF);
   hex8(blk, FH_INO, s.ino);
   hex8(blk, FH_DEV, dev32(s.dev));
   hex8(blk, FH_RDEV, dev32(s.rdev));
   hex8(blk, FH_NLINK, s.nlink & 0xFFFF);
   hex8(blk, FH_UID, s.uid & 0xFFFF);
   hex8(blk, FH_GID, s.gid & 0xFFFF);
   // Entries that are neither regular files nor raw record size 0, whatever stored_size says.
   uint64_t stored = 0;
   if (S_ISREG(s.mode) || (e->flags & EF_RAW))
      stored = static_cast<uint64_t>(e->stored_size);
   hex8(blk, FH_SIZE, stored);
   // For compressed entries FH_SIZE holds the stored length and FH_USIZE the original one;
   // decode_file_header picks its fields by the same flag.
   if (e->flags & EF_COMPRESSED) {
      hex8(blk, FH_USIZE, static_cast<uint64_t>(s.size));
      tohex(blk + FH_ZBITS, e->zbits, 4);
   }
   hex8(blk, FH_ATIME, static_cast<uint64_t>(run.Q_T ? s.mtime : s.atime));
   hex8(blk, FH_MTIME, static_cast<uint64_t>(s.mtime));
   hex8(blk, FH_CTIME, static_cast<uint64_t>(s.ctime));
   // The two error flags are masked out and do not reach the archive.
   hex8(blk, FH_FLAGS, e->flags & ~static_cast<uint32_t>(EF_CHKERR | EF_SEQERR));
   hex8(blk, FH_RESERVED, 0);
   hex8(blk, FH_FSFLAGS, s.flags);
   if (e->flags & EF_RAW) {
      hex8(blk, FH_RAWOFF, e->raw_off);
      hex8(blk, FH_RAWBLK, e->raw_blk);
   }
}

// Reads a field that may lack its NUL; out must have room for width bytes, and a full field loses
// its last character.
static void
copy_field(char *out, const uint8_t *in, size_t width)
{
   size_t n = strnlen(reinterpret_cast<const char *>(in), width);
   if (n >= width)
      n = width - 1;
   memcpy(out, in, n);
   out[n] = 0;
}

static void
strip_z(char *s)
{
   size_t n = strlen(s);
   if (n >= 2 && s[n - 2] == '.' && s[n - 1] == 'Z')
      s[n - 2] = 0;
}

// Rebuilds an Entry from a header block. It checks neither magic nor checksum, so the caller has
// to do that first. The next block may be null; it only supplies a short name when blk has none.
bool
decode_file_header(const uint8_t *blk, const uint8_t *next, Entry *e)
{
   if (!blk || !e) {
      report_msg(34, "decode_file_header");
      return false;
   }
   FileStat &s = e->st;
   s.mode = static_cast<uint32_t>(fromhex(blk + FH_MODE, 8)) & 0xFFFF;
   s.ino = static_cast<uint32_t>(fromhex(blk + FH_INO, 8));
   s.dev = static_cast<uint32_t>(fromhex(blk + FH_DEV, 8));
   s.rdev = static_cast<uint32_t>(fromhex(blk + FH_RDEV, 8));
   s.nlink = static_cast<uint32_t>(fromhex(blk + FH_NLINK, 8)) & 0xFFFF;
   s.uid = static_cast<uint32_t>(fromhex(blk + FH_UID, 8)) & 0xFFFF;
   s.gid = static_cast<uint32_t>(fromhex(blk + FH_GID, 8)) & 0xFFFF;
   // times are signed: a file from before 1970 was stored in two's complement
   s.atime = fromhex(blk + FH_ATIME, 8);
   s.mtime = fromhex(blk + FH_MTIME, 8);
   s.ctime = fromhex(blk + FH_CTIME, 8);
   e->flags = static_cast<uint32_t>(fromhex(blk + FH_FLAGS, 8));
   e->reserved = static_cast<uint32_t>(fromhex(blk + FH_RESERVED, 8));
   copy_field(e->text, blk + FH_TEXT, sizeof e->text);
   s.flags = static_cast<uint8_t>(fromhex(blk + FH_FSFLAGS, 8));
   e->too_large = false;
   if (e->flags & EF_COMPRESSED) {
      int32_t u = fromhex(blk + FH_USIZE, 8);
      e->stored_size = fromhex(blk + FH_SIZE, 8);
      e->zbits = fromhex(blk + FH_ZBITS, 4);
      e->too_large = blk[FH_USIZEOVF] != 0 || u < 0;
      s.size = u;
   } else {
      int32_t sz = fromhex(blk + FH_SIZE, 8);
      // Eight digits from "80000000" up read as negative, so they count as too large, as does a
      // nonzero overflow byte. The size is then capped at 2147483647.
      e->too_large = blk[FH_SIZEOVF] != 0 || sz < 0;
      s.size = sz;
      e->stored_size = sz;
   }
   if (e->too_large)
      s.size = 2147483647;
   if (e->flags & EF_RAW) {
      e->raw_off = static_cast<uint32_t>(fromhex(blk + FH_RAWOFF, 8));
      e->raw_blk = static_cast<uint32_t>(fromhex(blk + FH_RAWBLK, 8));
   }
   const uint8_t *namesrc = blk;
   if (!blk[OFF_NAME] && next)
      namesrc = next;
   const char *area = reinterpret_cast<const char *>(blk + FH_AREA);
   size_t pos = 0;
   auto take = [&](char *out, const char *src, size_t max) {
      size_t n = strnlen(src, max);
      if (n > TAV_PATH_MAX) {
         // The source may have no NUL within reach, so the message gets a terminated copy.
         char tmp[TAV_PATH_MAX + 1];
         memcpy(tmp, src, TAV_PATH_MAX);
         tmp[TAV_PATH_MAX] = 0;
         report_msg(14, tmp, (int)TAV_PATH_MAX);
         n = TAV_PATH_MAX;
      }
      memcpy(out, src, n);
      out[n] = 0;
      return n;
   };
   if (e->flags & EF_LONGNAME) {
      // The link text follows the name's NUL, hence the + 1; with a short name it starts at offset
      // 0.
      pos = take(e->name, area, TAV_AREA_LEN) + 1;
   } else {
      copy_field(e->name, namesrc + OFF_NAME, TAV_NAME_LEN);
   }
   if (e->flags & EF_LONGLINK) {
      // A name that fills the area leaves no link bytes, and without this test the remaining
      // length would wrap.
      if (pos < TAV_AREA_LEN)
         take(e->link, area + pos, TAV_AREA_LEN - pos);
      else
         e->link[0] = 0;
   } else {
      copy_field(e->link, blk + FH_LINK, TAV_NAME_LEN);
   }
   // Takes off the ".Z" that store_long_name added under the same flags.
   if (e->flags & (EF_COMPRESSED | EF_ZSUFFIX)) {
      strip_z(e->name);
      strip_z(e->link);
   }
   return true;
}

// Eight digits, four digits and a NUL make 13 bytes. The mask keeps pid to four digits: 70000 is
// 0x11170 and prints as "1170".
void
archive_id_from(uint32_t artime, uint32_t pid, char out[13])
{
   snprintf(out, 13, "%08x%04x", artime, pid & 0xFFFF);
}

// With a null block the id is that of the current run, which needs run.start to be set. Otherwise
// it comes from the block's fields, with padding turned into zeros to match archive_id_from: four
// spaces and "5f3a" become "00005f3a".
void
archive_id(const uint8_t *blk, char out[13])
{
   if (!blk) {
      if (run.start == 0) {
         report_msg(34, "archive_id");
         finish();
      }
      archive_id_from(run.Q_T ? 0 : static_cast<uint32_t>(run.start), run.Q_T ? 0 : run.pid, out);
      return;
   }
   for (int i = 0; i < 8; i++) {
      char c = static_cast<char>(blk[OFF_ARTIME + i]);
      out[i] = c == ' ' ? '0' : c;
   }
   bool empty = true;
   for (int i = 0; i < 4; i++)
      if (blk[OFF_PID + i] && blk[OFF_PID + i] != ' ')
         empty = false;
   for (int i = 0; i < 4; i++) {
      char c = static_cast<char>(blk[OFF_PID + i]);
      out[8 + i] = empty ? '0' : (c == ' ' || c == 0 ? '0' : c);
   }
   out[12] = 0;
}

// Level of the last block given to TestReleaseLevel; -1 until there is one.
static int g_last_level = -1;

// Compares a level with release r, minor m: negative is older, 0 equal, positive newer. Release 13
// minor 9 against 14 and 2 gives 13009 - 14002 = -993. A null block reuses the last level read, so
// the order of calls matters; if there is none, it reports that and returns 0.
int
TestReleaseLevel(const uint8_t *blk, int r, int m)
{
   if (blk)
      g_last_level = fromhex(blk + OFF_RELEASE, 4) * 1000 + fromhex(blk + OFF_MINOR, 4);
   else if (g_last_level < 0) {
      report_msg(34, "TestReleaseLevel");
      return 0;
   }
   return g_last_level - (r * 1000 + m);
}

static uint8_t *
label_field(uint8_t *blk, size_t *width)
{
   int magic = block_magic(blk);
   int level = fromhex(blk + OFF_RELEASE, 4) * 1000 + fromhex(blk + OFF_MINOR, 4);
   *width = 64;
   if (magic == MAGIC_ARCHIVE)
      return blk + AH_LABEL;
   // File header and data blocks have a label field only from release 14 minor 2 on; archive
   // headers have one at any level.
   if (level < 14002)
      return nullptr;
   if (magic == MAGIC_HEADER)
      return blk + FH_LABEL;
   if (magic == MAGIC_DATA)
      return blk + 64;
   return nullptr;
}

// Magic and release must already be in the block, since they locate the field, and the checksum
// must come afterwards. A label over 63 characters is reported and stored cut; a null or empty one
// changes nothing.
void
put_label(uint8_t *blk, const char *label)
{
   if (!label || !*label)
      return;
   size_t width;
   uint8_t *f = label_field(blk, &width);
   if (!f)
      return;
   if (strlen(label) > 63)
      report_msg(53, label);
   put_text(f, width, label);
}

bool
label_matches(const uint8_t *blk, const char *label)
{
   size_t width;
   uint8_t *f = label_field(const_cast<uint8_t *>(blk), &width);
   // A block without a label field cannot contradict the wanted label, so it matches.
   if (!f)
      return true;
   char have[64];
   copy_field(have, f, sizeof have);
   // Comparing 63 characters lets a label that put_label cut still match its full text. A null
   // label matches only an empty field.
   return strncmp(have, label ? label : "", 63) == 0;
}

// LZW coder of file data and its file-level drivers.
#include "lzw.h"

#include "modes.h"
#include "rdmsg.h"
#include "readopts.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kInitBits = 9;
// Input bytes between two ratio checks once the code table is full.
constexpr int kCheckGap = 10000;
// Must not be less than any size HashSize returns, since lzw_init allocates both hash tables with
// it.
constexpr int kHsizeMax = 69001;
// Each table code adds one byte to a decoded string, so the number of codes at the widest width
// bounds its length; the 64 bytes are slack.
constexpr size_t kStackSize = (1u << LZW_MAXBITS) + 64;

// Each size exceeds the number of codes of its width, such as 5003 slots for 4096 codes. The probe
// loop in lzw_encoder_feed relies on this, as it stops only at a match or an empty slot.
int
HashSize(int bits)
{
   switch (bits) {
   case 12:
      return 5003;
   case 13:
      return 9001;
   case 14:
      return 18013;
   case 15:
      return 35023;
   default:
      return 69001;
   }
}

// Tables, allocated once for the run. They are sized for the widest codes
// so that a stream of any width fits, whatever width was in force first.
struct Tables {
   // tried latches the first attempt, so a failed allocation is neither repeated nor reported
   // again.
   bool tried = false, ok = false;
   uint16_t *codetab = nullptr; // prefix codes while compressing
   int32_t *htab = nullptr;     // hash keys while compressing
   uint16_t *prefix = nullptr;  // decoding
   uint8_t *suffix = nullptr;
   uint8_t *stack = nullptr;
};
Tables gTab;

} // namespace

int
lzw_clamp_bits(int bits)
{
   if (bits < LZW_MINBITS)
      return LZW_MINBITS;
   if (bits > LZW_MAXBITS)
      return LZW_MAXBITS;
   return bits;
}

// Run by both the encoder and the decoder before they touch gTab. A failure also switches
// g_ropt.compress off, so that later code reading the option sees compression disabled.
bool
lzw_init()
{
   if (gTab.tried)
      return gTab.ok;
   gTab.tried = true;
   struct {
      void **p;
      size_t bytes;
   } want[] = {
      {(void **)&gTab.codetab, sizeof(uint16_t) * kHsizeMax},
      {(void **)&gTab.htab, sizeof(int32_t) * kHsizeMax},
      {(void **)&gTab.prefix, sizeof(uint16_t) << LZW_MAXBITS},
      {(void **)&gTab.suffix, (size_t)1 << LZW_MAXBITS},
      {(void **)&gTab.stack, kStackSize},
   };
   for (auto &w : want) {
      *w.p = calloc(1, w.bytes);
      if (!*w.p) {
         rd_msg(35, (unsigned)w.bytes);
         if (g_ropt.compress) {
            rd_msg(101);
            g_ropt.compress = false;
         }
         return gTab.ok = false;
      }
   }
   return gTab.ok = true;
}

// ---------------------------------------------------------------- encoder
struct LzwEncoder {
   LzwPutFn put;
   void *ctx;
   int maxbits, hsize, hshift;
   // freeEnt is the next code to assign, maxcode the limit that triggers a wider code, and
   // maxmaxcode the count of codes at full width, where the table stops growing.
   int32_t maxmaxcode, maxcode, freeEnt;
   int nbits;
   int ent = -1; // current prefix, -1 before the first byte
   int64_t ratio = 0, checkpoint = kCheckGap;
   LzwStats stats;
   bool clearFlag = false;
   bool failed = false;
   int offset = 0; // bits used in the group
   // Holds eight codes of nbits each, which is exactly nbits bytes. The spare bytes are needed
   // because EncOutput always touches three bytes: with 16-bit codes the eighth starts at byte 14
   // and reaches index 16.
   uint8_t group[LZW_MAXBITS + 4] = {};
};

namespace {

// Sends n bytes of the group and clears it, since EncOutput merges codes in with OR and leftover
// bits would corrupt the next group. After a refusal by put nothing more is sent, but bytesOut
// goes on counting.
void
EncEmit(LzwEncoder *e, size_t n)
{
   if (!e->failed && !e->put(e->ctx, e->group, n))
      e->failed = true;
   e->stats.bytesOut += (int64_t)n;
   memset(e->group, 0, sizeof e->group);
}

// Packs a code into the group, lowest bits first. A negative code flushes what is there, rounded
// up to whole bytes: a single 9-bit code goes out as 2 bytes.
void
EncOutput(LzwEncoder *e, int code)
{
   if (code < 0) {
      if (e->offset > 0)
         EncEmit(e, (size_t)(e->offset + 7) / 8);
      e->offset = 0;
      return;
   }
   uint32_t x = (uint32_t)code << (e->offset & 7);
   uint8_t *bp = e->group + (e->offset >> 3);
   bp[0] |= (uint8_t)x;
   bp[1] |= (uint8_t)(x >> 8);
   bp[2] |= (uint8_t)(x >> 16);
   e->offset += e->nbits;
   if (e->offset == e->nbits * 8) {
      EncEmit(e, (size_t)e->nbits);
      e->offset = 0;
   }
   // Tested after the code is stored, so the code that triggers the change still has the old
   // width. With maxbits 12, freeEnt 512 exceeds maxcode 511 and the width becomes 10. At 12 bits
   // maxcode is 4096, which freeEnt cannot exceed, so the width stays there.
   if (e->freeEnt > e->maxcode || e->clearFlag) {
      // a width change or a clear ends the group, padded to its full size
      if (e->offset > 0)
         EncEmit(e, (size_t)e->nbits);
      e->offset = 0;
      if (e->clearFlag) {
         e->nbits = kInitBits;
         e->maxcode = (1 << kInitBits) - 1;
         e->clearFlag = false;
      } else {
         e->nbits++;
         e->maxcode = e->nbits == e->maxbits ? e->maxmaxcode : (1 << e->nbits) - 1;
      }
   }
}

// Empty slots are -1 because 0 is a valid key (byte 0 after code 0); the zeroed memory from calloc
// would therefore not do as an empty table.
void
EncClearHash(LzwEncoder *e)
{
   for (int i = 0; i < e->hsize; i++)
      gTab.htab[i] = -1;
}

// Runs only when the table is full. As long as the overall ratio still rises the table is kept;
// once it is level or falls, the table is dropped so that new codes can adapt to the data.
void
EncRatioCheck(LzwEncoder *e)
{
   e->checkpoint = e->stats.bytesIn + kCheckGap;
   int64_t in = e->stats.bytesIn, out = e->stats.bytesOut;
   int64_t rat;
   // Both branches give input over output scaled by 256: 10000 bytes in and 5000 out make 512. For
   // large input the output is divided instead of the input being multiplied.
   if (in >= 0x800000) {
      rat = out >> 8;
      rat = rat == 0 ? 0x7fffffff : in / rat;
   } else {
      rat = (in << 8) / (out ? out : 1);
   }
   if (rat > e->ratio) {
      e->ratio = rat;
   } else {
      e->ratio = 0;
      EncClearHash(e);
      e->freeEnt = LZW_FIRST;
      // The flag must be set before the call: EncOutput writes the clear code at the current
      // width, then ends the group and returns to 9 bits.
      e->clearFlag = true;
      EncOutput(e, LZW_CLEAR);
   }
}

} // namespace

// Writes the 3-byte header at once; a refusal by put is only remembered and shows up as false from
// feed or finish. The hash tables in gTab are shared, so only one encoder can be in progress at a
// time. The caller releases the result with lzw_encoder_free.
LzwEncoder *
lzw_encoder_new(int maxbits, LzwPutFn put, void *ctx)
{
   if (!lzw_init())
      return nullptr;
   LzwEncoder *e = new LzwEncoder;
   e->put = put;
   e->ctx = ctx;
   e->maxbits = lzw_clamp_bits(maxbits);
   e->hsize = HashSize(e->maxbits);
   int shift = 0;
   // Makes the hash index fit the table. For 12 bits, 5003 doubles four times to pass 65536, so
   // hshift is 4; byte and prefix then both stay below 4096, and so does their XOR.
   for (long f = e->hsize; f < 65536; f *= 2)
      shift++;
   e->hshift = 8 - shift;
   e->maxmaxcode = 1 << e->maxbits;
   e->nbits = kInitBits;
   e->maxcode = (1 << kInitBits) - 1;
   e->freeEnt = LZW_FIRST;
   EncClearHash(e);
   // The third byte carries the code width in its low bits and 0x80 for block mode, meaning that
   // clear codes may occur. A width of 12 gives 0x8C.
   uint8_t hdr[3] = {0x1F, 0x9D, (uint8_t)(0x80 | e->maxbits)};
   if (!put(ctx, hdr, 3))
      e->failed = true;
   e->stats.bytesOut = 3;
   return e;
}

// Extends the current prefix while prefix plus byte is a known string; otherwise it emits the
// prefix code and starts anew from the byte. The prefix is kept in the encoder between calls, so
// strings run across buffer borders.
bool
lzw_encoder_feed(LzwEncoder *e, const uint8_t *p, size_t n)
{
   size_t k = 0;
   if (e->ent < 0 && n > 0) {
      e->ent = p[k++];
      e->stats.bytesIn = 1;
   }
   uint16_t *codetab = gTab.codetab;
   int32_t *htab = gTab.htab;
   const int hsize = e->hsize, hshift = e->hshift, maxbits = e->maxbits;
   int ent = e->ent;
   for (; k < n; k++) {
      int c = p[k];
      e->stats.bytesIn++;
      // The key joins byte and prefix code without overlap, as a prefix is always below 1 <<
      // maxbits. Equal keys therefore mean equal strings.
      int32_t fcode = ((int32_t)c << maxbits) + ent;
      int i = (c << hshift) ^ ent;
      if (htab[i] == fcode) {
         ent = codetab[i];
         continue;
      }
      if (htab[i] >= 0) {
         // Collisions step back by a fixed distance, wrapping at the table's end. When no match is
         // found, i is left on an empty slot, which the insertion below uses.
         int disp = i == 0 ? 1 : hsize - i;
         bool hit = false;
         for (;;) {
            if ((i -= disp) < 0)
               i += hsize;
            if (htab[i] == fcode) {
               hit = true;
               break;
            }
            if (htab[i] < 0)
               break;
         }
         if (hit) {
            ent = codetab[i];
            continue;
         }
      }
      // Must come before freeEnt is advanced: the width test inside EncOutput has to see the same
      // count that the decoder will have, and the decoder learns each entry one code later.
      EncOutput(e, ent);
      ent = c;
      if (e->freeEnt < e->maxmaxcode) {
         codetab[i] = (uint16_t)e->freeEnt++;
         htab[i] = fcode;
      } else if (e->stats.bytesIn >= e->checkpoint) {
         EncRatioCheck(e);
      }
   }
   e->ent = ent;
   return !e->failed;
}

// Emits the pending prefix, then flushes the partial group. For empty input there is no prefix, so
// the stream is just the header.
bool
lzw_encoder_finish(LzwEncoder *e)
{
   if (e->ent >= 0)
      EncOutput(e, e->ent);
   EncOutput(e, -1);
   return !e->failed;
}

const LzwStats &
lzw_encoder_stats(const LzwEncoder *e)
{
   return e->stats;
}

void
lzw_encoder_free(LzwEncoder *e)
{
   delete e;
}

// ---------------------------------------------------------------- decoder
namespace {

struct Decoder {
   LzwGetFn get;
   void *ctx;
   bool readError = false;
   bool ended = false;
   // code reader
   uint8_t buf[LZW_MAXBITS];
   // size is not the bit count read but the limit below which a whole code can still start.
   int offset = 0, size = 0; // in bits
   int nbits = kInitBits, maxbits = LZW_MAXBITS;
   int32_t maxcode = (1 << kInitBits) - 1, maxmaxcode = 1 << LZW_MAXBITS, freeEnt = LZW_FIRST;
   bool clearFlag = false;
   int64_t bytesIn = 0;
};

// Reads up to n bytes, calling the source until it has them or it ends.
long
DecFill(Decoder *d, uint8_t *p, size_t n)
{
   size_t got = 0;
   while (got < n && !d->ended) {
      long r = d->get(d->ctx, p + got, n - got);
      if (r < 0) {
         d->readError = true;
         d->ended = true;
         break;
      }
      if (r == 0) {
         d->ended = true;
         break;
      }
      got += (size_t)r;
   }
   d->bytesIn += (int64_t)got;
   return (long)got;
}

// Returns the next code, or -1 at the end of the data. It refills one group of nbits bytes at a
// time, and a width change or clear drops the rest of the group, matching the padding written by
// EncOutput.
int
DecGetCode(Decoder *d)
{
   if (d->clearFlag || d->offset >= d->size || d->freeEnt > d->maxcode) {
      if (d->freeEnt > d->maxcode) {
         d->nbits++;
         d->maxcode = d->nbits == d->maxbits ? d->maxmaxcode : (1 << d->nbits) - 1;
      }
      // Comes after the widening test so that a clear has the last word on the width.
      if (d->clearFlag) {
         d->nbits = kInitBits;
         d->maxcode = (1 << kInitBits) - 1;
         d->clearFlag = false;
      }
      long n = DecFill(d, d->buf, (size_t)d->nbits);
      if (n <= 0)
         return -1;
      d->offset = 0;
      // For 9 bytes of 9-bit codes this is 72 - 8 = 64, so codes start at 0, 9 and so on up to 63,
      // eight in all. A final group of 2 bytes gives 8 and yields one code.
      d->size = (int)(n << 3) - (d->nbits - 1);
      if (d->size <= 0)
         return -1;
   }
   int off = d->offset;
   uint32_t x = 0;
   const uint8_t *bp = d->buf + (off >> 3);
   // Keeps the three-byte load inside the group: the last 9-bit code starts in byte 7 of 9, so two
   // bytes are read.
   int avail = d->nbits - (off >> 3);
   for (int i = 0; i < 3 && i < avail; i++)
      x |= (uint32_t)bp[i] << (8 * i);
   int code = (int)((x >> (off & 7)) & ((1u << d->nbits) - 1));
   d->offset += d->nbits;
   return code;
}

struct DecOut {
   LzwPutFn put;
   void *ctx;
   // A negative limit means no limit.
   int64_t limit, written = 0;
   bool stopped = false;
   uint8_t buf[4096];
   size_t used = 0;

   bool
   Flush()
   {
      // Once put has refused data it is not called again; buffered bytes are then discarded.
      if (used && !stopped && !put(ctx, buf, used))
         stopped = true;
      used = 0;
      return !stopped;
   }
   // Takes bytes until the limit; false once nothing more is wanted.
   bool
   Take(const uint8_t *p, size_t n)
   {
      for (size_t i = 0; i < n; i++) {
         if (limit >= 0 && written >= limit)
            return false;
         buf[used++] = p[i];
         written++;
         if (used == sizeof buf && !Flush())
            return false;
      }
      return !(limit >= 0 && written >= limit);
   }
};

} // namespace

// Rebuilds the encoder's table from the codes themselves, always one entry behind it. On failure
// *reason names the fault in the stream, or is empty when put refused data. Decoding stops as soon
// as limit bytes are out, so the source may have bytes left. limit must be 0 for a stream with no
// codes to be accepted.
bool
lzw_decode(LzwGetFn get, void *getCtx, LzwPutFn put, void *putCtx, int64_t limit,
           const char **reason, LzwStats *stats)
{
   const char *dummy;
   if (!reason)
      reason = &dummy;
   *reason = "";
   if (!lzw_init()) {
      *reason = "stack overflow";
      return false;
   }
   Decoder d;
   d.get = get;
   d.ctx = getCtx;
   uint8_t hdr[3];
   long n = DecFill(&d, hdr, 3);
   if (n < 3 || hdr[0] != 0x1F || hdr[1] != 0x9D) {
      *reason = d.readError ? "read error" : "bad header";
      return false;
   }
   bool block = (hdr[2] & 0x80) != 0;
   int bits = hdr[2] & 0x1F;
   if (bits > LZW_MAXBITS) {
      rd_msg(92, bits, (int)LZW_MAXBITS);
      *reason = "bad header";
      return false;
   }
   if (bits < LZW_MINBITS)
      bits = LZW_MINBITS;
   d.maxbits = bits;
   d.maxmaxcode = 1 << bits;
   // Without block mode there is no clear code, so strings are numbered from 256.
   d.freeEnt = block ? LZW_FIRST : 256;

   uint16_t *prefix = gTab.prefix;
   uint8_t *suffix = gTab.suffix;
   uint8_t *const stack = gTab.stack;
   uint8_t *const stackEnd = stack + kStackSize;
   for (int c = 0; c < 256; c++) {
      prefix[c] = 0;
      suffix[c] = (uint8_t)c;
   }

   DecOut out;
   out.put = put;
   out.ctx = putCtx;
   out.limit = limit;
   bool ok = true;
   // The first code has no predecessor, so it is output as a plain byte and adds no table entry.
   int oldcode = DecGetCode(&d);
   if (oldcode < 0) {
      if (d.readError) {
         *reason = "read error";
         ok = false;
      } else if (limit != 0) {
         *reason = "unexpected EOF";
         ok = false;
      }
   } else {
      int finchar = oldcode & 0xFF;
      uint8_t ch = (uint8_t)finchar;
      bool more = out.Take(&ch, 1);
      int code;
      while (more && (code = DecGetCode(&d)) >= 0) {
         if (code == LZW_CLEAR && block) {
            for (int c = 0; c < 256; c++)
               prefix[c] = 0;
            d.clearFlag = true;
            // One below the first free code, because the encoder makes no entry for the pair that
            // spans the clear. The next code fills this dummy slot and brings both sides back into
            // step.
            d.freeEnt = LZW_FIRST - 1;
            if ((code = DecGetCode(&d)) < 0)
               break;
         }
         int incode = code;
         uint8_t *sp = stack;
         // The code may be the very entry still to be added. Its string is then the previous one
         // plus that string's first byte. For input "aaa" the codes are 'a' and LZW_FIRST; the
         // second arrives while freeEnt is LZW_FIRST and expands to "aa".
         if (code >= d.freeEnt) {
            *sp++ = (uint8_t)finchar;
            code = oldcode;
         }
         while (code >= 256) {
            if (sp >= stackEnd) {
               *reason = "stack overflow";
               ok = false;
               break;
            }
            // An entry that is its own prefix would loop here until the stack filled.
            if (prefix[code] == code) {
               *reason = "repeating code";
               ok = false;
               break;
            }
            *sp++ = suffix[code];
            code = prefix[code];
         }
         if (ok && sp >= stackEnd) {
            *reason = "stack overflow";
            ok = false;
         }
         if (!ok)
            break;
         finchar = suffix[code];
         *sp++ = (uint8_t)finchar;
         // the stack holds the string backwards
         for (uint8_t *a = stack, *b = sp - 1; a < b; a++, b--) {
            uint8_t t = *a;
            *a = *b;
            *b = t;
         }
         more = out.Take(stack, (size_t)(sp - stack));
         // The new entry is the previous string plus the first byte of the current one, which is
         // why finchar had to be found first. A full table is left as it is until a clear.
         if (d.freeEnt < d.maxmaxcode) {
            prefix[d.freeEnt] = (uint16_t)oldcode;
            suffix[d.freeEnt] = (uint8_t)finchar;
            d.freeEnt++;
         }
         // Uses the code as read, since code itself has been walked down to a single byte.
         oldcode = incode;
      }
      if (ok && d.readError) {
         *reason = "read error";
         ok = false;
      }
   }
   out.Flush();
   // An empty reason lets callers tell a stop requested by put from damaged data.
   if (out.stopped && ok) {
      *reason = "";
      ok = false;
   }
   if (stats) {
      stats->bytesIn = d.bytesIn;
      stats->bytesOut = out.written;
   }
   return ok;
}

// ---------------------------------------------------------- file drivers
bool
lzw_compress_fd(int fd, const char *name, int bits, LzwPutFn put, void *ctx, LzwStats *stats,
                const char **reason)
{
   *reason = "";
   LzwEncoder *e = lzw_encoder_new(bits, put, ctx);
   if (!e) {
      *reason = "read error";
      return false;
   }
   size_t bufsize = g_ropt.zInBufSize ? g_ropt.zInBufSize : 4096;
   std::vector<uint8_t> buf(bufsize);
   bool first = true, ok = true;
   for (;;) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n < 0) {
         if (errno == EINTR)
            continue;
         rd_msg(18, name);
         *reason = "read error";
         ok = false;
         break;
      }
      if (n == 0)
         break;
      // Tested on the first block only; the same two bytes later in the file are ordinary data.
      if (first && n > 3 && buf[0] == 0x1F && buf[1] == 0x9D) {
         // the note goes to the error stream: the listing may be the archive
         fprintf(stderr, "c_lzw_fillinbuf: %s is compressed - MAGIC\n", name);
         *reason = "file is compressed";
         ok = false;
         break;
      }
      first = false;
      if (!lzw_encoder_feed(e, buf.data(), (size_t)n)) {
         ok = false;
         break;
      }
   }
   if (ok && !lzw_encoder_finish(e))
      ok = false;
   if (stats)
      *stats = lzw_encoder_stats(e);
   lzw_encoder_free(e);
   return ok;
}

namespace {

struct ExtractSink {
   int fd;
   const char *name;
   int64_t usize, done = 0, written = 0;
   bool sparse, writeFailed = false;
   std::vector<uint8_t> chunk;
   size_t used = 0;

   void
   Write(bool last)
   {
      if (!used || writeFailed)
         return;
      bool zero = true;
      for (size_t i = 0; i < used && zero; i++)
         zero = chunk[i] == 0;
      // A block of zeros is skipped to leave a hole, but never the last one: seeking alone does
      // not extend a file, so the end must be really written. If the seek fails, the zeros are
      // written instead.
      if (sparse && !last && zero) {
         if (lseek(fd, (off_t)used, SEEK_CUR) >= 0) {
            written += (int64_t)used;
            used = 0;
            return;
         }
         rd_msg(38, name);
      }
      ssize_t w = write(fd, chunk.data(), used);
      if (w != (ssize_t)used) {
         rd_msg(40, name);
         writeFailed = true;
         if (w > 0)
            written += w;
      } else {
         written += w;
      }
      used = 0;
   }
};

bool
ExtractPut(void *ctx, const uint8_t *p, size_t n)
{
   ExtractSink *s = static_cast<ExtractSink *>(ctx);
   while (n > 0) {
      size_t k = std::min(n, s->chunk.size() - s->used);
      memcpy(s->chunk.data() + s->used, p, k);
      s->used += k;
      s->done += (int64_t)k;
      p += k;
      n -= k;
      // A full chunk may also be the last. With usize 12288 and chunks of 6144, the second fill
      // brings done to 12288 and must not become a hole.
      if (s->used == s->chunk.size())
         s->Write(s->done >= s->usize);
   }
   return true;
}

struct CompareSink {
   int fd;
   const char *name;
   bool differ = false, readFailed = false;
   std::vector<uint8_t> disk;
};

// Reads as many bytes from disk as were decoded. A file that ends early counts as different, and
// returning false stops the decoding at once.
bool
ComparePut(void *ctx, const uint8_t *p, size_t n)
{
   CompareSink *s = static_cast<CompareSink *>(ctx);
   if (s->disk.size() < n)
      s->disk.resize(n);
   size_t got = 0;
   while (got < n) {
      ssize_t r = read(s->fd, s->disk.data() + got, n - got);
      if (r < 0 && errno == EINTR)
         continue;
      if (r < 0) {
         rd_msg(18, s->name);
         s->readFailed = true;
         return false;
      }
      if (r == 0)
         break;
      got += (size_t)r;
   }
   if (got != n || memcmp(s->disk.data(), p, n) != 0) {
      s->differ = true;
      return false;
   }
   return true;
}

} // namespace

// Returns the bytes put into the file, holes included, or -1 when the stream is damaged. What was
// decoded before the damage is still written.
int64_t
lzw_extract(int fd, const char *name, LzwGetFn get, void *ctx, int64_t usize, bool sparse)
{
   ExtractSink s;
   s.fd = fd;
   s.name = name;
   s.usize = usize;
   s.sparse = sparse;
   s.chunk.resize(g_ropt.zOutBufSize ? g_ropt.zOutBufSize : 6144);
   const char *reason = "";
   bool ok = lzw_decode(get, ctx, ExtractPut, &s, usize, &reason);
   s.Write(true);
   if (!ok && *reason) {
      rd_msg(88, name, reason);
      return -1;
   }
   return s.written;
}

// Returns 0 for equal, 1 for different and -1 for an error. The sink's flags are tested first,
// because a stop by ComparePut also makes lzw_decode return false.
int
lzw_compare(int fd, const char *name, LzwGetFn get, void *ctx, int64_t usize)
{
   CompareSink s;
   s.fd = fd;
   s.name = name;
   const char *reason = "";
   bool ok = lzw_decode(get, ctx, ComparePut, &s, usize, &reason);
   if (s.readFailed)
      return -1;
   if (s.differ)
      return 1;
   if (!ok) {
      rd_msg(193, name, reason);
      return -1;
   }
   return 0;
}

// ------------------------------------------------ create side's interface
namespace {

struct MemSink {
   std::vector<uint8_t> data;
   uint32_t limit;
   bool overflow = false;
};

bool
MemPut(void *ctx, const uint8_t *p, size_t n)
{
   MemSink *m = static_cast<MemSink *>(ctx);
   // Once set, overflow stays set, so a later smaller piece cannot be stored after a gap.
   if (m->overflow || m->data.size() + n > m->limit) {
      m->overflow = true;
      return true; // go on counting: the caller learns the size
   }
   m->data.insert(m->data.end(), p, p + n);
   return true;
}

} // namespace

// Compresses into memory. When the result exceeds limit it still returns true, with *overflow set,
// *out null and *out_len holding the full compressed size. Otherwise the caller owns *out and
// releases it with free. A bits value of 0 selects the default width.
bool
tav_lzw_compress(int fd, int64_t size, int bits, uint32_t limit, uint8_t **out, uint32_t *out_len,
                 bool *overflow)
{
   (void)size;
   MemSink m;
   m.limit = limit;
   LzwStats st;
   const char *reason = "";
   *out = nullptr;
   *out_len = 0;
   *overflow = false;
   bool ok =
      lzw_compress_fd(fd, "file", bits ? bits : tav_lzw_default_bits(), MemPut, &m, &st, &reason);
   if (!ok)
      return false;
   *out_len = (uint32_t)st.bytesOut;
   if (m.overflow) {
      *overflow = true;
      return true;
   }
   *out = static_cast<uint8_t *>(malloc(m.data.size() ? m.data.size() : 1));
   if (!*out)
      return false;
   memcpy(*out, m.data.data(), m.data.size());
   return true;
}

int
tav_lzw_default_bits()
{
   return LZW_MAXBITS;
}

// LZW coder of file data in the ".Z" stream format: 0x1F 0x9D, a flag byte
// (0x80 block mode | maximum code width 12..16), then codes from 9 bits up,
// packed least significant bit first in groups of `width` bytes.
#pragma once

#include <cstddef>
#include <cstdint>

enum { LZW_MINBITS = 12, LZW_MAXBITS = 16, LZW_CLEAR = 256, LZW_FIRST = 257 };

// Byte sink of the coder: false stops the coder (write error, difference).
using LzwPutFn = bool (*)(void *ctx, const uint8_t *p, size_t n);
// Byte source of the decoder: up to max bytes into buf; 0 at the end,
// negative on a read failure.
using LzwGetFn = long (*)(void *ctx, uint8_t *buf, size_t max);

struct LzwStats {
   int64_t bytesIn = 0;
   int64_t bytesOut = 0;
};

// Width limit from -N: raised to 12 when below, lowered to 16 when above.
int lzw_clamp_bits(int bits);

// One-time table set-up (the tables stay for the run). False after message
// 35 (and 101 when compression was asked for); compression is then off.
bool lzw_init();

// Incremental compressor. begin writes the three header bytes.
struct LzwEncoder;
LzwEncoder *lzw_encoder_new(int maxbits, LzwPutFn put, void *ctx);
bool lzw_encoder_feed(LzwEncoder *enc, const uint8_t *p, size_t n);
bool lzw_encoder_finish(LzwEncoder *enc);
const LzwStats &lzw_encoder_stats(const LzwEncoder *enc);
void lzw_encoder_free(LzwEncoder *enc);

// Decodes a whole stream, stopping once limit bytes came out (limit < 0: no
// limit). Returns true on success; otherwise *reason names the failure
// ("bad header", "unexpected EOF", "stack overflow", "repeating code",
// "read error") or is "" when the sink stopped the coder.
bool lzw_decode(LzwGetFn get, void *getCtx, LzwPutFn put, void *putCtx, int64_t limit,
                const char **reason, LzwStats *stats = nullptr);

// --- file-level drivers -------------------------------------------------

// Reads a disk file for the compressor: refuses a file that is already a
// compressed stream ("file is compressed") and reports read errors.
// Compresses fd (size bytes expected) with put as the sink. *reason on
// failure. The stats give bytes in and out.
bool lzw_compress_fd(int fd, const char *name, int bits, LzwPutFn put, void *ctx, LzwStats *stats,
                     const char **reason);

// Extract: decodes the stored stream from get into the open disk file fd,
// usize bytes, writing holes for all-zero chunks (but never the last one)
// when sparse is set. Returns the bytes written, -1 after message 88.
int64_t lzw_extract(int fd, const char *name, LzwGetFn get, void *ctx, int64_t usize, bool sparse);

// Compare: decodes the stored stream and compares it with the disk file fd.
// Returns 0 when equal, 1 when different, -1 when decoding failed (message
// 193) or the disk file could not be read (message 18).
int lzw_compare(int fd, const char *name, LzwGetFn get, void *ctx, int64_t usize);

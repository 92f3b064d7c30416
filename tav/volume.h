// Archive device access and volumes: one I/O buffer of whole blocks,
// addressed by logical block number across all volumes.  This layer owns
// the block size, the padding of the last buffer and the volume change.
#pragma once

#include <cstdint>
#include <string>

#include "run.h"

struct Entry;

struct VolState {
   uint8_t *buf = nullptr;   // the current buffer (a slot of stage)
   uint8_t *stage = nullptr; // slots of finished buffers written at once
   int stage_slots = 1;
   int stage_fill = 0;      // finished buffers waiting in stage
   int64_t stage_first = 0; // logical block of the first waiting buffer
   bool batch = false;      // device takes several buffers in one write
   uint32_t bufsize = 0;    // bytes, a multiple of 2048
   uint32_t bpb = 0;        // blocks per buffer
   bool valid = false, dirty = false;
   int64_t curbuf = -1;  // current buffer number
   int64_t first = 0;    // logical number of the buffer's first block
   int index = -1;       // current block in the buffer
   int max_index = -1;   // last block finished in the buffer (writing)
   int64_t volstart = 0; // logical number of the volume's first block
   int64_t phys = 0;     // blocks done on the current volume
   int volume = -1;
   bool size_known = false;
   uint32_t media_blocks = 0;
   bool seekable = false;
   bool pipe = false;
   bool stream = false; // a pipe, fifo or socket: reads may come short
   bool writing = false;
   bool open = false;
   bool newvol = false;
   bool checkswap = false;      // byte order of the volume not checked yet
   bool swapped_bytes = false;  // bytes swapped in each 16-bit unit
   bool swapped_halves = false; // 16-bit halves swapped in each 32-bit unit
   bool inferred = false;
   int recoveries = 0;
   int attempts = 0;
   int first_errno = 0;
   int write_count = 1;
   std::string devname;
   int fd = -1;
   int64_t fd_pos = -1; // byte offset of fd, -1 unknown
   int iotimeout = 0, iowait = 0, opentimeout = 3600, openretries = 1;
   bool reset_due = false;
   bool mounted = false;
   int mounted_volume = 0;
   std::string unmount_failed_dev;
   int unmount_failed_code = 0;
   time_t vol_start_time = 0;
   int64_t vol_blocks = 0;    // blocks moved on this volume (throughput)
   int64_t est_total = 0;     // estimate: running block total
   int32_t expect_artime = 0; // reading: archive time of the archive read
   // Counters for the execution summary.
   int64_t blocks_written = 0, blocks_read = 0;
   int werr_soft = 0, werr_hard = 0, rerr_soft = 0, rerr_hard = 0;
   int chk_errors = 0;
   int z_saved_blocks = 0;
};

extern VolState vol;

// Open the archive on volume 0 (writing or reading).  TAV_END when the
// buffer cannot be had, the operator quits at the question before writing
// or the archive header says the run must stop (all reported); when no
// device can be had, the media prompt ends the run.
[[nodiscard]] TavStatus ar_open(bool writing);
void ar_close();
// Address of the block in the buffer; reads or flushes as needed.
uint8_t *lba_seek(int64_t block);
uint8_t *next_block();
int64_t cur_pos();
// Blocks left in the buffer from the current one (itself included).
int blocks_left_in_buffer();
// Complete the common header of the block at the current position.
void finish_block(const Entry *e, int magic);
// Check a read block for the reading driver; returns its file block number.
int ar_read(Entry *e, uint32_t *expected);
void switch_media(int volume, const char *tag);
// Estimate mode: count blocks; the volume count follows from media blocks.
void est_add_blocks(int64_t n);
int est_volumes();
// "ready for %s pass" and the reload of volume 1 when needed.
// Asks for the medium of a new pass where the device needs it; TAV_END
// when the operator quits or no answer can be had (reported).
[[nodiscard]] TavStatus ready_pass(const char *pass);
// Read a block from the archive device without the buffer (for checks).
bool vol_peek_first_block(const char *dev, uint8_t *out);

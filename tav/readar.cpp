// Reading driver: archive header, entry walk with resynchronisation, name
// matching, selection and translation, and skipping of unread data.
#include "readar.h"

#include "block.h"
#include "create.h"
#include "devtab.h"
#include "entry.h"
#include "modes.h"
#include "namecache.h"
#include "msg.h"
#include "pattern.h"
#include "rdmsg.h"
#include "readopts.h"
#include "run.h"
#include "select.h"
#include "sys.h"
#include "translate.h"
#include "tty.h"
#include "volume.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

// Printed as the first character of each line verbosity() writes at level 2 or higher.
char rd_mode_letter = 't';

namespace {

// State shared by the header reader, the matcher, the data reader and the driver. It outlives a
// single read_archive() call: the "shown" flags and firstEntryPending go back to their initial
// values only through rd_reset_run_state(), while listIndex and resumeAt are set afresh for each
// walk.
struct ReadState {
   bool firstEntryPending = true; // once per process
   bool headerInfoShown = false;
   bool deviceLineShown = false;
   // -1 means not counted yet; read_archive_header() stores the first count of leading zero blocks
   // and leaves it alone when a header is read again.
   int zeroBlocksCounted = -1;
   int64_t startBlock = 1; // where the entries begin
   bool reachedEnd = false;
   bool wildcardMatched = false;
   int matchedNodes = 0;
   size_t listIndex = 0;    // -P F
   bool translated = false; // the entry's name came from the table
   std::string archName;    // the entry's name as the archive holds it
   // Set by data_next() and consumed by read_archive(), which then goes on at this block instead
   // of skipping by the claimed size. -1 means the data did not end early.
   int64_t resumeAt = -1;   // where an entry's data ended early
};
ReadState gRd;

// Bounds the search for the first non-zero block, so that a medium full of zeros cannot keep
// read_archive_header() reading on and on.
constexpr int kMaxLeadingZeros = 4096;

// ------------------------------------------------------------ matching
int MatchChildren(NameNode *first, const char *rest);

// Marks the node and classifies the entry by what is left of its path. With the single name "a/b"
// in the tree, entry "a" gives MC_ABOVE, "a/b" gives MC_NAMED and "a/b/c" gives MC_BELOW. A node
// is counted once however many entries pass through it, so that matchedNodes can be compared with
// tree_nodes().
int
MatchNode(NameNode *node, const char *rest)
{
   if (!node->matched) {
      node->matched = true;
      gRd.matchedNodes++;
   }
   if (!node->child)
      return *rest ? MC_BELOW : MC_NAMED;
   if (!*rest)
      return MC_ABOVE;
   return MatchChildren(node->child, rest);
}

// Matches the first component of rest against the siblings and lets MatchNode() go on with the
// remainder: "usr/lib/x" is split into "usr" and "lib/x". A literally equal sibling is tried
// first; only if its subtree yields MC_NONE do the others get their turn as wildcard patterns.
int
MatchChildren(NameNode *first, const char *rest)
{
   const char *slash = strchr(rest, '/');
   std::string comp = slash ? std::string(rest, (size_t)(slash - rest)) : std::string(rest);
   // Without a slash this points at the terminating NUL, so MatchNode() sees an empty rest and
   // knows that the entry's path ends here.
   const char *after = slash ? slash + 1 : rest + strlen(rest);
   int r = MC_NONE;
   for (NameNode *c = first; c; c = c->next)
      if (c->comp == comp) {
         r = MatchNode(c, after);
         break;
      }
   if (r != MC_NONE)
      return r;
   for (NameNode *c = first; c; c = c->next) {
      // Equal siblings belong to the literal pass above; trying them here as patterns would only
      // repeat it.
      if (c->comp == comp)
         continue;
      const char *err = nullptr;
      int m = wild_match(comp.c_str(), c->comp.c_str(), false, &err);
      // A malformed pattern is reported here and MC_ERROR travels up through the recursion, which
      // makes read_archive() give up the walk.
      if (m < 0) {
         rd_msg(55, c->comp.c_str(), err ? err : "");
         return MC_ERROR;
      }
      if (m > 0) {
         // A pattern may match further entries later on, so from here on match_class() may no
         // longer conclude MC_DONE from all nodes being matched.
         gRd.wildcardMatched = true;
         r = MatchNode(c, after);
         if (r != MC_NONE)
            return r;
      }
   }
   return MC_NONE;
}

// Reports each leaf of the name tree that no entry matched, with its full path rebuilt from the
// components. The top flag is needed because a top component may be empty: below it "usr" must
// become "/usr", while a top-level "usr" gets no slash in front.
void
LeafPaths(NameNode *n, const std::string &prefix, bool top)
{
   for (; n; n = n->next) {
      std::string path = top ? n->comp : prefix + "/" + n->comp;
      if (n->child) {
         LeafPaths(n->child, path, false);
      } else if (!n->matched && n->comp != "." && n->comp != "..") {
         rd_msg(68, path.empty() ? "/" : path.c_str());
      }
   }
}

// ------------------------------------------------------------- header
void
DeviceLine()
{
   if (gRd.deviceLineShown)
      return;
   gRd.deviceLineShown = true;
   char media[48];
   // Media blocks count as 2K each, so 100 blocks print as "200K bytes"; zero means the size is
   // not known.
   if (run.media_blocks)
      snprintf(media, sizeof media, "%uK bytes", run.media_blocks * 2);
   else
      snprintf(media, sizeof media, "<unknown>");
   if (run.verbose >= 2) {
      char line[96];
      snprintf(line, sizeof line, "buffer size = %uk bytes", vol.bufsize / 1024);
      rd_list(line);
      snprintf(line, sizeof line, "media size = %s", media);
      rd_list(line);
   }
   rd_msg(167, vol.devname.c_str(), vol.bufsize / 1024, media, run.archive_id,
          (run.m_create && params.overwriteprotect) ? "Op" : "");
}

// Adopts the archive's sizes; *reopened when the archive was reopened (the
// nested open has read the header already).  TAV_END when the archive's
// buffer size differs and the device cannot be rewound to reread it.
TavStatus
AdoptSizes(const uint8_t *blk, bool *reopened)
{
   *reopened = false;
   // A media size given in the options wins over the header's. Otherwise the block count is taken,
   // or, if that is zero, the byte count rounded up: TAV_BLOCK + 1 bytes make 2 blocks. The sum is
   // done in 64 bits because a 32-bit byte count near its maximum would wrap.
   if (run.o_s.empty()) {
      uint32_t blocks = (uint32_t)fromhex(blk + OFF_MEDIABLKS, 8);
      if (!blocks)
         blocks =
            (uint32_t)(((uint64_t)(uint32_t)fromhex(blk + OFF_MEDIABYTES, 8) + TAV_BLOCK - 1) /
                       TAV_BLOCK);
      run.media_blocks = blocks;
      vol.media_blocks = blocks;
      vol.size_known = blocks != 0;
   }
   uint32_t bs = (uint32_t)fromhex(blk + OFF_BUFSIZE, 8);
   // The current buffer stays when its size was set explicitly, when the header's size is zero,
   // equal or not a multiple of TAV_BLOCK, or when reading from a pipe.
   if (run.o_b_given || bs == 0 || bs == vol.bufsize || bs % TAV_BLOCK != 0 || vol.pipe)
      return TAV_GO;
   if (cur_dev && (cur_dev->flags & DF_NOREWIND)) {
      rd_msg(117);
      rd_msg(118, bs / 1024);
      return TAV_END;
   }
   run.bufsize = bs;
   // Must be set before ar_open(): the nested open reads the header and comes through this
   // function again, and the flag makes it return at the test above instead of reopening once
   // more.
   run.o_b_given = true;
   ar_close();
   *reopened = true;
   return ar_open(false);
}

// The first block is no archive header: asks whether to go on without
// it; *found when a reloaded medium had one.
TavStatus
BadMagic(const uint8_t *blk, bool *found)
{
   // Volumes are stored counting from 0 and shown counting from 1.
   rd_msg(47, fromhex(blk + OFF_VOLUME, 4) + 1);
   for (;;) {
      char a = tty_question("(Q)uit  (C)ontinue  (R)eload  (S)hell", 'Q', "CcQqRrSs");
      if (a == TTY_END)
         return TAV_END;
      switch (a) {
      case 'Q':
      case 'q':
         rd_msg(201, "[bad_magic]");
         return TAV_END;
      case 'R':
      case 'r':
         switch_media(0, "bad_magic");
         // Starts over on the new medium. The nested call sets startBlock and expect_artime
         // itself, so the caller returns at once when it found a header.
         return read_archive_header(found);
      case 'S':
      case 's':
         tty_shell();
         // Leaving the shell decides nothing, so the question is put again.
         continue;
      default:
         *found = false;
         return TAV_GO;
      }
   }
}

} // namespace

// Finds the first non-zero block, takes over the archive's sizes and sets startBlock for
// read_archive(). TAV_GO with *found false means that reading may go on without a header; TAV_END
// means to stop.
TavStatus
read_archive_header(bool *found)
{
   *found = false;
   int64_t n = 0;
   uint8_t *b = lba_seek(0);
   int zeros = 0;
   while (block_all_zero(b) && zeros < kMaxLeadingZeros) {
      zeros++;
      b = lba_seek(++n);
   }
   if (gRd.zeroBlocksCounted < 0)
      gRd.zeroBlocksCounted = zeros;
   // Provisional: the entries are assumed to begin at this very block, and only a genuine archive
   // header moves the start one block further. A volume without a header thus loses none of its
   // entries.
   gRd.startBlock = n;
   // A bad checksum does not stop the run. Message 69 is added only when the checksum field holds
   // a non-zero number, and expect_artime keeps its earlier value.
   if (!chksum_ok(b)) {
      rd_msg(39);
      if (fromhex(b + OFF_CHKSUM, 8) != 0)
         rd_msg(69);
      return TAV_GO;
   }
   // The block is copied because AdoptSizes() may close and reopen the archive, after which the
   // buffer behind b can no longer be relied on.
   ArchiveBlock copy;
   memcpy(copy.b, b, TAV_BLOCK);
   vol.expect_artime = fromhex(copy.b + OFF_ARTIME, 8);
   bool reopened;
   if (AdoptSizes(copy.b, &reopened) == TAV_END)
      return TAV_END;
   // The nested open has already set startBlock and printed what was due, so nothing below may run
   // a second time with the old copy.
   if (reopened) {
      *found = true;
      return TAV_GO;
   }
   // Only the write count is wanted here, hence the return before any question or device line.
   if (run.as_writecnt) {
      run.write_count = fromhex(copy.b + OFF_WRITECNT, 4);
      *found = true;
      return TAV_GO;
   }
   archive_id(copy.b, run.archive_id);
   bool isHeader = block_magic(copy.b) == MAGIC_ARCHIVE;
   if (isHeader) {
      gRd.startBlock = n + 1;
      if ((run.mode == 'g' && run.m_hdrinfo == 1) || (run.mode == 'i' && run.verbose >= 3))
         print_header_info(copy.b);
   } else if (run.mode == 'g') {
      print_header_info(copy.b);
   } else if (!run.Q_V) {
      bool reloaded;
      if (BadMagic(copy.b, &reloaded) == TAV_END)
         return TAV_END;
      if (reloaded) {
         *found = true;
         return TAV_GO;
      }
   }
   DeviceLine();
   *found = isHeader;
   return TAV_GO;
}

// Also clears the once-only flags, so the header info and the device line can appear again in the
// next run.
void
rd_reset_run_state()
{
   gRd = ReadState();
}

// Prints the header fields at most once until the state is reset. In mode 'g' the two framing
// lines are left out. A block that is not an archive header still gets the common fields, but its
// label and the volume 0 details come out blank.
void
print_header_info(const uint8_t *blk)
{
   if (gRd.headerInfoShown || run.as_writecnt)
      return;
   gRd.headerInfoShown = true;
   bool framed = run.mode != 'g';
   bool isHeader = block_magic(blk) == MAGIC_ARCHIVE;
   int volume = fromhex(blk + OFF_VOLUME, 4);
   // strnlen() keeps the read inside the field, since a text that fills its field completely has
   // no terminating NUL.
   auto text = [&](uint32_t off, size_t max) {
      std::string s(reinterpret_cast<const char *>(blk + off),
                    strnlen(reinterpret_cast<const char *>(blk + off), max));
      return s;
   };
   char line[400];
   auto out = [&]() { rd_list(line); };
   if (framed) {
      snprintf(line, sizeof line, "**** archive header info ****");
      out();
   }
   snprintf(line, sizeof line, "label:\t\t%s", isHeader ? text(AH_LABEL, 64).c_str() : "");
   out();
   uint32_t artime = (uint32_t)fromhex(blk + OFF_ARTIME, 8);
   if (artime)
      snprintf(line, sizeof line, "created:\t%s", ctime_text((time_t)artime).c_str());
   else
      snprintf(line, sizeof line, "created:\tTav Test Time");
   out();
   snprintf(line, sizeof line, "artime:\t\t%09lu", (unsigned long)artime);
   out();
   char id[13];
   archive_id(blk, id);
   snprintf(line, sizeof line, "archive_id:\t%s", id);
   out();
   snprintf(line, sizeof line, "volume:\t\t%d", volume + 1);
   out();
   snprintf(line, sizeof line, "writes:\t\t%ld", (long)fromhex(blk + OFF_WRITECNT, 4));
   out();
   snprintf(line, sizeof line, "release:\t%ld.%ld", (long)fromhex(blk + OFF_RELEASE, 4),
            (long)fromhex(blk + OFF_MINOR, 4));
   out();
   snprintf(line, sizeof line, "variant:\t%ld", (long)fromhex(blk + OFF_VARIANT, 4));
   out();
   snprintf(line, sizeof line, "bufsize:\t%ld", (long)fromhex(blk + OFF_BUFSIZE, 8));
   out();
   snprintf(line, sizeof line, "msize:\t\t%lu",
            (unsigned long)(uint32_t)fromhex(blk + OFF_MEDIABYTES, 8));
   out();
   snprintf(line, sizeof line, "msize_blks:\t%lu",
            (unsigned long)(uint32_t)fromhex(blk + OFF_MEDIABLKS, 8));
   out();
   // The origin details are printed for the first volume only, which is stored as number 0.
   if (volume == 0) {
      std::string dev, user, group, sys[5], tav, cmd;
      if (isHeader) {
         dev = text(AH_DEVNAME, 128);
         user = user_name((uint32_t)fromhex(blk + AH_UID, 8) & 0xFFFF);
         group = group_name((uint32_t)fromhex(blk + AH_GID, 8) & 0xFFFF);
         // Five texts lie side by side, 9 bytes each, at offsets 0, 9, 18, 27 and 36 from
         // AH_SYSNAME.
         for (int i = 0; i < 5; i++)
            sys[i] = text(AH_SYSNAME + 9 * (uint32_t)i, 9);
         tav = text(AH_TAVID, 64);
         cmd = text(AH_CMDLINE, 100);
      }
      snprintf(line, sizeof line, "device:\t\t%s", dev.c_str());
      out();
      snprintf(line, sizeof line, "user:\t\t%s", user.c_str());
      out();
      snprintf(line, sizeof line, "group:\t\t%s", group.c_str());
      out();
      snprintf(line, sizeof line, "system:\t\t%s %s %s %s %s", sys[0].c_str(), sys[1].c_str(),
               sys[2].c_str(), sys[3].c_str(), sys[4].c_str());
      out();
      snprintf(line, sizeof line, "tav:\t\t%s", tav.c_str());
      out();
      snprintf(line, sizeof line, "command_line:\t%s", cmd.c_str());
      out();
   }
   if (framed) {
      snprintf(line, sizeof line, "**** end info ****");
      out();
   }
}

// ------------------------------------------------------------ matching
void
match_reset()
{
   // The marks in the tree and the counter must be cleared together: MatchNode() counts only
   // unmarked nodes, so stale marks would keep matchedNodes too low.
   tree_clear_matched();
   gRd.matchedNodes = 0;
   gRd.wildcardMatched = false;
   gRd.listIndex = 0;
}

// Tells how an entry relates to the names asked for. With P_F and without P_E the names are a list
// that must come up in archive order: for the names a, c the entries a, b, c, d give MC_BELOW,
// MC_NONE, MC_BELOW, MC_DONE. Otherwise the name tree decides, and an empty tree takes everything.
int
match_class(const char *path)
{
   if (run.P_F && !run.P_E) {
      if (gRd.listIndex >= run.names.size())
         return MC_DONE;
      if (name_equal(path, run.names[gRd.listIndex].c_str(), g_ropt.matchLevel)) {
         gRd.listIndex++;
         return MC_BELOW;
      }
      return MC_NONE;
   }
   NameNode *top = tree_top();
   if (!top)
      return MC_BELOW;
   const char *p =
      (run.m_create || run.m_estimate) ? path : name_normalize(path, g_ropt.matchLevel);
   int r = MatchChildren(top, p);
   // Raised only by an entry that matches nothing, after all nodes have been matched without
   // wildcards. While entries below a named directory keep coming they return MC_BELOW, so the
   // walk is not cut short inside it.
   if (r == MC_NONE && tree_nodes() >= 2 && gRd.matchedNodes >= tree_nodes() &&
       !gRd.wildcardMatched)
      r = MC_DONE;
   return r;
}

// --------------------------------------------------------------- data
size_t
header_data_offset(const uint8_t *hdr, uint32_t flags)
{
   size_t pos = 0;
   const char *area = reinterpret_cast<const char *>(hdr + FH_AREA);
   if (flags & EF_LONGNAME)
      pos += strnlen(area + pos, TAV_AREA_LEN - pos) + 1;
   if ((flags & EF_LONGLINK) && pos < TAV_AREA_LEN)
      pos += strnlen(area + pos, TAV_AREA_LEN - pos) + 1;
   return pos > TAV_AREA_LEN ? TAV_AREA_LEN : pos;
}

// Number of blocks that follow the header. Data held in the header and links need none, except
// that a raw entry with link text still has its data. The size is rounded up: TAV_DATA_LEN + 1
// bytes take 2 blocks.
int64_t
entry_data_blocks(const Entry *e)
{
   if (e->flags & EF_INHEADER)
      return 0;
   if (e->link[0] && !(e->flags & EF_RAW))
      return 0;
   if (e->stored_size <= 0)
      return 0;
   return (e->stored_size + TAV_DATA_LEN - 1) / TAV_DATA_LEN;
}

// Prepares r for data_next() and data_get(). The pointers to the header and the entry are kept,
// not copied, so both must outlive the reader. For data inside the header the claimed size is cut
// to what the area can hold, which keeps data_next() from handing out bytes beyond it.
void
data_begin(DataReader *r, const uint8_t *hdr, Entry *e)
{
   *r = DataReader();
   r->e = e;
   r->hdr = hdr;
   r->inHeader = (e->flags & EF_INHEADER) != 0;
   r->left = entry_data_blocks(e) || r->inHeader ? e->stored_size : 0;
   if (r->inHeader) {
      r->areaPos = header_data_offset(hdr, e->flags);
      if (r->left > (int64_t)(TAV_AREA_LEN - r->areaPos))
         r->left = (int64_t)(TAV_AREA_LEN - r->areaPos);
   }
}

// A data block of the entry whose header is hdr; the fields are compared
// as text first, as one writer writes them alike in every block.
static bool
OwnDataBlock(const uint8_t *blk, const uint8_t *hdr)
{
   bool dataMagic = memcmp(blk + OFF_MAGIC, "3456", 4) == 0 || block_magic(blk) == MAGIC_DATA;
   return dataMagic && (memcmp(blk + OFF_ENTRYNO, hdr + OFF_ENTRYNO, 8) == 0 ||
                        fromhex(blk + OFF_ENTRYNO, 8) == fromhex(hdr + OFF_ENTRYNO, 8));
}

// The first block before last that is not a data block of the entry
// whose header is hdr, among the blocks the buffer already holds (a skip
// reads nothing more for it); -1 when there is none.
static int64_t
ForeignBlockInBuffer(int64_t last, const uint8_t *hdr)
{
   int64_t from = cur_pos() + 1;
   // Both limits are fixed before the loop because lba_seek() moves the current position.
   int64_t end = cur_pos() + blocks_left_in_buffer();
   for (int64_t pos = from; pos < last && pos < end; pos++) {
      const uint8_t *blk = lba_seek(pos);
      // A block with a bad checksum is not taken as foreign: it may be a damaged data block of
      // this very entry, and ending the entry there would be wrong.
      if (!OwnDataBlock(blk, hdr) && chksum_ok(blk))
         return pos;
   }
   // Puts the position back after a fruitless scan, as the caller compares cur_pos() with last
   // again.
   if (cur_pos() != from - 1)
      lba_seek(from - 1);
   return -1;
}

// Hands out the next piece of the entry's data without copying it and returns its length, 0 at the
// end. Data in the header comes as one piece; otherwise each call reads one block. With
// TAV_DATA_LEN + 10 bytes left the calls return TAV_DATA_LEN, 10 and 0. Use *p before reading on,
// since it points into the archive buffer.
long
data_next(DataReader *r, const uint8_t **p)
{
   if (r->left <= 0)
      return 0;
   if (r->inHeader) {
      *p = r->hdr + FH_AREA + r->areaPos;
      long n = (long)r->left;
      r->left = 0;
      return n;
   }
   uint8_t *blk = next_block();
   // a sound block that is not one of this entry's data blocks means the
   // stored size promised more than the archive holds: the entry's data
   // end here and the reader goes on at this block
   if (!OwnDataBlock(blk, r->hdr) && chksum_ok(blk)) {
      rd_msg(11);
      gRd.resumeAt = cur_pos();
      r->left = 0;
      return 0;
   }
   ar_read(r->e, &r->expected);
   r->blocksRead++;
   long n = r->left < (int64_t)TAV_DATA_LEN ? (long)r->left : (long)TAV_DATA_LEN;
   r->left -= n;
   *p = blk + TAV_DATA_OFF;
   return n;
}

// Copies at most what is left of the current piece and does not join two pieces: from a piece of
// 1000 bytes, requests of 300 get 300, 300, 300 and 100. A short count is therefore not the end of
// the data; 0 is.
long
data_get(void *ctx, uint8_t *buf, size_t max)
{
   // the decoder asks for small pieces: serve them from the current block
   DataReader *r = static_cast<DataReader *>(ctx);
   if (r->pieceLeft == 0) {
      r->pieceLeft = data_next(r, &r->piece);
      if (r->pieceLeft == 0)
         return 0;
   }
   size_t k = max < (size_t)r->pieceLeft ? max : (size_t)r->pieceLeft;
   memcpy(buf, r->piece, k);
   r->piece += k;
   r->pieceLeft -= (long)k;
   return (long)k;
}

void
show_remaining(const Entry *e, int64_t left, bool done)
{
   // Progress is shown only on request and for files above 500000 bytes. The carriage return lets
   // each figure overwrite the last, and done ends the line.
   if (!run.o_j || e->st.size <= 500000)
      return;
   fprintf(stderr, "\rBytes Remaining = %12u", (unsigned)(left < 0 ? 0 : left));
   if (done)
      fputc('\n', stderr);
   fflush(stderr);
}

void
count_read(const Entry *e)
{
   run.files_read++;
   if ((e->st.mode & S_IFMT) == S_IFREG)
      run.files_read_reg++;
   else
      run.files_read_other++;
}

// --------------------------------------------------------------- driver
bool
rd_name_translated()
{
   return gRd.translated;
}

const char *
rd_archive_name()
{
   // The pointer holds until read_archive() stores the name of the next entry it translates.
   return gRd.archName.c_str();
}

bool
read_archive_reached_end()
{
   return gRd.reachedEnd;
}

// Walks the entries from startBlock, so read_archive_header() must have run. Each header is
// decoded, filtered, matched and translated before routine gets it; afterwards the driver moves
// past whatever data routine left unread. Returns TAV_END on a signal or a malformed pattern,
// otherwise TAV_GO, and read_archive_reached_end() then tells a true end of archive from an early
// stop.
TavStatus
read_archive(ReadRoutine routine)
{
   gRd.reachedEnd = false;
   gRd.listIndex = 0;
   gRd.resumeAt = -1;
   bool hdrinfo = run.mode == 'g';
   uint8_t *b = lba_seek(gRd.startBlock);
   bool ending = false;
   ArchiveBlock hdr, next;
   for (;;) {
      if (sig_check() == TAV_END)
         return TAV_END;
      if (eoablk(b)) {
         gRd.reachedEnd = true;
         break;
      }
      // Resynchronisation: one message, however many blocks are passed over before the next valid
      // header or the end. With Q_V nothing is said before the first entry.
      if (file_header_ok(b, vol.expect_artime) != 1) {
         if (!(run.Q_V && gRd.firstEntryPending))
            rd_msg(11);
         do {
            b = next_block();
         } while (!eoablk(b) && file_header_ok(b, vol.expect_artime) != 1);
      }
      gRd.firstEntryPending = false;
      if (eoablk(b)) {
         gRd.reachedEnd = true;
         break;
      }
      int64_t hdrpos = cur_pos();
      // The header is copied because routine reads further blocks while still using it, and the
      // buffer may be refilled meanwhile.
      memcpy(hdr.b, b, TAV_BLOCK);
      const uint8_t *nextp = nullptr;
      // With an empty name field the decoder also gets the following block. The seek back is
      // essential, since data_next() starts with the block after the current one.
      if (!hdr.b[OFF_NAME]) {
         memcpy(next.b, lba_seek(hdrpos + 1), TAV_BLOCK);
         nextp = next.b;
         lba_seek(hdrpos);
      }
      Entry *e = new Entry;
      decode_file_header(hdr.b, nextp, e);
      bool selected = true;
      if (!run.names_from_stdin && !hdrinfo) {
         selected = select_entry(e);
      }
      if (selected) {
         // Cleared so that flags found set after routine stem from handling this entry.
         e->flags &= ~(EF_CHKERR | EF_SEQERR);
         e->match = match_class(e->name);
         if (e->match == MC_ERROR) {
            delete e;
            return TAV_END;
         }
         // MC_DONE may end the walk only when every raw device asked for is finished too; until
         // then the entry still goes to routine.
         bool rawDone = true;
         for (const RawDevice &rd : rawdev_list())
            rawDone = rawDone && rd.done;
         if (e->match == MC_DONE && rawDone) {
            ending = true;
         } else {
            TransEntry te;
            gRd.archName = e->name;
            te.name = e->name;
            te.linkName = e->link;
            te.mode = e->st.mode;
            if (trans_entry(&te)) {
               // The comparison must come before the next line overwrites e->name with the
               // translated name.
               gRd.translated = te.name != e->name;
               snprintf(e->name, sizeof e->name, "%s", te.name.c_str());
               snprintf(e->link, sizeof e->link, "%s", te.linkName.c_str());
               // The error count runs over the whole volume state, so the difference gives this
               // entry's share.
               int chkBefore = vol.chk_errors;
               routine(hdr.b, e);
               if (e->flags & EF_CHKERR)
                  rd_msg(33, e->name, (long)(vol.chk_errors - chkBefore));
               if (e->flags & EF_SEQERR)
                  rd_msg(10, e->name);
            }
         }
      }
      if (e->skip && run.verbose >= 5 && !e->skip_reported)
         rd_msg(245, e->name, e->skip);
      int64_t resume = gRd.resumeAt;
      // Cleared at once, or the next entry would resume at a stale position.
      gRd.resumeAt = -1;
      if (!ending && !e->link[0] && resume < 0) {
         // The entry's last data block: a header at 100 with 3 data blocks gives 103, and
         // next_block() below then reads 104. If routine has consumed all data, the position is
         // already there and nothing is skipped.
         int64_t last = hdrpos + entry_data_blocks(e);
         // a header among the skipped blocks ends an entry that claims
         // more data than it has
         resume = cur_pos() < last ? ForeignBlockInBuffer(last, hdr.b) : -1;
         if (resume >= 0)
            rd_msg(11);
         else if (cur_pos() < last)
            lba_seek(last);
      }
      delete e;
      if (ending || hdrinfo)
         break;
      // A foreign block is itself examined as the next header, so it must be sought exactly and
      // not stepped over.
      b = resume >= 0 ? lba_seek(resume) : next_block();
   }
   // Names left unmatched are reported after an early stop as well, but not in mode 'g', which
   // looks at one entry without matching.
   if (!hdrinfo && tree_top() && gRd.matchedNodes < tree_nodes())
      LeafPaths(tree_top(), "", true);
   tree_clear_matched();
   gRd.matchedNodes = 0;
   return TAV_GO;
}

// ------------------------------------------------------------- listing
std::string
mode_string(uint32_t mode)
{
   std::string s = "----------";
   switch (mode & S_IFMT) {
   case S_IFBLK:
      s[0] = 'b';
      break;
   case S_IFCHR:
      s[0] = 'c';
      break;
   case S_IFDIR:
      s[0] = 'd';
      break;
   case S_IFLNK:
      s[0] = 'l';
      break;
   case S_IFIFO:
      s[0] = 'p';
      break;
   case S_IFSOCK:
      s[0] = '|';
      break;
   case 0x9000:
      s[0] = 'C';
      break;
   default:
      break;
   }
   const char rwx[] = "rwx";
   // The mask moves from owner read to others execute: 0755 gives "rwxr-xr-x". The special bits
   // below then replace the execute letter whether or not it was set, so 04755 on a regular file
   // ends as "-rwsr-xr-x".
   for (int i = 0; i < 9; i++)
      if (mode & (0400u >> i))
         s[(size_t)i + 1] = rwx[i % 3];
   if (mode & S_ISUID)
      s[3] = 's';
   if (mode & S_ISGID)
      s[6] = 's';
   if (mode & S_ISVTX)
      s[9] = 't';
   return s;
}

namespace {

bool
RunCompression()
{
   return run.o_Z || run.o_S_given;
}

bool
IsSpecial(uint32_t mode)
{
   return S_ISCHR(mode) || S_ISBLK(mode);
}

const char *
DisplayName(const Entry *e)
{
   return (e->flags & EF_CATALOG) ? "Archive File List" : e->name;
}

void Append(std::string *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void
Append(std::string *s, const char *fmt, ...)
{
   // One call adds at most 1199 characters; anything longer is cut.
   char buf[1200];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(buf, sizeof buf, fmt, ap);
   va_end(ap);
   *s += buf;
}

void
LinkTexts(const Entry *e, std::string *s)
{
   if (run.verbose < 2)
      return;
   if (S_ISLNK(e->st.mode))
      Append(s, " symbolic link to %s", namelink(e->link).c_str());
   else if (e->link[0])
      Append(s, " linked to %s", e->link);
}

} // namespace

// Appends the columns shared by list_long() and verbosity(), from the mode to the date.
void
long_fields(const Entry *e, std::string *s)
{
   *s += mode_string(e->st.mode);
   Append(s, "%4d", (int)e->st.nlink);
   // Names are cut to 8 characters and padded to 9, so a blank always separates the columns.
   Append(s, " %-9.8s", user_name(e->st.uid).c_str());
   Append(s, "%-9.8s", group_name(e->st.gid).c_str());
   // Devices show major and minor number in place of a size, 0x0803 as "  8,  3"; a device
   // archived raw has data and shows its size.
   if (IsSpecial(e->st.mode)) {
      if (e->flags & EF_RAW)
         Append(s, "%7d", (int)e->st.size);
      else
         Append(s, "%3d,%3d", (int)((e->st.rdev >> 8) & 0xFF), (int)(e->st.rdev & 0xFF));
   } else {
      long sz =
         (long)((e->flags & EF_COMPRESSED) && RunCompression() ? e->stored_size : e->st.size);
      Append(s, "%7ld", sz);
   }
   time_t mt = (time_t)e->st.mtime;
   std::string ct = ctime_text(mt); // "Mon Dec 21 15:30:00 2026"
   // The date is picked out at the fixed offsets 4, 11 and 20, so a shorter text is padded to keep
   // these inside the string.
   if (ct.size() < 24)
      ct.resize(24, ' ');
   time_t now = time(nullptr);
   struct tm a, b;
   localtime_r(&mt, &a);
   localtime_r(&now, &b);
   Append(s, " %-6.6s ", ct.c_str() + 4);
   // Files of the current year show the time, others the year: the sample above prints "Dec 21"
   // and then "15:30" or "2026".
   if (a.tm_year == b.tm_year)
      Append(s, "%5.5s ", ct.c_str() + 11);
   else
      Append(s, " %4.4s ", ct.c_str() + 20);
}

void
list_long(const uint8_t *hdr, const Entry *e)
{
   std::string s;
   if (run.verbose >= 1) {
      if (run.verbose >= 5)
         Append(&s, "%5d ", (int)e->st.ino);
      long_fields(e, &s);
   }
   s += DisplayName(e);
   if (RunCompression() && (e->flags & EF_COMPRESSED))
      s += ".Z";
   LinkTexts(e, &s);
   if (IsSpecial(e->st.mode) && (e->flags & EF_RAW))
      s += " raw device archival";
   // hdr may be null, in which case the header's text is simply left out.
   if (run.verbose >= 2 && (e->flags & EF_SHOWTEXT) && hdr && hdr[FH_TEXT])
      Append(&s, " (%.52s)", reinterpret_cast<const char *>(hdr + FH_TEXT));
   rd_list(s.c_str());
}

// Prints the progress line for one entry and gathers the compression statistics. These are updated
// before the test of the verbosity level, so they are complete in a silent run too.
void
verbosity(const Entry *e)
{
   if (!e || !e->name[0]) {
      rd_msg(34, "verbosity");
      return;
   }
   int64_t blocks = 1 + entry_data_blocks(e);
   bool reg = S_ISREG(e->st.mode);
   long pct = 0;
   if (reg && (e->flags & EF_COMPRESSED) && e->st.size > 0) {
      if (e->stored_size > 21474836)
         pct = 100 - (long)(e->stored_size / e->st.size * 100);
      else
         pct = 100 - (long)(e->stored_size * 100 / e->st.size);
      if (run.z_min <= 0 || pct < run.z_min)
         run.z_min = (int)pct;
      if (pct > run.z_max)
         run.z_max = (int)pct;
      run.z_sum_size += e->st.size;
      run.z_sum_stored += e->stored_size;
   }
   if (run.verbose <= 0)
      return;
   if (run.verbose == 1) {
      rd_list(DisplayName(e));
      return;
   }
   // The header block counts too, at 2K per block: 3 data blocks give 4 blocks and "8k".
   unsigned long kb = (unsigned long)(blocks * 2);
   int64_t pos = cur_pos();
   // Running total up to the end of this entry. At position 10 with 4 blocks it is 28k when
   // reading and 30k when creating, where one block more is counted.
   unsigned long total = (unsigned long)((pos + blocks + (run.m_create ? 1 : 0)) * 2);
   char unit = (run.verbose >= 5 && (e->flags & EF_INHEADER)) ? 'K' : 'k';
   std::string s;
   Append(&s, "%c", rd_mode_letter);
   if (RunCompression() && (e->flags & EF_COMPRESSED))
      Append(&s, " (%2ld%%)", pct);
   Append(&s, " %3lu%c", kb, unit);
   Append(&s, " of %3lu%c", total, unit);
   Append(&s, " [%d]", vol.volume + 1);
   if (run.verbose >= 4) {
      s += " ";
      long_fields(e, &s);
   }
   if (run.verbose >= 5)
      Append(&s, " %5d", (int)e->st.ino);
   Append(&s, " %s", DisplayName(e));
   LinkTexts(e, &s);
   if (IsSpecial(e->st.mode) && (e->flags & EF_RAW))
      s += " raw-device archive";
   if ((e->flags & EF_COMPRESSED) && (e->st.flags & 0x40) && (e->st.flags & 0x01))
      s += " sparse file";
   rd_list(s.c_str());
}

// Writes small archives that the archiver itself would not make:
//   mkarchive hostile ARCHIVE OUTSIDE-DIR   entries that try to reach outside
//                                            the directory they are extracted into
//   mkarchive raw ARCHIVE DEVICE             one raw-device entry for DEVICE:
//                                            3000 bytes for offset 4096 in
//                                            1024-byte device blocks
#include "block.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Builds a complete archive in memory, one fixed-size block at a time, and writes it out only at
// the end. Each entry becomes a header block, followed for a raw device by numbered data blocks,
// between an archive header and an end block. Block numbers come from the position in the vector,
// so blocks have to be added in archive order. Checksums are set last, because every field has to
// be final by then.
constexpr int32_t kArtime = 0x5000;

struct Writer {
   std::vector<ArchiveBlock> blocks;
   int32_t entryno = 0;

   // The returned pointer leads into the vector's storage, so the next Add may invalidate it.
   // Callers fill in their fields before they add another block.
   uint8_t *
   Add(const char *name, int32_t fileblk, int magic)
   {
      blocks.emplace_back();
      uint8_t *b = blocks.back().b;
      memset(b, 0, TAV_BLOCK);
      put_text(b + OFF_NAME, TAV_NAME_LEN, name);
      // The block is already in the vector here, so the first one gets number 0.
      tohex(b + OFF_BLOCKNO, (int32_t)blocks.size() - 1, 8);
      tohex(b + OFF_FILEBLK, fileblk, 8);
      tohex(b + OFF_ARTIME, kArtime, 8);
      tohex(b + OFF_BUFSIZE, 20480, 8);
      tohex(b + OFF_MEDIABYTES, 0, 8);
      tohex(b + OFF_MAGIC, magic, 4);
      tohex(b + OFF_VOLUME, 0, 4);
      tohex(b + OFF_RELEASE, TAV_RELEASE, 4);
      tohex(b + OFF_MINOR, TAV_MINOR, 4);
      tohex(b + OFF_VARIANT, TAV_VARIANT, 4);
      // Only header and data blocks carry the current entry number; the archive header and the end
      // block get 0.
      tohex(b + OFF_ENTRYNO, magic == MAGIC_HEADER || magic == MAGIC_DATA ? entryno : 0, 8);
      tohex(b + OFF_MEDIABLKS, 0, 8);
      tohex(b + OFF_WRITECNT, 1, 4);
      tohex(b + OFF_PID, 1, 4);
      return b;
   }

   // The contents go into the header block itself, so data has to fit between FH_AREA and the
   // block's end. An empty string leaves EF_INHEADER clear.
   void
   Entry(const char *name, uint32_t mode, const char *link, const std::string &data)
   {
      entryno++;
      uint8_t *b = Add(name, 0, MAGIC_HEADER);
      put_text(b + FH_LINK, TAV_NAME_LEN, link);
      tohex(b + FH_MODE, (int32_t)mode, 8);
      tohex(b + FH_NLINK, 1, 8);
      tohex(b + FH_UID, (int32_t)getuid(), 8);
      tohex(b + FH_GID, (int32_t)getgid(), 8);
      tohex(b + FH_SIZE, (int32_t)data.size(), 8);
      tohex(b + FH_ATIME, 1000000000, 8);
      tohex(b + FH_MTIME, 1000000000, 8);
      tohex(b + FH_CTIME, 1000000000, 8);
      tohex(b + FH_FLAGS, data.empty() ? 0 : (int32_t)EF_INHEADER, 8);
      memcpy(b + FH_AREA, data.data(), data.size());
   }

   void
   RawEntry(const char *device, const std::string &data, int32_t offset, int32_t blksize)
   {
      entryno++;
      uint8_t *b = Add(device, 0, MAGIC_HEADER);
      tohex(b + FH_MODE, (int32_t)(S_IFBLK | 0660), 8);
      tohex(b + FH_NLINK, 1, 8);
      tohex(b + FH_SIZE, (int32_t)data.size(), 8);
      tohex(b + FH_MTIME, 1000000000, 8);
      tohex(b + FH_FLAGS, (int32_t)EF_RAW, 8);
      tohex(b + FH_RAWOFF, offset, 8);
      tohex(b + FH_RAWBLK, blksize, 8);
      // Data blocks count from 1, since the header block used 0. The last one may be partly
      // filled; its tail stays zero from Add.
      for (size_t at = 0, n = 1; at < data.size(); at += TAV_DATA_LEN, n++) {
         uint8_t *d = Add(device, (int32_t)n, MAGIC_DATA);
         size_t k = std::min((size_t)TAV_DATA_LEN, data.size() - at);
         memcpy(d + TAV_DATA_OFF, data.data() + at, k);
      }
   }

   void
   Finish()
   {
      for (ArchiveBlock &b : blocks)
         set_chksum(b.b, false);
   }
};

} // namespace

int
main(int argc, char **argv)
{
   if (argc != 4 || (strcmp(argv[1], "hostile") && strcmp(argv[1], "raw"))) {
      fprintf(stderr, "usage: mkarchive hostile|raw ARCHIVE OUTSIDE-DIR|DEVICE\n");
      return 2;
   }
   std::string out = argv[3];
   Writer w;
   uint8_t *h = w.Add(argv[1], 0, MAGIC_ARCHIVE);
   tohex(h + AH_UID, 0, 8);
   tohex(h + AH_GID, 0, 8);
   if (!strcmp(argv[1], "raw")) {
      std::string data;
      for (int i = 0; i < 3000; i++)
         data += (char)('a' + i % 26);
      // 3000 bytes are two whole 1024-byte blocks and 952 bytes more, so the length does not end
      // on a device block.
      w.RawEntry(out.c_str(), data, 4096, 1024);
      w.Add("raw", 0, MAGIC_END);
      w.Finish();
      FILE *f = fopen(argv[2], "wb");
      if (!f)
         return 1;
      for (const ArchiveBlock &b : w.blocks)
         fwrite(b.b, 1, TAV_BLOCK, f);
      return fclose(f) == 0 ? 0 : 1;
   }
   w.Entry(("/" + out.substr(1) + "/absolute").c_str(), S_IFREG | 0644, "", "absolute name\n");
   w.Entry("../escape1", S_IFREG | 0644, "", "dot dot\n");
   w.Entry("sub/../../escape2", S_IFREG | 0644, "", "dot dot inside\n");
   // This link has to come before the next entry, whose name passes through it.
   w.Entry("lnk", S_IFLNK | 0777, out.c_str(), "");
   w.Entry("lnk/through-link", S_IFREG | 0644, "", "through a link\n");
   w.Entry("hard-abs", S_IFREG | 0644, (out + "/secret").c_str(), "");
   // This target is fixed text and does not follow the OUTSIDE-DIR argument, unlike the one above.
   w.Entry("hard-up", S_IFREG | 0644, "../outside/secret", "");
   w.Entry("planted", S_IFREG | 0644, "", "replaces the planted link\n");
   w.Entry("planted-dir/file", S_IFREG | 0644, "", "below a planted directory link\n");
   // An ordinary entry at the end shows whether extraction went on past the others.
   w.Entry("last.txt", S_IFREG | 0644, "", "still extracted\n");
   w.Add("hostile", 0, MAGIC_END);
   w.Finish();
   FILE *f = fopen(argv[2], "wb");
   if (!f)
      return 1;
   for (const ArchiveBlock &b : w.blocks)
      fwrite(b.b, 1, TAV_BLOCK, f);
   return fclose(f) == 0 ? 0 : 1;
}

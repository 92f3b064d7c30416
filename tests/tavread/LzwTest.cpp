// LZW coder: round trips, the stream's corner cases, the file drivers, and
// interchange with the compress/uncompress programs at every width.
#include "lzw.h"

#include "modes.h"
#include "msgrec.h"
#include "readopts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// Declared early because a test above the definition reads its captured output with it.
Bytes ReadAll(const std::string &path);

// Sink for encoder and decoder alike. Each call appends its piece to the vector behind ctx, so the
// result holds the whole output in order, and true tells the coder to go on.
bool
VecPut(void *ctx, const uint8_t *p, size_t n)
{
   static_cast<Bytes *>(ctx)->insert(static_cast<Bytes *>(ctx)->end(), p, p + n);
   return true;
}

// Runs one encoder over the input in pieces of at most feed bytes. An empty input never reaches
// lzw_encoder_feed, so the header must come out without it.
Bytes
Compress(const Bytes &in, int bits, size_t feed = 1000)
{
   Bytes out;
   LzwEncoder *e = lzw_encoder_new(bits, VecPut, &out);
   EXPECT_NE(e, nullptr);
   for (size_t i = 0; i < in.size(); i += feed)
      lzw_encoder_feed(e, in.data() + i, std::min(feed, in.size() - i));
   // Finish has to come before the result is used: codes are not byte aligned, and the last ones
   // may still be held in the encoder.
   lzw_encoder_finish(e);
   lzw_encoder_free(e);
   return out;
}

// A source over a byte vector handing out pieces of a fixed size, like the
// 1792-byte data areas of archive blocks.
struct Source {
   // Borrowed, so the vector must outlive the decoding that reads from it.
   const Bytes *data;
   // pos is never rewound, which is why each decoding below starts with a new Source.
   size_t pos = 0, piece = 1792;
   bool fail = false;
};

// Input callback of the decoder: a positive count for data, 0 at the end, -1 for a failed read.
long
SourceGet(void *ctx, uint8_t *buf, size_t max)
{
   Source *s = static_cast<Source *>(ctx);
   if (s->fail)
      return -1;
   // With a large max, 4000 bytes come out as 1792, 1792, 416 and then 0. The decoder must cope
   // with codes split between two pieces.
   size_t n = std::min({max, s->piece, s->data->size() - s->pos});
   memcpy(buf, s->data->data() + s->pos, n);
   s->pos += n;
   return (long)n;
}

// Replaces the contents of out. A limit of -1 decodes to the end of the stream, while 0 or more
// stops after that many bytes. On failure reason receives a text.
bool
Decompress(const Bytes &z, Bytes *out, int64_t limit = -1, const char **reason = nullptr)
{
   Source src;
   src.data = &z;
   out->clear();
   return lzw_decode(SourceGet, &src, VecPut, out, limit, reason);
}

Bytes
Text(size_t n, unsigned seed)
{
   // words from a small vocabulary with occasional noise: compressible
   // enough to fill the tables, noisy enough to trigger clear codes
   static const char *words[] = {"alpha ", "beta ",    "gamma ", "delta\n",
                                 "tav ",   "archive ", "block "};
   Bytes b;
   // The generator starts from the seed alone and unsigned arithmetic wraps, so the same arguments
   // give the same bytes on each run.
   uint32_t x = seed * 2654435761u + 1;
   while (b.size() < n) {
      x = x * 1103515245 + 12345;
      // About one draw in five adds a single raw byte, the others a whole word chosen from the
      // same upper bits.
      if ((x >> 16) % 5 == 0) {
         b.push_back((uint8_t)(x >> 8));
         continue;
      }
      const char *w = words[(x >> 16) % 7];
      b.insert(b.end(), w, w + strlen(w));
   }
   // The last word may run past n, so the excess is cut off.
   b.resize(n);
   return b;
}

Bytes
Noise(size_t n, unsigned seed)
{
   Bytes b(n);
   // A xorshift generator started at 0 would produce zeros for ever. Adding 7 keeps the small
   // seeds used here away from that.
   uint32_t x = seed + 7;
   for (auto &c : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = (uint8_t)x;
   }
   return b;
}

class LzwTest : public ::testing::Test {
protected:
   void
   SetUp() override
   {
      // The options are global, so they return to their defaults before each test. The hole test
      // takes its chunk size from them.
      g_ropt = ReadOpts();
      msgrec::Start();
   }
   void
   TearDown() override
   {
      RdMsg_SetHook(nullptr);
      for (auto &f : files_)
         unlink(f.c_str());
   }
   // Creates a closed file with the given contents and returns its name. TearDown removes it, even
   // if a failed assertion ends the test early.
   std::string
   TempFile(const Bytes &data)
   {
      char path[] = "/tmp/tavlzw.XXXXXX";
      int fd = mkstemp(path);
      EXPECT_GE(fd, 0);
      if (!data.empty()) {
         EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
      }
      close(fd);
      files_.push_back(path);
      return path;
   }
   std::vector<std::string> files_;
};

TEST_F(LzwTest, RoundTripsAtEveryWidth)
{
   // The run of "z" makes the encoder use codes that the decoder is only just defining, the text
   // fills the tables, and the noise hardly compresses at all.
   const Bytes inputs[] = {
      {},
      {'a'},
      Bytes(100000, 'z'),
      Text(300000, 1),
      Noise(70000, 2),
      Text(1500000, 3), // long enough to fill the 12..16 bit tables and clear
   };
   for (int bits = 12; bits <= 16; bits++)
      for (const Bytes &in : inputs) {
         Bytes z = Compress(in, bits, 777);
         ASSERT_GE(z.size(), 3u);
         EXPECT_EQ(z[0], 0x1F);
         EXPECT_EQ(z[1], 0x9D);
         // The third byte carries the block mode flag 0x80 and the maximum width, so 16 bits give
         // 0x90.
         EXPECT_EQ(z[2], 0x80 | bits);
         Bytes back;
         const char *reason = nullptr;
         // The limit is the original size. For the empty input it is 0, so a header without codes
         // succeeds here, whereas the same three bytes fail below when 100 bytes are asked for.
         EXPECT_TRUE(Decompress(z, &back, (int64_t)in.size(), &reason)) << reason;
         EXPECT_TRUE(back == in) << "bits " << bits << " size " << in.size();
      }
}

TEST_F(LzwTest, EmptyInputIsTheHeaderAlone)
{
   Bytes z = Compress({}, 16);
   EXPECT_EQ(z, (Bytes{0x1F, 0x9D, 0x90}));
}

TEST_F(LzwTest, FeedSizeDoesNotChangeTheStream)
{
   Bytes in = Text(200000, 9);
   // Fed one byte at a time, the encoder has to keep its current prefix and its pending bits
   // between calls.
   EXPECT_EQ(Compress(in, 14, 1), Compress(in, 14, 65536));
}

TEST_F(LzwTest, WidthLimits)
{
   EXPECT_EQ(lzw_clamp_bits(9), 12);
   EXPECT_EQ(lzw_clamp_bits(20), 16);
   EXPECT_EQ(lzw_clamp_bits(13), 13);

   Bytes in = Text(50000, 4);
   Bytes z = Compress(in, 12);
   // a stream that asks for 9 bits is read as 12
   Bytes z9 = z;
   // The codes were written for 12 bits, so the text only comes back if the reader raises the 9 to
   // 12 and lets the codes grow that far.
   z9[2] = 0x80 | 9;
   Bytes back;
   EXPECT_TRUE(Decompress(z9, &back, (int64_t)in.size()));
   EXPECT_TRUE(back == in);
   // 17 bits is refused
   Bytes z17 = z;
   z17[2] = 0x80 | 17;
   const char *reason = nullptr;
   EXPECT_FALSE(Decompress(z17, &back, -1, &reason));
   EXPECT_EQ(msgrec::Text(92), "bad number of bits (17) for compression (max 16)");
}

TEST_F(LzwTest, DamagedStreams)
{
   Bytes in = Text(20000, 5);
   Bytes z = Compress(in, 16);
   const struct {
      const char *what;
      Bytes stream;
      const char *reason;
   } cases[] = {
      {"bad magic", Bytes{0x1F, 0x9E, 0x90, 1, 2, 3}, "bad header"},
      {"too short", Bytes{0x1F}, "bad header"},
      {"no codes", Bytes{0x1F, 0x9D, 0x90}, "unexpected EOF"},
   };
   // Each case asks for 100 bytes, so a valid header with nothing after it counts as a stream cut
   // short.
   for (const auto &c : cases) {
      Bytes back;
      const char *reason = nullptr;
      EXPECT_FALSE(Decompress(c.stream, &back, 100, &reason)) << c.what;
      EXPECT_STREQ(reason, c.reason) << c.what;
   }
   // garbage codes never run past the tables
   Bytes junk = Noise(50000, 6);
   // A valid header is put over the noise so that the garbage reaches the code loop instead of
   // being rejected as "bad header".
   junk[0] = 0x1F;
   junk[1] = 0x9D;
   junk[2] = 0x90;
   Bytes back;
   // The result is ignored because noise may decode or fail. What matters is that the call
   // returns.
   Decompress(junk, &back, -1);

   // a source that fails
   Source src;
   src.data = &z;
   src.fail = true;
   const char *reason = nullptr;
   EXPECT_FALSE(lzw_decode(SourceGet, &src, VecPut, &back, -1, &reason));
   EXPECT_STREQ(reason, "read error");
}

// Packs 9-bit codes least significant bit first after a 16-bit header.
Bytes
Stream9(std::initializer_list<int> codes)
{
   // The codes stay 9 bits wide throughout, so the lists must be short enough that a decoder does
   // not yet switch to 10 bits.
   Bytes b{0x1F, 0x9D, 0x90};
   uint32_t acc = 0;
   int bits = 0;
   for (int c : codes) {
      // For 97, 98, 257 the first code leaves byte 0x61 and one zero bit, 98 shifted by 1 gives
      // 0xC4, and 257 shifted by 2 gives 0x04 with three bits left over.
      acc |= (uint32_t)c << bits;
      bits += 9;
      while (bits >= 8) {
         b.push_back((uint8_t)acc);
         acc >>= 8;
         bits -= 8;
      }
   }
   // Up to 7 remaining bits go into a last byte whose upper bits are zero.
   if (bits)
      b.push_back((uint8_t)acc);
   return b;
}

TEST_F(LzwTest, CodesThatReferToThemselves)
{
   // undefined codes make entry 258 its own prefix; using it must fail
   // cleanly instead of looping
   Bytes back;
   const char *reason = nullptr;
   // Code 256 is the clear code, so 257 is the first free entry. After 97, code 258 is still
   // undefined; it defines 257 and becomes the previous code. Code 259 then defines entry 258 with
   // prefix 258, and the final 258 would follow itself without end.
   EXPECT_FALSE(Decompress(Stream9({97, 258, 259, 258}), &back, -1, &reason));
   EXPECT_STREQ(reason, "repeating code");
   // the well-formed start of the same stream decodes
   EXPECT_TRUE(Decompress(Stream9({97, 98, 257}), &back, -1, &reason));
   // 97 and 98 give "a" and "b" and define entry 257 as "ab", so the third code adds "ab".
   EXPECT_EQ(std::string(back.begin(), back.end()), "abab");
}

TEST_F(LzwTest, DecodeStopsAtTheLimit)
{
   Bytes in = Text(100000, 7);
   Bytes z = Compress(in, 16);
   Bytes back;
   EXPECT_TRUE(Decompress(z, &back, 1234));
   ASSERT_EQ(back.size(), 1234u);
   // Only the 1234 decoded bytes are compared, as a prefix of the longer input.
   EXPECT_TRUE(std::equal(back.begin(), back.end(), in.begin()));
}

TEST_F(LzwTest, CompressFdRefusesCompressedInput)
{
   Bytes in = Compress(Text(5000, 8), 16);
   std::string path = TempFile(in);
   int fd = open(path.c_str(), O_RDONLY);
   Bytes out;
   LzwStats st;
   const char *reason = nullptr;
   // the note must stay off standard output, which may carry the archive
   std::string outPath = TempFile({}), errPath = TempFile({});
   // Text already buffered must go to the real streams before the descriptors are replaced, or it
   // would land in the capture files.
   fflush(stdout);
   fflush(stderr);
   int savedOut = dup(1), savedErr = dup(2);
   int o = open(outPath.c_str(), O_WRONLY), e = open(errPath.c_str(), O_WRONLY);
   dup2(o, 1);
   dup2(e, 2);
   // The result is only stored here. An assertion failing before the descriptors are restored
   // would print its message into the capture files.
   bool ok = lzw_compress_fd(fd, "packed.Z", 16, VecPut, &out, &st, &reason);
   // The second flush pushes out anything the call left buffered while descriptors 1 and 2 still
   // point to the files.
   fflush(stdout);
   fflush(stderr);
   dup2(savedOut, 1);
   dup2(savedErr, 2);
   close(o);
   close(e);
   close(savedOut);
   close(savedErr);
   EXPECT_FALSE(ok);
   EXPECT_STREQ(reason, "file is compressed");
   EXPECT_TRUE(ReadAll(outPath).empty());
   Bytes err = ReadAll(errPath);
   EXPECT_EQ(std::string(err.begin(), err.end()),
             "c_lzw_fillinbuf: packed.Z is compressed - MAGIC\n");
   close(fd);

   // three bytes of magic alone are compressed as data
   path = TempFile(Bytes{0x1F, 0x9D, 0x90});
   fd = open(path.c_str(), O_RDONLY);
   EXPECT_TRUE(lzw_compress_fd(fd, path.c_str(), 16, VecPut, &out, &st, &reason));
   // The count covers the bytes read to detect the magic, so none of them is lost when they turn
   // out to be data.
   EXPECT_EQ(st.bytesIn, 3);
   close(fd);
}

TEST_F(LzwTest, MeasureInMemory)
{
   Bytes in = Text(40000, 10);
   std::string path = TempFile(in);
   int fd = open(path.c_str(), O_RDONLY);
   uint8_t *out = nullptr;
   uint32_t len = 0;
   // Starts as true so that the call has to clear it.
   bool overflow = true;
   ASSERT_TRUE(tav_lzw_compress(fd, (int64_t)in.size(), 16, 1 << 20, &out, &len, &overflow));
   EXPECT_FALSE(overflow);
   // The in-memory variant must produce the same stream as the encoder fed piece by piece.
   EXPECT_TRUE(Bytes(out, out + len) == Compress(in, 16));
   // On success without overflow the caller owns the buffer and releases it with free.
   free(out);
   // a limit smaller than the stream: only its size comes back
   lseek(fd, 0, SEEK_SET);
   // The first call read the descriptor to its end, hence the lseek before this one. Without it
   // there would be nothing to compress.
   ASSERT_TRUE(tav_lzw_compress(fd, (int64_t)in.size(), 16, 100, &out, &len, &overflow));
   EXPECT_TRUE(overflow);
   EXPECT_EQ(out, nullptr);
   // The full size is reported although only 100 bytes were allowed, so the stream is still
   // measured after the limit is passed.
   EXPECT_EQ(len, Compress(in, 16).size());
   close(fd);
   EXPECT_EQ(tav_lzw_default_bits(), 16);
}

TEST_F(LzwTest, ExtractWritesHolesButAlwaysTheLastChunk)
{
   const size_t chunk = g_ropt.zOutBufSize;
   // Of 40 chunks only number 10 holds data. The last one is all zeros, so it would become a hole
   // if it were treated like the others.
   Bytes in(chunk * 40, 0);
   memcpy(in.data() + chunk * 10, "data", 4);
   Bytes z = Compress(in, 16);
   // Both modes must give the same contents. Only the sparse one is also checked for allocated
   // space.
   for (bool sparse : {true, false}) {
      std::string path = TempFile({});
      int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
      Source src;
      src.data = &z;
      EXPECT_EQ(lzw_extract(fd, path.c_str(), SourceGet, &src, (int64_t)in.size(), sparse),
                (int64_t)in.size());
      close(fd);
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      // Seeking over a final hole does not extend a file, so the full size shows that the last
      // chunk was written.
      EXPECT_EQ(st.st_size, (off_t)in.size()) << sparse;
      if (sparse) {
         // st_blocks counts units of 512 bytes. The bound of 10 chunks leaves ample room for the
         // two that need writing, but /tmp has to support holes.
         EXPECT_LT(st.st_blocks * 512, (blkcnt_t)(chunk * 10)); // mostly holes
      }
      Bytes back(in.size());
      fd = open(path.c_str(), O_RDONLY);
      ASSERT_EQ(read(fd, back.data(), back.size()), (ssize_t)back.size());
      close(fd);
      EXPECT_TRUE(back == in);
   }
}

TEST_F(LzwTest, ExtractReportsADamagedStream)
{
   Bytes z{0x1F, 0x9D, 0x90};
   std::string path = TempFile({});
   int fd = open(path.c_str(), O_WRONLY);
   Source src;
   src.data = &z;
   // The stream holds no codes although 10 bytes are expected. The message uses the name passed
   // in, "f", and not the path of the file.
   EXPECT_EQ(lzw_extract(fd, "f", SourceGet, &src, 10, false), -1);
   close(fd);
   EXPECT_EQ(msgrec::Text(88), "\"f\": decompression failed (unexpected EOF)");
}

TEST_F(LzwTest, CompareFindsDifferences)
{
   Bytes in = Text(30000, 11);
   Bytes z = Compress(in, 15);
   Bytes changed = in;
   // One flipped bit in the middle keeps the length equal, so only comparing the contents can find
   // it.
   changed[20000] ^= 1;
   const struct {
      Bytes disk;
      // 0 means equal and 1 different. A disk file that ends after 100 bytes counts as different,
      // not as an error.
      int want;
   } cases[] = {{in, 0}, {changed, 1}, {Bytes(in.begin(), in.begin() + 100), 1}};
   for (const auto &c : cases) {
      std::string path = TempFile(c.disk);
      int fd = open(path.c_str(), O_RDONLY);
      Source src;
      src.data = &z;
      EXPECT_EQ(lzw_compare(fd, "f", SourceGet, &src, (int64_t)in.size()), c.want);
      close(fd);
   }
   Bytes bad{0x1F, 0x9D};
   std::string path = TempFile(in);
   int fd = open(path.c_str(), O_RDONLY);
   Source src;
   src.data = &bad;
   // Two bytes are too few for a header. A stream that cannot be decoded gives -1, apart from the
   // 1 for a difference, even though the disk file is intact.
   EXPECT_EQ(lzw_compare(fd, "f", SourceGet, &src, (int64_t)in.size()), -1);
   EXPECT_EQ(msgrec::Text(193), "\"f\": decompression error (bad header)");
   close(fd);
}

// ------------------------------------------------------ the real programs
bool
HaveProgram(const char *name)
{
   // The shell looks the program up in PATH, and the redirections keep the lookup out of the test
   // output.
   std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
   return system(cmd.c_str()) == 0;
}

// Runs argv with stdin from inPath and stdout to outPath; exit status.
int
RunProgram(const std::vector<std::string> &argv, const std::string &inPath,
           const std::string &outPath)
{
   pid_t pid = fork();
   if (pid == 0) {
      int in = open(inPath.c_str(), O_RDONLY);
      int out = open(outPath.c_str(), O_WRONLY | O_TRUNC);
      // The child reports a failed open as 126 and a failed exec as 127. It leaves with _exit so
      // that output buffered by the parent is not written a second time.
      if (in < 0 || out < 0)
         _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      std::vector<char *> args;
      // The pointers refer to strings owned by argv, which live until execvp replaces the process.
      // The list must end with a null pointer.
      for (auto &a : argv)
         args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
   }
   int status = 0;
   waitpid(pid, &status, 0);
   // Death by a signal gives -1, which no exit status can equal.
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes
ReadAll(const std::string &path)
{
   Bytes b;
   FILE *f = fopen(path.c_str(), "rb");
   // A file that cannot be opened gives the same empty result as an empty file.
   if (!f)
      return b;
   uint8_t buf[65536];
   size_t n;
   while ((n = fread(buf, 1, sizeof buf, f)) > 0)
      b.insert(b.end(), buf, buf + n);
   fclose(f);
   return b;
}

TEST_F(LzwTest, InterchangeWithCompressPrograms)
{
   if (!HaveProgram("compress") || !HaveProgram("uncompress"))
      GTEST_SKIP() << "compress/uncompress (ncompress) not installed";
   const Bytes small = Text(20000, 12); // the tables never fill
   const Bytes big = Text(1200000, 13); // fills and clears
   for (int bits = 12; bits <= 16; bits++) {
      for (const Bytes *in : {&small, &big}) {
         std::string plain = TempFile(*in);
         // theirs to ours
         std::string theirs = TempFile({});
         ASSERT_EQ(RunProgram({"compress", "-f", "-c", "-b", std::to_string(bits)}, plain, theirs),
                   0);
         Bytes z = ReadAll(theirs);
         // Without a size limit the decoder has to find the end of the foreign stream by itself.
         Bytes back;
         const char *reason = nullptr;
         EXPECT_TRUE(Decompress(z, &back, -1, &reason)) << "bits " << bits << " " << reason;
         EXPECT_TRUE(back == *in) << "theirs to ours, bits " << bits << " size " << in->size();
         // ours to theirs
         Bytes ours = Compress(*in, bits);
         std::string oursPath = TempFile(ours);
         std::string out = TempFile({});
         EXPECT_EQ(RunProgram({"uncompress", "-c"}, oursPath, out), 0) << "bits " << bits;
         EXPECT_TRUE(ReadAll(out) == *in)
            << "ours to theirs, bits " << bits << " size " << in->size();
         // Identical bytes are required only while the table has room. Once it is full, encoders
         // may choose different moments to clear it, so the big input is judged by its decoded
         // contents alone.
         if (in == &small) {
            EXPECT_TRUE(ours == z) << "streams differ before the table fills, bits " << bits;
         }
      }
   }
}

} // namespace

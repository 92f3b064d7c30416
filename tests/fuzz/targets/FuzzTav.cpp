/*
 * FuzzTav.cpp --
 *
 *    The archiver's readers of outside bytes: the first input byte chooses
 *    a 2048-byte file header (checked, then decoded with the block after
 *    it) or a compressed stream (decoded with a bound on its output).
 */
#include <cstdint>
#include <cstring>
#include <vector>

#include "block.h"
#include "msg.h"
#include "entry.h"
#include "lzw.h"

namespace {

struct Source {
   const uint8_t *data;
   size_t size, at;
};

long
Get(void *ctx, uint8_t *buf, size_t max)
{
   Source *s = (Source *)ctx;
   size_t n = s->size - s->at < max ? s->size - s->at : max;
   memcpy(buf, s->data + s->at, n);
   s->at += n;
   return (long)n;
}

bool
Put(void *, const uint8_t *, size_t)
{
   return true;
}

void
FuzzHeader(const uint8_t *data, size_t size)
{
   std::vector<uint8_t> blocks(2 * 2048, 0);
   memcpy(blocks.data(), data, size < blocks.size() ? size : blocks.size());
   static Entry e;
   for (int32_t expected : {0, fromhex(blocks.data() + 16, 8)}) {
      if (file_header_ok(blocks.data(), expected) == 1) {
         e = Entry();
         decode_file_header(blocks.data(), blocks.data() + 2048, &e);
      }
   }
   char id[13];
   archive_id(blocks.data(), id);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   // A run's warning limit ends the archiver by design; here one run takes millions of inputs.
   msg_set_limits(0, 0); // 0: no limit
   if (size < 1) {
      return 0;
   }
   if (data[0] & 1) {
      FuzzHeader(data + 1, size - 1);
   } else {
      Source s = {data + 1, size - 1, 0};
      const char *reason = nullptr;
      lzw_decode(Get, &s, Put, nullptr, 1 << 22, &reason);
   }
   return 0;
}

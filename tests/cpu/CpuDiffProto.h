/* Records exchanged with the 32-bit host helper of the differential tester, and the
   deterministic memory fill both sides start every case from. C and C++. */
#ifndef CPU_DIFF_PROTO_H
#define CPU_DIFF_PROTO_H
#include <stdint.h>

#define DIFF_DATA_BASE 0x30000000u /* data window (FS base; the stack lives in it too) */
#define DIFF_DATA_SIZE 0x2000u
#define DIFF_CODE_BASE 0x30010000u /* the instruction under test */
#define DIFF_STACK_OFF 0x1800u

struct DiffCase {
   uint8_t code[16];
   uint32_t len;
   uint32_t regs[8]; /* EAX ECX EDX EBX ESP EBP ESI EDI */
   uint32_t eflags;
   uint32_t seed; /* memory fill */
};

struct DiffResult {
   uint32_t regs[8];
   uint32_t eflags;
   uint32_t memhash;
   int32_t fault; /* exception vector, or -1 */
};

static inline void
DiffFill(uint8_t *mem, uint32_t seed)
{
   uint32_t x = seed | 1u;
   for (uint32_t n = 0; n < DIFF_DATA_SIZE; n += 4) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      mem[n] = (uint8_t)x;
      mem[n + 1] = (uint8_t)(x >> 8);
      mem[n + 2] = (uint8_t)(x >> 16);
      mem[n + 3] = (uint8_t)(x >> 24);
   }
}

static inline uint32_t
DiffHash(const uint8_t *mem)
{
   uint32_t h = 2166136261u;
   for (uint32_t n = 0; n < DIFF_DATA_SIZE; n++) {
      h ^= mem[n];
      h *= 16777619u;
   }
   return h;
}
#endif

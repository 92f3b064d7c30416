// Condition codes read straight from a lazy flag-setting operation (a compare, a
// subtraction, a logic operation) must agree with the same conditions worked out from
// the EFLAGS image that the operation leaves (PUSHF), for every condition, operand size
// and a set of operands around the sign and carry boundaries; also with a rotate after
// the operation, which replaces CF and OF and leaves the rest of its flags. SETcc and Jcc
// both.
#include <gtest/gtest.h>
#include <vector>
#include "tests/cpu/CpuTestEnv.h"

namespace {

struct AluForm {
   const char *name;
   uint8_t op; // the r/m, reg form's opcode for 32 and 16 bits; the byte form is op - 1
};

const AluForm kForms[] = {
   {"cmp", 0x39}, {"sub", 0x29}, {"test", 0x85}, {"and", 0x21},
   {"or", 0x09},  {"xor", 0x31}, {"add", 0x01},
};

const uint32_t kPairs[][2] = {
   {0, 0},
   {1, 2},
   {2, 1},
   {0x7FFFFFFF, 0x80000000u},
   {0x80000000u, 0x7FFFFFFF},
   {0xFFFFFFFFu, 1},
   {1, 0xFFFFFFFFu},
   {0x80, 0x7F},
   {0x7F, 0x80},
   {0x8000, 0x7FFF},
   {0x7FFF, 0x8000},
   {0x12345678, 0x12345678},
   {0x180, 0x7F},
   {0x10000, 0xFFFF},
   {0xFF, 0xFF},
   {0x8001, 0x1},
};

// The condition `cc` of Jcc/SETcc from an EFLAGS image.
bool
CondFromFlags(uint32_t f, int cc)
{
   bool of = f & 0x800, cf = f & 1, zf = f & 0x40, sf = f & 0x80, pf = f & 4;
   bool r;
   switch (cc >> 1) {
   case 0:
      r = of;
      break;
   case 1:
      r = cf;
      break;
   case 2:
      r = zf;
      break;
   case 3:
      r = cf || zf;
      break;
   case 4:
      r = sf;
      break;
   case 5:
      r = pf;
      break;
   case 6:
      r = sf != of;
      break;
   default:
      r = zf || sf != of;
      break;
   }
   return (cc & 1) ? !r : r;
}

void
Emit32(std::vector<uint8_t> &v, uint32_t x)
{
   for (int n = 0; n < 4; n++)
      v.push_back((uint8_t)(x >> (8 * n)));
}

// Instructions after the operation: none, rol $1, %ecx; rcr $1, %cl; rcl %cl, %eax.
const std::vector<uint8_t> kTails[] = {{}, {0xD1, 0xC1}, {0xD0, 0xD9}, {0xD3, 0xD0}};

// mov $a, %eax; mov $b, %ebx; mov $0x80000003, %ecx; <op> %ebx, %eax (of `size` bytes);
// the tail
void
EmitOp(std::vector<uint8_t> &v, const AluForm &f, int size, uint32_t a, uint32_t b,
       const std::vector<uint8_t> &tail)
{
   v.push_back(0xB9);
   Emit32(v, 0x80000003u);
   v.push_back(0xB8);
   Emit32(v, a);
   v.push_back(0xBB);
   Emit32(v, b);
   if (size == 2)
      v.push_back(0x66);
   v.push_back(size == 1 ? (uint8_t)(f.op - 1) : f.op);
   v.push_back(0xD8);
   v.insert(v.end(), tail.begin(), tail.end());
}

TEST(CpuCond, LazyConditionsAgreeWithTheFlagsImage)
{
   const uint32_t kResults = 0x4000;
   CpuTestMachine m;
   Cpu *c = m.cpu.get();
   for (const AluForm &f : kForms)
      for (int size : {1, 2, 4})
         for (const auto &p : kPairs)
            for (const auto &tail : kTails) {
               std::vector<uint8_t> code;
               for (int cc = 0; cc < 16; cc++) {
                  EmitOp(code, f, size, p[0], p[1], tail);
                  code.insert(code.end(), {0x0F, (uint8_t)(0x90 + cc), 0xC2}); // setcc %dl
                  code.insert(code.end(), {0x88, 0x15}); // mov %dl, results+cc
                  Emit32(code, kResults + cc);
                  // The same condition as a branch: results+16+cc ends as 1 when it is not taken.
                  EmitOp(code, f, size, p[0], p[1], tail);
                  code.insert(code.end(), {0xC6, 0x05}); // movb $0, results+16+cc
                  Emit32(code, kResults + 16 + cc);
                  code.insert(code.end(), {0x00, (uint8_t)(0x70 + cc), 0x07}); // jcc over the next
                  code.insert(code.end(), {0xC6, 0x05}); // movb $1, results+16+cc
                  Emit32(code, kResults + 16 + cc);
                  code.push_back(0x01);
               }
               EmitOp(code, f, size, p[0], p[1], tail);
               code.insert(code.end(), {0x9C, 0x5E, 0xF4}); // pushf; pop %esi; hlt
               m.Poke(0x1000, code.data(), (uint32_t)code.size());
               Cpu_InvalidatePhys(c, 0x1000, (uint32_t)code.size());
               CpuState s = m.State();
               for (int r = 0; r < 6; r++)
                  s.seg[r] = CpuTestFlat(r == CPU_CS ? 0x08 : 0x10, r == CPU_CS ? 0x9B : 0x93);
               s.cr[0] = 0x11;
               s.eip = 0x1000;
               s.regs[CPU_ESP] = 0x9000;
               s.eflags = 2;
               s.halted = 0;
               Cpu_SetState(c, &s);
               ASSERT_EQ(Cpu_Run(c, 1000), CPU_EXIT_HLT);
               uint32_t flags = m.State().regs[CPU_ESI];
               for (int cc = 0; cc < 16; cc++) {
                  EXPECT_EQ(m.low[kResults + cc], CondFromFlags(flags, cc) ? 1 : 0)
                     << f.name << " size " << size << " a " << std::hex << p[0] << " b " << p[1]
                     << " cc " << cc << " tail " << tail.size();
                  EXPECT_EQ(m.low[kResults + 16 + cc], CondFromFlags(flags, cc) ? 0 : 1)
                     << "jcc: " << f.name << " size " << size << " a " << std::hex << p[0] << " b "
                     << p[1] << " cc " << cc << " tail " << tail.size();
               }
            }
}

} // namespace

// Differential test: instruction forms with random operands, flags and addressing run on
// the host processor (through the 32-bit helper) and on ours; registers, the defined
// flags, the data window and the exception vector must agree.
// CPU_DIFF_CASES sets the number of cases per form (default 400, about 80 thousand cases
// in all; CPU_DIFF_CASES=5000 runs about a million).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include "tests/cpu/CpuDiffProto.h"
#include "tests/cpu/CpuTestEnv.h"

// Each table row is turned by Build into a machine-code case with its starting registers, flags
// and memory seed. Host sends batches of cases to the helper process over pipes and reads the
// results back, while Ours runs the same cases one at a time on the emulated processor.
// DefinedFlags then gives the flag bits worth comparing, using the shift count and operand size
// that Build recorded. One generator with a fixed seed feeds every case, so a run repeats exactly
// as long as the table, the case count and the order of random draws stay the same.
extern char **environ;

namespace {

// Flags the manuals leave undefined, by instruction class.
enum Undef : uint8_t {
   U_NONE,
   U_LOGIC,
   U_MUL,
   U_DIV,
   U_SHIFT,
   U_ROT,
   U_BT,
   U_BSF,
   U_DAA,
   U_AAA,
   U_AAM,
   U_SHD,
   U_ZFONLY,
};

// M_ANY lets Build toss a coin between a register and a memory operand, M_MEM always gives memory,
// and M_NONE means that the instruction has no ModRM byte.
enum Mem : uint8_t { M_NONE, M_ANY, M_MEM, M_REG };
// Sizes differ by kind: I_V follows the operand size, 2 or 4 bytes, while I_MOFFS follows the
// address size. I_ENTER is a 16-bit frame size and then a nesting level byte.
enum Imm : uint8_t { I_NONE, I_B, I_V, I_W, I_ENTER, I_MOFFS, I_REL8, I_REL32 };
// The kind tells Build which registers need special starting values, or that a marker instruction
// must follow the one under test.
enum Kind : uint8_t { K_PLAIN, K_STRING, K_STACKFRAME, K_XLAT, K_BRANCH };

// One row of the instruction table. Build reads it to produce bytes and DefinedFlags reads it to
// choose the flag mask, so the two must agree on what a row can encode.
struct Form {
   const char *name;
   uint8_t op[2];
   // Also tells the one-byte opcodes from the rest: Build looks at op[0] when this is 1 and at
   // op[1] when it is 2. A LOCK prefix in a row counts as a byte here.
   uint8_t nop; // opcode bytes
   Mem mem;
   // With -1 the field is random, which picks a register or, for group opcodes, a random member of
   // the group. The flag class must then suit every member: 0x80 may come out as ADD or as AND, so
   // its row uses U_LOGIC and gives up AF for both.
   int8_t digit; // fixed ModRM.reg, or -1
   Imm imm;
   Undef undef;
   // Set for BSWAP and the branches, so Build never draws the 16-bit choice for them and their
   // operand size stays 4.
   bool no16; // no operand-size prefix
   Kind kind;
};

#define F1(n, o, m, d, i, u)                                                                       \
   {                                                                                               \
      n, {o, 0}, 1, m, d, i, u, false, K_PLAIN                                                     \
   }
#define F2(n, o, m, d, i, u)                                                                       \
   {                                                                                               \
      n, {0x0F, o}, 2, m, d, i, u, false, K_PLAIN                                                  \
   }

// The order of rows matters for repeating a failure: all rows draw from one random sequence, so
// adding or moving a row changes the cases of the rows after it.
const Form kForms[] = {
   // ALU rows.
   F1("add Eb,Gb", 0x00, M_ANY, -1, I_NONE, U_NONE),
   F1("add Ev,Gv", 0x01, M_ANY, -1, I_NONE, U_NONE),
   F1("add Gb,Eb", 0x02, M_ANY, -1, I_NONE, U_NONE),
   F1("add Gv,Ev", 0x03, M_ANY, -1, I_NONE, U_NONE),
   F1("add AL,Ib", 0x04, M_NONE, -1, I_B, U_NONE),
   F1("add eAX,Iv", 0x05, M_NONE, -1, I_V, U_NONE),
   F1("or Eb,Gb", 0x08, M_ANY, -1, I_NONE, U_LOGIC),
   F1("or Gv,Ev", 0x0B, M_ANY, -1, I_NONE, U_LOGIC),
   F1("or eAX,Iv", 0x0D, M_NONE, -1, I_V, U_LOGIC),
   F1("adc Ev,Gv", 0x11, M_ANY, -1, I_NONE, U_NONE),
   F1("adc Gb,Eb", 0x12, M_ANY, -1, I_NONE, U_NONE),
   F1("adc AL,Ib", 0x14, M_NONE, -1, I_B, U_NONE),
   F1("sbb Eb,Gb", 0x18, M_ANY, -1, I_NONE, U_NONE),
   F1("sbb Gv,Ev", 0x1B, M_ANY, -1, I_NONE, U_NONE),
   F1("sbb eAX,Iv", 0x1D, M_NONE, -1, I_V, U_NONE),
   F1("and Ev,Gv", 0x21, M_ANY, -1, I_NONE, U_LOGIC),
   F1("and AL,Ib", 0x24, M_NONE, -1, I_B, U_LOGIC),
   F1("sub Eb,Gb", 0x28, M_ANY, -1, I_NONE, U_NONE),
   F1("sub Gv,Ev", 0x2B, M_ANY, -1, I_NONE, U_NONE),
   F1("sub eAX,Iv", 0x2D, M_NONE, -1, I_V, U_NONE),
   F1("xor Ev,Gv", 0x31, M_ANY, -1, I_NONE, U_LOGIC),
   F1("xor Gb,Eb", 0x32, M_ANY, -1, I_NONE, U_LOGIC),
   F1("cmp Eb,Gb", 0x38, M_ANY, -1, I_NONE, U_NONE),
   F1("cmp Ev,Gv", 0x39, M_ANY, -1, I_NONE, U_NONE),
   F1("cmp AL,Ib", 0x3C, M_NONE, -1, I_B, U_NONE),
   F1("cmp eAX,Iv", 0x3D, M_NONE, -1, I_V, U_NONE),
   F1("grp1 Eb,Ib", 0x80, M_ANY, -1, I_B, U_LOGIC),
   F1("grp1 Ev,Iv", 0x81, M_ANY, -1, I_V, U_LOGIC),
   F1("grp1 Ev,Ib", 0x83, M_ANY, -1, I_B, U_LOGIC),
   F1("test Eb,Gb", 0x84, M_ANY, -1, I_NONE, U_LOGIC),
   F1("test Ev,Gv", 0x85, M_ANY, -1, I_NONE, U_LOGIC),
   F1("test AL,Ib", 0xA8, M_NONE, -1, I_B, U_LOGIC),
   F1("test eAX,Iv", 0xA9, M_NONE, -1, I_V, U_LOGIC),
   F1("xchg Eb,Gb", 0x86, M_ANY, -1, I_NONE, U_NONE),
   F1("xchg Ev,Gv", 0x87, M_ANY, -1, I_NONE, U_NONE),
   F1("mov Eb,Gb", 0x88, M_ANY, -1, I_NONE, U_NONE),
   F1("mov Ev,Gv", 0x89, M_ANY, -1, I_NONE, U_NONE),
   F1("mov Gb,Eb", 0x8A, M_ANY, -1, I_NONE, U_NONE),
   F1("mov Gv,Ev", 0x8B, M_ANY, -1, I_NONE, U_NONE),
   F1("lea Gv,M", 0x8D, M_MEM, -1, I_NONE, U_NONE),
   F1("mov Eb,Ib", 0xC6, M_ANY, 0, I_B, U_NONE),
   F1("mov Ev,Iv", 0xC7, M_ANY, 0, I_V, U_NONE),
   F1("mov AL,Ob", 0xA0, M_NONE, -1, I_MOFFS, U_NONE),
   F1("mov eAX,Ov", 0xA1, M_NONE, -1, I_MOFFS, U_NONE),
   F1("mov Ob,AL", 0xA2, M_NONE, -1, I_MOFFS, U_NONE),
   F1("mov Ov,eAX", 0xA3, M_NONE, -1, I_MOFFS, U_NONE),
   F1("inc eCX", 0x41, M_NONE, -1, I_NONE, U_NONE),
   F1("dec eDI", 0x4F, M_NONE, -1, I_NONE, U_NONE),
   F1("push eBX", 0x53, M_NONE, -1, I_NONE, U_NONE),
   F1("push eSP", 0x54, M_NONE, -1, I_NONE, U_NONE),
   F1("pop eDX", 0x5A, M_NONE, -1, I_NONE, U_NONE),
   F1("pop eSP", 0x5C, M_NONE, -1, I_NONE, U_NONE),
   F1("pusha", 0x60, M_NONE, -1, I_NONE, U_NONE),
   F1("popa", 0x61, M_NONE, -1, I_NONE, U_NONE),
   F1("push Iv", 0x68, M_NONE, -1, I_V, U_NONE),
   F1("push Ib", 0x6A, M_NONE, -1, I_B, U_NONE),
   F1("imul Gv,Ev,Iv", 0x69, M_ANY, -1, I_V, U_MUL),
   F1("imul Gv,Ev,Ib", 0x6B, M_ANY, -1, I_B, U_MUL),
   F1("pop Ev", 0x8F, M_ANY, 0, I_NONE, U_NONE),
   F1("xchg eAX,eSI", 0x96, M_NONE, -1, I_NONE, U_NONE),
   F1("cbw", 0x98, M_NONE, -1, I_NONE, U_NONE),
   F1("cwd", 0x99, M_NONE, -1, I_NONE, U_NONE),
   F1("sahf", 0x9E, M_NONE, -1, I_NONE, U_NONE),
   F1("lahf", 0x9F, M_NONE, -1, I_NONE, U_NONE),
   F1("mov CH,Ib", 0xB5, M_NONE, -1, I_B, U_NONE),
   F1("mov eBP,Iv", 0xBD, M_NONE, -1, I_V, U_NONE),
   F1("shift Eb,Ib", 0xC0, M_ANY, -1, I_B, U_SHIFT),
   F1("shift Ev,Ib", 0xC1, M_ANY, -1, I_B, U_SHIFT),
   F1("shift Eb,1", 0xD0, M_ANY, -1, I_NONE, U_SHIFT),
   F1("shift Ev,1", 0xD1, M_ANY, -1, I_NONE, U_SHIFT),
   F1("shift Eb,CL", 0xD2, M_ANY, -1, I_NONE, U_SHIFT),
   F1("shift Ev,CL", 0xD3, M_ANY, -1, I_NONE, U_SHIFT),
   F1("daa", 0x27, M_NONE, -1, I_NONE, U_DAA),
   F1("das", 0x2F, M_NONE, -1, I_NONE, U_DAA),
   F1("aaa", 0x37, M_NONE, -1, I_NONE, U_AAA),
   F1("aas", 0x3F, M_NONE, -1, I_NONE, U_AAA),
   F1("aam", 0xD4, M_NONE, -1, I_B, U_AAM),
   F1("aad", 0xD5, M_NONE, -1, I_B, U_AAM),
   F1("salc", 0xD6, M_NONE, -1, I_NONE, U_NONE),
   F1("cmc", 0xF5, M_NONE, -1, I_NONE, U_NONE),
   F1("clc", 0xF8, M_NONE, -1, I_NONE, U_NONE),
   F1("stc", 0xF9, M_NONE, -1, I_NONE, U_NONE),
   F1("cld", 0xFC, M_NONE, -1, I_NONE, U_NONE),
   F1("std", 0xFD, M_NONE, -1, I_NONE, U_NONE),
   F1("test Eb,Ib", 0xF6, M_ANY, 0, I_B, U_LOGIC),
   F1("not Eb", 0xF6, M_ANY, 2, I_NONE, U_NONE),
   F1("neg Eb", 0xF6, M_ANY, 3, I_NONE, U_NONE),
   F1("mul Eb", 0xF6, M_ANY, 4, I_NONE, U_MUL),
   F1("imul Eb", 0xF6, M_ANY, 5, I_NONE, U_MUL),
   F1("div Eb", 0xF6, M_ANY, 6, I_NONE, U_DIV),
   F1("idiv Eb", 0xF6, M_ANY, 7, I_NONE, U_DIV),
   F1("test Ev,Iv", 0xF7, M_ANY, 0, I_V, U_LOGIC),
   F1("not Ev", 0xF7, M_ANY, 2, I_NONE, U_NONE),
   F1("neg Ev", 0xF7, M_ANY, 3, I_NONE, U_NONE),
   F1("mul Ev", 0xF7, M_ANY, 4, I_NONE, U_MUL),
   F1("imul Ev", 0xF7, M_ANY, 5, I_NONE, U_MUL),
   F1("div Ev", 0xF7, M_ANY, 6, I_NONE, U_DIV),
   F1("idiv Ev", 0xF7, M_ANY, 7, I_NONE, U_DIV),
   F1("inc Eb", 0xFE, M_ANY, 0, I_NONE, U_NONE),
   F1("dec Eb", 0xFE, M_ANY, 1, I_NONE, U_NONE),
   F1("inc Ev", 0xFF, M_ANY, 0, I_NONE, U_NONE),
   F1("dec Ev", 0xFF, M_ANY, 1, I_NONE, U_NONE),
   F1("push Ev", 0xFF, M_ANY, 6, I_NONE, U_NONE),
   F1("bound", 0x62, M_MEM, -1, I_NONE, U_NONE),
   F1("int3", 0xCC, M_NONE, -1, I_NONE, U_NONE),
   F1("into", 0xCE, M_NONE, -1, I_NONE, U_NONE),
   // Two-byte forms.
   F2("hint nop Ev", 0x19, M_ANY, -1, I_NONE, U_NONE),
   F2("hint nop Ev", 0x1E, M_ANY, -1, I_NONE, U_NONE),
   F2("nop Ev", 0x1F, M_ANY, -1, I_NONE, U_NONE),
   F2("cmovcc", 0x40, M_ANY, -1, I_NONE, U_NONE),
   F2("cmovcc", 0x43, M_ANY, -1, I_NONE, U_NONE),
   F2("cmovcc", 0x45, M_ANY, -1, I_NONE, U_NONE),
   F2("cmovcc", 0x46, M_ANY, -1, I_NONE, U_NONE),
   F2("cmovcc", 0x49, M_ANY, -1, I_NONE, U_NONE),
   F2("cmovcc", 0x4A, M_ANY, -1, I_NONE, U_NONE),
   F2("cmovcc", 0x4C, M_ANY, -1, I_NONE, U_NONE),
   F2("cmovcc", 0x4F, M_ANY, -1, I_NONE, U_NONE),
   F2("setcc", 0x90, M_ANY, -1, I_NONE, U_NONE),
   F2("setcc", 0x92, M_ANY, -1, I_NONE, U_NONE),
   F2("setcc", 0x94, M_ANY, -1, I_NONE, U_NONE),
   F2("setcc", 0x97, M_ANY, -1, I_NONE, U_NONE),
   F2("setcc", 0x98, M_ANY, -1, I_NONE, U_NONE),
   F2("setcc", 0x9B, M_ANY, -1, I_NONE, U_NONE),
   F2("setcc", 0x9D, M_ANY, -1, I_NONE, U_NONE),
   F2("setcc", 0x9E, M_ANY, -1, I_NONE, U_NONE),
   F2("bt Ev,Gv", 0xA3, M_ANY, -1, I_NONE, U_BT),
   F2("bts Ev,Gv", 0xAB, M_ANY, -1, I_NONE, U_BT),
   F2("btr Ev,Gv", 0xB3, M_ANY, -1, I_NONE, U_BT),
   F2("btc Ev,Gv", 0xBB, M_ANY, -1, I_NONE, U_BT),
   F2("bt* Ev,Ib", 0xBA, M_ANY, 4, I_B, U_BT),
   F2("bts Ev,Ib", 0xBA, M_ANY, 5, I_B, U_BT),
   F2("btr Ev,Ib", 0xBA, M_ANY, 6, I_B, U_BT),
   F2("btc Ev,Ib", 0xBA, M_ANY, 7, I_B, U_BT),
   F2("shld Ib", 0xA4, M_ANY, -1, I_B, U_SHD),
   F2("shld CL", 0xA5, M_ANY, -1, I_NONE, U_SHD),
   F2("shrd Ib", 0xAC, M_ANY, -1, I_B, U_SHD),
   F2("shrd CL", 0xAD, M_ANY, -1, I_NONE, U_SHD),
   F2("imul Gv,Ev", 0xAF, M_ANY, -1, I_NONE, U_MUL),
   F2("cmpxchg Eb,Gb", 0xB0, M_ANY, -1, I_NONE, U_NONE),
   F2("cmpxchg Ev,Gv", 0xB1, M_ANY, -1, I_NONE, U_NONE),
   F2("movzx Gv,Eb", 0xB6, M_ANY, -1, I_NONE, U_NONE),
   F2("movzx Gv,Ew", 0xB7, M_ANY, -1, I_NONE, U_NONE),
   F2("movsx Gv,Eb", 0xBE, M_ANY, -1, I_NONE, U_NONE),
   F2("movsx Gv,Ew", 0xBF, M_ANY, -1, I_NONE, U_NONE),
   F2("bsf", 0xBC, M_ANY, -1, I_NONE, U_BSF),
   F2("bsr", 0xBD, M_ANY, -1, I_NONE, U_BSF),
   F2("xadd Eb,Gb", 0xC0, M_ANY, -1, I_NONE, U_NONE),
   F2("xadd Ev,Gv", 0xC1, M_ANY, -1, I_NONE, U_NONE),
   F2("cmpxchg8b", 0xC7, M_MEM, 1, I_NONE, U_ZFONLY),
   F2("ud2", 0x0B, M_NONE, -1, I_NONE, U_NONE),
   {"bswap", {0x0F, 0xC9}, 2, M_NONE, -1, I_NONE, U_NONE, true, K_PLAIN},
   {"bswap", {0x0F, 0xCE}, 2, M_NONE, -1, I_NONE, U_NONE, true, K_PLAIN},
   // LOCK: accepted on memory read-modify-write forms, #UD elsewhere.
   {"lock add Ev,Gv", {0xF0, 0x01}, 2, M_ANY, -1, I_NONE, U_NONE, false, K_PLAIN},
   {"lock cmp Ev,Gv", {0xF0, 0x39}, 2, M_ANY, -1, I_NONE, U_NONE, false, K_PLAIN},
   {"lock xchg Ev,Gv", {0xF0, 0x87}, 2, M_ANY, -1, I_NONE, U_NONE, false, K_PLAIN},
   {"lock mov Ev,Gv", {0xF0, 0x89}, 2, M_ANY, -1, I_NONE, U_NONE, false, K_PLAIN},
   {"lock inc Ev", {0xF0, 0xFF}, 2, M_ANY, 0, I_NONE, U_NONE, false, K_PLAIN},
   {"lock push Ev", {0xF0, 0xFF}, 2, M_ANY, 6, I_NONE, U_NONE, false, K_PLAIN},
   // String instructions and stack frames.
   {"movsb", {0xA4, 0}, 1, M_NONE, -1, I_NONE, U_NONE, false, K_STRING},
   {"movs", {0xA5, 0}, 1, M_NONE, -1, I_NONE, U_NONE, false, K_STRING},
   {"cmpsb", {0xA6, 0}, 1, M_NONE, -1, I_NONE, U_NONE, false, K_STRING},
   {"cmps", {0xA7, 0}, 1, M_NONE, -1, I_NONE, U_NONE, false, K_STRING},
   {"stosb", {0xAA, 0}, 1, M_NONE, -1, I_NONE, U_NONE, false, K_STRING},
   {"stos", {0xAB, 0}, 1, M_NONE, -1, I_NONE, U_NONE, false, K_STRING},
   {"lodsb", {0xAC, 0}, 1, M_NONE, -1, I_NONE, U_NONE, false, K_STRING},
   {"lods", {0xAD, 0}, 1, M_NONE, -1, I_NONE, U_NONE, false, K_STRING},
   {"scasb", {0xAE, 0}, 1, M_NONE, -1, I_NONE, U_NONE, false, K_STRING},
   {"scas", {0xAF, 0}, 1, M_NONE, -1, I_NONE, U_NONE, false, K_STRING},
   {"enter", {0xC8, 0}, 1, M_NONE, -1, I_ENTER, U_NONE, false, K_STACKFRAME},
   {"leave", {0xC9, 0}, 1, M_NONE, -1, I_NONE, U_NONE, false, K_STACKFRAME},
   {"xlat", {0xD7, 0}, 1, M_NONE, -1, I_NONE, U_NONE, false, K_XLAT},
// Branches skip or run an INC EDI that follows them, so the decision shows in EDI.
#define JB(n, o)                                                                                   \
   {                                                                                               \
      n, {o, 0}, 1, M_NONE, -1, I_REL8, U_NONE, true, K_BRANCH                                     \
   }
#define JV(n, o)                                                                                   \
   {                                                                                               \
      n, {0x0F, o}, 2, M_NONE, -1, I_REL32, U_NONE, true, K_BRANCH                                 \
   }
   JB("jo", 0x70),
   JB("jno", 0x71),
   JB("jb", 0x72),
   JB("jae", 0x73),
   JB("je", 0x74),
   JB("jne", 0x75),
   JB("jbe", 0x76),
   JB("ja", 0x77),
   JB("js", 0x78),
   JB("jns", 0x79),
   JB("jp", 0x7A),
   JB("jnp", 0x7B),
   JB("jl", 0x7C),
   JB("jge", 0x7D),
   JB("jle", 0x7E),
   JB("jg", 0x7F),
   JV("jo near", 0x80),
   JV("jb near", 0x82),
   JV("jbe near", 0x86),
   JV("jl near", 0x8C),
   JV("jg near", 0x8F),
   JB("loopne", 0xE0),
   JB("loope", 0xE1),
   JB("loop", 0xE2),
   JB("jecxz", 0xE3),
   {"call rel", {0xE8, 0}, 1, M_NONE, -1, I_REL32, U_NONE, true, K_BRANCH},
   {"jmp rel8", {0xEB, 0}, 1, M_NONE, -1, I_REL8, U_NONE, true, K_BRANCH},
   {"jmp rel32", {0xE9, 0}, 1, M_NONE, -1, I_REL32, U_NONE, true, K_BRANCH},
#undef JB
#undef JV
};

// ---- case generation ---------------------------------------------------------------------------

struct Gen {
   // Each draw advances this state, so an extra or missing call anywhere in Build shifts all later
   // cases.
   std::mt19937 rng;
   explicit Gen(uint32_t seed) : rng(seed) {}
   uint32_t
   U()
   {
      return rng();
   }
   // Returns a value from 0 to n - 1; n must not be 0, as it is the divisor.
   uint32_t
   R(uint32_t n)
   {
      return rng() % n;
   }
   // Random operand values biased towards edges.
   uint32_t
   Val()
   {
      // A quarter of the values come from these edges, a quarter are small numbers below 0x100,
      // and the other half are full 32-bit random values.
      static const uint32_t kEdges[] = {0,           1,      0x7F,   0x80,       0xFF,
                                        0x7FFF,      0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000u,
                                        0xFFFFFFFFu, 9,      0x99};
      switch (R(4)) {
      case 0:
         return kEdges[R(sizeof kEdges / 4)];
      case 1:
         return R(0x100);
      default:
         return U();
      }
   }
};

// A case together with the facts that DefinedFlags needs and that would be awkward to recover from
// the bytes alone.
struct Built {
   DiffCase c;
   int count; // shift count for the flag mask (-1 when none)
   int osz;
};

// Appends one byte and advances len, which must start at 0. There is no bounds check, so a whole
// instruction with its prefixes, and the marker after a branch, must fit the 16 bytes of code.
void
Emit(DiffCase *c, uint8_t b)
{
   c->code[c->len++] = b;
}
// Writes the low n bytes of v, lowest first, as x86 stores immediates and displacements:
// 0x12345678 with n = 2 gives 78 56.
void
EmitN(DiffCase *c, uint32_t v, int n)
{
   for (int k = 0; k < n; k++)
      Emit(c, (uint8_t)(v >> (8 * k)));
}

// Fills the registers with random values first and later overwrites those that form an address, so
// that most accesses land in the data window. Bytes are emitted in encoding order: prefixes,
// opcode, ModRM, SIB, displacement, immediate. The shift count is worked out last, when the
// registers and the immediate are final.
Built
Build(const Form &f, Gen &g)
{
   // Value initialization sets len to 0, which Emit relies on.
   Built b{};
   DiffCase &c = b.c;
   for (int r = 0; r < 8; r++)
      c.regs[r] = g.Val();
   // ESP always points into the data window, with room on both sides, so pushes and pops touch
   // memory that is refilled for each case and hashed afterwards.
   c.regs[CPU_ESP] = DIFF_DATA_BASE + DIFF_STACK_OFF;
   // The mask keeps CF, PF, AF, ZF, SF, DF and OF. The trap and interrupt flags stay clear, so a
   // case does not single-step.
   c.eflags = g.U() & 0xCD5u;
   c.seed = g.U();
   bool o16 = !f.no16 && g.R(3) == 0;
   b.osz = o16 ? 2 : 4;
   bool mem = f.mem == M_MEM || (f.mem == M_ANY && g.R(2) == 0);
   bool a16 = mem && g.R(3) == 0;
   // These forms carry an offset but no ModRM byte, so mem is false for them and the address size
   // has to be drawn separately.
   if (f.imm == I_MOFFS)
      a16 = g.R(3) == 0;
   if (o16)
      Emit(&c, 0x66);
   // The address-size prefix makes LOOP and JECXZ count in CX instead of ECX. Near Jcc rows have
   // 0x0F in op[0] and so do not match this range.
   if (f.kind == K_BRANCH && f.op[0] >= 0xE0 && f.op[0] <= 0xE3 && g.R(3) == 0)
      Emit(&c, 0x67); // CX forms
   // Counts of 0 to 2 reach the turning points: LOOP with 1 counts down to 0 and falls through,
   // while with 0 it wraps round and is taken. Random values would rarely hit these.
   if (f.kind == K_BRANCH && f.op[0] >= 0xE0 && f.op[0] <= 0xE3 && g.R(2))
      c.regs[CPU_ECX] = g.R(3);
   if (a16)
      Emit(&c, 0x67);
   // The FS override adds the window's base, so the address registers can hold small offsets
   // instead of full linear addresses. This is also what lets 16-bit addressing reach the window.
   if (mem || f.imm == I_MOFFS || f.kind == K_XLAT)
      Emit(&c, 0x64);
   if (f.kind == K_STRING) {
      // 0 means no repeat prefix, 1 gives F3 and 2 gives F2.
      int rep = (int)g.R(3);
      if (rep)
         Emit(&c, rep == 1 ? 0xF3 : 0xF2);
      // String instructions get no FS prefix here and use flat segments, so ESI and EDI hold full
      // addresses. The source starts in the first 0x800 bytes of the window and the destination in
      // the next 0x800.
      c.regs[CPU_ESI] = DIFF_DATA_BASE + g.R(0x800);
      c.regs[CPU_EDI] = DIFF_DATA_BASE + 0x800 + g.R(0x800);
      c.regs[CPU_ECX] = g.R(4) == 0 ? 0 : g.R(40);
      // With EDI 0 to 7 bytes after ESI, a copy can read bytes it has just written, so the result
      // depends on moving elements one by one in the right order.
      if (g.R(4) == 0)
         c.regs[CPU_EDI] = c.regs[CPU_ESI] + g.R(8); // overlapping copies
      // With DF set the pointers move down. The longest run is 39 elements of 4 bytes, 156 bytes,
      // so raising both by 0x100 keeps it from running below the window.
      if (c.eflags & 0x400) {
         c.regs[CPU_ESI] += 0x100;
         c.regs[CPU_EDI] += 0x100;
      }
   }
   // LEAVE loads ESP from EBP, and ENTER with a nesting level reads earlier frame pointers below
   // EBP, so EBP has to be a real address inside the window.
   if (f.kind == K_STACKFRAME)
      c.regs[CPU_EBP] = DIFF_DATA_BASE + 0x1000 + g.R(0x400);
   // XLAT reads at EBX plus AL, at most 0xFFF + 0xFF = 0x10FE, which is inside the window.
   if (f.kind == K_XLAT)
      c.regs[CPU_EBX] = g.R(0x1000);
   for (int k = 0; k < f.nop; k++)
      Emit(&c, f.op[k]);
   b.count = -1;
   if (f.mem != M_NONE) {
      uint8_t reg = f.digit >= 0 ? (uint8_t)f.digit : (uint8_t)g.R(8);
      if (!mem) {
         uint8_t rm = (uint8_t)g.R(8);
         Emit(&c, (uint8_t)(0xC0 | (reg << 3) | rm));
         // CMPXCHG: sometimes make the accumulator match.
         if ((f.op[1] == 0xB0 || f.op[1] == 0xB1) && g.R(2))
            c.regs[CPU_EAX] = c.regs[rm & (f.op[1] == 0xB0 ? 3 : 7)];
      } else if (a16) {
         // mod stops at 2 because 3 would mean a register operand.
         uint8_t mod = (uint8_t)g.R(3), rm = (uint8_t)g.R(8);
         Emit(&c, (uint8_t)((mod << 6) | (reg << 3) | rm));
         // Only the low halves are made small; the upper halves stay random, so an address
         // calculation that wrongly used them would show. Two registers and a 16-bit displacement
         // reach at most 0x6FF + 0x6FF + 0x5FF = 0x13FD. A negative 8-bit displacement can still
         // wrap below 0 to an offset past the FS limit, and then the exception is compared.
         for (int r : {CPU_EBX, CPU_ESI, CPU_EDI, CPU_EBP})
            c.regs[r] = (c.regs[r] & 0xFFFF0000u) | g.R(0x700);
         if (mod == 0 && rm == 6)
            EmitN(&c, g.R(0x1000), 2);
         else if (mod == 1)
            Emit(&c, (uint8_t)g.R(0x100));
         else if (mod == 2)
            EmitN(&c, g.R(0x600), 2);
      } else {
         uint8_t mod = (uint8_t)g.R(3), rm = (uint8_t)g.R(8);
         Emit(&c, (uint8_t)((mod << 6) | (reg << 3) | rm));
         // base and index hold the registers that take part in the address, or -1 for none; the
         // code below gives them small values once the encoding is settled.
         int base = rm, index = -1;
         if (rm == 4) {
            uint8_t scale = (uint8_t)g.R(4), idx = (uint8_t)g.R(8), bs = (uint8_t)g.R(8);
            // The base register is overwritten with a small offset further down. ESP must keep its
            // stack address, so EBX takes its place.
            if (bs == 4)
               bs = 3;
            Emit(&c, (uint8_t)((scale << 6) | (idx << 3) | bs));
            // Base 5 with mod 0 means no base register but a 32-bit displacement, which is emitted
            // after the SIB byte.
            base = (bs == 5 && mod == 0) ? -1 : bs;
            // Index 4 encodes no index, so ESP is not changed here either.
            if (idx != 4) {
               index = idx;
               c.regs[idx] = g.R(0x100);
            }
            if (bs == 5 && mod == 0)
               EmitN(&c, g.R(0x800), 4);
         } else if (rm == 5 && mod == 0) {
            // In 32-bit addressing rm 5 with mod 0 is a bare displacement, not EBP.
            base = -1;
            EmitN(&c, g.R(0x1000), 4);
         }
         if (base >= 0) {
            if (base == CPU_ESP) {
               c.code[c.len - 1] = (uint8_t)((c.code[c.len - 1] & ~7) | 3);
               base = 3;
            }
            // The largest address is a base of 0x7FF, an index of 0xFF times 8 and a displacement
            // of 0x3FF, 0x13F6 in all, well below the window size of 0x2000.
            c.regs[base] = g.R(0x800);
         }
         // When one register is both base and index, the line above has just raised its range to
         // 0x7FF. Scaled by 8 and added to itself that could reach 0x47F7, past the window, so it
         // is cut back to 0xFF, which gives at most 0x8F7.
         if (index >= 0 && index == base)
            c.regs[index] = g.R(0x100);
         // Kept below 0x80 because the byte is sign-extended: a negative value with a small base
         // would wrap to the top of the 32-bit range.
         if (mod == 1)
            Emit(&c, (uint8_t)g.R(0x80));
         else if (mod == 2)
            EmitN(&c, g.R(0x400), 4);
      }
      // Bit offsets of BT* with a register stay near the operand.
      if ((f.op[1] == 0xA3 || f.op[1] == 0xAB || f.op[1] == 0xB3 || f.op[1] == 0xBB) && mem) {
         // A register bit offset is signed and moves the memory address. The range of -0x400 to
         // 0x1BFF bits moves it by -0x80 to 0x37F bytes, so both directions are tried. ESP is left
         // alone to keep the stack valid.
         int r = reg;
         if (r != CPU_ESP)
            c.regs[r] = (uint32_t)((int32_t)g.R(0x2000) - 0x400);
      }
   }
   switch (f.imm) {
   case I_B:
      Emit(&c, (uint8_t)g.Val());
      break;
   case I_V:
      EmitN(&c, g.Val(), b.osz);
      break;
   case I_W:
      EmitN(&c, g.U(), 2);
      break;
   case I_ENTER:
      EmitN(&c, g.R(64), 2);
      Emit(&c, (uint8_t)g.R(4));
      break;
   case I_MOFFS:
      EmitN(&c, g.R(0x1000), a16 ? 2 : 4);
      break;
   // A displacement of 1 is exactly the length of the INC EDI emitted below: a taken branch leaves
   // EDI as it was, and one not taken adds 1.
   case I_REL8:
      Emit(&c, 1);
      break;
   case I_REL32:
      EmitN(&c, 1, 4);
      break;
   default:
      break;
   }
   if (f.kind == K_BRANCH)
      Emit(&c, 0x47); // inc edi
   // Shift counts (for the flag mask) and double-shift counts kept defined.
   uint8_t op = f.nop == 1 ? f.op[0] : f.op[1];
   bool two = f.nop == 2;
   // The immediate is the last byte emitted, and the processor uses its low 5 bits: 0x99 gives a
   // count of 25.
   if (!two && (op == 0xC0 || op == 0xC1))
      b.count = c.code[c.len - 1] & 0x1F;
   if (!two && (op == 0xD0 || op == 0xD1))
      b.count = 1;
   // ECX is read only now because the addressing code above may have replaced its first random
   // value.
   if (!two && (op == 0xD2 || op == 0xD3))
      b.count = c.regs[CPU_ECX] & 0x1F;
   // A 16-bit double shift by more than 16 has an undefined result, not just undefined flags, so a
   // mask cannot help. The count is reduced to 0 to 16 in the instruction itself: 0x7F becomes 8.
   if (two && (op == 0xA4 || op == 0xAC)) {
      if (o16)
         c.code[c.len - 1] %= 17;
      b.count = c.code[c.len - 1] & 0x1F;
   }
   // The same limit for a count in CL; the upper 24 bits of ECX are kept.
   if (two && (op == 0xA5 || op == 0xAD)) {
      if (o16)
         c.regs[CPU_ECX] = (c.regs[CPU_ECX] & ~0xFFu) | ((c.regs[CPU_ECX] & 0x1F) % 17);
      b.count = c.regs[CPU_ECX] & 0x1F;
   }
   return b;
}

// Returns the flag bits in which both processors must agree; a difference in any other bit is
// ignored.
uint32_t
DefinedFlags(const Form &f, const Built &b)
{
   const uint32_t all = 0xCD5; // arithmetic flags and DF
   uint32_t reg = (b.c.code[b.c.len - 1]);
   (void)reg;
   switch (f.undef) {
   case U_LOGIC:
      return all & ~F_AF;
   case U_MUL:
      return all & ~(F_SF | F_ZF | F_AF | F_PF);
   // Division leaves all the arithmetic flags undefined, so only DF can be compared.
   case U_DIV:
      return F_DF;
   // CF receives the tested bit and ZF must stay as it was, so both are still compared.
   case U_BT:
      return all & ~(F_OF | F_SF | F_AF | F_PF);
   case U_BSF:
      return all & ~(F_CF | F_OF | F_SF | F_AF | F_PF);
   case U_DAA:
      return all & ~F_OF;
   case U_AAA:
      return all & ~(F_OF | F_SF | F_ZF | F_PF);
   case U_AAM:
      return all & ~(F_OF | F_AF | F_CF);
   // CMPXCHG8B writes ZF alone, and the other flags must come through unchanged, so nothing is
   // masked out.
   case U_ZFONLY:
      return all;
   case U_SHIFT:
   case U_SHD: {
      // A count of 0 must leave every flag untouched, which makes the full comparison valid.
      if (b.count == 0)
         return all;
      uint32_t m = all & ~F_AF;
      // OF is defined only for a count of 1.
      if (b.count != 1)
         m &= ~F_OF;
      // Rotates (ModRM.reg 0..3) leave SF, ZF, PF alone; the group form tells them apart.
      if (f.undef == U_SHIFT) {
         int size = (f.op[0] & 1) ? b.osz : 1;
         uint8_t modrm = 0;
         // Finds the opcode behind any prefixes; the byte after it is ModRM. The prefixes Build
         // emits for these rows, 66, 67 and 64, cannot be taken for a shift opcode.
         for (uint32_t k = 0; k < b.c.len; k++)
            if (b.c.code[k] == f.op[0]) {
               modrm = b.c.code[k + 1];
               break;
            }
         int r = (modrm >> 3) & 7;
         // Together with the next test this drops CF for every shift, reg 4 to 7, whose count
         // reaches the operand width: a byte shifted by 9 has 9 >= 8. Rotates keep CF in the mask.
         // For 32-bit operands the count stops at 31, so CF is always compared.
         if (r >= 4 && r != 7 && b.count >= size * 8)
            m &= ~F_CF;
         if (r == 7 && b.count >= size * 8)
            m &= ~F_CF;
      }
      return m;
   }
   default:
      return all;
   }
}

// ---- the host helper ---------------------------------------------------------------------------

struct Host {
   pid_t pid = -1;
   FILE *to = nullptr;
   FILE *from = nullptr;
   // Starts the helper with its standard input and output joined to two pipes. Must succeed before
   // Run is called, since Run uses both streams without checking them.
   bool
   Start()
   {
      int in[2], out[2];
      if (pipe(in) || pipe(out))
         return false;
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, in[0], 0);
      posix_spawn_file_actions_adddup2(&fa, out[1], 1);
      // The child must not keep the parent's ends: holding the write end of its own input, it
      // would never see the end of that input.
      posix_spawn_file_actions_addclose(&fa, in[1]);
      posix_spawn_file_actions_addclose(&fa, out[0]);
      char *argv[] = {const_cast<char *>(CPU_HOST_EXEC), nullptr};
      int rc = posix_spawn(&pid, CPU_HOST_EXEC, &fa, nullptr, argv, environ);
      posix_spawn_file_actions_destroy(&fa);
      // The parent drops the child's ends as well, so that reading from a helper that has exited
      // reports the end of the stream instead of waiting forever.
      close(in[0]);
      close(out[1]);
      // posix_spawn returns the error number itself. On failure the two remaining pipe ends are
      // closed here because no stream owns them yet.
      if (rc != 0) {
         close(in[1]);
         close(out[0]);
         return false;
      }
      to = fdopen(in[1], "wb");
      from = fdopen(out[0], "rb");
      return true;
   }
   // Sends the number of cases and then the cases as raw structs, and expects one DiffResult for
   // each, in the same order. The structs cross the pipe byte for byte, so the 32-bit helper must
   // see the same layout; fixed-width fields keep it so. Returns false on a short write or read.
   bool
   Run(const std::vector<DiffCase> &cases, std::vector<DiffResult> *res)
   {
      uint32_t n = (uint32_t)cases.size();
      res->resize(n);
      if (fwrite(&n, 4, 1, to) != 1 || fwrite(cases.data(), sizeof(DiffCase), n, to) != n)
         return false;
      // Without the flush the last cases could sit in our buffer while the helper waits for them
      // and we wait for its answer.
      fflush(to);
      return fread(res->data(), sizeof(DiffResult), n, from) == n;
   }
   // Closing the streams comes before the wait, as the closed pipe is what tells the helper that
   // no more cases will come; waitpid then collects the finished child.
   ~Host()
   {
      if (to)
         fclose(to);
      if (from)
         fclose(from);
      if (pid > 0)
         waitpid(pid, nullptr, 0);
   }
};

// ---- our processor -----------------------------------------------------------------------------

class Ours {
public:
   // The range of 0x20000 bytes from DIFF_DATA_BASE takes in the code address, 0x10000 above it.
   // The descriptor tables and handlers are written once here and used by all cases.
   Ours() : m_(1u << 20, DIFF_DATA_BASE, 0x20000)
   {
      // GDT: flat ring-0 code and data.
      m_.Poke(0x1000 + 8, &kCode, 8);
      m_.Poke(0x1000 + 16, &kData, 8);
      // IDT: each vector's handler reports it on port 0x80 and halts.
      for (int v = 0; v < 32; v++) {
         // Handlers are 5 bytes long in slots of 8. Vector 6 has its handler at 0x3030 and its
         // gate at 0x2030; the gate splits the address into a low and a high half around selector
         // 0x08 and the type bits.
         uint32_t h = 0x3000 + v * 8;
         uint64_t gate =
            (h & 0xFFFF) | (0x08ull << 16) | (0x8E00ull << 32) | ((uint64_t)(h >> 16) << 48);
         m_.Poke(0x2000 + v * 8, &gate, 8);
         m_.Poke(h, {0xB0, (uint8_t)v, 0xE6, 0x80, 0xF4});
      }
   }

   // Runs one case from a fully reset window and register set, so no result depends on the case
   // before. The instruction ends either at the HLT placed after it or at the HLT of an exception
   // handler.
   DiffResult
   Run(const DiffCase &c)
   {
      Cpu *cpu = m_.cpu.get();
      std::vector<uint8_t> data(DIFF_DATA_SIZE);
      DiffFill(data.data(), c.seed);
      m_.Poke(DIFF_DATA_BASE, data.data(), DIFF_DATA_SIZE);
      uint8_t code[17];
      memcpy(code, c.code, c.len);
      // HLT follows the code directly, so it also stops a branch, whose target is the end of the
      // case's bytes.
      code[c.len] = 0xF4;
      m_.Poke(DIFF_CODE_BASE, code, c.len + 1);
      CpuState s = m_.State();
      memcpy(s.regs, c.regs, 32);
      s.eip = DIFF_CODE_BASE;
      s.eflags = (c.eflags & 0xCD5u) | 2;
      s.cr[0] = 0x11;
      s.cpl = 0;
      s.seg[CPU_CS] = CpuTestFlat(0x08, 0x9B);
      for (int r : {CPU_SS, CPU_DS, CPU_ES, CPU_GS})
         s.seg[r] = CpuTestFlat(0x10, 0x93);
      // The limit ends with the window, so an FS offset above 0x1FFF raises an exception instead
      // of touching other memory.
      s.seg[CPU_FS] = CpuSegment{DIFF_DATA_SIZE - 1, DIFF_DATA_BASE, 0x4093, 0x18, 0};
      s.gdtr_base = 0x1000;
      s.gdtr_limit = 0x1F;
      s.idtr_base = 0x2000;
      s.idtr_limit = 32 * 8 - 1;
      s.halted = 0;
      Cpu_SetState(cpu, &s);
      // Without this a vector reported by an earlier case would be taken for a fault of this one.
      m_.outs.clear();
      CpuExit e = Cpu_Run(cpu, 200);
      DiffResult r{};
      r.fault = -1;
      s = m_.State();
      // An exit other than HLT becomes 1000 or more, which matches neither a real vector nor the
      // -1 for no fault, so the case counts as a mismatch.
      if (e != CPU_EXIT_HLT)
         r.fault = 1000 + e;
      else if (!m_.outs.empty())
         r.fault = (int32_t)m_.outs.back().second;
      memcpy(r.regs, s.regs, 32);
      r.eflags = s.eflags;
      // The stack lies in the same window, so the hash also covers pushed values and the return
      // address of a CALL.
      Cpu_ReadPhys(cpu, DIFF_DATA_BASE, data.data(), DIFF_DATA_SIZE);
      r.memhash = DiffHash(data.data());
      return r;
   }

private:
   static constexpr uint64_t kCode = 0x00CF9A000000FFFFull;
   static constexpr uint64_t kData = 0x00CF92000000FFFFull;
   CpuTestMachine m_;
};

std::string
Hex(const DiffCase &c)
{
   std::string s;
   char buf[8];
   for (uint32_t k = 0; k < c.len; k++) {
      snprintf(buf, sizeof buf, "%02x ", c.code[k]);
      s += buf;
   }
   return s;
}

std::string
Regs(const uint32_t *r, uint32_t fl)
{
   char buf[200];
   snprintf(buf, sizeof buf,
            "eax=%08x ecx=%08x edx=%08x ebx=%08x esp=%08x ebp=%08x esi=%08x edi=%08x fl=%03x", r[0],
            r[1], r[2], r[3], r[4], r[5], r[6], r[7], fl & 0xFFF);
   return buf;
}

// A positive CPU_DIFF_CASES wins over everything else. atoi gives 0 for text that is not a number,
// so such a value, like a negative one, falls back to the defaults.
int
CasesPerForm()
{
   const char *e = getenv("CPU_DIFF_CASES");
   int n = e ? atoi(e) : 0;
   if (n > 0)
      return n;
   // Each case is a block of its own there, translated anew: a quarter of the cases
   // keeps the run short and still covers every form.
   const char *path = getenv("OSTREL_CPU_PATH");
   return path && strcmp(path, "translated") == 0 ? 100 : 400;
}

TEST(CpuDiff, InstructionFormsAgreeWithHost)
{
   // A missing helper skips the test instead of failing it.
   if (access(CPU_HOST_EXEC, X_OK) != 0)
      GTEST_SKIP() << "32-bit host helper not built";
   Host host;
   ASSERT_TRUE(host.Start());
   Ours ours;
   Gen g(12345);
   const int per = CasesPerForm();
   int failures = 0;
   for (const Form &f : kForms) {
      for (int done = 0; done < per;) {
         // Large runs are split to limit the memory and the size of one exchange: 5000 cases go as
         // 2000, 2000 and 1000.
         int batch = per - done > 2000 ? 2000 : per - done;
         std::vector<Built> built;
         std::vector<DiffCase> cases;
         for (int k = 0; k < batch; k++) {
            built.push_back(Build(f, g));
            cases.push_back(built.back().c);
         }
         std::vector<DiffResult> want;
         ASSERT_TRUE(host.Run(cases, &want)) << "host helper failed";
         for (int k = 0; k < batch; k++) {
            DiffResult got = ours.Run(cases[k]);
            const DiffResult &w = want[k];
            uint32_t mask = DefinedFlags(f, built[k]);
            bool ok;
            // After an exception only the vector is compared, since our handler has overwritten AL
            // and the exception frame has changed the stack by then.
            if (w.fault >= 0)
               ok = got.fault == w.fault;
            else
               ok = got.fault < 0 && !memcmp(got.regs, w.regs, 32) &&
                    ((got.eflags ^ w.eflags) & mask) == 0 && got.memhash == w.memhash;
            // Every mismatch is counted but only the first 25 are printed in detail; the check at
            // the end reports the total.
            if (!ok && ++failures <= 25) {
               ADD_FAILURE() << f.name << ": " << Hex(cases[k])
                             << "\n  in:   " << Regs(cases[k].regs, cases[k].eflags)
                             << "\n  host: " << Regs(w.regs, w.eflags) << " fault=" << w.fault
                             << " mem=" << std::hex << w.memhash
                             << "\n  ours: " << Regs(got.regs, got.eflags) << " fault=" << std::dec
                             << got.fault << " mem=" << std::hex << got.memhash << " mask=" << mask;
            }
         }
         done += batch;
      }
   }
   EXPECT_EQ(failures, 0);
}

} // namespace

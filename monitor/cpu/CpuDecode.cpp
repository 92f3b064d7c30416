// The instruction table and the decoder: prefixes, ModRM/SIB, displacements and
// immediates are decoded once into a CpuInsn that carries its handler.
#include "monitor/cpu/CpuOps.h"

namespace {

// Flags are OR-ed together in one entry, and DecodeFrom tests them in a fixed order after ModRM,
// which is the order the bytes are consumed in. A new flag must still fit in 16 bits.
enum : uint16_t {
   D_M = 1,          // ModRM follows
   D_IB = 2,         // imm8, zero-extended
   D_IBS = 4,        // imm8, sign-extended to the operand size
   D_IV = 8,         // imm16/32 by operand size
   D_IW = 16,        // imm16
   D_MOFFS = 32,     // offset by address size
   D_FAR = 64,       // ptr16:16/32
   D_ENTER = 128,    // imm16, imm8
   D_J8 = 256,       // rel8
   D_JV = 512,       // rel16/32
   D_GRP = 1024,     // handler chosen by ModRM.reg from group `sub`
   D_ONE = 2048,     // implied count of 1
   D_MEMONLY = 4096, // register form is invalid
   D_REGONLY = 8192, // memory form is invalid
};

// When `flags` has D_GRP, `sub` is a row of `grp`. Otherwise it is copied to CpuInsn::sub as the
// handler's parameter: ALU row, register number, condition code, segment register, or 1 for a
// byte-wide string or port form.
struct OpEntry {
   CpuOpFn fn;
   uint16_t flags;
   uint8_t sub;
};

// `op` is indexed by the opcode byte, plus 0x100 for opcodes behind 0F. `grp` is indexed by group
// row and then by ModRM.reg.
struct OpTable {
   OpEntry op[512];
   OpEntry grp[18][8];
};

// These values are stored in OpEntry::sub and index the first dimension of OpTable::grp, so they
// must stay below its size of 18.
enum {
   G1_EB = 0,
   G1_EV,
   G1_EVB,
   G2_EB,
   G2_EV,
   G3_EB,
   G3_EV,
   G4,
   G5,
   G6,
   G7,
   G8,
   G9,
   GAE,
   G1_8F,
   G2_EBCL,
   G2_EVCL
};

// Every slot first gets OpUd and the assignments below overwrite the implemented ones, so an
// opcode or group member that is not listed still decodes to a callable handler.
constexpr OpTable
BuildTable()
{
   OpTable t{};
   for (int n = 0; n < 512; n++)
      t.op[n] = {OpUd, 0, 0};
   for (int g = 0; g < 18; g++)
      for (int r = 0; r < 8; r++)
         t.grp[g][r] = {OpUd, 0, 0};
   // ALU rows 00-3F.
   for (int a = 0; a < 8; a++) {
      // Each ALU row spans eight opcodes and uses the first six. For a = 5 the row starts at 0x28,
      // so 0x2B becomes OpAluGvEv with sub 5, which is SUB.
      int b = a << 3;
      t.op[b + 0] = {OpAluEbGb, D_M, (uint8_t)a};
      t.op[b + 1] = {OpAluEvGv, D_M, (uint8_t)a};
      t.op[b + 2] = {OpAluGbEb, D_M, (uint8_t)a};
      t.op[b + 3] = {OpAluGvEv, D_M, (uint8_t)a};
      t.op[b + 4] = {OpAluALIb, D_IB, (uint8_t)a};
      t.op[b + 5] = {OpAlueAXIv, D_IV, (uint8_t)a};
   }
   // The segment pushes and pops and the decimal adjusts fill columns 6 and 7 of the ALU rows.
   // 0x26, 0x2E, 0x36, 0x3E and 0x0F get no entry because DecodeFrom consumes them as prefixes or
   // as the two-byte escape before the lookup.
   t.op[0x06] = {OpPushSeg, 0, CPU_ES};
   t.op[0x07] = {OpPopSeg, 0, CPU_ES};
   t.op[0x0E] = {OpPushSeg, 0, CPU_CS};
   t.op[0x16] = {OpPushSeg, 0, CPU_SS};
   t.op[0x17] = {OpPopSeg, 0, CPU_SS};
   t.op[0x1E] = {OpPushSeg, 0, CPU_DS};
   t.op[0x1F] = {OpPopSeg, 0, CPU_DS};
   t.op[0x27] = {OpDaa, 0, 0};
   t.op[0x2F] = {OpDas, 0, 0};
   t.op[0x37] = {OpAaa, 0, 0};
   t.op[0x3F] = {OpAas, 0, 0};
   for (int r = 0; r < 8; r++) {
      t.op[0x40 + r] = {OpIncReg, 0, (uint8_t)r};
      t.op[0x48 + r] = {OpDecReg, 0, (uint8_t)r};
      t.op[0x50 + r] = {OpPushReg, 0, (uint8_t)r};
      t.op[0x58 + r] = {OpPopReg, 0, (uint8_t)r};
      // For r = 0 this is 0x90, the exchange of eAX with itself, which is the architectural NOP.
      t.op[0x90 + r] = {OpXchgReg, 0, (uint8_t)r};
      t.op[0xB0 + r] = {OpMovRegIb, D_IB, (uint8_t)r};
      t.op[0xB8 + r] = {OpMovRegIv, D_IV, (uint8_t)r};
      t.op[0x1C8 + r] = {OpBswap, 0, (uint8_t)r};
   }
   t.op[0x60] = {OpPusha, 0, 0};
   t.op[0x61] = {OpPopa, 0, 0};
   t.op[0x62] = {OpBound, D_M | D_MEMONLY, 0};
   t.op[0x63] = {OpArpl, D_M, 0};
   t.op[0x68] = {OpPushImm, D_IV, 0};
   t.op[0x69] = {OpImulGvEvIv, D_M | D_IV, 0};
   // Shares its handler with 0x68. Only the immediate differs, and DecodeFrom has already widened
   // it to the operand size.
   t.op[0x6A] = {OpPushImm, D_IBS, 0};
   t.op[0x6B] = {OpImulGvEvIv, D_M | D_IBS, 0};
   t.op[0x6C] = {OpIns, 0, 1};
   t.op[0x6D] = {OpIns, 0, 0};
   t.op[0x6E] = {OpOuts, 0, 1};
   t.op[0x6F] = {OpOuts, 0, 0};
   // The low four opcode bits are the condition code, so 0x75 and 0x185 both get OpJcc with sub 5
   // and differ only in displacement size.
   for (int cc = 0; cc < 16; cc++) {
      t.op[0x70 + cc] = {OpJcc, D_J8, (uint8_t)cc};
      t.op[0x180 + cc] = {OpJcc, D_JV, (uint8_t)cc};
      t.op[0x140 + cc] = {OpCmov, D_M, (uint8_t)cc};
      t.op[0x190 + cc] = {OpSetcc, D_M, (uint8_t)cc};
   }
   // The handler is null because D_GRP makes DecodeFrom replace it from `grp`. The immediate flag
   // sits on the opcode since all eight members take one.
   t.op[0x80] = {nullptr, D_M | D_GRP | D_IB, G1_EB};
   t.op[0x81] = {nullptr, D_M | D_GRP | D_IV, G1_EV};
   t.op[0x82] = {nullptr, D_M | D_GRP | D_IB, G1_EB};
   t.op[0x83] = {nullptr, D_M | D_GRP | D_IBS, G1_EVB};
   for (int a = 0; a < 8; a++) {
      t.grp[G1_EB][a] = {OpAluEbIb, 0, (uint8_t)a};
      t.grp[G1_EV][a] = {OpAluEvIv, 0, (uint8_t)a};
      // Same handlers as the G1_EV row. The sign-extended imm8 of 0x83 comes from the opcode's
      // flags, not from this row.
      t.grp[G1_EVB][a] = {OpAluEvIv, 0, (uint8_t)a};
      t.grp[G2_EB][a] = {OpShiftEbImm, 0, (uint8_t)a};
      t.grp[G2_EV][a] = {OpShiftEvImm, 0, (uint8_t)a};
      t.grp[G2_EBCL][a] = {OpShiftEbCL, 0, (uint8_t)a};
      t.grp[G2_EVCL][a] = {OpShiftEvCL, 0, (uint8_t)a};
   }
   t.op[0x84] = {OpTestEbGb, D_M, 0};
   t.op[0x85] = {OpTestEvGv, D_M, 0};
   t.op[0x86] = {OpXchgEbGb, D_M, 0};
   t.op[0x87] = {OpXchgEvGv, D_M, 0};
   t.op[0x88] = {OpMovEbGb, D_M, 0};
   t.op[0x89] = {OpMovEvGv, D_M, 0};
   t.op[0x8A] = {OpMovGbEb, D_M, 0};
   t.op[0x8B] = {OpMovGvEv, D_M, 0};
   t.op[0x8C] = {OpMovEwSw, D_M, 0};
   t.op[0x8D] = {OpLea, D_M | D_MEMONLY, 0};
   t.op[0x8E] = {OpMovSwEw, D_M, 0};
   t.op[0x8F] = {nullptr, D_M | D_GRP, G1_8F};
   // Only reg 0 is defined for 0x8F; the other seven members keep OpUd.
   t.grp[G1_8F][0] = {OpPopEv, 0, 0};
   t.op[0x98] = {OpCbw, 0, 0};
   t.op[0x99] = {OpCwd, 0, 0};
   t.op[0x9A] = {OpCallFar, D_FAR, 0};
   t.op[0x9B] = {OpWait, 0, 0};
   t.op[0x9C] = {OpPushf, 0, 0};
   t.op[0x9D] = {OpPopf, 0, 0};
   t.op[0x9E] = {OpSahf, 0, 0};
   t.op[0x9F] = {OpLahf, 0, 0};
   t.op[0xA0] = {OpMovALOb, D_MOFFS, 0};
   t.op[0xA1] = {OpMoveAXOv, D_MOFFS, 0};
   t.op[0xA2] = {OpMovObAL, D_MOFFS, 0};
   t.op[0xA3] = {OpMovOveAX, D_MOFFS, 0};
   t.op[0xA4] = {OpMovs, 0, 1};
   t.op[0xA5] = {OpMovs, 0, 0};
   t.op[0xA6] = {OpCmps, 0, 1};
   t.op[0xA7] = {OpCmps, 0, 0};
   t.op[0xA8] = {OpTestALIb, D_IB, 0};
   t.op[0xA9] = {OpTesteAXIv, D_IV, 0};
   t.op[0xAA] = {OpStos, 0, 1};
   t.op[0xAB] = {OpStos, 0, 0};
   t.op[0xAC] = {OpLods, 0, 1};
   t.op[0xAD] = {OpLods, 0, 0};
   t.op[0xAE] = {OpScas, 0, 1};
   t.op[0xAF] = {OpScas, 0, 0};
   t.op[0xC0] = {nullptr, D_M | D_GRP | D_IB, G2_EB};
   t.op[0xC1] = {nullptr, D_M | D_GRP | D_IB, G2_EV};
   t.op[0xC2] = {OpRetNear, D_IW, 0};
   t.op[0xC3] = {OpRetNear, 0, 0};
   // `sub` names the segment register that is loaded along with the general register.
   t.op[0xC4] = {OpLoadFarPtr, D_M | D_MEMONLY, CPU_ES};
   t.op[0xC5] = {OpLoadFarPtr, D_M | D_MEMONLY, CPU_DS};
   t.op[0xC6] = {OpMovEbIb, D_M | D_IB, 0};
   t.op[0xC7] = {OpMovEvIv, D_M | D_IV, 0};
   t.op[0xC8] = {OpEnter, D_ENTER, 0};
   t.op[0xC9] = {OpLeave, 0, 0};
   t.op[0xCA] = {OpRetFar, D_IW, 0};
   t.op[0xCB] = {OpRetFar, 0, 0};
   t.op[0xCC] = {OpInt3, 0, 0};
   t.op[0xCD] = {OpIntIb, D_IB, 0};
   t.op[0xCE] = {OpInto, 0, 0};
   t.op[0xCF] = {OpIret, 0, 0};
   // D_ONE puts a count of 1 in `imm` without reading a byte, so the shift-by-immediate handlers
   // also serve 0xD0 and 0xD1.
   t.op[0xD0] = {nullptr, D_M | D_GRP | D_ONE, G2_EB};
   t.op[0xD1] = {nullptr, D_M | D_GRP | D_ONE, G2_EV};
   t.op[0xD2] = {nullptr, D_M | D_GRP, G2_EBCL};
   t.op[0xD3] = {nullptr, D_M | D_GRP, G2_EVCL};
   t.op[0xD4] = {OpAam, D_IB, 0};
   t.op[0xD5] = {OpAad, D_IB, 0};
   t.op[0xD6] = {OpSalc, 0, 0};
   t.op[0xD7] = {OpXlat, 0, 0};
   // All eight escapes carry the same sub, so CpuInsn::op is what still tells them apart.
   for (int n = 0xD8; n <= 0xDF; n++)
      t.op[n] = {OpFpu, D_M, 0};
   t.op[0xE0] = {OpLoopne, D_J8, 0};
   t.op[0xE1] = {OpLoope, D_J8, 0};
   t.op[0xE2] = {OpLoop, D_J8, 0};
   t.op[0xE3] = {OpJcxz, D_J8, 0};
   t.op[0xE4] = {OpInImm, D_IB, 1};
   t.op[0xE5] = {OpInImm, D_IB, 0};
   t.op[0xE6] = {OpOutImm, D_IB, 1};
   t.op[0xE7] = {OpOutImm, D_IB, 0};
   t.op[0xE8] = {OpCallRel, D_JV, 0};
   t.op[0xE9] = {OpJmpRel, D_JV, 0};
   t.op[0xEA] = {OpJmpFar, D_FAR, 0};
   t.op[0xEB] = {OpJmpRel, D_J8, 0};
   t.op[0xEC] = {OpInDX, 0, 1};
   t.op[0xED] = {OpInDX, 0, 0};
   t.op[0xEE] = {OpOutDX, 0, 1};
   t.op[0xEF] = {OpOutDX, 0, 0};
   t.op[0xF1] = {OpIcebp, 0, 0};
   t.op[0xF4] = {OpHlt, 0, 0};
   t.op[0xF5] = {OpCmc, 0, 0};
   t.op[0xF6] = {nullptr, D_M | D_GRP, G3_EB};
   t.op[0xF7] = {nullptr, D_M | D_GRP, G3_EV};
   // TEST is the only member of this group with an immediate, so the flag belongs to the group
   // entry. On 0xF6 itself it would make NOT or MUL swallow a byte of the next instruction. Reg 1
   // is an alias of reg 0.
   t.grp[G3_EB][0] = t.grp[G3_EB][1] = {OpTestEbIb, D_IB, 0};
   t.grp[G3_EV][0] = t.grp[G3_EV][1] = {OpTestEvIv, D_IV, 0};
   t.grp[G3_EB][2] = {OpNotEb, 0, 0};
   t.grp[G3_EV][2] = {OpNotEv, 0, 0};
   t.grp[G3_EB][3] = {OpNegEb, 0, 0};
   t.grp[G3_EV][3] = {OpNegEv, 0, 0};
   t.grp[G3_EB][4] = {OpMulEb, 0, 0};
   t.grp[G3_EV][4] = {OpMulEv, 0, 0};
   t.grp[G3_EB][5] = {OpImulEb, 0, 0};
   t.grp[G3_EV][5] = {OpImulEv, 0, 0};
   t.grp[G3_EB][6] = {OpDivEb, 0, 0};
   t.grp[G3_EV][6] = {OpDivEv, 0, 0};
   t.grp[G3_EB][7] = {OpIdivEb, 0, 0};
   t.grp[G3_EV][7] = {OpIdivEv, 0, 0};
   t.op[0xF8] = {OpClc, 0, 0};
   t.op[0xF9] = {OpStc, 0, 0};
   t.op[0xFA] = {OpCli, 0, 0};
   t.op[0xFB] = {OpSti, 0, 0};
   t.op[0xFC] = {OpCld, 0, 0};
   t.op[0xFD] = {OpStd, 0, 0};
   t.op[0xFE] = {nullptr, D_M | D_GRP, G4};
   t.grp[G4][0] = {OpIncEb, 0, 0};
   t.grp[G4][1] = {OpDecEb, 0, 0};
   t.op[0xFF] = {nullptr, D_M | D_GRP, G5};
   t.grp[G5][0] = {OpIncEv, 0, 0};
   t.grp[G5][1] = {OpDecEv, 0, 0};
   t.grp[G5][2] = {OpCallEv, 0, 0};
   // A far pointer can only come from memory. The flag is merged in before the mod check in
   // DecodeFrom, so the register form turns into OpUd while reg 2 and reg 4 still accept
   // registers.
   t.grp[G5][3] = {OpCallEp, D_MEMONLY, 0};
   t.grp[G5][4] = {OpJmpEv, 0, 0};
   t.grp[G5][5] = {OpJmpEp, D_MEMONLY, 0};
   t.grp[G5][6] = {OpPushEv, 0, 0};
   // Two-byte opcodes (0x100 + second byte).
   t.op[0x100] = {nullptr, D_M | D_GRP, G6};
   t.grp[G6][0] = {OpSldt, 0, 0};
   t.grp[G6][1] = {OpStr, 0, 0};
   t.grp[G6][2] = {OpLldt, 0, 0};
   t.grp[G6][3] = {OpLtr, 0, 0};
   t.grp[G6][4] = {OpVerr, 0, 0};
   t.grp[G6][5] = {OpVerw, 0, 0};
   t.op[0x101] = {nullptr, D_M | D_GRP, G7};
   t.grp[G7][0] = {OpSgdt, D_MEMONLY, 0};
   t.grp[G7][1] = {OpSidt, D_MEMONLY, 0};
   t.grp[G7][2] = {OpLgdt, D_MEMONLY, 0};
   t.grp[G7][3] = {OpLidt, D_MEMONLY, 0};
   t.grp[G7][4] = {OpSmsw, 0, 0};
   t.grp[G7][6] = {OpLmsw, 0, 0};
   t.grp[G7][7] = {OpInvlpg, D_MEMONLY, 0};
   t.op[0x102] = {OpLar, D_M, 0};
   t.op[0x103] = {OpLsl, D_M, 0};
   t.op[0x106] = {OpClts, 0, 0};
   t.op[0x108] = {OpInvd, 0, 0};
   t.op[0x109] = {OpInvd, 0, 0};
   t.op[0x10B] = {OpUd, 0, 0};
   /* 0F 18 to 0F 1F are hint NOPs with a ModR/M operand on this class of
   * processor; today's compilers put 0F 1E (ENDBR32 behind F3) at every
   * function entry. */
   for (int op = 0x118; op <= 0x11F; op++)
      t.op[op] = {OpNop, D_M, 0};
   t.op[0x120] = {OpMovRdCr, D_M, 0};
   t.op[0x121] = {OpMovRdDr, D_M, 0};
   t.op[0x122] = {OpMovCrRd, D_M, 0};
   t.op[0x123] = {OpMovDrRd, D_M, 0};
   t.op[0x130] = {OpWrmsr, 0, 0};
   t.op[0x131] = {OpRdtsc, 0, 0};
   t.op[0x132] = {OpRdmsr, 0, 0};
   t.op[0x133] = {OpRdpmc, 0, 0};
   t.op[0x134] = {OpSysenter, 0, 0};
   t.op[0x135] = {OpSysexit, 0, 0};
   t.op[0x1A0] = {OpPushSeg, 0, CPU_FS};
   t.op[0x1A1] = {OpPopSeg, 0, CPU_FS};
   t.op[0x1A2] = {OpCpuid, 0, 0};
   // For the bit instructions `sub` selects the operation: 0 BT, 1 BTS, 2 BTR, 3 BTC. Group 8 uses
   // the same numbers for reg 4 to 7.
   t.op[0x1A3] = {OpBtEvGv, D_M, 0};
   t.op[0x1A4] = {OpShldIb, D_M | D_IB, 0};
   t.op[0x1A5] = {OpShldCL, D_M, 0};
   t.op[0x1A8] = {OpPushSeg, 0, CPU_GS};
   t.op[0x1A9] = {OpPopSeg, 0, CPU_GS};
   t.op[0x1AB] = {OpBtEvGv, D_M, 1};
   t.op[0x1AC] = {OpShrdIb, D_M | D_IB, 0};
   t.op[0x1AD] = {OpShrdCL, D_M, 0};
   t.op[0x1AE] = {nullptr, D_M | D_GRP, GAE};
   t.grp[GAE][0] = {OpFxsave, D_MEMONLY, 0};
   t.grp[GAE][1] = {OpFxrstor, D_MEMONLY, 0};
   t.op[0x1AF] = {OpImulGvEv, D_M, 0};
   t.op[0x1B0] = {OpCmpxchgEbGb, D_M, 0};
   t.op[0x1B1] = {OpCmpxchgEvGv, D_M, 0};
   t.op[0x1B2] = {OpLoadFarPtr, D_M | D_MEMONLY, CPU_SS};
   t.op[0x1B3] = {OpBtEvGv, D_M, 2};
   t.op[0x1B4] = {OpLoadFarPtr, D_M | D_MEMONLY, CPU_FS};
   t.op[0x1B5] = {OpLoadFarPtr, D_M | D_MEMONLY, CPU_GS};
   t.op[0x1B6] = {OpMovzxGvEb, D_M, 0};
   t.op[0x1B7] = {OpMovzxGvEw, D_M, 0};
   t.op[0x1BA] = {nullptr, D_M | D_GRP | D_IB, G8};
   t.grp[G8][4] = {OpBtEvIb, 0, 0};
   t.grp[G8][5] = {OpBtEvIb, 0, 1};
   t.grp[G8][6] = {OpBtEvIb, 0, 2};
   t.grp[G8][7] = {OpBtEvIb, 0, 3};
   t.op[0x1BB] = {OpBtEvGv, D_M, 3};
   t.op[0x1BC] = {OpBsf, D_M, 0};
   t.op[0x1BD] = {OpBsr, D_M, 0};
   t.op[0x1BE] = {OpMovsxGvEb, D_M, 0};
   t.op[0x1BF] = {OpMovsxGvEw, D_M, 0};
   t.op[0x1C0] = {OpXaddEbGb, D_M, 0};
   t.op[0x1C1] = {OpXaddEvGv, D_M, 0};
   t.op[0x1C7] = {nullptr, D_M | D_GRP, G9};
   t.grp[G9][1] = {OpCmpxchg8b, D_MEMONLY, 0};
   return t;
}

// Built at compile time, so the table is ready before any static initialiser could decode an
// instruction.
constexpr OpTable kOps = BuildTable();

// Byte source over the current page, falling back to single-byte fetches that translate
// (and may fault) when the instruction runs past it, or with `in_page` to zero bytes
// that are never read, so that decoding for the translator never faults.
struct Fetch {
   Cpu *c;
   const uint8_t *p;
   // Number of bytes readable through `p`. It is 0 when `p` is null, which keeps FetchByte from
   // dereferencing it.
   uint32_t avail;
   // Bytes consumed so far, prefixes included; it ends up as the instruction length. The guest's
   // eip is not moved while fetching.
   uint32_t pos;
   // Set once a byte comes from anywhere but `p`, and never cleared again. DecodeFrom returns its
   // inverse.
   bool crossed;
   bool in_page;
};

uint8_t
FetchByte(Fetch *f)
{
   Cpu *c = f->c;
   // An x86 instruction is at most 15 bytes long, so position 14 is the last one accepted. This
   // also bounds the prefix loop in DecodeFrom.
   if (f->pos >= 15)
      CpuGP0(c);
   uint32_t off = c->eip + f->pos;
   // In 16-bit code the offset wraps within 64 KB: eip 0xFFFE with pos 3 gives 0x10001, which
   // becomes 1.
   if (!c->code32)
      off &= 0xFFFF;
   // The limit is the last valid offset, hence `>`. It is checked for each byte, also for those
   // already at hand in the host page.
   if (off > c->seg[CPU_CS].limit)
      CpuGP0(c);
   uint8_t b;
   if (f->pos < f->avail) {
      b = f->p[f->pos];
   } else {
      // Set for the substituted zero byte too, so an instruction built from such bytes is reported
      // as crossed.
      f->crossed = true;
      b = f->in_page ? 0 : (uint8_t)CpuLinRead(c, c->seg[CPU_CS].base + off, 1, c->user);
   }
   f->pos++;
   return b;
}

// Assembles a little-endian value byte by byte, so each byte gets its own length, limit and page
// check. The bytes 34 12 give 0x1234.
uint32_t
FetchN(Fetch *f, int n)
{
   uint32_t v = 0;
   for (int k = 0; k < n; k++)
      v |= (uint32_t)FetchByte(f) << (8 * k);
   return v;
}

// Reads ModRM, then SIB, then the displacement, in the order they are encoded. In `base` and
// `index`, 0xFF means no register. The register form returns early and leaves `seg` as DecodeFrom
// set it.
void
DecodeModrm(Fetch *f, CpuInsn *i)
{
   uint8_t m = FetchByte(f);
   i->modrm = m;
   i->mod = m >> 6;
   i->reg = (m >> 3) & 7;
   i->rm = m & 7;
   i->base = i->index = 0xFF;
   i->scale = 0;
   i->disp = 0;
   if (i->mod == 3)
      return;
   uint8_t defseg = CPU_DS;
   if (i->asz == 2) {
      // 16-bit addressing has fixed register pairs: rm 0 is BX+SI and rm 3 is BP+DI, while rm 4 to
      // 7 use a single register.
      static const uint8_t kBase[8] = {CPU_EBX, CPU_EBX, CPU_EBP, CPU_EBP,
                                       0xFF,    0xFF,    CPU_EBP, CPU_EBX};
      static const uint8_t kIndex[8] = {CPU_ESI, CPU_EDI, CPU_ESI, CPU_EDI,
                                        CPU_ESI, CPU_EDI, 0xFF,    0xFF};
      i->base = kBase[i->rm];
      i->index = kIndex[i->rm];
      // Moves a lone SI or DI from `index` to `base`, so that `index` is set only when there are
      // two registers.
      if (i->rm == 4 || i->rm == 5) {
         i->base = i->index;
         i->index = 0xFF;
      }
      // mod 0 with rm 6 would be plain [BP], but the encoding means a bare 16-bit address.
      // Clearing `base` also keeps the default segment at DS.
      if (i->mod == 0 && i->rm == 6) {
         i->base = 0xFF;
         i->disp = FetchN(f, 2);
      } else if (i->mod == 1) {
         // Sign-extended to the full 32 bits: 0xF0 becomes 0xFFFFFFF0, or -16.
         i->disp = (uint32_t)(int32_t)(int8_t)FetchByte(f);
      } else if (i->mod == 2) {
         i->disp = FetchN(f, 2);
      }
      if (i->base == CPU_EBP)
         defseg = CPU_SS;
   } else {
      uint8_t rm = i->rm;
      if (rm == 4) {
         uint8_t sib = FetchByte(f);
         i->scale = sib >> 6;
         uint8_t idx = (sib >> 3) & 7;
         // Index 4 would be ESP, which cannot be an index; the encoding means no index.
         i->index = idx == 4 ? 0xFF : idx;
         uint8_t base = sib & 7;
         // Base 5 with mod 0 replaces EBP by a 32-bit displacement. It is read here, and the mod 1
         // and mod 2 tests below do not match, so it is read once. SIB 0x25 has neither base nor
         // index and is an absolute address.
         if (base == 5 && i->mod == 0) {
            i->base = 0xFF;
            i->disp = FetchN(f, 4);
         } else {
            i->base = base;
         }
      } else if (rm == 5 && i->mod == 0) {
         i->base = 0xFF;
         i->disp = FetchN(f, 4);
      } else {
         i->base = rm;
      }
      if (i->mod == 1)
         i->disp = (uint32_t)(int32_t)(int8_t)FetchByte(f);
      else if (i->mod == 2)
         i->disp = FetchN(f, 4);
      // Only the base register picks the stack segment; EBP used as an index keeps DS. ESP can get
      // here only through a SIB byte.
      if (i->base == CPU_EBP || i->base == CPU_ESP)
         defseg = CPU_SS;
   }
   i->seg = i->segovr != 0xFF ? i->segovr : defseg;
}

// LOCK is accepted only on read-modify-write forms with a memory destination.
bool
LockAllowed(uint32_t op, const CpuInsn *i)
{
   // An opcode without ModRM has mod 0 from the memset in DecodeFrom, so it passes this test and
   // is refused further down.
   if (i->mod == 3)
      return false;
   // Columns 0 and 1 have the memory operand as destination. 0x01 passes, 0x03 fails because it
   // writes a register, and 0x39 fails because row 7 is CMP.
   if (op < 0x40)
      return (op & 7) < 2 && (op >> 3) != 7; // ADD..XOR Eb,Gb / Ev,Gv, not CMP
   switch (op) {
   case 0x80:
   case 0x81:
   case 0x82:
   case 0x83:
      return i->reg != 7;
   case 0x86:
   case 0x87:
      return true;
   case 0xF6:
   case 0xF7:
      // NOT and NEG; the other members of the group do not write their memory operand.
      return i->reg == 2 || i->reg == 3;
   case 0xFE:
   case 0xFF:
      return i->reg < 2;
   // BTS, BTR, BTC, CMPXCHG and XADD. BT (0x1A3) is left out because it only reads.
   case 0x1AB:
   case 0x1B3:
   case 0x1BB:
   case 0x1B0:
   case 0x1B1:
   case 0x1C0:
   case 0x1C1:
      return true;
   case 0x1BA:
      // Reg 4 is BT, which does not write; 5 to 7 are BTS, BTR and BTC.
      return i->reg >= 5;
   case 0x1C7:
      return i->reg == 1;
   default:
      return false;
   }
}

} // namespace

namespace {

// Decodes from the bytes of `f` into `i`; false when it ran past them.
bool
DecodeFrom(Cpu *c, CpuInsn *i, Fetch &f)
{
   // Clearing everything matters beyond tidiness: mod 0, lock 0 and rep 0 are what later steps see
   // for an instruction that lacks those parts.
   memset(i, 0, sizeof *i);
   i->osz = c->code32 ? 4 : 2;
   i->asz = c->code32 ? 4 : 2;
   i->segovr = 0xFF;
   i->seg = CPU_DS;
   uint32_t op;
   // Prefixes may come in any order and repeat. `continue` fetches the next byte, and the last
   // segment override or repeat prefix wins.
   for (;;) {
      uint8_t b = FetchByte(&f);
      switch (b) {
      case 0x26:
         i->segovr = CPU_ES;
         continue;
      case 0x2E:
         i->segovr = CPU_CS;
         continue;
      case 0x36:
         i->segovr = CPU_SS;
         continue;
      case 0x3E:
         i->segovr = CPU_DS;
         continue;
      case 0x64:
         i->segovr = CPU_FS;
         continue;
      case 0x65:
         i->segovr = CPU_GS;
         continue;
      case 0x66:
         // Assigned rather than toggled, so a repeated 0x66 has the same effect as a single one.
         // 0x67 works the same way.
         i->osz = c->code32 ? 2 : 4;
         continue;
      case 0x67:
         i->asz = c->code32 ? 2 : 4;
         continue;
      case 0xF0:
         i->lock = 1;
         continue;
      case 0xF2:
      case 0xF3:
         i->rep = b;
         continue;
      default:
         break;
      }
      op = b;
      break;
   }
   // Covers instructions without ModRM, such as string and moffs forms. DecodeModrm sets `seg`
   // again for memory operands, where the default may be SS.
   if (i->segovr != 0xFF)
      i->seg = i->segovr;
   // 0F AF becomes 0x1AF, the index into the second half of the table.
   if (op == 0x0F)
      op = 0x100 | FetchByte(&f);
   // The cast drops the 0x100 bit, so 0xAF and 0F AF leave the same `op`. The full value stays in
   // the local for LockAllowed.
   i->op = (uint8_t)op;
   const OpEntry *e = &kOps.op[op];
   uint16_t flags = e->flags;
   i->fn = e->fn;
   i->sub = e->sub;
   if (flags & D_M) {
      DecodeModrm(&f, i);
      if (flags & D_GRP) {
         const OpEntry *g = &kOps.grp[e->sub][i->reg];
         i->fn = g->fn;
         i->sub = g->sub;
         // Merged before the tests below, so a group member can add its own immediate or operand
         // restriction.
         flags |= g->flags;
      }
      // Only the handler changes; the immediates are still consumed, so `len` covers the whole
      // instruction.
      if ((flags & D_MEMONLY) && i->mod == 3)
         i->fn = OpUd;
   }
   if (flags & D_IB)
      i->imm = FetchByte(&f);
   if (flags & D_IBS)
      i->imm = (uint32_t)(int32_t)(int8_t)FetchByte(&f);
   if (flags & D_IV)
      i->imm = FetchN(&f, i->osz);
   if (flags & D_IW)
      i->imm = FetchN(&f, 2);
   // The width follows the address size, not the operand size, and the value goes to `disp` like
   // any other memory offset.
   if (flags & D_MOFFS)
      i->disp = FetchN(&f, i->asz);
   if (flags & D_FAR) {
      // The offset is stored before the selector, so these two reads cannot be swapped.
      i->imm = FetchN(&f, i->osz);
      i->imm2 = FetchN(&f, 2);
   }
   if (flags & D_ENTER) {
      i->imm = FetchN(&f, 2);
      i->imm2 = FetchByte(&f);
   }
   if (flags & D_J8)
      i->imm = (uint32_t)(int32_t)(int8_t)FetchByte(&f);
   if (flags & D_JV) {
      i->imm = FetchN(&f, i->osz);
      // A rel16 is sign-extended so that `imm` holds a signed 32-bit distance for either size:
      // 0xFFFE becomes 0xFFFFFFFE, or -2.
      if (i->osz == 2)
         i->imm = (uint32_t)(int32_t)(int16_t)i->imm;
   }
   if (flags & D_ONE)
      i->imm = 1;
   // Comes before the specialisation, which compares `fn` with the generic handlers. A refused
   // LOCK leaves OpUd there, and nothing below matches it.
   if (i->lock && !LockAllowed(op, i))
      i->fn = OpUd;
   // Common 32-bit register forms get their specialised handlers.
   else if (i->mod == 3 && i->osz == 4) {
      // `sub` is the ALU or shift operation, 0 to 7, and picks the entry of the specialised table.
      // This works for group opcodes as well because `sub` was taken from the group entry.
      if (i->fn == OpAluEvGv)
         i->fn = kCpuAluEvGvReg32[i->sub];
      else if (i->fn == OpAluGvEv)
         i->fn = kCpuAluGvEvReg32[i->sub];
      else if (i->fn == OpAluEvIv)
         i->fn = kCpuAluEvIvReg32[i->sub];
      else if (i->fn == OpShiftEvImm)
         i->fn = kCpuShiftReg32Imm[i->sub];
      else if (i->fn == OpMovEvGv)
         i->fn = OpMovEvGvReg32;
      else if (i->fn == OpMovGvEv)
         i->fn = OpMovGvEvReg32;
   } else if (i->mod != 3 && i->osz == 4 && i->asz == 4) {
      // These handlers need a 32-bit address as well as a 32-bit operand, hence the extra `asz`
      // test on this branch.
      if (i->fn == OpMovEvGv)
         i->fn = OpMovEvGvMem32;
      else if (i->fn == OpMovGvEv)
         i->fn = OpMovGvEvMem32;
   }
   // These one-byte forms have no ModRM and so mod 0, which means the register branch above never
   // sees them.
   if (i->osz == 4 && !i->lock) {
      if (i->fn == OpIncReg)
         i->fn = OpIncReg32;
      else if (i->fn == OpDecReg)
         i->fn = OpDecReg32;
      else if (i->fn == OpPushReg)
         i->fn = OpPushReg32;
      else if (i->fn == OpPopReg)
         i->fn = OpPopReg32;
   }
   // Replaces the shared handler by one per condition: 0x74 and 0x184 both take entry 4.
   if (i->fn == OpJcc)
      i->fn = kCpuJcc[i->sub & 15];
   // Cuts the sign-extended imm8 back to a 16-bit operand: 0xFF was widened to 0xFFFFFFFF and
   // becomes 0xFFFF, the same as an imm16 would give.
   if (flags & D_IBS && i->osz == 2)
      i->imm &= 0xFFFF;
   i->len = (uint8_t)f.pos;
   return !f.crossed;
}

// Returns true only if every byte came from the one host page. On false with `in_page` set, `i`
// may be built from substituted zeros and must not be executed.
bool
Decode(Cpu *c, CpuInsn *i, bool in_page)
{
   uint32_t lin = c->seg[CPU_CS].base + c->eip;
   uint32_t phys;
   uint8_t *host = CpuCodePtr(c, lin, &phys);
   // Only the bytes up to the end of the 4 KB page are available: lin 0x1FFD leaves 0x1000 - 0xFFD
   // = 3. Without a host pointer `crossed` starts out true, so the result is false whatever is
   // decoded.
   Fetch f{c, host, host ? 0x1000 - (lin & 0xFFF) : 0, 0, host == nullptr, in_page};
   if (!DecodeFrom(c, i, f))
      return false;
   // Reached only when no byte lay outside the page, so `phys` was obtained with a valid host
   // pointer and one mark covers the whole instruction.
   CpuMarkCode(c, phys);
   return true;
}

} // namespace

// Bytes beyond the page are really read from the guest, so `i` is complete even when this returns
// false.
bool
CpuDecode(Cpu *c, CpuInsn *i)
{
   return Decode(c, i, false);
}

bool
CpuDecodeInPage(Cpu *c, CpuInsn *i)
{
   return Decode(c, i, true);
}

// Decodes from the caller's buffer instead of guest memory, so no page is marked as code. The code
// size, eip and CS limit of `c` still apply. The buffer must hold all 15 bytes, which matches the
// length limit in FetchByte.
bool
CpuDecodeBytes(Cpu *c, CpuInsn *i, const uint8_t bytes[15])
{
   Fetch f{c, bytes, 15, 0, false, true};
   return DecodeFrom(c, i, f);
}

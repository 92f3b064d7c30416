// Boot images for the processor tests, assembled with the GNU assembler at test time.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

// Turns assembly source into a flat binary and a symbol table by running the GNU tools in a
// temporary directory, which is removed afterwards. Callers test `error` before using the rest;
// bytes are laid out from the link origin, while symbols hold absolute linked addresses.
struct CpuImage {
   std::vector<uint8_t> bytes;
   std::map<std::string, uint32_t> symbols;
   std::string error; // empty on success
};

inline bool
CpuImageToolsPresent()
{
   return system("command -v as >/dev/null 2>&1 && command -v ld >/dev/null 2>&1 && "
                 "command -v objcopy >/dev/null 2>&1 && command -v nm >/dev/null 2>&1") == 0;
}

// Assembles `source` (AT&T syntax, 32-bit object) linked at `origin`.
inline CpuImage
CpuAssemble(const std::string &source, uint32_t origin)
{
   CpuImage img;
   char dir[] = "/tmp/cpuimgXXXXXX";
   if (!mkdtemp(dir)) {
      img.error = "mkdtemp";
      return img;
   }
   std::string d = dir;
   {
      // The temporary stream is closed at the end of this statement, so the source is on disk
      // before the assembler reads it.
      std::ofstream(d + "/t.S") << source;
   }
   char org[32];
   snprintf(org, sizeof org, "0x%x", origin);
   std::string cmd =
      "cd " + d + " && as --32 -o t.o t.S 2>err.txt && ld -m elf_i386 -N -e _start -Ttext=" + org +
      " -o t.elf t.o 2>>err.txt && objcopy -O binary t.elf t.bin 2>>err.txt && nm t.elf > t.sym";
   if (system(cmd.c_str()) != 0) {
      std::ifstream e(d + "/err.txt");
      img.error = std::string(std::istreambuf_iterator<char>(e), {});
      // The error output of nm does not go to err.txt, so a failure there can leave it empty; the
      // fallback keeps `error` from looking like success.
      if (img.error.empty())
         img.error = "assembler failed";
   } else {
      std::ifstream b(d + "/t.bin", std::ios::binary);
      img.bytes.assign(std::istreambuf_iterator<char>(b), {});
      std::ifstream s(d + "/t.sym");
      std::string line;
      while (std::getline(s, line)) {
         std::istringstream ls(line);
         std::string addr, type, name;
         // Undefined symbols have no address column, so their lines yield only two fields and are
         // skipped.
         if (ls >> addr >> type >> name)
            img.symbols[name] = (uint32_t)strtoul(addr.c_str(), nullptr, 16);
      }
   }
   std::string rm = "rm -rf " + d;
   if (system(rm.c_str()) != 0) {
   }
   return img;
}

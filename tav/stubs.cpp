// Weak stand-ins for routines of the reading side that may not be built
// yet.  This unit is linked after tavcore, so a real definition always wins.
#include <cstdint>

#include "lzw.h"
#include "entry.h"
#include "modes.h"
#include "readar.h"
#include "msg.h"
#include "run.h"

namespace {
void NotBuilt(const char* what)
{
    lst_append("%s: %s is not built in this version", run.progname.c_str(), what);
    lst_emit();
    report_msg(34, what);
}
}  // namespace

__attribute__((weak)) void inspect_archive() { NotBuilt("inspect_archive"); }
__attribute__((weak)) void table_of_contents() { NotBuilt("table_of_contents"); }
__attribute__((weak)) void extract_archive() { NotBuilt("extract_archive"); }
__attribute__((weak)) void diff_archive() { NotBuilt("diff_archive"); }
__attribute__((weak)) void header_info() { NotBuilt("header_info"); }
__attribute__((weak)) bool read_archive_header() { return false; }
__attribute__((weak)) bool tav_lzw_compress(int, int64_t, int, uint32_t, uint8_t** out, uint32_t* len, bool* overflow)
{
    *out = nullptr;
    *len = 0;
    *overflow = false;
    return false;
}
__attribute__((weak)) int tav_lzw_default_bits() { return 16; }

// Translation table (reading side's translate module).
__attribute__((weak)) bool trans_load_table(const char* path)
{
    report_msg(218, path);
    return false;
}
__attribute__((weak)) bool trans_add(const char*, const char*) { return false; }
__attribute__((weak)) void trans_enable() {}
__attribute__((weak)) void trans_dump() { NotBuilt("trans_dump"); }

// LZW coder (reading side's lzw module).
__attribute__((weak)) bool lzw_compress_fd(int, const char*, int, LzwPutFn, void*, LzwStats*, const char** reason)
{
    *reason = "not built";
    return false;
}

// Verbose line (reading side's listing module): the name alone.
__attribute__((weak)) void verbosity(const Entry* e)
{
    if (run.verbose > 0)
        report_msg(116, e->name);
}
__attribute__((weak)) char rd_mode_letter = 'c';

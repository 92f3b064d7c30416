// Run settings of one tav process: options, identity, streams, counters.
// Filled at start-up (options.cpp) and read by every mode.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

struct TavRun {
   // Program name and its variants.
   std::string progname = "tav";
   bool as_Ttav = false, as_stitav = false, as_sanetav = false, as_writecnt = false, as_Tav = false;

   // Modes: flags for create/estimate/inspect/toc/extract, counters for d, g, h.
   bool m_create = false, m_estimate = false, m_inspect = false, m_toc = false, m_extract = false;
   int m_diff = 0, m_hdrinfo = 0, m_help = 0;
   char mode = 0; // letter of the mode running now

   // Option flags and values.
   bool o_noautoscan = false; // -A
   int o_resettimes = 0;      // -a (twice: directories too)
   bool o_b_given = false;    // -b
   bool o_batch = false;      // -B
   bool o_asuser = false;     // -C
   bool o_dbuf = false;       // -D
   bool o_E = false;          // -E
   bool o_nochksum = false;   // -F
   bool o_catalog = false;    // -G
   bool o_j = false;          // -j
   bool o_l = false;          // -l
   std::string o_label;       // -L
   bool o_label_given = false;
   bool o_m = false; // -m
   std::string o_n;  // -n date
   bool o_n_given = false;
   int64_t n_time = 0;
   int o_N = 0; // -N code bits (0: LZW default)
   std::string o_N_text;
   std::string o_o; // -o owner
   bool o_o_given = false;
   int64_t o_uid = -1;
   bool o_O = false;                                      // -O
   bool o_p = false;                                      // -p
   bool P_A = false, P_E = true, P_F = false, P_P = true; // -P
   std::string o_P;
   bool Q_D = false, Q_H = false, Q_L = false, Q_R = false, Q_S = false, Q_T = false, Q_V = false;
   std::string o_Q;
   std::vector<std::string> o_r; // -r raw devices
   bool o_R = false;             // -R
   std::string o_s;              // -s
   std::string o_S;              // -S
   bool o_S_given = false;
   std::string o_T; // -T
   bool o_T_given = false;
   std::string o_u; // -u
   bool o_u_given = false;
   std::string o_U;              // -U
   int o_depth = -1;             // -U as a number, -1 none
   int verbose = 0;              // -v count
   bool o_V = false;             // -V
   bool o_w = false;             // -w (confirmation on)
   bool o_X = false;             // -X
   bool o_Z = false;             // -Z
   std::string o_I;              // last -I
   std::string o_b;              // -b text
   std::vector<std::string> o_f; // -f devices in order

   // Identity of the run.
   uint32_t ruid = 0, rgid = 0;
   uint32_t pid = 0;
   std::string login;
   int64_t fsize_limit = -1; // in 512-byte blocks, -1 unlimited
   time_t start = 0;
   std::string cmdline;
   char archive_id[13] = {};
   bool untrusted_env = false; // effective user differs from the real one

   // Archive device and sizes.
   std::string device; // archive device name (<= 1023 characters)
   bool dev_in_table = false;
   uint32_t bufsize = 0;       // bytes, a multiple of 2048
   uint32_t media_blocks = 0;  // 2048-byte blocks, 0 unknown
   int compress = -1;          // -1 none, 1 create, 3 estimate with -Z/-S, 4 extract, 5 compare
   uint32_t zthreshold = 2560; // -S size or default
   std::string tavtab_path = "/etc/tavtab";
   std::string catdir = "/var/spool/tav/";
   std::string catalog_file; // -G temporary file

   // File-name arguments.
   std::vector<std::string> names; // with -P F, in order
   bool names_from_stdin = false;

   // Streams.
   FILE *err = stderr;
   FILE *list = stdout;
   std::string query_dev = "/dev/tty", reply_dev = "/dev/tty";

   // Counters for the execution summary.
   long files_written = 0, files_written_reg = 0, files_written_other = 0;
   long files_read = 0, files_read_reg = 0, files_read_other = 0;
   long in_header = 0;
   int z_min = 0, z_max = 0;
   long z_maxsize = 0;
   int64_t z_sum_size = 0, z_sum_stored = 0;
   int z_overflows = 0;
   int differences = 0;
   int write_count = 0;      // as read by "writecnt"
   bool interrupted = false; // SIGINT seen (honoured between files)
};

extern TavRun run;

// What a routine that can stop the run returns.  TAV_END: the run must end
// now, with its message already reported; callers pass it up unchanged and
// the driver (archiver_main) ends the run, so a test can call the routine
// and look at the messages.
enum TavStatus { TAV_GO = 0, TAV_END = 1 };

// The orderly end of every run; never returns.
[[noreturn]] void finish();

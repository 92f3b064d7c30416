// Start-up sequence, option table, option checks, file-name arguments,
// device-name confirmation, help and information output, the execution
// summary and the orderly end with its exit status.
#include "options.h"
#include "namecache.h"

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "block.h"
#include "create.h"
#include "devtab.h"
#include "modes.h"
#include "msg.h"
#include "pattern.h"
#include "rdmsg.h"
#include "readopts.h"
#include "run.h"
#include "select.h"
#include "sys.h"
#include "translate.h"
#include "tty.h"
#include "volume.h"

// Turns the command line into the settings in run, carries out the chosen modes and ends the
// process. archiver_main calls setup_run, which prepares identity, log, signals and terminal, then
// scans the options, checks them and collects the file names. The steps communicate through the
// globals run, params and g_ropt, so their order matters: scan_options mostly records text,
// check_options interprets it once the device entry is known, and share_options copies the result
// for the reading side. A TAV_END from these steps leads to finish(), which derives the exit
// status from the message counts and does not return.
TavRun run;

namespace {

// Kept apart from the options because the usage line prints the two groups separately. get_options
// refuses to run if a letter occurs in both.
const char kModes[] = "cdeghitx";
// In getopt form: a colon after a letter means that it takes an argument.
const char kOptions[] = "#:Aab:BCDEf:FGI:jlL:mn:N:o:OpP:Q:RS:r:s:T:u:U:vVwXYZ";

std::string
OptionLetters()
{
   std::string s;
   for (const char *p = kOptions; *p; p++)
      if (*p != ':')
         s += *p;
   return s;
}

// The usage text is not a numbered message, so the error is counted by hand; without that the exit
// status would be 0.
TavStatus
UsageError()
{
   usage(0);
   msg_count_error();
   return TAV_END;
}

void
SetupIdentity(int argc, char **argv)
{
   // The name the program was started under selects special behaviour, so only the part after the
   // last slash counts: "/usr/bin/writecnt" sets as_writecnt.
   const char *slash = strrchr(argv[0], '/');
   run.progname = slash ? slash + 1 : argv[0];
   run.as_Ttav = run.progname == "Ttav";
   run.as_stitav = run.progname == "stitav";
   run.as_sanetav = run.progname == "sanetav";
   run.as_writecnt = run.progname == "writecnt";
   run.as_Tav = run.progname == "Tav";
   struct rlimit rl;
   // Kept in units of 512 bytes, with -1 for no limit.
   if (getrlimit(RLIMIT_FSIZE, &rl) == 0)
      run.fsize_limit = rl.rlim_cur == RLIM_INFINITY ? -1 : static_cast<int64_t>(rl.rlim_cur / 512);
   run.ruid = getuid();
   run.rgid = getgid();
   // Never act with borrowed rights: work as the real user and ignore the
   // archiver's environment settings.
   if (geteuid() != getuid() || getegid() != getgid()) {
      run.untrusted_env = true;
      // The group goes first: once the user id is given up, the process may no longer have the
      // right to change its group. Setting the saved ids as well keeps the old rights from being
      // taken back.
      if (setresgid(run.rgid, run.rgid, run.rgid) != 0 ||
          setresuid(run.ruid, run.ruid, run.ruid) != 0) {
         fprintf(stderr, "%s: cannot drop privileges\n", run.progname.c_str());
         exit(2);
      }
   }
   run.pid = static_cast<uint32_t>(getpid());
   run.login = login_name(run.ruid);
   run.cmdline.clear();
   for (int i = 0; i < argc; i++) {
      if (i)
         run.cmdline += ' ';
      // The recorded command line shows the short program name in place of the path in argv[0].
      run.cmdline += i == 0 ? run.progname : argv[i];
   }
   run.start = time(nullptr);
   // Options are not scanned yet at this point; check_options computes the id again, from zeros,
   // when -Q contains T.
   archive_id_from(run.Q_T ? 0 : static_cast<uint32_t>(run.start), run.pid, run.archive_id);
   const char *cat = tav_getenv("TAVCATDIR");
   if (cat)
      run.catdir = cat;
}

// Runs before getopt, so it only looks for an 'h' anywhere in the first argument to spot a help
// request. Setting TAVEXECLOG to an empty string also turns the log off, while leaving it unset
// selects the default path.
void
DecideExeclog(int argc, char **argv)
{
   const char *p = tav_getenv("TAVEXECLOG");
   std::string path = p ? p : "/var/log/tavexeclog";
   bool off = argc < 2 || run.as_Tav || run.as_writecnt || run.as_sanetav || path.empty() ||
              (argc >= 2 && strchr(argv[1], 'h'));
   msg_set_execlog(off ? nullptr : path.c_str());
}

int64_t
SizeArg(const std::string &s, int64_t div)
{
   return getsize(s.c_str(), div);
}

// Settles what the -L argument means. It is the label itself when -Q contains L, when it has a
// space, or when no such file exists. Otherwise the label comes from the first 63 bytes of that
// file with everything but printable ASCII removed, so "WEEK 1" and a newline become "WEEK 1".
void
LoadLabel()
{
   if (!run.o_label_given)
      return;
   const std::string &a = run.o_label;
   if (run.Q_L || a.find(' ') != std::string::npos)
      return;
   struct stat sb;
   if (stat(a.c_str(), &sb) != 0)
      return; // the argument itself is the label
   FILE *f = fopen(a.c_str(), "r");
   char buf[64] = {};
   size_t n = f ? fread(buf, 1, 63, f) : 0;
   if (!f || ferror(f)) {
      report_msg(231, a.c_str());
      // An unreadable label file costs the label, not the run.
      run.o_label.clear();
      if (f)
         fclose(f);
      return;
   }
   fclose(f);
   std::string label;
   for (size_t i = 0; i < n; i++)
      if (buf[i] >= 0x20 && buf[i] < 0x7F)
         label += buf[i];
   run.o_label = label;
}

// *quit when no answer can be had and the run must end.
bool
YesAnswer(const char *text, bool *quit)
{
   // The default is no. TTY_END is passed on separately through *quit, so a caller can tell a
   // refusal from having no answer at all.
   char a = tty_question(text, 'n', "YyNn");
   if (a == TTY_END)
      *quit = true;
   return a == 'y' || a == 'Y';
}

} // namespace

// Copies the settings into g_ropt, where the reading side looks for them. It is called again
// before each reading mode because run may have changed since; a setting changed after the last
// call does not arrive by itself.
void
share_options()
{
   ReadOpts &o = g_ropt;
   o.matchLevel = static_cast<int>(params.matchlevel);
   o.maxFileNameLen = static_cast<int>(params.maxfilenamelen);
   o.dirDateSelect = params.dirdateselect != 0;
   if (params.tavxpat.set)
      o.xpatPath = params.tavxpat.v;
   if (params.tavsmartrest.set)
      o.smartRestPath = params.tavsmartrest.v;
   if (params.tavremovelog.set)
      o.removeLogPath = params.tavremovelog.v;
   if (params.tavtmpdir.set)
      o.tmpDir = params.tavtmpdir.v;
   o.zInBufSize = static_cast<uint32_t>(params.zinbufsize);
   o.zBufSize = static_cast<uint32_t>(params.zbufsize);
   o.zOutBufSize = static_cast<uint32_t>(params.zoutbufsize);
   o.verbosity = run.verbose;
   o.depthLimit = run.o_depth;
   o.newerGiven = run.o_n_given;
   // -1 means no owner was asked for, which keeps uid 0 usable as a real choice.
   o.ownerUid = run.o_o_given ? static_cast<int>(run.o_uid) : -1;
   o.xpatGiven = run.o_X;
   o.checkAccess = run.o_asuser;
   o.confirm = run.o_w;
   o.noRemoteFs = run.o_R;
   o.uGiven = run.o_u_given;
   for (char c : run.o_u) {
      switch (c) {
      case 'a':
         o.uAll = true;
         break;
      case 'q':
         o.uAsk = true;
         break;
      case 'b':
         o.uBlock = true;
         break;
      case 'c':
         o.uChar = true;
         break;
      case 'd':
         o.uDir = true;
         break;
      case 'l':
         o.uLink = true;
         break;
      case 'p':
         o.uFifo = true;
         break;
      case 'f':
      case 'r':
         o.uReg = true;
         break;
      default:
         break;
      }
   }
   o.noOverwrite = run.o_E;
   o.absoluteNames = !run.P_A;
   o.quietLinks = run.o_l;
   o.showRemaining = run.o_j;
   o.sparseSize = run.o_S_given ? static_cast<int>(run.zthreshold) : -1;
   o.compress = run.compress >= 0;
   // Without a width from -N the value already in g_ropt stays.
   if (run.o_N)
      o.lzwBits = run.o_N;
   o.diffLevel = run.m_diff;
   o.linkNamesOfSymlinks = run.Q_S;
   o.quietVolume = run.Q_V;
   o.rawWithoutTable = run.Q_D;
   o.noBusyReplace = run.Q_R;
   o.testMode = run.Q_T;
   o.readMode = !(run.m_create || run.m_estimate);
   o.creating = run.m_create || run.m_estimate;
   o.realUid = run.ruid;
   o.realGid = run.rgid;
}

// Passes messages raised through rd_msg to the numbered reporter, so they share its counters,
// limits and log.
static int
RdHook(int num, ...)
{
   va_list ap;
   va_start(ap, num);
   int r = vreport_msg(num, ap);
   va_end(ap);
   return r;
}

TavStatus
setup_run(int argc, char **argv)
{
   // The streams come first, because any message from the steps below writes to them.
   run.list = stdout;
   run.err = stderr;
   RdMsg_SetHook(RdHook);
   RdMsg_SetConfirm(tty_confirm);
   SetupIdentity(argc, argv);
   DecideExeclog(argc, argv);
   sig_setup();
   tty_set_files("/dev/tty", "/dev/tty");
   // Loads an entry before any device is known; check_options loads again for the device actually
   // chosen.
   load_device_entry(nullptr);
   if (run.as_stitav) {
      // any device name is accepted without confirmation
   }
   if (get_options(argc, argv) == TAV_END)
      return TAV_END;
   // Information only: tav is never installed set-uid.
   if (geteuid() != 0 && !run.as_Ttav)
      report_msg(171);
   char rel[64];
   snprintf(rel, sizeof rel, "r %d.%d.%d.%s%s", TAV_RELEASE, TAV_MINOR, TAV_VARIANT, TAV_REVISION,
            run.o_batch ? "Bg" : "");
   report_msg(163, rel, run.cmdline.c_str());
   if (check_options() == TAV_END || !check_mount_cmds())
      return TAV_END;
   // Self-check of the layouts and the date base.
   static_assert(sizeof(ArchiveBlock) == TAV_BLOCK, "block size");
   // Both areas must end exactly at the block boundary, or headers and data would not fit the
   // 2048-byte block.
   if (FH_AREA + TAV_AREA_LEN != TAV_BLOCK || TAV_DATA_OFF + TAV_DATA_LEN != TAV_BLOCK) {
      report_msg(134, 1);
      return TAV_END;
   }
   {
      struct tm tm = {};
      tm.tm_year = 70;
      tm.tm_mday = 1;
      // -1 lets mktime decide about daylight saving. Both sides of the comparison are local time,
      // so the check holds in other zones too: one hour east of Greenwich both are -3600.
      tm.tm_isdst = -1;
      time_t midnight = mktime(&tm);
      bool valid = false;
      int64_t parsed = sel_parse_date("1-Jan-1970,00:00:00", &valid);
      if (!valid || parsed != static_cast<int64_t>(midnight)) {
         report_msg(134, 100);
         return TAV_END;
      }
   }
   // Names come after the option checks, because the -P letters, the device and the match level
   // decide how they are handled. share_options comes later still, since a name of "/" can change
   // the match level.
   if (file_name_args(argc, argv) == TAV_END)
      return TAV_END;
   make_catalog();
   share_options();
   return TAV_GO;
}

TavStatus
get_options(int argc, char **argv)
{
   // getopt could not tell a mode from an option with the same letter, so an overlap between the
   // two strings ends the run.
   for (const char *p = kModes; *p; p++)
      if (strchr(kOptions, *p)) {
         report_msg(34, "optstring");
         return TAV_END;
      }
   if (argc < 2 && !run.as_writecnt)
      return UsageError();
   if (scan_options(argc, argv) == TAV_END)
      return TAV_END;
   // The first -f wins, then TAVDEV. If both are missing the device stays empty and check_options
   // takes the name from the default entry.
   run.device.clear();
   if (!run.o_f.empty())
      run.device = run.o_f[0];
   else if (const char *d = tav_getenv("TAVDEV"))
      run.device = d;
   if (run.device.size() > TAV_PATH_MAX) {
      report_msg(14, run.device.c_str(), (int)TAV_PATH_MAX);
      run.device.resize(TAV_PATH_MAX);
   }
   // Create is decided first, so -c combined with -d follows the create rule. For the others the
   // value depends on the mode, and -1 leaves compression off.
   if (!run.m_create)
      run.compress = (run.m_estimate && (run.o_Z || run.o_S_given)) ? 3
                     : run.m_extract                                ? 4
                     : run.m_diff                                   ? 5
                                                                    : -1;
   else if (run.o_Z || run.o_S_given)
      run.compress = 1;
   // Only a default: 2 MiB when extracting, 2560 bytes otherwise. check_options replaces it when
   // -S was given.
   run.zthreshold = run.m_extract ? 0x200000 : 2560;
   // With "-" the archive itself goes to standard output, so listing lines must go elsewhere or
   // they would end up inside it.
   if (run.m_create && run.device == "-")
      run.list = stderr;
   return TAV_GO;
}

// Modes and options share one getopt string, which is what allows "-cvf". Arguments are mostly
// stored as text for check_options, and optind is left for file_name_args to find the first name.
TavStatus
scan_options(int argc, char **argv)
{
   std::string optstring = std::string(kModes) + kOptions;
   optind = 1;
   // Silences getopt's own complaints; an unknown letter or a missing argument reaches the default
   // case and prints the usage text.
   opterr = 0;
   int c;
   while ((c = getopt(argc, argv, optstring.c_str())) != -1) {
      const char *a = optarg ? optarg : "";
      switch (c) {
      case 'c':
         run.m_create = true;
         break;
      case 'd':
         // Counted rather than set, as with -g, -h and -v: repeating the letter raises the level.
         run.m_diff++;
         break;
      case 'e':
         run.m_estimate = true;
         break;
      case 'g':
         run.m_hdrinfo++;
         break;
      case 'h':
         run.m_help++;
         break;
      case 'i':
         run.m_inspect = true;
         break;
      case 't':
         run.m_toc = true;
         break;
      case 'x':
         run.m_extract = true;
         break;
      // Accepted with its argument and ignored; -Y is likewise accepted without effect.
      case '#':
         break;
      case 'A':
         run.o_noautoscan = true;
         break;
      case 'a':
         run.o_resettimes++;
         break;
      case 'b':
         run.o_b = a;
         run.o_b_given = true;
         break;
      case 'B':
         run.o_batch = true;
         break;
      case 'C':
         run.o_asuser = true;
         break;
      case 'D':
         run.o_dbuf = true;
         break;
      case 'E':
         run.o_E = true;
         break;
      case 'f':
         // May be repeated. All names go to the device list, but get_options takes the first one
         // as the device.
         run.o_f.emplace_back(a);
         devlist_add(a);
         break;
      case 'F':
         run.o_nochksum = true;
         break;
      case 'G':
         run.o_catalog = true;
         break;
      case 'I':
         // Acted on during the scan, so later messages already use the new files.
         set_query_files(a);
         break;
      case 'j':
         run.o_j = true;
         break;
      case 'l':
         run.o_l = true;
         break;
      case 'L':
         run.o_label = a;
         run.o_label_given = true;
         break;
      case 'm':
         run.o_m = true;
         break;
      case 'n':
         run.o_n = a;
         run.o_n_given = true;
         break;
      case 'N':
         run.o_N_text = a;
         break;
      case 'o':
         run.o_o = a;
         run.o_o_given = true;
         break;
      case 'O':
         run.o_O = true;
         break;
      case 'p':
         run.o_p = true;
         break;
      case 'P':
         // Repeated -P and -Q arguments are joined: "-P A -P f" is the same as "-P Af".
         run.o_P += a;
         break;
      case 'Q':
         run.o_Q += a;
         break;
      case 'r':
         run.o_r.emplace_back(a);
         break;
      case 'R':
         run.o_R = true;
         break;
      case 's':
         run.o_s = a;
         break;
      case 'S':
         run.o_S = a;
         run.o_S_given = true;
         break;
      case 'T':
         run.o_T = a;
         run.o_T_given = true;
         break;
      case 'u':
         run.o_u = a;
         run.o_u_given = true;
         break;
      case 'U':
         run.o_U = a;
         break;
      case 'v':
         run.verbose++;
         break;
      case 'V':
         run.o_V = true;
         break;
      case 'w':
         run.o_w = true;
         break;
      case 'X':
         run.o_X = true;
         break;
      case 'Y':
         break;
      case 'Z':
         run.o_Z = true;
         break;
      default:
         return UsageError();
      }
   }
   return TAV_GO;
}

TavStatus
check_options()
{
   // Repeatable modes are reduced to 0 or 1, so -ddd still counts as one mode. Two modes pass only
   // as create followed by inspect or compare: -ci gives 2 and is accepted, -xt gives 2 and is
   // refused.
   int modes = run.m_create + run.m_estimate + run.m_inspect + run.m_toc + run.m_extract +
               (run.m_diff > 0) + (run.m_hdrinfo > 0) + (run.m_help > 0);
   if (!run.as_writecnt) {
      if (modes == 0) {
         report_msg(1);
         return TAV_END;
      }
      bool ok = modes == 1 || (modes == 2 && run.m_create && (run.m_inspect || run.m_diff));
      if (!ok) {
         report_msg(170);
         return TAV_END;
      }
   }
   if (run.m_hdrinfo || run.as_writecnt)
      run.o_dbuf = false;
   if (run.o_T_given) {
      if (run.o_T.empty()) {
         report_msg(169);
         return TAV_END;
      }
      trans_load_table(run.o_T.c_str());
   }
   if (!run.o_U.empty()) {
      if (!is_digits(run.o_U.c_str())) {
         report_msg(239, run.o_U.c_str());
         return TAV_END;
      }
      run.o_depth = atoi(run.o_U.c_str());
   }
   if (run.names_from_stdin && run.device == "-" && !run.m_create && !run.m_estimate) {
      report_msg(61);
      return TAV_END;
   }
   // Starting values for the -P letters. They must be set before -n and the -P loop below, which
   // change them.
   run.P_E = true;
   run.P_F = false;
   run.P_P = true;
   run.P_A = false;
   if (run.o_o_given) {
      FileStat st;
      struct stat sb;
      // The argument is tried as a file whose owner is meant, then as a login name, then as a
      // number. A file called "root" in the current directory therefore wins over the user root,
      // and a login name made of digits wins over the number.
      if (stat(run.o_o.c_str(), &sb) == 0) {
         run.o_uid = sb.st_uid;
      } else if (long uid = login_uid(run.o_o.c_str()); uid >= 0) {
         run.o_uid = uid;
      } else if (is_digits(run.o_o.c_str())) {
         run.o_uid = atol(run.o_o.c_str());
      } else {
         report_msg(54, run.o_o.c_str());
         return TAV_END;
      }
      (void)st;
      if (run.verbose >= 2) {
         lst_append("select files owned by %s (uid %d)", run.o_o.c_str(),
                    static_cast<int>(run.o_uid));
         lst_emit();
      }
   }
   if (run.o_n_given) {
      if (!sel_parse_newer(run.o_n.c_str())) {
         report_msg(51, run.o_n.c_str());
         return TAV_END;
      }
      // -n turns this off, but a P among the -P letters can turn it on again because they are
      // applied later.
      run.P_P = false;
   }
   if (run.o_u_given && run.o_u.size() <= 9 &&
       run.o_u.find_first_not_of("abcdlprfq") != std::string::npos) {
      report_msg(224, run.o_u.c_str());
      return TAV_END;
   }
   if (!run.o_Q.empty() && run.o_Q.size() <= 7 &&
       run.o_Q.find_first_not_of("DHLRSTV") != std::string::npos) {
      report_msg(238, run.o_Q.c_str());
      return TAV_END;
   }
   for (char c : run.o_Q) {
      switch (c) {
      case 'D':
         run.Q_D = true;
         break;
      case 'H':
         run.Q_H = true;
         break;
      case 'L':
         run.Q_L = true;
         break;
      case 'R':
         run.Q_R = true;
         break;
      case 'S':
         run.Q_S = true;
         break;
      case 'T':
         run.Q_T = true;
         break;
      case 'V':
         run.Q_V = true;
         break;
      default:
         break;
      }
   }
   // Replaces the id made from the start time and process id, so that the id no longer differs
   // from run to run.
   if (run.Q_T)
      archive_id_from(0, 0, run.archive_id);
   // Capitals switch on and small letters switch off, from left to right, so the last one counts:
   // "Aa" ends with P_A off.
   for (char c : run.o_P) {
      switch (c) {
      case 'A':
         run.P_A = true;
         break;
      case 'a':
         run.P_A = false;
         break;
      case 'E':
         run.P_E = true;
         break;
      case 'e':
         run.P_E = false;
         break;
      case 'F':
         run.P_F = true;
         break;
      case 'f':
         run.P_F = false;
         break;
      case 'P':
         run.P_P = true;
         break;
      case 'p':
         run.P_P = false;
         break;
      default:
         break;
      }
   }
   if (run.P_A) {
      trans_add("/", "./");
      trans_enable();
   }
   // Device entry.
   if (!run.device.empty()) {
      // A device without an entry is accepted unless params.tabonly forbids it, but nameconfirm
      // may then ask about it.
      if (!load_device_entry(run.device.c_str())) {
         if (params.tabonly) {
            report_msg(133, run.device.c_str(), "tavtab");
            return TAV_END;
         }
         run.dev_in_table = false;
      } else {
         run.dev_in_table = true;
      }
   } else {
      if (!load_device_entry(nullptr)) {
         report_msg(81);
         return TAV_END;
      }
      // No device was named, so the default entry supplies it. It also joins the device list, as
      // if it had been given with -f.
      run.device = dev_record.entname;
      run.dev_in_table = true;
      if (run.o_f.empty()) {
         run.o_f.push_back(run.device);
         devlist_add(run.device.c_str());
      }
   }
   // Repeated from get_options because the default entry may only now have supplied "-" as the
   // device.
   if (run.m_create && run.device == "-")
      run.list = stderr;
   // Tells the two failures apart: a plain refusal is reported here with message 197, while a quit
   // or a missing answer ends the run without it.
   bool quit = false;
   if (!run.as_stitav && run.device != "-" &&
       !nameconfirm(run.device.c_str(), !run.dev_in_table, &quit)) {
      if (!quit)
         report_msg(197);
      return TAV_END;
   }
   // Buffer size.
   int64_t buf = 0;
   // The device record holds the keyword defaults when the device has no
   // entry of its own.
   if (run.o_b_given)
      buf = SizeArg(run.o_b, 1);
   else
      buf = dev_record.bufsize;
   // Rounds up to whole 2048-byte blocks: 10000 becomes 12047 / 2048 = 5 blocks, or 10240 bytes.
   buf = (buf + 2047) / 2048 * 2048;
   if (cur_dev && cur_dev->maxbufsize > 0 && cur_dev->maxbufsize < buf) {
      report_msg(8, static_cast<int>(buf / 1024), static_cast<int>(cur_dev->maxbufsize / 1024));
      // A size the user asked for is kept despite the message; only a default is brought down to
      // the device maximum.
      if (!run.o_b_given) {
         buf = (cur_dev->maxbufsize + 2047) / 2048 * 2048;
         report_msg(94, static_cast<int>(buf / 1024));
      }
   }
   if (buf <= 0) {
      buf = 2048;
      report_msg(94, 2);
   }
   // The largest multiple of 2048 that still fits a signed 32-bit number.
   if (buf > 0x7FFFF800)
      buf = 0x7FFFF800;
   run.bufsize = static_cast<uint32_t>(buf);
   // Media size.
   int64_t media = 0;
   if (!run.o_s.empty())
      media = SizeArg(run.o_s, 2048);
   else if (cur_dev)
      media = cur_dev->size;
   if (media > 0) {
      // Cuts the media size down to whole buffers, since a partial one could not be written at the
      // end. With 32768-byte buffers there are 16 blocks in each, so 1000 blocks become 62 * 16 =
      // 992. A medium smaller than one buffer gives 0 and is refused, because 0 in
      // run.media_blocks stands for an unknown size.
      int64_t bpb = run.bufsize / 2048;
      media = media / bpb * bpb;
      if (media == 0) {
         report_msg(7);
         return TAV_END;
      }
   }
   run.media_blocks = static_cast<uint32_t>(media);
   if (!run.o_N_text.empty())
      run.o_N = static_cast<int>(SizeArg(run.o_N_text, 1));
   if (run.o_S_given)
      run.zthreshold = static_cast<uint32_t>(SizeArg(run.o_S, 1));
   if (run.o_E && !run.m_extract) {
      // Outside extraction -E is dropped with a message and the run goes on.
      run.o_E = false;
      report_msg(142);
   }
   if (run.o_X || run.compress >= 0) {
      const char *xp = params.tavxpat.set ? params.tavxpat.v.c_str() : "/etc/tavxpat";
      // The file is also loaded when only compression is on, but failing to load it ends the run
      // only with -X.
      if (!sel_load_patterns(xp) && run.o_X) {
         report_msg(140, xp);
         return TAV_END;
      }
   }
   for (const std::string &r : run.o_r)
      rawdev_add(r.c_str());
   // Has to follow the -Q loop, because Q_L decides whether the argument may be a file name.
   LoadLabel();
   return TAV_GO;
}

TavStatus
file_name_args(int argc, char **argv)
{
   int first = optind;
   // A single "-" is both the first and the last name, so it passes this test and selects standard
   // input.
   if (first < argc && !strcmp(argv[first], "-") && !strcmp(argv[argc - 1], "-")) {
      run.names_from_stdin = true;
      if (run.device == "-" && !run.m_create && !run.m_estimate) {
         report_msg(61);
         return TAV_END;
      }
      // With P_F on, the names are left unread on standard input instead of being added to the
      // tree here.
      if (!run.P_F) {
         // Room for the longest name, its newline and the terminator. A full buffer without a
         // newline therefore means the name is too long.
         char line[TAV_PATH_MAX + 2];
         while (fgets(line, sizeof line, stdin)) {
            size_t n = strlen(line);
            if (n && line[n - 1] == '\n') {
               line[--n] = 0;
            } else if (n > TAV_PATH_MAX) {
               report_msg(135, line, (int)TAV_PATH_MAX);
               int c;
               // Discards the rest of the long line, which would otherwise be taken for another
               // name.
               while ((c = getchar()) != EOF && c != '\n') {
               }
               continue;
            }
            if (n)
               tree_add(line);
         }
      }
      return TAV_GO;
   }
   bool creating = run.m_create || run.m_estimate;
   int count = 0;
   for (int i = first; i < argc; i++) {
      std::string name = argv[i];
      if (!creating) {
         // Only names to be looked up in an archive are normalized; when creating they are used as
         // typed.
         name = name_normalize(name.c_str(), static_cast<int>(params.matchlevel));
         // "/" as the only name lowers match level 2 to 1. With -m it also sets a flag directly in
         // g_ropt, which share_options leaves alone.
         if (argc - first == 1 && name == "/") {
            if (params.matchlevel == 2)
               params.matchlevel = 1;
            if (run.o_m)
               g_ropt.onlyRootFs = true;
         }
      }
      if (run.P_F) {
         if (name.size() > TAV_PATH_MAX) {
            report_msg(135, name.c_str(), (int)TAV_PATH_MAX);
            name.resize(TAV_PATH_MAX);
         }
         run.names.push_back(name);
      } else {
         tree_add(name.c_str());
      }
      count++;
   }
   // Creating or estimating without names means the current directory, unless raw devices were
   // given with -r.
   if (creating && count == 0 && rawdev_list().empty()) {
      if (run.P_F)
         run.names.push_back(".");
      else
         tree_add(".");
   }
   return TAV_GO;
}

// Decides whether the device or archive name may be used, asking when it looks like a mistake.
// False refuses the name, and *quit is set as well when the run should end without a further
// message. Known devices and existing files opened for reading pass without a device question;
// creating over or beside something unexpected does not.
bool
nameconfirm(const char *name, bool not_in_table, bool *quit)
{
   // A name that looks like an option would reach the mount commands as one.
   if (name[0] == '-' && name[1])
      return false;
   std::string printable;
   // Builds a displayable copy with other bytes in octal, so a tab shows as \011. Any difference
   // from the original then marks the name as unusual. The bytes are read as unsigned so that
   // values above 127 give three octal digits.
   for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
      if (*p >= 0x20 && *p < 0x7F) {
         printable += static_cast<char>(*p);
      } else {
         char b[8];
         snprintf(b, sizeof b, "\\%3.3o", *p);
         printable += b;
      }
   }
   if (quit_word(name)) {
      char a = tty_question("(Q)uit  (C)ontinue", 'Q', "QqCc");
      if (a == TTY_END) {
         *quit = true;
         return false;
      }
      if (a == 'Q' || a == 'q') {
         report_msg(201, "[nameconfirm]");
         *quit = true;
         return false;
      }
   }
   char q[2048];
   if (printable != name) {
      snprintf(q, sizeof q, "\"%s\" is an unusual device name, use it anyway? [y/n]",
               printable.c_str());
      if (!YesAnswer(q, quit))
         return false;
   }
   struct stat sb;
   if (stat(name, &sb) == 0) {
      if (S_ISCHR(sb.st_mode) || S_ISBLK(sb.st_mode)) {
         // A device file missing from the table needs a yes, except /dev/null.
         if (not_in_table && strcmp(name, "/dev/null") != 0) {
            snprintf(q, sizeof q, "use device \"%s\" ? [y/n]", printable.c_str());
            return YesAnswer(q, quit);
         }
         return true;
      }
      if (!run.m_create)
         return true;
      if (S_ISDIR(sb.st_mode)) {
         report_msg(205, name);
         return false;
      }
      // Without a mount command an existing regular file would simply be overwritten, so the user
      // is asked first.
      if (!params.mountcmd.set) {
         report_msg(190, name);
         if (S_ISREG(sb.st_mode)) {
            snprintf(q, sizeof q, "overwrite file \"%s\" ? [y/n]", printable.c_str());
            return YesAnswer(q, quit);
         }
      }
      return true;
   }
   if (run.m_create && params.devnamecheck) {
      size_t n = strlen(name);
      // A missing name that looks like a mistyped device would quietly become an ordinary file.
      // "/dev/tap" and "/home/a.tav" are questioned, while "/tmp/a.tav" and "backup.tav" are not.
      if (strncmp(name, "/dev/", 5) == 0 || n < 3 || (name[0] == '/' && !strstr(name, "tmp"))) {
         report_msg(189, name);
         snprintf(q, sizeof q, "create archive file with name \"%s\" ? [y/n]", printable.c_str());
         return YesAnswer(q, quit);
      }
   }
   return true;
}

// Handles the -I argument: "b" selects a fixed pair of files, "q,file" the question side, "r,file"
// the reply side, and "l,file" the listing output. Anything else is reported, and false leaves the
// current files in place.
bool
set_query_files(const char *arg)
{
   if (!strcmp(arg, "b")) {
      tty_set_files("/dev/tav.q", "/dev/tav.r");
      return true;
   }
   if ((arg[0] == 'q' || arg[0] == 'r' || arg[0] == 'l') && arg[1] == ',') {
      const char *file = arg + 2;
      if (arg[0] == 'q') {
         tty_set_files(file, nullptr);
         return true;
      }
      if (arg[0] == 'r') {
         tty_set_files(nullptr, file);
         return true;
      }
      struct stat sb;
      bool existed = stat(file, &sb) == 0;
      // Access is tested before fopen because mode "w" empties an existing file. For a new file it
      // is the directory that must be writable.
      bool may = existed ? access(file, W_OK) == 0 : dir_access(file, W_OK, false);
      FILE *f = may ? fopen(file, "w") : nullptr;
      if (!f) {
         report_msg(16, file);
         return false;
      }
      if (!existed)
         give_to_user(file);
      run.list = f;
      return true;
   }
   report_msg(98, arg);
   return false;
}

// Level 0 prints the short text to the error stream after a bad command line. Other levels send
// the help file and the current settings through the reporter, so they need the device entry and
// sizes already worked out by check_options.
void
usage(int level)
{
   if (level == 0) {
      std::string opts = OptionLetters();
      fprintf(run.err, "usage:  %s -%s [-%s] file(s)...\n", "tav", kModes, opts.c_str());
      fprintf(run.err, "Examples:\n");
      fprintf(run.err, "  backup: tav -cvf /dev/tape /path-to-backup\n");
      fprintf(run.err, " restore: tav -xvf /dev/tape /file(s)-to-restore\n");
      fprintf(run.err, "\n");
      fprintf(run.err,
              "tav writes and reads archives of 2048-byte blocks on tapes, disks and files.\n");
      fflush(run.err);
      return;
   }
   const char *help = params.tavhelp.set ? params.tavhelp.v.c_str() : "/tav/tavhelp";
   // A missing help file is skipped without a message; the settings are still shown.
   if (FILE *f = fopen(help, "r")) {
      char line[1024];
      while (fgets(line, sizeof line, f)) {
         size_t n = strlen(line);
         if (n && line[n - 1] == '\n')
            line[n - 1] = 0;
         report_msg(116, line);
      }
      fclose(f);
   }
   lst_emit();
   auto item = [](const char *label, const std::string &value) {
      lst_append("\t%-22s%s", label, value.c_str());
      lst_emit();
   };
   char b[256];
   snprintf(b, sizeof b, "%d.%d %s", TAV_RELEASE, TAV_MINOR, "linux x86_64 build");
   item("release:", b);
   snprintf(b, sizeof b, "%d.%s", TAV_VARIANT, TAV_REVISION);
   item("variant:", b);
   item("tav id:", TAV_BUILD_ID);
   item("config:", __DATE__);
   item("capabilities:", "files, pipes, tapes, multi-volume, mount commands");
   item("remote shell:", cur_dev && cur_dev->rmtsh.set ? cur_dev->rmtsh.v : "no-rsh");
   item("remote device server:", cur_dev && cur_dev->rmtsvr.set ? cur_dev->rmtsvr.v : "/etc/rmt");
   item("archive:", run.device);
   // Counted in 2-kilobyte blocks, so 500 blocks make one decimal megabyte. For 1234 blocks this
   // prints 2468 Kilobytes, with 1234 / 500 = 2 and 234 / 5 = 46 giving 2.46 Megabytes. Above
   // 0x80000 blocks the same is done in gigabytes, and 0 prints as unknown.
   unsigned long blocks = run.media_blocks;
   if (!blocks)
      snprintf(b, sizeof b, "<unknown>");
   else if (blocks < 512)
      snprintf(b, sizeof b, "%lu Kilobytes usable", blocks * 2);
   else if (blocks <= 0x80000)
      snprintf(b, sizeof b, "%lu Kilobytes (%lu.%02d%s) usable", blocks * 2, blocks / 500,
               static_cast<int>(blocks % 500 / 5), " Megabytes");
   else
      snprintf(b, sizeof b, "%lu Kilobytes (%lu.%02d%s) usable", blocks * 2, blocks / 500000,
               static_cast<int>(blocks % 500000 / 5000), " Gigabytes");
   item("media size:", b);
   snprintf(b, sizeof b, "%uk bytes", run.bufsize / 1024);
   item("buffer size:", b);
   item("queries to:", run.query_dev);
   item("replies from:", run.reply_dev);
   snprintf(b, sizeof b, "%-25s[ TAVTAB ]", run.tavtab_path.c_str());
   item("device table:", b);
   snprintf(b, sizeof b, "%-25s[ TAVXPAT ]", params.tavxpat.set ? params.tavxpat.v.c_str() : "");
   item("incl/excl pattern:", b);
   snprintf(b, sizeof b, "%u bits",
            static_cast<unsigned>(run.o_N ? run.o_N : tav_lzw_default_bits()));
   item("compression:", b);
   snprintf(b, sizeof b, "%dk bytes", static_cast<int>(params.zbufsize / 1024));
   item("compression buffer:", b);
   snprintf(b, sizeof b, "%-25d[ TAVMAXWARNINGS ]", static_cast<int>(params.maxwarnings));
   item("max warnings:", b);
   snprintf(b, sizeof b, "%-25d[ TAVMAXERRORS ]", static_cast<int>(params.maxerrors));
   item("max errors:", b);
}

// Must run before message 165, after which the reporter drops everything.
void
exec_summary()
{
   lst_emit();
   lst_append("**** %s: execution summary ****\n", run.progname.c_str());
   lst_emit();
   auto line = [](const char *fmt, auto... args) {
      lst_append(fmt, args...);
      lst_emit();
   };
   line("Started:\t\t%s", ctime_text(run.start).c_str());
   line("Completed:\t\t%s", ctime_text(time(nullptr)).c_str());
   line("Archive id:\t\t%s", run.archive_id);
   line("Messages:\t\t%d warnings,  %d errors", msg_warnings(), msg_errors());
   line("Archive I/O:\t\t%ld blocks (%ldKb) written", static_cast<long>(vol.blocks_written),
        static_cast<long>(vol.blocks_written * 2));
   line("Archive I/O:\t\t%ld blocks (%ldKb) read", static_cast<long>(vol.blocks_read),
        static_cast<long>(vol.blocks_read * 2));
   line("Files written:\t\t%ld files (%ld regular, %ld other)", run.files_written,
        run.files_written_reg, run.files_written_other);
   line("Files read:\t\t%ld files (%ld regular, %ld other)", run.files_read, run.files_read_reg,
        run.files_read_other);
   line("Write errors:\t\t%d soft,  %d hard", vol.werr_soft, vol.werr_hard);
   line("Read errors:\t\t%d soft,  %d hard", vol.rerr_soft, vol.rerr_hard);
   line("Checksum errors:\t%d", vol.chk_errors);
   if (run.compress >= 0) {
      int64_t sum = run.z_sum_size, stored = run.z_sum_stored;
      // Scales both sums by the same factor, which keeps the product below small and barely
      // changes the ratio.
      if (stored > 0x1000000) {
         sum /= 256;
         stored /= 256;
      }
      // The share saved, in percent: 400 bytes stored out of 1000 give 100 - 40 = 60. It goes
      // negative if the data grew, and is 0 when nothing was compressed.
      long avg = sum > 0 ? 100 - static_cast<long>(100 * stored / sum) : 0;
      line("Min Compression:\t%d%%", run.z_min);
      line("Avg Compression:\t%ld%%", avg);
      line("Max Compression:\t%d%%", run.z_max);
      line("Max Compressed Size:\t%ld bytes", run.z_maxsize);
      line("Compression Overflows:\t%d", run.z_overflows);
   }
   if (run.m_diff)
      line("Difference count:\t%d", run.differences);
}

// Writes a listing of the files to be archived into a temporary file by running the estimate pass
// in a child process. The parent waits, so the file is complete before the real pass starts. On
// failure the run goes on without a catalog.
void
make_catalog()
{
   if (!run.o_catalog)
      return;
   if (run.o_w || !(run.m_create || run.m_estimate)) {
      run.o_catalog = false;
      return;
   }
   std::string dir = params.tavtmpdir.set ? params.tavtmpdir.v : "/usr/tmp";
   std::string tmpl = dir + "/tmp.bXXXXXX";
   // mkstemp overwrites the X characters in place, so it needs a writable, terminated copy of the
   // template.
   std::vector<char> name(tmpl.begin(), tmpl.end());
   name.push_back(0);
   int fd = mkstemp(name.data());
   if (fd < 0) {
      report_msg(235, name.data());
      run.o_catalog = false;
      return;
   }
   // Only the reserved name is needed; the child opens the file again for writing.
   close(fd);
   run.catalog_file = name.data();
   // Output still buffered at the fork would exist in both processes and could appear twice.
   fflush(nullptr);
   pid_t pid = fork();
   if (pid < 0) {
      report_msg(24);
      report_msg(235, run.catalog_file.c_str());
      unlink(run.catalog_file.c_str());
      run.catalog_file.clear();
      run.o_catalog = false;
      return;
   }
   if (pid == 0) {
      run.pid = static_cast<uint32_t>(getpid());
      // These changes affect only the child's copy of run; the parent keeps its create settings.
      run.m_create = false;
      run.m_estimate = true;
      run.verbose = 1;
      run.o_batch = true;
      // Also keeps finish() from deleting the catalog file, should the child end through it.
      run.o_catalog = false;
      run.compress = -1;
      run.o_Z = run.o_S_given = false;
      FILE *f = fopen(run.catalog_file.c_str(), "w");
      if (!f) {
         report_msg(235, run.catalog_file.c_str());
         _exit(0);
      }
      run.list = f;
      estimate_archive();
      fclose(f);
      // _exit skips the exit handlers and stream flushing that belong to the parent.
      _exit(0);
   }
   int st;
   // A signal may interrupt the wait; without the retry the parent could go on with an unfinished
   // catalog.
   while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
   }
}

void
finish()
{
   msg_begin_finish();
   if ((run.o_V || run.verbose >= 4) && !run.as_sanetav)
      exec_summary();
   // Errors outweigh warnings: 2 for any error, 1 for warnings or differences found by a compare,
   // 0 otherwise. Taken before the closing message so that the message can show it.
   int status = msg_errors() ? 2 : (msg_warnings() || run.differences) ? 1 : 0;
   if (run.o_catalog && !run.catalog_file.empty())
      unlink(run.catalog_file.c_str());
   report_msg(165, msg_warnings(), msg_errors(), status);
   fflush(nullptr);
   // writecnt returns its count as the exit status, in place of the usual result.
   exit(run.as_writecnt ? run.write_count : status);
}

// Runs the modes in a fixed order, so -c with -i or -d reads the archive back after writing it. It
// ends in finish() on success too and does not return.
void
archiver_main(int argc, char **argv)
{
   if (setup_run(argc, argv) == TAV_END)
      finish();
   // Under the name sanetav no mode is carried out; the run goes from set-up straight to the end.
   if (!run.as_sanetav) {
      if (run.m_estimate)
         estimate_archive();
      if (run.m_create && create_archive() == TAV_END)
         finish();
      if (run.m_inspect) {
         // The create pass has already used up the names on standard input, so the check that
         // follows goes back to the starting -P values and does not expect to read them again.
         if (run.m_create && run.names_from_stdin) {
            run.P_E = true;
            run.P_F = false;
            run.P_P = true;
         }
         run.mode = 'i';
         // Needed again because create and the lines above may have changed settings since
         // setup_run copied them.
         share_options();
         if (inspect_archive() == TAV_END)
            finish();
      }
      if (run.m_toc) {
         run.mode = 't';
         share_options();
         if (table_of_contents() == TAV_END)
            finish();
      }
      if (run.m_extract) {
         run.mode = 'x';
         share_options();
         if (extract_archive() == TAV_END)
            finish();
      }
      if (run.m_diff) {
         // The same reset as for inspection, since a compare after create cannot read the names a
         // second time either.
         if (run.m_create && run.names_from_stdin) {
            run.P_E = true;
            run.P_F = false;
            run.P_P = true;
         }
         run.mode = 'd';
         share_options();
         if (diff_archive() == TAV_END)
            finish();
      }
      if (run.as_writecnt || run.m_hdrinfo) {
         run.mode = 'g';
         share_options();
         if (header_info() == TAV_END)
            finish();
      }
      // The number of h letters picks the output: one for help, two for the parameters or the -T
      // translation table, three for the error numbers, four or more for the message list.
      switch (run.m_help) {
      case 0:
         break;
      case 1:
         run.mode = 'h';
         usage(1);
         break;
      case 2:
         run.mode = 'h';
         if (run.o_T_given)
            trans_dump();
         else
            dump_params();
         break;
      case 3:
         run.mode = 'h';
         dump_errnos();
         break;
      default:
         run.mode = 'h';
         list_messages();
         break;
      }
   }
   finish();
}

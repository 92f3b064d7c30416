/*
 * NbdMap.cpp --
 *
 *    The mapping tool's start-up: options, banner, stop signal, disk open,
 *    partition choice or listing, the port search and the fork into the
 *    server (parent) and the client (child).
 */
#include "tools/nbdmap/NbdMap.h"

#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "lib/disk/Disk.h"
#include "lib/disk/Partition.h"
#include "lib/msg/Log.h"
#include "lib/msg/Msg.h"
#include "tools/nbdmap/NbdMapInt.h"

namespace {

// Runs the tool from the command line to its exit status. NbdMap_Main parses options, installs the
// stop signal, opens the disk and scans its partitions, then either writes the table and exits or
// picks a partition, finds a port and forks. The parent serves the connection while the child runs
// the client. gProc holds what must be released at the end, so failures after option parsing leave
// through NbdMap_Exit. The signal handler only records a request, which NbdMapCheckStop polls
// between the start-up steps.
const char kTitle[] = "Ostrel virtual hard disk to Network Block Device mapper";
const char kRelease[] = "1.0.0";

// State shared by the start-up steps, the signal handler and NbdMap_Exit; -1 and nullptr mark
// resources not held yet. The port text needs at most six bytes, "65535" and its terminator.
struct NbdMapProcess {
   int listenFd = -1;
   Disk *disk = nullptr;
   pid_t child = -1; // not zero before the fork; zero in the child
   bool quiet = FALSE;
   bool readOnly = FALSE;
   char port[8] = "";
};

NbdMapProcess gProc;

[[noreturn]] void
NbdMapUsage(const char *prog)
{
   fprintf(stderr,
           "Virtual hard disk converter\n"
           "Usage: %s -P <File> <Virtual hard disk>\n"
           "  -P <File>          : Print the partition table in File\n"
           "  <Virtual hard disk>: Name of your virtual hard disk\n"
           "Usage: %s -p <Virtual hard disk>\n"
           "  -p                 : Print the partition table on stdout\n"
           "  <Virtual hard disk>: Name of your virtual hard disk\n"
           "Usage: %s [-r] [-q] <Virtual hard disk> <Partition> <Nbd>\n"
           "  [-r]               : Read-only export\n"
           "  <Virtual hard disk>: Name of your virtual hard disk\n"
           "  <Partition>        : Number of the disk partition you want to export\n"
           "  <Nbd>              : Network block device to use (/dev/nb...)\n",
           prog, prog, prog);
   exit(1);
}

/* Shows what the library has left pending (the reason of a failure). */
void
NbdMapShowPending(void)
{
   if (Msg_Present()) {
      Warning("%s", Msg_GetPending());
      Msg_Reset();
   }
}

/* Start-up failure: the reason, the message, then the orderly end with status 1. */
[[noreturn]] PRINTF_LIKE(1, 2) void NbdMapFail(const char *fmt, ...)
{
   NbdMapShowPending();
   va_list args;
   va_start(args, fmt);
   char text[2048];
   vsnprintf(text, sizeof text, fmt, args);
   va_end(args);
   Warning("%s", text);
   NbdMap_Exit(1);
}

// For failures whose reason the library has already left pending, so no further message is added.
[[noreturn]] void
NbdMapFailPending(void)
{
   NbdMapShowPending();
   NbdMap_Exit(1);
}

// A requested stop is an orderly end, hence status 0 rather than 1.
void
NbdMapCheckStop(void)
{
   if (NbdMap_StopRequested()) {
      NbdMap_Exit(0);
   }
}

// Read callback for Partition_Scan, with the open disk as context. A failed read leaves its
// message pending, and NbdMap_Main shows it through NbdMapFailPending.
bool
NbdMapReadSectors(void *context, uint32_t first, uint32_t count, void *buf)
{
   Disk *disk = (Disk *)context;
   if (disk->read(disk, first, count, buf) != DISKSTATUS_SUCCESS) {
      Msg_Append("nbdmap.readSectors", "Unable to read from the virtual disk\n");
      return FALSE;
   }
   return TRUE;
}

void
NbdMapInstallSignal(void)
{
   struct sigaction sa;
   memset(&sa, 0, sizeof sa);
   if (sigemptyset(&sa.sa_mask) != 0) {
      NbdMapFail("Unable to set the empty signal set: %s\n", Msg_StrError(errno));
   }
   sa.sa_handler = NbdMap_OnSignal;
   sa.sa_flags = SA_RESETHAND; // one shot, and blocking calls are interrupted
   // In quiet mode SIGUSR1 is the stop signal and SIGINT is ignored; otherwise SIGINT stops the
   // tool. The disposition is inherited across the fork.
   if (sigaction(gProc.quiet ? SIGUSR1 : SIGINT, &sa, nullptr) != 0 ||
       (gProc.quiet && signal(SIGINT, SIG_IGN) == SIG_ERR)) {
      NbdMapFail("Unable to set the signal handler: %s\n", Msg_StrError(errno));
   }
}

/*
 * The table goes to the standard output or to a new file of the user's
 * that is never reached through a symbolic link.
 */
[[noreturn]] void
NbdMapListPartitions(const char *outFile)
{
   int fd = STDOUT_FILENO;
   if (outFile != nullptr) {
      fd = open(outFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
         NbdMapFail("Unable to open the output file: %s\n", Msg_StrError(errno));
      }
   }
   if (write(fd, "\n", 1) != 1) {
      NbdMapFail("Unable to open the output file: %s\n", Msg_StrError(errno));
   }
   Partition_Dump(fd, TRUE);
   if (outFile != nullptr) {
      close(fd);
   }
   NbdMap_Exit(0);
}

// Returns the entry for a partition number typed by the user, or exits with status 1. The whole
// text must be a positive decimal: "3" is looked up, while "3x", "" and "0" are refused like an
// unknown number.
const PartitionEntry *
NbdMapChoosePartition(const char *text)
{
   char *end = nullptr;
   errno = 0;
   long number = strtol(text, &end, 10);
   const PartitionEntry *e = nullptr;
   if (end != text && *end == '\0' && errno == 0 && number > 0 && number < INT32_MAX) {
      e = Partition_Find((int)number);
   }
   if (e == nullptr) {
      Warning("Unable to find the specified partition. Use the -p command line option to list "
              "all partitions\n");
      NbdMap_Exit(1);
   }
   // A container is found by its number like other entries, but has no data of its own to export.
   if (e->container) {
      Warning("The specified partition actually is a container for other partitions. There is "
              "no data on it. Use the -p command line option to list all partitions\n");
      NbdMap_Exit(1);
   }
   return e;
}

// Tries ports upward from 1024 and keeps the first listening socket open in gProc. If 1024 and
// 1025 are taken, gProc.port ends as "1026", the text the client later connects with.
void
NbdMapFindPort(void)
{
   for (int port = 1024; port <= 65535; port++) {
      snprintf(gProc.port, sizeof gProc.port, "%d", port);
      int fd = NbdMapListen(gProc.port);
      if (fd >= 0) {
         gProc.listenFd = fd;
         return;
      }
   }
   Warning("Unable to find a free port\n");
   NbdMap_Exit(1);
}

} // namespace

void
NbdMap_OnSignal(int)
{
   // Zero marks the client child, where the signal does nothing; -1 before the fork and the
   // child's pid in the parent both count as the server.
   if (gProc.child != 0) {
      NbdMap_RequestStop();
   }
}

void
NbdMap_Exit(int status)
{
   if (gProc.listenFd >= 0) {
      close(gProc.listenFd);
      gProc.listenFd = -1;
   }
   // The field is cleared before the close, so a nested call to NbdMap_Exit cannot close the disk
   // twice.
   if (gProc.disk != nullptr) {
      Disk *disk = gProc.disk;
      gProc.disk = nullptr;
      disk->close(disk);
   }
   exit(status);
}

int
NbdMap_Main(int argc, char **argv)
{
   const char *prog = argv[0];
   const char *outFile = nullptr;
   bool list = FALSE;
   int c;
   // Silences getopt's own message; the default case prints one from optopt.
   opterr = 0;
   while ((c = getopt(argc, argv, "P:pqr")) != -1) {
      switch (c) {
      case 'P':
         outFile = optarg;
         list = TRUE;
         break;
      case 'p':
         list = TRUE;
         break;
      case 'q':
         gProc.quiet = TRUE;
         break;
      case 'r':
         gProc.readOnly = TRUE;
         break;
      default:
         fprintf(stderr, "Invalid '%c' option or missing parameter\n", optopt);
         NbdMapUsage(prog);
      }
   }
   // A listing needs only the disk; an export needs disk, partition and device.
   int want = list ? 1 : 3;
   if (argc - optind != want) {
      fprintf(stderr, "I need %d (not %d) mandatory arguments\n", want, argc - optind);
      NbdMapUsage(prog);
   }
   if (list) {
      gProc.readOnly = TRUE;
   }
   char **args = argv + optind;

   if (!gProc.quiet) {
      static const char dashes[] =
         "-------------------------------------------------------------------";
      static_assert(sizeof dashes - 1 == 67, "67 dashes");
      printf("%s\n%s\nVersion: %s\n%s\n\n", dashes, kTitle, kRelease, dashes);
   }
   // Unbuffered output keeps later text from being duplicated by the fork or lost at the child's
   // _exit.
   setvbuf(stdout, nullptr, _IONBF, 0);
   setvbuf(stderr, nullptr, _IONBF, 0);
   NbdMapInstallSignal();

   // A heap copy, because Disk_CheckRedoLog gets the pointer's address and may change it, and the
   // path is freed after the open.
   char *diskPath = strdup(args[0]);
   if (diskPath == nullptr) {
      Warning("Unable to allocate memory\n");
      NbdMap_Exit(1);
   }
   char redoName[512];
   DiskMode mode = DISK_MODE_PERSISTENT;
   if (!Disk_CheckRedoLog(&diskPath, redoName, sizeof redoName, &mode, FALSE, TRUE)) {
      NbdMapCheckStop(); // a question cut short by the stop signal
      NbdMapFailPending();
   }
   // A listing only reads: the checker, which repairs and marks files clean, stays out.
   gProc.disk = Disk_Open(diskPath, !gProc.readOnly, !gProc.readOnly, !list, mode);
   if (gProc.disk == nullptr) {
      NbdMapFail("Unable to open the virtual hard disk %s\n", diskPath);
   }
   free(diskPath);
   NbdMapCheckStop();
   if (!Partition_Scan(NbdMapReadSectors, gProc.disk)) {
      NbdMapFailPending();
   }
   NbdMapCheckStop();
   if (list) {
      NbdMapListPartitions(outFile);
   }
   const PartitionEntry *part = NbdMapChoosePartition(args[1]);
   NbdMapExport exp = {gProc.disk, part->start, part->numSectors, gProc.readOnly};

   NbdMapFindPort();
   if (!gProc.quiet) {
      printf("Server: Ready to handle the connection on port %s\n", gProc.port);
   }
   NbdMapCheckStop();
   // Through this pipe the client reports the local port of its connection, in network byte order.
   int peerPipe[2];
   if (pipe2(peerPipe, O_CLOEXEC) != 0) {
      NbdMapFail("Unable to fork the client: %s\n", Msg_StrError(errno));
   }
   pid_t pid = fork();
   if (pid < 0) {
      NbdMapFail("Unable to fork the client: %s\n", Msg_StrError(errno));
   }
   if (pid == 0) {
      /* The client: no disk and no listening socket of its own. */
      gProc.child = 0;
      close(gProc.listenFd);
      close(peerPipe[0]);
      // The child leaves by _exit, not NbdMap_Exit, since it inherited gProc.disk and must not run
      // the close that belongs to the parent.
      int status = NbdMap_RunClient(gProc.port, args[2], gProc.quiet, peerPipe[1]);
      _exit(status);
   }
   gProc.child = pid;
   // With the parent's write end closed, a read on the pipe meets end of file if the client dies
   // without reporting.
   close(peerPipe[1]);
   NbdMapEnd end = NbdMap_ServeConnection(gProc.listenFd, peerPipe[0], &exp);
   close(peerPipe[0]);
   NbdMap_Exit(end == NBDMAP_END_LOST ? 1 : 0);
}

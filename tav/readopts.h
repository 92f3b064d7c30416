// Settings of the read-side modules. The program copies its parsed options
// and global parameters here before a pass; the defaults are the documented
// ones, so tests set only what they exercise.
#pragma once

#include <cstdint>
#include <string>

struct ReadOpts {
   // global parameters
   int matchLevel = 2;         // name normalisation level for comparisons
   int maxFileNameLen = 255;   // longest component written on extraction
   bool dirDateSelect = false; // -n applies to directories too
   std::string xpatPath = "/etc/tavxpat";
   std::string smartRestPath = "/etc/tavsmartrest";
   std::string removeLogPath = "/usr/adm/tavremovelog";
   std::string tmpDir = "/usr/tmp";
   uint32_t zInBufSize = 4096;
   uint32_t zBufSize = 1050112;
   uint32_t zOutBufSize = 6144;

   // options
   int verbosity = 0;        // -v count
   int depthLimit = -1;      // -U n (-1 when not given)
   bool newerGiven = false;  // -n
   int ownerUid = -1;        // -o (-1 when not given)
   bool xpatGiven = false;   // -X
   bool checkAccess = false; // -C
   bool confirm = false;     // -w
   bool onlyRootFs = false;  // -m with the only name "/"
   bool noRemoteFs = false;  // -R
   bool uGiven = false;      // -u
   bool uAll = false, uAsk = false, uBlock = false, uChar = false, uDir = false, uLink = false,
        uFifo = false, uReg = false;
   bool noOverwrite = false;         // -E
   bool absoluteNames = false;       // no -P A; extraction strips a leading "/" all the same
                                     // unless a -T translation made the name absolute
   bool quietLinks = false;          // -l
   bool showRemaining = false;       // -j
   int sparseSize = -1;              // -S size in bytes (-1 when not given)
   bool compress = false;            // -Z (compression on for the run)
   int lzwBits = 16;                 // -N
   int diffLevel = 0;                // number of d letters
   bool linkNamesOfSymlinks = false; // -Q S: translate symbolic link targets too
   bool quietVolume = false;         // -Q V
   bool rawWithoutTable = false;     // -Q D
   bool noBusyReplace = false;       // -Q R
   bool testMode = false;            // -Q T

   // run state the modules read
   bool readMode = true;  // the pass reads an archive (not create/estimate)
   bool creating = false; // the run also creates or estimates
   uint32_t realUid = 0, realGid = 0;
};

extern ReadOpts g_ropt;

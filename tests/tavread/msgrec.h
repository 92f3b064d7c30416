// Records the read side's messages for tests, formatted with their texts.
#pragma once

#include "rdmsg.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace msgrec {

// Keeps every message the read side reports in one shared log, so that a test can ask afterwards
// what was said. Start empties the log and installs Record as the hook; from then on each report
// is formatted with the text for its number and appended in order. The query functions only read
// the log, so a test calls Start first, runs the code under test and then asks.
struct Msg {
   int num;
   std::string text;
};

// Being a static inside an inline function, the vector is the same one in every source file that
// includes this header, and it exists from the first call on.
inline std::vector<Msg> &
Log()
{
   static std::vector<Msg> log;
   return log;
}

// An unlisted number yields an empty format, so its message is still logged, only without text.
inline const char *
Format(int num)
{
   // Each format has to match the arguments passed with its number, since vsnprintf takes their
   // types from it: 33 reads a string and then a long, 35 an unsigned int.
   static const std::pair<int, const char *> texts[] = {
      {10, "\"%s\": warning - block sequence error"},
      {11, "warning - file synchronization error; attempting recovery ..."},
      {14, "pathname \"%s\" too big (%d max)"},
      {16, "\"%s\": can't open"},
      {17, "\"%s\": warning - file close error"},
      {18, "\"%s\": read error"},
      {19, "\"%s\": warning - file was truncated"},
      {21, "\"%s\": warning - can't set user id: Not owner"},
      {22, "\"%s\": warning - can't set group id: Permission denied"},
      {33, "\"%s\": warning - %ld block checksum errors"},
      {34, "internal bug in routine \"%s\""},
      {35, "can't allocate %u more bytes"},
      {38, "\"%s\": seek error"},
      {39, "warning - info block checksum error"},
      {40, "\"%s\": write error"},
      {41, "\"%s\": warning - error setting mode"},
      {42, "\"%s\": warning - error setting owner/group"},
      {43, "\"%s\": warning - error setting times"},
      {44, "\"%s\": error making node"},
      {45, "\"%s\": can't link to \"%s\""},
      {47, "warning - missing archive header block; starting at volume %d"},
      {51, "date conversion error: \"%s\""},
      {55, "error - illegal wildcard pattern: \"%s\", %s"},
      {56, "\"%s\": can't overwrite"},
      {58, "\"%s\": can't access for read"},
      {66, "\"%s\": not restored"},
      {68, "\"%s\": warning - not found or not selected"},
      {69, "warning - may have to use -F option to read archive"},
      {71, "\"%s\": error making directory"},
      {72, "\"%s\": error reading symbolic link"},
      {74, "\"%s\": could not make symbolic link"},
      {88, "\"%s\": decompression failed (%s)"},
      {92, "bad number of bits (%d) for compression (max %d)"},
      {116, "%s"},
      {140, "error - unable to read include/exclude pattern file: \"%s\""},
      {141, "warning - tavxpat pattern: \"%s\", %s"},
      {175, "error - bad pattern match on: \"%s\", %s"},
      {192, "\"%s\": compression error (%s), data is corrupted"},
      {193, "\"%s\": decompression error (%s)"},
      {204, "filename \"%s\" too long, changed to \"%s\""},
      {209, "warning - skipped archive file \"%s\""},
      {213, "could not read password file"},
      {215, "translating \"%s\" to \"%s\""},
      {216, "translating \"%s\" to \"%s\""},
      {218, "error - unable to read translate table file: \"%s\""},
      {219, "translation table error '%s' : %s"},
      {221, "\"%s\" : cannot overwrite directory with file"},
      {222, "\"%s\" : cannot overwrite file with directory"},
      {233, "warning - unable to read smart-restore pattern file: %s"},
      {234, "warning - smart-restore parse error '%s' on line '%s'"},
      {241, "warning - cannot translate \"%s\" to \"%s\""},
      {245, "\"%s\": skipped file, %s"},
      {247, "sparse file \"%s\" restored as normal file"},
      {250, "unable to create node file \"%s\" - permission denied."},
   };
   for (const auto &t : texts)
      if (t.first == num)
         return t.second;
   return "";
}

inline int
Record(int num, ...)
{
   char buf[4096];
   va_list ap;
   va_start(ap, num);
   // Text beyond 4095 characters is cut off, which leaves room for the terminating null.
   vsnprintf(buf, sizeof buf, Format(num), ap);
   va_end(ap);
   Log().push_back({num, buf});
   return 0;
}

inline void
Start()
{
   Log().clear();
   RdMsg_SetHook(Record);
}

// Tells an absent message from one logged with empty text, which Text cannot do.
inline bool
Has(int num)
{
   for (const Msg &m : Log())
      if (m.num == num)
         return true;
   return false;
}

// With several messages of the same number, the earliest one is returned.
inline std::string
Text(int num)
{
   for (const Msg &m : Log())
      if (m.num == num)
         return m.text;
   return "";
}

// Number 116 has the bare format "%s", so these are the lines as they were passed in, in order.
inline std::vector<std::string>
Listing()
{
   std::vector<std::string> out;
   for (const Msg &m : Log())
      if (m.num == 116)
         out.push_back(m.text);
   return out;
}

} // namespace msgrec

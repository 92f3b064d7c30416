// Listing modes: table of contents, inspection and header information.
#include "block.h"
#include "devtab.h"
#include "entry.h"
#include "modes.h"
#include "msg.h"
#include "rdmsg.h"
#include "readar.h"
#include "readopts.h"
#include "run.h"
#include "select.h"
#include "tty.h"
#include "volume.h"

#include <string>
#include <sys/stat.h>

namespace {

bool
Listed(const Entry *e)
{
   return e->match == MC_NAMED || e->match == MC_BELOW;
}

// An entry that is not selected returns before the prompt, and one refused at the prompt is left
// out of the read count as well as the listing.
void
TocEntry(const uint8_t *hdr, Entry *e)
{
   if (!Listed(e))
      return;
   if (run.o_w && !tty_confirm("t", e->name))
      return;
   list_long(hdr, e);
   count_read(e);
}

void
InspectEntry(const uint8_t *hdr, Entry *e)
{
   if (!Listed(e))
      return;
   if (run.o_w && !tty_confirm("i", e->name))
      return;
   count_read(e);
   verbosity(e);
   DataReader r;
   data_begin(&r, hdr, e);
   if (r.inHeader)
      return;
   const uint8_t *p;
   while (data_next(&r, &p) > 0)
      show_remaining(e, r.left, false);
   show_remaining(e, 0, true);
}

// Set by the first entry of a pass, so header_info resets it before reading.
bool gCatalogDone = false;

void
CatalogEntry(const uint8_t *hdr, Entry *e)
{
   if (gCatalogDone)
      return;
   // Set before the flag test: when the first entry is no catalog, message 237 appears once and
   // later entries are ignored.
   gCatalogDone = true;
   if (!(e->flags & EF_CATALOG)) {
      rd_msg(237);
      return;
   }
   DataReader r;
   data_begin(&r, hdr, e);
   // Collected whole before splitting, because a line may run across two data blocks.
   std::string text;
   const uint8_t *p;
   long n;
   while ((n = data_next(&r, &p)) > 0)
      text.append(reinterpret_cast<const char *>(p), (size_t)n);
   size_t start = 0;
   while (start < text.size()) {
      size_t nl = text.find('\n', start);
      // A last line without a newline ends with the text. For "a\nb" the lines start at 0 and 2,
      // then start becomes 4 and the loop ends.
      if (nl == std::string::npos)
         nl = text.size();
      rd_list(text.substr(start, nl - start).c_str());
      start = nl + 1;
   }
}

void
BeginPass(char letter)
{
   run.mode = letter;
   rd_mode_letter = letter;
   // Static, so a pointer to it stays valid after the return.
   static char modeText[2];
   modeText[0] = letter;
   modeText[1] = 0;
   g_sel.modeLetter = modeText;
   g_ropt.readMode = true;
}

} // namespace

TavStatus
table_of_contents()
{
   BeginPass('t');
   // The chain stops at the first TAV_END, so ar_close is reached only when all three steps
   // succeeded.
   if (ready_pass("table of contents") == TAV_END || ar_open(false) == TAV_END ||
       read_archive(TocEntry) == TAV_END)
      return TAV_END;
   ar_close();
   return TAV_GO;
}

TavStatus
inspect_archive()
{
   if (run.m_create && cur_dev && (cur_dev->flags & DF_NOREWIND)) {
      rd_msg(223);
      return TAV_END;
   }
   BeginPass('i');
   if (ready_pass("archive inspection") == TAV_END || ar_open(false) == TAV_END ||
       read_archive(InspectEntry) == TAV_END)
      return TAV_END;
   ar_close();
   return TAV_GO;
}

TavStatus
header_info()
{
   BeginPass('g');
   // With as_writecnt set, both the preparation and the catalog are skipped, and the archive is
   // just opened and closed.
   if (!run.as_writecnt && ready_pass("giving header info") == TAV_END)
      return TAV_END;
   if (ar_open(false) == TAV_END)
      return TAV_END;
   if (run.m_hdrinfo >= 2 && !run.as_writecnt) {
      gCatalogDone = false;
      if (read_archive(CatalogEntry) == TAV_END)
         return TAV_END;
   }
   ar_close();
   return TAV_GO;
}

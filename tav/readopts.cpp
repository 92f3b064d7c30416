// The read side's settings record.
#include "readopts.h"

ReadOpts g_ropt;

/*
 * COWDiskCheck.h --
 *
 *    The consistency checker of copy-on-write disk files: the admission
 *    test an open runs on the header, the open-time decision that asks the
 *    user, and the check itself, which analyses the header and the block
 *    map, reports what it finds and, when it may write, clears map entries
 *    that point where no block can be.
 */
#ifndef LIB_DISK_COWDISKCHECK_H
#define LIB_DISK_COWDISKCHECK_H

#include "lib/disk/COWDisk.h"

/* TRUE when the file needs checking (not check-capable, inconsistent, dirty or truncated). */
bool COWCheckNeeded(const COWDiskHeader *hdr, const char *path, uint32_t fileSectors);

/*
 * Asks the user what to do with a file that needs checking.  *check
 * (TRUE on entry) is cleared when the disk is to be opened without
 * checking; *readOnly tells whether the user cannot write the file.
 * 0, or -1 when the user chose to quit.
 */
int COWDiskAskCheck(const COWDiskHeader *hdr, const char *path, DiskMode mode, bool *check,
                    bool *readOnly);

/*
 * Checks the file at path, repairing what is safe to repair when the mode
 * is not nonpersistent and the file is writable.  0 when the file is
 * consistent, was repaired, needed no check or was only analysed; -1 when
 * errors remain, a repair was refused, or on a failure (message appended).
 */
int COWDisk_Check(const char *path, bool readOnly, DiskMode mode, bool onlyIfNeeded);

#endif

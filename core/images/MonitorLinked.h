/*
 * MonitorLinked.h --
 *
 *    The monitor linked into the program itself (library ostrel_vmm),
 *    entered through the driver stand-in like the placed image.  Tests
 *    use it, and the program uses it until the placed image is entered.
 */
#ifndef CORE_MONITORLINKED_H
#define CORE_MONITORLINKED_H

/* Registers the linked monitor with the driver stand-in. */
void MonitorLinked_Install(void);

#endif // CORE_MONITORLINKED_H

/*
 * MainDefaults.h --
 *
 *    Reads every device and user-interface key once with its default at
 *    start, so that the configuration store holds a value for each.
 */
#ifndef MACHINE_MAINDEFAULTS_H
#define MACHINE_MAINDEFAULTS_H

bool MainDefaultsInit(void);
void MainTouchDefaults(void);
/* The default of "parallel%d.bidirectional" for a host kernel version. */
bool MainParallelBidirectionalDefault(int major, int minor);

#endif // MACHINE_MAINDEFAULTS_H

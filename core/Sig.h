/*
 * Sig.h --
 *
 *    Central signal handling.  Every signal has a delivery mode: fatal
 *    (the devices are suspended, then the default action or a core file),
 *    deferred (counted in the handler, the callback runs later from the
 *    monitor loop or the toolkit's event loop), or immediate (the callback
 *    runs inside the handler).  Faults during memory probes jump back to
 *    the probing code.
 */
#ifndef CORE_SIG_H
#define CORE_SIG_H

#include <csetjmp>
#include <csignal>
#include <cstdint>

enum SigMode : uint32_t {
   SIG_MODE_NONE = 0,
   SIG_MODE_FATAL = 1,
   SIG_MODE_DEFERRED = 2,
   SIG_MODE_REFUSED = 3,
   SIG_MODE_IMMEDIATE_NOMARK = 4, // callback runs, in-callback flag untouched
   SIG_MODE_IMMEDIATE = 5,        // in-callback flag set, then callback
};

enum { SIG_MAX = 64 };

typedef void (*SigCallbackFn)(int sig, void *data);

bool Sig_Init(void);
void Sig_Exit(void);
void Sig_Callback(int sig, SigMode mode, SigCallbackFn fn, void *data);
void Sig_CallbackDone(int sig);
void Sig_DispatchDeferred(void);
void Sig_SetGUIMode(bool on);
void Sig_Reraise(int sig);

void SigBlockAll(sigset_t *old);
void SigBlockOne(int sig, sigset_t *old);
void SigRestoreMask(const sigset_t *old);

/*
 * Memory-probe guard:
 *    if (Sig_ProbeBegin(sigsetjmp(*Sig_ProbeJmpBuf(), 1)) != 0) {
 *       ... a fault happened (the value is the signal) ...
 *    } else {
 *       ... probe ...
 *       Sig_ProbeEnd();
 *    }
 */
sigjmp_buf *Sig_ProbeJmpBuf(void);
int Sig_ProbeBegin(int setjmpResult);
void Sig_ProbeEnd(void);

/*
 * One routine that gives back shared state outside the process (the X
 * server's keyboard and pointer settings during a grab) when the program
 * ends abnormally: it runs once, first thing on a fatal signal and on a
 * panic's exit, and a run of it that gets no answer for 10 s ends the
 * program.  Null removes it.
 */
void Sig_SetFatalRestoreHook(void (*fn)(void));
void Sig_RunFatalRestoreHook(void);

/* The mode a signal currently has (tests and diagnostics). */
SigMode Sig_GetMode(int sig);

#endif // CORE_SIG_H

// What the user does to an update on POSIX: the signals that ask a program
// to stop. Ending the process there would leave the temporary file behind
// and the announced line unfinished; instead the first such signal is only
// noted, and the update fails at its next step with an error that names the
// signal, removing its temporary file as after any failure.
#include <signal.h>
#include <unistd.h>

#include "platform/posix/update.h"

// SIGXCPU too: a CPU time limit (ulimit -t) is met in the middle of an update.
static const int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU};

// What the handler reads and writes besides Update's directory and
// temporary file's name, set before it is marked: nothing else is
// async-signal-safe.
static volatile sig_atomic_t Caught = 0;
static volatile sig_atomic_t TemporaryOnDisk = 0;

static BOOL Catching = FALSE;
static sigset_t BeforeHeld;

static sigset_t StopSignalSet(void)
{
    sigset_t Set;
    sigemptyset(&Set);
    for (int Signal : STOP_SIGNALS)
        sigaddset(&Set, Signal);
    return Set;
}

static void OnStopSignal(int Signal)
{
    if (Caught == 0) {
        Caught = Signal;
        return;
    }
    if (TemporaryOnDisk)
        unlinkat(Update.Directory, Update.Temporary, 0);
    struct sigaction Action = {};
    Action.sa_handler = SIG_DFL;
    sigemptyset(&Action.sa_mask);
    sigaction(Signal, &Action, NULL);
    // Held back while the handler runs; its default action ends the process
    // as soon as the handler returns.
    raise(Signal);
}

void CatchStopSignals(void)
{
    if (Catching)
        return;
    Catching = TRUE;
    struct sigaction Action = {};
    Action.sa_handler = OnStopSignal;
    Action.sa_mask = StopSignalSet();  // one handler at a time
    Action.sa_flags = SA_RESTART;
    for (int Signal : STOP_SIGNALS) {
        struct sigaction Current;
        // A signal that the caller ignores (nohup, a background job) stays
        // ignored.
        if (sigaction(Signal, NULL, &Current) == 0 && Current.sa_handler != SIG_IGN)
            sigaction(Signal, &Action, NULL);
    }
}

BOOL NotStopped(void) { return Caught == 0 || FailWith(ERROR_PROFILE_INTERRUPTED + (DWORD)Caught); }

void HoldStopSignals(BOOL Held)
{
    sigset_t Set = StopSignalSet();
    if (Held)
        sigprocmask(SIG_BLOCK, &Set, &BeforeHeld);
    else
        sigprocmask(SIG_SETMASK, &BeforeHeld, NULL);
}

void MarkTemporaryOnDisk(BOOL OnDisk) { TemporaryOnDisk = OnDisk; }

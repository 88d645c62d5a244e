#ifndef TIDEMARK_GUI_TIDEMARKAPP_H
#define TIDEMARK_GUI_TIDEMARKAPP_H

// The application object: makes the job settings and the two managers, runs
// the main window, and takes everything down again in a fixed order.

class CTidemarkApp {
public:
    CTidemarkApp();

    // Runs the whole program; the caller has made the QApplication. Returns
    // false, as there is no further event loop to run afterwards.
    //
    // SIGTERM, SIGHUP and SIGINT end the run the way Stop ends a job: the
    // transfer is cancelled and the converter ended, the files stay, and the
    // main window closes without the close guard's questions; the teardown
    // follows as after a normal close. A signal during the teardown changes
    // nothing.
    bool InitInstance();

    // After InitInstance: when a signal ended the run, ends the process as
    // that signal ends a program that does not catch it, so that the shell
    // or the session sees why it ended; otherwise returns.
    static void EndIfSignalled();

    // Deletes the three managers in their order. A check still running is
    // cancelled, which closes its connections at once; its analysis, which
    // then makes no further request, is waited for at most
    // `analysisWaitMs`. A conversion still running (a signal ended the run)
    // is cancelled and waited for at most kConversionWaitAtExitMs, so that
    // its converter is gone before the program. Should either still run,
    // the process ends here, with its output flushed but without the static
    // destructors, which would free what that thread is using.
    static void ReleaseManagers(unsigned analysisWaitMs = kAnalysisWaitAtExitMs);

    static const unsigned kAnalysisWaitAtExitMs = 2000;
    // A cancelled run ends within one look at its child; only a converter
    // held up in the kernel (a stalled network file system) takes longer.
    static const unsigned kConversionWaitAtExitMs = 5000;
};

extern CTidemarkApp theApp;

#endif

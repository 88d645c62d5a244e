#ifndef TIDEMARK_GUI_TIDEMARKAPP_H
#define TIDEMARK_GUI_TIDEMARKAPP_H

// The application object: makes the job settings and the two managers, runs
// the main window, and takes everything down again in a fixed order.

class CTidemarkApp {
public:
    CTidemarkApp();

    // Runs the whole program; the caller has made the QApplication. Returns
    // false, as there is no further event loop to run afterwards.
    bool InitInstance();

    // Deletes the three managers in their order. An analysis the user gave
    // up on (a cancelled check) may still be reading a page on its thread,
    // which cannot be interrupted: it is waited for at most
    // `analysisWaitMs`. Should it still run, the process ends here, with its
    // output flushed but without the static destructors, which would free
    // what that thread is using.
    static void ReleaseManagers(unsigned analysisWaitMs = kAnalysisWaitAtExitMs);

    static const unsigned kAnalysisWaitAtExitMs = 2000;
};

extern CTidemarkApp theApp;

#endif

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
};

extern CTidemarkApp theApp;

#endif

#include "gui/TidemarkApp.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include <QFile>

#include "ConversionManager.h"
#include "DownloadManager.h"
#include "JobSettings.h"
#include "gui/TidemarkDlg.h"
#include "parser/page_log.hpp"
#include "platform/state_folder.hpp"
#include "platform/termination_signals.hpp"

CTidemarkApp theApp;

namespace {

// Should the program end without passing the normal teardown (exit() from
// somewhere), these still delete what the global pointers hold, in this
// order. After a normal run they find nothing.
void DeleteJobSettingsAtExit() {
    g_pJobSettings.reset();
}
void DeleteDownloadManagerAtExit() {
    g_pDownloadManager.reset();
}
void DeleteConversionManagerAtExit() {
    g_pConversionManager.reset();
}

// Clears the global pointer first, then deletes the object, so nothing that
// runs during the deletion finds a half-destroyed manager through it.
template <class T>
void ClearAndDelete(std::unique_ptr<T>& global) {
    std::unique_ptr<T> owned(std::move(global));
    owned.reset();
}

}  // namespace

CTidemarkApp::CTidemarkApp() = default;

bool CTidemarkApp::InitInstance() {
    // Registered here rather than at static initialisation, so that they run
    // before the global pointers themselves are destroyed. Handlers run in
    // reverse order of registration.
    static const bool registered = [] {
        std::atexit(DeleteConversionManagerAtExit);
        std::atexit(DeleteDownloadManagerAtExit);
        std::atexit(DeleteJobSettingsAtExit);
        return true;
    }();
    (void)registered;

    // Caught from before the managers exist to the end of their teardown:
    // a signal before the main window runs ends it as soon as it does, one
    // after it has closed lets the teardown finish.
    platform::termination_watch termination;

    std::setlocale(LC_ALL, "");
    // A page log holds megabytes of pages: it belongs in the user's state
    // folder, not in whatever folder the program was started from.
    kestrel::downloader::set_page_log_folder(
        QFile::encodeName(platform::state_folder() + QStringLiteral("/Logs")).toStdString());

    g_pJobSettings.reset(new CJobSettings);
    CConversionManager::CreateInstance();
    g_pDownloadManager.reset(new CDownloadManager);

    {
        CTidemarkDlg dlg;
        termination.set_handler([&dlg](int) { dlg.OnTerminationRequest(); });
        dlg.DoModal();
        termination.set_handler(nullptr);
    }

    ReleaseManagers();
    return false;
}

void CTidemarkApp::EndIfSignalled() {
    if (const int signal = platform::caught_termination_signal()) {
        platform::end_by_signal(signal);
    }
}

void CTidemarkApp::ReleaseManagers(unsigned analysisWaitMs) {
    // A check still running is given up first: its connections close at
    // once, and it ends well within the wait.
    if (g_pDownloadManager) {
        g_pDownloadManager->CancelParse();
    }
    const bool analysisEnded = !g_pDownloadManager || g_pDownloadManager->WaitForParse(analysisWaitMs);
    if (g_pConversionManager) {
        g_pConversionManager->CancelConversion();
    }
    const bool conversionEnded =
        !g_pConversionManager || g_pConversionManager->WaitForConversion(kConversionWaitAtExitMs);

    ClearAndDelete(g_pDownloadManager);
    if (conversionEnded) {
        ClearAndDelete(g_pConversionManager);
    } else {
        // Deleting it would wait for the run without end; the run uses it
        // until the process ends, and its converter ends with the process.
        g_pConversionManager.release();
    }
    ClearAndDelete(g_pJobSettings);

    if (!analysisEnded || !conversionEnded) {
        // Everything else of ours is down; only the analysis (whose answer
        // finds no manager) or the conversion's run (on the manager left to
        // it) goes on. What is left to lose is buffered output.
        EndIfSignalled();
        std::cout.flush();
        std::wcout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(0);
    }
}

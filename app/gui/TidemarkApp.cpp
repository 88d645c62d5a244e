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
        dlg.DoModal();
    }

    ReleaseManagers();
    return false;
}

void CTidemarkApp::ReleaseManagers(unsigned analysisWaitMs) {
    const bool analysisEnded = !g_pDownloadManager || g_pDownloadManager->WaitForParse(analysisWaitMs);

    ClearAndDelete(g_pDownloadManager);
    ClearAndDelete(g_pConversionManager);
    ClearAndDelete(g_pJobSettings);

    if (!analysisEnded) {
        // Everything of ours is down; only the analysis runs, and its answer
        // finds no manager. What is left to lose is buffered output.
        std::cout.flush();
        std::wcout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(0);
    }
}

// Tidemark: saves videos from video-sharing sites to the user's disk.

#include <QApplication>
#include <QIcon>

#include "gui/Resource.h"
#include "gui/TidemarkApp.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tidemark"));
    QApplication::setWindowIcon(
        QIcon(LoadResourcePicture(QStringLiteral("ICON"), IDR_MAINFRAME, QSize(64, 64))));
    theApp.InitInstance();
    CTidemarkApp::EndIfSignalled();
    return 0;
}

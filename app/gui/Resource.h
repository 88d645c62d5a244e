#ifndef TIDEMARK_GUI_RESOURCE_H
#define TIDEMARK_GUI_RESOURCE_H

// The numbers of the dialogs' pictures and controls. Pictures live in the
// program's resources under ":/<kind>/<number>" (app/res/tidemark.qrc);
// controls carry their number as object name, so GetDlgItem finds them.

#include <QPixmap>
#include <QSize>
#include <QString>

// Pictures.
const int IDR_MAINFRAME = 128;           // application icon
const int IDR_GIF_URL_CHECK = 140;       // the URL check's animation (GIF)
const int IDB_ABOUT = 151;
const int IDB_HEADER_TITLE = 152;
const int IDB_HEADER_STEPS = 153;
const int IDI_DOWNLOAD_PLAYERS = 134;
const int IDI_DOWNLOAD_DEVICES = 135;
const int IDI_STOP = 136;
const int IDI_PAUSE = 137;
const int IDI_RESUME = 138;
const int IDI_OPEN = 146;
const int IDI_SHOW_IN_FOLDER = 147;
const int IDI_DOWNLOAD_NEW = 148;

// The About box's command.
const unsigned IDM_ABOUTBOX = 0x0010;

// Controls.
const int IDC_STATIC_HEADER_TITLE = 1004;
const int IDC_STATIC_HEADER_STEPS = 1005;
const int IDC_URL = 1006;
const int IDC_PAGE_FRAME = 1007;
const int IDC_DOWNLOAD_PLAYERS = 1008;
const int IDC_DOWNLOAD_DEVICES = 1009;
const int IDC_FOLDER = 1010;
const int IDC_PROGRESS = 1011;
const int IDC_PAUSE = 1013;
const int IDC_STOP = 1015;
const int IDC_TITLE = 1020;
const int IDC_SHOW_IN_FOLDER = 1021;
const int IDC_OPEN = 1022;
const int IDC_DOWNLOAD_NEW = 1023;
const int IDC_CAPTION3 = 1027;
const int IDC_SUMMARY = 1028;
const int IDC_CAPTION2 = 1029;
const int IDC_ANIMATION = 1032;
const int IDC_TEXT_LINE = 1040;
const int IDC_ABOUT_PICTURE = 1043;

// A picture resource drawn at `size` pixels (its own size when empty).
QPixmap LoadResourcePicture(const QString& kind, int id, const QSize& size = QSize());

#endif

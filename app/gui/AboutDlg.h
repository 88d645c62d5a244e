#ifndef TIDEMARK_GUI_ABOUTDLG_H
#define TIDEMARK_GUI_ABOUTDLG_H

// The About box: the program's picture, its name and version, and OK.

#include "platform/widgets/dialog.hpp"

class CAboutDlg : public platform::dialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

#endif

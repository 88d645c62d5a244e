/*
 * Builds the About box: a dialog of fixed size holding a picture, a centred version line and a
 * default OK button, each set at given coordinates by place().
 */
#include "gui/AboutDlg.h"

#include <QLabel>
#include <QPushButton>

#include "gui/Resource.h"

CAboutDlg::CAboutDlg(QWidget* parent) : platform::dialog(parent, 239, 217) {
    setWindowTitle(QStringLiteral("About Tidemark"));
    setFixedSize(size());

    auto* picture = new QLabel(this);
    SetDlgCtrlID(picture, IDC_ABOUT_PICTURE);
    place(picture, 20, 26, 201, 140);
    // The picture is asked for at the label's size, which place() has only just set, so the two
    // calls keep this order.
    picture->setPixmap(LoadResourcePicture(QStringLiteral("BITMAP"), IDB_ABOUT, picture->size()));

    auto* version = new QLabel(QStringLiteral("Tidemark version 3.2"), this);
    place(version, 77, 7, 86, 8);
    version->setAlignment(Qt::AlignCenter);

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    place(ok, 95, 179, 50, 16);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, [this] { OnOK(); });
}

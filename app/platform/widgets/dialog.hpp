#ifndef TIDEMARK_PLATFORM_WIDGETS_DIALOG_HPP
#define TIDEMARK_PLATFORM_WIDGETS_DIALOG_HPP

// The base of every dialog and wizard page.
//
// A dialog is laid out in dialog units (place()), is either run modally
// (DoModal) or made a child page of another dialog (Create), and owns a
// message window: workers post to GetSafeHwnd() and the messages arrive at
// OnMessage() on the user-interface thread, which the derived dialog routes
// to its handlers. When a modal run ends, the dialog and every page inside it
// close their handles, so a worker still posting to them reaches nothing.
// Escape and the window's close box both end up in OnCancel().

#include <QColor>
#include <QDialog>

#include <memory>

#include "platform/widgets/dialog_units.hpp"
#include "platform/widgets/message_box.hpp"
#include "platform/window_handle.hpp"

namespace platform {

class dialog : public QDialog {
    Q_OBJECT
public:
    // The template's size in dialog units; the dialog takes that size in
    // pixels of its font.
    dialog(QWidget* parent, int width_units, int height_units);
    ~dialog() override;

    // Opens the window for messages, runs OnInitDialog() and the modal loop;
    // returns the value given to EndDialog (IDOK or IDCANCEL by default).
    int DoModal();
    // Makes the dialog a child window of `parent` (a wizard page, which
    // starts hidden) or, with no parent, a window of its own that runs
    // without a modal loop (shown by the caller); opens it for messages and
    // runs OnInitDialog().
    bool Create(QWidget* parent);
    // Ends the modal loop with `result` and closes the dialog and its pages
    // for messages.
    void EndDialog(int result);

    // The handle workers post to; null before DoModal/Create.
    window_handle GetSafeHwnd() const;

    // The dialog-unit measure of this dialog's font.
    dialog_units units() const;
    // Moves and sizes a control to a template position (dialog units).
    void place(QWidget* control, int x, int y, int width, int height) const;

    // Gives a control its number, by which GetDlgItem finds it.
    static void SetDlgCtrlID(QWidget* control, int id);
    // The control of that number among the dialog's own controls; null when
    // there is none.
    QWidget* GetDlgItem(int id) const;

    // A message box over this dialog, or over its owner while the dialog is
    // not shown yet (see message_box.hpp).
    int MessageBox(const QString& text, const QString& caption, UINT type);

    // Paints the dialog's background in one colour (the pages are white).
    void SetBackgroundColor(const QColor& colour);

    // Escape and the close box end here (OnCancel), as does Enter (OnOK).
    void reject() override;
    void accept() override;

protected:
    // Runs once the window exists; the derived dialog registers its handle
    // and fills its controls here.
    virtual bool OnInitDialog();
    // The message map: every posted message arrives here, in posting order.
    virtual void OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    // Escape, the close box and a Cancel button end here.
    virtual void OnCancel();
    virtual void OnOK();

    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void open_window();
    // Closes this dialog's handle and those of the pages inside it.
    void close_windows();

    std::unique_ptr<message_window> window_;
    bool ending_ = false;
};

}  // namespace platform

#endif

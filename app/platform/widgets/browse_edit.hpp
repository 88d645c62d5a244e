#ifndef TIDEMARK_PLATFORM_WIDGETS_BROWSE_EDIT_HPP
#define TIDEMARK_PLATFORM_WIDGETS_BROWSE_EDIT_HPP

// An edit box that may carry a browse button inside its right-hand end: a
// folder button that picks a folder in a dialog, or a button with its own
// label whose press goes to OnBrowse().

#include <QLineEdit>
#include <QRect>

class QPushButton;

namespace platform {

class browse_edit : public QLineEdit {
    Q_OBJECT
public:
    explicit browse_edit(QWidget* parent);

    // A button `width` pixels wide, labelled `label`, that calls OnBrowse().
    void EnableBrowseButton(bool enable, const QString& label, int width);
    // A button that lets the user pick a folder; the folder becomes the text.
    void EnableFolderBrowseButton();

    bool browse_button_enabled() const { return mode_ != mode_none; }
    int browse_button_width() const { return button_width_; }
    QPushButton* browse_button() const { return button_; }

protected:
    // The browse button was pressed.
    virtual void OnBrowse();
    // Places the browse button after a size change; derived edits may lay it
    // out themselves through SetButtonRect.
    virtual void OnChangeLayout();
    void SetButtonRect(const QRect& rect);

    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    enum mode { mode_none, mode_custom, mode_folder };
    void make_button(const QString& label, int width);
    void on_button();

    mode mode_ = mode_none;
    int button_width_ = 0;
    QPushButton* button_ = nullptr;
};

}  // namespace platform

#endif

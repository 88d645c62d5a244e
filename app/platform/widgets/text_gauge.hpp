#ifndef TIDEMARK_PLATFORM_WIDGETS_TEXT_GAUGE_HPP
#define TIDEMARK_PLATFORM_WIDGETS_TEXT_GAUGE_HPP

// A text of one or several lines ("\n" breaks them) drawn in one colour,
// with its own font size and alignment: the captions and the summary.

#include <QColor>
#include <QString>
#include <QWidget>

namespace platform {

class text_gauge : public QWidget {
    Q_OBJECT
public:
    explicit text_gauge(QWidget* parent);

    void SetText(const QString& text, const QColor& colour);
    QString GetText() const { return text_; }
    QColor GetTextColor() const { return colour_; }
    // Point size of the text; 0 keeps the dialog font's size.
    void SetFontSize(qreal points);
    void SetAlignment(Qt::Alignment alignment);
    // Paints the new content now rather than at the next idle moment.
    void Redraw();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QColor colour_ = Qt::black;
    qreal points_ = 0;
    Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
};

}  // namespace platform

#endif

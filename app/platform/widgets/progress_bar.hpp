#ifndef TIDEMARK_PLATFORM_WIDGETS_PROGRESS_BAR_HPP
#define TIDEMARK_PLATFORM_WIDGETS_PROGRESS_BAR_HPP

// A progress bar with a range and a position. A position outside the range
// leaves the bar at the nearer end of it, the way the desktop's progress
// bars have always behaved.

#include <QProgressBar>

namespace platform {

class progress_bar : public QProgressBar {
    Q_OBJECT
public:
    explicit progress_bar(QWidget* parent);

    void SetRange(int lowest, int highest);
    void SetPos(int position);
    int GetPos() const { return value(); }
};

}  // namespace platform

#endif

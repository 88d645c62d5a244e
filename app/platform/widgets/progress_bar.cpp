/*
 * Adapts the toolkit's progress bar: its text is hidden, the range is set directly, and each
 * position is clamped into that range.
 */
#include "platform/widgets/progress_bar.hpp"

namespace platform {

progress_bar::progress_bar(QWidget* parent) : QProgressBar(parent) {
    setTextVisible(false);
}

void progress_bar::SetRange(int lowest, int highest) {
    setRange(lowest, highest);
}

void progress_bar::SetPos(int position) {
    setValue(qBound(minimum(), position, maximum()));
}

}  // namespace platform

#ifndef TIDEMARK_WINDOW_MESSAGES_H
#define TIDEMARK_WINDOW_MESSAGES_H

// The messages through which the managers' worker threads (and page 3) reach
// the windows. lParam is 0 for all of them.

#include "platform/window_handle.hpp"

// Page 3's "Download New", to the main dialog: show page 1 again. wParam 0.
const platform::UINT WM_RESTART_WIZARD = platform::WM_USER + 10;
// The download's state changed; wParam is the download_state_t.
const platform::UINT WM_DOWNLOAD_STATE = platform::WM_USER + 11;
// New download figures: the receiver copies the statistics. wParam 0.
const platform::UINT WM_DOWNLOAD_PROGRESS = platform::WM_USER + 12;
// The conversion's status changed; wParam is the EConvertStatus.
const platform::UINT WM_CONVERT_STATUS = platform::WM_USER + 13;
// New conversion figures: the receiver copies the progress. wParam 0.
const platform::UINT WM_CONVERT_PROGRESS = platform::WM_USER + 14;
// The answer to a URL check: wParam 0 when the first video can be offered,
// 1 otherwise.
const platform::UINT WM_URL_PARSED = platform::WM_USER + 15;

#endif

#ifndef TIDEMARK_PLATFORM_STATE_FOLDER_HPP
#define TIDEMARK_PLATFORM_STATE_FOLDER_HPP

// Where the program keeps what it writes for itself (its page logs): the
// per-user state folder of the XDG base directory rules, never the folder
// the program happened to be started from.

#include <QString>

namespace platform {

// "<base>/tidemark", where base is `xdg_state_home` when it is an absolute
// path, else `home` + "/.local/state" (an unset, empty or relative
// XDG_STATE_HOME counts as none).
QString state_folder(const QString& xdg_state_home, const QString& home);

// The same for this process's environment and the user's home folder.
QString state_folder();

}  // namespace platform

#endif

#ifndef TIDEMARK_PLATFORM_WIDGETS_DESKTOP_HPP
#define TIDEMARK_PLATFORM_WIDGETS_DESKTOP_HPP

// What the program asks of the desktop: the user's Downloads folder, opening
// a file with its associated program, and showing a file selected in a
// folder window.
//
// "Show in folder" asks the file manager over the session bus
// (org.freedesktop.FileManager1.ShowItems); where no file manager answers,
// or the bus itself does not, the folder itself is opened instead.
//
// Tests see these requests through a hook instead of starting programs.

#include <QString>

#include <functional>

namespace platform {

struct desktop_request {
    enum kind_type {
        open_url,    // open a file or folder with its associated program
        show_items   // ask the file manager to show a file selected
    };
    kind_type kind;
    QString url;   // a file:// URL
};

// With a hook set, every request goes to it instead of the desktop; its
// result stands for the desktop's answer (false from show_items makes the
// folder open instead). An empty hook brings the desktop back. Returns the
// previous hook. User-interface thread only.
typedef std::function<bool(const desktop_request&)> desktop_hook;
desktop_hook set_desktop_hook(desktop_hook hook);

// The user's Downloads folder as the desktop names it, made (with its
// parents) when it is missing; the home folder when it cannot be made. A
// name that is no absolute path counts as none: "Downloads" in the home
// folder stands in. Home is $HOME when that is absolute, else the
// account's home folder; empty when there is none either.
QString downloads_folder();

// Opens the file with its associated program; false when that could not be
// started.
bool open_document(const QString& path);

// Shows the file selected in a folder window; falls back to opening its
// folder. False when neither could be started. The file manager is looked
// for off this thread, and a session bus that does not answer within a
// couple of seconds counts as none; so the outcome may come after the
// return: `failed_later` is then called, on this thread, when neither could
// be started.
bool show_in_folder(const QString& path, const std::function<void()>& failed_later);

}  // namespace platform

#endif

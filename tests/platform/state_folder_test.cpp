/*
 * Checks that platform::state_folder appends "tidemark" to an absolute XDG state home, ignoring a
 * trailing slash, and otherwise falls back to home's ".local/state/tidemark", even when home is
 * the root.
 */
#include "platform/state_folder.hpp"

#include <gtest/gtest.h>

namespace {

TEST(StateFolder, FollowsXdgStateHomeOnlyWhenItIsAbsolute)
{
    const struct {
        const char* xdg_state_home;
        const char* home;
        const char* folder;
    } cases[] = {
        {"/var/state", "/home/ann", "/var/state/tidemark"},
        {"/var/state/", "/home/ann", "/var/state/tidemark"},
        // Unset or empty: the default under home.
        {"", "/home/ann", "/home/ann/.local/state/tidemark"},
        // A relative path is invalid and ignored.
        {"state", "/home/ann", "/home/ann/.local/state/tidemark"},
        {"./state", "/home/ann", "/home/ann/.local/state/tidemark"},
        {"~/state", "/home/ann", "/home/ann/.local/state/tidemark"},
        {"", "/", "/.local/state/tidemark"},
    };
    for (const auto& c : cases) {
        // Labels any failure with the row's state-home value; most rows share one home, so the
        // home alone would not tell them apart.
        SCOPED_TRACE(c.xdg_state_home);
        EXPECT_EQ(QString::fromUtf8(c.folder).toStdString(),
                  platform::state_folder(QString::fromUtf8(c.xdg_state_home), QString::fromUtf8(c.home)).toStdString());
    }
}

}  // namespace

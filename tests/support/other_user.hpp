#pragma once
// File access as a user who owns nothing the test made, for folders and
// files that are not the user's (a shared folder, another user's folder).
// Root passes every permission check, so while an `as_another_user` lives
// the calling thread's file accesses are checked as those of "nobody"
// (setfsuid binds that one thread only; the program's user interface runs
// on the test's thread). A test run by anyone but root is such a user
// already for what it made without permissions for its owner.

namespace tidemark {
namespace testing {

class as_another_user {
public:
    as_another_user();
    ~as_another_user();

    as_another_user(const as_another_user&) = delete;
    as_another_user& operator=(const as_another_user&) = delete;

    // False when root could not take another user's identity (a test then
    // skips: root would pass the checks it is about).
    bool active() const { return active_; }

private:
    bool switched_;
    bool active_;
};

} // namespace testing
} // namespace tidemark

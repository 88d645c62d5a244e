#include "support/other_user.hpp"

#include <sys/fsuid.h>
#include <unistd.h>

namespace tidemark {
namespace testing {

namespace {

// "nobody" on every system this runs on.
const int kNobody = 65534;

// setfsuid and setfsgid answer with the previous value whether or not they
// changed it; asking for an impossible id (-1) reads the current one.
int current_fsuid()
{
    return ::setfsuid(static_cast<uid_t>(-1));
}

} // namespace

as_another_user::as_another_user() : switched_(false), active_(true)
{
    if (::geteuid() != 0)
        return;
    switched_ = true;
    ::setfsgid(kNobody);
    ::setfsuid(kNobody);
    active_ = current_fsuid() == kNobody;
}

as_another_user::~as_another_user()
{
    if (!switched_)
        return;
    ::setfsuid(0);
    ::setfsgid(0);
}

} // namespace testing
} // namespace tidemark

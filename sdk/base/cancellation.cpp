/*
 * Keeps a flag and a list of live registrations under one mutex. Cancel sets the flag and runs
 * each listed stop while holding that lock; a new registration checks the flag under the same lock
 * and either stops at once or joins the list, so none slips between the two. Scope objects save
 * and restore the thread-local current pointer.
 */
#include "base/cancellation.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/locks.hpp>

namespace kestrel {

namespace {

typedef boost::lock_guard<boost::mutex> scoped_lock;

thread_local cancellation* current_work = nullptr;

} // namespace

cancellation::cancellation() : cancelled_(false) {}

void cancellation::cancel()
{
    scoped_lock lock(mutex_);
    // Returning here keeps each registered stop from running a second time.
    if (cancelled_)
        return;
    cancelled_ = true;
    for (registration* request : registrations_)
        request->stop_();
}

bool cancellation::cancelled() const
{
    scoped_lock lock(mutex_);
    return cancelled_;
}

void cancellation::throw_if_cancelled() const
{
    if (cancelled())
        throw boost::system::system_error(boost::asio::error::operation_aborted);
}

cancellation::registration::registration(cancellation* work, const stop_function& stop) : work_(work), stop_(stop)
{
    if (!work_)
        return;
    scoped_lock lock(work_->mutex_);
    if (work_->cancelled_)
        stop_();
    else
        work_->registrations_.push_back(this);
}

cancellation::registration::~registration()
{
    if (!work_)
        return;
    scoped_lock lock(work_->mutex_);
    std::vector<registration*>& all = work_->registrations_;
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

cancellation* cancellation::current()
{
    return current_work;
}

cancellation::scope::scope(const boost::shared_ptr<cancellation>& work) : work_(work), previous_(current_work)
{
    current_work = work_.get();
}

cancellation::scope::~scope()
{
    // Restoring rather than clearing lets an inner scope end without losing the outer one.
    current_work = previous_;
}

} // namespace kestrel

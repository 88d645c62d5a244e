#pragma once
// Giving up work that blocks in network requests, such as a page analysis
// whose check the user cancelled. Any thread may cancel; the work looks at
// the flag before each request, and each blocking request under way
// registers a stop, which the cancel runs at once to close its connection.
//
// The work reaches its cancellation through the thread it runs on
// (cancellation::current), so the layers between the thread's start and
// its requests need not pass it along.

#include <vector>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

namespace kestrel {

class cancellation : private boost::noncopyable {
public:
    typedef boost::function<void()> stop_function;

    cancellation();

    // Marks the work cancelled and runs the stop of every request under
    // way, on the calling thread. Later calls do nothing.
    void cancel();
    bool cancelled() const;

    // Throws boost::system::system_error (operation_aborted) once cancelled.
    void throw_if_cancelled() const;

    // While it lives, a cancel runs `stop`; when the work is cancelled
    // already, `stop` runs at once, inside the constructor. A stop runs
    // under the cancellation's lock: once the registration is gone no stop
    // of it runs any more, so what it stops may then be destroyed. A stop
    // must therefore be short and must not touch the cancellation.
    class registration : private boost::noncopyable {
    public:
        // Registers nothing when `work` is null.
        registration(cancellation* work, const stop_function& stop);
        ~registration();

    private:
        friend class cancellation;
        cancellation* work_;
        stop_function stop_;
    };

    // The cancellation of the work the calling thread runs; null when none.
    static cancellation* current();

    // Makes `work` the calling thread's current cancellation while it
    // lives (keeping it alive), and puts the previous one back afterwards.
    class scope : private boost::noncopyable {
    public:
        explicit scope(const boost::shared_ptr<cancellation>& work);
        ~scope();

    private:
        boost::shared_ptr<cancellation> work_;
        cancellation* previous_;
    };

private:
    mutable boost::mutex mutex_;
    bool cancelled_;
    std::vector<registration*> registrations_;
};

} // namespace kestrel

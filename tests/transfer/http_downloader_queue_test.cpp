// The download queue and the transfer facade: slots, order, threads,
// withdrawal, and failing factories. The queue is process-wide, so every
// test starts and leaves it idle.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "base/string_conv.hpp"
#include "http/http_downloader.hpp"
#include "http/http_downloader_impl.hpp"
#include "http/http_downloader_queue.hpp"
#include "http/transfer_factories.hpp"
#include "support/loopback_server.hpp"
#include "support/slow_name_lookup.hpp"
#include "transfer/transfer_test_support.hpp"

namespace {

using kestrel::downloader::create_http_downloader_simple;
using kestrel::downloader::http_downloader;
using kestrel::downloader::http_downloader_instance;
using kestrel::downloader::http_downloader_queue;
using tidemark::testing::file_server_options;
using tidemark::testing::loopback_file_server;
using tidemark::testing::random_bytes;
using tidemark::testing::scratch_folder;
using tidemark::testing::state_log;

typedef http_downloader::Impl facade_impl;
typedef std::vector<int> states;
const std::chrono::milliseconds bound(5000);

http_downloader_queue& queue()
{
    return http_downloader_queue::instance();
}

// What happened, in one order over all threads.
class event_log {
public:
    int add()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return ++last_;
    }

private:
    std::mutex mutex_;
    int last_ = 0;
};

// One queued transfer of the tests: its server, its reports, and the facade
// state that owns it, with the thread and moment of its creation.
struct entry {
    entry(const std::string& content, file_server_options options, bool held)
        : server(content, options)
    {
        if (held)
            server.hold();
    }

    loopback_file_server server;
    state_log log;
    std::unique_ptr<facade_impl> impl;

    std::mutex mutex;
    std::thread::id created_on;
    int created_at = 0;
    std::vector<std::pair<int, int>> states_at; // (state, moment)

    std::thread::id creation_thread()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return created_on;
    }
    int creation_moment()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return created_at;
    }
    int moment_of(int state)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& s : states_at)
            if (s.first == state)
                return s.second;
        return 0;
    }
    http_downloader_instance* transfer() { return impl ? impl->get_instance() : nullptr; }
};

class TransferQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0u, queue().running_count());
        ASSERT_EQ(0u, queue().waiting_count());
    }

    void TearDown() override
    {
        for (auto& e : entries)
            e->server.release();
        for (auto& e : entries)
            e->impl.reset();
        EXPECT_EQ(0u, queue().running_count()) << "a test left the queue busy";
        EXPECT_EQ(0u, queue().waiting_count()) << "a test left the queue busy";
    }

    // Queues a single-connection transfer through the facade's Impl with a
    // factory that notes where and when it runs.
    entry& push(bool held = true, std::size_t size = 300000, file_server_options options = file_server_options())
    {
        entries.emplace_back(new entry(random_bytes(size, static_cast<unsigned>(entries.size() + 1)), options, held));
        entry* e = entries.back().get();
        const std::string path = folder.file("t" + std::to_string(entries.size()));
        http_downloader_queue::factory_type factory = [this, e, path](http_downloader::state_callback relay) {
            {
                std::lock_guard<std::mutex> lock(e->mutex);
                e->created_on = std::this_thread::get_id();
                e->created_at = events.add();
            }
            return create_http_downloader_simple(e->server.url(), "", path, relay, e->log.progress_callback());
        };
        http_downloader::state_callback on_state = [this, e](http_downloader::download_state_t s) {
            {
                std::lock_guard<std::mutex> lock(e->mutex);
                e->states_at.emplace_back(static_cast<int>(s), events.add());
            }
            e->log.on_state(s);
        };
        e->impl.reset(new facade_impl(factory, on_state));
        return *e;
    }

    // A transfer that runs for long unless it is stopped: its server sends
    // slowly.
    entry& push_slow()
    {
        file_server_options slow;
        slow.bytes_per_second = 64 * 1024;
        return push(false, 2 * 1024 * 1024, slow);
    }

    scratch_folder folder;
    event_log events;
    std::vector<std::unique_ptr<entry>> entries;
};

TEST_F(TransferQueue, FourthStartsOnTheThreadOfTheTransferThatEnds)
{
    entry& a = push();
    entry& b = push();
    entry& c = push();
    entry& d = push();

    // The first three were created inside their push, on this thread.
    for (entry* e : {&a, &b, &c}) {
        EXPECT_NE(nullptr, e->transfer());
        EXPECT_EQ(std::this_thread::get_id(), e->creation_thread());
    }
    EXPECT_EQ(nullptr, d.transfer());
    EXPECT_EQ(0, d.creation_moment());
    EXPECT_EQ(3u, queue().running_count());
    EXPECT_EQ(1u, queue().waiting_count());

    ASSERT_TRUE(a.log.wait_for(2));
    a.server.release();
    ASSERT_TRUE(a.log.wait_for(4));
    ASSERT_TRUE(d.log.wait_for(2));

    // d was created on a's thread, before a's own callback heard 4.
    ASSERT_GE(a.log.state_threads().size(), 2u);
    EXPECT_EQ(a.log.state_threads().back(), d.creation_thread());
    EXPECT_NE(std::this_thread::get_id(), d.creation_thread());
    EXPECT_LT(d.creation_moment(), a.moment_of(4));
    EXPECT_NE(nullptr, d.transfer());
    EXPECT_EQ(0u, queue().waiting_count());

    for (entry* e : {&b, &c, &d})
        e->server.release();
    for (entry* e : {&a, &b, &c, &d}) {
        ASSERT_TRUE(e->log.wait_for_end());
        EXPECT_EQ((states{2, 9, 4}), e->log.states());
    }
    EXPECT_EQ(0u, queue().running_count());
}

TEST_F(TransferQueue, PauseGivesTheSlotBackAndResumeTakesOneAboveTheLimit)
{
    entry& a = push_slow();
    entry& b = push();
    entry& c = push();
    entry& d = push();
    ASSERT_TRUE(a.log.wait_for(2));
    ASSERT_EQ(nullptr, d.transfer());

    a.transfer()->pause();
    ASSERT_TRUE(a.log.wait_for(6));
    // The slot a gave back went to d before a's callback heard the pause.
    ASSERT_NE(nullptr, d.transfer());
    EXPECT_LT(d.creation_moment(), a.moment_of(6));
    EXPECT_EQ(3u, queue().running_count());

    a.transfer()->resume();
    ASSERT_TRUE(a.log.wait_for(7));
    EXPECT_EQ(4u, queue().running_count());

    entry& e = push();
    EXPECT_EQ(nullptr, e.transfer());
    EXPECT_EQ(1u, queue().waiting_count());

    // 4 -> 3 running: still no free slot.
    b.server.release();
    ASSERT_TRUE(b.log.wait_for(4));
    EXPECT_EQ(3u, queue().running_count());
    EXPECT_EQ(1u, queue().waiting_count());
    EXPECT_EQ(nullptr, e.transfer());

    // 3 -> 2: e starts.
    c.server.release();
    ASSERT_TRUE(c.log.wait_for(4));
    ASSERT_TRUE(e.log.wait_for(2));
    EXPECT_EQ(0u, queue().waiting_count());
    EXPECT_EQ(3u, queue().running_count());

    a.impl.reset(); // cancels a, which is running again
    EXPECT_EQ((states{2, 6, 7, 3}), a.log.states());
    EXPECT_EQ(2u, queue().running_count());
}

TEST_F(TransferQueue, PausedThenCancelledTransferGivesBackOneSlot)
{
    entry& a = push_slow();
    entry& b = push();
    entry& c = push();
    entry& d = push();
    ASSERT_TRUE(a.log.wait_for(2));

    a.transfer()->pause();
    ASSERT_TRUE(a.log.wait_for(6));
    ASSERT_TRUE(d.log.wait_for(2));
    a.transfer()->cancel();
    ASSERT_TRUE(a.log.wait_for(3));
    EXPECT_EQ((states{2, 6, 3}), a.log.states());
    EXPECT_EQ(3u, queue().running_count());

    // Later transfers still start when a slot frees.
    entry& e = push();
    EXPECT_EQ(1u, queue().waiting_count());
    b.server.release();
    ASSERT_TRUE(e.log.wait_for(2));
    EXPECT_EQ(3u, queue().running_count());
    (void)c;
}

// Through the public facade: withdrawing a waiting transfer, destroying a
// running one, and the ids.
TEST_F(TransferQueue, FacadeWithdrawsWaitingTransfersAndStopsRunningOnes)
{
    std::vector<entry*> running;
    for (int i = 0; i < 3; ++i)
        running.push_back(&push());

    loopback_file_server fourth_server(random_bytes(1000, 4));
    loopback_file_server fifth_server(random_bytes(200000, 5));
    fifth_server.hold();
    state_log fourth_log;
    state_log fifth_log;
    const std::uint32_t before = queue().last_element_id();
    std::unique_ptr<http_downloader> fourth(new http_downloader(
        fourth_server.url(), "", utf8_to_wide(folder.file("fourth")), fourth_log.state_callback(),
        fourth_log.progress_callback()));
    EXPECT_EQ(before + 1, queue().last_element_id());
    std::unique_ptr<http_downloader> fifth(new http_downloader(
        fifth_server.url(), "", utf8_to_wide(folder.file("fifth")), fifth_log.state_callback(),
        fifth_log.progress_callback()));
    EXPECT_EQ(before + 2, queue().last_element_id());
    EXPECT_EQ(2u, queue().waiting_count());

    ::testing::internal::CaptureStderr();
    fourth.reset();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ("http_downloader_queue::OnCancelElement: found: " + std::to_string(before + 1) + "\n", said);
    EXPECT_EQ(1u, queue().waiting_count());

    // The fifth kept its place and starts with the next free slot.
    running[0]->server.release();
    ASSERT_TRUE(fifth_log.wait_for(2));
    EXPECT_TRUE(fourth_log.states().empty());
    EXPECT_EQ(0u, fourth_server.requests().size());

    // Destroying a running transfer cancels it; the cancel is reported
    // before the destructor returns.
    fifth.reset();
    EXPECT_EQ((states{2, 3}), fifth_log.states());
    EXPECT_TRUE(fourth_log.states().empty());
    fifth_server.release();
}

// Transfers destroyed while their name lookup hangs: each reports its
// cancel and gives its slot back, so later transfers still start.
TEST_F(TransferQueue, TransfersDestroyedInTheirNameLookupGiveTheirSlotsBack)
{
    tidemark::testing::slow_name_lookup lookups;
    loopback_file_server server(random_bytes(1000, 3));
    const std::string held_url = tidemark::testing::with_host(server.url(), lookups.held_host());
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        state_log log;
        std::unique_ptr<http_downloader> d(new http_downloader(held_url, "", folder.wfile(L"held" + std::to_wstring(i)),
                                                               log.state_callback(), log.progress_callback()));
        ASSERT_TRUE(lookups.wait_for_held(i + 1)) << "the transfer did not start";
        tidemark::testing::latch gone;
        std::thread destroyer([&gone, owned = std::move(d)]() mutable {
            owned.reset();
            gone.open();
        });
        const bool destroyed = gone.wait(bound);
        if (destroyed)
            destroyer.join();
        else
            destroyer.detach(); // the test fails; do not hang the suite
        ASSERT_TRUE(destroyed) << "destroying the transfer hung in its name lookup";
        EXPECT_EQ((states{3}), log.states());
        EXPECT_EQ(0u, queue().running_count());
    }
    entry& after = push(false, 10);
    ASSERT_TRUE(after.log.wait_for_end());
    EXPECT_EQ((states{2, 9, 4}), after.log.states());
}

TEST_F(TransferQueue, IdsStartAtOneAndFollowEachOther)
{
    const std::uint32_t before = queue().last_element_id();
    entry& a = push(false, 10);
    EXPECT_EQ(before + 1, queue().last_element_id());
    if (before == 0) {
        EXPECT_EQ(1u, queue().last_element_id()) << "the first id of the process";
    }
    entry& b = push(false, 10);
    EXPECT_EQ(before + 2, queue().last_element_id());
    ASSERT_TRUE(a.log.wait_for_end());
    ASSERT_TRUE(b.log.wait_for_end());
}

// The facade is created on the UI thread, which must not get an exception
// for a transfer that cannot be created: it hears of it as stateError,
// reported from another thread, as when the transfer waited.
TEST_F(TransferQueue, FactoryFailureInPushIsReportedAsErrorNotThrown)
{
    for (bool ranged : {false, true}) {
        SCOPED_TRACE(ranged ? "ranged" : "single request");
        state_log log;
        std::unique_ptr<http_downloader> failed;
        ASSERT_NO_THROW(failed.reset(
            ranged ? new http_downloader("not a url", "", L"/tmp/never", 99, log.state_callback(),
                                         log.progress_callback())
                   : new http_downloader("not a url", "", L"/tmp/never", log.state_callback(),
                                         log.progress_callback())));
        ASSERT_TRUE(log.wait_for(8));
        EXPECT_EQ((states{8}), log.states());
        EXPECT_NE(std::this_thread::get_id(), log.state_threads().front());
        EXPECT_EQ(0u, queue().waiting_count());
        EXPECT_EQ(0u, queue().running_count());
        EXPECT_EQ(nullptr, failed->impl().get_instance());
        failed.reset();
        EXPECT_EQ((states{8}), log.states());
    }
    // Destroyed at once, before the report could run: the report is still
    // made exactly once, before the destruction returns, and never after.
    for (int round = 0; round < 20; ++round) {
        state_log log;
        std::unique_ptr<http_downloader> failed(
            new http_downloader("not a url", "", L"/tmp/never", log.state_callback(), log.progress_callback()));
        failed.reset();
        ASSERT_EQ((states{8}), log.states()) << "round " << round;
    }

    // The queue goes on working.
    entry& a = push(false, 10);
    ASSERT_TRUE(a.log.wait_for_end());
    EXPECT_EQ((states{2, 9, 4}), a.log.states());
}

TEST_F(TransferQueue, FactoryFailureOfAWaitingTransferIsReportedAsError)
{
    entry& a = push();
    push();
    push();
    state_log failing_log;
    std::thread::id failed_on;
    std::mutex failed_mutex;
    std::unique_ptr<facade_impl> failing(new facade_impl(
        [&](http_downloader::state_callback) -> std::unique_ptr<http_downloader_instance> {
            std::lock_guard<std::mutex> lock(failed_mutex);
            failed_on = std::this_thread::get_id();
            throw std::runtime_error("cannot start");
        },
        failing_log.state_callback()));
    entry& after = push();
    EXPECT_EQ(2u, queue().waiting_count());

    a.server.release();
    ASSERT_TRUE(failing_log.wait_for(8));
    ASSERT_TRUE(after.log.wait_for(2)) << "the slot of the failed start was not passed on";
    EXPECT_EQ((states{8}), failing_log.states());
    EXPECT_EQ(nullptr, failing->get_instance());
    EXPECT_EQ(0u, queue().waiting_count());
    {
        std::lock_guard<std::mutex> lock(failed_mutex);
        EXPECT_EQ(a.log.state_threads().back(), failed_on);
    }

    ::testing::internal::CaptureStderr();
    failing.reset(); // nothing left to withdraw
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
}

// An owner's listener that notes what it hears and then throws: on every
// call, or only on the final state.
class throwing_listener {
public:
    explicit throwing_listener(bool on_every_call) : on_every_call_(on_every_call) {}

    http_downloader::state_callback state_callback()
    {
        return [this](http_downloader::download_state_t s) {
            log.on_state(s);
            if (on_every_call_ || s == http_downloader::stateCancelled || s == http_downloader::stateCompleted
                || s == http_downloader::stateError)
                throw std::runtime_error("state listener failed");
        };
    }

    http_downloader::progress_callback progress_callback()
    {
        return [this](unsigned long long bytes) {
            log.on_progress(bytes);
            if (on_every_call_)
                throw 42; // not even a std::exception
        };
    }

    state_log log;

private:
    bool on_every_call_;
};

// Whatever an owner's listener throws stays in that call: every transfer
// still reports its one final state and gives its slot back, the transfers
// queued behind run, and the process lives on.
TEST_F(TransferQueue, ThrowingListenersEndNothingButTheirOwnCall)
{
    const std::size_t transfers = 5; // two of them wait for a slot
    for (const bool ranged : {false, true}) {
        for (const bool on_every_call : {true, false}) {
            SCOPED_TRACE(std::string(ranged ? "ranged" : "single connection")
                         + (on_every_call ? ", throws on every call" : ", throws on the final state"));
            std::vector<std::unique_ptr<loopback_file_server>> servers;
            std::vector<std::unique_ptr<throwing_listener>> listeners;
            std::vector<std::unique_ptr<http_downloader>> downloads;
            for (std::size_t i = 0; i < transfers; ++i) {
                servers.emplace_back(new loopback_file_server(random_bytes(150000, static_cast<unsigned>(i + 1))));
                servers.back()->hold();
                listeners.emplace_back(new throwing_listener(on_every_call));
                throwing_listener& l = *listeners.back();
                const std::wstring path = folder.wfile(L"thrown" + std::to_wstring(i));
                downloads.emplace_back(
                    ranged ? new http_downloader(servers.back()->url(), "", path, 40000, l.state_callback(),
                                                 l.progress_callback())
                           : new http_downloader(servers.back()->url(), "", path, l.state_callback(),
                                                 l.progress_callback()));
            }
            EXPECT_EQ(2u, queue().waiting_count());
            for (auto& server : servers)
                server->release();

            for (std::size_t i = 0; i < transfers; ++i) {
                SCOPED_TRACE(i);
                ASSERT_TRUE(listeners[i]->log.wait_for_end());
                const std::vector<int> heard = listeners[i]->log.states();
                EXPECT_EQ(http_downloader::stateDownloading, heard.front());
                EXPECT_EQ(http_downloader::stateCompleted, heard.back());
                EXPECT_EQ(1u, listeners[i]->log.count(http_downloader::stateCompleted));
                EXPECT_EQ(random_bytes(150000, static_cast<unsigned>(i + 1)),
                          tidemark::testing::read_file(wide_to_utf8(folder.wfile(L"thrown" + std::to_wstring(i)))));
            }
            downloads.clear();
            for (auto& listener : listeners) {
                EXPECT_EQ(0u, listener->log.count(http_downloader::stateCancelled));
                EXPECT_EQ(0u, listener->log.count(http_downloader::stateError));
            }
            EXPECT_EQ(0u, queue().running_count());
            EXPECT_EQ(0u, queue().waiting_count());
        }
    }
}

// A transfer without network, for racing the facade's destructor against a
// start on another thread. Deleting it reports a cancel, as a real one does.
class quiet_transfer : public http_downloader_instance {
public:
    explicit quiet_transfer(http_downloader::state_callback relay) : relay(relay) { ++alive; }
    ~quiet_transfer() override
    {
        relay(http_downloader::stateCancelled);
        --alive;
    }
    int pause() override { return 1; }
    int resume() override { return 1; }
    int cancel() override { return 1; }

    static std::atomic<int> alive;

private:
    http_downloader::state_callback relay;
};
std::atomic<int> quiet_transfer::alive(0);

std::unique_ptr<facade_impl> quiet_impl()
{
    return std::unique_ptr<facade_impl>(new facade_impl(
        [](http_downloader::state_callback relay) {
            return std::unique_ptr<http_downloader_instance>(new quiet_transfer(relay));
        },
        http_downloader::state_callback()));
}

TEST_F(TransferQueue, DestroyingAWaitingTransferWhileItStartsLeaksNothing)
{
    ::testing::internal::CaptureStderr();
    for (int round = 0; round < 1000; ++round) {
        std::unique_ptr<facade_impl> blockers[3] = {quiet_impl(), quiet_impl(), quiet_impl()};
        std::unique_ptr<facade_impl> waiting = quiet_impl();
        ASSERT_EQ(nullptr, waiting->get_instance());
        ASSERT_EQ(3, quiet_transfer::alive.load());

        // One thread frees a slot (which starts the waiting transfer on that
        // thread) while another destroys the waiting transfer's owner.
        std::atomic<int> ready(0);
        const auto together = [&ready] {
            ++ready;
            for (int spin = 0; ready.load() < 2 && spin < 10000000; ++spin) {
            }
        };
        std::thread frees([&] {
            together();
            blockers[0].reset();
        });
        std::thread destroys([&] {
            together();
            waiting.reset();
        });
        frees.join();
        destroys.join();
        blockers[1].reset();
        blockers[2].reset();
        ASSERT_EQ(0, quiet_transfer::alive.load()) << "round " << round;
        ASSERT_EQ(0u, queue().running_count()) << "round " << round;
        ASSERT_EQ(0u, queue().waiting_count()) << "round " << round;
    }
    ::testing::internal::GetCapturedStderr();
}

} // namespace

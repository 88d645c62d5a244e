#include "support/trickling_server.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tidemark {
namespace testing {

namespace {

using clock_type = std::chrono::steady_clock;

// The longest a page trickles, so a peer that never lets go cannot hold a
// test for good.
const std::chrono::seconds trickle_limit(60);

} // namespace

struct trickling_server::state {
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::size_t trickling = 0;  // trickling replies that sent a byte
    std::size_t closed = 0;     // ... whose peer closed the connection since

    void count(std::size_t& counter)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++counter;
        }
        changed.notify_all();
    }

    template <typename Predicate>
    bool wait(milliseconds limit, Predicate done) const
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, done);
    }
};

trickling_server::trickling_server(const std::string& trickled_prefix, milliseconds gap, quick_reply other,
                                   part trickled)
    : state_(std::make_shared<state>())
{
    const std::shared_ptr<state> shared = state_;
    // A header value that never ends keeps the reply head open.
    const std::string start = trickled == head ? "HTTP/1.0 200 OK\r\nX-Waiting: "
                                               : "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
    server_.reset(new loopback_server([shared, trickled_prefix, gap, other, start](loopback_connection& connection) {
        const std::string head = connection.read_request_head();
        if (head.empty())
            return;
        const request_head request = parse_request_head(head);
        if (request.target.compare(0, trickled_prefix.size(), trickled_prefix) != 0) {
            connection.send(other ? other(request) : http_reply(404, "Not Found", {{"Content-Length", "0"}}));
            return;
        }
        if (!connection.send(start))
            return;
        const clock_type::time_point end = clock_type::now() + trickle_limit;
        bool began = false;
        while (clock_type::now() < end) {
            // A send fails once the peer has reset the connection; so it
            // does while this server stops, which is no close by the peer.
            const bool sent = connection.send("x");
            if (sent && !began) {
                began = true;
                shared->count(shared->trickling);
            }
            if (!sent || connection.stall(gap)) {
                if (began && !shared->stopping.load())
                    shared->count(shared->closed);
                return;
            }
        }
    }));
}

trickling_server::~trickling_server()
{
    state_->stopping.store(true);
    server_.reset();
}

std::string trickling_server::authority() const
{
    return server_->authority();
}

std::string trickling_server::url(const std::string& path_and_query) const
{
    return server_->url(path_and_query);
}

std::size_t trickling_server::connection_count() const
{
    return server_->connection_count();
}

std::size_t trickling_server::request_count() const
{
    return server_->request_heads().size();
}

bool trickling_server::wait_for_trickle(milliseconds limit) const
{
    return state_->wait(limit, [this] { return state_->trickling > 0; });
}

bool trickling_server::wait_for_close(milliseconds limit) const
{
    return state_->wait(limit, [this] { return state_->trickling > 0 && state_->closed == state_->trickling; });
}

} // namespace testing
} // namespace tidemark

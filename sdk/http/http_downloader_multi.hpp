#pragma once
// The ranged transfer: one URL downloaded into one file as a chain of
// HTTP range requests, all of them (and those of every other ranged
// transfer) served by the process-wide I/O thread.
//
// Each request starts at the bytes written so far. The file is complete
// once those bytes reach the size the answers announced (or, without one,
// when the server says there is no more with 416 or 404); nothing is asked
// for past that size. It is then flushed to the device, and its name must
// still lead to it; a download that brought no byte is an empty file, never
// a finished one.
//
// A connection that ends before its answer does (closed early, reset, an
// answer that keeps arriving empty) is asked again from the bytes written,
// after a pause that grows with each attempt in a row that brings nothing;
// after a few such attempts the transfer fails with the reason of the last.
//
// Every answer is checked against what was asked before a byte of it is
// written: a web page or an encoded body in place of the video, a range
// that starts elsewhere, a total that differs from the one learnt, another
// version of the video (its ETag or Last-Modified differs from the first
// answer's), and a first range the server refuses all fail the transfer.
// No answer is written past the length it announced. Every failure leaves
// its reason: the file's system error, or a sentence (reply_fault.hpp).
//
// While a range's body arrives, the requests for the next ranges are
// already sent, each on a connection of its own, so that the link never
// idles between ranges; from a server slow to begin its answers, before the
// first answer has come. Which ranges go ahead, how many, and what happens
// to one turned away, left unanswered or failed is the chain's bookkeeping
// (range_chain.hpp); this transfer keeps the connections and the file. The
// answers asked for ahead wait, unread in their connections, until the
// ranges before them are complete; each then passes the same checks as if
// it had been asked for only then. Bytes are written in order, from one
// connection at a time. Once the download is under way, a busy server (429,
// 503) is asked again after the wait it asks for.
//
// Connections are kept from one range to the next where the server allows
// it (HTTP/1.1): a range then costs no handshake and no slow start.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "http/answer_validators.hpp"
#include "http/background_flush.hpp"
#include "http/http_downloader.hpp"
#include "http/http_downloader_instance.hpp"
#include "http/output_file.hpp"
#include "http/range_chain.hpp"
#include "http/stall_watch.hpp"
#include "urdl/fetch_stream.hpp"
#include "urdl/http_header_list.hpp"
#include "urdl/http_options.hpp"
#include "urdl/url_parts.hpp"

namespace kestrel {
namespace downloader {

class downloader_instance_multi;

class http_downloader_multi : public http_downloader_instance {
public:
    // Starts the first range request (bytes 0 to chunk; an open end when
    // chunk is 0). `path` is UTF-8. Throws the URL parser's error when
    // `url` does not parse. No state is reported from inside the
    // constructor.
    http_downloader_multi(const std::string& url, const std::string& cookies, const std::string& path,
                          unsigned int chunk, http_downloader::state_callback on_state,
                          http_downloader::progress_callback on_progress);

    // Cancels and waits until the transfer has stopped.
    ~http_downloader_multi() override;

    // The last command given wins (command_after_pause).
    int pause() override;
    int resume() override;

    // Leaves the cancel command, closes the transfer's connection on the
    // I/O thread (so that a stalled server cannot hold the transfer) and
    // waits until the transfer has stopped. Returns at once for a transfer
    // that has already ended. Never call it on the shared I/O thread, that
    // is from a state or progress callback.
    int cancel() override;

    // When the chain comes to a range asked for ahead whose answer has not
    // begun for at least this long (longer from a server whose answers take
    // longer to begin), that connection is dropped and the range asked for
    // again on a connection of its own: a server that accepts a connection
    // and never answers on it must not hold the download. The process-wide
    // setting, read when a transfer starts (tests shorten it).
    static const long default_ahead_answer_limit_ms = 3000;
    static void set_ahead_answer_limit(long milliseconds);
    static long ahead_answer_limit();

    boost::system::error_code file_error() const override;
    std::string reply_fault() const override;
    bool announced_size(std::uint64_t& size) const override;

private:
    friend class downloader_instance_multi;

    std::string url;
    std::string cookies;
    std::wstring path;
    http_downloader::state_callback on_state;
    http_downloader::progress_callback on_progress;
    int command;   // download_command
    int run_state; // run_state
    // Why the output file failed, when it did.
    boost::system::error_code output_error;
    // Why an answer was refused, as a sentence for the user, when it was.
    std::string fault;
    // The size of the resource as the answers announced it, once one did.
    bool size_announced;
    std::uint64_t announced_total;
    mutable boost::mutex mutex;
    std::uint32_t chunk;
    boost::weak_ptr<downloader_instance_multi> instance;
    boost::shared_ptr<boost::asio::io_service> io_service;
    // Set under `mutex` by the I/O object's destructor, the last moment it
    // touches this object; cancel waits for it.
    bool io_released;
    boost::condition_variable io_gone;
};

// The network side of one ranged transfer. Only pending operations hold
// it, so it goes away after its last operation has finished without
// starting another; every member function runs on the shared I/O thread.
class downloader_instance_multi : public boost::enable_shared_from_this<downloader_instance_multi>,
                                  private boost::noncopyable {
public:
    downloader_instance_multi(http_downloader_multi* owner,
                              const boost::shared_ptr<boost::asio::io_service>& io_service);
    virtual ~downloader_instance_multi();

    // Sends the first request of the chain.
    void start(const urdl::url_parts& url, const std::string& cookies, const std::wstring& path);

    // Closes every connection (and stops a pause poll's wait) on behalf of
    // a cancel; the pending operation then completes with an error, which
    // is reported as the cancel. A transfer waiting only for its drive's
    // flush reports the cancel at once.
    void close_for_cancel();

    // The stall watch found no sign of life for its limit: closes the
    // current connection, and the pending open or read fails the transfer. A paused
    // transfer, or one waiting to ask again or for its drive, is not stalled.
    void check_stall();

private:
    // One connection of the chain and the request sent on it.
    enum lane_status {
        lane_free,      // nothing asked on it; its connection may be kept for the next request
        lane_current,   // the range being read, or the last one read
        lane_opening,   // asked for ahead, its open under way
        lane_opened,    // asked for ahead, its open completed with `result`: the answer waits unread
        lane_discarded, // dropped while its open was under way: free once that open has completed
    };
    struct lane {
        explicit lane(boost::asio::io_service& io_service) : stream(io_service) {}
        urdl::fetch_stream stream;
        lane_status status = lane_free;
        boost::system::error_code result;
        // The chain's name for the request sent on it.
        unsigned ticket = 0;
    };

    // Sends `r` on `on`; its open completes in handle_lane_open.
    void send_request(lane& on, const range_chain::request& r);
    // The open of the request on `on` has completed: the current range's,
    // one asked for ahead, or the one the chain waits for.
    void handle_lane_open(lane* on, const boost::system::error_code& ec);
    // The current request's answer: checked, then read; or the end of the
    // chain, or a failure.
    void handle_open(const boost::system::error_code& ec);
    // The current request failed before its answer was accepted.
    void handle_open_failure(const boost::system::error_code& ec, const http_header_list& headers);

    // Sends the requests the chain wants ahead now, unless a pause or a
    // cancel is pending.
    void start_ahead();
    // Looks at `at` whether the first answer is slow to begin.
    void look_at_first_answer(range_chain::time_point at);
    void handle_slow_first_answer(const boost::system::error_code& ec);
    // The current range is done with: goes on as the chain says (takes the
    // answer asked for ahead, waits for it, asks for the next range, waits
    // to ask, or ends).
    void go_on();
    void handle_await_timer(const boost::system::error_code& ec);
    // A lane with nothing asked on it; one whose connection was kept
    // first (unless `new_connection`), a new one when every lane is in use.
    lane& free_lane(bool new_connection = false);
    // The lane the chain's request `ticket` was sent on, if any.
    lane* lane_of(unsigned ticket);
    // Closes the connections of the requests the chain no longer wants; an
    // open still under way completes unheeded.
    void close_dropped();
    // Done with the connection of a range read to its end: kept for the
    // next request when the server keeps it, closed otherwise.
    void release(lane& done);
    // Closes every connection (cancel, and the end of the transfer), or
    // those kept with nothing asked on them (after a pause or a drop).
    void shut_all();
    void shut_idle();
    void handle_read(bool poll, const boost::system::error_code& ec, std::size_t bytes);

    // The checks of an answer, before anything of it is written; each
    // reports the failure itself and returns false when it refuses.
    bool accept_body(const http_header_list& headers);
    // The first answer's validators are kept; every later answer must
    // carry the same version.
    bool accept_version(const http_header_list& headers);
    bool accept_partial(const http_header_list& headers);
    bool accept_whole();
    // Remembers the size of the resource an answer announced; false, the
    // failure reported, when it differs from the size an earlier answer
    // announced.
    bool learn_size(std::uint64_t size);
    // The first answer was accepted: the server it came from is the one the
    // download stays with, unless a validator can prove another holds the
    // same file.
    void keep_to_first_server();
    // Whether an answer may be appended to the first server's bytes: it
    // came from that server, or proves it is of the same file. Otherwise
    // the range fails as a dropped one (reported), and false.
    bool from_first_server(const http_header_list& headers);
    // Whether the accepted 206 holds all its request asked for, and more
    // follows: only then may the ranges after it be asked for ahead.
    bool holds_all_asked(const http_header_list& headers) const;
    // A 416 or 404: the end of the chain, or its failure.
    void handle_no_more(const boost::system::error_code& ec, const http_header_list& headers);

    void start_read();
    // Reads on, unless the answer has delivered all it announced.
    void continue_reading();
    bool reply_complete() const;
    void start_poll();
    bool write_data(std::size_t bytes); // false: a write failed, reported
    void end_of_body();
    // The current request failed (its connection ended before its answer
    // did, could not be made again, or a busy server asked to come back
    // later): unless the attempts in a row that brought nothing are used
    // up, the rest is asked for after the chain's wait (`reason` is then
    // the failure's, should that attempt be the last).
    void fail_current(const std::string& reason, bool busy = false,
                      std::chrono::milliseconds wait = std::chrono::milliseconds(-1));
    void wait_until(range_chain::time_point at);
    void handle_reconnect_wait(const boost::system::error_code& ec);
    // How far an answer that ended early came, as the user is told it.
    std::string cut_short() const;
    // Why a connection failed or ended early, as the user is told it.
    std::string drop_reason(const boost::system::error_code& ec) const;
    // The body of a 200 reply ended: the transfer ends with it.
    void end_of_whole_resource();

    // The end of the transfer, each reported once and starting nothing more.
    // Complete only with bytes written, on the device and under the name
    // that was opened. The flush runs off the shared thread (stateWriting
    // meanwhile); handle_saved takes its outcome.
    void finish_completed();
    void handle_saved(const download_end& end);
    // Without a reason of its own: only through the two below.
    void finish_error();
    // The answer is not the video: the sentence is kept for the owner.
    void finish_refused(const std::string& sentence);
    // The output file failed: its reason is kept for the owner.
    void finish_file_error(const boost::system::error_code& reason);
    void finish_cancelled(); // with owner->mutex held
    // Drops what is ahead and closes every connection.
    void wind_up();
    void report(http_downloader::download_state_t state);
    // No pause or cancel is pending.
    bool quiet() const;

    boost::shared_ptr<boost::asio::io_service> io_service;
    // The chain's connections: the current range's, those of the ranges
    // asked for ahead, and kept or dropped ones. Made as they are needed;
    // a lane never moves, so a completion can name it.
    std::vector<std::unique_ptr<lane>> lanes;
    // The range being read, or the last one read.
    lane* current;
    http_downloader_multi* owner;
    // Which ranges are asked for, when, and what follows a failure.
    range_chain chain;
    std::uint64_t total;
    bool first_open;
    std::wstring path;
    output_file file;
    // The flush of the complete file, which has it from its start on.
    background_flush saving;
    // Large reads: each costs a system call, a file write and a progress
    // report, and a fast link has this much waiting; a slow one still
    // hands over what has arrived.
    char buffer[1024 * 1024];
    urdl::url_parts url;
    std::string cookies;

    // The size of the resource as a Content-Range announced it, when one
    // did: the transfer is complete only once that many bytes are written.
    bool size_known;
    std::uint64_t announced_size;
    // Bytes written when the current range was opened: a range that ends
    // without adding a byte counts as an attempt that brought nothing.
    std::uint64_t range_start;

    // The wait before the current range is asked for again. While it
    // runs, no connection is read.
    boost::asio::steady_timer reconnect_timer;
    bool reconnect_waiting;
    // A pause taken at the end of that wait: the resume makes the attempt.
    bool attempt_held;

    // The validators of the first answer accepted, once there is one, and
    // the address it came from.
    bool validators_kept;
    answer_validators first_validators;
    boost::asio::ip::tcp::endpoint first_server;

    // The request asked for ahead that the chain waits for, and the timer
    // that ends the wait; null when it waits for none.
    lane* awaited;
    boost::asio::steady_timer await_timer;
    // Looks whether the first answer is slow to begin; and whether its
    // connection was still being made when it last looked.
    boost::asio::steady_timer slow_first_timer;
    bool first_connect_pending;

    // A reply of status 200 carries the whole resource: its body ends the
    // transfer, and its first `skip` bytes (those already written) are
    // dropped.
    bool whole_resource;
    std::uint64_t skip;
    // The length the current reply announced (its Content-Length, or the
    // length of its Content-Range when that is shorter): nothing past it is
    // written, and a 200 must meet it.
    bool body_length_known;
    std::uint64_t body_length;
    std::uint64_t body_received;
    // Set once a cancel has closed the connection.
    bool cancelling;
    // Set once the transfer has reported its end: what completes after it
    // starts nothing.
    bool ended;
    boost::asio::deadline_timer poll_timer;
    // One watch for the whole chain of ranges, started with the first.
    stall_watch stall;
    // Set once the watch has closed a stalled connection: the open or read
    // that fails then fails the transfer with the stall's reason, and is
    // not asked again as a dropped connection would be.
    bool stall_closed;
};

} // namespace downloader
} // namespace kestrel

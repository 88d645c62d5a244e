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
// idles between ranges: as many as range_depth finds the link needs. Their
// answers wait, unread in their connections, until the ranges before them
// are complete; each then passes the same checks as if it had been asked
// for only then. Bytes are written in order, from one connection at a
// time. A server that turns a range asked for ahead away (a reset, 429 or
// 503: it allows fewer connections) gets fewer ranges at once from then on,
// down to one after the other; one that leaves it unanswered for a few
// seconds once the chain has come to it, likewise.
//
// Connections are kept from one range to the next where the server allows
// it (HTTP/1.1): a range then costs no handshake and no slow start.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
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
#include "http/range_depth.hpp"
#include "http/reconnect_pacing.hpp"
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
    // begun for this long, that connection is dropped and the range asked
    // for again alone, as one turned away: a server that accepts a second
    // connection and never answers on it must not hold the download. The
    // process-wide setting, read whenever the chain comes to such a range
    // (tests shorten it).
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

    // Sends the request for bytes start..end (end <= 0: an open end).
    void open(const urdl::url_parts& url, const std::string& cookies, std::uint64_t start,
              std::int64_t end, const std::wstring& path);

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
    // One connection of the chain and the range asked for on it.
    enum lane_status {
        lane_free,      // nothing asked on it; its connection may be kept for the next request
        lane_current,   // the range being read, or awaited (see `awaited`)
        lane_opening,   // asked for ahead, its open under way
        lane_opened,    // asked for ahead, its open completed with `result`: the answer waits unread
        lane_discarded, // dropped while its open was under way: free once that open has completed
    };
    struct lane {
        explicit lane(boost::asio::io_service& io_service) : stream(io_service) {}
        urdl::fetch_stream stream;
        lane_status status = lane_free;
        boost::system::error_code result;
        // The start its request asked for.
        std::uint64_t start = 0;
        // Ranges in flight, this one included, when it was asked for: a
        // host that turns it away takes one less.
        std::size_t in_flight_when_asked = 0;
        std::chrono::steady_clock::time_point asked_at;
    };

    // Sends the request for bytes start..end on `on`; its open completes
    // in handle_lane_open.
    void send_request(lane& on, std::uint64_t start, std::int64_t end);
    // The open of the request on `on` has completed: the current range's,
    // one asked for ahead, or the one the chain waits for.
    void handle_lane_open(lane* on, const boost::system::error_code& ec);
    void handle_open(const boost::system::error_code& ec);

    // The next ranges, asked for ahead while this one is read: allowed when
    // an answer has passed its checks and holds all it was asked for,
    // started (as many as range_depth wants) by a read that delivers data
    // with no pause or cancel pending, taken over one by one as each range
    // ends complete, dropped otherwise.
    void plan_ahead(bool partial, const http_header_list& headers);
    void start_ahead();
    // Where the range after the last one asked for starts.
    std::uint64_t next_ahead_start() const;
    // A lane with nothing asked on it; one whose connection was kept
    // first, a new one when every lane is in use.
    lane& free_lane();
    // The current range ended with all it asked for: the range opened
    // ahead next becomes the current one. False when there is none to take.
    bool take_ahead();
    // Nothing of the answer to the range taken over has come within the
    // limit: it is dropped and asked for again alone, as a range turned
    // away is.
    void handle_ahead_wait(lane* on, const boost::system::error_code& ec);
    // Closes the connections opened ahead; an open still under way
    // completes unheeded.
    void discard_ahead();
    // The server turned the range asked for ahead on `refused` away: drops
    // the ranges ahead and the idle connections, and asks for fewer ranges
    // at once from here on.
    void refuse_ahead(const lane& refused);
    // Done with the connection of a range read to its end: kept for the
    // next request when the server keeps it, closed otherwise.
    void release(lane& done);
    // Closes every connection (cancel, and the end of the transfer), or
    // those kept with nothing asked on them (after a pause).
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
    // A 416 or 404: the end of the chain, or its failure.
    void handle_no_more(const boost::system::error_code& ec, const http_header_list& headers);

    void start_read();
    // Reads on, unless the answer has delivered all it announced.
    void continue_reading();
    bool reply_complete() const;
    void start_poll();
    bool write_data(std::size_t bytes); // false: a write failed, reported
    void end_of_body();
    // The connection ended before its answer did, or could not be made
    // again: unless the attempts in a row that brought nothing are used up,
    // the rest is asked for from the bytes written after the pacing's pause
    // (`reason` is then the failure's, should that attempt be the last).
    void drop_connection(const std::string& reason);
    void handle_reconnect_wait(const boost::system::error_code& ec);
    // How far an answer that ended early came, as the user is told it.
    std::string cut_short() const;
    // Why a connection failed or ended early, as the user is told it.
    std::string drop_reason(const boost::system::error_code& ec) const;
    // Asks for the range that starts at the bytes written, on the current
    // lane.
    void open_next_range();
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
    void report(http_downloader::download_state_t state);

    boost::shared_ptr<boost::asio::io_service> io_service;
    // The chain's connections: the current range's, those of the ranges
    // asked for ahead, and kept or dropped ones. Made as they are needed;
    // a lane never moves, so a completion can name it.
    std::vector<std::unique_ptr<lane>> lanes;
    // The range being read, or awaited.
    lane* current;
    // The ranges asked for ahead, in the order of their starts.
    std::deque<lane*> ahead;
    http_downloader_multi* owner;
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

    // The attempts after a dropped connection, and the wait before the
    // next one. While it runs, no connection is read.
    reconnect_pacing pacing;
    boost::asio::deadline_timer reconnect_timer;
    bool reconnect_waiting;
    // A pause taken at the end of that wait: the resume makes the attempt.
    bool attempt_held;

    // The validators of the first answer accepted, once there is one.
    bool validators_kept;
    answer_validators first_validators;

    // The start of the range the current request asked for.
    std::uint64_t requested_start;

    // The current answer holds all it asked for, and more follows: the
    // ranges after it may be asked for ahead.
    bool asking_ahead;
    // At most this many ranges in flight, the current one included;
    // lowered when the host turns a range asked for ahead away (1: the
    // ranges go one after the other).
    std::size_t in_flight_cap;
    // How many ranges go ahead on this link.
    range_depth depth;
    // Connections are kept from one range to the next; no longer once a
    // range asked for ahead went unanswered.
    bool keeping_connections;
    // The current range is complete and its successor's open, on this
    // lane, is still under way: that completion goes on with the chain, and
    // `ahead_timer` limits the wait for it. Null otherwise.
    lane* awaited;
    boost::asio::steady_timer ahead_timer;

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
    boost::asio::deadline_timer poll_timer;
    // One watch for the whole chain of ranges, started with the first.
    stall_watch stall;
    bool stall_watched;
    // Set once the watch has closed a stalled connection: the open or read
    // that fails then fails the transfer with the stall's reason, and is
    // not asked again as a dropped connection would be.
    bool stall_closed;
};

} // namespace downloader
} // namespace kestrel

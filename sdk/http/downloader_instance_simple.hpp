#pragma once
// The network and file side of one single-connection transfer. It lives
// as long as one of its operations is pending: only the bound completion
// handlers hold it, and every one of them runs on the owner's thread.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/array.hpp>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/system/error_code.hpp>

#include "http/answer_validators.hpp"
#include "http/background_flush.hpp"
#include "http/http_downloader.hpp"
#include "http/output_file.hpp"
#include "http/reconnect_pacing.hpp"
#include "http/stall_watch.hpp"
#include "urdl/fetch_stream.hpp"
#include "urdl/http_header_list.hpp"
#include "urdl/url_parts.hpp"

namespace kestrel {
namespace downloader {

class http_downloader_simple;

class downloader_instance_simple : public boost::enable_shared_from_this<downloader_instance_simple> {
public:
    downloader_instance_simple(boost::asio::io_service& io_service, http_downloader_simple* owner);

    downloader_instance_simple(const downloader_instance_simple&) = delete;
    downloader_instance_simple& operator=(const downloader_instance_simple&) = delete;

    // Sends the request; handle_open follows on the owner's thread.
    void start(const urdl::url_parts& url, const std::string& cookies, const std::wstring& path);

    // After a cancel: waits a short while for the pending open or read to
    // deliver, then closes the connection if the cancel still stands. A
    // transfer waiting to ask again for the rest, or for its drive's flush,
    // ends at once.
    void arm_cancel_timer();

    // The stall watch found no sign of life for its limit: closes the
    // connection, and the pending open or read fails the transfer.
    void check_stall();

private:
    void handle_open(const boost::system::error_code& ec);
    void handle_read(const boost::system::error_code& ec, std::size_t bytes);
    void handle_cancel_timer(const boost::system::error_code& ec);
    void start_read();
    // Sends the request: the first one whole, a continuation for the bytes
    // from `total` on (handle_reopen then appends the answer).
    void send_request(bool continuation);

    // The connection ended before the body did (a laptop that slept, a
    // Wi-Fi that went, a server that gave up on a paused connection): the
    // rest is asked for after a pause, while the pacing allows another
    // attempt; otherwise the transfer fails with `drop_fault`.
    // `wait_ms`, when not negative, is the wait a busy server asked for.
    void try_again(long wait_ms = -1);
    void handle_reconnect_timer(const boost::system::error_code& ec);
    void handle_reopen(const boost::system::error_code& ec);
    // A cancel waits to be taken (reads the owner's command under its mutex).
    bool cancel_pending() const;
    // Acts on the commands the owner left (pause, with its wait for a
    // resume; cancel); false when the transfer was cancelled and has ended.
    bool take_commands();

    // An answer that is not the video's bytes as they are (a web page, an
    // encoded body) fails the transfer with a sentence for the user, before
    // anything of it is written; true when it did.
    bool refuse_answer(const http_header_list& headers);
    // The answer to a continuation speaks of a resource of another size
    // than the first answer announced: another version of the video.
    bool another_size(const boost::system::error_code& ec, const http_header_list& headers) const;
    // The transfer fails for `fault`, a sentence for the user (kept for the
    // owner's reply_fault), or for the file's own failure at its close.
    void fail_reply(const std::string& fault);
    // The body has ended: the file goes to the device under its name, or
    // the transfer says why it is not the video. The flush runs off this
    // thread (stateWriting meanwhile); handle_saved takes its outcome.
    void complete();
    void handle_saved(const download_end& end);

    // The output file failed: its reason is kept for the owner, and the
    // transfer ends with stateError.
    void fail_file(const boost::system::error_code& reason);
    // Reports a cancel that took effect (takes the owner's mutex).
    void end_cancelled();
    // The transfer has ended: stop the timers so the thread can end.
    void finish(http_downloader::download_state_t state);

    urdl::fetch_stream stream;
    // What the request is made of, to send it again after a lost connection.
    urdl::url_parts url;
    std::string cookies;
    std::wstring path;
    output_file file;
    // The flush of the complete file, which has it from its start on.
    background_flush saving;
    // Large reads: each costs a system call, a file write and a progress
    // report, and a fast link has this much waiting; a slow one still
    // hands over what has arrived.
    boost::array<char, 1024 * 1024> buffer;
    http_downloader_simple* owner;
    unsigned long long total;
    // Where the body ends in the file, when the reply announced its length
    // (a whole answer's Content-Length, the end of a resumed range): a body
    // that ends before it has broken off, and its rest is asked for; it is
    // never a completed one; and nothing past it is written.
    bool length_known;
    std::uint64_t announced_length;
    // The first answer's validators: a continuation of another version of
    // the video is not appended to its bytes; and the address it came from:
    // one from another server only when its validators prove it the same.
    answer_validators validators;
    boost::asio::ip::tcp::endpoint first_server;
    // How soon and how often the rest is asked for after a drop, and why
    // the last drop or attempt failed (the reason given when they run out).
    reconnect_pacing pacing;
    std::string drop_fault;
    boost::asio::deadline_timer reconnect_timer;
    bool reconnect_waiting;

    boost::asio::deadline_timer cancel_timer;
    bool cancel_timer_armed;
    // Set when the cancel timer closed the connection; the failing
    // completion that follows is the cancel taking effect.
    bool shut_by_cancel;
    // Set when the stall watch closed the connection.
    bool shut_by_stall;
    bool finished;
    stall_watch stall;
};

} // namespace downloader
} // namespace kestrel

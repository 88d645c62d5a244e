#include "http/range_chain.hpp"

#include <algorithm>

namespace kestrel {
namespace downloader {

constexpr std::uint64_t range_chain::min_range_ahead;
constexpr std::chrono::milliseconds range_chain::slow_first_answer;
constexpr std::chrono::milliseconds range_chain::long_wait;
constexpr unsigned range_chain::max_fruitless_attempts;
constexpr unsigned range_chain::first_recovery;
constexpr unsigned range_chain::most_recovery;

std::string range_chain::request::range_value() const
{
    std::string value = "bytes=" + std::to_string(start) + "-";
    if (!open_end)
        value += std::to_string(end);
    return value;
}

range_chain::range_chain(const settings& s)
    : settings_(s)
    , chunk_(s.chunk)
    , cap_(1 + range_depth::max_ahead)
{
}

range_chain::request range_chain::first(time_point now)
{
    first_asked_at_ = now;
    make_current(new_request(0, chunk_, chunk_ == 0), now);
    return current_;
}

range_chain::time_point range_chain::slow_first_answer_at() const
{
    return first_asked_at_ + slow_first_answer;
}

void range_chain::accepted(time_point now, bool partial, bool holds_all, bool size_known, std::uint64_t size)
{
    if (!current_latency_noted_) {
        depth_.note_answer(now - current_asked_at_);
        current_latency_noted_ = true;
    }
    reading_ = true;
    first_accepted_ = true;
    if (size_known) {
        size_known_ = true;
        size_ = size;
        drop_past_size();
    }
    if (!partial) {
        // The whole resource comes in this answer: nothing ahead is wanted.
        ahead_allowed_ = false;
        drop_ahead();
    } else {
        ahead_allowed_ = holds_all;
    }
    // The host lets answers through again: after enough of them, one range
    // more at once.
    if (cap_ < 1 + range_depth::max_ahead && ++answers_since_refusal_ >= recovery_) {
        ++cap_;
        answers_since_refusal_ = 0;
    }
}

void range_chain::written(std::uint64_t total, time_point now)
{
    if (total > written_)
        fruitless_ = 0;
    written_ = total;
    depth_.note_written(total, now);
}

std::size_t range_chain::in_flight() const
{
    std::size_t count = 1;
    for (const entry& e : ahead_)
        if (e.state != refused)
            ++count;
    return count;
}

range_chain::entry* range_chain::find(unsigned ticket)
{
    for (entry& e : ahead_)
        if (e.ticket == ticket && e.state != refused)
            return &e;
    return nullptr;
}

void range_chain::plan(std::size_t& ahead, std::uint64_t& span)
{
    if (!first_accepted_) {
        // A slow first answer: the ranges after it go ahead at once, as many
        // and as long as may be, together holding what a fast link carries
        // while such a server thinks.
        ahead = range_depth::max_ahead;
        span = range_length() >= range_depth::max_request_bytes ? 1
                                                                : range_depth::max_request_bytes / range_length();
        return;
    }
    const std::uint64_t ranges = size_known_ ? size_ / range_length() : 0;
    ahead = depth_.ranges_ahead(range_length(), ranges);
    span = depth_.span();
}

bool range_chain::ask_ahead(time_point now, request& out)
{
    if (!ranges_may_go_ahead() || current_.open_end)
        return false;
    const bool slow_first = !first_accepted_ && !first_retried_alone_ && now >= slow_first_answer_at();
    if (!ahead_allowed_ && !slow_first)
        return false;
    if (in_flight() >= cap_)
        return false;

    // A range turned away goes again first, once its wait is over: the
    // chain needs it before the ones after it.
    for (entry& e : ahead_) {
        if (e.state != refused || now < e.not_before)
            continue;
        e.ticket = next_ticket_++;
        e.state = opening;
        e.asked_at = now;
        e.in_flight_when_asked = in_flight();
        out = request();
        out.new_connection = e.given_up;
        out.ticket = e.ticket;
        out.start = e.start;
        out.end = e.end;
        return true;
    }

    std::size_t wanted = 0;
    std::uint64_t span = 1;
    plan(wanted, span);
    if (ahead_.size() >= wanted)
        return false;
    const std::uint64_t start = ahead_.empty() ? current_.end + 1 : ahead_.back().end + 1;
    // Nothing is asked for past the size the answers announced.
    if (size_known_ && start >= size_)
        return false;
    entry e;
    e.ticket = next_ticket_++;
    e.start = start;
    e.end = start + span * range_length() - 1;
    e.asked_at = now;
    e.in_flight_when_asked = in_flight() + 1;
    ahead_.push_back(e);
    out = request();
    out.ticket = e.ticket;
    out.start = e.start;
    out.end = e.end;
    return true;
}

void range_chain::ahead_answered(unsigned ticket, ahead_outcome outcome, time_point now, clock::duration wait)
{
    entry* e = find(ticket);
    if (!e)
        return;
    if (awaited_ == ticket)
        awaited_ = 0;
    if (e->come_to && first_accepted_ && now - e->came_at >= long_wait)
        depth_.note_stall(range_length(), now - e->came_at);
    switch (outcome) {
    case answered:
        depth_.note_answer(now - e->asked_at);
        e->state = ready;
        return;
    case busy:
        // Later, as the server asks; without a word of when, after the
        // pause of a first attempt.
        depth_.note_answer(now - e->asked_at);
        lower_cap(e->in_flight_when_asked);
        e->state = refused;
        e->not_before = now + (wait >= clock::duration::zero() ? std::min(wait, settings_.retry_after_limit)
                                                                : settings_.first_pause);
        dropped_.push_back(ticket);
        return;
    case not_allowed:
        // A host that limits a client's connections: asked for again when
        // one is free.
        lower_cap(e->in_flight_when_asked);
        e->state = refused;
        e->not_before = now;
        dropped_.push_back(ticket);
        return;
    }
}

range_chain::step range_chain::next(time_point now)
{
    reading_ = false;
    if (!current_.open_end && written_ > current_.end && !current_counted_) {
        depth_.note_range_read();
        current_counted_ = true;
    }
    step s;
    if (size_known_ && written_ >= size_) {
        s.kind = step::complete;
        return s;
    }
    const std::uint64_t one_request = depth_.span() * range_length();
    s.kind = step::ask;
    if (current_.open_end) {
        make_current(new_request(written_, 0, true), now);
        s.next = current_;
        return s;
    }
    if (written_ <= current_.end || ahead_.empty()) {
        // The current range ended short (or failed): its rest. Up to where
        // it was to end while ranges after it are asked for, so that they
        // still follow on; otherwise a whole range from the bytes written.
        const std::uint64_t end = written_ <= current_.end && !ahead_.empty() ? current_.end
                                                                             : written_ + one_request - 1;
        make_current(new_request(written_, end, false), now);
        s.next = current_;
        return s;
    }

    entry& front = ahead_.front();
    if (front.start != written_) {
        // Cannot happen while each request starts where the one before it
        // ends; should it, what is ahead does not follow on.
        drop_ahead();
        make_current(new_request(written_, written_ + one_request - 1, false), now);
        s.next = current_;
        return s;
    }
    switch (front.state) {
    case ready: {
        request taken;
        taken.ticket = front.ticket;
        taken.start = front.start;
        taken.end = front.end;
        const time_point asked_at = front.asked_at;
        ahead_.pop_front();
        current_ = taken;
        current_asked_at_ = asked_at;
        current_latency_noted_ = true;
        current_counted_ = false;
        s.kind = step::take;
        s.next = current_;
        return s;
    }
    case opening:
        if (!front.come_to) {
            front.come_to = true;
            front.came_at = now;
        }
        awaited_ = front.ticket;
        s.kind = step::await;
        s.next.ticket = front.ticket;
        s.next.start = front.start;
        s.next.end = front.end;
        s.until = due(front.asked_at, front.came_at);
        return s;
    case refused:
        if (now < front.not_before) {
            s.kind = step::wait;
            s.until = front.not_before;
            return s;
        }
        make_current(new_request(front.start, front.end, false), now);
        // A server that left a request unanswered may leave the next one
        // on a connection it kept so too.
        current_.new_connection = front.given_up;
        ahead_.pop_front();
        s.next = current_;
        return s;
    }
    return s;
}

unsigned range_chain::give_up_awaited(time_point now)
{
    entry* e = find(awaited_);
    awaited_ = 0;
    if (!e || e->state != opening)
        return 0;
    // A host that accepts a request and leaves it unanswered may be one
    // that limits a client's connections; or one that takes longer to
    // answer than the ranges ahead held.
    lower_cap(e->in_flight_when_asked);
    if (first_accepted_)
        depth_.note_stall(range_length(), now - e->came_at);
    e->state = refused;
    e->not_before = now;
    e->given_up = true;
    dropped_.push_back(e->ticket);
    return e->ticket;
}

range_chain::retry range_chain::failed(time_point now, bool busy, clock::duration wait)
{
    reading_ = false;
    retry r;
    if (fruitless_ >= max_fruitless_attempts) {
        r.give_up = true;
        return r;
    }
    if (busy)
        lower_cap(in_flight());
    const clock::duration pause = busy && wait >= clock::duration::zero()
        ? std::min(wait, settings_.retry_after_limit)
        : settings_.first_pause * (1 << fruitless_);
    ++fruitless_;
    r.at = now + pause;
    return r;
}

bool range_chain::first_turned_away_in_company()
{
    if (first_accepted_ || first_retried_alone_ || ahead_.empty())
        return false;
    first_retried_alone_ = true;
    drop_ahead();
    lower_cap(2);
    return true;
}

void range_chain::drop_ahead()
{
    for (entry& e : ahead_)
        drop(e);
    ahead_.clear();
    awaited_ = 0;
}

std::vector<unsigned> range_chain::take_dropped()
{
    std::vector<unsigned> tickets;
    tickets.swap(dropped_);
    return tickets;
}

void range_chain::make_current(const request& r, time_point now)
{
    current_ = r;
    current_asked_at_ = now;
    current_latency_noted_ = false;
    current_counted_ = false;
    reading_ = false;
}

range_chain::request range_chain::new_request(std::uint64_t start, std::uint64_t end, bool open_end)
{
    request r;
    r.ticket = next_ticket_++;
    r.start = start;
    r.end = end;
    r.open_end = open_end;
    return r;
}

void range_chain::lower_cap(std::size_t in_flight_when_asked)
{
    cap_ = std::max<std::size_t>(1, std::min(cap_, in_flight_when_asked) - 1);
    answers_since_refusal_ = 0;
    recovery_ = refusals_ == 0 ? first_recovery : std::min(recovery_ * 2, most_recovery);
    ++refusals_;
}

range_chain::time_point range_chain::due(time_point asked_at, time_point came_at) const
{
    time_point at = came_at + settings_.answer_floor;
    clock::duration longest;
    if (depth_.longest_recent_latency(longest))
        at = std::max(at, asked_at + 2 * longest);
    return at;
}

void range_chain::drop(entry& e)
{
    if (e.state != refused)
        dropped_.push_back(e.ticket);
}

void range_chain::drop_past_size()
{
    while (!ahead_.empty() && ahead_.back().start >= size_) {
        drop(ahead_.back());
        if (awaited_ == ahead_.back().ticket)
            awaited_ = 0;
        ahead_.pop_back();
    }
}

} // namespace downloader
} // namespace kestrel

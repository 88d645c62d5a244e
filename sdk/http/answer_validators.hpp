#pragma once
// Tells whether two answers of one download come from the same version of
// the video. A download made of several answers (the ranges of a chain, a
// request sent again after a dropped connection) must not join the bytes of
// two versions: a CDN that fails over, or a name that now leads to another
// server, can serve a resource of the same length with other bytes. The
// answers say which version they carry by their validators: an ETag, and a
// Last-Modified date.

#include <string>

#include "urdl/http_header_list.hpp"

namespace kestrel {
namespace downloader {

struct answer_validators {
    // The entity tag as the server wrote it, quotes included, when it is a
    // strong one; a weak tag (W/"...") promises no identical bytes and is
    // left out.
    std::string strong_etag;
    // The Last-Modified value, trimmed.
    std::string last_modified;
};

// The validators of an answer's headers (names compared without case; the
// first of each counts). Never throws.
answer_validators read_validators(const http_header_list& headers);

// Whether a later answer may continue the bytes of the first: by the strong
// ETag when both carry one, otherwise by Last-Modified when both carry it;
// an answer that carries neither in common cannot be told apart and is
// taken.
bool same_version(const answer_validators& first, const answer_validators& later);

// Whether an answer carries a validator at all: a strong ETag or a
// Last-Modified date.
bool carries_validator(const answer_validators& validators);

// Whether a later answer proves to continue the bytes of the first: it
// carries a validator the first carries too, and with the same value (the
// strong ETag when both carry one, otherwise the date). What another server
// sends is appended only on such proof: two copies of a video under one
// name may differ and tell nothing.
bool proves_same_version(const answer_validators& first, const answer_validators& later);

} // namespace downloader
} // namespace kestrel

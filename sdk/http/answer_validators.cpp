/*
 * Reads the first ETag and Last-Modified of a header list and compares two such sets. Both
 * comparisons prefer the strong tag and fall back to the date; they differ only when neither is
 * shared, where same_version accepts and proves_same_version refuses.
 */
#include "http/answer_validators.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

namespace kestrel {
namespace downloader {

answer_validators read_validators(const http_header_list& headers)
{
    answer_validators validators;
    bool etag_seen = false;
    bool date_seen = false;
    for (const auto& header : headers) {
        // Only the first ETag counts: etag_seen is set even when that tag turns out weak, so a
        // later strong one is ignored.
        if (!etag_seen && boost::algorithm::iequals(header.first, "ETag")) {
            etag_seen = true;
            const std::string tag = boost::algorithm::trim_copy(header.second);
            // A strong tag is a quoted string; "W/" marks a weak one.
            if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"')
                validators.strong_etag = tag;
        } else if (!date_seen && boost::algorithm::iequals(header.first, "Last-Modified")) {
            date_seen = true;
            validators.last_modified = boost::algorithm::trim_copy(header.second);
        }
    }
    return validators;
}

bool same_version(const answer_validators& first, const answer_validators& later)
{
    // Example: first has tag "a" and date D, later has no tag but date D; the tag test is skipped
    // and the equal dates give true.
    if (!first.strong_etag.empty() && !later.strong_etag.empty())
        return first.strong_etag == later.strong_etag;
    if (!first.last_modified.empty() && !later.last_modified.empty())
        return first.last_modified == later.last_modified;
    return true;
}

bool carries_validator(const answer_validators& validators)
{
    return !validators.strong_etag.empty() || !validators.last_modified.empty();
}

bool proves_same_version(const answer_validators& first, const answer_validators& later)
{
    if (!first.strong_etag.empty() && !later.strong_etag.empty())
        return first.strong_etag == later.strong_etag;
    if (!first.last_modified.empty() && !later.last_modified.empty())
        return first.last_modified == later.last_modified;
    return false;
}

} // namespace downloader
} // namespace kestrel

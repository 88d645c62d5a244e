#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "media/media_download_list.hpp"

namespace kestrel {
namespace downloader {

// The result of one parse: one entry per video. Handed out by
// boost::shared_ptr; an empty pointer stands for no result.
class url_parser_result : private boost::noncopyable {
public:
    class Impl;

    // A result holding that one entry, or no entry when item is empty.
    explicit url_parser_result(const boost::shared_ptr<media_download_list>& item);
    // A result holding a copy of the list (a playlist).
    explicit url_parser_result(const std::vector<boost::shared_ptr<media_download_list>>& items);
    ~url_parser_result();

    // Entry number index; throws std::out_of_range when there is none.
    boost::shared_ptr<media_download_list> get(std::size_t index) const;
    std::size_t size() const;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace downloader
} // namespace kestrel

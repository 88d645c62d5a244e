/*
 * Holds the videos of one parse behind a pimpl: each constructor fills the Impl's list once, and
 * get and size only read it.
 */
#include "media/url_parser_result.hpp"

namespace kestrel {
namespace downloader {

class url_parser_result::Impl {
public:
    std::vector<boost::shared_ptr<media_download_list>> items;
};

url_parser_result::url_parser_result(const boost::shared_ptr<media_download_list>& item)
    : impl_(new Impl)
{
    // An empty pointer is not stored, so size() is 0 for a result built from no entry.
    if (item)
        impl_->items.push_back(item);
}

url_parser_result::url_parser_result(const std::vector<boost::shared_ptr<media_download_list>>& items)
    : impl_(new Impl)
{
    // The vector is copied as it is, empty pointers included.
    impl_->items = items;
}

// Defaulted here, where Impl is complete, so the unique_ptr can destroy it.
url_parser_result::~url_parser_result() = default;

boost::shared_ptr<media_download_list> url_parser_result::get(std::size_t index) const
{
    return impl_->items.at(index);
}

std::size_t url_parser_result::size() const
{
    return impl_->items.size();
}

} // namespace downloader
} // namespace kestrel

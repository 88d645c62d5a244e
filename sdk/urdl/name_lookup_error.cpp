/*
 * Defines the "name lookup" error category as one function-local static object, with a message for
 * each name_lookup_error value.
 */
#include "urdl/name_lookup_error.hpp"

#include <string>

namespace urdl {

namespace {

class name_lookup_category_impl : public boost::system::error_category
{
public:
    const char* name() const noexcept override { return "name lookup"; }

    std::string message(int value) const override
    {
        switch (value)
        {
        case name_server_failed: return "The name server failed";
        case name_server_silent: return "The name server did not answer";
        default: return "Unknown name lookup error";
        }
    }
};

// Makes the category exist before any lookup is made.
[[maybe_unused]] const boost::system::error_category& category_at_startup = name_lookup_category();

} // namespace

const boost::system::error_category& name_lookup_category()
{
    // Built on its first call; the namespace-scope reference above makes that call at start-up, so
    // no lookup is the first to build it.
    static const name_lookup_category_impl instance;
    return instance;
}

} // namespace urdl

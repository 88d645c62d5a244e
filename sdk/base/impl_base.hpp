#pragma once

#include <boost/noncopyable.hpp>

namespace kestrel {

// Base of the SDK's polymorphic implementation objects.
class impl_base : private boost::noncopyable {
public:
    virtual ~impl_base() = default;
};

} // namespace kestrel

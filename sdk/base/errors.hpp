#pragma once
// The SDK's exception types.
//
// Every SDK error reads "kestrel sdk error"; what went wrong travels as
// Boost error information attached at the throw site, for example
//
//   BOOST_THROW_EXCEPTION(kestrel::errors::error()
//                         << boost::errinfo_api_function("open"));

#include <exception>
#include <string>

#include <boost/exception/exception.hpp>
#include <boost/exception/errinfo_api_function.hpp>
#include <boost/throw_exception.hpp>

namespace kestrel {
namespace errors {

class dt_error : public virtual boost::exception, public virtual std::exception {
public:
    dt_error() : message_("kestrel sdk error") {}
    dt_error(const dt_error&) = default;
    dt_error& operator=(const dt_error&) = default;
    ~dt_error() noexcept override = default;

    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

class error : public virtual dt_error, public virtual boost::exception {
public:
    error() = default;
    error(const error&) = default;
    error& operator=(const error&) = default;
    ~error() noexcept override = default;
};

} // namespace errors
} // namespace kestrel

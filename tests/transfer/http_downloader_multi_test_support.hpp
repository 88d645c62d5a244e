#pragma once
// What the ranged transfer's tests share beyond transfer_test_support.hpp:
// a short pause before a transfer asks again after a dropped connection, so
// that the tests of drops do not wait out the real one.

#include "http/http_downloader.hpp"

namespace tidemark {
namespace testing {

// Sets the pause before the first attempt for the transfers started while
// it lives; later attempts wait twice as long as the one before.
class reconnect_delay_for_test {
public:
    explicit reconnect_delay_for_test(long delay_ms = 10)
    {
        kestrel::downloader::http_downloader::set_reconnect_delay(delay_ms);
    }
    ~reconnect_delay_for_test()
    {
        kestrel::downloader::http_downloader::set_reconnect_delay(
            kestrel::downloader::http_downloader::default_reconnect_delay_ms);
    }
    reconnect_delay_for_test(const reconnect_delay_for_test&) = delete;
    reconnect_delay_for_test& operator=(const reconnect_delay_for_test&) = delete;
};

} // namespace testing
} // namespace tidemark

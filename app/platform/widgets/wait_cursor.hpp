#ifndef TIDEMARK_PLATFORM_WIDGETS_WAIT_CURSOR_HPP
#define TIDEMARK_PLATFORM_WIDGETS_WAIT_CURSOR_HPP

// Shows the busy cursor over the whole program for the lifetime of the object.

namespace platform {

class wait_cursor {
public:
    wait_cursor();
    ~wait_cursor();
    wait_cursor(const wait_cursor&) = delete;
    wait_cursor& operator=(const wait_cursor&) = delete;
};

}  // namespace platform

#endif

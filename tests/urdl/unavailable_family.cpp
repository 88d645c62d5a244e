#include "unavailable_family.hpp"

#include <atomic>
#include <cerrno>

#include <dlfcn.h>
#include <sys/socket.h>

namespace urdl_test {

namespace {

// AF_UNSPEC: every family is available.
std::atomic<int> refused_family(AF_UNSPEC);

typedef int (*socket_type)(int, int, int);

socket_type library_socket()
{
    static const socket_type next = reinterpret_cast<socket_type>(dlsym(RTLD_NEXT, "socket"));
    return next;
}

} // namespace

unavailable_family::unavailable_family(int family)
{
    refused_family.store(family);
}

unavailable_family::~unavailable_family()
{
    refused_family.store(AF_UNSPEC);
}

} // namespace urdl_test

// Takes the place of the C library's socket in the programs that link this
// file; see unavailable_family.hpp.
extern "C" int socket(int family, int type, int protocol) __THROW
{
    if (family != AF_UNSPEC && family == urdl_test::refused_family.load()) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return urdl_test::library_socket()(family, type, protocol);
}

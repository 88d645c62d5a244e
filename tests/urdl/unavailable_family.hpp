#pragma once
// Sockets of one address family refused, as on a machine without it (IPv6
// turned off, say). The test programs that link this get a socket() of
// their own: while an unavailable_family lives, opening a socket of its
// family fails with EAFNOSUPPORT; everything else goes to the C library.

namespace urdl_test {

class unavailable_family
{
public:
    explicit unavailable_family(int family);
    ~unavailable_family();

    unavailable_family(const unavailable_family&) = delete;
    unavailable_family& operator=(const unavailable_family&) = delete;
};

} // namespace urdl_test

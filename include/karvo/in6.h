#pragma once
// IPv6 addresses and socket addresses (network byte order where marked).
#include <karvo/socket.h>

struct in6_addr {
    union {
        u8 u6_addr8[16];
        __be16 u6_addr16[8];
        __be32 u6_addr32[4];
    } in6_u;
};
#define s6_addr in6_u.u6_addr8
#define s6_addr16 in6_u.u6_addr16
#define s6_addr32 in6_u.u6_addr32

struct sockaddr_in6 {
    sa_family_t sin6_family;
    __be16 sin6_port;
    __be32 sin6_flowinfo;
    struct in6_addr sin6_addr;
    u32 sin6_scope_id;
};
static_assert(sizeof(struct sockaddr_in6) == 28, "user-visible layout");

// The flow label and traffic class of sin6_flowinfo, in network order.
#define IPV6_FLOWINFO_MASK 0xffffff0fU

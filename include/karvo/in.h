#pragma once
// IPv4 addresses and socket addresses (network byte order where marked).
#include <karvo/socket.h>

struct in_addr {
    __be32 s_addr;
};

struct sockaddr_in {
    sa_family_t sin_family;
    __be16 sin_port;
    struct in_addr sin_addr;
    unsigned char __pad[8];
};
static_assert(sizeof(struct sockaddr_in) == 16, "user-visible layout");

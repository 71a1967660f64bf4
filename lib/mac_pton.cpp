// Parsing of MAC addresses written as six colon-separated hex pairs.
#include <karvo/ctype.h>
#include <karvo/hexdump.h>
#include <karvo/kernel.h>
#include <karvo/string.h>

#define ETH_ALEN 6
#define MAC_ADDR_STR_LEN (3 * ETH_ALEN - 1)

extern "C" bool mac_pton(const char *s, u8 *mac)
{
    // Characters after the 17th are not looked at.
    if (strnlen(s, MAC_ADDR_STR_LEN) < MAC_ADDR_STR_LEN)
        return false;

    // Check the whole text before touching mac.
    for (int i = 0; i < ETH_ALEN; i++) {
        if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1]))
            return false;
        if (i != ETH_ALEN - 1 && s[i * 3 + 2] != ':')
            return false;
    }
    for (int i = 0; i < ETH_ALEN; i++)
        mac[i] = (u8)((hex_to_bin(s[i * 3]) << 4) | hex_to_bin(s[i * 3 + 1]));
    return true;
}

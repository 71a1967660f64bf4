#pragma once
// The board's platform-device set-up, shared with its tests.
#include <asm/orvnstb.h>
#include <karvo/types.h>

// Interface modes of the PHY layer.
#define PHY_IFACE_NONE 0
#define PHY_IFACE_MII 1
#define PHY_IFACE_REVMII 5
#define PHY_IFACE_RGMII 7
#define PHY_IFACE_RGMII_TXID 10

// The Ethernet driver's platform data, one per port.
struct kelmo_eth_data {
    u8 mdio_enabled;
    int phy_interface;
    int phy_id;
    int speed;
    u8 macaddr[6];
    int version;
};

extern "C" {
extern int nommc;
extern unsigned long orvn_base_baud;
int orvn_get_macaddr(u8 *buf, unsigned int n);
int orvn_alloc_macaddr(u8 *buf);
int orvn_phy_mode(int phy_type);
void orvn_eth0_settings(struct kelmo_port *p, const char *phy, const char *phyaddr, int no_mdio,
                        unsigned int speed);
void orvn_kelmo_data(const struct kelmo_port *p, unsigned int port, struct kelmo_eth_data *d);
int platform_devices_setup(void);
}

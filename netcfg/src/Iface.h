#pragma once

// The network interface functions: each opens its own socket, issues its ioctls in
// order, stops at the first that fails and returns 0 or a negative value with errno
// set. Every ioctl goes through the installed IfaceOps; the default only records the
// request through tarn_platform_request and changes nothing on the host.

struct IfaceOps {
    int (*open)(int family);  // a socket, or -1 with errno
    // what: the request in words ("SIOCSIFADDR usb0 10.0.0.2"), for the record.
    int (*ioctl)(int fd, unsigned long request, void* arg, const char* what);
    void (*close)(int fd);
};

extern const IfaceOps iface_recordingOps;
extern const IfaceOps iface_systemOps;
// nullptr restores the recording table.
void iface_setOps(const IfaceOps* ops);

// True when text is a dotted IPv4 address (inet_pton).
bool iface_validIpv4(const char* text);

int iface_wan_down();
// ptp may be nullptr. Unparsable addresses: -1 (EINVAL), nothing touched.
int iface_ipv4_wan_setup(const char* ip, const char* mask, const char* gateway, const char* ptp);
int iface_ipv4_wan_setup_common();
int iface_ipv6_wan_setup(const char* address, const char* prefixLength, const char* gateway);
int iface_ipv4_wlan_setup(const char* ip, const char* mask);
int iface_ipv6_wlan_setup(const char* address, const char* prefixLength);
// The static ARP entry of ip on wlan0; mac as six hex bytes separated by colons.
int iface_wlan_arp(const char* ip, const char* mac);

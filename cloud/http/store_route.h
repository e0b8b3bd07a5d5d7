// Where the object stores' host names connect on a host without their DNS: the setting
// GW_CLOUD_STORE_ROUTE ("<domain>=<IPv4>:<port>") sends every host under that domain to one
// address; the Host header, SNI and certificate check stay the host's. Unset on the device.
#pragma once
#include <cstdint>

struct in_addr;

// 0 with *addr and *port set when the host lies under the routed domain; -1 otherwise.
int http_store_route(const char* host, struct in_addr* addr, uint16_t* port);
// Parses a route text; 0 and the parts, -1 when it is not "<domain>=<IPv4>:<port>".
int http_store_route_parse(const char* text, char* domain, uint32_t domain_size,
                           struct in_addr* addr, uint16_t* port);

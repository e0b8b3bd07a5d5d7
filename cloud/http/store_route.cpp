/*
 * Redirects a host name to a fixed IPv4 address and port when an environment variable names the
 * domain it belongs to. The lookup reads the variable on each call, has the parser split it into
 * local copies, and then compares the host with the domain. The caller's address and port are
 * written only on a match, so after -1 they still hold what they held before.
 */
#include "cloud/http/store_route.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloud/port/sdk_port.h"

int http_store_route_parse(const char* text, char* domain, uint32_t domain_size,
                           struct in_addr* addr, uint16_t* port) {
  if (!text || !domain || !domain_size || !addr || !port) return -1;
  const char* eq = strchr(text, '=');
  // The search runs from the "=" on, so a colon inside the domain part does not count as the port
  // separator.
  const char* colon = eq ? strrchr(eq, ':') : nullptr;
  // An empty domain is refused, and ">=" keeps one byte of the buffer for the terminator.
  if (!eq || !colon || eq == text || (uint32_t)(eq - text) >= domain_size) return -1;
  std::string ip(eq + 1, colon);
  char* end = nullptr;
  long p = strtol(colon + 1, &end, 10);
  // A nonzero *end means characters after the number, as in "443x". inet_pton stands last because
  // it writes *addr: a bad port ends the test before that.
  if (!*(colon + 1) || *end || p < 1 || p > 65535 || inet_pton(AF_INET, ip.c_str(), addr) != 1)
    return -1;
  memcpy(domain, text, (size_t)(eq - text));
  domain[eq - text] = '\0';
  *port = (uint16_t)p;
  return 0;
}

int http_store_route(const char* host, struct in_addr* addr, uint16_t* port) {
  const char* route = getenv("GW_CLOUD_STORE_ROUTE");
  if (!host || !route || !*route) return -1;
  char domain[128];
  struct in_addr a {};
  uint16_t p = 0;
  if (http_store_route_parse(route, domain, sizeof domain, &a, &p) != 0) {
    PR_ERR("GW_CLOUD_STORE_ROUTE is not <domain>=<IPv4>:<port>");
    return -1;
  }
  // Example: host "img.store.test" (14) and domain "store.test" (10) match, as host[3] is "." and
  // the tail is equal. "mystore.test" (12) has "y" at host[1] and does not.
  size_t hn = strlen(host), dn = strlen(domain);
  // The domain itself, or a name that ends in "." and the domain.
  bool under = hn == dn
                   ? strcmp(host, domain) == 0
                   : hn > dn && host[hn - dn - 1] == '.' && strcmp(host + hn - dn, domain) == 0;
  if (!under) return -1;
  *addr = a;
  *port = p;
  return 0;
}

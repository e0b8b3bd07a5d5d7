#!/bin/sh
# What the emulated board's DHCP client does with a lease: the address and the default route of
# its interface, nothing else (no resolver file: the host's must stay as it is).
case "$1" in
  deconfig)
    busybox ifconfig "$interface" 0.0.0.0
    ;;
  bound|renew)
    busybox ifconfig "$interface" "$ip" netmask "${subnet:-255.255.255.0}"
    while busybox route del default dev "$interface" 2>/dev/null; do :; done
    for r in $router; do
      busybox route add default gw "$r" dev "$interface"
      break
    done
    ;;
esac
exit 0

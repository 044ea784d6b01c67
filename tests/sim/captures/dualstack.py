#!/usr/bin/env python3
"""Writes a dual-stack household's capture for docs/zetsim.md: python3 dualstack.py FILE.

An Ethernet capture on the LAN side, 10 seconds. The laptop (10.1.1.2,
2001:db8:1::2, MAC 02:00:00:00:00:02) sends one UDP packet over each
family, then downloads over both at once: 50 packets of 1,000 bytes a
second over IPv4 and as many over IPv6 (800 kbit/s in all). The phone
(2001:db8:1::3, MAC 02:00:00:00:00:03) has no IPv4 address: one upload,
then 50 packets a second down over IPv6. The far end is 198.51.100.7 and
2001:db8:ff::7.
"""
import struct
import sys

LAPTOP_MAC = bytes([2, 0, 0, 0, 0, 2])
PHONE_MAC = bytes([2, 0, 0, 0, 0, 3])
ROUTER_MAC = bytes([2, 0, 0x5e, 0, 0, 1])
LAPTOP4, REMOTE4 = bytes([10, 1, 1, 2]), bytes([198, 51, 100, 7])
LAPTOP6 = bytes.fromhex('20010db8000100000000000000000002')
PHONE6 = bytes.fromhex('20010db8000100000000000000000003')
REMOTE6 = bytes.fromhex('20010db800ff00000000000000000007')


def udp(sport, dport, payload):
    return struct.pack('>HHHH', sport, dport, 8 + payload, 0) + bytes(payload)


def ipv4(src, dst, body, ident=1):
    return struct.pack('>BBHHHBBH4s4s', 0x45, 0, 20 + len(body), ident, 0, 64, 17, 0, src, dst) + body


def ipv6(src, dst, body):
    return struct.pack('>IHBB16s16s', 6 << 28, len(body), 17, 64, src, dst) + body


def ether(dst, src, ethertype, payload):
    return dst + src + struct.pack('>H', ethertype) + payload


records = [
    (0, ether(ROUTER_MAC, LAPTOP_MAC, 0x0800, ipv4(LAPTOP4, REMOTE4, udp(50000, 8080, 32)))),
    (1000, ether(ROUTER_MAC, LAPTOP_MAC, 0x86dd, ipv6(LAPTOP6, REMOTE6, udp(50001, 8080, 32)))),
    (2000, ether(ROUTER_MAC, PHONE_MAC, 0x86dd, ipv6(PHONE6, REMOTE6, udp(50002, 8080, 32)))),
]
for i in range(500):
    t = 10000 + i * 20000
    records.append((t, ether(LAPTOP_MAC, ROUTER_MAC, 0x0800, ipv4(REMOTE4, LAPTOP4, udp(8080, 50000, 972), i))))
    records.append((t + 5000, ether(LAPTOP_MAC, ROUTER_MAC, 0x86dd, ipv6(REMOTE6, LAPTOP6, udp(8080, 50001, 952)))))
    records.append((t + 10000, ether(PHONE_MAC, ROUTER_MAC, 0x86dd, ipv6(REMOTE6, PHONE6, udp(8080, 50002, 952)))))

out = struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 262144, 1)
base = 1700000000
for usec, frame in records:
    out += struct.pack('<IIII', base + usec // 1000000, usec % 1000000, len(frame), len(frame)) + frame
open(sys.argv[1], 'wb').write(out)

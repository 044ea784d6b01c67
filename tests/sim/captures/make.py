#!/usr/bin/env python3
"""Writes the small captures the replay tests read (run from this folder).

gap.pcap        a download whose first packet is stamped at 0, the rest 54
                years later with a two-day gap among them
crafted.pcap    a 68-byte record that claims 0xffffffff bytes on the wire and
                an IP total length of 10, then one whose IP header says
                65,535 bytes of which 54 were captured
truncated.pcap  five packets, the file cut inside the fifth one's bytes
backwards.pcap  six packets whose stamps go back twice
pppoe.pcap      a download of PPPoE session frames (Ethernet, PPPoE, PPP, IPv4)
damaged.pcap    three packets, then a record that claims more captured bytes than
                any capture holds, then two packets more that cannot be reached
"""
import struct

LAN_HOST = bytes([10, 1, 1, 2])
REMOTE = bytes([198, 51, 100, 7])


def ipv4_udp(total, ident, src=REMOTE, dst=LAN_HOST, claimed=None):
    hdr = struct.pack('>BBHHHBBH4s4s', 0x45, 0, claimed if claimed is not None else total,
                      ident, 0, 64, 17, 0, src, dst)
    udp = struct.pack('>HHHH', 8080, 50000, total - 20, 0)
    return hdr + udp + bytes(total - 28)


def ether(payload, ethertype=0x0800):
    return bytes([2, 0, 0, 0, 0, 2]) + bytes([2, 0, 0x5e, 0, 0, 1]) + struct.pack('>H', ethertype) + payload


def pppoe(ip):
    return ether(struct.pack('>BBHH', 0x11, 0, 0x1234, len(ip) + 2) + struct.pack('>H', 0x0021) + ip, 0x8864)


def pcap(name, records, cut=None):
    out = struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 262144, 1)
    for sec, usec, frame, orig in records:
        out += struct.pack('<IIII', sec, usec, len(frame), orig if orig is not None else len(frame)) + frame
    if cut:
        out = out[:-cut]
    open(name, 'wb').write(out)


base = 1700000000
pcap('gap.pcap', [(0, 0, ether(ipv4_udp(1000, 1)), None),
                  (base, 0, ether(ipv4_udp(1000, 2)), None),
                  (base, 1000, ether(ipv4_udp(1000, 3)), None),
                  (base + 2 * 86400, 0, ether(ipv4_udp(1000, 4)), None)])
frame = ether(ipv4_udp(54, 1, claimed=10))
pcap('crafted.pcap', [(base, 0, frame, 0xffffffff),
                      (base, 1000, ether(ipv4_udp(54, 2, claimed=65535)), 0xffffffff)])
pcap('truncated.pcap', [(base, i * 1000, ether(ipv4_udp(1000, i)), None) for i in range(5)], cut=400)
pcap('backwards.pcap', [(base, t, ether(ipv4_udp(500, i)), None)
                        for i, t in enumerate([0, 200000, 100000, 300000, 250000, 400000])])
pcap('pppoe.pcap', [(base, i * 1000, pppoe(ipv4_udp(500, i)), None) for i in range(60)])
good = [struct.pack('<IIII', base, i * 1000, 1014, 1014) + ether(ipv4_udp(1000, i)) for i in range(5)]
open('damaged.pcap', 'wb').write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 262144, 1) +
                                  b''.join(good[:3]) + struct.pack('<IIII', base, 3000, 0xfffffff0, 0xfffffff0) +
                                  b''.join(good[3:]))

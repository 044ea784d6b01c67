/*
 * Replay: a capture as the arrival process.
 *
 * Each IPv4 packet of the capture reaches the router at its own time, in
 * the direction the LAN prefix gives it (from the LAN to elsewhere is
 * upload, from elsewhere to the LAN download; anything else does not cross
 * the router and goes on untouched). The shaped capture holds every packet
 * that left the router, each stamped with its departure time, in the order
 * they left, as the frame it was captured in: it opens in any capture
 * viewer beside the original. A packet captured short of its length is
 * handed to the router at its full IP length, the missing bytes zero, so
 * the engine charges what the wire carried.
 *
 * The capture is read as the clock reaches it, one packet ahead; only the
 * packets the engine holds are kept in memory.
 */
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "kernel/netfilter.h"
#include "kernel/printk.h"
#include "kernel/skbuff.h"
#include "kernel/time.h"
#include "kernel/vfs.h"
#include "kmbase/kmbase.h"
#include "sim/pcap_io.h"
#include "sim/run.h"
#include "sim/sim.h"
#include "sim/world.h"
#include "zet/tbq.h"

namespace sim
{

namespace
{

// Whole microseconds per jiffy: an HZ of 250 gives 4000. The replay's clock is counted in these.
constexpr u64 JIFFY_US = 1000000 / HZ;
constexpr u64 DRAIN_LIMIT_US = 30000000; /* after the capture ends, at most this to let go */

/* Offset of the IPv4 header in a frame of the link type, or -1 if it holds none. */
int ip_offset(int linktype, const u8 *frame, u32 caplen)
{
        switch (linktype) {
        case LINK_ETHERNET: {
                u32 off = 12;
                // Each VLAN tag is four bytes and pushes the type field along, so stacked tags are
                // walked one by one. An untagged IPv4 frame has its type at 12 and gives 14; with
                // one tag the type is at 16 and the result is 18. A frame cut off inside its tags
                // gives -1.
                while (off + 2 <= caplen) {
                        u16 type = (u16)(frame[off] << 8 | frame[off + 1]);
                        if (type == 0x8100 || type == 0x88a8) { /* VLAN tags */
                                off += 4;
                                continue;
                        }
                        return type == 0x0800 ? (int)off + 2 : -1;
                }
                return -1;
        }
        case LINK_RAW:
        case LINK_IPV4:
                // Raw links have no header to name the protocol, so the version nibble of the
                // first byte decides; an IPv6 packet gives -1.
                return caplen >= 1 && frame[0] >> 4 == 4 ? 0 : -1;
        case LINK_NULL:
        case LINK_LOOP: {
                if (caplen < 4)
                        return -1;
                // The family word is in the byte order of the capturing machine for one of these
                // link types and in network order for the other, so both readings are tried and
                // either may match.
                u32 fam_le =
                    (u32)frame[0] | (u32)frame[1] << 8 | (u32)frame[2] << 16 | (u32)frame[3] << 24;
                u32 fam_be =
                    (u32)frame[3] | (u32)frame[2] << 8 | (u32)frame[1] << 16 | (u32)frame[0] << 24;
                return fam_le == 2 || fam_be == 2 ? 4 : -1; /* AF_INET */
        }
        case LINK_LINUX_SLL:
                if (caplen < 16)
                        return -1;
                // A cooked header is 16 bytes long, with the protocol in its last two.
                return (frame[14] << 8 | frame[15]) == 0x0800 ? 16 : -1;
        default:
                return -1;
        }
}

// A frame the router has been given and not yet let go of, kept as captured so that it can be
// written out when its packet leaves. Its index in `frames` travels with the packet as the tag and
// leads the hooks back to it; next_free matters only while the slot is free.
struct held_frame {
        std::vector<u8> bytes;
        u32 host = 0;
        u8 prio = 0;
        u64 t_arrival_us = 0;
        u32 next_free = 0;
};

// The state of one replay. jiffy_hook() feeds packets to arrive() as the clock passes their times,
// arrive() hands them to the router, and hook_sent() or hook_dropped() settles the counts and
// frees the slot. Both opt and st are references, so the caller's objects must outlive it.
struct replayer {
        const replay_options &opt;
        run_stats &st;
        capture_reader in;
        capture_writer out;
        bool writing = false;
        int linktype = 0;
        // The first packet's timestamp, which is time zero of the replay; dump() adds it back, so
        // the shaped capture keeps the original's dates.
        s64 t0_sec = 0, t0_usec = 0;
        bool have_t0 = false;
        u64 now_us = 0;
        u32 jiffy0 = 0;
        /* The next packet of the capture, read ahead. */
        capture_packet next_pkt;
        bool at_end = false;
        std::vector<held_frame> frames;
        u32 free_frame = ~0u;
        std::map<u32, u32> host_of_ip;
        std::vector<u8> ipbuf;
        bool trim_in_forward = false;
        u64 skipped = 0, last_us = 0;
        u32 bins = 0;

        replayer(const replay_options &o, run_stats &s) : opt(o), st(s) {}

        bool in_lan(u32 ip_host_order) const
        {
                return (ip_host_order & opt.lan_mask) == opt.lan_net;
        }

        u64 ts_us(const capture_packet &p) const
        {
                // Capture timestamps can step backwards; a packet stamped before the first one
                // counts as time 0 rather than wrapping to a huge unsigned value.
                s64 us = (p.sec - t0_sec) * 1000000 + (p.usec - t0_usec);
                return us < 0 ? 0 : (u64)us;
        }

        void read_ahead()
        {
                if (!in.next(next_pkt)) {
                        at_end = true;
                        return;
                }
                // Only the first packet sets time zero. run() calls this once before it installs
                // the jiffy hook, so ts_us() has its origin by the time the hook asks.
                if (!have_t0) {
                        t0_sec = next_pkt.sec;
                        t0_usec = next_pkt.usec;
                        have_t0 = true;
                }
        }

        // Finds a LAN host's row, or appends one the first time its address is seen. The map's key
        // is in network byte order. Rows are only appended, so an index stays good, but a
        // reference into st.hosts does not survive a call that adds a host.
        u32 host_index(u32 ip_be)
        {
                auto it = host_of_ip.find(ip_be);
                if (it != host_of_ip.end())
                        return it->second;
                u32 ip = ntohl(ip_be);
                char name[20];
                snprintf(name, sizeof(name), "%u.%u.%u.%u", ip >> 24, ip >> 16 & 255, ip >> 8 & 255,
                         ip & 255);
                st.hosts.push_back(new_host_stats(name, ip_be, bins));
                return host_of_ip[ip_be] = (u32)st.hosts.size() - 1;
        }

        u32 bin_of(u64 us) const
        {
                u64 b = us / st.bin_us;
                // Times past the last bin are counted in it, so the index is in range however late
                // a packet leaves.
                return b < bins ? (u32)b : bins - 1;
        }

        void dump(const u8 *bytes, u32 len, u64 at_us)
        {
                if (!writing)
                        return;
                // The start's microseconds are added before splitting, so the carry reaches the
                // seconds: a start at .900000 plus 250000 us gives 1150000, which is one second
                // more and 150000 us.
                u64 us = (u64)t0_usec + at_us;
                out.write(t0_sec + (s64)(us / 1000000), (s64)(us % 1000000), bytes, len);
        }

        // Takes the slot freed last, or adds one at the end. Adding may move the vector's
        // contents, so references to frames are taken after this call. A reused slot still holds
        // its old values until arrive() overwrites them.
        u32 frame_slot()
        {
                u32 i = free_frame;
                if (i != ~0u) {
                        free_frame = frames[i].next_free;
                        return i;
                }
                frames.emplace_back();
                return (u32)frames.size() - 1;
        }

        u8 class_of(struct sk_buff *skb)
        {
                auto *ct = reinterpret_cast<struct nf_conn *>(skb->nfct);
                struct km_ct_ext *ext = ct ? km_ct_ext_of(ct) : nullptr;
                // A packet without a connection, or whose connection has no extension, counts as
                // class 0. The mask keeps the result within 0 to 7, as it indexes st.classes.
                return ext ? (u8)(tbq_flow_class_of(tbq_flow_ext_of(ext))->prio & 7) : 0;
        }

        // A packet has left the router. The tag is its slot, and ctx the replayer, as the hooks
        // are static functions.
        static void hook_sent(void *ctx, world_conn *, world_dir dir, u64 tag, struct sk_buff *skb,
                              bool)
        {
                auto *r = static_cast<replayer *>(ctx);
                held_frame &f = r->frames[(u32)tag];
                f.prio = r->class_of(skb);
                dir_stats &hd = r->st.hosts[f.host].dir[dir], &cd = r->st.classes[f.prio].dir[dir];
                // Cannot go below zero: jiffy_hook() never moves now_us back, and the arrival was
                // stamped from the same clock.
                u64 hold = r->now_us - f.t_arrival_us;
                hd.achieved_bytes += skb->len;
                hd.achieved_pkts++;
                hd.delay.add(hold);
                /* A class's offered traffic is counted as the router tells its class. */
                cd.offered_bytes += skb->len;
                cd.offered_pkts++;
                cd.achieved_bytes += skb->len;
                cd.achieved_pkts++;
                cd.delay.add(hold);
                r->st.hosts[f.host].series[dir][r->bin_of(r->now_us)] += skb->len;
                // The frame written is the one kept at arrival, not the skb, so whatever became of
                // the packet's bytes inside the router does not show in the shaped capture.
                r->dump(f.bytes.data(), (u32)f.bytes.size(), r->now_us);
                r->last_us = r->now_us;
                // Last, because from here the slot may be handed to another packet and f with it.
                r->release((u32)tag);
        }

        // The other way a slot comes back. The packet is not written, so it is simply absent from
        // the shaped capture. Its class gets the offered count here, as in hook_sent(), so that a
        // dropped packet appears in its class row as both offered and dropped.
        static void hook_dropped(void *ctx, world_conn *, world_dir dir, u64 tag,
                                 struct sk_buff *skb, bool held, bool in_forward)
        {
                auto *r = static_cast<replayer *>(ctx);
                held_frame &f = r->frames[(u32)tag];
                f.prio = r->class_of(skb);
                drop_cause cause = engine_drop_cause(held, in_forward, r->trim_in_forward);
                r->st.hosts[f.host].dir[dir].drops[cause]++;
                dir_stats &cd = r->st.classes[f.prio].dir[dir];
                cd.drops[cause]++;
                cd.offered_bytes += skb->len;
                cd.offered_pkts++;
                r->release((u32)tag);
        }

        // To be called once for each slot taken: a slot put on the free list twice would later be
        // shared by two packets.
        void release(u32 i)
        {
                frames[i].next_free = free_frame;
                free_frame = i;
        }

        /* One packet of the capture reaches the router now. */
        void arrive(const capture_packet *h, const u8 *frame)
        {
                int off = ip_offset(linktype, frame, h->caplen);
                // A frame without a whole 20-byte IPv4 header in the captured bytes cannot be
                // given a direction, so it goes straight out at its arrival time. The version is
                // checked here too, since on most link types ip_offset() has looked only at the
                // link header.
                if (off < 0 || (u32)off + 20 > h->caplen || frame[off] >> 4 != 4) {
                        skipped++;
                        dump(frame, h->caplen, now_us);
                        return;
                }
                const u8 *ip = frame + off;
                u32 src = (u32)ip[12] << 24 | (u32)ip[13] << 16 | (u32)ip[14] << 8 | ip[15];
                u32 dst = (u32)ip[16] << 24 | (u32)ip[17] << 16 | (u32)ip[18] << 8 | ip[19];
                world_dir dir;
                // Exactly one end must be in the LAN. Traffic between two LAN hosts, or between
                // two outside ones, falls through to the last branch.
                if (in_lan(src) && !in_lan(dst))
                        dir = WORLD_UP;
                else if (in_lan(dst) && !in_lan(src))
                        dir = WORLD_DOWN;
                else {
                        skipped++;
                        dump(frame, h->caplen, now_us);
                        return;
                }
                /* The IP packet at the length it had on the wire. */
                u32 tot = (u32)(ip[2] << 8 | ip[3]);
                u32 wire = h->len > (u32)off ? h->len - (u32)off : 0;
                // The header's length leaves out link padding: a 60-byte Ethernet frame carrying a
                // 40-byte packet has 46 bytes after its header, and 40 is used. A header length
                // under 20 (captures taken before segmentation can show 0) or longer than the
                // frame gives way to the frame's own length.
                if (tot < 20 || tot > wire)
                        tot = wire;
                // A 1514-byte Ethernet frame captured to 96 bytes has 82 bytes of IP to copy; the
                // other 1418 of its 1500 stay zero from the assign above.
                u32 have = std::min(tot, h->caplen - (u32)off);
                ipbuf.assign(tot, 0);
                memcpy(ipbuf.data(), ip, have);

                // Hosts are always the LAN end, so the source on upload and the destination on
                // download. This comes before hd is taken below, as it may move the rows.
                u32 host = host_index(htonl(dir == WORLD_UP ? src : dst));
                // Link types without addresses get a made-up, locally administered MAC built from
                // the source IP, so one source keeps one MAC throughout. Ethernet frames supply
                // their own source address at offset 6.
                u8 mac[6] = {0x02, 0x00, ip[12], ip[13], ip[14], ip[15]};
                if (linktype == LINK_ETHERNET)
                        memcpy(mac, frame + 6, 6);
                u32 slot = frame_slot();
                held_frame &f = frames[slot];
                f.bytes.assign(frame, frame + h->caplen);
                f.host = host;
                f.t_arrival_us = now_us;
                dir_stats &hd = st.hosts[host].dir[dir];
                // Offered is counted for the host before the send, because the hooks add only what
                // became of the packet. The class rows wait for the hooks.
                hd.offered_bytes += tot;
                hd.offered_pkts++;
                st.hosts[host].offered_series[dir][bin_of(now_us)] += tot;
                st.packets++;
                trim_in_forward = false;
                int r = world_send_raw(dir, ipbuf.data(), tot, mac, slot);
                // A packet refused with -2 is settled here: a DROP_FULL for its host, and the slot
                // goes back at once. No class row counts it, since those are filled in the hooks
                // alone.
                if (r == -2) {
                        hd.drops[DROP_FULL]++;
                        release(slot);
                }
        }

        static void jiffy_hook(void *ctx)
        {
                auto *r = static_cast<replayer *>(ctx);
                // The end of the current jiffy in microseconds from the start of the replay.
                // Taking the difference in 32 bits keeps it right when the jiffy counter wraps.
                u64 end = (u64)(u32)(jiffies - r->jiffy0) * JIFFY_US;
                while (!r->at_end && r->ts_us(r->next_pkt) < end) {
                        u64 t = r->ts_us(r->next_pkt);
                        // Each packet arrives at its own microsecond within the jiffy. One stamped
                        // earlier than its predecessor arrives at the clock's present time, so
                        // time never runs back.
                        if (t > r->now_us)
                                r->now_us = t;
                        r->arrive(&r->next_pkt, r->next_pkt.data);
                        // Only after arrive() has copied the frame: reading on lets libpcap reuse
                        // the buffer that next_pkt.data points to.
                        r->read_ahead();
                }
                // Whatever leaves after the arrivals, until the next jiffy's, is stamped with this
                // time.
                r->now_us = end;
        }

        // Returns "" or why the replay could not be made. A refused configuration also returns "",
        // with st.stopped set, so a caller has to look at both.
        std::string run()
        {
                auto wall0 = std::chrono::steady_clock::now();
                std::string err = in.open(opt.capture);
                if (!err.empty())
                        return err;
                linktype = in.linktype();
                // These are the link types ip_offset() knows, and the two lists must agree: a type
                // let through here but unknown there would have all its packets passed on as
                // skipped.
                if (linktype != LINK_ETHERNET && linktype != LINK_RAW && linktype != LINK_NULL &&
                    linktype != LINK_LOOP && linktype != LINK_LINUX_SLL && linktype != LINK_IPV4) {
                        return opt.capture + ": link type " + in.linktype_name() +
                               " is not one zetsim reads (Ethernet, raw IP, BSD loopback, Linux "
                               "cooked)";
                }
                /* A first pass for the capture's length, so time series have their bins. */
                u64 span_us = 0;
                {
                        // A reader of its own, so that `in` still stands at the first packet. The
                        // span is the largest offset seen, not the last packet's, as timestamps
                        // may be out of order.
                        capture_reader scan;
                        capture_packet p;
                        bool first = true;
                        s64 a_sec = 0, a_usec = 0;
                        if (scan.open(opt.capture).empty()) {
                                while (scan.next(p)) {
                                        if (first) {
                                                a_sec = p.sec;
                                                a_usec = p.usec;
                                                first = false;
                                        }
                                        s64 us = (p.sec - a_sec) * 1000000 + (p.usec - a_usec);
                                        if (us > 0 && (u64)us > span_us)
                                                span_us = (u64)us;
                                }
                        }
                }
                st.title = "replay of " + opt.capture;
                st.engine = true;
                // About 600 bins over the capture, rounded up to a multiple of 10 ms and never
                // under 100 ms. A 100 s capture gives 166666 us, rounded to 170000; with the 30 s
                // of draining that makes 765 bins.
                st.bin_us = std::max<u64>(100000, (span_us / 600 + 9999) / 10000 * 10000);
                bins = (u32)((span_us + DRAIN_LIMIT_US) / st.bin_us + 1);

                // Opened before the boot, so a failure can return with nothing to shut down. The
                // link type is the input's, since frames go out as they were captured.
                if (!opt.write.empty()) {
                        err = out.open(opt.write, linktype);
                        if (!err.empty())
                                return err;
                        writing = true;
                }

                boot();
                int ierr = insmod();
                if (ierr)
                        st.notes.push_back(std::string("insmod failed: ") + kernel_strerror(ierr));
                kernel_log_clear();
                // Files are written in the order given, and one that fails does not stop the next;
                // the results are judged together below.
                for (const std::string &file : opt.configs) {
                        control_result res;
                        res.what = "write /dev/tbq (" + file + ")";
                        std::ifstream f(file, std::ios::binary);
                        if (!f) {
                                res.error = "cannot read " + file;
                        } else {
                                std::ostringstream ss;
                                ss << f.rdbuf();
                                control_write("/dev/tbq", ss.str(), res);
                        }
                        st.control.push_back(res);
                }
                // Stops before any packet is sent, unless asked to keep going. The hooks are not
                // installed yet, so only the kernel side needs taking down.
                if (!opt.keep_going && control_refused(st.control)) {
                        st.stopped = true;
                        kmbase_flush();
                        shutdown();
                        return "";
                }

                world_packet_hooks hooks{this, hook_sent, hook_dropped};
                world_set_packet_hooks(&hooks);
                // The origin of the replay's clock, taken before the hook that measures from it is
                // installed.
                jiffy0 = jiffies;
                read_ahead();
                set_jiffy_hook(jiffy_hook, this);
                progress_bar bar;
                bar.on = opt.progress;
                u64 drain_until = 0;
                for (;;) {
                        step();
                        if (bar.on && (jiffies & 31) == 0)
                                bar.update(std::min(now_us, span_us), span_us);
                        // While the capture has packets, an empty backlog is only a lull, so the
                        // loop may not end.
                        if (!at_end)
                                continue;
                        // Set once, when the capture has run out; 0 means not yet set. The loop
                        // then ends as soon as the engine holds nothing, or at this time if it
                        // still does.
                        if (!drain_until)
                                drain_until = now_us + DRAIN_LIMIT_US;
                        if (tbq.backlog_packets == 0 || now_us >= drain_until)
                                break;
                }
                bar.finish();
                if (tbq.backlog_packets)
                        st.notes.push_back(std::to_string(tbq.backlog_packets) +
                                           " packets still held 30 s after the capture ended");
                if (skipped)
                        st.notes.push_back(std::to_string(skipped) +
                                           " packets do not cross between the LAN and elsewhere "
                                           "(or are not IPv4): passed on untouched");
                // The hooks come off before the shutdown, so that nothing done there is counted or
                // written as part of the replay.
                set_jiffy_hook(nullptr, nullptr);
                world_set_packet_hooks(nullptr);
                // Read while the engine is still up, before shutdown().
                read_engine_caps(st.hosts);
                read_engine_rules(st);
                // At least one jiffy, so that a capture of one packet, or none, does not give a
                // duration of zero.
                st.duration_us = std::max<u64>(span_us, JIFFY_US);
                kmbase_flush();
                shutdown();
                out.close();
                // Covers the whole call, the first pass over the capture and the closing of the
                // output included.
                st.wall_s =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
                return "";
        }
};

} // namespace

std::string replay_capture(const replay_options &opt, run_stats &out)
{
        // Starts from an empty result, as the replayer only adds to it; on an error, out may be
        // partly filled.
        out = run_stats{};
        auto r = std::make_unique<replayer>(opt, out);
        return r->run();
}

} // namespace sim

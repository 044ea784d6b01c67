/*
 * The one interface through which a host (the simulator, a live box) plugs
 * into the platform layer. The engine never sees it.
 */
#pragma once

#include <cstddef>

struct sk_buff;

struct kernel_host {
        /* Process context waits one jiffy: the host lets time run that far. */
        void (*wait_jiffy)(void);
        /* dev_queue_xmit: the packet leaves through its device; the host owns it now. */
        void (*xmit)(struct sk_buff *skb);
        /* A packet is being freed (kfree_skb), before its memory goes. */
        void (*skb_free)(struct sk_buff *skb);
        /* Every complete log record, as printk formatted it. */
        void (*log)(int level, const char *text, size_t len);
};

/* Installs a host; null restores the built-in one (ticks the clock, frees sent packets). */
void kernel_set_host(const struct kernel_host *host);
const struct kernel_host *kernel_get_host(void);

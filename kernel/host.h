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
        /*
         * Every complete log record, as printk formatted it; level -1 for
         * one printed without a level of its own.
         */
        void (*log)(int level, const char *text, size_t len);
};

/*
 * The one processor, for a host that runs the kernel on several threads:
 * `lock` is called when a thread starts holding the processor (a
 * bottom-half section, the platform's own bookkeeping of memory, the log
 * and timers) and `unlock` when it stops; a thread that already holds it
 * takes it again without calling either. Null for both (the default) is
 * one thread that runs everything.
 */
void kernel_set_cpu(void (*lock)(void), void (*unlock)(void));
/* The calling thread holds the processor (inside a section or the platform's bookkeeping). */
bool kernel_cpu_held(void);
/* The platform's own bookkeeping brackets itself with these; they nest. */
void kernel_cpu_get(void);
void kernel_cpu_put(void);

/* Installs a host; null restores the built-in one (ticks the clock, frees sent packets). */
void kernel_set_host(const struct kernel_host *host);
const struct kernel_host *kernel_get_host(void);

/*
 * The chaos soak: a seeded run of hostile traffic, control actions, frees
 * and allocation failures, with the invariants and the packet ledger
 * checked after every jiffy.
 */
#pragma once

namespace sim
{

/* zetsim soak --seed N --seconds S; returns the process exit code. */
int soak_main(int argc, char **argv);

} // namespace sim

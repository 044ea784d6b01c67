/*
 * A stub entry point: it prints one line to standard error and returns 2, ignoring its arguments.
 */
#include "sim/soak.h"

#include <iostream>

namespace sim {

int soak_main(int, char **)
{
        std::cerr << "zetsim: soak is not built yet\n";
        return 2;
}

} // namespace sim

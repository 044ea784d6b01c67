/*
 * zetsim: the shaping engine in a simulated router.
 *
 *   zetsim                 run the built-in demo on the console
 *   zetsim console [FILE]  run console commands from FILE or standard input
 *   zetsim soak --seed N --seconds S   the seeded chaos soak
 */
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "sim/console.h"
#include "sim/sim.h"
#include "sim/soak.h"

static int usage()
{
        std::cerr << "usage: zetsim [console [FILE]]\n";
        return 2;
}

int main(int argc, char **argv)
{
        int rc;
        if (argc >= 2 && !strcmp(argv[1], "soak"))
                return sim::soak_main(argc - 1, argv + 1);
        sim::boot();
        if (argc == 1) {
                std::istringstream script(sim::console_demo_script);
                rc = sim::console_run(script, std::cout, std::cerr);
        } else if (!strcmp(argv[1], "console") && argc <= 3) {
                if (argc == 3) {
                        std::ifstream file(argv[2]);
                        if (!file) {
                                std::cerr << "zetsim: cannot open " << argv[2] << "\n";
                                return 2;
                        }
                        rc = sim::console_run(file, std::cout, std::cerr);
                } else {
                        rc = sim::console_run(std::cin, std::cout, std::cerr);
                }
        } else {
                return usage();
        }
        sim::shutdown();
        return rc;
}

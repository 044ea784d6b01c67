/*
 * zetsim: the shaping engine in a simulated router.
 *
 *   zetsim [demo [--quick] [--out DIR]]   the built-in household, with and without zet
 *   zetsim run SCENARIO.json [OPTIONS]     a scenario of one's own
 *   zetsim replay CAPTURE.pcap --lan CIDR --config POLICY.json [--write SHAPED.pcap] [OPTIONS]
 *   zetsim console [--max-users N] [--max-conns N] [FILE]
 *                                          console commands from FILE or standard input,
 *                                          with the base module's record limits
 *   zetsim soak --seed N --seconds S       the seeded chaos soak
 *
 * OPTIONS: --report FILE.json, --csv FILE, --plot FILE.png|.svg, --baseline (run and demo),
 * --keep-going (run and replay: go on when the engine refuses a policy; the exit is still 1).
 */
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sim/console.h"
#include "sim/report.h"
#include "sim/run.h"
#include "sim/scenario.h"
#include "sim/sim.h"
#include "sim/soak.h"

namespace
{

int usage()
{
        std::cerr << "usage: zetsim [demo [--quick] [--out DIR]]\n"
                     "       zetsim run SCENARIO.json [--baseline] [--keep-going] [--report "
                     "FILE.json] [--csv FILE]\n"
                     "                     [--plot FILE.png|.svg]\n"
                     "       zetsim replay CAPTURE.pcap --lan CIDR --config POLICY.json "
                     "[--config ...] [--write SHAPED.pcap] [--keep-going]\n"
                     "                     [--report FILE.json] [--csv FILE] [--plot "
                     "FILE.png|.svg]\n"
                     "       zetsim console [--max-users N] [--max-conns N] [FILE]\n"
                     "       zetsim soak --seed N --seconds S\n";
        return 2;
}

struct outputs {
        std::string report, csv, plot;
        bool baseline = false;
        bool keep_going = false; /* run even when the engine refuses a control action */
};

/* Takes the output options out of the arguments; false on one it does not know. */
bool take_output_option(const std::vector<std::string> &args, size_t &i, outputs &o)
{
        const std::string &a = args[i];
        std::string *target = a == "--report" ? &o.report
                              : a == "--csv"  ? &o.csv
                              : a == "--plot" ? &o.plot
                                              : nullptr;
        if (a == "--keep-going") {
                o.keep_going = true;
                return true;
        }
        if (!target)
                return false;
        if (i + 1 >= args.size()) {
                std::cerr << "zetsim: " << a << " needs a file\n";
                exit(2);
        }
        *target = args[++i];
        return true;
}

/*
 * The files asked for are checked before anything runs: each can be
 * written, none is an input of the run or another output, the plot's
 * format is known. "" or the first reason.
 */
std::string check_outputs(const outputs &o, std::vector<std::string> inputs,
                          const std::string &shaped = "")
{
        for (const std::string *file : {&shaped, &o.report, &o.csv, &o.plot}) {
                if (file->empty())
                        continue;
                for (const std::string &in : inputs)
                        if (in == *file)
                                return *file + " is named twice, as an input or output of the run";
                std::string err = sim::check_output_file(*file, inputs);
                if (err.empty() && file == &o.plot)
                        err = sim::check_plot_file(*file);
                if (!err.empty())
                        return err;
                inputs.push_back(*file);
        }
        return "";
}

/* Writes the files asked for; 0, or 1 when one could not be written. */
int write_outputs(const outputs &o, const sim::run_stats &run, const sim::run_stats *base,
                  std::ostream &say)
{
        int rc = 0;
        auto done = [&](const char *what, const std::string &file, const std::string &err) {
                if (err.empty()) {
                        say << what << ": " << file << "\n";
                } else {
                        std::cerr << "zetsim: " << err << "\n";
                        rc = 1;
                }
        };
        if (!o.report.empty())
                done("report", o.report,
                     sim::write_text_file(o.report, sim::report_json(run, base)));
        if (!o.csv.empty())
                done("time series", o.csv, sim::write_text_file(o.csv, sim::report_csv(run, base)));
        if (!o.plot.empty())
                done("plot", o.plot, sim::report_plot(o.plot, run, base));
        return rc;
}

/* The scenario's runs: with the engine, and without it when asked. */
int run_and_report(const sim::scenario &sc, const outputs &o)
{
        sim::class_history classes;
        sim::run_options opt;
        opt.progress = isatty(2);
        opt.history_out = &classes;
        opt.keep_going = o.keep_going;
        sim::run_stats run = sim::run_scenario(sc, opt);
        if (run.stopped) {
                sim::print_summary(std::cout, run, nullptr);
                return 1;
        }
        sim::run_stats base;
        if (o.baseline) {
                sim::run_options bopt;
                bopt.engine = false;
                bopt.progress = opt.progress;
                bopt.classes_from = &classes;
                base = sim::run_scenario(sc, bopt);
        }
        const sim::run_stats *b = o.baseline ? &base : nullptr;
        sim::print_summary(std::cout, run, b);
        std::cout << "\n";
        int rc = write_outputs(o, run, b, std::cout);
        if (sim::control_refused(run.control))
                rc = 1;
        return rc;
}

bool writable_dir(const std::string &dir)
{
        mkdir(dir.c_str(), 0755);
        struct stat st;
        return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(dir.c_str(), W_OK) == 0;
}

/*
 * The demo's folder: beside the build's bin/ (build/zetsim-demo for the
 * README's command), else in the current directory, else a new temporary one.
 */
std::string demo_dir()
{
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        if (n > 0) {
                std::string path(exe, (size_t)n);
                size_t slash = path.rfind('/');
                std::string bin = path.substr(0, slash);
                if (bin.size() >= 4 && bin.compare(bin.size() - 4, 4, "/bin") == 0) {
                        std::string dir = bin.substr(0, bin.size() - 3) + "zetsim-demo";
                        if (writable_dir(dir))
                                return dir;
                }
        }
        if (writable_dir("zetsim-demo"))
                return "zetsim-demo";
        char tmpl[] = "/tmp/zetsim-demo-XXXXXX";
        const char *d = mkdtemp(tmpl);
        return d ? d : ".";
}

int cmd_demo(const std::vector<std::string> &args)
{
        bool quick = false;
        std::string dir;
        for (size_t i = 0; i < args.size(); i++) {
                if (args[i] == "--quick") {
                        quick = true;
                } else if (args[i] == "--out" && i + 1 < args.size()) {
                        dir = args[++i];
                } else {
                        return usage();
                }
        }
        sim::scenario sc;
        std::string err = sim::scenario_parse(sim::demo_scenario_text, "<built-in household>", sc);
        if (!err.empty()) {
                std::cerr << "zetsim: " << err << "\n";
                return 1;
        }
        if (quick)
                sc.duration_us = 10000000;
        if (dir.empty())
                dir = demo_dir();
        else if (!writable_dir(dir)) {
                std::cerr << "zetsim: cannot write into " << dir << "\n";
                return 1;
        }
        std::cout << "zetsim demo: a household on a 20/5 Mbit/s line (a game console, a TV "
                     "watching video,\na laptop browsing, a NAS on P2P) under two group rules "
                     "and one single rule, run\nwith zet and again without it. The scenario is "
                     "examples/household.json.\n\n";
        outputs o;
        o.baseline = true;
        o.report = dir + "/report.json";
        o.csv = dir + "/timeseries.csv";
        o.plot = dir + "/plot.png";
        err = check_outputs(o, {});
        if (!err.empty()) {
                std::cerr << "zetsim: " << err << "\n";
                return 1;
        }
        return run_and_report(sc, o);
}

int cmd_run(const std::vector<std::string> &args)
{
        outputs o;
        std::string file;
        for (size_t i = 0; i < args.size(); i++) {
                if (take_output_option(args, i, o))
                        continue;
                if (args[i] == "--baseline")
                        o.baseline = true;
                else if (file.empty() && args[i][0] != '-')
                        file = args[i];
                else
                        return usage();
        }
        if (file.empty())
                return usage();
        sim::scenario sc;
        std::string err = sim::scenario_load(file, sc);
        if (err.empty())
                err = check_outputs(o, {file});
        if (!err.empty()) {
                std::cerr << "zetsim: " << err << "\n";
                return 2;
        }
        return run_and_report(sc, o);
}

bool parse_cidr(const std::string &s, u32 &net, u32 &mask)
{
        unsigned a, b, c, d, bits = 32;
        char tail;
        int n = sscanf(s.c_str(), "%3u.%3u.%3u.%3u/%2u%c", &a, &b, &c, &d, &bits, &tail);
        if ((n != 5 && !(n == 4 && s.find('/') == std::string::npos)) || a > 255 || b > 255 ||
            c > 255 || d > 255 || bits > 32)
                return false;
        mask = bits ? ~0u << (32 - bits) : 0;
        net = (a << 24 | b << 16 | c << 8 | d) & mask;
        return true;
}

int cmd_replay(const std::vector<std::string> &args)
{
        outputs o;
        sim::replay_options ro;
        bool have_lan = false;
        for (size_t i = 0; i < args.size(); i++) {
                if (take_output_option(args, i, o))
                        continue;
                const std::string &a = args[i];
                bool value = i + 1 < args.size();
                if (a == "--lan" && value) {
                        if (!parse_cidr(args[++i], ro.lan_net, ro.lan_mask)) {
                                std::cerr << "zetsim: --lan: expected a prefix like "
                                             "192.168.1.0/24, got "
                                          << args[i] << "\n";
                                return 2;
                        }
                        have_lan = true;
                } else if (a == "--config" && value) {
                        ro.configs.push_back(args[++i]);
                } else if (a == "--write" && value) {
                        ro.write = args[++i];
                } else if (ro.capture.empty() && a[0] != '-') {
                        ro.capture = a;
                } else {
                        return usage();
                }
        }
        if (ro.capture.empty() || !have_lan || ro.configs.empty())
                return usage();
        std::vector<std::string> inputs = ro.configs;
        inputs.push_back(ro.capture);
        std::string bad = check_outputs(o, inputs, ro.write);
        if (!bad.empty()) {
                std::cerr << "zetsim: " << bad << "\n";
                return 2;
        }
        ro.progress = isatty(2);
        ro.keep_going = o.keep_going;
        sim::run_stats run;
        std::string err = sim::replay_capture(ro, run);
        if (!err.empty()) {
                std::cerr << "zetsim: " << err << "\n";
                return 1;
        }
        sim::print_summary(std::cout, run, nullptr);
        if (run.stopped)
                return 1;
        std::cout << "\n";
        if (!ro.write.empty())
                std::cout << "shaped capture: " << ro.write << "\n";
        int rc = write_outputs(o, run, nullptr, std::cout);
        if (sim::control_refused(run.control))
                rc = 1;
        return rc;
}

/* A whole unsigned decimal number. */
bool parse_u32(const std::string &s, u32 &out)
{
        if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos)
                return false;
        unsigned long long v = std::stoull(s);
        if (v > 0xffffffffull)
                return false;
        out = (u32)v;
        return true;
}

int cmd_console(const std::vector<std::string> &args)
{
        u32 max_users, max_conns;
        sim::record_limits(&max_users, &max_conns);
        std::vector<std::string> files;
        for (size_t i = 0; i < args.size(); i++) {
                const std::string &a = args[i];
                u32 *target = a == "--max-users"   ? &max_users
                              : a == "--max-conns" ? &max_conns
                                                   : nullptr;
                if (!target) {
                        files.push_back(a);
                        continue;
                }
                if (i + 1 >= args.size() || !parse_u32(args[i + 1], *target)) {
                        std::cerr << "zetsim: " << a << ": expected a number\n";
                        return 2;
                }
                i++;
        }
        if (files.size() > 1)
                return usage();
        if (sim::set_record_limits(max_users, max_conns)) {
                std::cerr << "zetsim: " << sim::record_limits_help << "\n";
                return 2;
        }
        int rc;
        sim::boot();
        if (files.size() == 1) {
                std::ifstream file(files[0]);
                if (!file) {
                        std::cerr << "zetsim: cannot open " << files[0] << "\n";
                        sim::shutdown();
                        return 2;
                }
                rc = sim::console_run(file, std::cout, std::cerr);
        } else {
                rc = sim::console_run(std::cin, std::cout, std::cerr);
        }
        sim::shutdown();
        return rc;
}

} // namespace

int main(int argc, char **argv)
{
        if (argc >= 2 && !strcmp(argv[1], "soak"))
                return sim::soak_main(argc - 1, argv + 1);
        std::vector<std::string> args(argv + 1, argv + argc);
        if (args.empty())
                return cmd_demo({});
        std::string cmd = args[0];
        args.erase(args.begin());
        if (cmd == "demo")
                return cmd_demo(args);
        if (cmd == "run")
                return cmd_run(args);
        if (cmd == "replay")
                return cmd_replay(args);
        if (cmd == "console")
                return cmd_console(args);
        return usage();
}

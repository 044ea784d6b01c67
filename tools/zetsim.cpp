/*
 * zetsim: the shaping engine in a simulated router.
 *
 *   zetsim [demo [--quick] [--out DIR]]   the built-in household, with and without zet
 *   zetsim run SCENARIO.json [OPTIONS]     a scenario of one's own
 *   zetsim compare SCENARIO.json [POLICY.json ...] [OPTIONS]
 *                                          the same traffic under each policy, side by side
 *   zetsim sweep SCENARIO.json --set PATH=V1,V2 [--set ...] [--jobs N] [--csv FILE]
 *                [--out DIR [--point K | --merge]]
 *                                          a grid of settings, one process per point
 *   zetsim replay CAPTURE.pcap --lan CIDR --config POLICY.json [--write SHAPED.pcap] [OPTIONS]
 *   zetsim console [--max-users N] [--max-conns N] [--max-conns-per-user N] [FILE]
 *                                          console commands from FILE or standard input,
 *                                          with the base module's record limits
 *   zetsim soak --seed N --seconds S       the seeded chaos soak
 *
 * OPTIONS: --report FILE.json, --csv FILE, --plot FILE.png|.svg, --baseline (run, compare, demo),
 * --keep-going (run, compare and replay: go on when the engine refuses a policy, or replay
 * the packets before the damage of a damaged capture; the exit is still 1).
 * Every command answers --help with its own usage and options.
 */
#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sim/console/console.h"
#include "sim/decisions/policy.h"
#include "sim/decisions/sweep.h"
#include "sim/reports/report.h"
#include "sim/soak/soak.h"
#include "sim/world/control.h"
#include "sim/world/run.h"
#include "sim/world/scenario.h"
#include "sim/world/sim.h"

namespace
{

// Turns a command line into simulated runs and an exit status. main picks a handler by the first
// word; the handler reads its options, loads the scenario, policies or capture, runs them through
// the sim library, prints the result and then writes the files asked for. Output options shared by
// several commands travel in one outputs struct, and finished runs are passed on as labelled
// pointers, so the statistics must outlive the reporting. A run with the engine comes before its
// baseline, which needs the connection classes and rules that the engine's run leaves behind.
const char *const usage_text =
    "usage: zetsim [demo [--quick] [--out DIR]]\n"
    "       zetsim run SCENARIO.json [--baseline] [--keep-going] [--report FILE.json] [--csv "
    "FILE]\n"
    "                     [--plot FILE.png|.svg]\n"
    "       zetsim compare SCENARIO.json [POLICY.json ...] [--baseline] [--keep-going]\n"
    "                      [--report FILE.json] [--csv FILE] [--plot FILE.png|.svg]\n"
    "       zetsim sweep SCENARIO.json --set PATH=V1,V2,... [--set ...] [--jobs N] [--csv "
    "FILE]\n"
    "                    [--out DIR [--point K | --merge]]\n"
    "       zetsim replay CAPTURE.pcap --lan CIDR --config POLICY.json "
    "[--config ...] [--write SHAPED.pcap] [--keep-going]\n"
    "                     [--report FILE.json] [--csv FILE] [--plot "
    "FILE.png|.svg]\n"
    "       zetsim console [--max-users N] [--max-conns N] [--max-conns-per-user N] [FILE]\n"
    "       zetsim soak --seed N --seconds S\n"
    "       zetsim --help\n"
    "\n"
    "compare runs the same traffic, with the same seed, under each policy (or the scenario's\n"
    "\"policies\"), a policy taking the place of the scenario's group-rule documents. sweep\n"
    "runs the scenario once per point of the grid of --set values, in parallel processes; a\n"
    "PATH starting with a capital letter is a member of the policy (LatencyShift,\n"
    "Rules[0].DownloadLimit.PerIp), any other one of the scenario (wan.down, hosts).\n"
    "\n"
    "Writing a policy: every member, its unit (K is 1,000 bytes per second) and a worked\n"
    "example per question are in docs/policy.md; the commands, the report and scenarios in\n"
    "docs/zetsim.md (installed under share/doc/zet/docs/).\n";

// Goes to standard output with status 0, because the text was asked for; a mistake takes the way
// of usage_error instead, to standard error with status 2.
int help()
{
        std::cout << usage_text;
        return 0;
}

/* What `zetsim COMMAND --help` prints: the command's line and its options. */
const struct {
        // cmd has to be spelled as main compares it, since command_help_asked finds the row by
        // that word. The text is printed as it stands, so it carries its own last line end. soak
        // has no row: main hands it over before the table is searched.
        const char *cmd, *text;
} command_help[] = {
    {"demo", "usage: zetsim demo [--quick] [--out DIR]\n"
             "\n"
             "Runs the built-in household (examples/household.json under\n"
             "examples/household-policy.json) with zet and without it, prints both side by side\n"
             "and writes report.json, timeseries.csv and four plots to DIR.\n"
             "  --quick    ten simulated seconds instead of sixty\n"
             "  --out DIR  where the files go (zetsim-demo in the build folder or here,\n"
             "             else a new folder under /tmp)\n"},
    {"run", "usage: zetsim run SCENARIO.json [--baseline] [--keep-going] [--report FILE.json]\n"
            "                  [--csv FILE] [--plot FILE.png|.svg]\n"
            "\n"
            "Plays a scenario through the engine in virtual time and prints what every host and\n"
            "class got.\n"
            "  --baseline     also run it without the engine, side by side\n"
            "  --keep-going   run even when the engine refuses a control action (exit 1)\n"
            "  --report FILE  the numbers and figures as JSON\n"
            "  --csv FILE     rates and delays per 0.1 s bin\n"
            "  --plot FILE    throughput, delay and fairness pictures (gnuplot)\n"},
    {"compare",
     "usage: zetsim compare SCENARIO.json [POLICY.json ...] [--baseline] [--keep-going]\n"
     "                      [--report FILE.json] [--csv FILE] [--plot FILE.png|.svg]\n"
     "\n"
     "Runs the same traffic under each policy (or the scenario's \"policies\"), each\n"
     "taking the place of the scenario's group-rule documents, and prints a column\n"
     "group per policy. The options are those of run; a policy the engine refuses\n"
     "stops the comparison unless --keep-going, which marks its column REJECTED.\n"},
    {"sweep", "usage: zetsim sweep SCENARIO.json --set PATH=V1,V2,... [--set ...] [--jobs N]\n"
              "                    [--csv FILE] [--out DIR [--point K | --merge]]\n"
              "\n"
              "Runs the scenario once per point of the grid of --set values, in parallel\n"
              "processes, and prints a row per point. A PATH starting with a capital letter is a\n"
              "member of the policy (LatencyShift, Rules[0].DownloadLimit.PerIp), any other one\n"
              "of the scenario (wan.down, hosts[3].apps[0].streams, hosts=N).\n"
              "  --jobs N     processes at a time (the machine's cores)\n"
              "  --csv FILE   every figure of every point\n"
              "  --out DIR    keep each point's report in DIR/point-K.json\n"
              "  --point K    run point K alone into DIR (one job of a cluster's array)\n"
              "  --merge      print the table from the points in DIR\n"},
    {"replay", "usage: zetsim replay CAPTURE.pcap --lan CIDR --config POLICY.json [--config ...]\n"
               "                     [--write SHAPED.pcap] [--keep-going] [--report FILE.json]\n"
               "                     [--csv FILE] [--plot FILE.png|.svg]\n"
               "\n"
               "Feeds a pcap or pcapng capture to the router as it was recorded: from the LAN\n"
               "prefix to elsewhere is upload, the other way download.\n"
               "  --lan CIDR     the LAN, as 192.168.1.0/24; given again with an IPv6 prefix\n"
               "                 (2001:db8:1::/64), its IPv6 packets are shaped too\n"
               "  --config FILE  a policy written to /dev/tbq before the traffic (repeatable)\n"
               "  --write FILE   what left the router, stamped with the time it left\n"
               "  --keep-going   go on when the engine refuses a policy, or replay the packets\n"
               "                 before the damage of a damaged capture (exit 1 all the same)\n"
               "  --report, --csv, --plot  as for run\n"},
    {"console",
     "usage: zetsim console [--max-users N] [--max-conns N] [--max-conns-per-user N] "
     "[FILE]\n"
     "\n"
     "Reads router shell commands (insmod, echo ... > /dev/tbq, cat /proc/zet/...,\n"
     "dmesg, tick, host, conn, send, stats) from FILE or standard input and prints what\n"
     "the router would.\n"
     "  --max-users N, --max-conns N, --max-conns-per-user N  the base module's\n"
     "                 record limits\n"},
};

/* True, with the command's help printed, when its arguments ask for it. */
bool command_help_asked(const std::string &cmd, const std::vector<std::string> &args)
{
        // The whole list is searched, not just its first word, so `run a.json --help` prints the
        // help too, before a file is opened or an option is checked.
        if (std::none_of(args.begin(), args.end(),
                         [](const std::string &a) { return a == "--help" || a == "-h"; }))
                return false;
        for (const auto &h : command_help)
                if (cmd == h.cmd) {
                        std::cout << h.text;
                        return true;
                }
        // A command without a row falls through to main's own comparisons: `help --help` still
        // prints the general help, and a misspelled command is still reported as unknown.
        return false;
}

/* A mistake on the command line: it names what was wrong, then where to read more. */
int usage_error(const std::string &what)
{
        // The status is returned, not acted on, so that a handler can write `return
        // usage_error(...)`. option_value, which has no status to return, ends the program itself.
        std::cerr << "zetsim: " << what << "\n(zetsim --help shows every command and option)\n";
        return 2;
}

/* What was left on the command line: an option nobody knows, or one argument too many. */
int unknown_argument(const char *cmd, const std::string &a)
{
        // Only a leading dash makes the word an option. An empty argument has no first character
        // to look at and is reported as an unexpected argument.
        if (!a.empty() && a[0] == '-')
                return usage_error(std::string(cmd) + ": unknown option " + a);
        return usage_error(std::string(cmd) + ": unexpected argument " + a);
}

/* The value after the option args[i]; a missing one is named, and the program ends. */
const std::string &option_value(const std::vector<std::string> &args, size_t &i, const char *what)
{
        // On entry i is the option's index, on return the value's, so the caller's own i++ steps
        // past both: with {"--csv", "x.csv"} and i = 0 it returns "x.csv" and leaves i at 1, and
        // the loop goes on at 2. The value is taken as it stands, even with a leading dash.
        if (i + 1 >= args.size()) {
                usage_error(args[i] + " needs " + what);
                // The function returns a reference into args and has none to give here, so it
                // cannot hand an error back to its caller.
                exit(2);
        }
        return args[++i];
}

// An empty path means that the file was not asked for. baseline is set by the commands themselves
// and not by take_output_option, which is why replay, though it shares that function, refuses
// --baseline as unknown.
struct outputs {
        std::string report, csv, plot;
        bool baseline = false;
        bool keep_going = false; /* run even when the engine refuses a control action */
};

/* Takes the output options out of the arguments; false on one it does not know. */
bool take_output_option(const std::vector<std::string> &args, size_t &i, outputs &o)
{
        // Refers to the element and not to the index, so it still names the option after
        // option_value has moved i on to the value.
        const std::string &a = args[i];
        if (a == "--keep-going") {
                o.keep_going = true;
                return true;
        }
        // With no match the result is false and i has not moved, so the caller can try the same
        // word against its own options.
        std::string *target = a == "--report" ? &o.report
                              : a == "--csv"  ? &o.csv
                              : a == "--plot" ? &o.plot
                                              : nullptr;
        if (!target)
                return false;
        *target = option_value(args, i, "a file");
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
        // inputs is a private copy that grows by every output accepted, so each file is held
        // against the inputs and the outputs before it. With `--report a.json --csv a.json` the
        // report passes and is added, then the CSV file matches it and is refused. The shaped
        // capture goes first, so the other three are compared with it too.
        for (const std::string *file : {&shaped, &o.report, &o.csv, &o.plot}) {
                if (file->empty())
                        continue;
                // Compares the names as they were typed; sim::check_output_file is given the same
                // list for its own check.
                for (const std::string &in : inputs)
                        if (in == *file)
                                return *file + " is named twice, as an input or output of the run";
                std::string err = sim::check_output_file(*file, inputs);
                // Compares addresses, not text: it asks whether this turn of the loop is the
                // plot's, the only output whose format is checked here.
                if (err.empty() && file == &o.plot)
                        err = sim::check_plot_file(*file);
                if (!err.empty())
                        return err;
                inputs.push_back(*file);
        }
        return "";
}

/*
 * Writes the files asked for; 0, or 1 when one could not be written. The
 * report of runs compared holds them all under their labels; that of a run
 * holds it and its baseline, the second of `runs` when there is one.
 */
int write_outputs(const outputs &o, const std::vector<sim::labelled_run> &runs, bool compared,
                  std::ostream &say)
{
        // rc only ever goes from 0 to 1. A file that could not be written is reported and the next
        // one is still tried, so one bad path does not cost the user the other results of a long
        // run.
        int rc = 0;
        auto done = [&](const char *what, const std::string &file, const std::string &err) {
                if (err.empty()) {
                        say << what << ": " << file << "\n";
                } else {
                        std::cerr << "zetsim: " << err << "\n";
                        rc = 1;
                }
        };
        // Without `compared` the order of runs carries meaning: runs[0] must exist and is the run
        // itself, and a second entry is taken as its baseline whatever its label says.
        if (!o.report.empty())
                done("report", o.report,
                     sim::write_text_file(
                         o.report,
                         compared ? sim::report_json_runs(runs)
                                  : sim::report_json(*runs[0].run,
                                                     runs.size() > 1 ? runs[1].run : nullptr)));
        if (!o.csv.empty())
                done("time series", o.csv, sim::write_text_file(o.csv, sim::report_csv_runs(runs)));
        if (!o.plot.empty()) {
                // One --plot can give several pictures, so the names to show come back from the
                // call, joined here as in "plot-throughput.png, plot-delay.png". On an error the
                // list is not shown, only the reason.
                std::vector<std::string> files;
                std::string err = sim::report_plot_runs(o.plot, runs, &files);
                std::string list;
                for (const std::string &f : files)
                        list += (list.empty() ? "" : ", ") + f;
                done("plots", list, err);
        }
        return rc;
}

/* The baseline has no rules of its own: it is weighed by the rules of the run with the engine. */
void borrow_rules(sim::run_stats &base, const sim::run_stats &from)
{
        // Names and masks are copied from the same run, so that they belong together. Hosts are
        // paired by position: both runs must list them in the same order, and the shorter list
        // ends the copying.
        base.rule_names = from.rule_names;
        for (size_t i = 0; i < base.hosts.size() && i < from.hosts.size(); i++)
                base.hosts[i].rule_mask = from.hosts[i].rule_mask;
}

/* The run without the engine, its connections counted under the classes the engine gave them. */
sim::run_stats run_baseline(const sim::scenario &sc, const sim::class_history &classes,
                            const sim::run_stats &with)
{
        // classes is read here and not filled, so the engine's run that recorded it has to be
        // finished by now.
        sim::run_options bopt;
        bopt.engine = false;
        // Progress is shown only when standard error is a terminal, which keeps it out of logs and
        // pipes.
        bopt.progress = isatty(2);
        bopt.classes_from = &classes;
        sim::run_stats base = sim::run_scenario(sc, bopt);
        borrow_rules(base, with);
        return base;
}

/* The scenario's runs: with the engine, and without it when asked. */
int run_and_report(const sim::scenario &sc, const outputs &o)
{
        // Filled through opt.history_out while the engine runs and read again by run_baseline, so
        // it lives in this function, outside both runs.
        sim::class_history classes;
        sim::run_options opt;
        opt.progress = isatty(2);
        opt.history_out = &classes;
        opt.keep_going = o.keep_going;
        sim::run_stats run = sim::run_scenario(sc, opt);
        // A stopped run has its summary printed and nothing more: no baseline is run and no file
        // is written, even when they were asked for.
        if (run.stopped) {
                sim::print_summary(std::cout, run, nullptr);
                return 1;
        }
        // Declared outside the `if` because b, and through it the list of runs, points to it until
        // the files are written. A null b stands for "no baseline" from here on.
        sim::run_stats base;
        if (o.baseline)
                base = run_baseline(sc, classes, run);
        const sim::run_stats *b = o.baseline ? &base : nullptr;
        sim::print_summary(std::cout, run, b);
        std::cout << "\n";
        // The engine's run has to come first and the baseline second, the order in which
        // write_outputs reads them for the report.
        std::vector<sim::labelled_run> runs{{"zet", &run}};
        if (b)
                runs.push_back({"baseline", b});
        int rc = write_outputs(o, runs, false, std::cout);
        // With --keep-going the run reaches its end and the files are written, yet a refused
        // control action still makes the exit status 1, so a script notices it.
        if (sim::control_refused(run.control))
                rc = 1;
        return rc;
}

// Creates the folder when it is not there, so a call has an effect even when the caller only wants
// to ask. Callers that must not leave a folder behind have to make their own checks first.
bool writable_dir(const std::string &dir)
{
        // The result is ignored on purpose: the folder may exist already, and the stat below
        // settles whether there is one now. Only the last part of the path is created, so "a/b"
        // without an "a" ends as false.
        mkdir(dir.c_str(), 0755);
        struct stat st;
        return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(dir.c_str(), W_OK) == 0;
}

/*
 * The demo's folder: beside the build's bin/ (build/zetsim-demo for the
 * README's command), else in the current directory, else a new temporary one.
 * An installed zetsim (/usr/bin) is no build's, so its demo never writes
 * beside the system's programs: a build folder is known by its CMakeCache.txt.
 */
std::string demo_dir()
{
        char exe[4096];
        // readlink writes no terminating zero, so the string below is built from the length n. A
        // failure gives -1 and skips this whole attempt.
        ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        if (n > 0) {
                std::string path(exe, (size_t)n);
                size_t slash = path.rfind('/');
                std::string bin = path.substr(0, slash);
                if (bin.size() >= 4 && bin.compare(bin.size() - 4, 4, "/bin") == 0) {
                        // Drops "bin" but keeps the slash: /src/build/bin/zetsim gives bin =
                        // /src/build/bin, build = /src/build/ and dir = /src/build/zetsim-demo.
                        std::string build = bin.substr(0, bin.size() - 3);
                        std::string dir = build + "zetsim-demo";
                        // The order matters: writable_dir would create the folder, so it is asked
                        // only once CMakeCache.txt has shown that this is a build folder. For
                        // /usr/bin/zetsim the file looked for is /usr/CMakeCache.txt.
                        if (access((build + "CMakeCache.txt").c_str(), F_OK) == 0 &&
                            writable_dir(dir))
                                return dir;
                }
        }
        if (writable_dir("zetsim-demo"))
                return "zetsim-demo";
        // Has to be an array and not a pointer to a literal, because mkdtemp writes the chosen
        // name over the X's. d points into this array, and the returned std::string copies it
        // before the array goes away.
        char tmpl[] = "/tmp/zetsim-demo-XXXXXX";
        const char *d = mkdtemp(tmpl);
        return d ? d : ".";
}

// Fixes the outputs itself, a baseline and all three files, and then takes the same way as
// cmd_run. The scenario is built in, so there is no input file that an output could overwrite.
int cmd_demo(const std::vector<std::string> &args)
{
        bool quick = false;
        std::string dir;
        for (size_t i = 0; i < args.size(); i++) {
                if (args[i] == "--quick") {
                        quick = true;
                } else if (args[i] == "--out") {
                        dir = option_value(args, i, "a folder");
                } else {
                        return unknown_argument("demo", args[i]);
                }
        }
        sim::scenario sc;
        std::string err = sim::scenario_parse(sim::demo_scenario_text, "<built-in household>", sc);
        if (!err.empty()) {
                std::cerr << "zetsim: " << err << "\n";
                return 1;
        }
        // Ten seconds in microseconds. It comes after the parsing, which fills sc from the
        // built-in text.
        if (quick)
                sc.duration_us = 10000000;
        // demo_dir has tried its choices itself, so only a folder given by the user is checked
        // here. An empty --out counts as none given.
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
        o.plot = dir + "/plot.png"; /* plot-throughput.png, plot-delay.png, ... */
        err = check_outputs(o, {});
        if (!err.empty()) {
                std::cerr << "zetsim: " << err << "\n";
                return 1;
        }
        return run_and_report(sc, o);
}

// Accepts exactly one word that is not an option. A second one fails the file.empty() test and
// ends up in unknown_argument as an unexpected argument.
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
                        return unknown_argument("run", args[i]);
        }
        if (file.empty())
                return usage_error("run: missing SCENARIO.json");
        sim::scenario sc;
        std::string err = sim::scenario_load(file, sc);
        // The scenario is passed as an input so that no output can be written over it. The check
        // is skipped when loading failed, which keeps the first reason as the one reported.
        if (err.empty())
                err = check_outputs(o, {file});
        if (!err.empty()) {
                std::cerr << "zetsim: " << err << "\n";
                return 2;
        }
        return run_and_report(sc, o);
}

/*
 * The same traffic under each policy: with the engine once per policy, and
 * once without it when asked, its connections under the classes the first
 * policy's run gave them.
 */
int cmd_compare(const std::vector<std::string> &args)
{
        outputs o;
        std::string file;
        std::vector<std::string> files;
        for (size_t i = 0; i < args.size(); i++) {
                if (take_output_option(args, i, o))
                        continue;
                // Position decides what a word is: the first that is not an option is the
                // scenario, and each later one gets a new entry in files as a policy.
                if (args[i] == "--baseline")
                        o.baseline = true;
                else if (!args[i].empty() && args[i][0] != '-')
                        (file.empty() ? file : files.emplace_back()) = args[i];
                else
                        return unknown_argument("compare", args[i]);
        }
        if (file.empty())
                return usage_error("compare: missing SCENARIO.json");
        sim::scenario sc;
        std::string err = sim::scenario_load(file, sc);
        if (!err.empty()) {
                std::cerr << "zetsim: " << err << "\n";
                return 2;
        }
        std::vector<sim::policy_spec> policies;
        for (const std::string &f : files) {
                sim::policy_spec p;
                err = sim::policy_load(f, p);
                if (!err.empty()) {
                        std::cerr << "zetsim: " << err << "\n";
                        return 2;
                }
                /* Two files of one name stay apart in the table. */
                std::string name = p.name;
                // Every new name is tested against all the earlier ones, not only the first. Three
                // files named "home" become home, home#2 and home#3: the third tries home, then
                // home#2, and stops at home#3. The suffix is added to the saved name each time, so
                // suffixes do not pile up.
                for (int n = 2;
                     std::any_of(policies.begin(), policies.end(),
                                 [&](const sim::policy_spec &q) { return q.name == p.name; });
                     n++)
                        p.name = name + "#" + std::to_string(n);
                policies.push_back(p);
        }
        // The two sources are not mixed: one policy file on the command line is enough to leave
        // the scenario's own list unused.
        if (policies.empty())
                policies = sc.policies;
        if (policies.empty())
                return usage_error("compare: name the policies (POLICY.json ...) or give the "
                                   "scenario a \"policies\" list");
        // All scenarios are built before the first run starts, so a policy that does not fit the
        // scenario ends the command at once and not after the runs before it.
        std::vector<sim::scenario> scenarios(policies.size());
        for (size_t k = 0; k < policies.size(); k++) {
                err = sim::scenario_with_policy(sc, policies[k], scenarios[k]);
                if (!err.empty()) {
                        std::cerr << "zetsim: " << err << "\n";
                        return 2;
                }
                for (const std::string &w : sim::scenario_warnings(scenarios[k]))
                        std::cerr << "zetsim: warning: " << w << "\n";
        }
        // A deque, because table keeps pointers to its elements while the baseline is still to be
        // added. push_back on a deque leaves existing elements where they are; a vector could move
        // them and leave those pointers dangling.
        std::deque<sim::run_stats> runs;
        sim::class_history classes;
        for (size_t k = 0; k < policies.size(); k++) {
                sim::run_options opt;
                opt.progress = isatty(2);
                // Only the first policy's run records its classes. The baseline can be counted
                // under one set of them, and a later run must not change it.
                opt.history_out = k == 0 ? &classes : nullptr;
                opt.keep_going = o.keep_going;
                runs.push_back(sim::run_scenario(scenarios[k], opt));
                /* A policy the engine refused has nothing to compare: say why, and stop. */
                if (runs.back().stopped) {
                        std::cout << "policy " << policies[k].name << ":\n";
                        sim::print_summary(std::cout, runs.back(), nullptr);
                        // Runs of earlier policies that have finished are dropped here, without a
                        // table or files.
                        return 1;
                }
        }
        std::vector<sim::labelled_run> table;
        for (size_t k = 0; k < policies.size(); k++)
                table.push_back({policies[k].name, &runs[k]});
        if (o.baseline) {
                // The baseline plays the scenario as it was loaded, without a policy put in. It
                // borrows the rules of runs.front(), the same run that recorded the classes, so
                // the two agree.
                runs.push_back(run_baseline(sc, classes, runs.front()));
                table.push_back({"baseline", &runs.back()});
        }
        sim::print_comparison(std::cout, table);
        std::cout << "\n";
        // `true` has the report keep every run under its label; otherwise the second policy would
        // be taken for the baseline of the first.
        int rc = write_outputs(o, table, true, std::cout);
        // Counts policies and not runs, which leaves out the baseline at the end of runs: no
        // engine ran there that could refuse anything.
        for (size_t k = 0; k < policies.size(); k++)
                if (sim::control_refused(runs[k].control))
                        rc = 1;
        return rc;
}

/* A grid of runs of one scenario, as parallel processes. */
int cmd_sweep(const std::vector<std::string> &args)
{
        sim::sweep_options so;
        bool have_point = false;
        for (size_t i = 0; i < args.size(); i++) {
                const std::string &a = args[i];
                if (a == "--set") {
                        // Each --set adds one axis, and the grid is made of their combinations:
                        // two values on one axis and three on another make six points.
                        sim::sweep_axis axis;
                        std::string err =
                            sim::sweep_axis_parse(option_value(args, i, "PATH=V1,V2,..."), axis);
                        if (!err.empty())
                                return usage_error("sweep: " + err);
                        so.axes.push_back(axis);
                } else if (a == "--jobs" || a == "--point") {
                        const std::string &v = option_value(args, i, "a number");
                        char *end = nullptr;
                        long n = strtol(v.c_str(), &end, 10);
                        // An empty value needs its own test, since strtol would read it as 0 and
                        // leave *end at the terminating zero. Trailing text such as "12x" stops at
                        // the x and is refused by *end. A number too large for a long comes back
                        // as the largest long and fails the upper limit, so errno is not needed. 0
                        // is refused for --jobs only.
                        if (v.empty() || *end || n < 0 || n > 1000000 || (a == "--jobs" && n < 1))
                                return usage_error("sweep: " + a + ": expected a number, got " + v);
                        // Point 0 can be asked for, so the number alone cannot tell whether
                        // --point was given; have_point records that.
                        if (a == "--jobs")
                                so.jobs = (unsigned)n;
                        else
                                so.point = n, have_point = true;
                } else if (a == "--csv") {
                        so.csv = option_value(args, i, "a file");
                } else if (a == "--out") {
                        so.dir = option_value(args, i, "a folder");
                } else if (a == "--merge") {
                        so.merge = true;
                } else if (so.scenario.empty() && !a.empty() && a[0] != '-') {
                        so.scenario = a;
                } else {
                        return unknown_argument("sweep", a);
                }
        }
        if (so.scenario.empty())
                return usage_error("sweep: missing SCENARIO.json");
        // Asked for with --merge and --point too, not just for a full sweep: these commands have
        // to be given the same --set options as well.
        if (so.axes.empty())
                return usage_error("sweep: missing --set PATH=V1,V2,...");
        if ((have_point || so.merge) && so.dir.empty())
                return usage_error(std::string("sweep: ") + (so.merge ? "--merge" : "--point") +
                                   " needs --out DIR");
        if (have_point && so.merge)
                return usage_error("sweep: --point and --merge do not go together");
        // Left out for --merge, which takes its points from the folder: writable_dir would create
        // a missing one, and a mistyped name would turn into a new empty folder.
        if (!so.dir.empty() && !so.merge && !writable_dir(so.dir))
                return usage_error("sweep: cannot write into " + so.dir);
        so.progress = isatty(2);
        return sim::sweep_run(so, std::cout, std::cerr);
}

bool parse_cidr(const std::string &s, u32 &net, u32 &mask)
{
        // bits starts at 32, so an address without a prefix length means that single host. tail
        // exists only to be counted when something follows the prefix length.
        unsigned a, b, c, d, bits = 32;
        char tail;
        int n = sscanf(s.c_str(), "%3u.%3u.%3u.%3u/%2u%c", &a, &b, &c, &d, &bits, &tail);
        if ((n != 5 && !(n == 4 && s.find('/') == std::string::npos)) || a > 255 || b > 255 ||
            c > 255 || d > 255 || bits > 32)
                return false;
        // Shifting a 32-bit value by 32 is undefined in C++, so /0 gets its mask of 0 separately.
        // For /24 the shift is 8 and the mask 0xffffff00.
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
                // Looks at the next word without taking it: a colon in it marks an IPv6 prefix.
                // When there is no next word, the branch below gets the option and option_value
                // reports what is missing.
                if (a == "--lan" && i + 1 < args.size() &&
                    args[i + 1].find(':') != std::string::npos) {
                        /* The LAN's IPv6 prefix, beside its IPv4 one. */
                        if (!sim::replay_parse_lan6(option_value(args, i, "a prefix"), ro)) {
                                std::cerr << "zetsim: --lan: expected a prefix like "
                                             "2001:db8:1::/64, got "
                                          << args[i] << "\n";
                                return 2;
                        }
                } else if (a == "--lan") {
                        if (!parse_cidr(option_value(args, i, "a prefix"), ro.lan_net,
                                        ro.lan_mask)) {
                                // option_value has moved i by now, so args[i] in the message is
                                // the prefix that was given and not "--lan".
                                std::cerr << "zetsim: --lan: expected a prefix like "
                                             "192.168.1.0/24, got "
                                          << args[i] << "\n";
                                return 2;
                        }
                        // Set by the IPv4 prefix only, so an IPv6 prefix alone still ends in the
                        // "missing --lan" error below. A second IPv4 prefix replaces the first,
                        // while each --config is added to the list.
                        have_lan = true;
                } else if (a == "--config") {
                        ro.configs.push_back(option_value(args, i, "a policy file"));
                } else if (a == "--write") {
                        ro.write = option_value(args, i, "a file");
                } else if (ro.capture.empty() && a[0] != '-') {
                        ro.capture = a;
                } else {
                        return unknown_argument("replay", a);
                }
        }
        if (ro.capture.empty())
                return usage_error("replay: missing CAPTURE.pcap");
        if (!have_lan)
                return usage_error("replay: missing --lan CIDR");
        if (ro.configs.empty())
                return usage_error("replay: missing --config POLICY.json");
        // The policies and the capture are all inputs, so neither the shaped capture nor a report
        // can be written over one of them.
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
        // An error leaves no statistics worth printing. A stopped run, by contrast, still gets its
        // summary below, though no report, CSV file or plot.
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
        int rc = write_outputs(o, {{"replay", &run}}, false, std::cout);
        // Damage in the capture counts like a refused policy: the summary and the files describe
        // what was replayed, and the status still tells a script that it was not everything.
        if (sim::control_refused(run.control) || run.damaged)
                rc = 1;
        return rc;
}

/* A whole unsigned decimal number. */
bool parse_u32(const std::string &s, u32 &out)
{
        // 4294967295, the largest u32, has ten digits. The length limit therefore keeps
        // std::stoull from throwing on a value out of range, and the digit test keeps it from
        // throwing on text and also rules out signs and blanks. 4294967296 passes both and is
        // caught by the comparison below.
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
        u32 max_users, max_conns, max_conns_per_user;
        // Starts from the limits in force, so that an option changes its own limit and the other
        // two are passed back as they were.
        sim::record_limits(&max_users, &max_conns, &max_conns_per_user);
        std::vector<std::string> files;
        for (size_t i = 0; i < args.size(); i++) {
                const std::string &a = args[i];
                u32 *target = a == "--max-users"            ? &max_users
                              : a == "--max-conns"          ? &max_conns
                              : a == "--max-conns-per-user" ? &max_conns_per_user
                                                            : nullptr;
                // Comes before the word is taken as a file name; otherwise a misspelled option
                // would be opened as a file.
                if (!target && !a.empty() && a[0] == '-')
                        return unknown_argument("console", a);
                if (!target) {
                        files.push_back(a);
                        continue;
                }
                if (!parse_u32(option_value(args, i, "a number"), *target)) {
                        std::cerr << "zetsim: " << a << ": expected a number\n";
                        return 2;
                }
        }
        if (files.size() > 1)
                return unknown_argument("console", files[1]);
        // A result other than 0 means that the limits were refused. The three are judged together,
        // after the loop, so the order of the options does not matter.
        if (sim::set_record_limits(max_users, max_conns, max_conns_per_user)) {
                // Tries again without the limit per user to find out which message fits: a second
                // refusal puts the mistake in the users or connections, a success leaves only the
                // limit per user. The program ends either way, so limits set by this call are not
                // used.
                bool others = sim::set_record_limits(max_users, max_conns) != 0;
                std::cerr << "zetsim: "
                          << (others ? sim::record_limits_help : sim::conns_per_user_help) << "\n";
                return 2;
        }
        int rc;
        // Follows the limits, which are set by now. From here on every way out calls
        // sim::shutdown, also the one for a file that cannot be opened.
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
        // soak reads its own arguments, help included. They are shifted by one, so that soak_main
        // finds "soak" where a program finds its name: `zetsim soak --seed 1` arrives as argc 3
        // with argv[0] "soak".
        if (argc >= 2 && !strcmp(argv[1], "soak"))
                return sim::soak_main(argc - 1, argv + 1);
        std::vector<std::string> args(argv + 1, argv + argc);
        // The demo runs by default only when nothing at all was typed. `zetsim --quick` has a
        // first word, which is then looked up as a command and refused.
        if (args.empty())
                return cmd_demo({});
        std::string cmd = args[0];
        args.erase(args.begin());
        // Comes before the handlers, which would answer `run --help` with an unknown option.
        if (command_help_asked(cmd, args))
                return 0;
        if (cmd == "demo")
                return cmd_demo(args);
        if (cmd == "run")
                return cmd_run(args);
        if (cmd == "replay")
                return cmd_replay(args);
        if (cmd == "console")
                return cmd_console(args);
        if (cmd == "compare")
                return cmd_compare(args);
        if (cmd == "sweep")
                return cmd_sweep(args);
        if (cmd == "--help" || cmd == "-h" || cmd == "help")
                return help();
        return usage_error("unknown command " + cmd);
}

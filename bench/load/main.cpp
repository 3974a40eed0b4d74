// woxbench: starts a real woxdaemon and measures what a front end feels (small
// calls, file reading and writing, program output, the TCP service, memory per
// idle connection), each next to its baseline measured in the same run on the
// same machine, interleaved round by round so that a noisy machine weighs on
// both alike. Prints one table of figures and ratios; exits non-zero when any
// transfer delivered wrong bytes or the daemon failed.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "baselines.h"
#include "calls.h"
#include "daemon_process.h"
#include "daemon_runs.h"
#include "peer.h"
#include "watch_runs.h"

namespace fs = std::filesystem;
using namespace woxbench;

namespace {

struct Settings {
    std::string daemon;
    std::uint64_t size_mib = 256;
    int rounds = 3;
    double call_seconds = 2;
    int idle = 1000;
    std::uint64_t watch_dirs = 100000;
    std::uint64_t watch_files = 100000;
    bool watch_only = false;
    std::string scratch;
    // Empty: every row; else only these (calls, read, write, exec, down, up, idle, watch).
    std::set<std::string> only;
    bool runs(const std::string& row) const { return only.empty() || only.count(row) > 0; }
};

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return fmt::format("{} {} {}", a, b, c);
}

// Lets the client and the daemon (which inherits it) hold the descriptors of
// the idle connections.
void raise_descriptor_limit() {
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
        l.rlim_cur = l.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &l);
    }
}

int descriptor_limit() {
    rlimit l{};
    ::getrlimit(RLIMIT_NOFILE, &l);
    return l.rlim_cur == RLIM_INFINITY ? 1 << 20 : static_cast<int>(l.rlim_cur);
}

std::string scratch_dir(const std::string& wanted) {
    std::string base = wanted;
    if (base.empty()) {
        // Memory-backed when possible: disk write-back would be noise.
        base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : fs::temp_directory_path().string();
    }
    std::string pattern = base + "/woxbench-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a scratch directory under " + base);
    return pattern;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Per-round timings of one measurement, or why it could not be made.
struct Series {
    std::vector<double> seconds;
    std::vector<double> cores;  // daemon CPU time over wall time
    std::vector<double> switches;  // the daemon's context switches per transfer
    std::optional<std::string> unavailable;

    // Runs a transfer through the daemon, noting the CPU it used.
    void measure(pid_t daemon, const std::function<Outcome()>& transfer) {
        const double cpu = cpu_seconds(daemon);
        const auto threads = context_switches(daemon);
        Outcome o = transfer();
        if (o.unavailable) {
            unavailable = o.unavailable;
            return;
        }
        seconds.push_back(o.seconds);
        cores.push_back((cpu_seconds(daemon) - cpu) / o.seconds);
        switches.push_back(double(switches_between(threads, context_switches(daemon))));
    }
    void add(double s) { seconds.push_back(s); }
    bool ok() const { return !unavailable && !seconds.empty(); }
    double mib_per_s(std::uint64_t bytes) const { return double(bytes) / (1 << 20) / median(seconds); }
};

struct Row {
    std::string what;
    std::string ours;
    std::string cores;
    std::string switches = "-";
    std::string limit;
    std::string limit_ratio;
    std::string peer;
    std::string peer_ratio;
};

std::string ratio(double ours, double base) { return base > 0 ? fmt::format("{:.2f}", ours / base) : "-"; }

std::string rate(double v) {
    if (v >= 100) return fmt::format("{:.0f}", v);
    return fmt::format("{:.1f}", v);
}

void print_table(const std::vector<Row>& rows) {
    std::vector<std::size_t> w(8, 0);
    const Row head{"benchmark", "woxdaemon", "cores", "cs/MiB", "limit", "ratio", "peer", "ratio"};
    auto widen = [&](const Row& r) {
        const std::string* cells[] = {&r.what,  &r.ours,        &r.cores, &r.switches,
                                      &r.limit, &r.limit_ratio, &r.peer,  &r.peer_ratio};
        for (int i = 0; i < 8; ++i) w[i] = std::max(w[i], cells[i]->size());
    };
    widen(head);
    for (const auto& r : rows) widen(r);
    auto line = [&](const Row& r) {
        fmt::print("{:<{}}  {:>{}}  {:>{}}  {:>{}}  {:>{}}  {:>{}}  {:>{}}  {:>{}}\n", r.what, w[0], r.ours, w[1], r.cores,
                   w[2], r.switches, w[3], r.limit, w[4], r.limit_ratio, w[5], r.peer, w[6], r.peer_ratio, w[7]);
    };
    line(head);
    fmt::print("{}\n", std::string(w[0] + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7] + 14, '-'));
    for (const auto& r : rows) line(r);
}

Row transfer_row(std::string what, std::uint64_t bytes, const Series& ours, const Series& limit, std::string limit_name,
                 const Series* peer, std::string peer_name) {
    Row r{std::move(what), "", "-", "-", "", "-", "-", "-"};
    double o = 0;
    if (ours.ok()) {
        o = ours.mib_per_s(bytes);
        r.ours = rate(o);
        r.cores = fmt::format("{:.2f}", median(ours.cores));
        r.switches = fmt::format("{:.0f}", median(ours.switches) / (double(bytes) / (1 << 20)));
    } else {
        r.ours = "not available";
    }
    const double l = limit.mib_per_s(bytes);
    r.limit = fmt::format("{} ({})", rate(l), limit_name);
    if (ours.ok()) r.limit_ratio = ratio(o, l);
    if (peer) {
        if (peer->ok()) {
            const double p = peer->mib_per_s(bytes);
            r.peer = fmt::format("{} ({})", rate(p), peer_name);
            if (ours.ok()) r.peer_ratio = ratio(o, p);
        } else {
            r.peer = "not available";
        }
    }
    return r;
}

// The watch service on a tree of its own, a fresh daemon per round (its
// kernel watches last as long as it does), each round next to a bare inotify
// reader of the same burst, taken before or after the daemon by turns.
std::vector<Row> watch_rows(const Settings& s, const std::string& dir) {
    const std::string root = dir + "/tree";
    const auto leaves = make_tree(root, s.watch_dirs);
    if (leaves.size() < std::size_t(2 * s.rounds)) throw std::runtime_error("the watched tree has too few leaves");
    std::vector<double> registration, idle_p99, busy_p99, ours, bare;
    std::uint64_t fewest = s.watch_files, bare_fewest = s.watch_files;
    int overflowed = 0;  // rounds in which the daemon's kernel queue overflowed
    for (int round = 0; round < s.rounds; ++round) {
        const std::string& bare_dir = leaves[leaves.size() - 1 - 2 * round];
        const std::string& daemon_dir = leaves[leaves.size() - 2 - 2 * round];
        auto with_bare = [&] {
            auto f = bare_inotify_burst(bare_dir, s.watch_files);
            clear_burst(bare_dir, s.watch_files);
            bare.push_back(f.per_second);
            bare_fewest = std::min(bare_fewest, f.delivered);
        };
        if (round % 2 == 0) with_bare();
        {
            DaemonProcess daemon(s.daemon, dir + "/woxdaemon-watch.log");
            WatchRun r;
            try {
                r = daemon_watch(daemon.port(), daemon.instance(), root, daemon_dir, s.watch_files, s.call_seconds);
            } catch (const std::exception& e) {
                if (!daemon.running())
                    throw std::runtime_error(fmt::format("{}; woxdaemon is gone; its output:\n{}", e.what(),
                                                         daemon.output_tail()));
                throw;
            }
            registration.push_back(r.registration.seconds);
            idle_p99.push_back(r.registration.idle_p99_us);
            busy_p99.push_back(r.registration.busy_p99_us);
            ours.push_back(r.burst.per_second);
            fewest = std::min(fewest, r.burst.delivered);
            if (daemon.output_tail().find("QueueOverflow") != std::string::npos) ++overflowed;
        }
        clear_burst(daemon_dir, s.watch_files);
        if (round % 2 == 1) with_bare();
    }
    std::vector<Row> rows;
    rows.push_back({fmt::format("watchRecursively, {} directories, s", s.watch_dirs),
                    fmt::format("{:.2f}", median(registration)), "-", "-", "-", "-", "-", "-"});
    const double busy = median(busy_p99), idle = median(idle_p99);
    rows.push_back({"  getPlatform p99 meanwhile, us", fmt::format("{:.0f}", busy), "-", "-",
                    fmt::format("{:.0f} (idle)", idle), ratio(busy, idle), "-", "-"});
    const double o = median(ours), b = median(bare);
    rows.push_back({fmt::format("watch events, {} files created, events/s", s.watch_files), fmt::format("{:.0f}", o),
                    "-", "-", fmt::format("{:.0f} (bare inotify)", b), ratio(o, b), "-", "-"});
    if (fewest < s.watch_files || bare_fewest < s.watch_files)
        rows.push_back({fmt::format("  fewest events delivered in a round ({} overflowed)", overflowed),
                        fmt::format("{}", fewest), "-", "-", fmt::format("{}", bare_fewest), "-", "-", "-"});
    return rows;
}

int run(const Settings& s) {
    raise_descriptor_limit();
    const std::string load_before = load_average();
    const std::uint64_t bytes = s.size_mib << 20;
    const std::string dir = scratch_dir(s.scratch);
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};

    if (s.watch_only) {
        const auto rows = watch_rows(s, dir);
        fmt::print("woxbench: {} round(s), medians, the watch service only; scratch in {}\n", s.rounds,
                   dir.substr(0, dir.rfind('/')));
        fmt::print("load average before {}, after {}; {} cores\n\n", load_before, load_average(),
                   std::thread::hardware_concurrency());
        print_table(rows);
        return 0;
    }

    std::vector<std::uint8_t> data = make_bytes(bytes);
    const Content content = content_of(data);
    const std::string source = dir + "/source.bin";
    {
        std::ofstream out(source, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        if (!out) throw std::runtime_error("cannot write " + source);
    }
    const std::string by_daemon = dir + "/written-by-daemon.bin";
    const std::string by_loopback = dir + "/written-by-loopback.bin";
    const std::string by_sftp = dir + "/written-by-sftp.bin";
    const auto sftp_absent = sftp_missing();

    DaemonProcess daemon(s.daemon, dir + "/woxdaemon.log");
    try {
        Peer peer(daemon.port(), daemon.instance());
        EchoServer echo(sample_answer(daemon.port(), daemon.instance()));

        std::map<int, std::vector<CallFigures>> ours_calls, echo_calls_by;
        std::map<int, std::vector<double>> call_cores;
        const pid_t pid = daemon.pid();
        Series read_ours, read_raw, read_sftp, write_ours, write_raw, write_sftp, exec_ours, exec_pipe, down_ours,
            down_raw, up_ours, up_raw;
        if (sftp_absent) read_sftp.unavailable = write_sftp.unavailable = sftp_absent;

        for (int round = 0; round < s.rounds; ++round) {
            for (int connections : {1, 64}) {
                if (!s.runs("calls")) break;
                echo_calls_by[connections].push_back(echo_calls(echo, daemon.instance(), connections, s.call_seconds));
                const double cpu = cpu_seconds(pid);
                ours_calls[connections].push_back(daemon_calls(daemon.port(), daemon.instance(), connections, s.call_seconds));
                call_cores[connections].push_back((cpu_seconds(pid) - cpu) / s.call_seconds);
            }
            if (s.runs("read")) {
                read_raw.add(raw_read_file(source, content));
                read_ours.measure(pid, [&] { return daemon_read_file(peer, source, content); });
                if (!sftp_absent) read_sftp.add(sftp_get(source, bytes));
            }
            if (s.runs("write")) {
                ::unlink(by_loopback.c_str());
                write_raw.add(raw_write_file(by_loopback, content));
                ::unlink(by_loopback.c_str());
                if (!write_ours.unavailable) {
                    ::unlink(by_daemon.c_str());
                    write_ours.measure(pid, [&] { return daemon_write_file(peer, by_daemon, content); });
                    ::unlink(by_daemon.c_str());
                }
                if (!sftp_absent) {
                    write_sftp.add(sftp_put(source, by_sftp, bytes));
                    ::unlink(by_sftp.c_str());
                }
            }

            if (s.runs("exec")) {
                exec_pipe.add(pipe_output(bytes));
                exec_ours.measure(pid, [&] { return daemon_exec_output(peer, bytes); });
            }
            if (s.runs("down")) {
                down_raw.add(raw_download(content));
                if (!down_ours.unavailable) down_ours.measure(pid, [&] { return daemon_tcp_download(peer, content); });
            }
            if (s.runs("up")) {
                up_raw.add(raw_upload(content));
                if (!up_ours.unavailable) up_ours.measure(pid, [&] { return daemon_tcp_upload(peer, content); });
            }
        }

        // Idle connections last: nothing else runs beside them.
        const int idle = std::min(s.idle, std::max(10, (descriptor_limit() - 200) / 2));
        IdleFigures mem;
        if (s.runs("idle")) mem = idle_memory(daemon.port(), daemon.instance(), daemon.pid(), idle);
        const std::uint64_t sftp_session = sftp_absent || !s.runs("idle") ? 0 : sftp_server_idle_kib();
        if (!daemon.running()) throw std::runtime_error("woxdaemon ended during the run");
        const auto watch = s.runs("watch") ? watch_rows(s, dir) : std::vector<Row>{};

        std::vector<Row> rows;
        for (int connections : {1, 64}) {
            if (!s.runs("calls")) break;
            auto pick = [](const std::vector<CallFigures>& v, double CallFigures::*m) {
                std::vector<double> x;
                for (const auto& f : v) x.push_back(f.*m);
                return median(x);
            };
            const auto& o = ours_calls[connections];
            const auto& e = echo_calls_by[connections];
            const double o_rate = pick(o, &CallFigures::per_second), e_rate = pick(e, &CallFigures::per_second);
            const std::string label = fmt::format("getPlatform, {} connection{}", connections, connections > 1 ? "s" : "");
            rows.push_back({label + ", calls/s", fmt::format("{:.0f}", o_rate),
                            fmt::format("{:.2f}", median(call_cores[connections])), "-",
                            fmt::format("{:.0f} (WebSocket echo)", e_rate), ratio(o_rate, e_rate), "-", "-"});
            const double o50 = pick(o, &CallFigures::p50_us), o99 = pick(o, &CallFigures::p99_us);
            const double e50 = pick(e, &CallFigures::p50_us), e99 = pick(e, &CallFigures::p99_us);
            rows.push_back({"  latency p50 / p99, us", fmt::format("{:.0f} / {:.0f}", o50, o99), "-", "-",
                            fmt::format("{:.0f} / {:.0f}", e50, e99), fmt::format("{} / {}", ratio(o50, e50), ratio(o99, e99)),
                            "-", "-"});
        }
        const std::string size = fmt::format("{} MiB", s.size_mib);
        if (s.runs("read"))
            rows.push_back(transfer_row("readFile " + size + ", MiB/s", bytes, read_ours, read_raw, "loopback TCP",
                                        &read_sftp, "sftp-server"));
        if (s.runs("write"))
            rows.push_back(transfer_row("writeFile " + size + ", MiB/s", bytes, write_ours, write_raw, "loopback TCP",
                                        &write_sftp, "sftp-server"));
        if (s.runs("exec"))
            rows.push_back(transfer_row("exec output, head -c " + size + ", MiB/s", bytes, exec_ours, exec_pipe, "pipe",
                                        nullptr, ""));
        if (s.runs("down"))
            rows.push_back(transfer_row("TCP service, port to client " + size + ", MiB/s", bytes, down_ours, down_raw,
                                        "loopback TCP", nullptr, ""));
        if (s.runs("up"))
            rows.push_back(transfer_row("TCP service, client to port " + size + ", MiB/s", bytes, up_ours, up_raw,
                                        "loopback TCP", nullptr, ""));
        if (s.runs("idle")) {
            const double per_conn = (double(mem.with_kib) - double(mem.before_kib)) / mem.count;
            rows.push_back({fmt::format("RSS per idle connection ({} open), KiB", mem.count),
                            fmt::format("{:.1f}", per_conn), "-", "-", "-", "-",
                            sftp_absent ? "not available" : fmt::format("{} (sftp-server session)", sftp_session),
                            sftp_absent ? "-" : ratio(per_conn, double(sftp_session))});
            rows.push_back({"  daemon RSS idle / with them, MiB",
                            fmt::format("{:.1f} / {:.1f}", mem.before_kib / 1024.0, mem.with_kib / 1024.0), "-", "-", "-",
                            "-", "-", "-"});
        }
        rows.insert(rows.end(), watch.begin(), watch.end());

        fmt::print("woxbench: {} round(s), medians; {} per transfer, {:.1f} s per call loop; scratch in {}\n", s.rounds,
                   size, s.call_seconds, dir.substr(0, dir.rfind('/')));
        fmt::print("load average before {}, after {}; {} cores\n\n", load_before, load_average(),
                   std::thread::hardware_concurrency());
        print_table(rows);
        fmt::print("\nratio = woxdaemon / baseline (throughput: higher is better; latency and memory: lower is better)\n"
                   "cores = the daemon's CPU time (user + system) over the wall time of its measurement\n"
                   "cs/MiB = the daemon's context switches (all its threads, voluntary or not) per transferred MiB\n");
        for (const auto* series : {&write_ours, &down_ours, &up_ours}) {
            if (series->unavailable) {
                fmt::print("not available: {}\n", *series->unavailable);
            }
        }
        return 0;
    } catch (const std::exception& e) {
        fmt::print(stderr, "woxbench: {}\n", e.what());
        if (!daemon.running()) fmt::print(stderr, "woxdaemon is gone; its output:\n{}\n", daemon.output_tail());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Load client: a real woxdaemon measured next to its baselines", "woxbench");
    Settings s;
    bool quick = false;
    std::optional<std::uint64_t> size;
    std::optional<int> rounds, idle;
    std::optional<std::uint64_t> watch_dirs, watch_files;
    std::optional<double> seconds;
    app.add_option("--daemon", s.daemon, "the woxdaemon program")->required();
    app.add_flag("--quick", quick, "32 MiB transfers, one round, 1 s per call loop, a watched tree of 10,000");
    app.add_option("--size-mib", size, "bytes per transfer, in MiB");
    app.add_option("--rounds", rounds, "rounds of every measurement (medians are shown)");
    app.add_option("--call-seconds", seconds, "length of each call loop");
    app.add_option("--idle", idle, "idle connections for the memory figure");
    app.add_option("--watch-dirs", watch_dirs, "directories of the tree the watch service watches");
    app.add_option("--watch-files", watch_files, "files created at once in that tree");
    app.add_flag("--watch-only", s.watch_only, "measure the watch service alone");
    app.add_option("--only", s.only, "measure only these rows: calls, read, write, exec, down, up, idle, watch")
        ->delimiter(',')
        ->check(CLI::IsMember({"calls", "read", "write", "exec", "down", "up", "idle", "watch"}));
    app.add_option("--scratch", s.scratch, "where the files go (default /dev/shm, else the temporary directory)");
    CLI11_PARSE(app, argc, argv);
    if (quick) {
        s.size_mib = 32;
        s.rounds = 1;
        s.call_seconds = 1;
        s.watch_dirs = s.watch_files = 10000;
    }
    if (watch_dirs) s.watch_dirs = *watch_dirs;
    if (watch_files) s.watch_files = *watch_files;
    if (size) s.size_mib = *size;
    if (rounds) s.rounds = *rounds;
    if (seconds) s.call_seconds = *seconds;
    if (idle) s.idle = *idle;
    if (s.size_mib == 0 || s.rounds < 1 || s.call_seconds <= 0 || s.idle < 1 || s.watch_dirs < 1 || s.watch_files < 1) {
        fmt::print(stderr, "woxbench: sizes, rounds, seconds and connections must be positive\n");
        return 2;
    }
    try {
        return run(s);
    } catch (const std::exception& e) {
        fmt::print(stderr, "woxbench: {}\n", e.what());
        return 1;
    }
}

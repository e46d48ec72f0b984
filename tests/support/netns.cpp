/*
 * Creates named network namespaces with `ip netns` and keeps an open descriptor to each. Work is
 * run in new threads that setns into a namespace, because setns moves only the calling thread.
 * NetnsPair wires a client and a server namespace with a veth pair, either directly or through a
 * forwarding router namespace. It then waits for IPv6 neighbour discovery so that test traffic
 * starts on resolved links.
 */
#include "support/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "util/os_error.hpp"

namespace korvane::test {

namespace {

// Numbers each Netns made by this process, so two with the same prefix and pid still get distinct
// names.
std::atomic<int> g_counter{0};

// Turns a nonzero exit into an exception carrying the command line and its stderr.
void must(const CommandOutput& out, const std::vector<std::string>& argv) {
    if (out.success()) return;
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error("command failed: " + cmd + ": " + out.stderr_text);
}

CommandOutput run_or_throw(const std::vector<std::string>& argv) {
    auto r = run_command(argv);
    if (!r) throw std::runtime_error(r.error().to_string());
    must(*r, argv);
    return *r;
}

// A test process killed outright cannot remove its namespaces: remove those
// whose creating process ("<prefix>-<pid>-<n>") no longer exists.
void remove_orphans(const std::string& prefix) {
    // If the list cannot be read, cleanup is skipped without error.
    auto list = run_command({"ip", "netns", "list"});
    if (!list) return;
    std::istringstream in(list->stdout_text);
    std::string line;
    while (std::getline(in, line)) {
        std::string name = line.substr(0, line.find(' '));
        // The dash must follow the prefix. For prefix "kvc", the name "kvc-4321-0" gives rest
        // "4321-0", a dash at index 4 and pid "4321".
        if (name.rfind(prefix + "-", 0) != 0) continue;
        std::string rest = name.substr(prefix.size() + 1);
        size_t dash = rest.find('-');
        if (dash == std::string::npos || dash == 0) continue;
        std::string pid = rest.substr(0, dash);
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // Signal 0 only probes whether the process exists. Only ESRCH counts as gone; EPERM means
        // it is alive under another user, and its namespace is kept.
        if (::kill(std::stoi(pid), 0) == 0 || errno != ESRCH) continue;
        (void)run_command({"ip", "netns", "del", name});
    }
}

}  // namespace

bool running_as_root() { return ::geteuid() == 0; }

// An empty result means namespaces can be used; any other text is a reason to skip the test.
std::string netns_unavailable_reason() {
    if (!running_as_root()) return "needs root (network namespaces, netfilter)";
    if (!find_system_program("ip")) return "the `ip` program (iproute2) is missing";
    return {};
}

// Old orphans are cleared before the new name is made, for example "kvc-4321-0" for prefix "kvc",
// pid 4321 and counter 0.
Netns::Netns(const std::string& prefix) {
    remove_orphans(prefix);
    name_ = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(g_counter++);
    run_or_throw({"ip", "netns", "add", name_});
    std::string path = "/run/netns/" + name_;
    // Opens the file that `ip netns add` creates, so setns can use it later. If this fails, the
    // namespace is deleted so it does not linger.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        int err = errno;
        (void)run_command({"ip", "netns", "del", name_});
        throw std::runtime_error("open " + path + ": " + errno_text(err));
    }
    try {
        run_or_throw({"ip", "-n", name_, "link", "set", "lo", "up"});
    } catch (...) {
        ::close(fd_);
        (void)run_command({"ip", "netns", "del", name_});
        throw;
    }
}

Netns::~Netns() {
    if (fd_ >= 0) ::close(fd_);
    // Deleting the namespace drops its links, addresses and netfilter rules.
    (void)run_command({"ip", "netns", "del", name_});
}

// The thread stays in this namespace for the rest of its life.
void Netns::enter_current_thread() const {
    if (::setns(fd_, CLONE_NEWNET) != 0)
        throw std::runtime_error(std::string("setns: ") + errno_text(errno));
}

// The thread uses the descriptor by value, so this Netns must outlive the thread, since the
// destructor closes it.
std::thread Netns::spawn(std::function<void()> fn) const {
    int fd = fd_;
    return std::thread([fd, fn = std::move(fn)] {
        if (::setns(fd, CLONE_NEWNET) != 0) std::terminate();  // never run outside the namespace
        fn();
    });
}

// Joins before rethrowing, which is what makes capturing `err` and `fn` by reference valid.
void Netns::run(const std::function<void()>& fn) const {
    std::exception_ptr err;
    std::thread t = spawn([&] {
        try {
            fn();
        } catch (...) {
            err = std::current_exception();
        }
    });
    t.join();
    if (err) std::rethrow_exception(err);
}

// Unlike run_or_throw, a nonzero exit does not throw; the caller inspects success().
CommandOutput Netns::exec(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    auto r = run_command(full);
    if (!r) throw std::runtime_error(r.error().to_string());
    return *r;
}

// In the direct case the client creates the veth and moves its peer straight into the server
// namespace.
NetnsPair::NetnsPair(Path path) : client_("kvc"), server_("kvs") {
    const std::string c = client_.name(), s = server_.name();
    std::string gateway = kServerV6;  // the neighbour the client's first IPv6 exchange resolves
    if (path == Path::Direct) {
        run_or_throw({"ip", "-n", c, "link", "add", "kvc0", "type", "veth", "peer", "name", "kvs0", "netns", s});
    } else {
        router_ = std::make_unique<Netns>("kvr");
        const std::string r = router_->name();
        // With a router, neighbour discovery resolves the router's client-side IPv6 address rather
        // than the server.
        gateway = "fd77::fe";
        run_or_throw({"ip", "-n", c, "link", "add", "kvc0", "type", "veth", "peer", "name", "kvr0", "netns", r});
        run_or_throw({"ip", "-n", r, "link", "add", "kvr1", "type", "veth", "peer", "name", "kvs0", "netns", s});
        // Its own addresses answer neighbour resolution on each side; host
        // routes carry the two ends' traffic across.
        const std::vector<std::vector<std::string>> router_setup = {
            {"addr", "add", "10.77.0.254/32", "dev", "kvr0"},
            {"addr", "add", "10.77.0.253/32", "dev", "kvr1"},
            {"-6", "addr", "add", "fd77::fe/128", "dev", "kvr0", "nodad"},
            {"-6", "addr", "add", "fd77::fd/128", "dev", "kvr1", "nodad"},
            {"link", "set", "kvr0", "up"},
            {"link", "set", "kvr1", "up"},
            {"route", "add", std::string(kClientV4) + "/32", "dev", "kvr0"},
            {"route", "add", std::string(kServerV4) + "/32", "dev", "kvr1"},
            {"-6", "route", "add", std::string(kClientV6) + "/128", "dev", "kvr0"},
            {"-6", "route", "add", std::string(kServerV6) + "/128", "dev", "kvr1"},
        };
        for (const auto& args : router_setup) {
            std::vector<std::string> argv = {"ip", "-n", r};
            argv.insert(argv.end(), args.begin(), args.end());
            run_or_throw(argv);
        }
        // Forwarding is switched on from a thread inside the router, because /proc/sys/net belongs
        // to the writing thread's namespace.
        router_->run([] {
            for (const char* knob : {"/proc/sys/net/ipv4/ip_forward", "/proc/sys/net/ipv6/conf/all/forwarding"}) {
                std::ofstream f(knob);
                f << "1";
                if (!f) throw std::runtime_error(std::string("cannot write ") + knob);
            }
        });
    }
    // The shared /24 and /64 prefixes put both ends on one subnet, so in the direct case they
    // reach each other on-link.
    run_or_throw({"ip", "-n", c, "addr", "add", std::string(kClientV4) + "/24", "dev", "kvc0"});
    run_or_throw({"ip", "-n", s, "addr", "add", std::string(kServerV4) + "/24", "dev", "kvs0"});
    run_or_throw({"ip", "-n", c, "-6", "addr", "add", std::string(kClientV6) + "/64", "dev", "kvc0", "nodad"});
    run_or_throw({"ip", "-n", s, "-6", "addr", "add", std::string(kServerV6) + "/64", "dev", "kvs0", "nodad"});
    run_or_throw({"ip", "-n", c, "link", "set", "kvc0", "up"});
    run_or_throw({"ip", "-n", s, "link", "set", "kvs0", "up"});
    if (router_) {
        // More specific than the shared /24 and /64: through the router.
        run_or_throw({"ip", "-n", c, "route", "add", std::string(kServerV4) + "/32", "via", "10.77.0.254"});
        run_or_throw({"ip", "-n", s, "route", "add", std::string(kClientV4) + "/32", "via", "10.77.0.253"});
        run_or_throw({"ip", "-n", c, "-6", "route", "add", std::string(kServerV6) + "/128", "via", "fd77::fe"});
        run_or_throw({"ip", "-n", s, "-6", "route", "add", std::string(kClientV6) + "/128", "via", "fd77::fd"});
    }
    // The first IPv6 exchange of a new link waits about a second for
    // neighbour discovery, longer than tests' connection time-outs: it is
    // done here, before any test traffic (and before any agent runs).
    client_.run([] {
        // The datagram only triggers neighbour discovery toward the server's IPv6 address. Its
        // send result is ignored.
        int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(9);
        ::inet_pton(AF_INET6, kServerV6, &a.sin6_addr);
        (void)::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(fd);
    });
    // Polls up to 60 times at 50 ms each, about 3 seconds, for a neighbour entry with a link-layer
    // address. After that it continues without error.
    for (int i = 0; i < 60; ++i) {
        auto r = run_command({"ip", "-n", c, "-6", "neigh", "show", gateway});
        if (r && r->stdout_text.find("lladdr") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Turns off receive checksum offload on the server's veth and, when a router exists, on the
// router's client-side veth, so the receiving kernels check checksums themselves. The first
// failure returns its message; an empty result means success.
std::string NetnsPair::verify_checksums_towards_server() const {
    const auto ethtool = find_system_program("ethtool");
    if (!ethtool) return "the `ethtool` program is missing";
    std::vector<std::pair<const Netns*, std::string>> links = {{&server_, "kvs0"}};
    if (router_) links.emplace_back(router_.get(), "kvr0");
    for (const auto& [ns, dev] : links) {
        auto out = ns->exec({*ethtool, "-K", dev, "rx", "off"});
        if (!out.success()) return "ethtool -K " + dev + " rx off: " + out.stderr_text;
    }
    return {};
}

}  // namespace korvane::test

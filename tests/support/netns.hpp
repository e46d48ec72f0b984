#pragma once
// Network namespaces for kernel tests. Every namespace is created by the test
// and removed by its owner's destructor, also when the test fails, so that no
// rule, address or queue ever touches the machine's own network namespace.
//
//   NetnsPair pair;                      // client + server behind a veth pair
//   pair.server().run([&] { ... });      // runs on a thread inside "server"
//   pair.client().exec({"iptables", "-S"});
//
// Threads, sockets and child processes created from inside run() belong to
// that namespace (a new thread inherits its creator's namespaces).

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/command.hpp"

namespace korvane::test {

bool running_as_root();

// Why kernel tests cannot run here (not root, no `ip` program, namespaces
// refused); empty when they can.
std::string netns_unavailable_reason();

class Netns {
public:
    // Creates a namespace named "<prefix>-<pid>-<n>" with loopback up.
    // Throws std::runtime_error when it cannot be created.
    explicit Netns(const std::string& prefix);
    ~Netns();
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    const std::string& name() const { return name_; }

    // Runs fn on a fresh thread that has joined this namespace and waits for it.
    void run(const std::function<void()>& fn) const;

    // Starts fn on a thread inside this namespace and returns it (caller joins).
    std::thread spawn(std::function<void()> fn) const;

    // Runs a program inside the namespace (through `ip netns exec`).
    CommandOutput exec(const std::vector<std::string>& argv) const;

    // Makes the calling thread join this namespace for good.
    void enter_current_thread() const;

private:
    std::string name_;
    int fd_ = -1;
};

// A client and a server namespace joined by a veth pair:
//   client: 10.77.0.1/24, fd77::1/64 on "kvc0"
//   server: 10.77.0.2/24, fd77::2/64 on "kvs0"
// Routed, a router namespace stands between them (client "kvc0" - "kvr0"
// router "kvr1" - "kvs0" server), with the same addresses: host routes send
// each side's traffic through the router, so a TTL or hop limit of 1 dies
// there instead of reaching the server.
class NetnsPair {
public:
    static constexpr const char* kClientV4 = "10.77.0.1";
    static constexpr const char* kServerV4 = "10.77.0.2";
    static constexpr const char* kClientV6 = "fd77::1";
    static constexpr const char* kServerV6 = "fd77::2";

    enum class Path { Direct, Routed };

    explicit NetnsPair(Path path = Path::Direct);
    const Netns& client() const { return client_; }
    const Netns& server() const { return server_; }
    // Only on a routed pair.
    const Netns* router() const { return router_.get(); }

    // Makes every link that carries traffic towards the server verify TCP
    // checksums itself: a veth otherwise takes a checksum a raw socket
    // computed as already verified. Empty on success, else why not.
    std::string verify_checksums_towards_server() const;

private:
    Netns client_;
    Netns server_;
    std::unique_ptr<Netns> router_;
};

}  // namespace korvane::test

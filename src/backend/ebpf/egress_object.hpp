#pragma once
// Owner of the loaded egress classifier: opens the embedded object, loads
// its program, attaches it to the egress side of one interface's clsact
// hook, and hands out typed handles of its maps. Releasing it detaches the
// filter explicitly (closing the program would leave it in place) and
// removes the clsact hook only when this object created it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "backend/ebpf/egress_keys.hpp"
#include "bpf_support/map_handle.hpp"
#include "util/expected.hpp"
#include "util/unique_fd.hpp"

struct bpf_object;
struct bpf_program;
struct bpf_map;
struct egress_bpf;

namespace korvane::backend::ebpf {

inline constexpr const char* EGRESS_PROGRAM_NAME = "korvane_egress";

// The classifier's filter has a fixed handle, and its priority tells whether
// the agent made the clsact hook it sits on: a later run, after a crash too,
// recognises the filter as the agent's and removes the hook only when the
// agent made it (and no other filter remains on it).
inline constexpr std::uint32_t EGRESS_FILTER_HANDLE = 0x4b41;
inline constexpr std::uint32_t EGRESS_PRIORITY_FOUND_HOOK = 0x4b41;
inline constexpr std::uint32_t EGRESS_PRIORITY_OWN_HOOK = 0x4b42;

// Removes every filter of the agent's classifier in the current network
// namespace (an earlier run's, or this process's when its shutdown cannot
// finish), and the clsact hooks the agent made when no other filter is left
// on them. Returns how many filters were removed.
std::size_t remove_agent_classifiers();

// The maps user space opens; after load, as the kernel made them.
struct EgressMaps {
    bpf::MapHandle verdict_map;
    bpf::MapHandle verdict_map_v6;
    bpf::MapHandle events;
    bpf::MapHandle sni_events;
    bpf::MapHandle events_v6;
    bpf::MapHandle sni_events_v6;
};

// Verdict maps: value 0 passes, anything else drops. Writes are
// update-or-create; failures carry the kernel's error text.
class VerdictMap {
public:
    // A hash map with 8-byte keys and 1-byte values, else the reason.
    static Expected<VerdictMap, std::string> open(const bpf::MapHandle& m);
    Expected<void, std::string> update(std::uint32_t addr_packet_order, std::uint16_t port, std::uint8_t value) const;
    std::optional<std::uint8_t> lookup(std::uint32_t addr_packet_order, std::uint16_t port) const;
    // Removes the entry; an absent one is fine.
    void remove(std::uint32_t addr_packet_order, std::uint16_t port) const;
    int fd() const { return map_.fd(); }

private:
    bpf::MapHandle map_;
};

class VerdictMapV6 {
public:
    // A hash map with VerdictKeyV6 keys and 1-byte values, else the reason.
    static Expected<VerdictMapV6, std::string> open(const bpf::MapHandle& m);
    Expected<void, std::string> update(const U128& addr, std::uint16_t port, std::uint8_t value) const;
    std::optional<std::uint8_t> lookup(const U128& addr, std::uint16_t port) const;
    void remove(const U128& addr, std::uint16_t port) const;
    int fd() const { return map_.fd(); }

private:
    bpf::MapHandle map_;
};

// A perf event array, checked for its type.
struct PerfArray {
    static Expected<PerfArray, std::string> open(const bpf::MapHandle& m);
    int fd = -1;
};

class EgressObject {
public:
    // Opens the object embedded in the executable (nothing in the kernel yet).
    static Expected<std::unique_ptr<EgressObject>, std::string> open();
    ~EgressObject();
    EgressObject(const EgressObject&) = delete;
    EgressObject& operator=(const EgressObject&) = delete;

    // Adds a clsact qdisc to the interface; remembers whether it was ours.
    // Fails when the interface is missing or the hook cannot be made (the
    // caller may go on: attaching reports the real failure).
    Expected<void, std::string> add_clsact(const std::string& interface);

    // The classifier program (korvane_egress).
    bpf_program* egress_program() const;
    // Ok when prog is a traffic-control classifier.
    Expected<void, std::string> check_classifier(bpf_program* prog) const;
    // Loads every program and creates every map in the kernel.
    Expected<void, std::string> load();
    // Attaches the loaded program to the interface's egress side.
    Expected<void, std::string> attach_egress(bpf_program* prog, const std::string& interface);
    // Removes the filter (and the clsact hook when add_clsact made it). Safe
    // to call more than once.
    void detach();

    bool attached() const { return attached_; }
    int attached_ifindex() const { return ifindex_; }

    // Handles of the maps; loaded ones only after load.
    EgressMaps maps() const;

    bpf_object* object() const;
    int program_fd() const;

private:
    EgressObject() = default;
    egress_bpf* skel_ = nullptr;
    bpf_program* prog_ = nullptr;
    int ifindex_ = 0;
    bool clsact_created_ = false;
    int clsact_ifindex_ = 0;
    // The network namespace the hook and filter live in: detaching from
    // another namespace must not reach an interface there with the same index.
    UniqueFd netns_fd_;
    void remember_netns();
    bool attached_ = false;
    std::uint32_t handle_ = 0;
    std::uint32_t priority_ = 0;
};

using bpf::libbpf_error_text;

}  // namespace korvane::backend::ebpf

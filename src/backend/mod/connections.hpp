#pragma once
// The verdict of each TCP connection, by its addresses and ports, so that
// later packets of a decided connection follow that connection's own
// verdict and are never decided again by their destination. A connection
// whose first payload went to the run loop is marked pending, so that its
// further segments follow it there. A new connection (its SYN) forgets what
// an earlier one on the same ports left. Owned by the run loop, whose quick
// path reads and writes it per packet.
//
// An entry lives only while the kernel cannot keep the verdict itself: once
// a connection's verdict is settled in conntrack its later packets never
// reach the queue, and the entry leaves as soon as every packet queued
// before that has been read. Where nothing settles in conntrack, a decided
// entry leaves when the connection ends (its FIN or RST).

#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "protocol/ip_addr.hpp"

namespace korvane::backend {

struct TcpConnection {
    protocol::IpAddr src, dst;
    std::uint16_t src_port = 0, dst_port = 0;
    bool operator==(const TcpConnection&) const = default;
};

class ConnectionTable {
public:
    using Clock = std::chrono::steady_clock;
    using NowFn = std::function<Clock::time_point()>;

    enum class State : std::uint8_t { Pending, Allowed, Denied };
    struct Entry {
        State state = State::Pending;
        std::uint32_t first_seq = 0;  // sequence number of the connection's first payload byte
    };

    // When full, entries idle for `idle` go first, then pending ones idle for
    // a minute, then the least recently used tenth of the decided ones.
    explicit ConnectionTable(std::size_t max_entries = 65536, std::chrono::seconds idle = std::chrono::hours(1),
                             NowFn now = {});

    // The entry, marked used.
    std::optional<Entry> find(const TcpConnection& c);
    void set(const TcpConnection& c, Entry e);
    void erase(const TcpConnection& c);
    // The connection ended: a decided entry leaves, a pending one stays for
    // the packets its decision holds.
    void end(const TcpConnection& c);
    std::size_t size() const;

    // Which decided connections the kernel keeps from their verdict on; none
    // (the default) keeps every entry until its connection ends.
    void set_settled_in_kernel(std::function<bool(const TcpConnection&)> settles);
    // Every verdict given so far has reached the kernel, at `now`.
    void on_verdicts_sent(Clock::time_point now);
    // The queue held nothing more to read at `now`: a packet queued before a
    // verdict sent a moment earlier has been read, so that connection's
    // entry can go.
    void on_queue_drained(Clock::time_point now);

private:
    struct Hash {
        std::uint64_t k0, k1;
        std::size_t operator()(const TcpConnection& c) const;
    };
    struct Slot {
        Entry entry;
        Clock::time_point last_used;
        std::uint64_t settled = 0;  // which settling retires it; 0: none
    };
    struct Settled {
        TcpConnection conn;
        std::uint64_t serial = 0;
        Clock::time_point sent{};
    };
    void make_room(Clock::time_point now);

    const std::size_t max_entries_;
    const std::chrono::seconds idle_;
    const NowFn now_;
    mutable std::mutex mu_;
    std::unordered_map<TcpConnection, Slot, Hash> map_;
    std::function<bool(const TcpConnection&)> settles_;
    std::uint64_t serial_ = 0;
    std::vector<Settled> unsent_;
    std::deque<Settled> sent_;
};

}  // namespace korvane::backend

#pragma once
// The SYNs the queue saw itself, where the steering queues them (no SYN
// recorder in the kernel): bounded, the oldest record goes first.

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "backend/queue/stream_start.hpp"

namespace korvane::backend {

class SynTable final : public SynRecords {
public:
    explicit SynTable(std::size_t max_entries = 65536);

    // A connection's SYN replaces what an earlier one on its ports left.
    void note(const TcpConnection& c, const SynRecord& r);
    std::optional<SynRecord> find(const TcpConnection& c) const override;
    std::size_t size() const { return map_.size(); }

private:
    struct Hash {
        std::uint64_t k0, k1;
        std::size_t operator()(const TcpConnection& c) const;
    };
    using Order = std::list<TcpConnection>;
    struct Slot {
        SynRecord record;
        Order::iterator at;
    };
    const std::size_t max_entries_;
    Order order_;  // oldest first
    std::unordered_map<TcpConnection, Slot, Hash> map_;
};

}  // namespace korvane::backend

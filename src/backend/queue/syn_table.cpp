/*
 * Bounds the SYN records of seen connections with a hash map plus a list kept in age order. note
 * inserts or refreshes a record and evicts the oldest when full; find reads without reordering.
 */
#include "backend/queue/syn_table.hpp"

#include <algorithm>
#include <random>

#include "util/siphash.hpp"

namespace korvane::backend {

namespace {
std::uint64_t random_key() {
    std::random_device rd;
    // The first draw fills the upper 32 bits and the second fills the lower.
    return std::uint64_t(rd()) << 32 | rd();
}
}  // namespace

// Keyed, so that a sender choosing its ports cannot pile its SYNs into one bucket.
std::size_t SynTable::Hash::operator()(const TcpConnection& c) const {
    SipHasher<1, 3> h(k0, k1);
    h.write(c.src.raw().data(), 16);
    h.write(c.dst.raw().data(), 16);
    // For example, IPv4 ports 443 and 51000 give 443<<16 | 51000 = 29083448, and IPv6 adds bit 32.
    h.write_u64(std::uint64_t(c.src_port) << 16 | c.dst_port | std::uint64_t(c.dst.is_v6()) << 32);
    return static_cast<std::size_t>(h.finish());
}

SynTable::SynTable(std::size_t max_entries)
    : max_entries_(std::max<std::size_t>(max_entries, 1)), map_(64, Hash{random_key(), random_key()}) {}

void SynTable::note(const TcpConnection& c, const SynRecord& r) {
    if (auto it = map_.find(c); it != map_.end()) {
        it->second.record = r;
        // A refresh moves the connection to the newest end of the list.
        order_.splice(order_.end(), order_, it->second.at);
        return;
    }
    if (map_.size() >= max_entries_) {
        map_.erase(order_.front());
        order_.pop_front();
    }
    order_.push_back(c);
    map_.emplace(c, Slot{r, std::prev(order_.end())});
}

std::optional<SynRecord> SynTable::find(const TcpConnection& c) const {
    auto it = map_.find(c);
    if (it == map_.end()) return std::nullopt;
    return it->second.record;
}

}  // namespace korvane::backend

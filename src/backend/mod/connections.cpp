#include "backend/mod/connections.hpp"

#include <algorithm>
#include <random>
#include <vector>

#include "util/siphash.hpp"
#include "backend/mod/cache.hpp"

namespace korvane::backend {

namespace {

constexpr auto kPendingIdle = std::chrono::seconds(60);
// A packet that passed the conntrack-mark rules a moment before its
// connection's verdict was settled reaches the queue within the kernel's
// one traversal of the chain (microseconds); this leaves room to spare.
constexpr auto kStragglerMargin = std::chrono::milliseconds(50);

std::uint64_t random_u64() {
    std::random_device rd;
    return (std::uint64_t(rd()) << 32) ^ rd();
}

}  // namespace

std::size_t ConnectionTable::Hash::operator()(const TcpConnection& c) const {
    SipHasher<1, 3> h(k0, k1);
    h.write(c.src.raw().data(), 16);
    h.write(c.dst.raw().data(), 16);
    h.write_u64(std::uint64_t(c.src_port) << 16 | c.dst_port | std::uint64_t(c.dst.is_v6()) << 32);
    return static_cast<std::size_t>(h.finish());
}

ConnectionTable::ConnectionTable(std::size_t max_entries, std::chrono::seconds idle, NowFn now)
    : max_entries_(std::max<std::size_t>(max_entries, 1)),
      idle_(idle),
      now_(now ? std::move(now) : NowFn(&ConnectionCache::coarse_now)),
      map_(64, Hash{random_u64(), random_u64()}) {}

std::optional<ConnectionTable::Entry> ConnectionTable::find(const TcpConnection& c) {
    std::lock_guard lk(mu_);
    auto it = map_.find(c);
    if (it == map_.end()) return std::nullopt;
    it->second.last_used = now_();
    return it->second.entry;
}

void ConnectionTable::set(const TcpConnection& c, Entry e) {
    std::lock_guard lk(mu_);
    const auto now = now_();
    std::uint64_t settled = 0;
    if (e.state != State::Pending && settles_ && settles_(c)) {
        settled = ++serial_;
        unsent_.push_back({c, settled, {}});
    }
    // One hash on the usual path: the table is full only now and then.
    if (map_.size() >= max_entries_ && !map_.contains(c)) make_room(now);
    auto [it, added] = map_.try_emplace(c, Slot{e, now, settled});
    if (!added) it->second = Slot{e, now, settled};
}

void ConnectionTable::end(const TcpConnection& c) {
    std::lock_guard lk(mu_);
    if (auto it = map_.find(c); it != map_.end() && it->second.entry.state != State::Pending) map_.erase(it);
}

void ConnectionTable::set_settled_in_kernel(std::function<bool(const TcpConnection&)> settles) {
    std::lock_guard lk(mu_);
    settles_ = std::move(settles);
}

void ConnectionTable::on_verdicts_sent(Clock::time_point now) {
    std::lock_guard lk(mu_);
    for (auto& s : unsent_) {
        s.sent = now;
        sent_.push_back(s);
    }
    unsent_.clear();
}

void ConnectionTable::on_queue_drained(Clock::time_point now) {
    std::lock_guard lk(mu_);
    while (!sent_.empty() && sent_.front().sent + kStragglerMargin <= now) {
        const Settled& s = sent_.front();
        // Only the settling that stamped it: a new connection on the same
        // addresses and ports may have taken the slot since.
        if (auto it = map_.find(s.conn); it != map_.end() && it->second.settled == s.serial) map_.erase(it);
        sent_.pop_front();
    }
}

void ConnectionTable::erase(const TcpConnection& c) {
    std::lock_guard lk(mu_);
    map_.erase(c);
}

std::size_t ConnectionTable::size() const {
    std::lock_guard lk(mu_);
    return map_.size();
}

void ConnectionTable::make_room(Clock::time_point now) {
    std::erase_if(map_, [&](const auto& kv) {
        const auto idle = now - kv.second.last_used;
        return idle >= idle_ || (kv.second.entry.state == State::Pending && idle >= kPendingIdle);
    });
    if (map_.size() < max_entries_) return;
    // A connection still waiting for its decision is never forgotten for
    // room: its next segment would look like a first payload.
    std::vector<std::pair<Clock::time_point, TcpConnection>> decided;
    for (const auto& [c, s] : map_)
        if (s.entry.state != State::Pending) decided.emplace_back(s.last_used, c);
    const std::size_t n = std::min(decided.size(), std::max<std::size_t>(map_.size() / 10, 1));
    std::nth_element(decided.begin(), decided.begin() + static_cast<std::ptrdiff_t>(n), decided.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < n; ++i) map_.erase(decided[i].second);
}

}  // namespace korvane::backend

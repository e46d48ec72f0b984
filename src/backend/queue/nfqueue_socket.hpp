#pragma once
// One bound netfilter queue over libmnl: non-blocking receive of queued
// packets and accept/drop verdicts by the kernel's packet id.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/error.hpp"

struct mnl_socket;

namespace korvane::backend {

class NfqueueSocket {
public:
    // Opens the netlink socket (failure: the queue cannot be opened).
    static Result<std::unique_ptr<NfqueueSocket>> open();
    ~NfqueueSocket();
    NfqueueSocket(const NfqueueSocket&) = delete;
    NfqueueSocket& operator=(const NfqueueSocket&) = delete;

    // Binds queue_num (failure: another process holds it, or no permission).
    Result<void> bind(uint16_t queue_num);

    int fd() const;

    enum class RecvStatus { Packets, WouldBlock, Error };
    // Reads one datagram without blocking and calls on_packet for each queued
    // packet in it. On Error, errno tells why.
    RecvStatus receive(const std::function<void(uint32_t packet_id, std::span<const uint8_t>)>& on_packet);
    // The mark of the packet being handed to on_packet (0 when it has none).
    uint32_t packet_mark() const { return mark_; }
    // Whether the kernel has yet to compute that packet's checksum (the
    // packet then carries none to verify).
    bool checksum_pending() const { return checksum_pending_; }

    // Queues a verdict; flush_verdicts() sends every queued one in one batch.
    void add_verdict(uint32_t packet_id, bool accept);
    // The same, setting the packet's mark to `mark`.
    void add_verdict(uint32_t packet_id, bool accept, uint32_t mark);
    // Queues the verdict that settles the packet's connection: the packet
    // goes through the chain again carrying the allowed or denied bits of
    // kConnMarkMask in its mark (`mark`, its mark when queued, keeps its
    // other bits but kQueueOnlyMarks), for the rules ahead of the queue to settle.
    void add_settling_verdict(uint32_t packet_id, uint32_t mark, bool allowed);
    // Sends the queued verdicts; false (errno set) when the kernel refused them.
    bool flush_verdicts();

private:
    NfqueueSocket() = default;
    // Adds a verdict message to the batch, with the packet's new mark if any.
    void put_verdict(uint32_t packet_id, int verdict, std::optional<uint32_t> mark);
    struct mnl_socket* nl_ = nullptr;
    uint32_t portid_ = 0;
    uint16_t queue_num_ = 0;
    std::vector<char> rx_;
    std::vector<char> tx_;
    size_t tx_len_ = 0;
    uint32_t mark_ = 0;
    bool checksum_pending_ = false;
};

}  // namespace korvane::backend

// <arpa/inet.h> must precede the netfilter headers (they use in_addr types).
#include <arpa/inet.h>

#include "backend/queue/nfqueue_socket.hpp"

#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <libmnl/libmnl.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "util/os_error.hpp"
#include "util/socket_mark.hpp"

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace korvane::backend {

namespace {

// Large enough for a batch of full-size packets per receive.
constexpr size_t kRxBufferSize = 512 * 1024;
// Verdict messages are small; a batch is sent once this much is queued.
constexpr size_t kTxBufferSize = 64 * 1024;
constexpr size_t kVerdictMsgMax = 64;
// The kernel's own queue; beyond it packets are dropped before we see them.
constexpr uint32_t kKernelQueueMaxLen = 16384;
constexpr int kSocketBufferBytes = 16 * 1024 * 1024;
// Bytes of each packet copied to us: enough for the headers and a whole TLS
// record (a ClientHello is at most 16 KiB), far less than a 64 KiB GSO
// segment of a bulk transfer, whose tail no decision ever reads.
constexpr int kCopyRange = 16 * 1024 + 256;


// Sends one configuration message and waits for the kernel's acknowledgement.
Result<void> send_config(mnl_socket* nl, uint32_t portid, nlmsghdr* nlh) {
    nlh->nlmsg_flags |= NLM_F_ACK;
    static std::atomic<uint32_t> seq_counter{1};
    nlh->nlmsg_seq = seq_counter++;
    if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return fail(errno_text(errno));
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
        ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        int rc = mnl_cb_run(buf.data(), n, nlh->nlmsg_seq, portid, nullptr, nullptr);
        if (rc < 0) return fail(errno_text(errno));
        if (rc == MNL_CB_STOP) return {};
    }
}

}  // namespace

Result<std::unique_ptr<NfqueueSocket>> NfqueueSocket::open() {
    std::unique_ptr<NfqueueSocket> s(new NfqueueSocket());
    s->nl_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!s->nl_) return fail(errno_text(errno));
    if (mnl_socket_bind(s->nl_, 0, MNL_SOCKET_AUTOPID) < 0) return fail(errno_text(errno));
    s->portid_ = mnl_socket_get_portid(s->nl_);
    int fd = mnl_socket_get_fd(s->nl_);
    // A burst must not overflow the socket: lost queue messages are packets
    // that never get a verdict from us.
    int size = kSocketBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    int one = 1;
    (void)::setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);
    s->rx_.resize(kRxBufferSize);
    s->tx_.resize(kTxBufferSize);
    return s;
}

NfqueueSocket::~NfqueueSocket() {
    if (nl_) mnl_socket_close(nl_);
}

int NfqueueSocket::fd() const { return mnl_socket_get_fd(nl_); }

Result<void> NfqueueSocket::bind(uint16_t queue_num) {
    queue_num_ = queue_num;
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = nfq_nlmsg_put(buf.data(), NFQNL_MSG_CONFIG, queue_num);
    nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_BIND);
    if (auto r = send_config(nl_, portid_, nlh); !r) return r;

    nlh = nfq_nlmsg_put(buf.data(), NFQNL_MSG_CONFIG, queue_num);
    nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, kCopyRange);
    nfq_nlmsg_cfg_put_qmaxlen(nlh, kKernelQueueMaxLen);
    // GSO packets come whole instead of being segmented for us.
    mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_GSO));
    mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_GSO));
    if (auto r = send_config(nl_, portid_, nlh); !r) return r;
    return {};
}

NfqueueSocket::RecvStatus NfqueueSocket::receive(
    const std::function<void(uint32_t, std::span<const uint8_t>)>& on_packet) {
    ssize_t n = ::recv(fd(), rx_.data(), rx_.size(), MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return RecvStatus::WouldBlock;
        return RecvStatus::Error;
    }
    struct Ctx {
        const std::function<void(uint32_t, std::span<const uint8_t>)>* cb;
        uint32_t* mark;
        bool* checksum_pending;
    } ctx{&on_packet, &mark_, &checksum_pending_};
    auto cb = [](const nlmsghdr* nlh, void* data) -> int {
        auto* c = static_cast<Ctx*>(data);
        nlattr* attr[NFQA_MAX + 1] = {};
        if (nfq_nlmsg_parse(nlh, attr) < 0 || !attr[NFQA_PACKET_HDR]) return MNL_CB_OK;
        auto* ph = static_cast<nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
        uint32_t id = ntohl(ph->packet_id);
        std::span<const uint8_t> bytes;
        if (attr[NFQA_PAYLOAD])
            bytes = {static_cast<const uint8_t*>(mnl_attr_get_payload(attr[NFQA_PAYLOAD])),
                     mnl_attr_get_payload_len(attr[NFQA_PAYLOAD])};
        *c->mark = attr[NFQA_MARK] ? ntohl(mnl_attr_get_u32(attr[NFQA_MARK])) : 0;
        *c->checksum_pending =
            attr[NFQA_SKB_INFO] && (ntohl(mnl_attr_get_u32(attr[NFQA_SKB_INFO])) & NFQA_SKB_CSUMNOTREADY) != 0;
        (*c->cb)(id, bytes);
        return MNL_CB_OK;
    };
    // Queue messages are not answers to a request of ours: sequence 0, any portid.
    int rc = mnl_cb_run(rx_.data(), static_cast<size_t>(n), 0, portid_, cb, &ctx);
    if (rc < 0) return RecvStatus::Error;
    return RecvStatus::Packets;
}

void NfqueueSocket::put_verdict(uint32_t packet_id, int verdict, std::optional<uint32_t> mark) {
    if (tx_len_ + kVerdictMsgMax > tx_.size()) flush_verdicts();
    nlmsghdr* nlh = nfq_nlmsg_put(tx_.data() + tx_len_, NFQNL_MSG_VERDICT, queue_num_);
    nfq_nlmsg_verdict_put(nlh, static_cast<int>(packet_id), verdict);
    if (mark) nfq_nlmsg_verdict_put_mark(nlh, *mark);
    tx_len_ += NLMSG_ALIGN(nlh->nlmsg_len);
}

void NfqueueSocket::add_verdict(uint32_t packet_id, bool accept) {
    put_verdict(packet_id, accept ? NF_ACCEPT : NF_DROP, std::nullopt);
}

void NfqueueSocket::add_verdict(uint32_t packet_id, bool accept, uint32_t mark) {
    put_verdict(packet_id, accept ? NF_ACCEPT : NF_DROP, mark);
}

void NfqueueSocket::add_settling_verdict(uint32_t packet_id, uint32_t mark, bool allowed) {
    const uint32_t kept = mark & ~(kConnMarkMask | kQueueOnlyMarks);
    put_verdict(packet_id, NF_REPEAT, kept | (allowed ? kConnMarkAllowed : kConnMarkDenied));
}

bool NfqueueSocket::flush_verdicts() {
    if (tx_len_ == 0) return true;
    ssize_t n = mnl_socket_sendto(nl_, tx_.data(), tx_len_);
    tx_len_ = 0;
    return n >= 0;
}

}  // namespace korvane::backend

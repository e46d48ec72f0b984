/*
 * Runs one queue backend from start to removal. `start` binds the queue path, loads the SYN
 * recorder, then installs the chosen family's steering rules, and passes the tier reached to the
 * shared state. `serve` runs the path until shutdown; `remove` and the destructor take the rules
 * down. `rules_may_exist_` links them: it is set before installing and cleared by `remove`, and
 * the destructor removes rules only while it is set. The recorder is released only after the rules
 * that name its pin are gone.
 */
#include "backend/queue/steered_queue.hpp"

#include "backend/queue/syn_recorder.hpp"
#include "util/log.hpp"

namespace korvane::backend {

SteeredQueue::SteeredQueue(BackendArgs& args, SteeringFamily family, SteeringHost host,
                           const SteeredQueueTexts* texts)
    : q_(args), family_(family), host_(std::move(host)), texts_(texts) {}

// The queue thread is stopped before the rules are removed, and the recorder is released last
// because rules may still name its pin.
SteeredQueue::~SteeredQueue() {
    q_.running->store(false);
    path_.reset();
    if (rules_may_exist_) remove_rules();
    syn_recorder_.reset();
}

Result<SteeringTier> SteeredQueue::install(const SynRecorderPin& syn) const {
    return family_ == SteeringFamily::Nfqueue ? install_nfqueue_rules(q_.target_cgroups, q_.queue_num, host_, syn)
                                              : install_hybrid_rules(q_.target_cgroups, q_.queue_num, host_, syn);
}

SynRecorderPin SteeredQueue::load_syn_recorder() {
    // Any recorder from an earlier start is dropped first, so a failed load leaves none held.
    syn_recorder_.reset();
    auto rec = SynRecorder::load(host_.bpf_pin_dir);
    // A failed load does not fail the start: a pin without a path makes installation begin at
    // FullSynQueued, and the error text becomes the warning's reason.
    if (!rec) return SynRecorderPin{std::nullopt, rec.error()};
    SynRecorderPin pin{(*rec)->program_pin(), {}};
    syn_recorder_ = std::move(*rec);
    return pin;
}

std::shared_ptr<const SynRecords> SteeredQueue::syn_records() const {
    return syns_recorded_ ? syn_recorder_ : nullptr;
}

void SteeredQueue::remove_rules() const {
    if (family_ == SteeringFamily::Nfqueue)
        remove_nfqueue_rules(q_.target_cgroups, q_.queue_num, host_);
    else
        remove_hybrid_rules(q_.target_cgroups, q_.queue_num, host_);
}

BackendResult SteeredQueue::start(boost::asio::any_io_executor pool, std::shared_ptr<CacheObserver> observer) {
    path_.reset();
    QueuePath::Config config{&q_, &texts_->queue, std::move(pool), std::move(observer)};
    auto path = QueuePath::start(std::move(config));
    if (!path) return Unexpected(BackendError::init(path.error().message()));
    path_ = std::move(*path);
    // Set before installing, because a failed installation can leave some rules behind that the
    // destructor must still remove.
    rules_may_exist_ = true;
    auto tier = install(load_syn_recorder());
    if (!tier) {
        auto err = BackendError::init(tier.error().message());
        if (texts_->install_failed)
            log::get(texts_->queue.log_target)->error(fmt::runtime(texts_->install_failed), err.message());
        path_.reset();
        return Unexpected(std::move(err));
    }
    syns_recorded_ = tier_records_syns(*tier);
    if (!syns_recorded_) syn_recorder_.reset();  // no rule names it
    q_.set_tier(*tier, syns_recorded_ ? syn_recorder_ : nullptr);
    return BackendResult{};
}

boost::asio::awaitable<void> SteeredQueue::serve(std::shared_ptr<ShutdownWatch> shutdown) {
    if (!path_) {
        co_await shutdown->wait();
        co_return;
    }
    q_.serving->store(true);
    // The path reports whether it ended through shutdown. If its thread ended by itself, the run
    // still waits here, so the rules keep steering into the unread queue.
    const bool shut_down = co_await path_->serve(shutdown);
    q_.serving->store(false);
    if (!shut_down) co_await shutdown->wait();
}

void SteeredQueue::end_queue() { path_.reset(); }

void SteeredQueue::remove() {
    q_.running->store(false);
    remove_rules();
    rules_may_exist_ = false;
    syns_recorded_ = false;
    syn_recorder_.reset();
}

}  // namespace korvane::backend

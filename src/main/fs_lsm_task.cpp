/*
 * Wraps the file-access backend behind the FsLsmService interface the start command expects, and
 * runs it as one task. new_fs_lsm_service builds a backend with new_fs_lsm_backend and puts it
 * inside a private adapter. run_fs_lsm_task awaits start, which holds until shutdown or until it
 * fails. It then sorts a failure into one that leaves the agent filtering the network only and one
 * that shuts the agent down. On every path it awaits stop before handing back the result of start.
 */
#include "main/fs_lsm_task.hpp"

#include "backend/fs_lsm/fs_lsm_backend.hpp"
#include "util/log.hpp"

namespace korvane {

namespace {

class FsLsmBackendService final : public FsLsmService {
public:
    explicit FsLsmBackendService(std::unique_ptr<fs_lsm::FsLsmBackend> backend) : backend_(std::move(backend)) {}
    boost::asio::awaitable<backend::BackendResult> start(std::shared_ptr<ShutdownWatch> shutdown) override {
        co_return co_await backend_->start(std::move(shutdown));
    }
    // The result of the backend's own stop is thrown away, so callers only ever see what start
    // returned.
    boost::asio::awaitable<void> stop() override { (void)co_await backend_->stop(); }

private:
    std::unique_ptr<fs_lsm::FsLsmBackend> backend_;
};

}  // namespace

std::unique_ptr<FsLsmService> new_fs_lsm_service(FsLsmConfig fs_lsm, TargetingConfig targeting,
                                                 std::optional<std::filesystem::path> config_path,
                                                 std::shared_ptr<KorvaneClient> client,
                                                 std::shared_ptr<ReloadNotify> reload) {
    return std::make_unique<FsLsmBackendService>(fs_lsm::new_fs_lsm_backend(
        std::move(fs_lsm), std::move(targeting), std::move(config_path), std::move(client), std::move(reload)));
}

boost::asio::awaitable<backend::BackendResult> run_fs_lsm_task(std::unique_ptr<FsLsmService> fs_lsm,
                                                               std::shared_ptr<ShutdownWatch> shutdown) {
    auto log = log::root();
    // This result is kept and returned unchanged after stop, so the start command can still tell
    // an environment mismatch apart from other failures.
    backend::BackendResult result = co_await fs_lsm->start(shutdown);
    if (!result) {
        const backend::BackendError& e = result.error();
        if (e.kind() == backend::BackendError::Kind::EnvironmentIncompatible) {
            log->error(
                "fs_lsm: kernel/environment cannot host fs_lsm — ENFORCEMENT IS DISABLED for this run, but the agent "
                "will continue with NETWORK FILTERING ONLY. Details:\n{}",
                e.message());
            log->error(
                "fs_lsm: to suppress this error, set [agent.fs_lsm] enabled = false in your config; to actually run "
                "fs_lsm, fix the kernel/cmdline issue described above and restart the agent.");
        } else {
            log->error(
                "fs_lsm sandboxing failed: {}. fs_lsm was enabled in config but cannot run — refusing to keep the "
                "agent up with the most important enforcement layer disabled. Triggering shutdown so systemd surfaces "
                "the failure (exit non-zero) instead of leaving the unit reported as active.",
                e.message());
            // Triggering the shared watch makes every task waiting on it wind down, including the
            // network backend's run, so the agent exits with an error.
            shutdown->trigger();
        }
    }
    // Reached after success and after both kinds of failure, since the interface allows stop after
    // a failed start.
    co_await fs_lsm->stop();
    co_return result;
}

}  // namespace korvane

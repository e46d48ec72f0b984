#include "main/fs_lsm_task.hpp"

#include "util/log.hpp"

namespace korvane {

namespace {

// Stands in until the file-access backend is built into the agent: enabling
// file access then stops the agent instead of running without it.
class MissingFsLsm final : public FsLsmService {
public:
    boost::asio::awaitable<backend::BackendResult> start(std::shared_ptr<ShutdownWatch>) override {
        co_return Unexpected(backend::BackendError::not_available("fs_lsm backend is not built into this agent"));
    }
    boost::asio::awaitable<void> stop() override { co_return; }
};

}  // namespace

std::unique_ptr<FsLsmService> new_fs_lsm_service(FsLsmConfig, TargetingConfig, std::optional<std::filesystem::path>,
                                                 std::shared_ptr<KorvaneClient>, std::shared_ptr<ReloadNotify>) {
    return std::make_unique<MissingFsLsm>();
}

boost::asio::awaitable<backend::BackendResult> run_fs_lsm_task(std::unique_ptr<FsLsmService> fs_lsm,
                                                               std::shared_ptr<ShutdownWatch> shutdown) {
    auto log = log::root();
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
            shutdown->trigger();
        }
    }
    co_await fs_lsm->stop();
    co_return result;
}

}  // namespace korvane

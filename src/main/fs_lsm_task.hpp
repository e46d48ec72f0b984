#pragma once
// The file-access backend as the start command runs it: one task that starts
// the backend, decides whether its failure stops the agent, and stops it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "backend/mod/filter_backend.hpp"
#include "config/types.hpp"
#include "korvane_client/client.hpp"
#include "util/shutdown.hpp"

namespace korvane {

// What the start command needs of the file-access backend: `start` returns
// only once the watch turned true, or fails; `stop` is safe after a failed start.
class FsLsmService {
public:
    virtual ~FsLsmService() = default;
    virtual boost::asio::awaitable<backend::BackendResult> start(std::shared_ptr<ShutdownWatch> shutdown) = 0;
    virtual boost::asio::awaitable<void> stop() = 0;
};

using FsLsmFactory = std::function<std::unique_ptr<FsLsmService>(
    FsLsmConfig, TargetingConfig, std::optional<std::filesystem::path>, std::shared_ptr<KorvaneClient>,
    std::shared_ptr<ReloadNotify>)>;

// The production file-access backend (touches neither kernel nor files until
// `start`).
std::unique_ptr<FsLsmService> new_fs_lsm_service(FsLsmConfig fs_lsm, TargetingConfig targeting,
                                                 std::optional<std::filesystem::path> config_path,
                                                 std::shared_ptr<KorvaneClient> client,
                                                 std::shared_ptr<ReloadNotify> reload);

// Runs the backend until shutdown. An environment that cannot host it leaves
// the agent filtering the network only; any other failure triggers shutdown.
// Ends with the result of `start`, after `stop`.
boost::asio::awaitable<backend::BackendResult> run_fs_lsm_task(std::unique_ptr<FsLsmService> fs_lsm,
                                                               std::shared_ptr<ShutdownWatch> shutdown);

}  // namespace korvane

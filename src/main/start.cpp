#include "main/start.hpp"

namespace korvane {

boost::asio::awaitable<Result<void>> run_agent(Config config, std::optional<std::filesystem::path> config_path) {
    (void)config;
    (void)config_path;
    co_return fail("start: not implemented yet");
}

}  // namespace korvane

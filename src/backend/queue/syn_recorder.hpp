#pragma once
// Owner of the loaded SYN recorder: loads the embedded object, pins its
// program where the steering rules name it (`-m bpf --object-pinned`), and
// answers where a connection's stream begins from the map the program
// fills. Releasing it removes the pin; a rule still naming the program
// keeps it loaded until the rule goes, so the rules are removed first.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "backend/queue/stream_start.hpp"
#include "bpf_support/map_handle.hpp"
#include "util/expected.hpp"

struct syn_recorder_bpf;

namespace korvane::backend {

inline constexpr const char* kSynRecorderPinName = "syn_recorder";

class SynRecorder final : public SynRecords {
public:
    // Loads the object and pins its program at `pin_dir`/syn_recorder (the
    // folder is made when missing), replacing whatever a run that ended
    // without its release left there. Fails with the reason.
    static Expected<std::shared_ptr<SynRecorder>, std::string> load(const std::filesystem::path& pin_dir);
    ~SynRecorder() override;
    SynRecorder(const SynRecorder&) = delete;
    SynRecorder& operator=(const SynRecorder&) = delete;

    const std::string& program_pin() const { return pin_; }

    // The SYN of the connection whose local side is `c.src`, as it left.
    std::optional<SynRecord> find(const TcpConnection& c) const override;

private:
    SynRecorder() = default;

    syn_recorder_bpf* skel_ = nullptr;
    bpf::MapHandle records_;
    std::string pin_;
};

}  // namespace korvane::backend

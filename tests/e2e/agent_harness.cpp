/*
 * Runs the agent end to end in fresh network, mount and PID namespaces, joined by a veth pair to a
 * server namespace that serves HTTP, HTTPS and DNS. The harness and the inner shell script step
 * each other along through marker files in dir_: go, mounted, masked, ready, hold and release
 * during set-up, then restart and finish to rerun or end the agent loop. The agent queries mean
 * something only after start_with succeeds; the agent's pid, output and exit status are read back
 * through /proc and files in dir_.
 */
#include "e2e/agent_harness.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/host_guard.hpp"
#include "util/os_error.hpp"

namespace korvane::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An absolute path, like every program here, because spawn uses execv and does no PATH search.
constexpr const char* kIp = "/usr/sbin/ip";

// The servers of the server namespace (Debian's python3: no extra modules).
constexpr const char* kServersPy = R"PY(
import http.server, os, socket, socketserver, ssl, sys, threading
D = sys.argv[1]
ADDR = "10.99.0.2"
OTHER = "10.99.0.3"
log_lock = threading.Lock()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        port = self.server.server_address[1]
        host = self.headers.get("Host") or ""
        with log_lock, open(os.path.join(D, "requests.log"), "a") as f:
            f.write("%d %s %s\n" % (port, host, self.path))
        body = ("hello from %s on port %d\n" % (host, port)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

def serve(port, tls):
    s = Server(("0.0.0.0", port), Handler)
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(D, "pki/server.crt"), os.path.join(D, "pki/server.key"))
        s.socket = ctx.wrap_socket(s.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=s.serve_forever, daemon=True).start()

def dns():
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind((ADDR, 53))
    def loop():
        while True:
            q, peer = u.recvfrom(512)
            if len(q) < 12:
                continue
            i = 12
            while i < len(q) and q[i] != 0:
                i += q[i] + 1
            end = i + 5
            if end > len(q):
                continue
            qtype = int.from_bytes(q[i + 1:i + 3], "big")
            question = q[12:end]
            name = q[12:i].lower()
            target = OTHER if name == b"\x08approved\x04test" else ADDR
            if qtype == 1:
                answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_aton(target)
                resp = q[:2] + b"\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00" + question + answer
            else:
                resp = q[:2] + b"\x81\x80\x00\x01\x00\x00\x00\x00\x00\x00" + question
            u.sendto(resp, peer)
    threading.Thread(target=loop, daemon=True).start()

serve(443, True)
serve(80, False)
serve(9000, False)
dns()
open(os.path.join(D, "servers.ready"), "w").close()
threading.Event().wait()
)PY";

// Runs inside the fresh namespaces: waits for the network, makes /run, the
// pins under /sys/fs/bpf and the trust stores private, waits for the harness
// to mask the trust-store hooks,
// then runs the agent (on a fresh machine's /etc: no /etc/korvane) and
// reports its exit status.
constexpr const char* kInnerSh = R"SH(
set -u
D=$1; AGENT=$2; CFG=$3
while [ ! -e "$D/go" ]; do sleep 0.05; done
mount -t tmpfs -o mode=0755 tmpfs /run || exit 90
mount -t bpf -o mode=0700 bpf /sys/fs/bpf || exit 93
i=0
for dir in /etc /usr/local/share/ca-certificates /usr/share/ca-certificates; do
  i=$((i+1))
  mkdir -p "$D/ov/$i/up" "$D/ov/$i/work"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$D/ov/$i/up,workdir=$D/ov/$i/work" "$dir" || exit 91
done
touch "$D/mounted"
while [ ! -e "$D/masked" ]; do sleep 0.05; done
rm -f /etc/resolv.conf
echo "nameserver 10.99.0.2" > /etc/resolv.conf
rm -rf /etc/korvane
cp "$D"/trust/*.crt /usr/local/share/ca-certificates/ || exit 92
update-ca-certificates >"$D/update-ca.log" 2>&1 || exit 92
touch "$D/ready"
if [ -e "$D/hold" ]; then
  while [ ! -e "$D/release" ]; do sleep 0.05; done
fi
run=0
while :; do
  NO_COLOR=1 "$AGENT" -c "$CFG" start >"$D/agent.log" 2>"$D/agent.err" &
  echo $! > "$D/agent.nspid"
  wait $!
  echo $? > "$D/agent.rc"
  while [ ! -e "$D/finish" ] && [ ! -e "$D/restart" ]; do sleep 0.05; done
  [ -e "$D/finish" ] && break
  run=$((run+1))
  mv "$D/agent.log" "$D/agent.$run.log"
  mv "$D/agent.err" "$D/agent.$run.err"
  rm -f "$D/agent.rc" "$D/restart"
done
)SH";

// A missing or unreadable file yields an empty string rather than an error, so callers can poll
// files that do not exist yet.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Truncates earlier content; throws when the stream has failed, for example when the directory is
// missing.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

void must(const test::ProcessResult& r, const std::string& what) {
    if (r.status != 0) throw std::runtime_error(what + " failed (" + std::to_string(r.status) + "): " + r.err + r.out);
}

// The child leads its own process group, writes stdout and stderr to log, reads stdin from
// /dev/null and runs argv[0] by absolute path, exiting with 127 when exec fails. The log
// descriptor is close-on-exec, so only its dup2 copies reach the program.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log) {
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setpgid(0, 0);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Non-blocking; a true result means the child has been reaped, so its pid must not be waited on or
// signalled again, which is why start_with then clears unshare_pid_.
bool exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Resetting pid to -1 makes a second call, as from the destructor, do nothing.
void kill_and_reap(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

// The first pid in the main thread's children file; nullopt when it lists none or cannot be read.
std::optional<pid_t> first_child(pid_t pid) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    pid_t child = 0;
    if (in >> child) return child;
    return std::nullopt;
}

// Checks every 50 ms until the deadline, then once more, so a condition met during the last sleep
// still counts; a zero timeout checks once.
template <class Pred>
bool poll_until(Pred pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

void make_pki(const fs::path& pki) {
    fs::create_directories(pki);
    auto openssl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/openssl");
        must(test::run_process(args, {{}, true, pki.string()}), "openssl " + args[1]);
    };
    write_file(pki / "ext.cnf",
               "subjectAltName=DNS:allowed.test,DNS:blocked.test,DNS:approved.test,IP:10.99.0.2\n"
               "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "ca.key"});
    openssl({"req", "-x509", "-new", "-key", "ca.key", "-subj", "/CN=korvane e2e test CA", "-days", "2", "-out",
             "ca.crt", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "server.key"});
    openssl({"req", "-new", "-key", "server.key", "-subj", "/CN=allowed.test", "-out", "server.csr"});
    openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-days",
             "2", "-out", "server.crt", "-extfile", "ext.cnf"});
}

}  // namespace

// Empty when the tests can run; otherwise the first unmet requirement: root, network-namespace
// support, then each tool the harness or its scripts run.
std::string e2e_unavailable_reason() {
    if (::geteuid() != 0) return "end-to-end tests need root";
    if (auto r = test::netns_unavailable_reason(); !r.empty()) return r;
    for (const char* p : {"/usr/bin/unshare", "/usr/bin/nsenter", "/usr/bin/python3", "/usr/bin/curl", "/usr/bin/dig",
                          "/usr/bin/openssl", "/usr/sbin/update-ca-certificates", "/usr/sbin/iptables",
                          "/usr/sbin/ip6tables", kIp})
        if (::access(p, X_OK) != 0) return std::string("missing ") + p;
    return {};
}

// Prepares what the agent namespace needs before start: the PKI, the test CA in the trust
// directory that the inner script copies into the trust store, and both scripts.
AgentHarness::AgentHarness() {
    fs::create_directories(dir_ / "trust");
    make_pki(dir_ / "pki");
    trust("korvane-e2e-test-ca", read_file(dir_ / "pki/ca.crt"));
    write_file(dir_ / "servers.py", kServersPy);
    write_file(dir_ / "inner.sh", kInnerSh);

    server_ = std::make_unique<test::Netns>("kve2e");
    // The veth pair is made inside the server namespace; its other end moves
    // straight into the agent namespace in start(). Nothing lands on the host.
    servers_pid_ = -1;
}

// Kills the agent, then creates finish so the inner loop leaves instead of waiting for restart,
// then kills unshare, whose --kill-child takes the namespace's processes with it, and the servers.
// KORVANE_E2E_KEEP keeps the temporary directory.
AgentHarness::~AgentHarness() {
    if (auto pid = agent_pid()) ::kill(*pid, SIGKILL);
    std::ofstream(dir_ / "finish").flush();
    kill_and_reap(unshare_pid_);
    kill_and_reap(servers_pid_);
    server_.reset();
    if (std::getenv("KORVANE_E2E_KEEP")) tmp_.keep();
}

// The inner script copies trusted certificates only after masked, so trust must be called before
// start.
void AgentHarness::trust(const std::string& name, const std::string& pem) {
    write_file(dir_ / "trust" / (name + ".crt"), pem);
}

std::string AgentHarness::start(const std::string& config_toml) {
    return start_with([&] { return config_toml; });
}

// A new thread joins the agent's network namespace, because setns changes only the calling thread;
// the caller stays in its own namespace and the joined thread ends with fn. A failure to join is
// rethrown here.
void AgentHarness::run_in_agent_netns(const std::function<void()>& fn) const {
    std::string error;
    std::thread t([&] {
        int fd = ::open(("/proc/" + std::to_string(unshare_pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            error = "cannot join the agent's network namespace";
            if (fd >= 0) ::close(fd);
            return;
        }
        ::close(fd);
        fn();
    });
    t.join();
    if (!error.empty()) throw std::runtime_error(error);
}

// Empty on success, otherwise a reason, though some steps throw instead. The inner script waits on
// marker files in this order, so the steps below must keep it.
std::string AgentHarness::start_with(const std::function<std::string()>& make_config,
                                     const std::function<void()>& before_agent) {
    const std::string srv = server_->name();
    must(test::run_process({kIp, "-n", srv, "link", "add", "kvs0", "type", "veth", "peer", "name", "kva0"}),
         "veth");
    must(test::run_process({kIp, "-n", srv, "addr", "add", "10.99.0.2/24", "dev", "kvs0"}), "server address");
    must(test::run_process({kIp, "-n", srv, "addr", "add", "10.99.0.3/24", "dev", "kvs0"}), "second server address");
    servers_pid_ = spawn({kIp, "netns", "exec", srv, "/usr/bin/python3", (dir_ / "servers.py").string(),
                          dir_.string()},
                         dir_ / "servers.log");

    // unshare makes the network, mount and PID namespaces and forks bash as the namespace's init;
    // its own network namespace changes as well, which the poll below detects.
    unshare_pid_ = spawn({"/usr/bin/unshare", "-n", "-m", "-p", "--fork", "--kill-child", "--mount-proc", "/bin/bash",
                          (dir_ / "inner.sh").string(), dir_.string(), KORVANE_AGENT_BIN,
                          (dir_ / "config.toml").string()},
                         dir_ / "inner.log");
    const std::string own_net = fs::read_symlink("/proc/self/ns/net").string();
    const std::string ns_path = "/proc/" + std::to_string(unshare_pid_) + "/ns/net";
    // Until unshare has switched namespaces, moving the veth end by its pid would leave it in the
    // host namespace.
    if (!poll_until(
            [&] {
                std::error_code ec;
                auto l = fs::read_symlink(ns_path, ec);
                return !ec && l.string() != own_net;
            },
            5s))
        return "unshare did not create the namespaces: " + read_file(dir_ / "inner.log");

    const std::string p = std::to_string(unshare_pid_);
    must(test::run_process({kIp, "-n", srv, "link", "set", "kva0", "netns", p}), "move veth end");
    must(test::run_process({kIp, "-n", srv, "link", "set", "kvs0", "up"}), "server link up");
    for (std::vector<std::string> cmd : {std::vector<std::string>{kIp, "link", "set", "lo", "up"},
                                         std::vector<std::string>{kIp, "addr", "add", "10.99.0.1/24", "dev", "kva0"},
                                         std::vector<std::string>{kIp, "link", "set", "kva0", "up"},
                                         std::vector<std::string>{kIp, "route", "add", "default", "via", kServerAddr}})
        must(in_agent_ns(cmd), "agent namespace network");
    if (!poll_until([&] { return fs::exists(dir_ / "servers.ready"); }, 10s))
        throw std::runtime_error("test servers did not start: " + read_file(dir_ / "servers.log"));
    // Written before go, so the file exists when the agent is started.
    write_file(dir_ / "config.toml", make_config());

    // hold must exist before go: inner.sh tests for it once, after ready, and without it runs the
    // agent straight away.
    if (before_agent) std::ofstream(dir_ / "hold").flush();
    std::ofstream(dir_ / "go").flush();
    // Generous bounds: on a loaded machine update-ca-certificates alone takes seconds.
    bool mounted = poll_until([&] { return fs::exists(dir_ / "mounted") || exited(unshare_pid_); }, 120s);
    // A false mounted means either a timeout or an exited unshare; an exit has already been
    // reaped, so its pid is cleared.
    if (!fs::exists(dir_ / "mounted")) {
        if (!mounted) return "agent namespace set-up timed out";
        unshare_pid_ = -1;
        return "agent namespace set-up failed (overlay): " + read_file(dir_ / "inner.log");
    }
    // The overlays are in place: hide the hooks below them, so that neither
    // the set-up's update-ca-certificates nor the agent's reach outside.
    std::string mask_error;
    // A short-lived thread joins the mount namespace: setns into a mount namespace needs the
    // thread to stop sharing filesystem attributes, so unshare(CLONE_FS) comes first, and the rest
    // of the harness keeps the host's mounts.
    std::thread([&] {
        int fd = ::open(("/proc/" + p + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::unshare(CLONE_FS) != 0 || ::setns(fd, CLONE_NEWNS) != 0)
            mask_error = std::string("cannot join the agent's mount namespace: ") + errno_text(errno);
        else
            mask_error = test::mask_trust_store_hooks();
        if (fd >= 0) ::close(fd);
    }).join();
    if (!mask_error.empty()) throw std::runtime_error(mask_error);
    // masked lets inner.sh write resolv.conf, copy the trusted certificates, run
    // update-ca-certificates and create ready.
    std::ofstream(dir_ / "masked").flush();
    bool ready = poll_until([&] { return fs::exists(dir_ / "ready") || exited(unshare_pid_); }, 120s);
    if (!fs::exists(dir_ / "ready")) {
        if (!ready) return "agent namespace set-up timed out";
        unshare_pid_ = -1;
        return "agent namespace set-up failed (overlay or trust store): " + read_file(dir_ / "inner.log") +
               read_file(dir_ / "update-ca.log");
    }
    // before_agent runs while inner.sh waits for release, with the trust store set up and the
    // agent not yet started.
    if (before_agent) {
        before_agent();
        std::ofstream(dir_ / "release").flush();
    }
    started_ = true;
    return {};
}

// Needs the running agent's exit status first; restart makes inner.sh rename the logs to
// agent.<run>.log and .err, remove agent.rc and restart, and start the agent again. Exit status 0
// still counts, since wait_for_exit returns an optional.
bool AgentHarness::restart_agent(std::chrono::milliseconds timeout) {
    if (!wait_for_exit(timeout)) return false;
    std::ofstream(dir_ / "restart").flush();
    return poll_until([&] { return !fs::exists(dir_ / "restart") && agent_alive(); }, timeout);
}

bool AgentHarness::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
    return poll_until([&] { return agent_log().find(text) != std::string::npos; }, timeout);
}

std::string AgentHarness::agent_log() const { return read_file(dir_ / "agent.log"); }
std::string AgentHarness::agent_stderr() const { return read_file(dir_ / "agent.err"); }

// Walks from unshare to its first child, bash as the namespace's init, then to that shell's first
// child; the comm prefix test rejects the sleep the shell runs between agent runs. The pid is the
// one the harness sees.
std::optional<pid_t> AgentHarness::agent_pid() const {
    if (unshare_pid_ <= 0) return std::nullopt;
    auto init = first_child(unshare_pid_);
    if (!init) return std::nullopt;
    auto agent = first_child(*init);
    if (!agent) return std::nullopt;
    std::string comm = read_file("/proc/" + std::to_string(*agent) + "/comm");
    if (comm.rfind("korvane-agent", 0) != 0) return std::nullopt;
    return agent;
}

bool AgentHarness::agent_alive() const { return agent_pid().has_value(); }

void AgentHarness::signal_agent(int sig) const {
    if (auto pid = agent_pid()) ::kill(*pid, sig);
}

// The shell's echo can create agent.rc before writing it, so its content gets up to 2 s more;
// nullopt when the file does not appear within timeout.
std::optional<int> AgentHarness::wait_for_exit(std::chrono::milliseconds timeout) const {
    if (!poll_until([&] { return fs::exists(dir_ / "agent.rc"); }, timeout)) return std::nullopt;
    poll_until([&] { return !read_file(dir_ / "agent.rc").empty(); }, 2s);
    return std::atoi(read_file(dir_ / "agent.rc").c_str());
}

// Joins the agent's network and mount namespaces but not its PID namespace.
test::ProcessResult AgentHarness::in_agent_ns(const std::vector<std::string>& argv) const {
    std::vector<std::string> full{"/usr/bin/nsenter", "-t", std::to_string(unshare_pid_), "-n", "-m", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return test::run_process(full);
}

// Targets the namespace's init because unshare -p puts only its children in the new PID namespace;
// falls back to unshare's pid when no child is found.
test::ProcessResult AgentHarness::in_agent_pid_ns(const std::vector<std::string>& argv) const {
    auto init = first_child(unshare_pid_);
    std::vector<std::string> full{"/usr/bin/nsenter", "-t", std::to_string(init.value_or(unshare_pid_)), "-n", "-m",
                                  "-p", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return test::run_process(full);
}

}  // namespace korvane::e2e

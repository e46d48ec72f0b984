/*
 * Puts the run's CA certificate into the host trust store and takes it out again, with every
 * external tool run through the injected CommandRunner. Installation first writes a PEM copy and
 * hands it to `trust anchor --store`. If that fails, it writes the same PEM to each configured
 * anchor file in turn and runs that location's update command, stopping at the first success.
 * Removal follows the same order and also clears links the update tools left behind. Leftover
 * cleanup deletes only files that is_agent_ca_file recognises by the agent CA's subject.
 */
#include "backend/rejection_server/trust_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace korvane::rejection_server {

namespace {

auto logger() { return log::get("backend::rejection_server"); }

// A command counts as succeeded only when the runner returned a result and that result reports
// success; a command the runner could not start counts as failure.
bool run_ok(const CommandRunner& run, const std::vector<std::string>& argv) {
    auto r = run(argv);
    return r && r->success();
}

// Every unlink error is ignored, so a file already gone or not removable changes nothing for the
// caller.
void remove_quietly(const std::filesystem::path& p) {
    ::unlink(p.c_str());
}

Unexpected<Error> os_failure(int e) { return fail(os_error_text(e)); }

// A fresh host has no folder for the CA copy: make it, root's and 0755
// whatever the umask. Only the last component; a missing parent stays an error.
Result<void> ensure_directory(const std::filesystem::path& dir) {
    // An existing directory is accepted as it is and not re-chmodded; mkdir's mode is masked by
    // the umask, hence the fchmod afterwards.
    if (::mkdir(dir.c_str(), 0755) != 0) return errno == EEXIST ? Result<void>{} : os_failure(errno);
    // O_NOFOLLOW makes the open fail when the name is a symlink, so the chmod applies to a real
    // directory only.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return os_failure(errno);
    int rc = ::fchmod(fd, 0755);
    // errno is saved before close, which may overwrite it.
    int e = errno;
    ::close(fd);
    if (rc != 0) return os_failure(e);
    return {};
}

// Returns the bytes of the first entry with this NID as stored, with no character-set conversion,
// or an empty string when there is none.
std::string name_entry(X509_NAME* name, int nid) {
    const int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i < 0) return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    if (!data) return {};
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<std::size_t>(ASN1_STRING_length(data)));
}

// The links update-ca-certificates made for the agent's anchor files: a
// plain run can leave them dangling once the anchors are gone. Only links
// that point at one of the agent's own anchor paths are removed; the hash
// links left dangling by that are dropped by a rehash.
void remove_anchor_links(const TrustStorePaths& paths, const CommandRunner& run) {
    bool removed = false;
    for (const auto& loc : paths.locations) {
        // The link name is the anchor's stem plus .pem, e.g. anchor x.crt is linked as
        // certs_dir/x.pem.
        const auto link = paths.certs_dir / (loc.file.stem().string() + ".pem");
        std::error_code ec;
        if (!std::filesystem::is_symlink(link, ec)) continue;
        // Only a link whose target equals the anchor path exactly is considered; a read error
        // skips it too.
        if (std::filesystem::read_symlink(link, ec) != loc.file || ec) continue;
        // A link whose anchor still exists is valid and is kept.
        if (std::filesystem::exists(loc.file, ec)) continue;
        remove_quietly(link);
        removed = true;
    }
    // The rehash result is ignored; it only tidies the hash links.
    if (removed) (void)run_ok(run, {"openssl", "rehash", paths.certs_dir.string()});
}

}  // namespace

// Reads at most 64 KiB and parses only the first PEM certificate; a missing, unreadable or non-PEM
// file yields false.
bool is_agent_ca_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string text;
    text.resize(64 * 1024);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Shrinks to the bytes actually read, so a short file is parsed without trailing zeros.
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  &BIO_free);
    if (!bio) return false;
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        ERR_clear_error();  // not ours: no error to report later
        return false;
    }
    X509_NAME* subject = X509_get_subject_name(cert.get());
    return name_entry(subject, NID_commonName) == kCaCommonName &&
           name_entry(subject, NID_organizationName) == kCaOrganization;
}

// Order matters: `trust anchor --remove` is given the PEM copy's path, so the copy is deleted only
// at the end.
bool remove_leftover_ca(const TrustStorePaths& paths, const CommandRunner& run) {
    bool found = false;
    // The `trust` store is reached through the PEM copy it was given.
    if (is_agent_ca_file(paths.ca_pem)) {
        found = true;
        (void)run_ok(run, {"trust", "anchor", "--remove", paths.ca_pem.string()});
    }
    bool anchors = false;
    for (const auto& loc : paths.locations) {
        // Each anchor name is checked on its own, so a foreign file at one of those names stays.
        if (!is_agent_ca_file(loc.file)) continue;
        remove_quietly(loc.file);
        anchors = true;
    }
    if (anchors) {
        // The removal update commands run once for all deleted anchors, with their results
        // ignored, before the dangling links are cleared.
        for (const auto& cmd : paths.removal_updates) (void)run(cmd);
        remove_anchor_links(paths, run);
        found = true;
    }
    // Checked again so that the copy is deleted only if it still holds the agent CA.
    if (is_agent_ca_file(paths.ca_pem)) remove_quietly(paths.ca_pem);
    if (found) logger()->info("Removed Korvane CA left by an earlier run");
    return found;
}

Result<void> write_file_atomic(const std::filesystem::path& path, const std::string& contents) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    // All later steps resolve names through this directory descriptor, so the temporary file and
    // the final name sit in the same directory.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return os_failure(errno);
    const UniqueFd dguard(dfd);

    std::random_device rd;
    std::string tmp_name;
    int fd = -1;
    // Up to 16 random suffixes are tried. Only EEXIST retries; any other error stops at once.
    // O_EXCL with O_NOFOLLOW refuses an existing file or link at the temporary name.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%08x%08x", rd(), rd());
        // E.g. for ca.pem the temporary file is .ca.pem.tmp- followed by 16 hex digits.
        tmp_name = "." + path.filename().string() + ".tmp-" + suffix;
        fd = ::openat(dfd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    // errno still holds the error of the last openat.
    if (fd < 0) return os_failure(errno);

    // On any failure the temporary file is closed and deleted and the final name is left
    // untouched.
    auto abandon = [&](int e) {
        ::close(fd);
        ::unlinkat(dfd, tmp_name.c_str(), 0);
        return os_failure(e);
    };
    // Explicit mode: the process umask must not decide who can read the CA.
    if (::fchmod(fd, 0644) != 0) return abandon(errno);
    std::size_t off = 0;
    while (off < contents.size()) {
        // write may take fewer bytes than asked, hence the loop; EINTR retries at the same offset.
        ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        off += static_cast<std::size_t>(n);
    }
    // fsync puts the contents on disk before the rename makes them visible under the final name.
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        int e = errno;
        ::unlinkat(dfd, tmp_name.c_str(), 0);
        return os_failure(e);
    }
    std::string final_name = path.filename().string();
    // renameat replaces whatever holds the final name, a symlink included, without following it.
    if (::renameat(dfd, tmp_name.c_str(), dfd, final_name.c_str()) != 0) {
        int e = errno;
        ::unlinkat(dfd, tmp_name.c_str(), 0);
        return os_failure(e);
    }
    return {};
}

bool install_ca_certificate(const LocalCa& ca, const TrustStorePaths& paths, const CommandRunner& run) {
    const std::string pem = ca.pem();

    // Only the last directory component is created, so a missing parent fails here and falls
    // through to the anchor locations.
    auto w = ensure_directory(paths.ca_pem.parent_path());
    if (w) w = write_file_atomic(paths.ca_pem, pem);
    if (!w) {
        logger()->warn("Failed to write CA PEM to {}: {}", paths.ca_pem.string(), w.error().to_string());
    } else if (run_ok(run, {"trust", "anchor", "--store", paths.ca_pem.string()})) {
        // `trust` is only handed a file this run wrote: whatever else sits
        // at that path is not ours to anchor.
        logger()->info("Installed Korvane CA via trust anchor");
        return true;
    }

    for (const auto& loc : paths.locations) {
        // A location whose write fails is skipped; one whose update command fails loses its file
        // again, so only the location that succeeded keeps one.
        if (!write_file_atomic(loc.file, pem)) continue;
        if (run_ok(run, loc.update_command)) {
            logger()->info("Installed Korvane CA to {}", loc.file.string());
            return true;
        }
        remove_quietly(loc.file);
    }
    logger()->warn("Could not install CA to any system trust store location");
    return false;
}

void uninstall_ca_certificate(const TrustStorePaths& paths, const CommandRunner& run) {
    // Anchor files are deleted only when the `trust` removal fails, and then without checking what
    // they hold.
    if (run_ok(run, {"trust", "anchor", "--remove", paths.ca_pem.string()})) {
        logger()->info("Removed Korvane CA via trust anchor");
    } else {
        bool any = false;
        for (const auto& loc : paths.locations) {
            struct stat st{};
            // stat only tests existence; the file is removed whatever it contains.
            if (::stat(loc.file.c_str(), &st) == 0) {
                remove_quietly(loc.file);
                any = true;
            }
        }
        if (any) {
            for (const auto& cmd : paths.removal_updates) (void)run(cmd);
            remove_anchor_links(paths, run);
            logger()->info("Removed Korvane CA from trust store");
        }
    }
    // The PEM copy is deleted in every case, after `trust` has been given its path.
    remove_quietly(paths.ca_pem);
}

}  // namespace korvane::rejection_server

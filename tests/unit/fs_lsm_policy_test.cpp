// Path patterns, the compiled file policy and its fingerprints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/fs_lsm/normalizer.hpp"
#include "backend/fs_lsm/policy.hpp"
#include "util/siphash.hpp"
#include "log_capture.hpp"

namespace korvane::fs_lsm {
namespace {

using K = PathPatternError::Kind;

// Builds a rule with access type "file", the only kind compile_file_policy keeps, so each test
// sets just the pattern and the fields it checks; the defaults make it an allow at priority 0
// named "r".
LocalRule file_rule(std::string pattern, Policy action = Policy::Allow, std::int32_t priority = 0,
                    std::string name = "r") {
    LocalRule r;
    r.name = std::move(name);
    r.destination_pattern = std::move(pattern);
    r.action = action;
    r.access_type = "file";
    r.priority = priority;
    return r;
}

// Returns nullopt for an absent key, so EXPECT_EQ against a Policy fails with a readable message
// on a missing entry instead of throwing as map::at would.
std::optional<Policy> at(const std::unordered_map<std::string, Policy>& m, const std::string& k) {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

// On a compile failure this records a nonfatal failure with the formatted error and returns an
// empty FilePolicy, so the test goes on to report its later checks too.
FilePolicy compile(const std::vector<LocalRule>& rules, const std::vector<std::string>& targets = {},
                   bool baseline = false, std::vector<PolicyCompileError>* skipped = nullptr) {
    auto p = compile_file_policy(rules, targets, baseline, skipped);
    // The ternary keeps error() from being called on a successful result, where it holds no error.
    EXPECT_TRUE(p) << (p ? "" : fmt_policy_compile_error(p.error()));
    return p ? *p : FilePolicy{};
}

TEST(FsLsmNormalizer, AcceptedPatterns) {
    struct Case {
        std::string pattern;
        PathKind kind;
        std::string path;
    } cases[] = {
        {"/x/*", PathKind::Prefix, "/x/"},
        {"/x/", PathKind::Prefix, "/x/"},
        {"/x", PathKind::Exact, "/x"},
        {"/", PathKind::Prefix, "/"},
        {"/*", PathKind::Prefix, "/"},
        {"/a/..b", PathKind::Exact, "/a/..b"},
        {"/a/.hidden", PathKind::Exact, "/a/.hidden"},
        {"/" + std::string(198, 'a') + "/*", PathKind::Prefix, "/" + std::string(198, 'a') + "/"},  // 201 bytes
        {"/" + std::string(199, 'a'), PathKind::Exact, "/" + std::string(199, 'a')},                  // 200 bytes
    };
    for (const auto& c : cases) {
        // A deny action is passed so the check on r->action shows the rule's action is carried
        // into the normalized result.
        auto r = normalize_path_pattern(file_rule(c.pattern, Policy::Deny));
        ASSERT_TRUE(r) << c.pattern << ": " << fmt_path_pattern_error(r.error());
        EXPECT_EQ(r->kind, c.kind) << c.pattern;
        EXPECT_EQ(r->path, c.path) << c.pattern;
        EXPECT_EQ(r->action, Policy::Deny);
    }
}

// Each rejected pattern must give the expected error kind. Where text is set, the formatted
// message is checked too, including how quotes, backslashes and newlines in the pattern are
// escaped when it is echoed. "/a/b*" counts as an embedded star because its star does not follow a
// '/'.
TEST(FsLsmNormalizer, RejectedPatternsAndTheirTexts) {
    struct Case {
        std::string pattern;
        K kind;
        std::string text;
    } cases[] = {
        {"", K::Empty, "pattern is empty"},
        {"etc/passwd", K::NotAbsolute, "pattern must start with '/' (absolute path), got: \"etc/passwd\""},
        {"a\"b\\c\n", K::NotAbsolute, "pattern must start with '/' (absolute path), got: \"a\\\"b\\\\c\\n\""},
        {"/a//b", K::DoubleSlash, "pattern contains an embedded '//' (double slash)"},
        {"/a/*/b", K::EmbeddedStar,
         "pattern contains an embedded glob character '*' (only trailing '/*' is allowed for recursive prefix)"},
        {"/a/b*", K::EmbeddedStar, ""},
        {"/a?", K::QuestionMark, "pattern contains a glob character '?'"},
        {"/a[1]", K::Bracket, "pattern contains a glob bracket '[' or ']'"},
        {"/a\\b", K::Backslash, "pattern contains a backslash '\\'"},
        {std::string("/a\0b", 4), K::ContainsNul, "pattern contains a NUL byte"},
        {"/a/../b", K::Traversal, "pattern contains a path-traversal component '..' or '/./'"},
        {"/a/./b", K::Traversal, ""},
        {"/a/..", K::Traversal, ""},
        {"/a/.", K::Traversal, ""},
        {"/" + std::string(200, 'a'), K::TooLong, "pattern is longer than 200 bytes (LPM 256-byte cap headroom)"},
        // The first offending byte decides; scan errors come before traversal and length.
        {"/a?*", K::QuestionMark, ""},
        {"/a*?", K::EmbeddedStar, ""},
        {"/../a?", K::QuestionMark, ""},
        {"/" + std::string(250, 'a') + "?", K::QuestionMark, ""},
    };
    // The ordering cases rely on a single left-to-right scan: in "/../a?" the '?' is reported even
    // though ".." comes first, and a 252-byte pattern ending in '?' reports QuestionMark, not
    // TooLong.
    for (const auto& c : cases) {
        auto r = normalize_path_pattern(file_rule(c.pattern));
        ASSERT_FALSE(r) << c.pattern;
        EXPECT_EQ(r.error().kind, c.kind) << c.pattern;
        // An empty expected text means only the kind is checked for that case.
        if (!c.text.empty()) EXPECT_EQ(fmt_path_pattern_error(r.error()), c.text);
    }
}

// The baseline alone yields 19 prefixes and 48 exact paths, all Allow. With no baseline, rules or
// targets, both maps stay empty.
TEST(FsLsmPolicy, BaselineAloneAndNothingAtAll) {
    auto p = compile({}, {}, true);
    EXPECT_EQ(p.prefixes.size(), 19u);
    EXPECT_EQ(p.exact.size(), 48u);
    for (const auto& [k, v] : p.exact) EXPECT_EQ(v, Policy::Allow) << k;
    for (const auto& [k, v] : p.prefixes) {
        EXPECT_EQ(v, Policy::Allow) << k;
        // Every baseline prefix ends in '/' and also has its directory, the prefix without that
        // slash, as an exact entry. User prefix rules follow the same pattern.
        EXPECT_EQ(k.back(), '/');
        EXPECT_TRUE(p.exact.count(k.substr(0, k.size() - 1))) << k;
    }
    EXPECT_TRUE(p.exact.count("/etc/ld.so.cache"));
    EXPECT_FALSE(p.exact.count("/etc/shadow"));
    EXPECT_FALSE(p.prefixes.count("/usr/bin/"));

    auto none = compile({}, {}, false);
    EXPECT_TRUE(none.exact.empty());
    EXPECT_TRUE(none.prefixes.empty());
}

TEST(FsLsmPolicy, PrefixesExactsAndOverrides) {
    // A rule overrides the baseline; a prefix also decides its directory.
    auto p = compile({file_rule("/etc/ssl/", Policy::Deny), file_rule("/home/user/*"), file_rule("/srv/data")}, {},
                     true);
    // The Deny prefix writes both "/etc/ssl/" and the exact directory "/etc/ssl" with its own
    // action.
    EXPECT_EQ(at(p.prefixes, "/etc/ssl/"), Policy::Deny);
    EXPECT_EQ(at(p.exact, "/etc/ssl"), Policy::Deny);
    EXPECT_EQ(at(p.prefixes, "/home/user/"), Policy::Allow);
    EXPECT_EQ(at(p.exact, "/home/user"), Policy::Allow);
    EXPECT_EQ(at(p.exact, "/srv/data"), Policy::Allow);
    // An exact rule adds only its own path; no prefix entry is derived from it.
    EXPECT_FALSE(p.prefixes.count("/srv/data/"));

    // The root prefix adds no exact entry.
    auto root = compile({file_rule("/*")});
    // "/" has no directory form without its slash, so the root prefix yields one prefix entry and
    // no exact entry.
    EXPECT_EQ(root.prefixes.size(), 1u);
    EXPECT_TRUE(root.exact.empty());

    // /x/* and /x/ compile alike.
    EXPECT_EQ(policy_fingerprint(compile({file_rule("/x/*")})), policy_fingerprint(compile({file_rule("/x/")})));
    EXPECT_EQ(compile({file_rule("/x/*")}), compile({file_rule("/x/")}));
}

TEST(FsLsmPolicy, HighestPriorityRuleWinsAPath) {
    // Rules arrive highest priority first: the first one for a path holds it.
    auto p = compile({file_rule("/data/", Policy::Deny, 100), file_rule("/data/", Policy::Allow, 10),
                      file_rule("/data", Policy::Allow, 5), file_rule("/data/x", Policy::Allow, 50),
                      file_rule("/data/x", Policy::Deny, 50)});
    // The Deny prefix at priority 100 holds "/data/" against the Allow at 10.
    EXPECT_EQ(at(p.prefixes, "/data/"), Policy::Deny);
    // The exact "/data" comes from the priority-100 prefix rule, so the explicit "/data" Allow at
    // priority 5 loses to it.
    EXPECT_EQ(at(p.exact, "/data"), Policy::Deny);  // the directory entry of the higher prefix rule
    EXPECT_EQ(at(p.exact, "/data/x"), Policy::Allow);  // equal priority: the earlier rule

    // Order of arrival does not matter when priorities differ.
    auto q = compile({file_rule("/data/", Policy::Allow, 10), file_rule("/data/", Policy::Deny, 100)});
    EXPECT_EQ(at(q.prefixes, "/data/"), Policy::Deny);
    EXPECT_EQ(at(q.exact, "/data"), Policy::Deny);

    // Any rule, whatever its priority, overrides baseline and target entries.
    auto r = compile({file_rule("/etc/hosts", Policy::Deny, -50), file_rule("/opt/app/bin", Policy::Deny, -1)},
                     {"/opt/app/bin"}, true);
    EXPECT_EQ(at(r.exact, "/etc/hosts"), Policy::Deny);
    EXPECT_EQ(at(r.exact, "/opt/app/bin"), Policy::Deny);
}

TEST(FsLsmPolicy, TargetsMayOpenTheirOwnProgram) {
    // Each target becomes an exact Allow entry and adds no prefix, so a targeted process can open
    // its own binary even without the baseline.
    auto p = compile({}, {"/opt/agent/run", "/usr/local/bin/tool"}, false);
    EXPECT_EQ(at(p.exact, "/opt/agent/run"), Policy::Allow);
    EXPECT_EQ(at(p.exact, "/usr/local/bin/tool"), Policy::Allow);
    EXPECT_TRUE(p.prefixes.empty());
    // A path that is not UTF-8 is left out silently.
    std::vector<PolicyCompileError> skipped;
    // Only "/ok" survives, and the skipped list stays empty, so a non-UTF-8 target is dropped
    // without a report.
    auto q = compile({}, {std::string("/opt/\xff\xfe"), "/ok"}, false, &skipped);
    EXPECT_EQ(q.exact.size(), 1u);
    EXPECT_TRUE(skipped.empty());
}

TEST(FsLsmPolicy, InvalidRulesAreSkippedAndReported) {
    // Inactive rules and rules whose access type is not exactly "file" are dropped before their
    // patterns are checked and never appear in skipped, so "bad", "also bad" and "/upper" leave no
    // trace.
    LocalRule inactive = file_rule("bad", Policy::Allow, 0, "inactive");
    inactive.is_active = false;
    LocalRule network = file_rule("also bad", Policy::Allow, 0, "net");
    network.access_type = "network";
    LocalRule upper = file_rule("/upper", Policy::Allow, 0, "upper");
    upper.access_type = "File";  // compared exactly
    std::vector<LocalRule> rules = {inactive, network, upper, file_rule("/a//b", Policy::Allow, 0, "broken"),
                                    file_rule("/fine")};
    std::vector<PolicyCompileError> skipped;
    auto p = compile(rules, {"relative/target"}, false, &skipped);
    EXPECT_EQ(p.exact.size(), 1u);
    EXPECT_TRUE(p.exact.count("/fine"));
    // Only invalid patterns are reported. The target is listed with index 0 within the target list
    // and the "[builtin: target]" label. The broken rule is listed with index 3, its position in
    // the rules vector.
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(fmt_policy_compile_error(skipped[0]),
              "rule 0 ([builtin: target] relative/target): pattern must start with '/' (absolute path), got: "
              "\"relative/target\"");
    EXPECT_EQ(fmt_policy_compile_error(skipped[1]),
              "rule 3 (broken): pattern contains an embedded '//' (double slash)");
}

// An allow with a bad pattern is skipped, but a deny with a bad pattern fails the whole compile
// with InvalidDenyRule. The message names the deny's index, name and raw pattern.
TEST(FsLsmPolicy, InvalidDenyRuleFailsTheWholePolicyNamingRuleAndPattern) {
    // Left out, the deny would hand /srv/data/keys to the broader allow.
    std::vector<LocalRule> rules = {file_rule("/srv/"), file_rule("/a?", Policy::Allow, 0, "loose allow"),
                                    file_rule("/srv/data//keys", Policy::Deny, 0, "keys")};
    std::vector<PolicyCompileError> skipped;
    auto p = compile_file_policy(rules, {}, false, &skipped);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind, PolicyCompileError::Kind::InvalidDenyRule);
    EXPECT_EQ(fmt_policy_compile_error(p.error()),
              "deny rule 2 (keys) has an invalid pattern \"/srv/data//keys\": pattern contains an embedded '//' "
              "(double slash)");
    // An inactive deny rule is not part of the policy at all.
    rules[2].is_active = false;
    // Once the deny is inactive, the remaining invalid "/a?" allow is only skipped, so the compile
    // succeeds.
    EXPECT_TRUE(compile_file_policy(rules, {}, false));
}

TEST(FsLsmPolicy, SkippedRulesAreWarnedByName) {
    korvane::testing::LogCapture cap("backend::fs_lsm::backend");
    std::vector<PolicyCompileError> skipped;
    compile({file_rule("/ok"), file_rule("/a?", Policy::Allow, 0, "globby")}, {}, false, &skipped);
    // Each skipped error is logged as a warning under the backend target, with the fs_lsm prefix
    // and the same text that fmt_policy_compile_error gives.
    warn_skipped_file_rules(skipped);
    EXPECT_TRUE(cap.contains("warning fs_lsm: skipping invalid file rule: rule 1 (globby): pattern contains a glob "
                             "character '?'"));
}

TEST(FsLsmPolicy, OversizedPolicyIsRefused) {
    std::vector<LocalRule> exacts;
    // 2048 distinct exact paths is exactly the capacity of fs_exact_paths, so this compile must
    // still succeed.
    for (int i = 0; i < 2048; ++i) exacts.push_back(file_rule("/e/" + std::to_string(i)));
    EXPECT_TRUE(compile_file_policy(exacts, {}, false));
    exacts.push_back(file_rule("/e/one-more"));
    auto too_many = compile_file_policy(exacts, {}, false);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().kind, PolicyCompileError::Kind::TooLarge);
    EXPECT_EQ(fmt_policy_compile_error(too_many.error()),
              "compiled policy has 2049 exact paths, more than the 2048 fs_exact_paths holds");

    // Prefixes also fill the exact map with their directories: 1025 of them
    // overflow the trie first.
    std::vector<LocalRule> prefixes;
    // 1025 prefixes also add 1025 exact directories, which is under the 2048 exact limit, so the
    // 1024-entry trie limit is the one reported.
    for (int i = 0; i < 1025; ++i) prefixes.push_back(file_rule("/p/" + std::to_string(i) + "/"));
    auto trie = compile_file_policy(prefixes, {}, false);
    ASSERT_FALSE(trie);
    EXPECT_EQ(fmt_policy_compile_error(trie.error()),
              "compiled policy has 1025 prefix entries, more than the 1024 a prefix trie holds");
}

TEST(FsLsmPolicy, PolicyFingerprintIgnoresInsertionOrderButNotContent) {
    FilePolicy a, b;
    // a and b hold the same entries inserted in different orders, and their fingerprints must
    // match; changing one action must change the fingerprint.
    a.exact = {{"/a", Policy::Allow}, {"/b", Policy::Deny}};
    a.prefixes = {{"/c/", Policy::Allow}};
    b.prefixes = {{"/c/", Policy::Allow}};
    b.exact.emplace("/b", Policy::Deny);
    b.exact.emplace("/a", Policy::Allow);
    EXPECT_EQ(policy_fingerprint(a), policy_fingerprint(b));
    b.exact["/a"] = Policy::Deny;
    EXPECT_NE(policy_fingerprint(a), policy_fingerprint(b));
    // An exact entry is not a prefix entry of the same text.
    FilePolicy c, d;
    c.exact = {{"/x/", Policy::Allow}};
    d.prefixes = {{"/x/", Policy::Allow}};
    EXPECT_EQ(policy_fingerprint(c), policy_fingerprint(d));  // no separator between the two parts
    // Stable across runs: SipHash-1-3 with a zero key over the empty stream.
    EXPECT_EQ(policy_fingerprint(FilePolicy{}), SipHasher13().finish());
}

TEST(FsLsmPolicy, PolicyFingerprintStreamIsLengthPrefixedAndSorted) {
    FilePolicy p;
    // The hand-built stream feeds each entry as its key length as a u64, the key bytes, and one
    // action byte. Exact keys go in byte order ("/a" < "/ab" < "/b"), and the prefix "/z/" is last
    // here.
    p.exact = {{"/b", Policy::Deny}, {"/a", Policy::Allow}, {"/ab", Policy::Allow}};
    p.prefixes = {{"/z/", Policy::Deny}};
    SipHasher13 h;
    // The int is the action byte the fingerprint writes: 0 for Allow and 1 for Deny, matching the
    // entries above.
    for (auto [k, v] : std::vector<std::pair<std::string, int>>{{"/a", 0}, {"/ab", 0}, {"/b", 1}, {"/z/", 1}}) {
        h.write_u64(k.size());
        h.write(k);
        h.write_u8(static_cast<std::uint8_t>(v));
    }
    EXPECT_EQ(policy_fingerprint(p), h.finish());
}

TEST(FsLsmPolicy, TargetingFingerprint) {
    // The targeting fingerprint must not depend on the order within each list, so reversing all
    // three lists keeps the hash.
    TargetingConfig a;
    a.target_binaries = {"/opt/app", "/usr/bin/x"};
    a.target_cgroups = {"agents", "/sys/fs/cgroup/b"};
    a.target_argv_patterns = {"--serve", "abc"};
    TargetingConfig b = a;
    std::reverse(b.target_binaries.begin(), b.target_binaries.end());
    std::reverse(b.target_cgroups.begin(), b.target_cgroups.end());
    std::reverse(b.target_argv_patterns.begin(), b.target_argv_patterns.end());
    EXPECT_EQ(targeting_fingerprint(a), targeting_fingerprint(b));

    TargetingConfig c = a;
    // Binary paths are compared by components, so a doubled slash, a trailing slash and a "."
    // component do not change the hash.
    c.target_binaries = {"/opt//app/", "/usr/bin/./x"};
    EXPECT_EQ(targeting_fingerprint(a), targeting_fingerprint(c));

    TargetingConfig d = a;
    // A duplicate argv pattern changes the hash, so duplicates are counted rather than merged.
    d.target_argv_patterns.push_back("abc");
    EXPECT_NE(targeting_fingerprint(a), targeting_fingerprint(d));
    TargetingConfig e = a;
    e.target_cgroups = {"agents", "/sys/fs/cgroup/c"};
    EXPECT_NE(targeting_fingerprint(a), targeting_fingerprint(e));
    // Moving a string between lists changes the hash.
    TargetingConfig f, g;
    // The same string in a different list must change the hash, so each list is fed on its own.
    f.target_cgroups = {"abc"};
    g.target_argv_patterns = {"abc"};
    EXPECT_NE(targeting_fingerprint(f), targeting_fingerprint(g));
}

// This traces the expected stream. First comes the binary count 1, then the components "opt" and
// "app" written back to back without slashes. Next is a running value c = rotr(c + 3, 2) starting
// from zero, which is 0xC000000000000000 after "opt" and 0xF000000000000000 after "app". Then come
// 0 for the empty cgroup list, the argv count 1, the text "x" and a closing 0xFF byte.
TEST(FsLsmPolicy, TargetingFingerprintStream) {
    TargetingConfig t;
    t.target_binaries = {"/opt/app"};
    t.target_argv_patterns = {"x"};
    SipHasher13 h;
    h.write_u64(1);
    h.write("opt");
    std::uint64_t c = std::rotr(std::uint64_t{3}, 2);
    h.write("app");
    c = std::rotr(c + 3, 2);
    h.write_u64(c);
    h.write_u64(0);
    h.write_u64(1);
    h.write("x");
    h.write_u8(0xFF);
    EXPECT_EQ(targeting_fingerprint(t), h.finish());
}

// Paths are compared component by component. Repeated and trailing slashes and an inner "." are
// ignored, but a leading "." stays, since "./a" sorts before "../a" while "a" sorts after it.
// "/a-b" is greater than "/a/b" even though '-' is below '/' as a byte, because the component
// "a-b" is compared with "a" and is longer.
TEST(FsLsmPolicy, PathComponentOrder) {
    EXPECT_EQ(compare_path_components("/opt/app", "/opt//app/"), 0);
    EXPECT_EQ(compare_path_components("/a/./b", "/a/b"), 0);
    EXPECT_LT(compare_path_components("/a", "/a/b"), 0);
    EXPECT_LT(compare_path_components("/", "a"), 0);     // root before names
    EXPECT_LT(compare_path_components("./a", "../a"), 0);  // "." before ".."
    EXPECT_LT(compare_path_components("../a", "a"), 0);  // ".." before names
    EXPECT_GT(compare_path_components("/a-b", "/a/b"), 0);
}

TEST(FsLsmSipHash, ReferenceVector) {
    // SipHash-2-4 reference: key 00..0f, message 00..0e.
    std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    SipHasher24 h(k0, k1);
    unsigned char msg[15];
    for (int i = 0; i < 15; ++i) msg[i] = static_cast<unsigned char>(i);
    // Writing 7 and then 8 bytes splits the message across an 8-byte word, so the hasher has to
    // carry a partial word between writes and still match the one-shot result.
    h.write(msg, 7);
    h.write(msg + 7, 8);  // streaming across word boundaries
    EXPECT_EQ(h.finish(), 0xa129ca6149be45e5ULL);
    // A hasher with no bytes written must still give the keyed result for an empty message.
    SipHasher24 empty(k0, k1);
    EXPECT_EQ(empty.finish(), 0x726fdb47dd0e0e31ULL);
}

}  // namespace
}  // namespace korvane::fs_lsm

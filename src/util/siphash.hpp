#pragma once
// Streaming SipHash-c-d with a 128-bit key; fingerprints use SipHash-1-3 with
// a zero key, so equal inputs hash alike across runs and builds.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane {

template <int C, int D>
class SipHasher {
public:
    explicit SipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
        v0_ = k0 ^ 0x736f6d6570736575ULL;
        v1_ = k1 ^ 0x646f72616e646f6dULL;
        v2_ = k0 ^ 0x6c7967656e657261ULL;
        v3_ = k1 ^ 0x7465646279746573ULL;
    }

    void write(const void* data, std::size_t n) {
        auto* p = static_cast<const unsigned char*>(data);
        total_ += n;
        for (std::size_t i = 0; i < n; ++i) {
            tail_ |= std::uint64_t(p[i]) << (8 * ntail_);
            if (++ntail_ == 8) {
                compress(tail_);
                tail_ = 0;
                ntail_ = 0;
            }
        }
    }
    void write(std::string_view s) { write(s.data(), s.size()); }
    void write_u8(std::uint8_t v) { write(&v, 1); }
    // A whole word at a word boundary goes straight in; it is the same word
    // the byte path would assemble, so the hash does not change.
    void write_u64(std::uint64_t v) {
        if (ntail_ == 0) {
            total_ += 8;
            compress(v);
            return;
        }
        unsigned char b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
        write(b, 8);
    }

    std::uint64_t finish() const {
        SipHasher s = *this;
        std::uint64_t b = (std::uint64_t(s.total_ & 0xff) << 56) | s.tail_;
        s.compress(b);
        s.v2_ ^= 0xff;
        for (int i = 0; i < D; ++i) s.round();
        return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    void round() {
        v0_ += v1_; v1_ = rotl(v1_, 13); v1_ ^= v0_; v0_ = rotl(v0_, 32);
        v2_ += v3_; v3_ = rotl(v3_, 16); v3_ ^= v2_;
        v0_ += v3_; v3_ = rotl(v3_, 21); v3_ ^= v0_;
        v2_ += v1_; v1_ = rotl(v1_, 17); v1_ ^= v2_; v2_ = rotl(v2_, 32);
    }
    void compress(std::uint64_t m) {
        v3_ ^= m;
        for (int i = 0; i < C; ++i) round();
        v0_ ^= m;
    }

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;
    int ntail_ = 0;
    std::uint64_t total_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

}  // namespace korvane

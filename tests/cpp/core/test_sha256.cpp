/*
 * Checks sha256_hex against known digests. The inputs are the empty input (given as a null pointer
 * with zero length), standard short and multi-block messages, a million 'a's, runs of 'a' around
 * the one- and two-block padding boundaries, and every byte value. The results are compared as
 * lowercase hexadecimal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lintara/bundle.hpp"

namespace {

using lintara::detail::sha256_hex;

// Passes a string's bytes and length unchanged.
std::string digest(const std::string& text) { return sha256_hex(text.data(), text.size()); }

TEST(Sha256, StandardVectors) {
    // A null pointer with a zero length is accepted as the empty input.
    EXPECT_EQ(sha256_hex(nullptr, 0),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(digest("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
                     "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
              "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
    EXPECT_EQ(digest(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Lengths around the block and padding boundaries: the length field fits in
// the last block up to 55 bytes of tail and needs one more block from 56 on.
TEST(Sha256, PaddingBoundaries) {
    // 119 and 120 repeat the 55/56 split one block later (64 + 55 and 64 + 56). 64 and 128 end
    // exactly on a block boundary.
    const struct {
        std::size_t length;
        const char* hex;
    } cases[] = {
        {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {120, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
        {127, "c57e9278af78fa3cab38667bef4ce29d783787a2f731d4e12200270f0c32320a"},
        {128, "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(digest(std::string(c.length, 'a')), c.hex);
    }
}

TEST(Sha256, HashesEveryByteValue) {
    // Five rounds of 0 to 255 make 1280 bytes, exactly 20 blocks, so the padding needs a block of
    // its own. Bytes above 127 are also included.
    std::vector<unsigned char> bytes;
    for (int round = 0; round < 5; ++round) {
        for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<unsigned char>(value));
    }
    EXPECT_EQ(sha256_hex(bytes.data(), bytes.size()),
              "d414b085826eb06778483ba35564dc849e643359f69ed9747878ba6e54985bed");
}

}  // namespace

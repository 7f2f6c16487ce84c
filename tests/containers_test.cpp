// The card and single-save files of every kind, over bytes in memory: each
// written and read back, the odd files real collections hold, and every
// signature checked by a computation of the test's own (libcrypto's
// one-shot HMAC and its ciphers, and a key worked out by hand).
#include "card_image.h"
#include "card_view.h"
#include "containers.h"
#include "signatures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef KORVANE_TEST_LIBCRYPTO
#include <openssl/evp.h>
#include <openssl/hmac.h>
#endif

#include <cstring>
#include <string>
#include <vector>

using ::testing::HasSubstr;

namespace {

using bytes = std::vector<uint8_t>;
using container::kind;
using container::save_kind;
using container::signature;

#ifdef KORVANE_TEST_LIBCRYPTO
// The HMAC key of a file whose seed is all zero, worked out by hand from the
// consoles' AES key and IV.
constexpr uint8_t ZERO_SEED_KEY[20] = {0x71, 0xB6, 0x11, 0x41, 0x28, 0x2C, 0x3E, 0xB8, 0x24, 0x04,
                                       0x01, 0x76, 0x09, 0x22, 0x12, 0x2F, 0x75, 0x43, 0xDE, 0xB5};

bytes aes_ecb(const uint8_t *key, const uint8_t *in, bool encrypt)
{
    bytes out(32);
    int n = 0, tail = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in, 16);
    EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(16);
    return out;
}

// The key the notes give for a seed: AES-128 of its first 16 bytes.
bytes key_of(const uint8_t *seed)
{
    const uint8_t key[16] = {0xAB, 0x5A, 0xBC, 0x9F, 0xC1, 0xF4, 0x9D, 0xE6, 0xA0, 0x51, 0xDB, 0xAE, 0xFA, 0x51, 0x88, 0x59};
    const uint8_t iv[16] = {0xB3, 0x0F, 0xFE, 0xED, 0xB7, 0xDC, 0x5E, 0xB7, 0x13, 0x3D, 0xA6, 0x0D, 0x1B, 0x6B, 0x2C, 0xDC};
    bytes d = aes_ecb(key, seed, false), e = aes_ecb(key, seed, true), k(20);
    for (std::size_t i = 0; i < 16; i++)
        k[i] = d[i] ^ iv[i];
    for (std::size_t i = 0; i < 4; i++)
        k[16 + i] = e[i] ^ seed[16 + i];
    return k;
}

// Whether the 20 bytes at `sig_at` are the HMAC-SHA1 of the file with them zeroed.
bool verifies(const bytes &file, std::size_t seed_at, std::size_t sig_at)
{
    bytes zeroed = file;
    std::fill(zeroed.begin() + static_cast<long>(sig_at), zeroed.begin() + static_cast<long>(sig_at) + 20, 0);
    bytes key = key_of(file.data() + seed_at);
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    HMAC(EVP_sha1(), key.data(), 20, zeroed.data(), zeroed.size(), mac, &n);
    return n == 20 && std::memcmp(mac, file.data() + sig_at, 20) == 0;
}
#endif

bool crypto() { return signing::available(); }

cardimg::image demo_card()
{
    cardimg::image card = cardimg::demo();
    card[5 * 8192 + 700] = 0x5A; // something in a data block
    return card;
}

TEST(containers, every_card_kind_written_is_read_back_as_the_same_card)
{
    const cardimg::image card = demo_card();
    for (kind k : {kind::raw, kind::gme, kind::vgs, kind::vmp, kind::mcx}) {
        SCOPED_TRACE(container::kind_name(k));
        if (container::signed_kind(k) && !crypto())
            continue;
        bytes file = container::card_file(k, card.data());
        ASSERT_EQ(file.size(), container::file_bytes(k));
        container::card_image read;
        std::string error;
        ASSERT_TRUE(container::read_card(file.data(), file.size(), read, error)) << error;
        EXPECT_EQ(read.k, k);
        EXPECT_EQ(read.card, card);
        EXPECT_EQ(read.note, "");
        EXPECT_EQ(read.sig, container::signed_kind(k) ? signature::good : signature::none);
        // Written back in its own kind: the same bytes.
        EXPECT_EQ(container::card_file(read), file);
    }
}

#ifdef KORVANE_TEST_LIBCRYPTO
TEST(containers, psp_files_are_signed_as_the_consoles_sign_them)
{
    const cardimg::image card = demo_card();
    bytes vmp = container::card_file(kind::vmp, card.data());
    const uint8_t magic[8] = {0x00, 'P', 'M', 'V', 0x80, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(vmp.data(), magic, 8));
    EXPECT_EQ(bytes(vmp.begin() + 0x0C, vmp.begin() + 0x20), bytes(20, 0)); // the seed written: all zero
    EXPECT_EQ(key_of(vmp.data() + 0x0C), bytes(ZERO_SEED_KEY, ZERO_SEED_KEY + 20));
    EXPECT_TRUE(verifies(vmp, 0x0C, 0x20));
    EXPECT_TRUE(std::equal(card.begin(), card.end(), vmp.begin() + 0x80));

    // A file with a seed of its own (real consoles write any): verified, and
    // its seed kept when kvimage writes it again.
    bytes seeded = vmp;
    for (int i = 0; i < 20; i++)
        seeded[0x0C + static_cast<std::size_t>(i)] = static_cast<uint8_t>(0x30 + 7 * i);
    container::card_image read;
    std::string error;
    ASSERT_TRUE(container::read_card(seeded.data(), seeded.size(), read, error));
    EXPECT_EQ(read.sig, signature::wrong); // the old signature is not the new seed's
    read.card[3 * 8192] ^= 1;
    bytes rewritten = container::card_file(read);
    EXPECT_TRUE(std::equal(seeded.begin() + 0x0C, seeded.begin() + 0x20, rewritten.begin() + 0x0C));
    EXPECT_TRUE(verifies(rewritten, 0x0C, 0x20));

    // A zeroed signature, or one changed card byte: wrong.
    bytes zeroed = vmp;
    std::fill(zeroed.begin() + 0x20, zeroed.begin() + 0x34, 0);
    bytes changed = vmp;
    changed[0x80 + 9 * 8192 + 5] ^= 0x40;
    for (const bytes *b : {&zeroed, &changed}) {
        ASSERT_TRUE(container::read_card(b->data(), b->size(), read, error));
        EXPECT_EQ(read.sig, signature::wrong);
        EXPECT_FALSE(verifies(*b, 0x0C, 0x20));
    }
}

TEST(containers, the_pocketstation_file_is_the_card_encrypted_with_its_digest)
{
    const cardimg::image card = demo_card();
    bytes mcx = container::card_file(kind::mcx, card.data());
    ASSERT_EQ(mcx.size(), 131232u);
    const uint8_t key[16] = {0x81, 0xD9, 0xCC, 0xE9, 0x71, 0xA9, 0x49, 0x9B, 0x04, 0xAD, 0xDC, 0x48, 0x30, 0x7F, 0x07, 0x92};
    const uint8_t iv[16] = {0x13, 0xC2, 0xE7, 0x69, 0x4B, 0xEC, 0x69, 0x6D, 0x52, 0xCF, 0x00, 0x09, 0x2A, 0xC1, 0xF2, 0x72};
    bytes plain(mcx.size());
    int n = 0, tail = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, plain.data(), &n, mcx.data(), static_cast<int>(mcx.size()));
    EVP_DecryptFinal_ex(ctx, plain.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(bytes(plain.begin(), plain.begin() + 0x80), bytes(0x80, 0));
    EXPECT_TRUE(std::equal(card.begin(), card.end(), plain.begin() + 0x80));
    uint8_t digest[32];
    unsigned len = 0;
    EVP_Digest(plain.data(), 0x20080, digest, &len, EVP_sha256(), nullptr);
    EXPECT_EQ(bytes(digest, digest + 32), bytes(plain.begin() + 0x20080, plain.end()));

    // One byte changed anywhere: the digest says so.
    mcx[0x9000] ^= 1;
    container::card_image read;
    std::string error;
    ASSERT_TRUE(container::read_card(mcx.data(), mcx.size(), read, error)) << error;
    EXPECT_EQ(read.k, kind::mcx);
    EXPECT_EQ(read.sig, signature::wrong);
}
#endif

// A card with one three-block save in blocks 2, 3, 4.
cardimg::image card_with_save()
{
    cardimg::image card = cardimg::formatted();
    cardimg::add_save(card, {{2, 3, 4}, "Gran Saga", "SLUS-00958", "GS2-1"});
    return card;
}

TEST(containers, every_single_save_kind_written_is_read_back_as_the_same_save)
{
    const cardimg::image card = card_with_save();
    const uint8_t *directory = cardimg::frame(const_cast<cardimg::image &>(card), 2);
    std::vector<const uint8_t *> blocks = {card.data() + 2 * 8192, card.data() + 3 * 8192, card.data() + 4 * 8192};
    const struct {
        save_kind k;
        std::size_t header;
        const char *file_name;
    } kinds[] = {{save_kind::mcs, 128, "x.mcs"},
                 {save_kind::psv, 0x84, "x.psv"},
                 {save_kind::mcb, 54, "x.mcb"},
                 {save_kind::raw, 0, "BASLUS-00958GS2-1"}};
    for (const auto &c : kinds) {
        SCOPED_TRACE(container::save_kind_name(c.k));
        if (c.k == save_kind::psv && !crypto())
            continue;
        bytes file = container::save_file_bytes(c.k, directory, blocks);
        ASSERT_EQ(file.size(), c.header + 3 * 8192);
        EXPECT_TRUE(std::equal(card.begin() + 2 * 8192, card.begin() + 5 * 8192, file.begin() + static_cast<long>(c.header)));
        container::save_file save;
        std::string error;
        ASSERT_TRUE(container::read_save_file(file.data(), file.size(), c.file_name, save, error)) << error;
        EXPECT_EQ(save.kind, c.k);
        EXPECT_EQ(save.blocks, 3);
        EXPECT_EQ(save.data, file.data() + c.header);
        EXPECT_EQ(container::directory_name(save.directory), "BASLUS-00958GS2-1");
        EXPECT_EQ(save.directory[0], 0x51);
        EXPECT_EQ(save.directory[4] | save.directory[5] << 8 | save.directory[6] << 16, 3 * 8192);
        EXPECT_EQ(save.directory[127], card::frame_checksum(save.directory));
        EXPECT_EQ(save.sig, c.k == save_kind::psv ? signature::good : signature::none);
    }
    if (crypto()) {
        bytes psv = container::save_file_bytes(save_kind::psv, directory, blocks);
        const uint8_t magic[4] = {0x00, 'V', 'S', 'P'};
        EXPECT_EQ(0, std::memcmp(psv.data(), magic, 4));
        auto u32 = [&](std::size_t at) { return psv[at] | psv[at + 1] << 8 | psv[at + 2] << 16 | psv[at + 3] << 24; };
        EXPECT_EQ(u32(0x38), 0x14);
        EXPECT_EQ(u32(0x3C), 1);
        EXPECT_EQ(u32(0x40), 3 * 8192);
        EXPECT_EQ(u32(0x44), 0x84);
        EXPECT_EQ(u32(0x48), 0x200);
        EXPECT_EQ(u32(0x5C), 0x2000);
        EXPECT_EQ(u32(0x60), 0x9003);
        EXPECT_EQ(std::string(psv.begin() + 0x64, psv.begin() + 0x64 + 17), "BASLUS-00958GS2-1");
#ifdef KORVANE_TEST_LIBCRYPTO
        EXPECT_TRUE(verifies(psv, 0x08, 0x1C));
#endif
    }
    EXPECT_EQ(container::ps3_file_name(directory), "BASLUS-009584753322D31.PSV");
}

TEST(containers, the_54_byte_header_holds_the_name_and_the_title)
{
    cardimg::image card = card_with_save();
    bytes file(54, 0);
    const std::string name = "BASLUS-00958GS2-1", title = "GRAN SAGA";
    std::copy(name.begin(), name.end(), file.begin());
    std::copy(title.begin(), title.end(), file.begin() + 21);
    file.insert(file.end(), card.begin() + 2 * 8192, card.begin() + 5 * 8192);
    container::save_file save;
    std::string error;
    ASSERT_TRUE(container::read_save_file(file.data(), file.size(), "gs.mcb", save, error)) << error;
    EXPECT_EQ(save.kind, save_kind::mcb);
    EXPECT_EQ(container::directory_name(save.directory), name);
    // Written by kvimage: the same name, and the title in plain ASCII.
    bytes written = container::save_file_bytes(save_kind::mcb, save.directory,
                                               {save.data, save.data + 8192, save.data + 2 * 8192});
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(written.data())), name);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(written.data()) + 21), "Gran Saga");
}

TEST(containers, odd_files_of_real_collections_are_read_and_said_so)
{
    const cardimg::image card = demo_card();
    bytes gme = container::card_file(kind::gme, card.data());
    bytes vgs_kin = container::card_file(kind::vgs, card.data());
    const char other[] = "MEMORYCARD emulator v2";
    std::memcpy(vgs_kin.data(), other, sizeof other);
    cardimg::image boot = card;
    std::memcpy(boot.data(), "\x3C\x08\x80\x01 boot code", 14);
    const struct {
        const char *what;
        bytes file;
        kind k;
        std::size_t card_bytes; // how much of the card the file holds
        const char *note;
    } cases[] = {
        {"a .gme of the header and block 0", bytes(gme.begin(), gme.begin() + 12096), kind::gme, 8192,
         "the DexDrive file stops after 8192 of the card's 131072 bytes"},
        {"a .gme of two blocks", bytes(gme.begin(), gme.begin() + 20288), kind::gme, 16384, "stops after 16384"},
        {"a raw card named .gme", bytes(card.begin(), card.end()), kind::raw, card.size(), ""},
        {"an unknown 64-byte header", vgs_kin, kind::vgs, card.size(), "its 64-byte header is not 'VgsM' and was skipped"},
        {"a boot image in frame 0", bytes(boot.begin(), boot.end()), kind::raw, card.size(), "its frame 0 is not a card header"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        container::card_image read;
        std::string error;
        ASSERT_TRUE(container::read_card(c.file.data(), c.file.size(), read, error)) << error;
        EXPECT_EQ(read.k, c.k);
        const cardimg::image &want = c.k == kind::raw && c.file[0] != 'M' ? boot : card;
        EXPECT_TRUE(std::equal(want.begin(), want.begin() + static_cast<long>(c.card_bytes), read.card.begin()));
        EXPECT_TRUE(std::all_of(read.card.begin() + static_cast<long>(c.card_bytes), read.card.end(),
                                [](uint8_t b) { return b == 0; }));
        if (*c.note)
            EXPECT_THAT(read.note, HasSubstr(c.note));
        else
            EXPECT_EQ(read.note, "");
    }
    // Written back: a whole DexDrive file; the unknown header kept.
    container::card_image read;
    std::string error;
    ASSERT_TRUE(container::read_card(gme.data(), 12096, read, error));
    EXPECT_EQ(container::card_file(read).size(), gme.size());
    ASSERT_TRUE(container::read_card(vgs_kin.data(), vgs_kin.size(), read, error));
    EXPECT_EQ(container::card_file(read), vgs_kin);
}

TEST(containers, save_files_that_are_none_of_the_kinds_say_why)
{
    const cardimg::image card = card_with_save();
    bytes ps2(0x84 + 8192, 0);
    const uint8_t magic[4] = {0x00, 'V', 'S', 'P'};
    std::memcpy(ps2.data(), magic, 4);
    ps2[0x3C] = 2;
    bytes mcs = container::save_file_bytes(save_kind::mcs, cardimg::frame(const_cast<cardimg::image &>(card), 2),
                                           {card.data() + 2 * 8192, card.data() + 3 * 8192, card.data() + 4 * 8192});
    bytes wrong_size = mcs;
    wrong_size[5] = 0x40; // 16384 bytes said, 24576 held
    bytes ragged(mcs.begin(), mcs.end() - 100);
    bytes sixteen(16 * 8192, 0);
    sixteen[0] = 'S';
    sixteen[1] = 'C';
    const struct {
        const char *what;
        bytes file;
        const char *says;
    } cases[] = {
        {"a PS2 save", ps2, "a PS2 save"},
        {"a size the frame does not give", wrong_size, "gives the save 16384 bytes but it holds 3 blocks"},
        {"not whole blocks", ragged, "not a whole number of 8192-byte blocks"},
        {"more blocks than a card", sixteen, "16 blocks; a card has room for 15"},
        {"a card", bytes(card.begin(), card.end()), "a single save is a .mcs or .ps1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        container::save_file save;
        std::string error;
        EXPECT_FALSE(container::read_save_file(c.file.data(), c.file.size(), "x", save, error));
        EXPECT_THAT(error, HasSubstr(c.says));
    }
}

TEST(containers, the_name_asks_for_a_kind_only_when_writing)
{
    EXPECT_EQ(container::kind_for_name("dir.x/card.GME"), kind::gme);
    EXPECT_EQ(container::kind_for_name("ff9e.mem"), kind::vgs);
    EXPECT_EQ(container::kind_for_name("SCEVMC0.VMP"), kind::vmp);
    EXPECT_EQ(container::kind_for_name("pocket/MCX.BIN"), kind::mcx);
    EXPECT_EQ(container::kind_for_name("card.bin"), kind::raw);
    EXPECT_EQ(container::save_kind_for_name("BASLUS-009584753322D31.PSV"), save_kind::psv);
    EXPECT_EQ(container::save_kind_for_name("a.pda"), save_kind::mcb);
    EXPECT_EQ(container::save_kind_for_name("a.ps1"), save_kind::mcs);
    EXPECT_EQ(container::save_kind_for_name("dir.d/BASLUS-00067DRAX00"), save_kind::raw);
}

} // namespace

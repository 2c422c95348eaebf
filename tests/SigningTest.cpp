// Signed deltas: the Ed25519 wrapper against the published test vector, the
// signature file's one form, key files, and applies that a changed byte,
// another key or a forged signature file must stop before anything is
// written.
#include "crypto/Signing.hpp"
#include "DiffUnit/DeltaPackage.hpp"
#include "DiffUnit/DeltaSignature.hpp"
#include "DiffUnit/ResultCodes.hpp"
#include "common/Failures.hpp"
#include "common/Text.hpp"
#include "platform/Port.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace kestro {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

template <std::size_t N>
std::array<std::uint8_t, N> FromHex(std::string_view hex) {
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        bytes[i] =
            static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    }
    return bytes;
}

// RFC 8032, section 7.1, test 2: a one-byte message.
TEST(Ed25519, SignsAndVerifiesThePublishedVector) {
    const PrivateKey key(
        FromHex<32>("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
    const PublicKey point =
        FromHex<32>("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    const Signature expected =
        FromHex<64>("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    const std::string message = "\x72";
    EXPECT_EQ(PublicKeyOf(key), point);
    EXPECT_EQ(Sign(key, message), expected);
    EXPECT_TRUE(Verify(point, message, expected));
    EXPECT_FALSE(Verify(point, "\x73", expected));
    Signature changed = expected;
    changed[63] ^= 0x01;
    EXPECT_FALSE(Verify(point, message, changed));
}

TEST(Ed25519, KeysRoundTripThroughTheirPemTextAndNothingElseIsAKey) {
    const PrivateKey key = GeneratePrivateKey();
    const PublicKey point = PublicKeyOf(key);
    const std::string privateText = PrivateKeyPem(key);
    const std::string publicText = PublicKeyPem(point);
    EXPECT_EQ(privateText.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(publicText.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    ASSERT_TRUE(ReadPrivateKeyPem(privateText));
    EXPECT_EQ(ReadPrivateKeyPem(privateText)->Seed(), key.Seed());
    EXPECT_EQ(ReadPublicKeyPem(publicText), point);
    // Each kind of key is refused where the other is asked for, as is text
    // that holds no key.
    EXPECT_FALSE(ReadPublicKeyPem(privateText));
    EXPECT_FALSE(ReadPrivateKeyPem(publicText));
    EXPECT_FALSE(ReadPublicKeyPem(""));
    // An encrypted key is refused, never asked a pass phrase for.
    EXPECT_FALSE(
        ReadPrivateKeyPem("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
                          "MIGbMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAgPPNWy5uBNFgICCAAw\n"
                          "DAYIKoZIhvcNAgkFADAdBglghkgBZQMEASoEEI97z45U2GLpbcwOW2e/fUYEQLlc\n"
                          "tnedNqF9zoF137rzqE7xGKpa2zHi+btxx8X9Vje8IQNHhQJMXYBhSS0z06ba4qg9\n"
                          "tMIqXa4hYPblQWyJpgI=\n"
                          "-----END ENCRYPTED PRIVATE KEY-----\n"));
    EXPECT_FALSE(ReadPublicKeyPem(publicText.substr(0, publicText.size() / 2)));
    EXPECT_NE(GeneratePrivateKey().Seed(), key.Seed());
}

DeltaSignature SampleSignature() {
    DeltaSignature signature;
    signature.KeyId = "0123456789abcdef";
    signature.DeltaSize = 916;
    signature.DeltaDigest.fill(0xA5);
    signature.NewerSize = 41472;
    signature.NewerDigest.fill(0x5A);
    signature.Ed25519.fill(0x0F);
    return signature;
}

TEST(SignatureFile, ReadsBackExactlyWhatItWritesAndNothingElse) {
    // Digests and key ids: two lower-case digits a byte, the high one first.
    EXPECT_EQ(LowerHex(std::array<std::uint8_t, 4>{0x00, 0x0F, 0xA5, 0xF0}), "000fa5f0");
    const std::string text = SignatureText(SampleSignature());
    const std::optional<DeltaSignature> read = ReadSignatureText(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(SignatureText(*read), text);
    EXPECT_EQ(text.substr(0, SignedLines(*read).size()), SignedLines(*read));

    const auto replaced = [&](std::string_view from, std::string_view to) {
        std::string changed = text;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    const std::map<std::string, std::string> damaged = {
        {"no end of line", text.substr(0, text.size() - 1)},
        {"a line more", text + "\n"},
        {"CR LF", replaced("\n", "\r\n")},
        {"capital digits", replaced("a5a5", "A5A5")},
        {"short digest", replaced("a5a5", "a5")},
        {"leading zero", replaced("Delta: 916", "Delta: 0916")},
        {"signed size", replaced("Delta: 916", "Delta: -916")},
        {"huge size", replaced("Delta: 916", "Delta: 99999999999999999999")},
        {"other version", replaced("signature 1", "signature 2")},
        {"short key id", replaced("Key: 0123456789abcdef", "Key: 0123456789abcde")},
        {"missing line", replaced("Key: 0123456789abcdef\n", "")},
    };
    for (const auto& [what, changed] : damaged) {
        EXPECT_FALSE(ReadSignatureText(changed)) << what;
    }
}

// A delta made and signed in a scratch folder, applied there with a key.
class SignedDelta : public ::testing::TestWithParam<DeltaFormat> {
protected:
    void SetUp() override {
        std::tie(original_, newer_) = test::SamplePrograms();
        test::WriteBytes(File("hello.exe"), original_);
        test::WriteBytes(File("hello-1.0.0.2.exe"), newer_);
        OperationOptions options;
        options.format = GetParam();
        options.signingKey = key_;
        ASSERT_EQ(MakeDelta(File("hello.exe"), File("hello-1.0.0.2.exe"), options), ResultOk);
        delta_ = test::ReadBytes(File(Delta));
        signature_ = test::ReadBytes(File(Delta + ".sig"));
    }

    std::string File(const std::string& name) const { return dir_.File(name); }

    std::map<std::string, Bytes> Folder() const {
        std::map<std::string, Bytes> files;
        for (const auto& entry : fs::directory_iterator(dir_.Path())) {
            files[entry.path().filename().string()] = test::ReadBytes(entry.path().string());
        }
        return files;
    }

    std::int32_t Apply(const std::optional<PublicKey>& key) {
        OperationOptions options;
        options.publicKey = key;
        return ApplyDelta(File(Delta), options);
    }

    // The apply with the signer's key fails with message and leaves the
    // folder as it was, every file's bytes included; so does the check,
    // which passes no block where the delta is refused before its rebuild.
    void ExpectRefused(const std::string& message, const std::string& what,
                       bool beforeRebuild = true) {
        const std::map<std::string, Bytes> before = Folder();
        try {
            Apply(PublicKeyOf(key_));
            ADD_FAILURE() << what << ": applied";
        } catch (const ESignatureError& refused) {
            EXPECT_EQ(refused.Message(), message) << what;
        }
        std::int32_t blocks = -1;
        EXPECT_THROW(CheckDelta(File(Delta), blocks, PublicKeyOf(key_)), ESignatureError) << what;
        EXPECT_EQ(blocks == 0, beforeRebuild) << what;
        EXPECT_EQ(Folder(), before) << what;
    }

    void Restore() {
        test::WriteBytes(File(Delta), delta_);
        test::WriteBytes(File(Delta + ".sig"), signature_);
    }

    const std::string Delta = "hello.exe_1.0.0.2.kst";
    test::ScratchDir dir_;
    PrivateKey key_ = GeneratePrivateKey();
    Bytes original_;
    Bytes newer_;
    Bytes delta_;
    Bytes signature_;
};

TEST_P(SignedDelta, SignatureLeavesTheDeltaAsItWasAndAppliesWithItsKey) {
    // The delta is the one an unsigned create writes; a create without a key
    // takes away the signature file that no longer fits.
    ASSERT_TRUE(fs::remove(File(Delta)));
    OperationOptions unsigned_;
    unsigned_.format = GetParam();
    ASSERT_EQ(MakeDelta(File("hello.exe"), File("hello-1.0.0.2.exe"), unsigned_), ResultOk);
    EXPECT_EQ(test::ReadBytes(File(Delta)), delta_);
    EXPECT_FALSE(fs::exists(File(Delta + ".sig")));
    Restore();

    const std::optional<DeltaSignature> signature = ReadSignatureFile(File(Delta + ".sig"));
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->KeyId, KeyFingerprint(PublicKeyOf(key_)));
    EXPECT_EQ(signature->DeltaSize, static_cast<std::int64_t>(delta_.size()));
    EXPECT_EQ(signature->NewerSize, static_cast<std::int64_t>(newer_.size()));

    std::int32_t blocks = 0;
    EXPECT_EQ(CheckDelta(File(Delta), blocks, PublicKeyOf(key_)), ResultOk);
    EXPECT_EQ(Apply(PublicKeyOf(key_)), ResultOk);
    EXPECT_EQ(test::ReadBytes(File("hello.exe")), newer_);
}

TEST_P(SignedDelta, EveryChangedByteIsRefusedBeforeAnythingIsWritten) {
    // Each byte of the delta and of its signature file changed in turn; the
    // checksums inside the delta do not matter, since the signature covers
    // every byte, whatever the format: the larger 1.0 delta has every 13th
    // byte changed. A refused apply writes nothing, so anything one wrote
    // would still be there at the end.
    const std::map<std::string, Bytes> before = Folder();
    for (const std::string& name : {Delta, Delta + ".sig"}) {
        const Bytes good = test::ReadBytes(File(name));
        const std::size_t step = name == Delta && GetParam() == DeltaFormat::Blocks ? 13 : 1;
        for (std::size_t at = 0; at < good.size(); at += step) {
            Bytes changed = good;
            changed[at] ^= 0x20;
            test::WriteBytes(File(name), changed);
            EXPECT_THROW(Apply(PublicKeyOf(key_)), ESignatureError) << name << " byte " << at;
        }
        test::WriteBytes(File(name), good);
    }
    EXPECT_EQ(Folder(), before);
}

TEST_P(SignedDelta, EachWayOfNotBeingTheSignersDeltaSaysWhich) {
    const std::string signatureFile = File(Delta + ".sig");
    ASSERT_TRUE(fs::remove(signatureFile));
    ExpectRefused("Delta file is not signed: " + File(Delta), "no signature file");
    Restore();

    Bytes cut = delta_;
    cut.pop_back();
    test::WriteBytes(File(Delta), cut);
    ExpectRefused("Delta file does not match its signature: " + File(Delta), "truncated");
    Restore();

    test::WriteBytes(signatureFile, Bytes(signature_.begin(), signature_.end() - 10));
    ExpectRefused("Damaged signature file: " + signatureFile, "cut signature file");
    test::WriteBytes(signatureFile, Bytes(MaxSignatureFileSize + 1, 'K'));
    ExpectRefused("Damaged signature file: " + signatureFile, "oversized signature file");
    Restore();

    // Signed by another key, honestly or with this key's name forged.
    const PrivateKey other = GeneratePrivateKey();
    DeltaSignature foreign = *ReadSignatureFile(signatureFile);
    foreign = SignDelta(other, {foreign.DeltaSize, foreign.DeltaDigest},
                        {foreign.NewerSize, foreign.NewerDigest});
    test::WriteBytes(signatureFile, test::ToBytes(SignatureText(foreign)));
    ExpectRefused("Delta file is signed by another key (" + foreign.KeyId + "): " + File(Delta),
                  "other key");
    foreign.KeyId = KeyFingerprint(PublicKeyOf(key_));
    test::WriteBytes(signatureFile, test::ToBytes(SignatureText(foreign)));
    ExpectRefused("Signature does not match: " + signatureFile, "forged key id");

    // An attacker's delta with its digests put right in the file: the
    // signature over them no longer holds.
    Bytes changed = delta_;
    changed.back() ^= 1;
    test::WriteBytes(File(Delta), changed);
    DeltaSignature patched = *ReadSignatureText(std::string(signature_.begin(), signature_.end()));
    MemoryStream changedStream = test::StreamOf(changed);
    patched.DeltaDigest = DigestOfStream(changedStream, {}).digest;
    test::WriteBytes(signatureFile, test::ToBytes(SignatureText(patched)));
    ExpectRefused("Signature does not match: " + signatureFile, "digest put right");
    Restore();

    // A signature of the delta with a newer file that is not what it
    // rebuilds: the rebuilt file is refused before it takes the target's
    // place.
    DeltaSignature wrongNewer = *ReadSignatureFile(signatureFile);
    wrongNewer.NewerDigest[0] ^= 1;
    wrongNewer = SignDelta(key_, {wrongNewer.DeltaSize, wrongNewer.DeltaDigest},
                           {wrongNewer.NewerSize, wrongNewer.NewerDigest});
    test::WriteBytes(signatureFile, test::ToBytes(SignatureText(wrongNewer)));
    ExpectRefused("Rebuilt file does not match the signature: " + File("hello.exe"), "newer",
                  false);
    Restore();

    // Without a key nothing of this is looked at.
    ASSERT_TRUE(fs::remove(signatureFile));
    EXPECT_EQ(Apply(std::nullopt), ResultOk);
}

INSTANTIATE_TEST_SUITE_P(BothFormats, SignedDelta,
                         ::testing::Values(DeltaFormat::Blocks, DeltaFormat::Compact),
                         [](const auto& info) {
                             return info.param == DeltaFormat::Blocks ? "Blocks" : "Compact";
                         });

TEST(KeyFiles, MadeTogetherOnlyWhereNeitherExistsThePrivateOneForItsOwnerAlone) {
    test::ScratchDir dir;
    const std::string name = dir.File("release");
    const std::string id = WriteKeyPair(name);
    const PrivateKey key = ReadPrivateKeyFile(name + ".key");
    EXPECT_EQ(ReadPublicKeyFile(name + ".pub"), PublicKeyOf(key));
    EXPECT_EQ(KeyFingerprint(PublicKeyOf(key)), id);
    EXPECT_TRUE(port::OwnerOnly(name + ".key"));
    EXPECT_FALSE(port::OwnerOnly(name + ".pub"));

    // Never replaced: a second run, or one where only the public file
    // exists, changes nothing and leaves no private file behind.
    const Bytes privateBytes = test::ReadBytes(name + ".key");
    EXPECT_THROW(WriteKeyPair(name), EFCreateError);
    EXPECT_EQ(test::ReadBytes(name + ".key"), privateBytes);
    const std::string other = dir.File("other");
    test::WriteBytes(other + ".pub", test::ToBytes("mine"));
    EXPECT_THROW(WriteKeyPair(other), EFCreateError);
    EXPECT_FALSE(fs::exists(other + ".key"));
    EXPECT_EQ(test::ReadBytes(other + ".pub"), test::ToBytes("mine"));

    EXPECT_THROW(ReadPublicKeyFile(name + ".key"), ESignatureError);
    EXPECT_THROW(ReadPrivateKeyFile(name + ".pub"), ESignatureError);
    EXPECT_THROW(ReadPublicKeyFile(dir.File("missing.pub")), EFOpenError);
}

} // namespace
} // namespace kestro

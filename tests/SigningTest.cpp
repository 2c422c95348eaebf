// Signed deltas: the Ed25519 wrapper against the published test vector, the
// signature file's one form, key files, and applies that a changed byte,
// another key or a forged signature file must stop before anything is
// written.
#include "crypto/Signing.hpp"
#include "DiffUnit/DeltaPackage.hpp"
#include "DiffUnit/DeltaSignature.hpp"
#include "DiffUnit/KeyFiles.hpp"
#include "DiffUnit/ResultCodes.hpp"
#include "common/Failures.hpp"
#include "common/LittleEndian.hpp"
#include "common/Text.hpp"
#include "platform/FaultInjection.hpp"
#include "platform/Port.hpp"

#include "ImageBuilder.hpp"
#include "SigningSupport.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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

// An Ed25519 private key encrypted with a pass phrase.
constexpr std::string_view EncryptedKey =
    "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
    "MIGbMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAgPPNWy5uBNFgICCAAw\n"
    "DAYIKoZIhvcNAgkFADAdBglghkgBZQMEASoEEI97z45U2GLpbcwOW2e/fUYEQLlc\n"
    "tnedNqF9zoF137rzqE7xGKpa2zHi+btxx8X9Vje8IQNHhQJMXYBhSS0z06ba4qg9\n"
    "tMIqXa4hYPblQWyJpgI=\n"
    "-----END ENCRYPTED PRIVATE KEY-----\n";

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
    EXPECT_FALSE(ReadPrivateKeyPem(EncryptedKey));
    EXPECT_FALSE(ReadPublicKeyPem(publicText.substr(0, publicText.size() / 2)));
    EXPECT_NE(GeneratePrivateKey().Seed(), key.Seed());
}

// Sets the last four bytes of bytes so that their CRC-32 is wanted: the
// register that gives wanted, run back over 32 zero bits, is the register
// after the rest of the bytes with those four XORed in.
void ForceCrc32(Bytes& bytes, std::uint32_t wanted) {
    std::uint32_t x = ~wanted;
    for (int bit = 0; bit < 32; ++bit) {
        x = (x & 0x80000000u) != 0 ? ((x ^ 0xEDB88320u) << 1) | 1 : x << 1;
    }
    const std::uint32_t before = ~test::ReferenceCrc32(bytes.data(), bytes.size() - 4);
    PutLe32(&bytes[bytes.size() - 4], x ^ before);
}

// A version 2 statement of made-up files; Version 1 keeps what that version
// holds.
DeltaSignature SampleSignature(std::int32_t version = 2) {
    DeltaSignature signature;
    signature.Version = version;
    signature.KeyId = "0123456789abcdef";
    signature.Delta.size = 916;
    signature.Delta.digest.fill(0xA5);
    signature.Newer.size = 41472;
    signature.Newer.digest.fill(0x5A);
    if (version == 2) {
        signature.FormatMajor = 2;
        signature.FormatMinor = 2;
        signature.OriginalName = "tool.exe";
        signature.OriginalVersion = {1, 0, 0, 1};
        signature.Original.size = 40960;
        signature.Original.digest.fill(0x3C);
        signature.NewerVersion = {1, 0, 0, 2};
    }
    signature.Ed25519.fill(0x0F);
    return signature;
}

TEST(SignatureFile, ReadsBackExactlyWhatItWritesAndNothingElse) {
    // Digests and key ids: two lower-case digits a byte, the high one first.
    EXPECT_EQ(LowerHex(std::array<std::uint8_t, 4>{0x00, 0x0F, 0xA5, 0xF0}), "000fa5f0");
    for (const std::int32_t version : {1, 2}) {
        const std::string text = SignatureText(SampleSignature(version));
        const std::optional<DeltaSignature> read = ReadSignatureText(text);
        ASSERT_TRUE(read) << version;
        EXPECT_EQ(read->Version, version);
        EXPECT_EQ(SignatureText(*read), text);
        EXPECT_EQ(text.substr(0, SignedLines(*read).size()), SignedLines(*read));
        EXPECT_LE(text.size(), static_cast<std::size_t>(MaxSignatureFileSize));

        const auto replaced = [&](std::string_view from, std::string_view to) {
            std::string changed = text;
            const std::size_t at = changed.find(from);
            return at == std::string::npos ? std::string() : changed.replace(at, from.size(), to);
        };
        std::map<std::string, std::string> damaged = {
            {"no end of line", text.substr(0, text.size() - 1)},
            {"a line more", text + "\n"},
            {"CR LF", replaced("\n", "\r\n")},
            {"capital digits", replaced("a5a5", "A5A5")},
            {"short digest", replaced("a5a5", "a5")},
            {"leading zero", replaced("916 ", "0916 ")},
            {"signed size", replaced("916 ", "-916 ")},
            {"huge size", replaced("916 ", "99999999999999999999 ")},
            {"no version", replaced("signature " + std::to_string(version), "signature ")},
            {"unknown version", replaced("signature " + std::to_string(version), "signature 3")},
            {"version zero", replaced("signature " + std::to_string(version), "signature 0")},
            {"short key id", replaced("Key: 0123456789abcdef", "Key: 0123456789abcde")},
            {"missing line", replaced("Key: 0123456789abcdef\n", "")},
        };
        if (version == 2) {
            damaged.merge(std::map<std::string, std::string>{
                {"version part too large", replaced("1.0.0.1 ", "1.0.0.65536 ")},
                {"version of three parts", replaced("1.0.0.1 ", "1.0.1 ")},
                {"version with leading zero", replaced("1.0.0.1 ", "1.0.0.01 ")},
                {"downgrade neither yes nor no", replaced("Downgrade: no", "Downgrade: maybe")},
                {"control character in the name", replaced("tool.exe", "tool\x01.exe")},
                {"empty name", replaced("tool.exe", "")},
                {"format without minor", replaced("Format: 2.2", "Format: 2")},
                {"lines out of order", replaced("Format: 2.2\nOriginal name: tool.exe",
                                                "Original name: tool.exe\nFormat: 2.2")},
            });
        }
        for (const auto& [what, changed] : damaged) {
            ASSERT_FALSE(changed.empty()) << what;
            EXPECT_FALSE(ReadSignatureText(changed)) << version << ": " << what;
        }
    }
}

// The worked example of doc/FORMAT.md: a statement signed with the key of
// RFC 8032's first test, byte for byte both ways. Its digests are of the
// texts "original", "newer" and "delta", to keep it short.
TEST(SignatureFile, WorkedExample) {
    const PrivateKey key(
        FromHex<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    const std::string text =
        "Kestro delta signature 2\n"
        "Key: 0e02a50225b4baaa\n"
        "Format: 2.2\n"
        "Original name: tool.exe\n"
        "Original: 1.0.0.1 8 c5ee067fb433795d5c8efeca78623791dc6ce524198b7223fe8310f81a38c910"
        "5da8a61714dd5a633e52dac7b57b33948afd94cb37c522f89781c9c25471a9c3\n"
        "Newer: 1.0.0.2 5 6cb0419d4f87627eab3e52d0791c74b3cac0154eb8ac4043dc3cf3c67b1b70f46ef"
        "ff10eb2e35b267fd3408709a919fa6babfd4ea36f75ab1779a2ad6d0101b6\n"
        "Delta: 5 485d4d17037cddf4ad54c9af1388df47600e61be6179736e65104182315603adaa88012551d0"
        "4d0b8c915391e913b320f1b1ba907bea4a68bb7d4bbd35304c5d\n"
        "Downgrade: no\n"
        "Ed25519: b520865b05695d41b39cf3e19d9f8075e29e779abecb2375669ec51a1a217987f7f184b1be6"
        "de9b28e7baf2fd1221e6cbb7514d11781c841e77cfeb6c347440e\n";
    const auto digestOf = [](std::string_view bytes) {
        MemoryStream stream = test::StreamOf(test::ToBytes(bytes));
        return DigestOfStream(stream, {});
    };
    DeltaSignature statement;
    statement.FormatMajor = 2;
    statement.FormatMinor = 2;
    statement.OriginalName = "tool.exe";
    statement.OriginalVersion = {1, 0, 0, 1};
    statement.Original = digestOf("original");
    statement.NewerVersion = {1, 0, 0, 2};
    statement.Newer = digestOf("newer");
    statement.Delta = digestOf("delta");
    EXPECT_EQ(SignatureText(SignDelta(key, statement)), text);
    const std::optional<DeltaSignature> read = ReadSignatureText(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->KeyId, "0e02a50225b4baaa");
    EXPECT_EQ(read->OriginalVersion, (FileVersionQuad{1, 0, 0, 1}));
    EXPECT_EQ(read->Original, digestOf("original"));
    EXPECT_EQ(read->Newer.size, 5);
    EXPECT_FALSE(read->Downgrade);
    EXPECT_EQ(PublicKeyOf(key),
              FromHex<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
    EXPECT_TRUE(Verify(PublicKeyOf(key), SignedLines(*read), read->Ed25519));
}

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

    // The statement names the update: both files by name or version, size
    // and digest, the delta by its format and bytes.
    const auto digestOf = [](const Bytes& bytes) {
        MemoryStream stream = test::StreamOf(bytes);
        return DigestOfStream(stream, {});
    };
    const DeltaSignature signature = Statement();
    EXPECT_EQ(signature.KeyId, KeyFingerprint(PublicKeyOf(key_)));
    EXPECT_EQ(signature.FormatMajor, GetParam() == DeltaFormat::Blocks ? 1 : 2);
    EXPECT_EQ(signature.FormatMinor, delta_[FormatMinorField]);
    EXPECT_EQ(signature.OriginalName, "hello.exe");
    EXPECT_EQ(signature.OriginalVersion, (FileVersionQuad{1, 0, 0, 1}));
    EXPECT_EQ(signature.Original, digestOf(original_));
    EXPECT_EQ(signature.NewerVersion, (FileVersionQuad{1, 0, 0, 2}));
    EXPECT_EQ(signature.Newer, digestOf(newer_));
    EXPECT_EQ(signature.Delta, digestOf(delta_));
    EXPECT_FALSE(signature.Downgrade);

    DeltaCheck check;
    EXPECT_EQ(CheckDelta(File(Delta), check, PublicKeyOf(key_)), ResultOk);
    ASSERT_TRUE(check.statement);
    EXPECT_EQ(SignatureText(*check.statement), SignatureText(signature));
    DeltaSignature statement;
    EXPECT_EQ(VerifyDelta(File(Delta), PublicKeyOf(key_), statement), ResultOk);
    EXPECT_EQ(SignatureText(statement), SignatureText(signature));
    EXPECT_EQ(Apply(PublicKeyOf(key_)), ResultOk);
    EXPECT_EQ(test::ReadBytes(File("hello.exe")), newer_);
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
    Bytes longer = delta_;
    longer.push_back(0);
    test::WriteBytes(File(Delta), longer);
    ExpectRefused("Delta file does not match its signature: " + File(Delta), "grown");
    Restore();

    test::WriteBytes(signatureFile, Bytes(signature_.begin(), signature_.end() - 10));
    ExpectRefused("Damaged signature file: " + signatureFile, "cut signature file");
    test::WriteBytes(signatureFile, Bytes(MaxSignatureFileSize + 1, 'K'));
    ExpectRefused("Damaged signature file: " + signatureFile, "oversized signature file");
    Restore();

    // Signed by another key, honestly or with this key's name forged.
    const PrivateKey other = GeneratePrivateKey();
    DeltaSignature foreign = SignDelta(other, Statement());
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
    DeltaSignature patched = Statement();
    MemoryStream changedStream = test::StreamOf(changed);
    patched.Delta = DigestOfStream(changedStream, {});
    test::WriteBytes(signatureFile, test::ToBytes(SignatureText(patched)));
    ExpectRefused("Signature does not match: " + signatureFile, "digest put right");
    Restore();

    // A signed statement that names another update than the delta's own
    // descriptor does.
    const std::vector<std::pair<std::string, std::function<void(DeltaSignature&)>>> others = {
        {"format", [](DeltaSignature& s) { ++s.FormatMinor; }},
        {"name", [](DeltaSignature& s) { s.OriginalName = "other.exe"; }},
        {"original version", [](DeltaSignature& s) { s.OriginalVersion.minor = 7; }},
        {"newer version", [](DeltaSignature& s) { s.NewerVersion.build = 7; }},
    };
    for (const auto& [what, change] : others) {
        DeltaSignature wrong = Statement();
        change(wrong);
        Resign(wrong);
        ExpectRefused("Delta file does not match its signature: " + File(Delta), what);
    }
    Restore();

    // A signature of the delta with a newer file that is not what it
    // rebuilds: the rebuilt file is refused before it takes the target's
    // place.
    DeltaSignature wrongNewer = Statement();
    wrongNewer.Newer.digest[0] ^= 1;
    Resign(wrongNewer);
    ExpectRefused("Rebuilt file does not match the signature: " + File("hello.exe"), "newer",
                  false);
    Restore();

    // Without a key nothing of this is looked at.
    ASSERT_TRUE(fs::remove(signatureFile));
    EXPECT_EQ(Apply(std::nullopt), ResultOk);
}

TEST_P(SignedDelta, TheTargetMustBeTheSignedOriginalNotJustFitItsChecksum) {
    // Another file given the original's name, version and CRC-32 (four
    // bytes at its end set to make the checksum come out right): only the
    // signed digest tells it apart, before anything is written.
    Bytes forged = test::ProgramOfVersion(1, test::Random(original_.size(), 7));
    const std::uint32_t wanted = test::ReferenceCrc32(original_.data(), original_.size());
    ForceCrc32(forged, wanted);
    ASSERT_EQ(test::ReferenceCrc32(forged.data(), forged.size()), wanted);
    test::WriteBytes(File("hello.exe"), forged);
    ExpectRefused("File does not match the signed original: " + File("hello.exe"), "forged");
}

TEST_P(SignedDelta, ADowngradeIsSignedAndAppliedOnlyWhereItIsMarked) {
    // The delta that takes 1.0.0.2 back to 1.0.0.1: not signed unless asked
    // for, and then marked.
    fs::create_directory(File("back"));
    const std::string from = File("back/hello.exe");
    const std::string to = File("back/hello-1.0.0.1.exe");
    const std::string delta = File("back/hello.exe_1.0.0.1.kst");
    test::WriteBytes(from, newer_);
    test::WriteBytes(to, original_);
    OperationOptions options;
    options.format = GetParam();
    options.signingKey = key_;
    try {
        MakeDelta(from, to, options);
        ADD_FAILURE() << "a downgrade signed without being asked for";
    } catch (const Exception& refused) {
        EXPECT_EQ(refused.Message(), "The newer file's version 1.0.0.1 is lower than the "
                                     "original's 1.0.0.2; a downgrade is signed only with "
                                     "--allow-downgrade");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(File("back")), fs::directory_iterator()), 2);
    options.allowDowngrade = true;
    ASSERT_EQ(MakeDelta(from, to, options), ResultOk);
    const DeltaSignature marked = *ReadSignatureFile(delta + ".sig");
    EXPECT_TRUE(marked.Downgrade);

    // The same delta with the mark taken away, or with a version 1
    // signature, which cannot mark one: refused before anything is written.
    const auto applyWithKey = [&] {
        OperationOptions withKey;
        withKey.publicKey = PublicKeyOf(key_);
        return ApplyDelta(delta, withKey);
    };
    const std::string refusal =
        "Signed delta would downgrade hello.exe from 1.0.0.2 to 1.0.0.1: " + delta;
    DeltaSignature unmarked = marked;
    unmarked.Downgrade = false;
    DeltaSignature version1 = marked;
    version1.Version = 1;
    version1.Ed25519 = Sign(key_, SignedLines(version1));
    for (const DeltaSignature& statement : {SignDelta(key_, unmarked), version1}) {
        test::WriteBytes(delta + ".sig", test::ToBytes(SignatureText(statement)));
        try {
            applyWithKey();
            ADD_FAILURE() << "an unmarked downgrade applied";
        } catch (const ESignatureError& refused) {
            EXPECT_EQ(refused.Message(), refusal);
        }
        EXPECT_EQ(test::ReadBytes(from), newer_);
    }
    test::WriteBytes(delta + ".sig", test::ToBytes(SignatureText(marked)));
    EXPECT_EQ(applyWithKey(), ResultOk);
    EXPECT_EQ(test::ReadBytes(from), original_);
}

TEST_P(SignedDelta, AVersion1SignatureIsReadWithTheBindingItHas) {
    // What Kestro 1.3 wrote: the delta's and the newer file's digests
    // only. It applies; the rest of the statement is the delta's own
    // descriptor, and the original is known by its CRC-32.
    DeltaSignature old = Statement();
    old.Version = 1;
    old.Ed25519 = Sign(key_, SignedLines(old));
    const std::string text = SignatureText(old);
    EXPECT_EQ(text.rfind("Kestro delta signature 1\n", 0), 0u);
    test::WriteBytes(File(Delta + ".sig"), test::ToBytes(text));
    DeltaSignature statement;
    EXPECT_EQ(VerifyDelta(File(Delta), PublicKeyOf(key_), statement), ResultOk);
    EXPECT_EQ(statement.Version, 1);
    EXPECT_EQ(statement.OriginalName, "hello.exe");
    EXPECT_EQ(statement.NewerVersion, (FileVersionQuad{1, 0, 0, 2}));
    EXPECT_FALSE(SignsOriginal(statement));
    EXPECT_EQ(Apply(PublicKeyOf(key_)), ResultOk);
    EXPECT_EQ(test::ReadBytes(File("hello.exe")), newer_);
}

INSTANTIATE_TEST_SUITE_P(BothFormats, SignedDelta,
                         ::testing::Values(DeltaFormat::Blocks, DeltaFormat::Compact),
                         [](const auto& info) {
                             return info.param == DeltaFormat::Blocks ? "Blocks" : "Compact";
                         });

TEST(SignedApply, TheCheckedCopyIsPrivateBoundedAndGoesWithTheCall) {
    test::ScratchDir dir;
    const Bytes bytes = test::Random(300000, 5);
    MemoryStream source = test::StreamOf(bytes);
    const std::string name = dir.File("delta.kst");
    MemoryStream expected = test::StreamOf(bytes);
    const StreamDigest digest = DigestOfStream(expected, {});
    for (const std::int64_t inMemory : {std::int64_t{1} << 20, std::int64_t{4096}}) {
        {
            DigestedCopy copy = CopyDigested(source, digest.size, inMemory, name, {});
            EXPECT_EQ(copy.digest, digest);
            EXPECT_EQ(dynamic_cast<MemoryStream*>(copy.bytes.get()) != nullptr,
                      inMemory >= digest.size);
            Bytes read(bytes.size());
            EXPECT_EQ(copy.bytes->Read(read.data(), static_cast<std::int64_t>(read.size()) + 1),
                      static_cast<std::int64_t>(read.size()));
            EXPECT_EQ(read, bytes);
        }
        // The scratch file has no name (or none once it is closed).
        EXPECT_TRUE(fs::is_empty(dir.Path())) << inMemory;
    }
    // A source that goes on past what was expected is read one byte past it
    // and no further.
    const DigestedCopy shorter = CopyDigested(source, 1000, 4096, name, {});
    EXPECT_EQ(shorter.digest.size, 1001);
}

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

TEST(KeyFiles, WhatCannotBeUsedWithoutGuessingIsRefusedAndSaysWhy) {
    test::ScratchDir dir;
    WriteKeyPair(dir.File("release"));
    WriteKeyPair(dir.File("other"));
    const Bytes privateText = test::ReadBytes(dir.File("release.key"));
    Bytes twoKeys = test::ReadBytes(dir.File("release.pub"));
    const Bytes otherKey = test::ReadBytes(dir.File("other.pub"));
    twoKeys.insert(twoKeys.end(), otherKey.begin(), otherKey.end());
    // A private key that others can read is refused, as ssh refuses one.
    test::WriteBytes(dir.File("open.key"), privateText);
    test::WriteBytes(dir.File("locked.key"), test::ToBytes(EncryptedKey));
    test::WriteBytes(dir.File("two.pub"), twoKeys);
    const std::map<std::string, std::function<void()>> refused = {
        {"Private key file can be read by other users: " + dir.File("open.key"),
         [&] { ReadPrivateKeyFile(dir.File("open.key")); }},
        {"Private key file is encrypted (Kestro reads keys without a pass phrase): " +
             dir.File("locked.key"),
         [&] { ReadPrivateKeyFile(dir.File("locked.key")); }},
        {"More than one key in file: " + dir.File("two.pub"),
         [&] { ReadPublicKeyFile(dir.File("two.pub")); }},
    };
    for (const auto& [message, read] : refused) {
        try {
            read();
            ADD_FAILURE() << "accepted: " << message;
        } catch (const ESignatureError& failure) {
            EXPECT_EQ(failure.Message(), message);
        }
    }
    // A key name that ends in a folder would make hidden files in it.
    for (const std::string& name : {dir.File("sub") + "/", std::string("."), dir.File("..")}) {
        EXPECT_THROW(WriteKeyPair(name), Exception) << name;
    }
    EXPECT_FALSE(fs::exists(dir.File("sub")));
    EXPECT_FALSE(fs::exists(dir.Path() / ".key"));
}

} // namespace
} // namespace kestro

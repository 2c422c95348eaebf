#include "DiffUnit/KeyFiles.hpp"

#include "common/Failures.hpp"
#include "platform/FileStream.hpp"
#include "platform/Files.hpp"

#include <optional>

namespace kestro {

namespace {

// Key files are a few hundred bytes of PEM text.
constexpr std::int64_t MaxKeyFileSize = 16 * 1024;

// The key file's text, refused where it holds what Kestro cannot use
// without guessing: an encrypted key (it never asks for a pass phrase), or
// several keys, of which it would have to pick one.
std::string KeyText(const std::string& name) {
    std::optional<std::string> text = ReadSmallFile(name, MaxKeyFileSize);
    if (!text) {
        return std::string();
    }
    if (text->find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
        text->find("Proc-Type: 4,ENCRYPTED") != std::string::npos) {
        throw ESignatureError(
            "Private key file is encrypted (Kestro reads keys without a pass phrase): " + name);
    }
    const std::string begin = "-----BEGIN ";
    const std::size_t first = text->find(begin);
    if (first != std::string::npos && text->find(begin, first + 1) != std::string::npos) {
        throw ESignatureError("More than one key in file: " + name);
    }
    return std::move(*text);
}

// A key file written whole or not at all: a file of that name is never
// replaced, and a failure removes what this run made.
class NewKeyFile {
public:
    NewKeyFile(const std::string& name, CreateMode mode)
        : stream_(FileStream::Create(name, mode)), name_(name) {}
    NewKeyFile(const NewKeyFile&) = delete;
    NewKeyFile& operator=(const NewKeyFile&) = delete;
    ~NewKeyFile() {
        if (!kept_) {
            stream_.reset(); // closed before it is removed
            DeleteFile(name_);
        }
    }
    void Write(const std::string& text) {
        stream_->WriteBuffer(text.data(), static_cast<std::int64_t>(text.size()));
        stream_->Sync();
        stream_->Close();
    }
    void Keep() { kept_ = true; }

private:
    std::optional<FileStream> stream_;
    std::string name_;
    bool kept_ = false;
};

} // namespace

PrivateKey ReadPrivateKeyFile(const std::string& name) {
    std::optional<PrivateKey> key = ReadPrivateKeyPem(KeyText(name));
    if (!key) {
        throw ESignatureError("Not an Ed25519 private key: " + name);
    }
    if (!IsOwnerOnly(name)) {
        throw ESignatureError("Private key file can be read by other users: " + name);
    }
    return *key;
}

PublicKey ReadPublicKeyFile(const std::string& name) {
    const std::optional<PublicKey> key = ReadPublicKeyPem(KeyText(name));
    if (!key) {
        throw ESignatureError("Not an Ed25519 public key: " + name);
    }
    return *key;
}

std::string WriteKeyPair(const std::string& name) {
    // "DIR/" would write DIR/.key and DIR/.pub, files a listing hides.
    const std::string file = FileNamePart(name);
    if (file.empty() || file == "." || file == "..") {
        throw Exception("A key name must end in a file name: " + name);
    }
    const std::string privateName = name + ".key";
    const std::string publicName = name + ".pub";
    for (const std::string& made : {privateName, publicName}) {
        if (StampOfFile(made)) {
            throw EFCreateError("File exists: " + made);
        }
    }
    const PrivateKey key = GeneratePrivateKey();
    const PublicKey point = PublicKeyOf(key);
    NewKeyFile privateFile(privateName, CreateMode::NewPrivate);
    privateFile.Write(PrivateKeyPem(key));
    NewKeyFile publicFile(publicName, CreateMode::NewPublic);
    publicFile.Write(PublicKeyPem(point));
    privateFile.Keep();
    publicFile.Keep();
    return KeyFingerprint(point);
}

} // namespace kestro

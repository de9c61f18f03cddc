// 7z's AES-256 coder: its properties read, the key derived from a password
// and kept once a salt, power and password, and the CBC decryption, against
// a known vector and against the packed bytes 7zz encrypts at test time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "refhost/backend/password_source.h"
#include "refhost/sevenzip/aes_cbc.h"
#include "refhost/sevenzip/aes_key.h"
#include "refhost/sevenzip/aes_key_cache.h"
#include "refhost/sevenzip/folder_layout.h"
#include "refhost/sevenzip/plain_header.h"
#include "refhost/sevenzip/stored_files.h"
#include "refhost/stream/parent_io.h"
#include "refhost/stream/streams.h"
#include "sevenzip_open_archive.h"
#include "tools.h"

namespace rt {
namespace {

std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(std::stoi(text.substr(i, 2), nullptr, 16));
    return bytes;
}

refhost::SecretBytes Utf16le(const std::u16string& text) {
    refhost::SecretBytes bytes(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
        bytes.data()[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
        bytes.data()[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    return bytes;
}

struct PropertiesCase {
    const char* name;
    std::vector<uint8_t> properties;
    refhost::AesPropertiesFault fault;
    unsigned power = 0;
    std::vector<uint8_t> salt;
    std::vector<uint8_t> ivStart;  // the stored IV bytes; the rest are zeros
};

TEST(AesProperties, SizesComeFromTheFirstTwoBytes) {
    using F = refhost::AesPropertiesFault;
    const PropertiesCase cases[] = {
        {"power only", {0x13}, F::kNone, 19, {}, {}},
        {"power only with a stray byte", {0x13, 0x00}, F::kMalformed, 0, {}, {}},
        {"empty", {}, F::kMalformed, 0, {}, {}},
        // Bit 6 adds one IV byte, the low nibble of the second byte more.
        {"IV of 16",
         Hex("530f00112233445566778899aabbccddeeff"),
         F::kNone,
         19,
         {},
         Hex("00112233445566778899aabbccddeeff")},
        // Bit 7 adds one salt byte, the high nibble more.
        {"salt of 2 and IV of 1", Hex("d81011227f"), F::kNone, 24, Hex("1122"), Hex("7f")},
        {"IV one byte short", Hex("5f0f00112233445566778899aabbccddee"), F::kMalformed, 0, {}, {}},
        {"IV one byte over", Hex("5f0f00112233445566778899aabbccddeeff00"), F::kMalformed, 0, {}, {}},
        {"sizes without the second byte", {0x53}, F::kMalformed, 0, {}, {}},
        {"power 25", {0x19}, F::kUnsupported, 0, {}, {}},
        {"an unhashed key", Hex("bf0011"), F::kNone, 0x3F, Hex("11"), {}},
    };
    for (const PropertiesCase& c : cases) {
        SCOPED_TRACE(c.name);
        refhost::AesCoderProperties read;
        ASSERT_EQ(refhost::ReadAesProperties(c.properties, &read), c.fault);
        if (c.fault != F::kNone) continue;
        EXPECT_EQ(read.cyclesPower, c.power);
        EXPECT_EQ(read.salt, c.salt);
        std::vector<uint8_t> iv = c.ivStart;
        iv.resize(refhost::kAesBlockSize, 0);
        EXPECT_EQ(std::vector<uint8_t>(read.iv.begin(), read.iv.end()), iv);
    }
}

TEST(AesCbc, DecryptsTheStandardVectorInPiecesAsWhole) {
    // The AES-256 CBC example of the block cipher modes' standard examples.
    const std::vector<uint8_t> key = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const std::vector<uint8_t> iv = Hex("000102030405060708090a0b0c0d0e0f");
    const std::vector<uint8_t> cipher = Hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");
    const std::vector<uint8_t> plain = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    std::array<uint8_t, refhost::kAesBlockSize> start{};
    std::copy(iv.begin(), iv.end(), start.begin());
    for (const size_t piece : {size_t{16}, size_t{32}}) {
        SCOPED_TRACE(piece);
        refhost::AesCbcDecryptor decryptor(refhost::SecretBytes(key.data(), key.size()), start);
        std::vector<uint8_t> bytes = cipher;
        for (size_t at = 0; at < bytes.size(); at += piece) decryptor.Decrypt(bytes.data() + at, piece);
        EXPECT_EQ(bytes, plain);
    }
}

TEST(AesKey, UnhashedKeyIsSaltThenPasswordPadded) {
    refhost::AesCoderProperties properties;
    properties.cyclesPower = 0x3F;
    properties.salt = {1, 2, 3};
    const refhost::SecretBytes key = refhost::DeriveAesKey(properties, Utf16le(u"ab"));
    std::vector<uint8_t> expected = {1, 2, 3, 'a', 0, 'b', 0};
    expected.resize(refhost::kAesKeySize, 0);
    EXPECT_EQ(std::vector<uint8_t>(key.data(), key.data() + key.size()), expected);
}

TEST(AesKey, IsDerivedOnceForEachSaltPowerAndPassword) {
    refhost::AesCoderProperties base;
    base.cyclesPower = 6;
    base.salt = {9, 9};
    refhost::AesCoderProperties otherSalt = base;
    otherSalt.salt = {9, 8};
    refhost::AesCoderProperties otherPower = base;
    otherPower.cyclesPower = 7;
    const refhost::SecretBytes password = Utf16le(u"pass");
    const refhost::SecretBytes otherPassword = Utf16le(u"pasS");

    const refhost::SecretBytes expected = refhost::DeriveAesKey(base, password);
    const uint64_t before = refhost::AesKeyDerivations();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(refhost::AesKeyFor(base, password) == expected);
    EXPECT_EQ(refhost::AesKeyDerivations(), before + 1);

    // Each of the three makes another key, derived once.
    struct Other {
        const char* name;
        const refhost::AesCoderProperties& properties;
        const refhost::SecretBytes& password;
    };
    const Other others[] = {
        {"salt", otherSalt, password}, {"power", otherPower, password}, {"password", base, otherPassword}};
    for (const Other& other : others) {
        SCOPED_TRACE(other.name);
        const refhost::SecretBytes key = refhost::DeriveAesKey(other.properties, other.password);
        EXPECT_FALSE(key == expected);
        const uint64_t at = refhost::AesKeyDerivations();
        EXPECT_TRUE(refhost::AesKeyFor(other.properties, other.password) == key);
        EXPECT_TRUE(refhost::AesKeyFor(other.properties, other.password) == key);
        EXPECT_EQ(refhost::AesKeyDerivations(), at + 1);
    }
    EXPECT_TRUE(refhost::AesKeyFor(base, password) == expected);
}

// A door that threads wait at until it is opened, for at most a time limit
// so that a fault shows as a failure rather than a hang.
class Gate {
public:
    void Open() {
        const std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return opened_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Opens `gate` when the test leaves, however it leaves, before the futures
// declared ahead of it wait for their threads: no thread is left waiting
// behind a failed assertion.
struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.Open(); }
};

refhost::AesCoderProperties PropertiesOf(unsigned power, uint8_t salt) {
    refhost::AesCoderProperties properties;
    properties.cyclesPower = power;
    properties.salt = {salt};
    return properties;
}

// Stands in for the hashing: a key that names its power and salt.
refhost::SecretBytes MarkedKey(const refhost::AesCoderProperties& properties) {
    refhost::SecretBytes key(refhost::kAesKeySize);
    key.data()[0] = static_cast<uint8_t>(properties.cyclesPower);
    key.data()[1] = properties.salt[0];
    return key;
}

TEST(AesKeyCache, DifferentKeysAreDerivedAtTheSameTime) {
    // The key of power 24 is held up inside its derivation until the key of
    // power 6 is done; one lock over every derivation never lets it be.
    Gate slowStarted, slowMayEnd;
    refhost::AesKeyCache cache(
        [&](const refhost::AesCoderProperties& properties, const refhost::SecretBytes&) {
            if (properties.cyclesPower == 24) {
                slowStarted.Open();
                slowMayEnd.Wait();
            }
            return MarkedKey(properties);
        },
        16);
    const refhost::SecretBytes password = Utf16le(u"pass");
    std::future<refhost::SecretBytes> slow, fast;
    const OpenOnExit release{slowMayEnd};
    slow = std::async(std::launch::async, [&] { return cache.KeyFor(PropertiesOf(24, 1), password); });
    ASSERT_TRUE(slowStarted.Wait());
    fast = std::async(std::launch::async, [&] { return cache.KeyFor(PropertiesOf(6, 2), password); });
    ASSERT_EQ(fast.wait_for(std::chrono::seconds(3)), std::future_status::ready)
        << "a key waited for another key's derivation";
    EXPECT_TRUE(fast.get() == MarkedKey(PropertiesOf(6, 2)));
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    slowMayEnd.Open();
    EXPECT_TRUE(slow.get() == MarkedKey(PropertiesOf(24, 1)));
}

TEST(AesKeyCache, OneKeyAskedByManyThreadsAtOnceIsDerivedOnce) {
    constexpr int kThreads = 6;
    Gate started, mayEnd;
    std::atomic<int> derivations{0};
    std::atomic<int> asking{0};
    refhost::AesKeyCache cache(
        [&](const refhost::AesCoderProperties& properties, const refhost::SecretBytes&) {
            derivations.fetch_add(1);
            started.Open();
            mayEnd.Wait();
            return MarkedKey(properties);
        },
        16);
    const refhost::SecretBytes password = Utf16le(u"pass");
    std::vector<std::future<refhost::SecretBytes>> keys;
    const OpenOnExit release{mayEnd};
    for (int i = 0; i < kThreads; ++i) {
        keys.push_back(std::async(std::launch::async, [&] {
            asking.fetch_add(1);
            return cache.KeyFor(PropertiesOf(19, 7), password);
        }));
    }
    // Every thread asks while the first derivation is still going on.
    ASSERT_TRUE(started.Wait());
    while (asking.load() < kThreads) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    mayEnd.Open();
    for (auto& key : keys) EXPECT_TRUE(key.get() == MarkedKey(PropertiesOf(19, 7)));
    EXPECT_EQ(derivations.load(), 1);
}

TEST(AesKeyCache, AFailedDerivationKeepsNothingAndTheNextCallDerivesAgain) {
    // The first derivation runs out of memory while a second thread wants
    // the same key: that one derives it itself rather than waiting for good,
    // and the key it derives is kept.
    Gate started, mayFail;
    std::atomic<int> derivations{0};
    refhost::AesKeyCache cache(
        [&](const refhost::AesCoderProperties& properties, const refhost::SecretBytes&) {
            if (derivations.fetch_add(1) == 0) {
                started.Open();
                mayFail.Wait();
                throw std::bad_alloc();
            }
            return MarkedKey(properties);
        },
        16);
    const refhost::SecretBytes password = Utf16le(u"pass");
    std::future<refhost::SecretBytes> failing, waiting;
    const OpenOnExit release{mayFail};
    failing = std::async(std::launch::async, [&] { return cache.KeyFor(PropertiesOf(19, 3), password); });
    ASSERT_TRUE(started.Wait());
    waiting = std::async(std::launch::async, [&] { return cache.KeyFor(PropertiesOf(19, 3), password); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mayFail.Open();
    EXPECT_THROW(failing.get(), std::bad_alloc);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(3)), std::future_status::ready)
        << "a thread still waits for a failed derivation";
    EXPECT_TRUE(waiting.get() == MarkedKey(PropertiesOf(19, 3)));
    EXPECT_TRUE(cache.KeyFor(PropertiesOf(19, 3), password) == MarkedKey(PropertiesOf(19, 3)));
    EXPECT_EQ(derivations.load(), 2);
}

// 7zz's own encryption: a file stored (Copy) under AES, its packed bytes
// decrypted here with the key derived from the password.
TEST(AesCoder, DecryptsWhat7zzEncrypts) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    ScratchDir dir;
    const std::string content = TextBytes(5000, 3);
    WriteFile(dir / "f.txt", content);
    for (const std::u16string& password : {std::u16string(u"SECRET"), std::u16string(u"p\u00e4ss w\u00f6rd")}) {
        const std::string utf8 = password == u"SECRET" ? "SECRET" : "p\xc3\xa4ss w\xc3\xb6rd";
        SCOPED_TRACE(utf8);
        fs::remove(dir / "a.7z");
        ASSERT_EQ(
            RunTool({"7zz", "a", "-bso0", "-m0=Copy", "-mhc=off", "-p" + utf8, "a.7z", "f.txt"}, dir.path()).exitCode,
            0);
        std::string error;
        refhost::StreamPtr file = refhost::OpenFileStream((dir / "a.7z").string(), &error);
        ASSERT_TRUE(file) << error;
        refhost::ParentIO io(file.get());
        uint64_t size = 0;
        ASSERT_EQ(io.Size(&size), refhost::kOk);
        std::vector<uint8_t> header;
        ASSERT_TRUE(refhost::ReadPlainHeader(io, 0, size, &header));
        refhost::StoredFiles files;
        refhost::StreamsInfo streams;
        ASSERT_TRUE(refhost::ReadStoredFiles(header, 10, &files, &streams));
        refhost::FolderLayout layout;
        ASSERT_TRUE(refhost::LayOutFiles(files, std::move(streams), &layout));
        ASSERT_EQ(layout.streams.folders.size(), 1u);
        const refhost::HeaderFolder& folder = layout.streams.folders[0];
        const refhost::HeaderCoder* aes = nullptr;
        for (const refhost::HeaderCoder& coder : folder.coders)
            if (coder.method == refhost::kAesMethod) aes = &coder;
        ASSERT_NE(aes, nullptr);
        refhost::AesCoderProperties properties;
        ASSERT_EQ(refhost::ReadAesProperties(aes->properties, &properties), refhost::AesPropertiesFault::kNone);

        std::vector<uint8_t> packed(layout.packSizes[0]);
        ASSERT_EQ(packed.size() % refhost::kAesBlockSize, 0u);
        uint32_t got = 0;
        ASSERT_EQ(io.ReadAt(layout.packOffsets[0], packed.data(), packed.size(), &got), refhost::kOk);
        ASSERT_EQ(got, packed.size());
        refhost::AesCbcDecryptor decryptor(refhost::AesKeyFor(properties, Utf16le(password)), properties.iv);
        decryptor.Decrypt(packed.data(), packed.size());
        ASSERT_GE(packed.size(), content.size());
        EXPECT_EQ(std::string(packed.begin(), packed.begin() + content.size()), content);
    }
}

// The password source set for one test, and none after it.
class GivenPassword {
public:
    explicit GivenPassword(std::string password) {
        refhost::SetPasswordSource([password](std::string* out) {
            *out = password;
            return true;
        });
    }
    ~GivenPassword() { refhost::SetPasswordSource({}); }
};

struct AesArchiveCase {
    const char* name;
    std::vector<std::string> switches;
    bool hiddenNames = false;  // -mhe=on: 7zz lists it only with the password, so its twin without is listed
};

// Every entry of archives 7zz encrypts, names in the clear or encrypted
// too, read in order and then out of order through the host's streams, is
// the file it was made from; the key is derived once for the whole
// archive, however many folders (and the header) share it. The cache
// itself is tested above.
TEST(AesArchives, EveryEntryIsItsFileAndTheKeyIsDerivedOnce) {
    ASSERT_TRUE(Have("7zz")) << "7zz is not installed";
    const AesArchiveCase cases[] = {
        {"a folder a file", {"-mx1", "-ms=off"}},
        {"solid", {"-mx1"}},
        {"LZMA, a folder a file", {"-m0=LZMA", "-ms=off"}},
        {"stored", {"-m0=Copy"}},
        {"BCJ before LZMA2", {"-mf=BCJ", "-m0=LZMA2"}},
        {"Delta before LZMA", {"-mf=Delta:4", "-m0=LZMA"}},
        {"names encrypted, solid", {"-mx1", "-mhe=on"}, true},
        {"names encrypted, a folder a file", {"-mx1", "-ms=off", "-mhe=on"}, true},
    };
    std::map<std::string, std::string> files;
    for (int i = 0; i < 12; ++i) files["f" + std::to_string(i) + ".txt"] = TextBytes(3000 + 777 * i, i);
    files["noise.bin"] = NoiseBytes(40000, 5);
    files["empty"] = "";
    for (const AesArchiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        for (const auto& [path, bytes] : files) WriteFile(dir / "src" / path, bytes);
        // One password for all (under valgrind a derivation takes seconds):
        // the first archive, of many folders, derives its key once, and the
        // others derive it once at most (7zz may give each archive a salt).
        const std::string password = "pw \xc3\xa9";
        const auto make = [&](const std::string& name, bool hidden) {
            std::vector<std::string> args = {"7zz", "a", "-bso0", "-bsp0", "-p" + password};
            for (const std::string& option : c.switches) {
                if (hidden || option != "-mhe=on") args.push_back(option);
            }
            args.insert(args.end(), {"../" + name, "."});
            ASSERT_EQ(RunTool(args, dir / "src").exitCode, 0);
        };
        make("a.7z", c.hiddenNames);
        if (c.hiddenNames) make("twin.7z", false);
        const std::vector<ToolEntry> listing = SevenZipListing(dir / (c.hiddenNames ? "twin.7z" : "a.7z"));
        ASSERT_EQ(listing.size(), files.size());

        const GivenPassword given(password);
        const uint64_t before = refhost::AesKeyDerivations();
        OpenArchive archive(dir / "a.7z");
        ASSERT_EQ(archive.status(), 0);
        std::vector<size_t> order;
        for (size_t i = 0; i < listing.size(); ++i) order.push_back(i);
        // Then back: the last, the first, one in the middle.
        order.insert(order.end(), {listing.size() - 1, 0, listing.size() / 2});
        for (const size_t i : order) {
            SCOPED_TRACE(listing[i].path);
            refhost::StreamPtr entry = archive.Entry(i);
            int32_t status = 0;
            const std::string bytes = Read(entry.get(), 4096 + i, &status);
            EXPECT_EQ(status, HOSTIO_END_OF_DATA);
            EXPECT_TRUE(bytes == files.at(listing[i].path)) << bytes.size() << " bytes";
        }
        if (&c == &cases[0]) {
            EXPECT_EQ(refhost::AesKeyDerivations(), before + 1);
        } else {
            EXPECT_LE(refhost::AesKeyDerivations(), before + 1);
        }
    }
}

}  // namespace
}  // namespace rt

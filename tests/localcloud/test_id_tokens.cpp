// The local cloud's ID tokens: the exact format (checked by signing tokens independently with a
// known key), expiry, every way a token can be malformed or forged, the key file's life cycle and
// use from several threads.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text_codec.h"
#include "localcloud/id_tokens.h"

using velmora::localcloud::IdTokenError;
using velmora::localcloud::IdTokens;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::optional<std::string>)

namespace {

// A fixed instant, so that expiry cases do not depend on the clock.
const auto NOW = std::chrono::system_clock::time_point(1700000000s);

std::string known_key() {
    std::string key;
    for (int i = 0; i < 32; ++i) key += static_cast<char>(i * 7 + 1);
    return key;
}

std::string b64url(std::string_view bytes) {
    auto text = velmora::base::base64_encode(bytes, velmora::base::Base64Alphabet::url_safe);
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

std::string hmac(const std::string& key, const std::string& data) {
    unsigned char mac[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &length);
    return std::string(reinterpret_cast<const char*>(mac), length);
}

// Tokens made by this test alone, from the format's description: "v1." + base64url(payload)
// + "." + base64url(HMAC-SHA256(key, the text before the last dot)).
std::string sign(const std::string& signed_part, const std::string& key = known_key()) {
    return signed_part + "." + b64url(hmac(key, signed_part));
}
std::string forge(const std::string& payload_text, const std::string& key = known_key()) {
    return sign("v1." + b64url(payload_text), key);
}

std::string payload(const std::string& sub, std::int64_t iat, std::int64_t exp) {
    return nlohmann::json{{"sub", sub}, {"iat", iat}, {"exp", exp}}.dump();
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

class IdTokensTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    fs::path path(const char* name) const { return fs::path(_dir->path().toStdString()) / name; }

    // Tokens under the test's known key.
    std::unique_ptr<IdTokens> known() {
        write_file(path("known.key"), known_key());
        return std::make_unique<IdTokens>(path("known.key"));
    }

  private slots:
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
    }

    void issued_tokens_have_the_documented_format() {
        const auto tokens = known();
        const auto token = tokens->issue("user-1", 3600s, NOW);
        QCOMPARE(token, forge(R"({"sub":"user-1","iat":1700000000,"exp":1700003600})"));
        QCOMPARE(tokens->verify(token, NOW), std::optional<std::string>("user-1"));
    }

    void expiry_data() {
        QTest::addColumn<int>("seconds_after_issue");
        QTest::addColumn<bool>("valid");
        QTest::newRow("at issue") << 0 << true;
        QTest::newRow("before issue") << -30 << true;
        QTest::newRow("last valid second") << 59 << true;
        QTest::newRow("at expiry") << 60 << false;
        QTest::newRow("long after") << 86400 << false;
    }
    void expiry() {
        QFETCH(int, seconds_after_issue);
        QFETCH(bool, valid);
        const auto tokens = known();
        const auto token = tokens->issue("user-1", 60s, NOW);
        const auto user = tokens->verify(token, NOW + std::chrono::seconds(seconds_after_issue));
        QCOMPARE(user.has_value(), valid);
        if (valid) QCOMPARE(*user, std::string("user-1"));
    }

    void malformed_and_forged_tokens_data() {
        QTest::addColumn<std::string>("token");
        QTest::addColumn<std::optional<std::string>>("expected");
        const auto good = payload("user-1", 1700000000, 1700003600);
        const std::optional<std::string> refused;
        QTest::newRow("well-formed") << forge(good) << std::optional<std::string>("user-1");
        QTest::newRow("other key") << forge(good, std::string(32, 'k')) << refused;
        QTest::newRow("empty") << std::string() << refused;
        QTest::newRow("prefix only") << std::string("v1.") << refused;
        QTest::newRow("no signature") << "v1." + b64url(good) << refused;
        QTest::newRow("other version") << sign("v2." + b64url(good)) << refused;
        const auto token = forge(good);
        auto flipped = token;
        flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
        QTest::newRow("signature changed") << flipped << refused;
        QTest::newRow("signature cut") << token.substr(0, token.size() - 1) << refused;
        QTest::newRow("signature padded") << token + "=" << refused;
        const auto dot = token.rfind('.');
        QTest::newRow("payload changed")
            << "v1." + b64url(payload("user-2", 1700000000, 1700003600)) + token.substr(dot)
            << refused;
        QTest::newRow("extra part") << sign("v1.e30." + b64url(good)) << refused;
        // JSON may end in white space: a payload whose standard Base64 needs padding.
        const auto unaligned = good.size() % 3 == 0 ? good + " " : good;
        QTest::newRow("payload padded")
            << sign("v1." + velmora::base::base64_encode(unaligned,
                                                         velmora::base::Base64Alphabet::url_safe))
            << refused;
        QTest::newRow("payload unpadded")
            << forge(unaligned) << std::optional<std::string>("user-1");
        QTest::newRow("not JSON") << forge("user-1") << refused;
        QTest::newRow("array") << forge(R"(["user-1"])") << refused;
        QTest::newRow("no sub") << forge(R"({"iat":1700000000,"exp":1700003600})") << refused;
        QTest::newRow("empty sub") << forge(payload("", 1700000000, 1700003600)) << refused;
        QTest::newRow("numeric sub")
            << forge(R"({"sub":7,"iat":1700000000,"exp":1700003600})") << refused;
        QTest::newRow("no exp") << forge(R"({"sub":"u","iat":1700000000})") << refused;
        QTest::newRow("text exp") << forge(R"({"sub":"u","iat":1,"exp":"1700003600"})") << refused;
        QTest::newRow("fractional exp")
            << forge(R"({"sub":"u","iat":1,"exp":1700003600.5})") << refused;
        QTest::newRow("no iat") << forge(R"({"sub":"u","exp":1700003600})") << refused;
        QTest::newRow("nested") << forge(R"({"sub":"u","iat":1,"exp":1700003600,"x":{}})")
                                << refused;
        QTest::newRow("correctly signed but too long")
            << forge(payload(std::string(4000, 'u'), 1700000000, 1700003600)) << refused;
        QTest::newRow("long but within the limit")
            << forge(payload(std::string(2900, 'u'), 1700000000, 1700003600))
            << std::optional<std::string>(std::string(2900, 'u'));
    }
    void malformed_and_forged_tokens() {
        QFETCH(std::string, token);
        QFETCH(std::optional<std::string>, expected);
        QCOMPARE(known()->verify(token, NOW), expected);
    }

    void the_key_file_is_created_private_and_reused() {
        const auto key_file = path("keys/id-token.key");
        std::string token;
        {
            IdTokens tokens(key_file);
            token = tokens.issue("user-1", 3600s);
        }
        struct stat st {};
        QCOMPARE(::stat(key_file.c_str(), &st), 0);
        QCOMPARE(st.st_mode & 07777, 0600u);
        QCOMPARE(st.st_size, 32);
        const auto key = file_bytes(key_file);

        IdTokens again(key_file);
        QCOMPARE(again.verify(token), std::optional<std::string>("user-1"));
        QCOMPARE(file_bytes(key_file), key);
        QCOMPARE(IdTokens(path("other.key")).verify(token), std::optional<std::string>());
        QVERIFY(file_bytes(path("other.key")) != key);
    }

    void unusable_key_files_data() {
        QTest::addColumn<std::string>("content");
        QTest::newRow("empty") << std::string();
        QTest::newRow("31 bytes") << std::string(31, 'k');
        QTest::newRow("33 bytes") << std::string(33, 'k');
        QTest::newRow("a key in hex") << std::string(64, 'a');
    }
    void unusable_key_files() {
        QFETCH(std::string, content);
        write_file(path("bad.key"), content);
        QVERIFY_THROWS_EXCEPTION(IdTokenError, IdTokens{path("bad.key")});
        QCOMPARE(file_bytes(path("bad.key")), content);  // never replaced
    }

    void unreadable_key_paths_throw() {
        fs::create_directories(path("a-folder"));
        QVERIFY_THROWS_EXCEPTION(IdTokenError, IdTokens{path("a-folder")});
        write_file(path("target.key"), known_key());
        fs::create_symlink(path("target.key"), path("link.key"));
        QVERIFY_THROWS_EXCEPTION(IdTokenError, IdTokens{path("link.key")});
    }

    void bad_arguments_to_issue_throw() {
        const auto tokens = known();
        QVERIFY_THROWS_EXCEPTION(IdTokenError, tokens->issue("", 60s, NOW));
        QVERIFY_THROWS_EXCEPTION(IdTokenError, tokens->issue(std::string(257, 'u'), 60s, NOW));
        QVERIFY_THROWS_EXCEPTION(IdTokenError, tokens->issue("u\xff", 60s, NOW));
        QVERIFY_THROWS_EXCEPTION(IdTokenError, tokens->issue("user-1", 0s, NOW));
        QVERIFY_THROWS_EXCEPTION(IdTokenError, tokens->issue("user-1", -5s, NOW));
    }

    void concurrent_issue_and_verify() {
        const auto tokens = known();
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 250; ++i) {
                    const auto user = "user-" + std::to_string(t) + "-" + std::to_string(i);
                    const auto token = tokens->issue(user, 60s, NOW);
                    if (tokens->verify(token, NOW) != user) ++failures;
                    if (tokens->verify(token + "x", NOW)) ++failures;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        QCOMPARE(failures.load(), 0);
    }
};

QTEST_APPLESS_MAIN(IdTokensTest)
#include "test_id_tokens.moc"

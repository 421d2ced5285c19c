// The Fernet cipher against the published token vectors, plus what the vectors leave open:
// non-canonical token texts, tampering anywhere in a token, the time checks' edges and key
// validation.

#include <openssl/hmac.h>

#include <QDateTime>
#include <QtTest>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "backend/fernet.h"
#include "base/text_codec.h"

using namespace velmora::backend::fernet;
using json = nlohmann::json;

// Lets QVariant carry these types, which the typed columns of the data tables need. The macro has
// to stand at global scope, ahead of the first use in addColumn or QFETCH.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::optional<std::int64_t>)

namespace {

// Must match the secret of the first entry in verify.json, because
// token_text_variants_are_rejected decrypts that entry's token with it.
constexpr const char* VECTOR_KEY = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

// The directory comes from a macro that must expand to a string literal. A missing file throws, so
// a wrong path cannot pass for an empty vector set.
json read_vectors(const char* name) {
    std::ifstream in(std::string(VELMORA_FERNET_VECTORS) + "/" + name);
    if (!in) throw std::runtime_error(std::string("missing test vectors ") + name);
    return json::parse(in);
}

// The UTC offset in the text counts: "1970-01-01T01:00:00+01:00" gives 0. A time without an offset
// would be read as local time and vary between machines.
std::int64_t epoch_seconds(const std::string& rfc3339) {
    const auto t = QDateTime::fromString(QString::fromStdString(rfc3339), Qt::ISODate);
    if (!t.isValid()) throw std::runtime_error("bad time in vectors: " + rfc3339);
    return t.toSecsSinceEpoch();
}

// Tokens and keys are URL-safe Base64 (the codec's own cases are in test_text_codec).
std::string base64url_encode(std::string_view bytes) {
    return velmora::base::base64_encode(bytes, velmora::base::Base64Alphabet::url_safe);
}
std::optional<std::string> base64url_decode(std::string_view text) {
    return velmora::base::base64_decode_strict(text, velmora::base::Base64Alphabet::url_safe);
}

// Throws where base64url_decode returns nullopt, since undecodable input here means the test's own
// setup is broken, not that a check failed.
std::string decoded(const std::string& token) {
    auto bytes = base64url_decode(token);
    if (!bytes) throw std::runtime_error("test token is not Base64");
    return *bytes;
}

// Re-signs raw token bytes (everything but the trailing MAC) with the signing half of `key`,
// so that format checks can be exercised on tokens whose signature is valid.
std::string signed_token(const std::string& key, const std::string& body) {
    // A key decodes to 32 bytes, and the first 16 are the signing half, hence the length of 16
    // passed to HMAC.
    const auto raw = decoded(key);
    unsigned char mac[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), raw.data(), 16, reinterpret_cast<const unsigned char*>(body.data()),
         body.size(), mac, &length);
    return base64url_encode(body + std::string(reinterpret_cast<const char*>(mac), length));
}

}  // namespace

class FernetTest : public QObject {
    Q_OBJECT

  private slots:
    void generate_vectors_reproduce_the_exact_token() {
        const auto vectors = read_vectors("generate.json");
        // With an empty file the loop below would pass without checking a single token.
        QVERIFY(!vectors.empty());
        for (const auto& v : vectors) {
            Iv iv{};
            // QCOMPARE returns from the test on a mismatch, so the copy loop never indexes past
            // the end of the JSON array.
            QCOMPARE(v["iv"].size(), iv.size());
            for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = v["iv"][i].get<std::uint8_t>();
            // Passing the IV and the time makes encryption deterministic, so the whole token text
            // can be compared. The two-argument form used elsewhere gives a different token on
            // each call.
            const auto token = encrypt(v["secret"].get<std::string>(), v["src"].get<std::string>(),
                                       iv, epoch_seconds(v["now"]));
            QCOMPARE(token, v["token"].get<std::string>());
        }
    }

    void verify_vectors_decrypt() {
        const auto vectors = read_vectors("verify.json");
        QVERIFY(!vectors.empty());
        for (const auto& v : vectors) {
            const auto secret = v["secret"].get<std::string>();
            const auto token = v["token"].get<std::string>();
            const auto plain =
                decrypt(secret, token, v["ttl_sec"].get<std::int64_t>(), epoch_seconds(v["now"]));
            QVERIFY(plain.has_value());
            QCOMPARE(*plain, v["src"].get<std::string>());
            QCOMPARE(decrypt(secret, token), plain);  // no time check at all
        }
    }

    // Every invalid vector is rejected under its TTL and time. Two of them are authentic tokens
    // that fail only the time check, so without one (as the vault reads) they decrypt.
    void invalid_vectors_are_rejected_data() {
        QTest::addColumn<std::string>("secret");
        QTest::addColumn<std::string>("token");
        // Values are cast to qint64 to fit this column, because std::int64_t can be a distinct
        // type (long on 64-bit Linux, where qint64 is long long) and Qt checks column types
        // exactly.
        QTest::addColumn<qint64>("ttl");
        QTest::addColumn<qint64>("now");
        QTest::addColumn<bool>("authentic");
        // Matched against the vectors' desc text character by character. If one is reworded in the
        // JSON, its row gets authentic = false and fails the second check, since the token does
        // decrypt without a time.
        const std::set<std::string> only_time_fails = {"far-future TS (unacceptable clock skew)",
                                                       "expired TTL"};
        const auto vectors = read_vectors("invalid.json");
        for (const auto& v : vectors) {
            const auto desc = v["desc"].get<std::string>();
            QTest::newRow(desc.c_str())
                << v["secret"].get<std::string>() << v["token"].get<std::string>()
                << qint64(v["ttl_sec"].get<std::int64_t>()) << qint64(epoch_seconds(v["now"]))
                << (only_time_fails.count(desc) == 1);
        }
        QCOMPARE(only_time_fails.size(), std::size_t(2));
    }
    void invalid_vectors_are_rejected() {
        QFETCH(std::string, secret);
        QFETCH(std::string, token);
        QFETCH(qint64, ttl);
        QFETCH(qint64, now);
        QFETCH(bool, authentic);
        QCOMPARE(decrypt(secret, token, ttl, now), std::nullopt);
        QCOMPARE(decrypt(secret, token).has_value(), authentic);
    }

    // Sizes sit around the 16-byte AES block, where padding changes: 15 bytes get 1 byte of
    // padding and fill one block, 16 get a whole extra block, and 17 get 15 bytes and fill two.
    void round_trip_data() {
        QTest::addColumn<std::string>("plaintext");
        QTest::newRow("empty") << std::string();
        QTest::newRow("one byte") << std::string("x");
        QTest::newRow("one short of a block") << std::string(15, 'a');
        QTest::newRow("exactly one block") << std::string(16, 'b');
        QTest::newRow("one past a block") << std::string(17, 'c');
        // The explicit length of 6 is needed because a std::string built from the bare literal
        // would stop at the leading NUL and be empty.
        QTest::newRow("binary with NULs") << std::string("\0\xff\x80\0zz", 6);
        QTest::newRow("non-ASCII") << std::string("Ålesund – 東京 🎤");
        QTest::newRow("large") << std::string(100'000, 'q');
    }
    void round_trip() {
        QFETCH(std::string, plaintext);
        const auto key = generate_key();
        const auto first = encrypt(key, plaintext);
        const auto second = encrypt(key, plaintext);
        QVERIFY(first != second);  // a fresh IV every time
        QCOMPARE(decrypt(key, first), std::optional<std::string>(plaintext));
        QCOMPARE(decrypt(key, second), std::optional<std::string>(plaintext));
        // The token's stamp is the current time: it passes a generous TTL right away.
        QCOMPARE(decrypt(key, first, 3600), std::optional<std::string>(plaintext));
        // A well-formed but wrong key yields nullopt, not an exception; InvalidKeyError is for
        // keys that are malformed.
        QCOMPARE(decrypt(generate_key(), first), std::nullopt);
    }

    // Any change to any byte of a token, and any truncation, is caught.
    void every_altered_byte_and_truncation_is_rejected() {
        const auto key = generate_key();
        // The 19 characters pad to 32 bytes of ciphertext, so raw holds 1 + 8 + 16 + 32 + 32 = 89
        // bytes. Changes are made to these bytes and encoded again, so the Base64 text stays well
        // formed and the rejection has to come from the token checks.
        const auto raw = decoded(encrypt(key, "refresh-token-value"));
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Flips the lowest and then the highest bit of the byte, which makes 178 altered
            // tokens for 89 bytes.
            for (unsigned char flip : {0x01, 0x80}) {
                auto altered = raw;
                altered[i] = char(altered[i] ^ flip);
                QVERIFY2(!decrypt(key, base64url_encode(altered)),
                         qPrintable(QString("byte %1 flipped").arg(i)));
            }
        }
        // Runs from the empty token, n = 0, to one that lacks just the last MAC byte.
        for (std::size_t n = 0; n < raw.size(); ++n) {
            QVERIFY2(!decrypt(key, base64url_encode(raw.substr(0, n))),
                     qPrintable(QString("cut to %1 bytes").arg(n)));
        }
        // Sixteen extra bytes keep the ciphertext length a multiple of the block size, so a length
        // check alone would not notice them.
        QVERIFY(!decrypt(key, base64url_encode(raw + std::string(16, '\0'))));
    }

    // Structural checks hold even when the signature is right.
    void malformed_but_signed_tokens_are_rejected_data() {
        QTest::addColumn<int>("version");
        QTest::addColumn<int>("cipher_bytes");  // how much of the ciphertext to keep; -1: all
        QTest::addColumn<bool>("accepted");
        // Shows that a token re-signed by signed_token is accepted when nothing else changes, so
        // the other rows fail because of their altered field and not because of the helper.
        QTest::newRow("control: as encrypted") << 0x80 << -1 << true;
        QTest::newRow("version 0x81") << 0x81 << -1 << false;
        QTest::newRow("version 0x00") << 0x00 << -1 << false;
        QTest::newRow("no ciphertext") << 0x80 << 0 << false;
        QTest::newRow("partial block") << 0x80 << 15 << false;
        QTest::newRow("one and a half blocks") << 0x80 << 24 << false;
    }
    void malformed_but_signed_tokens_are_rejected() {
        QFETCH(int, version);
        QFETCH(int, cipher_bytes);
        QFETCH(bool, accepted);
        const auto key = generate_key();
        const auto raw = decoded(encrypt(key, std::string(20, 'p')));  // two blocks
        const std::size_t header_bytes = 1 + 8 + 16;
        // Drops the 32-byte MAC. The 20 characters encrypt to 32 bytes, so 89 raw bytes leave a
        // body of 57, and cipher_bytes = 24 then cuts it to 25 + 24 = 49.
        std::string body = raw.substr(0, raw.size() - 32);
        if (cipher_bytes >= 0) body = body.substr(0, header_bytes + std::size_t(cipher_bytes));
        // Has to happen before signing, so that the MAC covers the changed version byte.
        body[0] = char(version);
        QCOMPARE(decrypt(key, signed_token(key, body)).has_value(), accepted);
    }

    // Time checks: expiry at the TTL's edge, clock skew at 60 s, and none without ttl/now.
    void time_checks_data() {
        QTest::addColumn<qint64>("stamp");
        QTest::addColumn<std::optional<std::int64_t>>("ttl");
        QTest::addColumn<std::optional<std::int64_t>>("now");
        QTest::addColumn<bool>("accepted");
        using O = std::optional<std::int64_t>;
        const qint64 t = 1'000'000'000;
        QTest::newRow("at the TTL's end") << t << O(100) << O(t + 100) << true;
        QTest::newRow("one second past the TTL") << t << O(100) << O(t + 101) << false;
        QTest::newRow("60 s in the future") << t << O(100) << O(t - 60) << true;
        QTest::newRow("61 s in the future") << t << O(100) << O(t - 61) << false;
        // The skew limit depends on now being given, not on a TTL: 61 s ahead is refused here,
        // while the row after it shows that age does not matter without a TTL.
        QTest::newRow("future without TTL but with now") << t << O() << O(t - 61) << false;
        QTest::newRow("old without TTL but with now") << t << O() << O(t + 1'000'000) << true;
        QTest::newRow("far future without any check") << t << O() << O() << true;
        // With a TTL but no now, the real clock is used, and a stamp from 2001 is far more than 60
        // s old.
        QTest::newRow("year 2001 with a TTL against the clock") << t << O(60) << O() << false;
        // Stamp plus TTL would exceed the 64-bit range. The age, 5 s, is what has to be weighed
        // against the TTL.
        QTest::newRow("huge TTL does not overflow") << t << O(INT64_MAX) << O(t + 5) << true;
        // Here both stamp + 10 and now + 60 would overflow, yet the age is 0 and the token is
        // valid.
        QTest::newRow("stamp at the end of time")
            << qint64(INT64_MAX) << O(10) << O(INT64_MAX) << true;
        // Minus one has all 64 bits set. Read as an unsigned stamp it lies beyond even a now of
        // INT64_MAX, so it counts as too far in the future.
        QTest::newRow("stamp beyond any clock") << qint64(-1) << O(10) << O(INT64_MAX) << false;
    }
    void time_checks() {
        QFETCH(qint64, stamp);
        QFETCH(std::optional<std::int64_t>, ttl);
        QFETCH(std::optional<std::int64_t>, now);
        QFETCH(bool, accepted);
        const auto key = generate_key();
        // The stamp goes in through the explicit-time form of encrypt, so the token is properly
        // signed and the outcome rests on the time checks.
        const auto token = encrypt(key, "t", Iv{}, stamp);
        QCOMPARE(decrypt(key, token, ttl, now).has_value(), accepted);
    }

    // A valid token in a non-canonical spelling is not accepted either.
    void token_text_variants_are_rejected_data() {
        QTest::addColumn<std::string>("suffix");
        QTest::addColumn<int>("cut");
        QTest::newRow("trailing newline") << std::string("\n") << 0;
        QTest::newRow("trailing blank") << std::string(" ") << 0;
        QTest::newRow("padding removed") << std::string() << 2;
        QTest::newRow("one padding char removed") << std::string() << 1;
    }
    void token_text_variants_are_rejected() {
        QFETCH(std::string, suffix);
        QFETCH(int, cut);
        // The vector token ends in "==".
        std::string token = read_vectors("verify.json")[0]["token"].get<std::string>();
        QVERIFY(token.size() > 2 && token.substr(token.size() - 2) == "==");
        // Proves that the unchanged token decrypts, so the rejection below can be put down to its
        // spelling alone.
        QVERIFY(decrypt(VECTOR_KEY, token).has_value());
        // Cuts first and then appends. Each row uses one of the two: a cut of 2 removes the whole
        // "==", a cut of 1 leaves a single "=".
        token = token.substr(0, token.size() - std::size_t(cut)) + suffix;
        QCOMPARE(decrypt(VECTOR_KEY, token), std::nullopt);
    }

    // The set drops duplicates, so a final size below 50 would mean that generate_key repeated
    // itself.
    void generated_keys() {
        std::set<std::string> keys;
        for (int i = 0; i < 50; ++i) {
            const auto key = generate_key();
            QCOMPARE(key.size(), KEY_TEXT_LENGTH);
            const auto raw = base64url_decode(key);
            QVERIFY(raw.has_value());
            QCOMPARE(raw->size(), KEY_BYTES);
            keys.insert(key);
        }
        QCOMPARE(keys.size(), std::size_t(50));
    }

    // A malformed key throws the project's own error, whose text never repeats the key.
    void malformed_keys_throw_without_revealing_them_data() {
        QTest::addColumn<std::string>("key");
        const std::string good = VECTOR_KEY;
        QTest::newRow("empty") << std::string();
        QTest::newRow("one character short") << good.substr(0, 43);
        QTest::newRow("trailing newline") << good + "\n";
        // Both 31 and 33 bytes encode to 44 characters, the same as a proper 32-byte key, so these
        // two rows pass any check of the text length and need one on the decoded size.
        QTest::newRow("31 bytes") << base64url_encode(std::string(31, 'k'));
        QTest::newRow("33 bytes") << base64url_encode(std::string(33, 'k'));
        // The same key as VECTOR_KEY with '/' and '+' in place of '_' and '-': its length and
        // bytes would be right, but the alphabet is not.
        QTest::newRow("standard alphabet")
            << std::string("cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4=");
        QTest::newRow("plain text") << std::string("not a key at all, but secret text!!!!!!!!!!!");
    }
    void malformed_keys_throw_without_revealing_them() {
        QFETCH(std::string, key);
        // Made with a good key, so in the decrypt call below the malformed key is the one thing
        // wrong.
        const auto token = encrypt(VECTOR_KEY, "x");
        // The QtTest macros return from the enclosing function, which here is this lambda. A
        // failure is recorded, but the remaining check calls in the test still run.
        auto check = [&](auto&& call) {
            try {
                call();
                QFAIL("no error for a malformed key");
            } catch (const InvalidKeyError& e) {
                const std::string text = e.what();
                QVERIFY(!text.empty());
                // An empty key is found in any text, so without the size guard that row would
                // always fail.
                if (key.size() >= 4) QVERIFY(text.find(key) == std::string::npos);
                // Looking for the first 12 characters also catches a message that quotes just the
                // beginning of the key.
                if (key.size() >= 12) QVERIFY(text.find(key.substr(0, 12)) == std::string::npos);
            }
        };
        // The braces matter: Fernet(key); as a statement would declare a new variable named key
        // instead of constructing from the existing one.
        check([&] { Fernet{key}; });
        check([&] { encrypt(key, "x"); });
        check([&] { decrypt(key, token); });
        bool caught_as_project_error = false;
        try {
            // Caught by the base type this time, which works only if the thrown error derives from
            // velmora::base::Error.
            Fernet{key};
        } catch (const velmora::base::Error&) {
            caught_as_project_error = true;
        }
        QVERIFY(caught_as_project_error);
    }
};

// Runs without any QCoreApplication, which is enough because these tests make plain synchronous
// calls and need no event loop.
QTEST_APPLESS_MAIN(FernetTest)
#include "test_fernet.moc"

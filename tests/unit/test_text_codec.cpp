// The one UTF-8 decoder and the one Base64 codec: Unicode's well-formedness rules with the
// maximal-subpart replacement, cutting text at character boundaries, canonical Base64 for tokens
// and lenient Base64 for decorated answers.

#include <QtTest>
#include <optional>
#include <string>
#include <vector>

#include "base/text_codec.h"

using namespace velmora::base;

// Lets these types be used as test data columns. The macro has to stand at global scope, outside
// the unnamed namespace that follows.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::optional<std::string>)
Q_DECLARE_METATYPE(velmora::base::Base64Alphabet)

namespace {

// The code points of `text` with every ill-formed step replaced by U+FFFD (the decoder's own
// replacement), and whether every step that gave U+FFFD said it was ill-formed.
struct Decoded {
    // One entry per decoding step, so its length is the number of characters plus the number of
    // replacements.
    std::vector<char32_t> code_points;
    bool consistent = true;
};
// Decodes one step at a time and moves on by the size each step reports. The number of replacement
// characters thus shows how the decoder divides ill-formed bytes into steps.
Decoded decode_all(std::string_view text) {
    Decoded out;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto step = velmora::base::decode_utf8(text, pos);
        out.code_points.push_back(step.code_point);
        // Treats U+FFFD as a sure sign of an ill-formed step. A test text must therefore not
        // contain a properly encoded U+FFFD, because that step would be valid and still give this
        // code point.
        out.consistent = out.consistent &&
                         step.valid == (step.code_point != velmora::base::REPLACEMENT_CHARACTER);
        if (step.size == 0) {
            out.consistent = false;  // no progress: stop rather than loop for ever
            break;
        }
        pos += step.size;
    }
    return out;
}

// Writes the code points in hexadecimal, so {0xe5, 0x20ac} becomes "e5 20ac". Comparing strings
// lets a failed test print both sequences in readable form.
QString code_points(const std::vector<char32_t>& cps) {
    QStringList parts;
    for (const auto cp : cps) parts << QString::number(static_cast<uint>(cp), 16);
    return parts.join(' ');
}

constexpr char32_t R = velmora::base::REPLACEMENT_CHARACTER;

}  // namespace

class TextCodecTest : public QObject {
    Q_OBJECT

  private slots:
    // Each text decodes to these code points, U+FFFD standing for each maximal ill-formed
    // subpart; the first ill-formed byte is where find_invalid_utf8 points.
    void utf8_decoding_data() {
        QTest::addColumn<std::string>("text");
        QTest::addColumn<QString>("code_points");
        QTest::addColumn<int>("first_invalid");  // -1: well-formed

        // Turns the expected code points into the same text form that the test builds from the
        // decoder's result.
        const auto row = [](const char* name, std::string text, std::vector<char32_t> cps,
                            int first_invalid) {
            QTest::newRow(name) << text << code_points(cps) << first_invalid;
        };
        row("empty", "", {}, -1);
        row("ASCII", "Ab~", {'A', 'b', '~'}, -1);
        row("two, three and four bytes", "\xc3\xa5\xe2\x82\xac\xf0\x9f\x8e\xa4",
            {0xe5, 0x20ac, 0x1f3a4}, -1);
        // The edges of the encoded lengths: U+0080 and U+07FF take two bytes, U+0800 and U+FFFF
        // three.
        row("lowest and highest of each length", "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf",
            {0x80, 0x7ff, 0x800, 0xffff}, -1);
        row("last code point", "\xf4\x8f\xbf\xbf", {0x10ffff}, -1);
        // The length is given because a string built from the bare literal would end at the NUL.
        row("NUL is a character", std::string("a\0b", 3), {'a', 0, 'b'}, -1);
        row("overlong two bytes", "\xc0\xaf", {R, R}, 0);
        // After E0 the second byte must be at least A0, so 80 cannot continue it. E0 is replaced
        // alone, and 80 and AF follow as two stray continuation bytes, which makes three
        // replacements.
        row("overlong three bytes", "\xe0\x80\xaf", {R, R, R}, 0);
        row("overlong four bytes", "\xf0\x80\x80\xaf", {R, R, R, R}, 0);
        // After ED the second byte may be at most 9F, which keeps surrogates out. The sequence
        // breaks right after ED, at offset 1, and each of its three bytes is replaced separately.
        row("encoded surrogate", "x\xed\xa0\x80", {'x', R, R, R}, 1);
        // After F4 the second byte may be at most 8F, so 90 would lead past U+10FFFF and each of
        // the four bytes is replaced by itself.
        row("beyond U+10FFFF", "\xf4\x90\x80\x80", {R, R, R, R}, 0);
        row("lead bytes that never start a character", "\xf5\xff\xfe", {R, R, R}, 0);
        row("lone continuation byte", "a\x80z", {'a', R, 'z'}, 1);
        // E2 82 is a proper beginning of a three-byte character, so both bytes together give one
        // replacement. The reported offset 2 is where that beginning starts, not where the text
        // ends.
        row("truncated at the end", "ok\xe2\x82", {'o', 'k', R}, 2);
        // The literal is split because A is a hexadecimal digit and would otherwise be read as
        // part of the escape before it.
        row("truncated before a character",
            "\xf0\x9f\x8e"
            "A",
            {R, 'A'}, 0);
        // C3 cannot continue E2, but it is not swallowed either: it starts the next step and
        // decodes with A5 to U+00E5.
        row("broken by a lead byte", "\xe2\xc3\xa5", {R, 0xe5}, 0);
        // The example of the Unicode standard's replacement policy (U+FFFD substitution of
        // maximal subparts).
        row("maximal subparts", "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
            {'a', R, R, R, 'b', R, 'c', R, R, 'd'}, 1);
    }
    void utf8_decoding() {
        QFETCH(std::string, text);
        QFETCH(QString, code_points);
        QFETCH(int, first_invalid);
        const auto decoded = decode_all(text);
        // The leading `::` selects the helper function, since `QFETCH` has declared a local
        // variable of the same name.
        QCOMPARE(::code_points(decoded.code_points), code_points);
        QVERIFY(decoded.consistent);
        const auto found = velmora::base::find_invalid_utf8(text);
        // Maps an empty result to -1, the value that the data rows use for well-formed text.
        QCOMPARE(found ? int(*found) : -1, first_invalid);
        QCOMPARE(velmora::base::is_valid_utf8(text), first_invalid < 0);
    }

    void utf8_prefix_never_splits_a_character_data() {
        QTest::addColumn<std::string>("text");
        QTest::addColumn<int>("max");
        QTest::addColumn<int>("length");
        // The characters take 1, 2, 3 and 4 bytes and start at offsets 0, 1, 3 and 6, ten bytes in
        // all. A limit of 8 falls inside the last one, so the cut moves back to 6; a limit of 2
        // falls inside å and moves back to 1.
        const std::string mixed = "a\xc3\xa5\xe2\x82\xac\xf0\x9f\x8e\xa4";  // a å € 🎤
        QTest::newRow("all fits") << mixed << 100 << int(mixed.size());
        QTest::newRow("exactly fits") << mixed << int(mixed.size()) << int(mixed.size());
        QTest::newRow("inside the four bytes") << mixed << 8 << 6;
        QTest::newRow("after the three bytes") << mixed << 6 << 6;
        QTest::newRow("inside the two bytes") << mixed << 2 << 1;
        QTest::newRow("nothing") << mixed << 0 << 0;
        QTest::newRow("ASCII") << std::string("abcdef") << 4 << 4;
    }
    void utf8_prefix_never_splits_a_character() {
        QFETCH(std::string, text);
        QFETCH(int, max);
        QFETCH(int, length);
        const auto kept = velmora::base::utf8_prefix_length(text, std::size_t(max));
        QCOMPARE(int(kept), length);
        QVERIFY(velmora::base::is_valid_utf8(std::string_view(text).substr(0, kept)));
    }

    // The lengths from 0 to 6 cover each remainder of a three-byte group: one byte left over gives
    // two pads, two bytes give one, and a full group gives none.
    void base64_encoding_data() {
        QTest::addColumn<velmora::base::Base64Alphabet>("alphabet");
        QTest::addColumn<std::string>("bytes");
        QTest::addColumn<std::string>("text");
        const auto url = velmora::base::Base64Alphabet::url_safe;
        const auto standard = velmora::base::Base64Alphabet::standard;
        QTest::newRow("empty") << url << std::string() << std::string();
        QTest::newRow("f") << url << std::string("f") << std::string("Zg==");
        QTest::newRow("fo") << url << std::string("fo") << std::string("Zm8=");
        QTest::newRow("foo") << url << std::string("foo") << std::string("Zm9v");
        QTest::newRow("foob") << url << std::string("foob") << std::string("Zm9vYg==");
        QTest::newRow("fooba") << url << std::string("fooba") << std::string("Zm9vYmE=");
        QTest::newRow("foobar") << url << std::string("foobar") << std::string("Zm9vYmFy");
        // FB FF BF splits into the six-bit values 62, 63, 62, 63. These are the two values on
        // which the alphabets differ, so this row and the next one tell them apart.
        QTest::newRow("URL-safe characters")
            << url << std::string("\xfb\xff\xbf") << std::string("-_-_");
        QTest::newRow("standard characters")
            << standard << std::string("\xfb\xff\xbf") << std::string("+/+/");
        QTest::newRow("all zero") << url << std::string(3, '\0') << std::string("AAAA");
        QTest::newRow("NUL inside") << standard << std::string("a\0b", 3) << std::string("YQBi");
    }
    void base64_encoding() {
        QFETCH(velmora::base::Base64Alphabet, alphabet);
        QFETCH(std::string, bytes);
        QFETCH(std::string, text);
        QCOMPARE(base64_encode(bytes, alphabet), text);
        QCOMPARE(base64_decode_strict(text, alphabet), std::optional<std::string>(bytes));
        // The lenient decoder takes no alphabet and reads the standard one. URL-safe rows
        // therefore hand it an empty text and expect empty bytes back.
        QCOMPARE(velmora::base::base64_decode_lenient(
                     alphabet == velmora::base::Base64Alphabet::standard ? text : ""),
                 alphabet == velmora::base::Base64Alphabet::standard ? bytes : std::string());
    }

    // Every byte value in every position of a group, through both decoders.
    void every_byte_round_trips() {
        std::string bytes;
        for (int i = 0; i < 256; ++i) bytes.push_back(char(i));
        for (std::size_t length = 0; length <= 5; ++length) {
            // The bound allows the last piece to end exactly at the end of `bytes`, and for length
            // 0 it also allows a start at the very end.
            for (std::size_t start = 0; start + length <= bytes.size(); ++start) {
                const auto piece = bytes.substr(start, length);
                for (const auto alphabet : {velmora::base::Base64Alphabet::standard,
                                            velmora::base::Base64Alphabet::url_safe}) {
                    const auto text = base64_encode(piece, alphabet);
                    // Each started group of three bytes gives four characters: 4 bytes give (4 +
                    // 2) / 3 * 4 = 8, and 0 bytes give 0.
                    QCOMPARE(text.size(), (length + 2) / 3 * 4);
                    QCOMPARE(base64_decode_strict(text, alphabet),
                             std::optional<std::string>(piece));
                }
                // Encodes without naming an alphabet. The result has to use the standard one,
                // since the lenient decoder skips - and _ as strays.
                QCOMPARE(velmora::base::base64_decode_lenient(velmora::base::base64_encode(piece)),
                         piece);
            }
        }
    }

    // Only what the encoder writes is accepted.
    void strict_decoding_refuses_other_spellings_data() {
        QTest::addColumn<velmora::base::Base64Alphabet>("alphabet");
        QTest::addColumn<std::string>("text");
        const auto url = velmora::base::Base64Alphabet::url_safe;
        const auto standard = velmora::base::Base64Alphabet::standard;
        QTest::newRow("standard alphabet in URL-safe text") << url << std::string("+/+/");
        QTest::newRow("URL-safe alphabet in standard text") << standard << std::string("-_-_");
        QTest::newRow("missing padding") << url << std::string("Zg");
        QTest::newRow("one padding character missing") << url << std::string("Zg=");
        // A single character carries only six bits, too few for a byte, however much padding
        // follows.
        QTest::newRow("too much padding") << url << std::string("Z===");
        QTest::newRow("padding inside") << url << std::string("Zg==Zm9v");
        QTest::newRow("padding then data") << url << std::string("Z=g=");
        QTest::newRow("trailing newline") << url << std::string("Zm9v\n");
        QTest::newRow("leading blank") << standard << std::string(" Zm9v");
        QTest::newRow("inner blank") << url << std::string("Zm 9v");
        // The letter h stands for 33, binary 100001, of which only the top two bits belong to the
        // byte. The encoder leaves the other four at zero and writes g, so accepting h would give
        // the same byte a second spelling.
        QTest::newRow("unused bits set, one byte") << url << std::string("Zh==");
        QTest::newRow("unused bits set, two bytes") << url << std::string("Zm9=");
        // The explicit length keeps the NUL in the text, which then has four characters, so its
        // length gives no reason to refuse it.
        QTest::newRow("NUL") << url << std::string("Zm9\0", 4);
        QTest::newRow("non-ASCII") << url << std::string("Zm9\xc3\xa9");
        QTest::newRow("only padding") << url << std::string("====");
        QTest::newRow("single character") << standard << std::string("Z");
    }
    void strict_decoding_refuses_other_spellings() {
        QFETCH(velmora::base::Base64Alphabet, alphabet);
        QFETCH(std::string, text);
        QCOMPARE(base64_decode_strict(text, alphabet), std::nullopt);
    }

    // Stray characters are skipped and padding ends the text; a text cut inside a group is an
    // error with its reason.
    void lenient_decoding_data() {
        QTest::addColumn<std::string>("text");
        QTest::addColumn<std::optional<std::string>>("bytes");
        QTest::addColumn<QString>("error");
        // Rows made here carry bytes and no error, and those made by `refused` carry an error and
        // no bytes. The test tells the two kinds apart by whether `bytes` holds a value.
        const auto ok = [](const char* name, std::string text, std::string bytes) {
            QTest::newRow(name) << text << std::optional<std::string>(bytes) << QString();
        };
        const auto refused = [](const char* name, std::string text, const char* error) {
            QTest::newRow(name) << text << std::optional<std::string>() << QString(error);
        };
        ok("plain", "Zm9vYmFy", "foobar");
        ok("wrapped and indented", "Zm9v\r\n  YmFy\n", "foobar");
        // Without - and _ the text reads Zm9v, which is "foo".
        ok("URL-safe characters are strays", "Zm-9_v", "foo");
        ok("padding ends the text", "Zg==Zm9v", "f");
        ok("one pad ends a group of three", "Zm8=garbage", "fo");
        ok("unused bits are ignored", "Zh==", "f");
        ok("padding split by strays", "Zg=\n=", "f");
        // A pad counts only once a group has two data characters. Here one stands before the Z and
        // one after it, so both are skipped and Zm9v remains.
        ok("padding too early is skipped", "=Z=m9v", "foo");
        ok("nothing", "", "");
        ok("only strays", "*** ***", "");
        refused("one character past a group", "Zm9vY",
                "Invalid base64-encoded string: number of data characters (5) cannot be 1 more "
                "than a multiple of 4");
        // The data characters of the whole text are counted without the strays: 4 + 4 + 1 = 9.
        refused("count includes skipped groups", "Zm9v!YmFy!Z",
                "Invalid base64-encoded string: number of data characters (9) cannot be 1 more "
                "than a multiple of 4");
        refused("missing padding", "Zm9vYg", "Incorrect padding");
        refused("half the padding", "Zm9vYg=", "Incorrect padding");
        // After two data characters a single pad does not end the text, unlike in "Zm8=garbage"
        // where three came before it. The A is still read, and the group is left unfinished.
        refused("padding cut off by a data character", "Zg=A", "Incorrect padding");
    }
    void lenient_decoding() {
        QFETCH(std::string, text);
        QFETCH(std::optional<std::string>, bytes);
        QFETCH(QString, error);
        try {
            const auto decoded = velmora::base::base64_decode_lenient(text);
            // Fails here when the text was decoded although the row expects an error. The check
            // also guards the dereference of `bytes` on the next line.
            QVERIFY2(bytes.has_value(), qPrintable("decoded, expected: " + error));
            QCOMPARE(decoded, *bytes);
        } catch (const velmora::base::Base64Error& e) {
            // An unexpected error is reported with its own message before the texts are compared.
            QVERIFY2(!bytes.has_value(), e.what());
            QCOMPARE(QString(e.what()), error);
        }
    }
};

// Runs the tests without creating an application object, as they only call functions on strings.
QTEST_APPLESS_MAIN(TextCodecTest)
#include "test_text_codec.moc"

/*
 * Compares the text from to_reference_json with exact expected bytes: a space after each comma and
 * colon, fixed forms for floats, and escapes for whatever is not printable ASCII. The main table
 * covers scalars, strings, broken UTF-8 and containers, and its slot also parses the text back to
 * see that no information was lost. Two further tests cover values nested 100,000 levels deep and
 * values that have no JSON text, which must throw. The ordered JSON type is used throughout, so
 * the member order is part of what is checked.
 */
#include <QtTest>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "backend/json_text.h"

using velmora::backend::to_reference_json;
using Json = nlohmann::ordered_json;

namespace {

// Wrapped so that QtTest stores the value as an opaque payload.
struct JsonInput {
    Json value;
};

// Assigning the members one by one keeps the order of the list; a repeated key would overwrite the
// earlier value in its old place. Starting from an object, not from null, makes an empty list give
// {}.
Json ordered_object(std::initializer_list<std::pair<std::string, Json>> members) {
    Json out = Json::object();
    for (const auto& [key, value] : members) out[key] = value;
    return out;
}

}  // namespace

// Lets the struct serve as a column type for addColumn and QFETCH. The macro has to stand at
// global scope, after the complete type.
Q_DECLARE_METATYPE(JsonInput)

class JsonTextTest : public QObject {
    Q_OBJECT

  private slots:
    // Expected texts are written out by hand from the format's rules. Raw strings that contain a
    // backslash before a quote confuse moc, so those expectations are plain literals.
    void writes_reference_bytes_data() {
        QTest::addColumn<JsonInput>("input");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<bool>("round_trips");

        // round_trips is false where parsing the text cannot give the input back: NaN and the
        // infinities are not valid JSON, and broken UTF-8 comes out as replacement characters.
        auto row = [](const char* name, Json value, const char* expected, bool round_trips = true) {
            QTest::newRow(name) << JsonInput{std::move(value)} << QByteArray(expected)
                                << round_trips;
        };

        row("null", Json(nullptr), "null");
        row("true", Json(true), "true");
        row("false", Json(false), "false");

        row("zero", Json(0), "0");
        row("positive int", Json(42), "42");
        row("negative int", Json(-17), "-17");
        // The integer extremes must not pass through a double on the way: int64 max, for example,
        // would round up to 9223372036854775808.
        row("int64 min", Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
        row("int64 max", Json(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
        row("uint64 max", Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");

        row("float one tenth", Json(0.1), "0.1");
        // The .0 keeps the number a float when it is read back; a bare 1 would parse as an
        // integer.
        row("float whole keeps .0", Json(1.0), "1.0");
        row("float hundred", Json(100.0), "100.0");
        row("float negative", Json(-2.5), "-2.5");
        row("float zero", Json(0.0), "0.0");
        // Negative zero equals zero in a comparison, so the round trip would not notice a lost
        // sign; the expected text does.
        row("float negative zero", Json(-0.0), "-0.0");
        // Floats get the fewest digits that still read back as the same double, which for this sum
        // takes 17.
        row("float sum shows error", Json(0.1 + 0.2), "0.30000000000000004");
        row("float third", Json(1.0 / 3.0), "0.3333333333333333");
        row("float with fraction", Json(123456789.125), "123456789.125");
        // Positional notation runs from 1e-4 up to just below 1e16. Outside that range the text
        // has an exponent with a sign and at least two digits, as in 1e-05 and 1e+16.
        row("float 1e-4 positional", Json(0.0001), "0.0001");
        row("float 1e-5 exponent", Json(0.00001), "1e-05");
        row("float 2.5e-5 exponent", Json(2.5e-5), "2.5e-05");
        row("float 1e-7 exponent", Json(1e-7), "1e-07");
        row("float 1e15 positional", Json(1e15), "1000000000000000.0");
        // Doubles of this size are 2 apart, so this is the last one below 1e16.
        row("float below 1e16 positional", Json(9999999999999998.0), "9999999999999998.0");
        row("float trailing zeros", Json(1234.5e10), "12345000000000.0");
        row("float 1e16 exponent", Json(1e16), "1e+16");
        row("float large exponent", Json(1.5e300), "1.5e+300");
        row("float max", Json(std::numeric_limits<double>::max()), "1.7976931348623157e+308");
        row("float smallest subnormal", Json(5e-324), "5e-324");
        row("float NaN", Json(std::nan("")), "NaN", false);
        row("float infinity", Json(std::numeric_limits<double>::infinity()), "Infinity", false);
        row("float minus infinity", Json(-std::numeric_limits<double>::infinity()), "-Infinity",
            false);

        row("empty string", Json(""), R"("")");
        row("plain string", Json("hello world"), R"("hello world")");
        // The raw string needs the delimiter j because the text itself contains a closing
        // parenthesis followed by a quote.
        row("language name", Json("Norwegian Bokmål (Norway)"),
            R"j("Norwegian Bokm\u00e5l (Norway)")j");
        // U+1F600 minus 0x10000 is 0xF600. Its upper ten bits, 0x3D, give d83d and its lower ten,
        // 0x200, give de00.
        row("emoji as surrogate pair", Json("ok 😀"), R"("ok \ud83d\ude00")");
        row("quotes and backslash", Json(R"(say "hi" \ bye)"), "\"say \\\"hi\\\" \\\\ bye\"");
        row("slash unescaped", Json("a/b</c>"), R"("a/b</c>")");
        row("short escapes", Json("\n\r\t\b\f"), R"("\n\r\t\b\f")");
        // The length is passed because the text starts with a NUL, which would otherwise end it at
        // once. DEL is escaped too, although JSON does not demand it.
        row("other controls", Json(std::string("\x00\x01\x1f\x7f", 4)),
            R"("\u0000\u0001\u001f\u007f")");
        // On the left the compiler turns the escapes into UTF-8 characters; the raw string on the
        // right keeps the backslashes as text.
        row("lower-case hex", Json("\u00ff\uabcd\u4e2d\u00a0"), R"("\u00ff\uabcd\u4e2d\u00a0")");
        // U+FFFF is the last character that needs one escape; U+10000 and U+10FFFF are the first
        // and last that need a surrogate pair.
        row("edges of the planes", Json("\uffff\U00010000\U0010ffff"),
            R"("\uffff\ud800\udc00\udbff\udfff")");

        // The literal is split so that the compiler does not take the b as another hex digit of
        // the byte before it.
        row("bad byte",
            Json("a\xff"
                 "b"),
            R"("a\ufffdb")", false);
        row("lone continuation", Json("\x80"), R"("\ufffd")", false);
        // A sequence that starts correctly but breaks off is replaced as a whole: two bytes here,
        // three in the four-byte row below, and one U+FFFD each time.
        row("truncated at end", Json("x\xe2\x82"), R"("x\ufffd")", false);
        row("truncated before ascii",
            Json("\xe2\x82"
                 "A"),
            R"("\ufffdA")", false);
        row("truncated four-byte", Json("\xf0\x9f\x98!"), R"("\ufffd!")", false);
        // No valid sequence starts with ED A0, so the bytes are replaced one by one: three bytes
        // give three U+FFFD. The two rows below follow the same rule with two and four bytes.
        row("encoded surrogate", Json("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")", false);
        row("overlong slash", Json("\xc0\xaf"), R"("\ufffd\ufffd")", false);
        row("beyond U+10FFFF", Json("\xf4\x90\x80\x80"), R"("\ufffd\ufffd\ufffd\ufffd")", false);

        row("empty array", Json::array(), "[]");
        row("empty object", Json::object(), "{}");
        row("array of mixed", Json::array({1, "a", nullptr, 2.0, false}),
            R"([1, "a", null, 2.0, false])");
        row("member order kept", ordered_object({{"z", 1}, {"a", 2}, {"m", {true, false}}}),
            R"({"z": 1, "a": 2, "m": [true, false]})");
        row("nested containers",
            ordered_object(
                {{"outer", ordered_object({{"inner", Json::array({Json::array(), Json::object()})},
                                           {"k", "v"}})},
                 {"list",
                  Json::array({Json::array({1, 2}), ordered_object({{"b", 1}, {"a", 2}})})}}),
            R"({"outer": {"inner": [[], {}], "k": "v"}, "list": [[1, 2], {"b": 1, "a": 2}]})");
        row("keys escaped like strings", ordered_object({{"å/\"\n", 1}}),
            "{\"\\u00e5/\\\"\\n\": 1}");
        row("transcription configuration",
            ordered_object({{"language_name", "Norwegian Bokmål (Norway)"}, {"flag", true}}),
            R"j({"language_name": "Norwegian Bokm\u00e5l (Norway)", "flag": true})j");
        row("chat history", Json::array({"Hei på deg", "😀 \"quoted\""}),
            "[\"Hei p\\u00e5 deg\", \"\\ud83d\\ude00 \\\"quoted\\\"\"]");
    }

    void writes_reference_bytes() {
        QFETCH(JsonInput, input);
        QFETCH(QByteArray, expected);
        QFETCH(bool, round_trips);

        const std::string text = to_reference_json(input.value);
        QCOMPARE(QByteArray::fromStdString(text), expected);

        for (char c : text) {
            // char may be signed, in which case a byte from 0x80 up would compare as negative.
            const auto byte = static_cast<unsigned char>(c);
            QVERIFY2(byte >= 0x20 && byte <= 0x7e, "output must be printable ASCII only");
        }
        if (round_trips) QCOMPARE(Json::parse(text), input.value);
    }

    // The writer is given values the program built itself, which no parse limit guards: any
    // depth must come out whole instead of overflowing the stack. The values are built level by
    // level and never copied, as a copy would itself recurse once per level.
    void writes_any_depth_data() {
        QTest::addColumn<int>("depth");
        QTest::addColumn<bool>("objects");
        QTest::newRow("arrays 100,000 deep") << 100'000 << false;
        QTest::newRow("objects 100,000 deep") << 100'000 << true;
        // With one level the text is short enough to check by eye: [["x", 1.5], 0].
        QTest::newRow("arrays one deep") << 1 << false;
    }
    void writes_any_depth() {
        QFETCH(int, depth);
        QFETCH(bool, objects);
        Json value = Json::array({"x", 1.5});
        for (int i = 0; i < depth; ++i) {
            Json outer = objects ? Json::object() : Json::array();
            if (objects) {
                // The counter goes in first: growing the member list copies the members already
                // in it, and a copy of the deep member would recurse.
                outer["n"] = i;
                outer["k"] = std::move(value);
            } else {
                // An array moves its elements when it grows, so here the counter may follow the
                // deep value.
                outer.push_back(std::move(value));
                outer.push_back(i);
            }
            value = std::move(outer);
        }
        std::string expected;
        if (objects) {
            // The outermost object was built last and holds the highest counter, so the numbers
            // run down. Depth 2 gives {"n": 1, "k": {"n": 0, "k": ["x", 1.5]}}.
            for (int i = depth - 1; i >= 0; --i)
                expected += "{\"n\": " + std::to_string(i) + ", \"k\": ";
            expected += "[\"x\", 1.5]" + std::string(static_cast<std::size_t>(depth), '}');
        } else {
            expected = std::string(static_cast<std::size_t>(depth), '[') + "[\"x\", 1.5]";
            // The counters stand after the deep value, so the innermost comes first and the
            // numbers run up: depth 2 gives [[["x", 1.5], 0], 1].
            for (int i = 0; i < depth; ++i) expected += ", " + std::to_string(i) + "]";
        }
        const std::string text = to_reference_json(value);
        // Comparing the sizes first gives a failure that can be read, with two numbers in it.
        QCOMPARE(text.size(), expected.size());
        QVERIFY2(text == expected, "the text differs");  // too long to print
    }

    void refuses_values_without_json_text() {
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 to_reference_json(Json::binary({0x01, 0x02})));
        // The refusal must also come from inside a container, after part of the text has already
        // been produced.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 to_reference_json(Json::array({1, Json::binary({0x01})})));
        // The library uses this type to mark a value that parsing has dropped.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 to_reference_json(Json(Json::value_t::discarded)));
    }
};

QTEST_GUILESS_MAIN(JsonTextTest)
#include "test_json_text.moc"

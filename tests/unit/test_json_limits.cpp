/*
 * Runs two depth-limited JSON parsers and a one-line renderer against tables of texts and expected
 * results. The parsing rows go through both the plain and the ordered parser, and an accepted text
 * must equal what the library's own parse gives, so a limit may refuse a text but not alter its
 * value. The rendering rows likewise go through both value types. QtTest fills a table from the
 * slot ending in _data, then runs the slot of the same name once per row.
 */
#include <QtTest>
#include <string>

#include "base/json_limits.h"

using velmora::base::json_log_text;
using velmora::base::MAX_JSON_DEPTH;
using velmora::base::parse_json_limited;
using velmora::base::parse_ordered_json_limited;

namespace {

// nested_arrays(2, "1") gives [[1]]; without inner text the innermost array is empty.
std::string nested_arrays(int depth, const std::string& inner = "") {
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
}

// The innermost value is a number and adds no level, so nested_objects(2) gives {"a":{"a":1}}. The
// depth must not be negative, because the cast for the closing braces would turn it into a huge
// length.
std::string nested_objects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    text += std::string(static_cast<std::size_t>(depth), '}');
    return text;
}

// Built in memory level by level, the way no parse of ours can produce it any more.
nlohmann::json deep_value(int depth) {
    nlohmann::json value = 1;
    for (int i = 0; i < depth; ++i) {
        nlohmann::json outer = nlohmann::json::array();
        // Moving hands over the levels built so far; copying them would recurse once per level.
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

}  // namespace

class JsonLimitsTest : public QObject {
    Q_OBJECT

  private slots:
    void limits_nesting_depth_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("max_depth");
        QTest::addColumn<bool>("accepted");

        auto row = [](const char* name, const std::string& text, int max_depth, bool accepted) {
            QTest::newRow(name) << QByteArray::fromStdString(text) << max_depth << accepted;
        };
        row("arrays at the limit", nested_arrays(MAX_JSON_DEPTH), MAX_JSON_DEPTH, true);
        row("arrays one past the limit", nested_arrays(MAX_JSON_DEPTH + 1), MAX_JSON_DEPTH, false);
        row("objects at the limit", nested_objects(MAX_JSON_DEPTH), MAX_JSON_DEPTH, true);
        row("objects one past the limit", nested_objects(MAX_JSON_DEPTH + 1), MAX_JSON_DEPTH,
            false);
        // Arrays and objects share one count: 32 arrays around MAX_JSON_DEPTH - 31 objects make
        // MAX_JSON_DEPTH + 1 levels. The next row has one object fewer and lands on the limit.
        row("mixed one past the limit", nested_arrays(32, nested_objects(MAX_JSON_DEPTH - 31)),
            MAX_JSON_DEPTH, false);
        row("mixed at the limit", nested_arrays(32, nested_objects(MAX_JSON_DEPTH - 32)),
            MAX_JSON_DEPTH, true);
        // The outer array brings this to 81 levels, reached after an object that has already
        // closed again. The refusal holds as long as MAX_JSON_DEPTH is at most 80.
        row("deep part after a shallow one", "[1, {\"a\": 2}, " + nested_arrays(80) + "]",
            MAX_JSON_DEPTH, false);
        row("50,000 levels", nested_arrays(50'000), MAX_JSON_DEPTH, false);
        row("brackets inside a string are text", "{\"message\": \"" + nested_arrays(10'000) + "\"}",
            MAX_JSON_DEPTH, true);
        // The object is level 1 and the array level 2; the number adds none.
        row("smaller limit, at it", "{\"a\": [1]}", 2, true);
        row("smaller limit, past it", "{\"a\": [[1]]}", 2, false);
        row("scalar needs no depth", "\"text\"", 0, true);
        // From here on the texts are malformed, and both parsers must answer with an empty result
        // instead of letting an exception out.
        row("empty text", "", MAX_JSON_DEPTH, false);
        row("unclosed object", "{\"a\": 1", MAX_JSON_DEPTH, false);
        row("trailing comma", "[1, 2,]", MAX_JSON_DEPTH, false);
        row("trailing garbage", "{} x", MAX_JSON_DEPTH, false);
        row("not JSON", "<html>403</html>", MAX_JSON_DEPTH, false);
        row("unclosed deep arrays", std::string(50'000, '['), MAX_JSON_DEPTH, false);
        row("invalid UTF-8 in a string", "\"\xff\"", MAX_JSON_DEPTH, false);
    }

    void limits_nesting_depth() {
        QFETCH(QByteArray, text);
        QFETCH(int, max_depth);
        QFETCH(bool, accepted);
        const std::string_view view(text.constData(), static_cast<std::size_t>(text.size()));

        const auto plain = parse_json_limited(view, max_depth);
        QCOMPARE(plain.has_value(), accepted);
        // The library's parse throws on malformed text, so it is called for accepted rows only.
        if (plain) QCOMPARE(*plain, nlohmann::json::parse(view));

        const auto ordered = parse_ordered_json_limited(view, max_depth);
        QCOMPARE(ordered.has_value(), accepted);
        if (ordered) QCOMPARE(*ordered, nlohmann::ordered_json::parse(view));
    }

    void ordered_parse_keeps_member_order() {
        const auto value = parse_ordered_json_limited(R"({"z": 1, "a": 2, "m": 3})");
        QVERIFY(value.has_value());
        // The plain nlohmann::json sorts members by key and would give a, m, z here.
        QCOMPARE(value->dump(), std::string(R"({"z":1,"a":2,"m":3})"));
    }

    // A raw string with a backslash before a quote confuses moc, so that row uses plain literals.
    void renders_values_for_a_log_line_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("max_chars");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("string as its text")
            << QByteArray(R"("Invalid token")") << 200 << QByteArray("Invalid token");
        // Parsing turns these escapes into real control characters. The renderer must write them
        // as escapes again, or one value could spread over several log lines.
        QTest::newRow("string stays on one line")
            << QByteArray(R"("line one\nline two\r\t\u0001")") << 200
            << QByteArray(R"(line one\nline two\r\t\u0001)");
        QTest::newRow("number") << QByteArray("42") << 200 << QByteArray("42");
        QTest::newRow("null") << QByteArray("null") << 200 << QByteArray("null");
        QTest::newRow("object compact")
            << QByteArray(R"({"code": 7, "detail": ["a", true, null], "e": {}})") << 200
            << QByteArray(R"({"code":7,"detail":["a",true,null],"e":{}})");
        QTest::newRow("string inside a container escaped")
            << QByteArray("[\"say \\\"hi\\\"\\n\"]") << 200
            << QByteArray("[\"say \\\"hi\\\"\\n\"]");
        // The limit leaves out the dots: four characters are kept and three dots follow.
        QTest::newRow("long string cut")
            << QByteArray(R"("abcdefghij")") << 4 << QByteArray("abcd...");
        QTest::newRow("long array cut")
            << QByteArray("[1,2,3,4,5,6,7,8,9]") << 6 << QByteArray("[1,2,3...");
        QTest::newRow("exactly the limit not cut")
            << QByteArray("[1,2]") << 5 << QByteArray("[1,2]");
        // The limit counts bytes: ab and a two-byte character make 4. A cut after 3 would halve
        // that character, so the text ends after ab.
        QTest::newRow("cut never splits a character")
            << QByteArray("\"ab\xc3\xa9\"") << 3 << QByteArray("ab...");
    }

    void renders_values_for_a_log_line() {
        QFETCH(QByteArray, json);
        QFETCH(int, max_chars);
        QFETCH(QByteArray, expected);
        const auto value = nlohmann::json::parse(json.toStdString());
        QCOMPARE(
            QByteArray::fromStdString(json_log_text(value, static_cast<std::size_t>(max_chars))),
            expected);
        const auto ordered = nlohmann::ordered_json::parse(json.toStdString());
        QCOMPARE(
            QByteArray::fromStdString(json_log_text(ordered, static_cast<std::size_t>(max_chars))),
            expected);
    }

    void renders_any_depth_without_recursion() {
        const auto value = deep_value(100'000);
        const std::string text = json_log_text(value, 50);
        QCOMPARE(text, std::string(50, '[') + "...");
    }

    void renders_invalid_utf8_without_throwing() {
        // Built directly, because the parser refuses this byte. The renderer must put U+FFFD, the
        // bytes EF BF BD, in its place.
        const nlohmann::json value = nlohmann::json::array({std::string("a\xff")});
        QCOMPARE(json_log_text(value), std::string("[\"a\xef\xbf\xbd\"]"));
    }
};

QTEST_GUILESS_MAIN(JsonLimitsTest)
#include "test_json_limits.moc"

/*
 * Checks the speech model table behind `velmora::backend` from several independent sides, so that
 * a slip in one row shows up in at least one test. Some rows are compared field by field, while
 * whole columns are checked by counting their values over `all_speech_models()`. Other tests check
 * the form and uniqueness of the rows, the member names and the lookup by display name in both
 * directions. The expected values are written out here or derived by a separate rule and not read
 * from the table, so an intended change to the table has to be repeated here. Tests with a `_data`
 * partner run once per row of it, and `QFETCH` reads the columns by name and exact type.
 */
#include <QRegularExpression>
#include <QtTest>
#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "backend/speech_model.h"

using namespace velmora::backend;

namespace {

using BoolColumn = bool (*)(SpeechModel);

// The size is passed along because a string view need not end in a NUL. Decoding as UTF-8 turns
// the two bytes of å into one `QChar`, which the letter test and the upper-casing in
// `member_name_for` depend on.
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The naming rule, written independently of the table: upper case, each run of characters that
// are neither letters nor digits becomes one underscore, none at either end.
QString member_name_for(const QString& display) {
    // "Chinese, Cantonese (Traditional Hong Kong)" gives CHINESE_CANTONESE_TRADITIONAL_HONG_KONG:
    // the comma and the blank after it form one run, as do the blank and the opening parenthesis.
    QString out;
    // An underscore is only noted here and written when the next letter or digit arrives. That
    // collapses a run of separators into one and drops the run at the end, such as a closing
    // parenthesis.
    bool pending_underscore = false;
    for (const QChar c : display) {
        if (c.isLetterOrNumber()) {
            // While `out` is still empty a noted underscore is discarded, so a name that starts
            // with a separator gets no leading underscore.
            if (pending_underscore && !out.isEmpty()) out += '_';
            pending_underscore = false;
            // `QChar::toUpper` works on Unicode letters, so å becomes Å and is not treated as a
            // separator.
            out += c.toUpper();
        } else {
            pending_underscore = true;
        }
    }
    return out;
}

// The language list exactly as the settings window must show it.
const std::vector<std::string> EXPECTED_LIST = {
    "English (Australia)",
    "English (Canada)",
    "English (Hong Kong)",
    "English (India)",
    "English (Ireland)",
    "English (New Zealand)",
    "English (Pakistan)",
    "English (Singapore)",
    "English (United Kingdom)",
    "English (United States)",
    "Afrikaans (South Africa)",
    "Albanian (Albania)",
    "Amharic (Ethiopia)",
    "Arabic (Algeria)",
    "Arabic (Bahrain)",
    "Arabic (Egypt)",
    "Arabic (Iraq)",
    "Arabic (Israel)",
    "Arabic (Jordan)",
    "Arabic (Kuwait)",
    "Arabic (Lebanon)",
    "Arabic (Mauritania)",
    "Arabic (Morocco)",
    "Arabic (Oman)",
    "Arabic (Qatar)",
    "Arabic (Saudi Arabia)",
    "Arabic (State of Palestine)",
    "Arabic (Tunisia)",
    "Arabic (United Arab Emirates)",
    "Arabic (Yemen)",
    "Armenian (Armenia)",
    "Aromanian (Bulgaria)",
    "Assamese (India)",
    "Asturian (Spain)",
    "Azerbaijani (Azerbaijan)",
    "Basque (Spain)",
    "Belarusian (Belarus)",
    "Bengali (Bangladesh)",
    "Bengali (India)",
    "Bosnian (Bosnia and Herzegovina)",
    "Bulgarian (Bulgaria)",
    "Burmese (Myanmar)",
    "Catalan (Spain)",
    "Cebuano (Philippines)",
    "Central Kurdish (Iraq)",
    "Chinese (Simplified, China)",
    "Chinese, Cantonese (Traditional Hong Kong)",
    "Chinese, Mandarin (Traditional, Taiwan)",
    "Croatian (Croatia)",
    "Czech (Czech Republic)",
    "Danish (Denmark)",
    "Dutch (Belgium)",
    "Dutch (Netherlands)",
    "Estonian (Estonia)",
    "Filipino (Philippines)",
    "Finnish (Finland)",
    "French (Belgium)",
    "French (Canada)",
    "French (France)",
    "French (Switzerland)",
    "Fulah (Senegal)",
    "Galician (Spain)",
    "Ganda (Uganda)",
    "Georgian (Georgia)",
    "German (Austria)",
    "German (Germany)",
    "German (Switzerland)",
    "Greek (Greece)",
    "Gujarati (India)",
    "Hausa (Nigeria)",
    "Hebrew (Israel)",
    "Hindi (India)",
    "Hungarian (Hungary)",
    "Icelandic (Iceland)",
    "Igbo (Nigeria)",
    "Indonesian (Indonesia)",
    "Irish (Ireland)",
    "Italian (Italy)",
    "Italian (Switzerland)",
    "Japanese (Japan)",
    "Javanese (Indonesia)",
    "Kabuverdianu (Cape Verde)",
    "Kamba (Kenya)",
    "Kannada (India)",
    "Kazakh (Kazakhstan)",
    "Khmer (Cambodia)",
    "Kinyarwanda (Rwanda)",
    "Korean (South Korea)",
    "Kyrgyz (Cyrillic)",
    "Lao (Laos)",
    "Latvian (Latvia)",
    "Lingala (Congo-Kinshasa)",
    "Lithuanian (Lithuania)",
    "Luo (Kenya)",
    "Luxembourgish (Luxembourg)",
    "Macedonian (North Macedonia)",
    "Malay (Malaysia)",
    "Malayalam (India)",
    "Maltese (Malta)",
    "Maori (New Zealand)",
    "Marathi (India)",
    "Mongolian (Mongolia)",
    "Nepali (Nepal)",
    "Norwegian Bokmål (Norway)",
    "Nyanja (Malawi)",
    "Occitan (France)",
    "Oriya (India)",
    "Oromo (Ethiopia)",
    "Pashto",
    "Persian (Iran)",
    "Polish (Poland)",
    "Portuguese (Brazil)",
    "Portuguese (Portugal)",
    "Punjabi (Gurmukhi India)",
    "Romanian (Romania)",
    "Russian (Russia)",
    "Sepedi (South Africa)",
    "Serbian (Serbia)",
    "Shona (Zimbabwe)",
    "Sindhi (India)",
    "Sinhala (Sri Lanka)",
    "Slovak (Slovakia)",
    "Slovenian (Slovenia)",
    "Somali",
    "Southern Sotho (South Africa)",
    "Spanish (Argentina)",
    "Spanish (Bolivia)",
    "Spanish (Chile)",
    "Spanish (Colombia)",
    "Spanish (Costa Rica)",
    "Spanish (Dominican Republic)",
    "Spanish (Ecuador)",
    "Spanish (El Salvador)",
    "Spanish (Guatemala)",
    "Spanish (Honduras)",
    "Spanish (Latin American)",
    "Spanish (Mexico)",
    "Spanish (Nicaragua)",
    "Spanish (Panama)",
    "Spanish (Peru)",
    "Spanish (Puerto Rico)",
    "Spanish (Spain)",
    "Spanish (United States)",
    "Spanish (Uruguay)",
    "Spanish (Venezuela)",
    "Sundanese (Indonesia)",
    "Swahili",
    "Swahili (Kenya)",
    "Swati (Latin, South Africa)",
    "Swedish (Sweden)",
    "Tajik (Tajikistan)",
    "Tamil (India)",
    "Telugu (India)",
    "Thai (Thailand)",
    "Tsonga (South Africa)",
    "Tswana (Latin, South Africa)",
    "Turkish (Turkey)",
    "Ukrainian (Ukraine)",
    "Umbundu (Angola)",
    "Urdu (Pakistan)",
    "Uzbek (Uzbekistan)",
    "Venda (South Africa)",
    "Vietnamese (Vietnam)",
    "Welsh (United Kingdom)",
    "Wolof (Senegal)",
    "Xhosa (South Africa)",
    "Yoruba (Nigeria)",
    "Zulu (South Africa)",
};

}  // namespace

// `QTest::addColumn` and `QFETCH` store values by meta type, so both types are declared to Qt
// here, at global scope and ahead of the test class that uses them.
Q_DECLARE_METATYPE(SpeechModel)
Q_DECLARE_METATYPE(BoolColumn)

class SpeechModelTest : public QObject {
    Q_OBJECT

  private slots:
    // Each row spells out one whole table entry, and the display name doubles as the row name in
    // the test output. The rows cover each of the flag patterns and models listed here by hand, so
    // a changed entry fails with its language named.
    void telling_rows_are_exact_data() {
        QTest::addColumn<SpeechModel>("member");
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("recognition_model");
        // Eight letters, one per boolean, in the order automatic punctuation, diarization, model
        // adaptation, word-level confidence, profanity filter, spoken punctuation, spoken emojis,
        // score. The test counts T as true and any other letter as false.
        QTest::addColumn<QString>("flags");  // columns 5-12

        // `disp` goes through `QString::fromUtf8` because one of the names holds the non-ASCII
        // letter å.
        auto row = [](SpeechModel m, const char* loc, const char* disp, const char* tag,
                      const char* mdl, const char* flags) {
            QTest::newRow(disp) << m << QString(loc) << QString::fromUtf8(disp) << QString(tag)
                                << QString(mdl) << QString(flags);
        };
        row(SpeechModel::ENGLISH_UNITED_STATES, "us-east1", "English (United States)", "en-US",
            "long", "TFTTTTTF");
        row(SpeechModel::ENGLISH_AUSTRALIA, "eu", "English (Australia)", "en-AU", "long",
            "TFTTTTTF");
        row(SpeechModel::FRENCH_SWITZERLAND, "global", "French (Switzerland)", "fr-CH",
            "telephony_short", "TFTFTTTF");
        row(SpeechModel::SPANISH_LATIN_AMERICAN, "asia-southeast1", "Spanish (Latin American)",
            "es-419", "chirp_2", "TFTTTFFF");
        row(SpeechModel::CHINESE_SIMPLIFIED_CHINA, "europe-west4", "Chinese (Simplified, China)",
            "cmn-Hans-CN", "chirp", "TFFFFFFF");
        // Read by position, FFFTTTFF means that word-level confidence, profanity filter and spoken
        // punctuation are on and the other five are off.
        row(SpeechModel::NORWEGIAN_BOKMÅL_NORWAY, "us", "Norwegian Bokmål (Norway)", "no-NO",
            "long", "FFFTTTFF");
        row(SpeechModel::SWAHILI, "us-central1", "Swahili", "sw", "chirp", "TFFFFFFF");
        row(SpeechModel::SWATI_LATIN_SOUTH_AFRICA, "eu", "Swati (Latin, South Africa)",
            "ss-Latn-ZA", "long", "FFFFTTFF");
        row(SpeechModel::UMBUNDU_ANGOLA, "europe-west4", "Umbundu (Angola)", "umb-AO", "chirp_2",
            "TFTTTFFF");
        row(SpeechModel::TAMIL_INDIA, "eu", "Tamil (India)", "ta-IN", "long", "FFFTTTFF");
    }

    void telling_rows_are_exact() {
        QFETCH(SpeechModel, member);
        QFETCH(QString, location);
        QFETCH(QString, display);
        QFETCH(QString, tag);
        QFETCH(QString, recognition_model);
        QFETCH(QString, flags);

        // The call is qualified because `QFETCH` has declared a local variable called `location`,
        // which hides the function of that name. The other accessors do not clash, since their
        // columns are named differently.
        QCOMPARE(qs(velmora::backend::location(member)), location);
        QCOMPARE(qs(display_name(member)), display);
        QCOMPARE(qs(bcp47(member)), tag);
        QCOMPARE(qs(model(member)), recognition_model);
        // The letters are turned into booleans by position, so the order of the comparisons below
        // and of `got` must stay the same as in the flags column. Swapping two of them would
        // compare a flag with its neighbour's value.
        const bool expected[] = {flags[0] == 'T', flags[1] == 'T', flags[2] == 'T',
                                 flags[3] == 'T', flags[4] == 'T', flags[5] == 'T',
                                 flags[6] == 'T', flags[7] == 'T'};
        QCOMPARE(automatic_punctuation(member), expected[0]);
        QCOMPARE(diarization(member), expected[1]);
        QCOMPARE(model_adaptation(member), expected[2]);
        QCOMPARE(word_level_confidence(member), expected[3]);
        QCOMPARE(profanity_filter(member), expected[4]);
        QCOMPARE(spoken_punctuation(member), expected[5]);
        QCOMPARE(spoken_emojis(member), expected[6]);
        QCOMPARE(score(member), expected[7]);

        // The record carries the same values as the accessors.
        const auto& r = record(member);
        // The accessors and the record are two ways to the same row. Checking both against the
        // literal values catches one of them reading the wrong field.
        QCOMPARE(qs(r.location), location);
        QCOMPARE(qs(r.display_name), display);
        QCOMPARE(qs(r.bcp47), tag);
        QCOMPARE(qs(r.model), recognition_model);
        const bool got[] = {r.automatic_punctuation, r.diarization,
                            r.model_adaptation,      r.word_level_confidence,
                            r.profanity_filter,      r.spoken_punctuation,
                            r.spoken_emojis,         r.score};
        // Both arrays hold eight entries in the same order, so a new boolean column needs a new
        // entry in each, another letter in the flags and a higher bound here.
        for (int i = 0; i < 8; ++i) QCOMPARE(got[i], expected[i]);
    }

    // The five counts add up to 168, which is also the length of `EXPECTED_LIST`. Moving a
    // language to another model therefore changes two of these rows, and adding a language changes
    // one.
    void model_counts_data() {
        QTest::addColumn<QString>("recognition_model");
        QTest::addColumn<int>("rows");
        QTest::newRow("long") << "long" << 63;
        QTest::newRow("chirp") << "chirp" << 65;
        QTest::newRow("telephony") << "telephony" << 15;
        QTest::newRow("telephony_short") << "telephony_short" << 14;
        QTest::newRow("chirp_2") << "chirp_2" << 11;
    }

    void model_counts() {
        QFETCH(QString, recognition_model);
        QFETCH(int, rows);
        int seen = 0;
        // The comparison yields a bool that is added as 0 or 1. The match is on the whole name, so
        // "chirp" does not count the "chirp_2" rows, nor "telephony" the "telephony_short" ones.
        for (SpeechModel m : all_speech_models()) seen += qs(model(m)) == recognition_model;
        QCOMPARE(seen, rows);
    }

    // The accessors themselves are the test data, passed as function pointers. The conversion to
    // `BoolColumn` gives each of them the one type that the column was declared with.
    void boolean_column_counts_data() {
        QTest::addColumn<BoolColumn>("column");
        QTest::addColumn<int>("true_rows");
        QTest::newRow("automatic_punctuation") << BoolColumn(&automatic_punctuation) << 144;
        // Zero is a real expectation: no language may have this flag set, and the same holds for
        // score.
        QTest::newRow("diarization") << BoolColumn(&diarization) << 0;
        QTest::newRow("model_adaptation") << BoolColumn(&model_adaptation) << 40;
        QTest::newRow("word_level_confidence") << BoolColumn(&word_level_confidence) << 92;
        QTest::newRow("profanity_filter") << BoolColumn(&profanity_filter) << 102;
        QTest::newRow("spoken_punctuation") << BoolColumn(&spoken_punctuation) << 66;
        QTest::newRow("spoken_emojis") << BoolColumn(&spoken_emojis) << 13;
        QTest::newRow("score") << BoolColumn(&score) << 0;
    }

    void boolean_column_counts() {
        QFETCH(BoolColumn, column);
        QFETCH(int, true_rows);
        int seen = 0;
        // Calls the accessor from the data row for each model and adds its bool as 0 or 1.
        for (SpeechModel m : all_speech_models()) seen += column(m);
        QCOMPARE(seen, true_rows);
    }

    // The column count alone would miss one language losing the flag while another gains it, so
    // the names themselves are compared as sets.
    void spoken_emojis_only_for_english_and_three_french() {
        std::set<std::string> with_emojis;
        for (SpeechModel m : all_speech_models()) {
            if (spoken_emojis(m)) with_emojis.emplace(display_name(m));
        }
        // The three French names are fixed, and the English ones are gathered from `EXPECTED_LIST`
        // so that the variants are not typed out twice.
        std::set<std::string> expected = {"French (France)", "French (Belgium)",
                                          "French (Switzerland)"};
        for (const auto& name : EXPECTED_LIST) {
            if (name.find("English") != std::string::npos) expected.insert(name);
        }
        // Ten English entries and three French ones make 13, the same number as in the
        // spoken_emojis row of the column counts. This guards the text search itself: a misspelt
        // or additional English entry would change the expected set without notice.
        QCOMPARE(expected.size(), std::size_t(13));
        QVERIFY(with_emojis == expected);
    }

    // Covers every row with rules instead of literal values: a known location, a tag of the right
    // form, and no repeated display name, tag or record. A language served from a new location
    // needs that location added to the list first.
    void every_row_is_well_formed_and_distinct() {
        const std::set<QString> locations = {"us",
                                             "eu",
                                             "global",
                                             "us-central1",
                                             "us-east1",
                                             "europe-west2",
                                             "europe-west4",
                                             "europe-west6",
                                             "asia-south1",
                                             "asia-southeast1",
                                             "asia-northeast1",
                                             "northamerica-northeast1"};
        // language[-Script][-REGION], region as two letters or three digits
        const QRegularExpression tag_form("^[a-z]{2,3}(-[A-Z][a-z]{3})?(-([A-Z]{2}|[0-9]{3}))?$");

        // These two sets keep copies of the text, while `Values` keeps string views. The views
        // compare by content, but the text they point to has to outlive the `records` set.
        std::set<std::string> displays;
        std::set<std::string> tags;
        using Values = std::tuple<std::string_view, std::string_view, std::string_view,
                                  std::string_view, bool, bool, bool, bool, bool, bool, bool, bool>;
        std::set<Values> records;
        // Ties the list that the loop walks to the declared count, so a member left out of the
        // list cannot escape the checks below.
        QCOMPARE(all_speech_models().size(), SPEECH_MODEL_COUNT);
        for (SpeechModel m : all_speech_models()) {
            const auto& r = record(m);
            // The last argument is read as a C string when the check fails, so the text behind
            // these views has to end in a NUL. The same goes for the other messages in this loop.
            QVERIFY2(locations.count(qs(r.location)), r.location.data());
            // The form accepts "sw", "en-US", "es-419" and "cmn-Hans-CN", but refuses a lower-case
            // region or an underscore as separator.
            QVERIFY2(tag_form.match(qs(r.bcp47)).hasMatch(), r.bcp47.data());
            // `emplace` reports false in `second` when the value was already there, so the first
            // duplicate fails with its own text as the message.
            QVERIFY2(displays.emplace(r.display_name).second, r.display_name.data());
            QVERIFY2(tags.emplace(r.bcp47).second, r.bcp47.data());
            QVERIFY(records
                        .emplace(r.location, r.display_name, r.bcp47, r.model,
                                 r.automatic_punctuation, r.diarization, r.model_adaptation,
                                 r.word_level_confidence, r.profanity_filter, r.spoken_punctuation,
                                 r.spoken_emojis, r.score)
                        .second);
        }
        QCOMPARE(records.size(), SPEECH_MODEL_COUNT);
    }

    // Derives each name from the display name with `member_name_for` and compares it with what the
    // backend reports, so renaming a language means renaming its member too.
    void member_names_follow_display_names() {
        std::set<std::string_view> names;
        for (SpeechModel m : all_speech_models()) {
            const QString display = qs(display_name(m));
            QCOMPARE(qs(member_name(m)), member_name_for(display));
            // Display names that differ only in punctuation, such as "Swahili Kenya" and "Swahili
            // (Kenya)", would give the same member name, which distinct display names alone do not
            // rule out.
            QVERIFY(names.insert(member_name(m)).second);
        }
        QCOMPARE(names.size(), SPEECH_MODEL_COUNT);
    }

    // Literal names for the special cases of the naming rule. They hold even if `member_name_for`
    // and the backend were to share the same mistake.
    void member_names_of_the_examples_data() {
        QTest::addColumn<SpeechModel>("member");
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("plain") << SpeechModel::ENGLISH_UNITED_STATES
                               << QByteArray("ENGLISH_UNITED_STATES");
        QTest::newRow("comma and blank collapse")
            << SpeechModel::CHINESE_CANTONESE_TRADITIONAL_HONG_KONG
            << QByteArray("CHINESE_CANTONESE_TRADITIONAL_HONG_KONG");
        // The bytes C3 85 are Å in UTF-8. The escape ends before the L because L is not a
        // hexadecimal digit; a letter from A to F there would be taken into it.
        QTest::newRow("non-ASCII letter kept")
            << SpeechModel::NORWEGIAN_BOKMÅL_NORWAY << QByteArray("NORWEGIAN_BOKM\xc3\x85L_NORWAY");
        QTest::newRow("hyphen") << SpeechModel::LINGALA_CONGO_KINSHASA
                                << QByteArray("LINGALA_CONGO_KINSHASA");
        QTest::newRow("no parenthesis") << SpeechModel::PASHTO << QByteArray("PASHTO");
    }

    void member_names_of_the_examples() {
        QFETCH(SpeechModel, member);
        QFETCH(QByteArray, name);
        const auto got = member_name(member);
        // Compares raw bytes without decoding, so the exact UTF-8 spelling of the name counts.
        QCOMPARE(QByteArray(got.data(), static_cast<qsizetype>(got.size())), name);
    }

    void display_names_in_list_order() {
        const auto names = get_all_display_names();
        // A failed `QCOMPARE` returns from the test, so `front` and `back` are not reached when
        // the number of names is wrong.
        QCOMPARE(names.size(), SPEECH_MODEL_COUNT);
        QCOMPARE(names.front(), std::string("English (Australia)"));
        QCOMPARE(names.back(), std::string("Zulu (South Africa)"));
        // Stops at the shorter list, so differing lengths cannot lead to a read past the end. The
        // loop is there for its message, which names the first position that differs and the text
        // found.
        for (std::size_t i = 0; i < EXPECTED_LIST.size() && i < names.size(); ++i) {
            QVERIFY2(names[i] == EXPECTED_LIST[i],
                     qPrintable(QString("at %1: %2").arg(i).arg(qs(names[i]))));
        }
        // Also catches a difference in length, which the loop above passes over.
        QCOMPARE(names, EXPECTED_LIST);
        // The å stays a real two-byte UTF-8 letter in the list.
        QVERIFY(std::find(names.begin(), names.end(), "Norwegian Bokm\xc3\xa5l (Norway)") !=
                names.end());
    }

    // "Swahili" and "Swahili (Kenya)" are both listed because a lookup by prefix would mix them
    // up; the whole text has to match.
    void finds_member_by_display_name_data() {
        QTest::addColumn<QString>("display");
        QTest::addColumn<SpeechModel>("member");
        QTest::newRow("default") << "English (United States)" << SpeechModel::ENGLISH_UNITED_STATES;
        QTest::newRow("non-ASCII") << QString::fromUtf8("Norwegian Bokmål (Norway)")
                                   << SpeechModel::NORWEGIAN_BOKMÅL_NORWAY;
        QTest::newRow("prefix of another") << "Swahili" << SpeechModel::SWAHILI;
        QTest::newRow("longer of the pair") << "Swahili (Kenya)" << SpeechModel::SWAHILI_KENYA;
        QTest::newRow("comma inside") << "Chinese, Cantonese (Traditional Hong Kong)"
                                      << SpeechModel::CHINESE_CANTONESE_TRADITIONAL_HONG_KONG;
    }

    void finds_member_by_display_name() {
        QFETCH(QString, display);
        QFETCH(SpeechModel, member);
        const std::string text = display.toStdString();
        // The two lookups differ in how they report failure, one by exception and one by an empty
        // optional, but must agree on every name that exists.
        QCOMPARE(get_enum_from_display_name(text), member);
        QCOMPARE(find_enum_from_display_name(text), std::optional<SpeechModel>(member));
    }

    // A round trip over the whole table. It would fail if two members shared a display name,
    // because the lookup can return only one of them.
    void every_display_name_leads_back_to_its_member() {
        for (SpeechModel m : all_speech_models()) {
            QCOMPARE(get_enum_from_display_name(display_name(m)), m);
        }
    }

    // Near misses of real names: the match is exact in case, blanks and accents, and neither a
    // member name nor a language tag is accepted in place of the display name.
    void rejects_unknown_display_name_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("member name") << "ENGLISH_UNITED_STATES";
        QTest::newRow("lower case") << "english (united states)";
        QTest::newRow("trailing blank") << "English (United States) ";
        QTest::newRow("leading blank") << " English (United States)";
        QTest::newRow("missing blank") << "English(United States)";
        QTest::newRow("without the ring") << "Norwegian Bokmal (Norway)";
        QTest::newRow("tag") << "en-US";
        QTest::newRow("empty") << "";
    }

    void rejects_unknown_display_name() {
        QFETCH(QString, text);
        const std::string arg = text.toStdString();
        QVERIFY(!find_enum_from_display_name(arg).has_value());
        // Only `std::invalid_argument` is handled. Another exception type would leave the test
        // function and count as a failure.
        try {
            get_enum_from_display_name(arg);
            // Reached only if the lookup returned. `QFAIL` records the failure and returns, so it
            // does not pass through the handler below.
            QFAIL("an unknown display name must be refused");
        } catch (const std::invalid_argument& e) {
            // The message must repeat the text exactly as given, including a leading or trailing
            // blank.
            QCOMPARE(std::string(e.what()), "No SpeechModel found with display name: " + arg);
        }
    }
};

// Creates a core application without a GUI, so the test needs no display. The include after it
// brings in the meta-object code that a `Q_OBJECT` class defined in a .cpp file needs.
QTEST_GUILESS_MAIN(SpeechModelTest)
#include "test_speech_model.moc"

// Version texts: the public ordering vectors of the standard version scheme (every line sorts
// strictly before every later one) and its invalid texts, the spellings the scheme folds
// together, the ordering rules the update check depends on, and the error texts.

#include <QtTest>
#include <fstream>
#include <string>
#include <vector>

#include "updates/app_version.h"
#include "updates/version.h"

using velmora::updates::InvalidVersion;
using velmora::updates::Version;

namespace {

// Returns the non-empty lines of one vector file, in file order. A file that cannot be opened
// gives an empty vector rather than an error, so the caller has to check the count.
std::vector<std::string> read_lines(const std::string& name) {
    // Binary mode turns off newline translation, so the bytes of each line reach the parser as
    // they are stored; only the newline itself is removed by getline.
    std::ifstream in(std::string(VELMORA_PEP440_VECTORS) + "/" + name, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Turns the parse result into text: the exception message if the version is refused, an empty
// string if it is accepted. Other exception types pass through.
std::string error_of(const std::string& text) {
    try {
        Version v(text);
    } catch (const InvalidVersion& e) {
        return e.what();
    }
    return {};
}

}  // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name ending in _data
// first to fill its table. The test slot then runs once per row, and a failed check leaves only
// that row.
class VersionsTest : public QObject {
    Q_OBJECT

  private slots:
    // Both files are read by one table: every sorted line must parse and sort before every later
    // line; every invalid line must be refused with its text quoted.
    void public_vectors_data() {
        // Column names and types must match the QFETCH lines in the test slot, since they are
        // looked up by name at run time.
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("expected_lines");
        // The number counts non-empty lines, so it has to change together with the vector file.
        QTest::newRow("sorted") << "sorted_versions.txt" << 92;
        QTest::newRow("invalid") << "invalid_versions.txt" << 20;
    }
    void public_vectors() {
        QFETCH(QString, file);
        QFETCH(int, expected_lines);
        const auto lines = read_lines(file.toStdString());
        // Without this check a missing file would pass, because the loops below would have nothing
        // to visit.
        QCOMPARE(static_cast<int>(lines.size()), expected_lines);  // the file was found and whole

        if (file == "invalid_versions.txt") {
            for (const auto& text : lines) {
                // The message must quote the line exactly as read, so this fits only lines short
                // enough and free of control characters, which error_texts covers.
                QCOMPARE(error_of(text), "Invalid version: '" + text + "'");
            }
            return;
        }

        std::vector<Version> versions;
        for (const auto& text : lines) {
            // Parsing once through error_of reports a refused line with its message; constructing
            // it directly would let the exception escape the slot.
            const auto error = error_of(text);
            QVERIFY2(error.empty(), error.c_str());
            // Reached only if the line parsed, so versions[i] always belongs to lines[i], which
            // the loops below rely on.
            versions.emplace_back(text);
        }
        for (std::size_t i = 0; i < versions.size(); ++i) {
            // The normal form names the same version.
            QVERIFY2(Version(versions[i].str()) == versions[i], lines[i].c_str());
            QVERIFY2(versions[i] == Version(lines[i]), lines[i].c_str());
            // Comparing every pair, not just neighbours, also catches an ordering that is not
            // transitive. For 92 lines that is 92 * 91 / 2 = 4186 pairs.
            for (std::size_t j = i + 1; j < versions.size(); ++j) {
                const auto pair = lines[i] + " < " + lines[j];
                QVERIFY2(versions[i] < versions[j], pair.c_str());
                QVERIFY2(versions[j] > versions[i], pair.c_str());
                QVERIFY2(versions[i] != versions[j], pair.c_str());
            }
        }
    }

    // Spellings the scheme treats as one version, shown by their normal form.
    void spellings_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("normal");
        QTest::newRow("leading v, upper case") << "V1.0"
                                               << "1.0";
        QTest::newRow("surrounding blanks") << " \t1.0\n "
                                            << "1.0";
        // The separator goes, the label is lowercased and shortened to a, and the missing number
        // becomes 0.
        QTest::newRow("alpha with separator") << "1.0-ALPHA"
                                              << "1.0a0";
        QTest::newRow("beta, implicit number") << "1.0beta"
                                               << "1.0b0";
        QTest::newRow("c is rc") << "1.0.c1"
                                 << "1.0rc1";
        QTest::newRow("pre is rc") << "1.0-pre.3"
                                   << "1.0rc3";
        QTest::newRow("preview is rc") << "1.0preview2"
                                       << "1.0rc2";
        // A dash followed by a bare number means a post-release, unlike 1.0-pre.3, where a label
        // follows the dash.
        QTest::newRow("implicit post") << "1.0-1"
                                       << "1.0.post1";
        QTest::newRow("rev is post") << "1.0rev"
                                     << "1.0.post0";
        QTest::newRow("r is post") << "1.0.r5"
                                   << "1.0.post5";
        QTest::newRow("underscores") << "1.0_post_3_dev_4"
                                     << "1.0.post3.dev4";
        QTest::newRow("dev, implicit number") << "1.0dev"
                                              << "1.0.dev0";
        QTest::newRow("leading zeros") << "01.002.0003"
                                       << "1.2.3";
        QTest::newRow("zero epoch dropped") << "0!1.0"
                                            << "1.0";
        QTest::newRow("epoch kept") << "2!1.0"
                                    << "2!1.0";
        // Dashes and underscores in the local part become dots and letters become lower case,
        // while the epoch 1 is kept.
        QTest::newRow("local separators and case") << "1!2.0+Ubuntu-1_2"
                                                   << "1!2.0+ubuntu.1.2";
        QTest::newRow("local number without zeros") << "1.0+007"
                                                    << "1.0+7";
        QTest::newRow("everything") << "v1!1.2.3RC4.post5.dev6+abc.7"
                                    << "1!1.2.3rc4.post5.dev6+abc.7";
    }
    void spellings() {
        QFETCH(QString, text);
        QFETCH(QString, normal);
        const Version v(text.toStdString());
        QCOMPARE(QString::fromStdString(v.str()), normal);
        // Equality is checked as well as the text, because a correct normal form does not prove
        // that the two spellings compare equal.
        QVERIFY(v == Version(normal.toStdString()));
    }

    // Pairs the update check depends on, with the application version among them, and the rules
    // no vector line reaches (trailing zeros, numbers beyond 64 bits).
    void ordering_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order");  // -1: a < b, 0: equal, 1: a > b
        QTest::newRow("equal") << "0.1.0"
                               << "0.1.0" << 0;
        QTest::newRow("older") << "0.0.9"
                               << "0.1.0" << -1;
        QTest::newRow("post-release is newer") << "0.1.0.post1"
                                               << "0.1.0" << 1;
        QTest::newRow("next rc is newer") << "0.1.1rc1"
                                          << "0.1.0" << 1;
        QTest::newRow("own rc is older") << "0.1.0rc1"
                                         << "0.1.0" << -1;
        QTest::newRow("major") << "1.0"
                               << "0.1.0" << 1;
        QTest::newRow("trailing zeros") << "1.0"
                                        << "1.0.0" << 0;
        QTest::newRow("many trailing zeros") << "1"
                                             << "1.0.0.0.0" << 0;
        // As text, 1.10 would sort before 1.9; as numbers, 10 is greater than 9.
        QTest::newRow("numbers, not texts") << "1.10"
                                            << "1.9" << 1;
        // Both numbers exceed 18446744073709551615 and differ only in the last digit, so clamping
        // them to 64 bits would make them equal.
        QTest::newRow("beyond 64 bits") << "1.99999999999999999999999"
                                        << "1.99999999999999999999998" << 1;
        // The longer number starts with 1 and the shorter with 9, so comparing digit by digit
        // without regard to length would give the wrong order.
        QTest::newRow("longer number") << "1.100000000000000000000"
                                       << "1.99999999999999999999" << 1;
        QTest::newRow("local label case") << "1.0+ABC"
                                          << "1.0+abc" << 0;
        QTest::newRow("local numbers as numbers") << "1.0+10"
                                                  << "1.0+9" << 1;
        QTest::newRow("local zeros") << "1.0+01"
                                     << "1.0+1" << 0;
        // A dev release with no pre-release label sorts before the alphas of the same release, not
        // just before the final one.
        QTest::newRow("dev of final before alpha") << "1.0.dev5"
                                                   << "1.0a0" << -1;
        QTest::newRow("post of dev of final") << "1.0.post0.dev0"
                                              << "1.0" << 1;
        // The pre-release number decides first: a1 is below a2, so neither post9 nor dev0 can
        // change the result.
        QTest::newRow("post of pre before next pre") << "1.0a1.post9"
                                                     << "1.0a2.dev0" << -1;
        QTest::newRow("epoch wins") << "1!0.1"
                                    << "99.0" << 1;
    }
    void ordering() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        const Version va(a.toStdString());
        const Version vb(b.toStdString());
        const auto c = va <=> vb;
        // The comparison result can only be tested against literal zero, so it is reduced to -1, 0
        // or 1 to match the column.
        const int got = c < 0 ? -1 : (c > 0 ? 1 : 0);
        QCOMPARE(got, order);
        QCOMPARE(va == vb, order == 0);
        const auto reverse = vb <=> va;
        // Swapping the operands must flip the sign: a row with -1 has to give 1 here, and an equal
        // row stays 0.
        QCOMPARE(reverse < 0 ? -1 : (reverse > 0 ? 1 : 0), -order);
    }

    void error_texts_data() {
        // Raw bytes rather than QString, so that control characters reach the parser unchanged.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");
        QTest::newRow("a word") << QByteArray("next") << "Invalid version: 'next'";
        QTest::newRow("empty") << QByteArray("") << "Invalid version: ''";
        QTest::newRow("blanks only") << QByteArray("  ") << "Invalid version: '  '";
        // The newline is not at the end, so it is not dropped as a surrounding blank. Each control
        // byte appears as a backslash, x and two hex digits.
        QTest::newRow("control characters escaped")
            << QByteArray("1.0\n\x01") << "Invalid version: '1.0\\x0a\\x01'";
        QTest::newRow("trailing dot after label")
            << QByteArray("1.0a1.") << "Invalid version: '1.0a1.'";
        QTest::newRow("two pre-releases") << QByteArray("1.0a1b1") << "Invalid version: '1.0a1b1'";
        // The same parts in the other order, post before dev, are accepted, as the underscores row
        // of spellings shows.
        QTest::newRow("dev before post")
            << QByteArray("1.0.dev1.post1") << "Invalid version: '1.0.dev1.post1'";
        QTest::newRow("negative epoch") << QByteArray("-1!1.0") << "Invalid version: '-1!1.0'";
        // The text has 2 + 300 = 302 characters and is otherwise well formed, so only the length
        // limit refuses it. The message quotes just the beginning.
        QTest::newRow("too long") << QByteArray("1.") + QByteArray(300, '1')
                                  << "Invalid version: '1.111111111111111111111111111111'... is "
                                     "longer than 256 characters";
    }
    void error_texts() {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        // If a text is wrongly accepted, error_of returns an empty string and the row fails, since
        // every expected message is non-empty.
        QCOMPARE(QString::fromStdString(error_of(text.toStdString())), error);
    }

    void application_version_parses() {
        // Pins the constant, so a version change must be made here too; the ordering rows also use
        // 0.1.0 as the application version.
        QCOMPARE(std::string(velmora::updates::APP_VERSION), std::string("0.1.0"));
        // The constant must already be in normal form, since str() has to return it unchanged.
        QCOMPARE(Version(velmora::updates::APP_VERSION).str(), std::string("0.1.0"));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(VersionsTest)
#include "test_versions.moc"

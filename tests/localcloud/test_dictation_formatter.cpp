// The offline dictation formatter: dictated words in, written text out; and the shortened text
// the application shows.

#include <QtTest>
#include <string>

#include "localcloud/dictation_formatter.h"

using velmora::localcloud::DISPLAY_MAX_CHARS;
using velmora::localcloud::format_dictation;
using velmora::localcloud::shorten_for_display;

namespace {

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

QByteArray bytes(const std::string& s) {
    return QByteArray::fromStdString(s);
}

}  // namespace

class DictationFormatterTest : public QObject {
    Q_OBJECT

  private slots:
    void formats_dictation_data() {
        QTest::addColumn<QByteArray>("spoken");
        QTest::addColumn<QByteArray>("written");

        // Nothing to write.
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("blanks") << QByteArray(" \t\n  ") << QByteArray();
        QTest::newRow("only fillers") << QByteArray("um uh er erm ah hmm Umm") << QByteArray();
        QTest::newRow("only spoken marks")
            << QByteArray("period comma new paragraph question mark") << QByteArray();

        // Capitals and the final full stop.
        QTest::newRow("plain words") << QByteArray("hello world") << QByteArray("Hello world.");
        QTest::newRow("blanks collapsed")
            << QByteArray("  hello \t  world \n ") << QByteArray("Hello world.");
        QTest::newRow("pronoun I and contractions")
            << QByteArray("yes i think i'm right and i've said i'll go and i'd stay")
            << QByteArray("Yes I think I'm right and I've said I'll go and I'd stay.");
        QTest::newRow("pronoun with a typographic apostrophe")
            << bytes("so i\u2019m here") << bytes("So I\u2019m here.");
        QTest::newRow("words starting with i unchanged")
            << QByteArray("it is ice") << QByteArray("It is ice.");
        QTest::newRow("opening bracket before the first letter")
            << QByteArray("(see above) period") << QByteArray("(See above).");

        // Spoken punctuation.
        QTest::newRow("comma and question mark")
            << QByteArray("hello comma how are you question mark")
            << QByteArray("Hello, how are you?");
        QTest::newRow("exclamation mark and point")
            << QByteArray("great exclamation mark i agree exclamation point")
            << QByteArray("Great! I agree!");
        QTest::newRow("period and full stop")
            << QByteArray("one period two full stop three") << QByteArray("One. Two. Three.");
        QTest::newRow("colon and semicolon") << QByteArray("note colon buy milk semicolon eggs")
                                             << QByteArray("Note: buy milk; eggs.");
        QTest::newRow("spoken words in any case")
            << QByteArray("Hello COMMA world Question Mark") << QByteArray("Hello, world?");
        QTest::newRow("new line keeps the comma")
            << QByteArray("dear anna comma new line thanks for the call")
            << QByteArray("Dear anna,\nThanks for the call.");
        QTest::newRow("new paragraph closes the sentence")
            << QByteArray("first part new paragraph second part")
            << QByteArray("First part.\n\nSecond part.");
        QTest::newRow("new paragraph after a question")
            << QByteArray("why question mark new paragraph because")
            << QByteArray("Why?\n\nBecause.");
        QTest::newRow("line and paragraph together make one paragraph")
            << QByteArray("one new line new paragraph new line two") << QByteArray("One.\n\nTwo.");
        QTest::newRow("breaks at the ends dropped")
            << QByteArray("new paragraph hello new line") << QByteArray("Hello.");
        QTest::newRow("mark at the start dropped")
            << QByteArray("comma hello") << QByteArray("Hello.");
        QTest::newRow("mark after a line break dropped")
            << QByteArray("hello new line comma world") << QByteArray("Hello\nWorld.");
        QTest::newRow("trailing comma becomes a full stop")
            << QByteArray("hello comma") << QByteArray("Hello.");
        QTest::newRow("a later full stop replaces a comma")
            << QByteArray("hello comma period") << QByteArray("Hello.");
        QTest::newRow("a comma after a full stop dropped")
            << QByteArray("hello period comma there") << QByteArray("Hello. There.");
        QTest::newRow("ellipsis is one full stop")
            << QByteArray("wait... what") << QByteArray("Wait. What.");

        // Punctuation the words carry.
        QTest::newRow("written punctuation kept")
            << QByteArray("really? yes, it is.") << QByteArray("Really? Yes, it is.");
        QTest::newRow("abbreviation keeps its full stops")
            << QByteArray("fruit e.g. apples") << QByteArray("Fruit e.g. apples.");
        QTest::newRow("sentence in quotes is closed")
            << QByteArray("he said \"stop.\"") << QByteArray("He said \"stop.\"");
        QTest::newRow("loose marks")
            << QByteArray("hello , world .") << QByteArray("Hello, world.");

        // Fillers and repeats.
        QTest::newRow("fillers dropped")
            << QByteArray("um so uh the plan is er ready") << QByteArray("So the plan is ready.");
        QTest::newRow("filler between commas")
            << QByteArray("so, um, i think") << QByteArray("So, I think.");
        QTest::newRow("repeated word kept once")
            << QByteArray("the the cat sat sat down") << QByteArray("The cat sat down.");
        QTest::newRow("repeat ignores case") << QByteArray("The THE cat") << QByteArray("The cat.");
        QTest::newRow("repeat across a filler")
            << QByteArray("the um the cat") << QByteArray("The cat.");
        QTest::newRow("words apart by a mark are no repeat")
            << QByteArray("no comma no") << QByteArray("No, no.");
        QTest::newRow("long run of repeats")
            << bytes(repeated("the ", 20000)) << QByteArray("The.");

        // UTF-8.
        QTest::newRow("accented words") << bytes("caf\u00e9 au lait comma s'il vous pla\u00eet")
                                        << bytes("Caf\u00e9 au lait, s'il vous pla\u00eet.");
        QTest::newRow("non-ASCII first letter unchanged")
            << bytes("\u00e9lan vital") << bytes("\u00e9lan vital.");
        QTest::newRow("other scripts") << bytes("\u65e5\u672c\u8a9e period \u30c6\u30b9\u30c8")
                                       << bytes("\u65e5\u672c\u8a9e. \u30c6\u30b9\u30c8.");
        QTest::newRow("non-ASCII repeat")
            << bytes("\u00fcber \u00fcber alles") << bytes("\u00fcber alles.");
        QTest::newRow("ill-formed bytes replaced")
            << QByteArray("bad \xff byte") << bytes("Bad \uFFFD byte.");
        QTest::newRow("truncated sequence at the end replaced")
            << QByteArray("end \xe2\x80") << bytes("End \uFFFD.");
    }

    void formats_dictation() {
        QFETCH(QByteArray, spoken);
        QFETCH(QByteArray, written);
        const auto out = format_dictation(spoken.toStdString());
        QCOMPARE(QByteArray::fromStdString(out), written);
    }

    void shortens_for_display_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("shown");

        const std::string sixty = repeated("abcd ", 11) + "abcde";  // 60 characters
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("blank") << QByteArray("  \n ") << QByteArray();
        QTest::newRow("short text whole") << QByteArray("Short text.") << QByteArray("Short text.");
        QTest::newRow("blanks around trimmed") << QByteArray("  Short.\n") << QByteArray("Short.");
        QTest::newRow("exactly the limit") << bytes(sixty) << bytes(sixty);
        QTest::newRow("one over the limit cut at a word")
            << bytes(sixty + "f") << bytes(repeated("abcd ", 10) + "abcd\u2026");
        QTest::newRow("window ends at a word end")
            << bytes(sixty + " more") << bytes(sixty + "\u2026");
        QTest::newRow("first sentence") << bytes("First sentence. " + repeated("more words ", 10))
                                        << bytes("First sentence. \u2026");
        QTest::newRow("last sentence end in the window")
            << bytes("One. Two? " + repeated("x", 70)) << bytes("One. Two? \u2026");
        QTest::newRow("a full stop inside a word ends no sentence")
            << bytes("See e.g.x " + repeated("word ", 20))
            << bytes("See e.g.x " + repeated("word ", 9) + "word\u2026");
        QTest::newRow("first line only")
            << QByteArray("Dear Anna,\nThanks for the call.") << bytes("Dear Anna\u2026");
        QTest::newRow("first line ends a sentence")
            << QByteArray("Hello.\n\nSecond paragraph.") << bytes("Hello. \u2026");
        QTest::newRow("one long word cut at a character")
            << bytes(repeated("a", 70)) << bytes(repeated("a", 60) + "\u2026");
        QTest::newRow("multi-byte characters never split")
            << bytes(repeated("\u00e9", 70)) << bytes(repeated("\u00e9", 60) + "\u2026");
        QTest::newRow("comma before the cut dropped")
            << bytes(repeated("word ", 11) + "last, " + repeated("y", 20))
            << bytes(repeated("word ", 11) + "last\u2026");
    }

    void shortens_for_display() {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, shown);
        QCOMPARE(QByteArray::fromStdString(shorten_for_display(text.toStdString())), shown);
    }

    void display_limit_is_a_parameter() {
        QCOMPARE(shorten_for_display("one two three", 7), std::string("one two\u2026"));
        QCOMPARE(DISPLAY_MAX_CHARS, std::size_t{60});
    }
};

QTEST_GUILESS_MAIN(DictationFormatterTest)
#include "test_dictation_formatter.moc"

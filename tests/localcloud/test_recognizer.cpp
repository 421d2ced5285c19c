// The offline recogniser on speech made by espeak-ng: what it hears in direct mode (its word
// accuracy is printed, and only a floor that a broken decoder cannot reach is checked), the wake
// word's gate, the end of a stream, and input without speech.

#include <QElapsedTimer>
#include <QFile>
#include <QtTest>
#include <random>

#include "localcloud/recognizer.h"

using namespace velmora::localcloud;
using Kind = RecognizerEvent::Kind;

namespace {

const QString SPEECH_DIR = QStringLiteral(VELMORA_SPEECH_DIR);
constexpr std::size_t CHUNK = 1600;  // 100 ms, as the application sends it

std::vector<std::int16_t> samples_of(const QString& name) {
    QFile file(SPEECH_DIR + "/" + name + ".raw");
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    std::vector<std::int16_t> samples(static_cast<std::size_t>(bytes.size() / 2));
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

QString spoken_text(const QString& name) {
    QFile file(SPEECH_DIR + "/" + name + ".txt");
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll()).trimmed();
}

// Everything the recogniser reports for a stream fed in 100 ms pieces, the end included.
std::vector<RecognizerEvent> recognise(Recognizer& recognizer,
                                       const std::vector<std::int16_t>& samples) {
    std::vector<RecognizerEvent> events;
    for (std::size_t at = 0; at < samples.size(); at += CHUNK) {
        const auto piece = std::span(samples).subspan(at, std::min(CHUNK, samples.size() - at));
        for (auto& e : recognizer.process(piece)) events.push_back(std::move(e));
    }
    for (auto& e : recognizer.finish()) events.push_back(std::move(e));
    return events;
}

QString final_text(const std::vector<RecognizerEvent>& events) {
    QStringList parts;
    for (const auto& e : events) {
        if (e.kind == Kind::Final) parts << QString::fromStdString(e.text);
    }
    return parts.join(' ');
}

// Word-level edit distance between what was said and what was heard.
int word_errors(const QStringList& said, const QStringList& heard) {
    std::vector<int> row(static_cast<std::size_t>(heard.size()) + 1);
    for (std::size_t j = 0; j < row.size(); ++j) row[j] = int(j);
    for (qsizetype i = 1; i <= said.size(); ++i) {
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= heard.size(); ++j) {
            const auto uj = static_cast<std::size_t>(j);
            const int substitution = diagonal + (said[i - 1] == heard[j - 1] ? 0 : 1);
            diagonal = row[uj];
            row[uj] = std::min({row[uj] + 1, row[uj - 1] + 1, substitution});
        }
    }
    return row.back();
}

QStringList words(const QString& text) {
    return text.split(' ', Qt::SkipEmptyParts);
}

}  // namespace

class RecognizerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Recognizer> _direct;
    std::unique_ptr<Recognizer> _wake;

  private slots:
    void initTestCase() {
        QElapsedTimer timer;
        timer.start();
        _direct = std::make_unique<Recognizer>(Recognizer::Config{});
        const auto direct_ms = timer.restart();
        _wake = std::make_unique<Recognizer>(Recognizer::Config{.wake_word = true});
        qInfo("model load: direct %lld ms, wake word %lld ms", direct_ms, timer.elapsed());
        QVERIFY(!samples_of("one").empty());
    }

    // One recogniser for every sentence, so each stream also starts after another's end.
    void direct_mode_transcribes_speech() {
        int errors = 0;
        qsizetype spoken_words = 0;
        for (const QString name : {"one", "meeting", "report", "dictation", "dictation-3"}) {
            const auto samples = samples_of(name);
            QElapsedTimer timer;
            timer.start();
            const auto events = recognise(*_direct, samples);
            const auto elapsed = timer.elapsed();
            const QString heard = final_text(events);
            const QStringList said = words(spoken_text(name));
            const int e = word_errors(said, words(heard));
            qInfo("%s: said \"%s\", heard \"%s\": %d word errors in %lld words, %.2fx real time",
                  qPrintable(name), qPrintable(said.join(' ')), qPrintable(heard), e, said.size(),
                  double(elapsed) * 16.0 / double(samples.size()));
            for (const auto& event : events) QCOMPARE(event.kind, Kind::Final);
            QVERIFY2(!heard.isEmpty(), qPrintable(name));
            errors += e;
            spoken_words += said.size();
        }
        const double accuracy = 1.0 - double(errors) / double(spoken_words);
        qInfo("word accuracy: %.0f%% (WER %.0f%%) over %lld words", 100 * accuracy,
              100 * (1 - accuracy), spoken_words);
        // Measured: 66%. A decoder that is not working gets next to nothing right.
        QVERIFY2(accuracy >= 0.4, "a working decoder gets far more of this speech right");
    }

    // The end of the stream delivers the utterance still open: speech cut off without the
    // pause that would end it.
    void finish_delivers_the_open_utterance() {
        auto samples = samples_of("meeting");
        samples.resize(samples.size() - 16000);  // the trailing second of silence
        std::vector<RecognizerEvent> during;
        for (std::size_t at = 0; at < samples.size(); at += CHUNK) {
            const auto piece = std::span(samples).subspan(at, std::min(CHUNK, samples.size() - at));
            for (auto& e : _direct->process(piece)) during.push_back(std::move(e));
        }
        const auto at_end = _direct->finish();
        QCOMPARE(at_end.size(), std::size_t(1));
        QCOMPARE(at_end[0].kind, Kind::Final);
        QVERIFY(words(QString::fromStdString(at_end[0].text)).contains("week"));
        QVERIFY(_direct->finish().empty());  // nothing is delivered twice
    }

    // Nothing is transcribed before the wake word; then one utterance is, and the gate closes
    // again behind it.
    void wake_word_gates_the_transcription() {
        const auto gated = recognise(*_wake, samples_of("report"));
        QCOMPARE(gated.size(), std::size_t(0));

        const auto events = recognise(*_wake, samples_of("wake"));
        QVERIFY(!events.empty());
        QCOMPARE(events.front().kind, Kind::Activated);
        QVERIFY2(events.size() >= 2, "the sentence after the wake word");
        QCOMPARE(events[1].kind, Kind::Final);
        const QString heard = final_text(events);
        const QStringList said = words(spoken_text("wake"));
        qInfo("after the wake word: said \"%s\", heard \"%s\": %d word errors in %lld words",
              qPrintable(said.join(' ')), qPrintable(heard), word_errors(said, words(heard)),
              said.size());

        const auto after = recognise(*_wake, samples_of("meeting"));
        QCOMPARE(after.size(), std::size_t(0));
    }

    void no_speech_data() {
        QTest::addColumn<bool>("wake_word");
        QTest::addColumn<bool>("noise");
        QTest::newRow("silence, direct") << false << false;
        QTest::newRow("silence, wake word") << true << false;
        QTest::newRow("white noise, direct") << false << true;
        QTest::newRow("white noise, wake word") << true << true;
    }
    void no_speech() {
        QFETCH(bool, wake_word);
        QFETCH(bool, noise);
        std::vector<std::int16_t> samples(16000 * 5);
        if (noise) {
            std::mt19937 generator(7);
            std::uniform_int_distribution<int> sample(-20000, 20000);
            for (auto& s : samples) s = static_cast<std::int16_t>(sample(generator));
        }
        auto& recognizer = wake_word ? *_wake : *_direct;
        const auto events = recognise(recognizer, samples);
        qInfo("%zu events", events.size());
        if (!noise) QCOMPARE(events.size(), std::size_t(0));
        // Whatever noise produced, the recogniser still hears speech afterwards.
        if (!wake_word) QVERIFY(!final_text(recognise(recognizer, samples_of("report"))).isEmpty());
    }

    void missing_model_is_an_error() {
        const auto dir = QDir::temp().filePath("velmora-no-model").toStdString();
        try {
            Recognizer recognizer(Recognizer::Config{dir, false});
            QFAIL("no error");
        } catch (const RecognizerError& e) {
            QVERIFY2(std::string(e.what()).find(dir) != std::string::npos, e.what());
        }
    }
};

QTEST_GUILESS_MAIN(RecognizerTest)
#include "test_recognizer.moc"

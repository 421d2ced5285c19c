// The list of recent dictations: newest first, never more than fifty (the oldest goes), emptied
// by a clear (logout) and by switching keeping off, and nothing recorded while it is off.

#include <QtTest>
#include <chrono>

#include "core/recent_dictations.h"

using velmora::core::RecentDictation;
using velmora::core::RecentDictations;

namespace {

RecentDictation numbered(int n) {
    return {"typed " + std::to_string(n), "shown " + std::to_string(n),
            std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + n))};
}

QList<int> range(int from, int to) {  // inclusive, either direction
    QList<int> out;
    for (int n = from; from <= to ? n <= to : n >= to; from <= to ? ++n : --n) out << n;
    return out;
}

}  // namespace

class RecentDictationsTest : public QObject {
    Q_OBJECT

  private slots:
    // A script of steps, blank-separated: "+N" records dictation N, "+N..M" records N to M in
    // order, "off" and "on" switch keeping, "clear" empties the list as a logout does. Then the
    // numbers of the entries newest first, the state of the switch, and how many times a change
    // was reported.
    void steps_data() {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QList<int>>("expected");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("changes");
        QTest::newRow("newest first") << "+1 +2 +3" << QList<int>{3, 2, 1} << true << 3;
        QTest::newRow("fifty fit") << "+1..50" << range(50, 1) << true << 50;
        QTest::newRow("the 51st drops the oldest") << "+1..51" << range(51, 2) << true << 51;
        QTest::newRow("long run keeps the latest fifty")
            << "+1..120" << range(120, 71) << true << 120;
        QTest::newRow("off empties the list") << "+1 +2 off" << QList<int>{} << false << 3;
        QTest::newRow("nothing recorded while off")
            << "+1 off +2 +3..60" << QList<int>{} << false << 2;
        QTest::newRow("on again starts empty")
            << "+1 +2 off +3 on +4" << QList<int>{4} << true << 4;
        QTest::newRow("off while empty, on while on")
            << "off on on +1" << QList<int>{1} << true << 1;
        QTest::newRow("clear, as at logout, then on recording")
            << "+1..5 clear +6" << QList<int>{6} << true << 7;
        QTest::newRow("clear of an empty list") << "clear" << QList<int>{} << true << 0;
        QTest::newRow("full list, then off and on")
            << "+1..55 off on +56..57" << QList<int>{57, 56} << true << 58;
    }
    void steps() {
        QFETCH(QString, script);
        QFETCH(QList<int>, expected);
        QFETCH(bool, enabled);
        QFETCH(int, changes);
        RecentDictations list;
        int reported = 0;
        list.set_change_handler([&] { ++reported; });
        for (const QString& step : script.split(' ', Qt::SkipEmptyParts)) {
            if (step == "off" || step == "on") {
                list.set_enabled(step == "on");
            } else if (step == "clear") {
                list.clear();
            } else {
                QVERIFY2(step.startsWith('+'), qPrintable(step));
                const auto bounds = step.mid(1).split("..");
                const int first = bounds.front().toInt();
                for (int n : range(first, bounds.size() > 1 ? bounds.back().toInt() : first)) {
                    list.add(numbered(n));
                }
            }
            QVERIFY(list.entries().size() <= RecentDictations::CAPACITY);
        }
        QList<int> numbers;
        for (const auto& entry : list.entries()) {
            const int n = QString::fromStdString(entry.typed).section(' ', 1).toInt();
            // Each entry is the dictation recorded, whole.
            QCOMPARE(entry, numbered(n));
            numbers << n;
        }
        QCOMPARE(numbers, expected);
        QCOMPARE(list.enabled(), enabled);
        QCOMPARE(reported, changes);
    }
};

QTEST_GUILESS_MAIN(RecentDictationsTest)
#include "test_recent_dictations.moc"

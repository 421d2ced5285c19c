// The "This Computer" page's microphone list against the real sound library: two ALSA capture
// devices (the default and a named one, each reading a file, paced by the `jack` fixture) and a
// device that can only play. What the list holds before and after the devices are read, a saved
// device that is not connected, and what Save writes.

#include <QComboBox>
#include <QtTest>
#include <filesystem>
#include <fstream>

#include "config/local_preferences.h"
#include "gui/local_settings_page.h"
#include "gui_test_support.h"
#include "platform/fake/fake_global_shortcut.h"
#include "support/alsa_capture.h"

using namespace velmora;
using config::LocalPreferencesStore;
namespace fs = std::filesystem;

namespace {

QStringList entries(const QComboBox* combo) {
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i) texts << combo->itemText(i);
    return texts;
}

}  // namespace

class MicrophoneSettingTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    platform::FakeGlobalShortcut _shortcut;

    static void save_choice(const std::string& microphone) {
        auto preferences = LocalPreferencesStore::instance().get();
        preferences.microphone = microphone;
        LocalPreferencesStore::instance().set(preferences);
    }

  private slots:
    void initTestCase() {
        const fs::path dir = _dir.path().toStdString();
        const auto speech = (dir / "speech.raw").string();
        fs::copy_file(VELMORA_TEST_SPEECH, speech);
        const auto conf = (dir / "asound.conf").string();
        std::ofstream(conf) << alsa_file_devices_config(
                                   {{"default", speech}, {"second_mic", speech}})
                            << "pcm.speaker_only {\n  type asym\n  playback.pcm { type null }\n}\n";
        qputenv("ALSA_CONFIG_PATH", QByteArray::fromStdString(conf));
    }

    // Before the devices are read the list holds the saved choice; afterwards the devices, and
    // a saved one that is not there marked as such, still chosen.
    void the_list_data() {
        QTest::addColumn<QString>("saved");
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QString>("chosen_after");
        QTest::addColumn<QString>("not_connected");  // the entry at the end, or empty
        QTest::newRow("system default") << "" << QStringList{"System default"} << "System default"
                                        << "";
        QTest::newRow("a device that is there")
            << "second_mic" << QStringList{"System default", "second_mic"} << "second_mic"
            << "";
        QTest::newRow("a device that is not connected")
            << "USB Headset \"Pro\" <b>" << QStringList{"System default", "USB Headset \"Pro\" <b>"}
            << "USB Headset \"Pro\" <b> (not connected)"
            << "USB Headset \"Pro\" <b> (not connected)";
    }
    void the_list() {
        QFETCH(QString, saved);
        QFETCH(QStringList, before);
        QFETCH(QString, chosen_after);
        QFETCH(QString, not_connected);
        save_choice(saved.toStdString());
        gui::LocalSettingsPage page(nullptr, LocalPreferencesStore::instance(), _shortcut);
        QComboBox* combo = page.microphone_combo();
        QCOMPARE(entries(combo), before);
        QCOMPARE(combo->currentData().toString(), saved);

        page.show();
        QTRY_VERIFY_WITH_TIMEOUT(page.microphones_listed(), 20000);
        QStringList after = entries(combo);
        QCOMPARE(after.first(), QStringLiteral("System default"));
        QVERIFY2(after.contains("default") && after.contains("second_mic"),
                 qPrintable(after.join(", ")));
        QVERIFY(!after.contains("speaker_only"));
        QCOMPARE(QStringList(after).removeDuplicates(), qsizetype(0));
        QCOMPARE(combo->currentText(), chosen_after);
        QCOMPARE(combo->currentData().toString(), saved);
        if (!not_connected.isEmpty()) {
            QCOMPARE(after.last(), not_connected);
            QCOMPARE(after.filter(QStringLiteral("(not connected)")).size(), qsizetype(1));
        } else {
            QVERIFY(after.filter(QStringLiteral("(not connected)")).isEmpty());
        }
        // The saved choice goes back unchanged when nothing else was picked.
        QCOMPARE(page.edited().microphone, saved.toStdString());
        gui_test::save_screenshot(
            page.grab().toImage(),
            QStringLiteral("microphone_list_%1").arg(QTest::currentDataTag()));
    }

    // What the user picks is what Save writes: a device, the default again; a pick made while
    // the devices are still being read survives their arrival.
    void saving_a_choice() {
        save_choice("usb_headset");
        gui::LocalSettingsPage page(nullptr, LocalPreferencesStore::instance(), _shortcut);
        QComboBox* combo = page.microphone_combo();
        page.show();
        combo->setCurrentIndex(combo->findText(QStringLiteral("System default")));
        QTRY_VERIFY_WITH_TIMEOUT(page.microphones_listed(), 20000);
        QCOMPARE(combo->currentText(), QStringLiteral("System default"));
        QVERIFY(entries(combo).contains("usb_headset (not connected)"));
        QCOMPARE(LocalPreferencesStore::instance().get().microphone, std::string("usb_headset"));

        combo->setCurrentIndex(combo->findText(QStringLiteral("second_mic")));
        page.save();
        QCOMPARE(LocalPreferencesStore::instance().get().microphone, std::string("second_mic"));
        LocalPreferencesStore::instance().reload();
        QCOMPARE(LocalPreferencesStore::instance().get().microphone, std::string("second_mic"));

        combo->setCurrentIndex(combo->findText(QStringLiteral("System default")));
        page.save();
        LocalPreferencesStore::instance().reload();
        QCOMPARE(LocalPreferencesStore::instance().get().microphone, std::string());
    }

    // A page closed while the devices are read goes at once; the reading ends on its own.
    void closing_while_the_devices_are_read() {
        auto page = std::make_unique<gui::LocalSettingsPage>(
            nullptr, LocalPreferencesStore::instance(), _shortcut);
        page->show();
        QTest::qWait(0);
        page.reset();
        gui::LocalSettingsPage next(nullptr, LocalPreferencesStore::instance(), _shortcut);
        next.show();
        QTRY_VERIFY_WITH_TIMEOUT(next.microphones_listed(), 20000);
    }
};

QTEST_MAIN(MicrophoneSettingTest)
#include "test_microphone_setting.moc"

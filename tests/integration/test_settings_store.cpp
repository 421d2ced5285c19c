// The settings store against a fake backend: what a load does to the table for each answer, what
// a save sends, and that failures leave the table as it was.

#include <QtTest>
#include <atomic>

#include "async/async.h"
#include "backend/settings_handler.h"
#include "fakes/fake_backend.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

using namespace velmora;
using namespace velmora::backend;

namespace {

std::string nested(int depth, const std::string& inner = "1") {
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
}

}  // namespace

class SettingsStoreTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeBackend> _backend;
    std::atomic<int> _issued{0};

    SettingsHandler& store() { return SettingsHandler::get_instance(); }

  private slots:
    void initTestCase() {
        qputenv("VELMORA_EXTRA_CA_FILE", QByteArray::fromStdString(pki("trusted-ca.pem")));
        _backend = std::make_unique<FakeBackend>(pki("trusted"));
        _backend->on("POST", "/refresh_id_token", 200,
                     R"({"id_token": "idt-1", "expires_in": 3600})");
        ApiRequestHandler::get_instance(_backend->url(), "rt-1");
    }
    void init() {
        store().reset_for_testing();
        store().initialize(&ApiRequestHandler::get_instance());
        _backend->clear_requests();
    }

    void without_client_nothing_loads_or_saves() {
        LogCapture log;
        store().reset_for_testing();
        QVERIFY(!async::run_until_complete(store().load_settings()));
        QVERIFY(!async::run_until_complete(store().save_settings()));
        QVERIFY(log.has_message("ApiRequestHandler not initialized. Cannot load settings."));
        QVERIFY(log.has_message("ApiRequestHandler not initialized. Cannot save settings."));
        QCOMPARE(_backend->count("/settings"), 0);
    }

    void second_initialize_keeps_the_first_client() {
        LogCapture log;
        store().initialize(nullptr);
        QVERIFY(log.has_message("SettingsHandler already initialized with an ApiRequestHandler."));
        _backend->on("GET", "/settings", 200, R"({"a": 1})");
        QVERIFY(async::run_until_complete(store().load_settings()));
    }

    // A load replaces the whole table, or leaves it exactly as it was.
    void load_answers_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QString>("table");  // the table afterwards, as JSON
        QTest::addColumn<QString>("logged");
        const QString before = R"({"local": "unsaved"})";
        QTest::newRow("200 object")
            << 200
            << R"j({"transcription/language": "Norwegian Bokmål (Norway)", "ai_assistant/tolerance": 7})j"
            << true
            << R"j({"transcription/language": "Norwegian Bokmål (Norway)", "ai_assistant/tolerance": 7})j"
            << "Settings loaded successfully from server and cache updated.";
        QTest::newRow("404: no settings yet") << 404 << R"({"error": "none"})" << true << "{}"
                                              << "No settings found on server for this user (404).";
        QTest::newRow("500") << 500 << "overloaded" << false << before
                             << "Error fetching settings: 500 - overloaded";
        QTest::newRow("200 not JSON") << 200 << "<html>" << false << before
                                      << "Failed to load settings from server or no settings "
                                         "found. Using default/cached values.";
        QTest::newRow("200 JSON array") << 200 << R"([1, 2])" << false << before
                                        << "Failed to load settings from server or no settings "
                                           "found. Using default/cached values.";
        // Deep enough to overflow the stack when the answer is copied into the table; refused
        // like any answer that is not JSON.
        const auto deep = QString::fromStdString(R"({"a": )" + nested(50'000) + "}");
        QTest::newRow("200 nested too deep")
            << 200 << deep << false << before
            << "Failed to load settings from server or no settings found. Using default/cached "
               "values.";
        // A value nested within the limit is a setting like any other.
        const auto at_limit = QString::fromStdString(R"({"a": )" + nested(63) + "}");
        QTest::newRow("200 nested to the limit")
            << 200 << at_limit << true << at_limit
            << "Settings loaded successfully from server and cache updated.";
    }
    void load_answers() {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(bool, loaded);
        QFETCH(QString, table);
        QFETCH(QString, logged);
        LogCapture log;
        store().update_setting("local", "unsaved");
        _backend->on("GET", "/settings", status, body.toStdString());
        QCOMPARE(async::run_until_complete(store().load_settings()), loaded);
        QCOMPARE(store().get_all_settings(), Json::parse(table.toStdString()));
        QVERIFY2(log.has_message(logged.toStdString()), qPrintable(logged));
        const auto sent = _backend->requests("/settings");
        QCOMPARE(sent.size(), std::size_t(1));
        QCOMPARE(sent[0].header("Authorization"), std::string("Bearer idt-1"));
        // Readers fall back to their own defaults for what the table does not hold.
        QCOMPARE(store().get_setting("missing", 5), Json(5));
        QCOMPARE(store().get_setting("missing"), Json(nullptr));
    }

    void save_sends_flat_settings_in_order() {
        LogCapture log;
        _backend->on("POST", "/settings", 200, "{}");
        store().update_setting("transcription/language", "Norwegian Bokmål (Norway)");
        store().update_setting("nested", Json{{"x", 1}});
        store().update_setting("transcription/activation_mode", "direct_mic");
        store().update_setting("list", Json::array({1, 2}));
        store().update_setting("ai_assistant/tolerance", 3);
        QVERIFY(async::run_until_complete(store().save_settings()));
        const auto sent = _backend->requests("/settings");
        QCOMPARE(sent.size(), std::size_t(1));
        QCOMPARE(sent[0].method, std::string("POST"));
        QCOMPARE(sent[0].body,
                 std::string(R"j({"transcription/language": "Norwegian Bokm\u00e5l (Norway)", )j"
                             R"("transcription/activation_mode": "direct_mic", )"
                             R"("ai_assistant/tolerance": 3})"));
        QVERIFY(log.has_message("Skipping non-flat setting 'nested' when saving."));
        QVERIFY(log.has_message("Settings saved successfully to server."));
    }

    void save_of_nothing_flat_sends_nothing() {
        LogCapture log;
        QVERIFY(async::run_until_complete(store().save_settings()));  // empty table
        store().update_setting("only", Json::object());
        QVERIFY(async::run_until_complete(store().save_settings()));
        QCOMPARE(_backend->count("/settings"), 0);
        QCOMPARE(log.count("No flat settings found to save."), std::size_t(2));
    }

    void failed_save_keeps_the_new_value() {
        LogCapture log;
        _backend->on("POST", "/settings", 503, "try later");
        store().update_setting("ai_assistant/tolerance", 9);
        QVERIFY(!async::run_until_complete(store().save_settings()));
        QCOMPARE(store().get_setting("ai_assistant/tolerance"), Json(9));
        QVERIFY(log.has_message("Error saving settings: 503 - try later"));
        QVERIFY(log.has_message("Failed to save settings to server."));
    }

    void load_replaces_unsaved_local_values() {
        _backend->on("GET", "/settings", 200, R"({"ai_assistant/tolerance": 2})");
        store().update_setting("ai_assistant/tolerance", 9);
        QVERIFY(async::run_until_complete(store().load_settings()));
        QCOMPARE(store().get_setting("ai_assistant/tolerance"), Json(2));
    }
};

QTEST_GUILESS_MAIN(SettingsStoreTest)
#include "test_settings_store.moc"

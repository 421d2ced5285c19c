// The settings store against a fake backend: what a load does to the table for each answer, what
// a save sends, that failures leave the table as it was, and that what the user saved while the
// backend could not take it survives a restart, reaches the backend once it is back, and never
// reaches another account.

#include <sys/stat.h>

#include <QCryptographicHash>
#include <QtTest>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "async/async.h"
#include "backend/settings_handler.h"
#include "fakes/fake_backend.h"
#include "platform/paths.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

using namespace velmora;
using namespace velmora::backend;

namespace {

std::string nested(int depth, const std::string& inner = "1") {
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
}

// Where the values the backend has not taken yet wait for `user`: the user id itself never
// names a file.
std::filesystem::path kept_file_of(const std::string& user) {
    const auto digest =
        QCryptographicHash::hash(QByteArray::fromStdString(user), QCryptographicHash::Sha256)
            .toHex()
            .toStdString();
    return velmora::platform::user_data_dir() / "pending_settings" / (digest + ".json");
}

unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string content_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The backend's table before the user changed anything.
const char* const OLD_TABLE =
    R"j({"transcription/language": "German (Germany)", "ai_assistant/tolerance": 2})j";

// A backend of its own for one account's session, answering the old table; saves are taken.
std::unique_ptr<FakeBackend> backend_with_old_table() {
    auto backend = std::make_unique<FakeBackend>(pki("trusted"));
    backend->on("GET", "/settings", 200, OLD_TABLE);
    backend->on("POST", "/settings", 200, "{}");
    return backend;
}

// The API client signed in as `user` against `backend`, with fresh tokens, as after a start.
void sign_in(FakeBackend& backend, const std::string& user) {
    backend.on(
        "POST", "/refresh_id_token", 200,
        R"({"id_token": "idt-)" + user + R"(", "expires_in": 3600, "user_id": ")" + user + R"("})");
    ApiRequestHandler::get_instance(backend.url(), "rt-" + user).reset();
    auto& api = ApiRequestHandler::get_instance(backend.url(), "rt-" + user);
    QVERIFY(api.get_id_token().has_value());
}

// The POSTs of the settings that `backend` received, as objects.
std::vector<Json> saved_tables(const FakeBackend& backend) {
    std::vector<Json> out;
    for (const auto& r : backend.requests("/settings")) {
        if (r.method == "POST") out.push_back(Json::parse(r.body));
    }
    return out;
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
        // Tests of their own accounts leave the client signed in elsewhere, or signed out.
        ApiRequestHandler::get_instance(_backend->url(), "rt-1").reset();
        ApiRequestHandler::get_instance(_backend->url(), "rt-1");
        store().reset_for_testing();
        store().initialize(&ApiRequestHandler::get_instance());
        std::filesystem::remove_all(platform::user_data_dir() / "pending_settings");
        _backend->clear_requests();
    }

    // "Starts the program again": a store with nothing in memory, signed in as `user` against
    // `backend`, after the load every start makes.
    bool restart_as(FakeBackend& backend, const std::string& user) {
        store().reset_for_testing();
        store().set_retry_delays_for_testing(std::chrono::milliseconds(10),
                                             std::chrono::milliseconds(40));
        sign_in(backend, user);
        store().initialize(&ApiRequestHandler::get_instance());
        return async::run_until_complete(store().load_settings());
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

    // A save the backend cannot take (it answers 503, or nothing listens any more): after a
    // restart the user's value still wins over the backend's older copy, and the backend gets
    // it, with the rest of the table, once it is back. Another account signing in on this
    // computer gets neither, and the value still waits for its own account.
    void value_saved_while_unreachable_survives_data() {
        QTest::addColumn<QString>("outage");
        QTest::addColumn<QString>("next_user");
        QTest::newRow("503, same account") << "503"
                                           << "user-a";
        QTest::newRow("port closed, same account") << "closed"
                                                   << "user-a";
        QTest::newRow("503, another account") << "503"
                                              << "user-b";
        QTest::newRow("port closed, another account") << "closed"
                                                      << "user-b";
    }
    void value_saved_while_unreachable_survives() {
        QFETCH(QString, outage);
        QFETCH(QString, next_user);
        auto first = backend_with_old_table();
        QVERIFY(restart_as(*first, "user-a"));
        QCOMPARE(store().get_setting(TOLERANCE_KEY), Json(2));
        if (outage == "503") {
            first->on("POST", "/settings", 503, "try later");
        } else {
            first.reset();  // the ID token is still valid; the port is closed
        }
        store().update_setting(TOLERANCE_KEY, 9);
        QVERIFY(!async::run_until_complete(store().save_settings()));
        QCOMPARE(store().get_setting(TOLERANCE_KEY), Json(9));

        auto back = backend_with_old_table();
        QVERIFY(restart_as(*back, next_user.toStdString()));
        if (next_user == "user-b") {
            // Not this account's: the backend's copy stands.
            QCOMPARE(store().get_setting(TOLERANCE_KEY), Json(2));
            // The owner signs in again and still has it.
            QVERIFY(restart_as(*back, "user-a"));
        }
        QCOMPARE(store().get_setting(TOLERANCE_KEY), Json(9));
        QCOMPARE(store().get_setting(LANGUAGE_KEY), Json("German (Germany)"));
        QTRY_COMPARE(saved_tables(*back).size(), std::size_t(1));
        QCOMPARE(
            saved_tables(*back)[0],
            Json::parse(
                R"j({"transcription/language": "German (Germany)", "ai_assistant/tolerance": 9})j"));
        for (const auto& r : back->requests("/settings")) {
            if (r.method == "POST") {
                QCOMPARE(r.header("Authorization"), std::string("Bearer idt-user-a"));
            }
        }
        // Taken: nothing waits any more.
        QTRY_VERIFY(!std::filesystem::exists(kept_file_of("user-a")));
        QVERIFY(!std::filesystem::exists(kept_file_of("user-b")));
    }

    // What waits for the backend is this user's alone: a 0600 file in a 0700 folder, named by
    // a hash, holding the values and nothing that names the account.
    void kept_values_are_private() {
        auto backend = backend_with_old_table();
        QVERIFY(restart_as(*backend, "user-a"));
        backend->on("POST", "/settings", 503, "try later");
        store().update_setting(LANGUAGE_KEY, "Swahili (Kenya)");
        QVERIFY(!async::run_until_complete(store().save_settings()));
        const auto file = kept_file_of("user-a");
        QVERIFY(std::filesystem::exists(file));
        QCOMPARE(mode_of(file), 0600U);
        QCOMPARE(mode_of(file.parent_path()), 0700U);
        const auto text = content_of(file);
        QVERIFY2(text.find("Swahili (Kenya)") != std::string::npos, text.c_str());
        QVERIFY(text.find("user-a") == std::string::npos);
        for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
            QCOMPARE(entry.path(), file);  // no temporary file left behind
        }
    }

    // While the program keeps running, the values go again after growing pauses until the
    // backend takes them; the window hears when they start and stop waiting.
    void sent_again_until_taken_data() {
        QTest::addColumn<int>("refusals");       // saves the backend refuses before it takes one
        QTest::addColumn<QList<int>>("pauses");  // ms before each new attempt
        QTest::newRow("back at the first retry") << 1 << QList<int>{10};
        QTest::newRow("back at the fourth") << 4 << QList<int>{10, 20, 40, 40};
    }
    void sent_again_until_taken() {
        QFETCH(int, refusals);
        QFETCH(QList<int>, pauses);
        LogCapture log;
        auto backend = backend_with_old_table();
        QVERIFY(restart_as(*backend, "user-a"));
        QList<bool> told;
        store().set_pending_changed_handler([&told](bool pending) { told << pending; });
        std::atomic<int> posts{0};
        backend->on("POST", "/settings",
                    [&posts, refusals](const FakeBackend::Request&, httplib::Response& res) {
                        res.status = ++posts <= refusals ? 503 : 200;
                    });
        store().update_setting(ACTIVATION_MODE_KEY, "direct_mic");
        QVERIFY(!async::run_until_complete(store().save_settings()));
        QVERIFY(store().has_pending_settings());
        QCOMPARE(told, QList<bool>{true});
        QVERIFY(std::filesystem::exists(kept_file_of("user-a")));

        QTRY_COMPARE(told, (QList<bool>{true, false}));
        QVERIFY(!store().has_pending_settings());
        QCOMPARE(posts.load(), refusals + 1);
        const auto tables = saved_tables(*backend);
        QCOMPARE(tables.back(), Json::parse(R"j({"transcription/language": "German (Germany)", )j"
                                            R"j("ai_assistant/tolerance": 2, )j"
                                            R"j("transcription/activation_mode": "direct_mic"})j"));
        QVERIFY(!std::filesystem::exists(kept_file_of("user-a")));
        // Each pause doubles the one before, up to the longest.
        QList<int> logged;
        const std::string prefix = "Sending the settings not yet saved to the server again in ";
        for (std::size_t at = log.text().find(prefix); at != std::string::npos;
             at = log.text().find(prefix, at + 1)) {
            logged << std::stoi(log.text().substr(at + prefix.size()));
        }
        QCOMPARE(logged, pauses);
    }

    // Started while the backend still cannot answer: the user's value is in use at once, and
    // once the backend is back the table is loaded first (the backend replaces what it holds
    // with what it gets, so a table without its other keys must never go) and then sent.
    void start_while_still_unreachable() {
        auto backend = backend_with_old_table();
        QVERIFY(restart_as(*backend, "user-a"));
        backend->on("POST", "/settings", 503, "try later");
        store().update_setting(TOLERANCE_KEY, 9);
        QVERIFY(!async::run_until_complete(store().save_settings()));

        backend->on("GET", "/settings", 503, "still down");
        QVERIFY(!restart_as(*backend, "user-a"));
        QCOMPARE(store().get_setting(TOLERANCE_KEY), Json(9));
        QVERIFY(store().has_pending_settings());
        backend->clear_requests();
        backend->on("GET", "/settings", 200, OLD_TABLE);
        backend->on("POST", "/settings", 200, "{}");
        QTRY_VERIFY(!store().has_pending_settings());
        const auto requests = backend->requests("/settings");
        QVERIFY(!requests.empty());
        QCOMPARE(requests.back().method, std::string("POST"));
        QCOMPARE(
            saved_tables(*backend),
            std::vector<Json>{Json::parse(
                R"j({"transcription/language": "German (Germany)", "ai_assistant/tolerance": 9})j")});
    }

    // When the account goes (logout, or another sign-in), its waiting values go out of memory
    // and out of the window's sight, and are never sent with another account's tokens; their
    // file stays for the account's next sign-in.
    void account_change_sets_values_aside_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("the store forgets the account") << "forget";
        QTest::newRow("signed out while waiting") << "logout";
        QTest::newRow("another account's tokens at the retry") << "other tokens";
    }
    void account_change_sets_values_aside() {
        QFETCH(QString, change);
        auto backend = backend_with_old_table();
        QVERIFY(restart_as(*backend, "user-a"));
        // The backend stays unable to take anything: what matters is who would be sent what.
        backend->on("POST", "/settings", 503, "try later");
        store().update_setting(TOLERANCE_KEY, 9);
        QVERIFY(!async::run_until_complete(store().save_settings()));
        QList<bool> told;
        store().set_pending_changed_handler([&told](bool pending) { told << pending; });
        if (change == "forget") {
            store().forget_account_settings();
            QCOMPARE(store().get_all_settings(), Json::object());
        } else if (change == "logout") {
            ApiRequestHandler::get_instance().reset();
        } else {
            sign_in(*backend, "user-b");
        }
        // The sender sees the change at its next attempt at the latest.
        QTRY_COMPARE(told, QList<bool>{false});
        QVERIFY(!store().has_pending_settings());
        for (const auto& r : backend->requests("/settings")) {
            QVERIFY(r.header("Authorization") != "Bearer idt-user-b");
        }
        QVERIFY(std::filesystem::exists(kept_file_of("user-a")));
        QVERIFY(!std::filesystem::exists(kept_file_of("user-b")));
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

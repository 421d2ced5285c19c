// One error, one report: a failure that passes through several layers (the HTTP call, the token
// refresh, the API client, the settings store or the update check) is logged with its trace and
// uploaded once, by the layer that turns it into a result. Uploads are counted where they arrive,
// at a stand-in of the storage API.

#include <QtTest>
#include <filesystem>
#include <fstream>

#include "async/async.h"
#include "backend/api_request_handler.h"
#include "backend/settings_handler.h"
#include "diagnostics/log_upload.h"
#include "fakes/fake_backend.h"
#include "logging/log_file.h"
#include "platform/paths.h"
#include "support/fake_storage.h"
#include "support/log_capture.h"
#include "updates/update_checker.h"

using namespace velmora;
using namespace velmora::backend;

namespace {

enum class Operation {
    load_settings,
    save_settings,
    update_information,
    id_token,  // the caller of get_id_token reports, not the client
};

// How the backend treats the call.
enum class Fault {
    none,
    refresh_fails,         // the token refresh answers 500
    refresh_refused,       // the token refresh answers 403 (beta restriction)
    answer_500,            // the call itself answers 500
    unauthorized,          // the call answers 401, and the refresh before the retry fails
    answer_cut_off,        // the connection closes in the middle of the answer
    rotated_not_storable,  // the refresh rotates the token, which the vault cannot store
};

// Announces 100 bytes and closes the connection after 6: the HTTP call itself fails.
void cut_off(const FakeBackend::Request&, httplib::Response& res) {
    res.set_content_provider(100, "application/json",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(R"({"a": )", 6);
                                 return false;
                             });
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace

Q_DECLARE_METATYPE(Operation)
Q_DECLARE_METATYPE(Fault)

class ErrorReportsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<FakeBackend> _backend;
    std::unique_ptr<FakeStorage> _storage;
    std::unique_ptr<LogCapture> _log;

  private slots:
    void init() {
        _backend = std::make_unique<FakeBackend>();
        _storage = std::make_unique<FakeStorage>();
        qputenv("VELMORA_LOG_UPLOAD_URL", QByteArray::fromStdString(_storage->url()));
        qputenv("VELMORA_UPDATE_URL",
                QByteArray::fromStdString(_backend->url() + "/get_update_info"));
        write_file(logging::log_file_path(), "the log so far\n");
        _log = std::make_unique<LogCapture>();
        if (ApiRequestHandler::instance_exists()) ApiRequestHandler::get_instance().reset();
        ApiRequestHandler::get_instance(_backend->url(), "rt-1");
        SettingsHandler::get_instance().reset_for_testing();
        SettingsHandler::get_instance().initialize(&ApiRequestHandler::get_instance());
        SettingsHandler::get_instance().update_setting("transcription/language", "English");
    }
    void cleanup() {
        QVERIFY(diagnostics::wait_for_log_uploads_idle(FakeStorage::kWaitLimit));
        std::filesystem::remove_all(platform::user_data_dir());
        _log.reset();
        _storage.reset();
        _backend.reset();
    }

    void one_failure_is_reported_once_data() {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<int>("uploads");
        // The start of the one error entry the failure leaves; empty: none.
        QTest::addColumn<QString>("reported");

        const auto load = Operation::load_settings;
        const auto save = Operation::save_settings;
        const auto update = Operation::update_information;
        QTest::newRow("settings load, no fault") << load << Fault::none << true << 0 << "";
        QTest::newRow("settings load, token refresh fails")
            << load << Fault::refresh_fails << false << 1
            << "Exception during settings fetch: Failed to refresh authentication token before "
               "request.";
        QTest::newRow("settings load, token refresh refused")
            << load << Fault::refresh_refused << false << 1
            << "Exception during settings fetch: BetaProgramRestricted: beta only";
        QTest::newRow("settings load, answer 500")
            << load << Fault::answer_500 << false << 1 << "Error fetching settings: 500 - busy";
        QTest::newRow("settings load, 401 and the refresh for the retry fails")
            << load << Fault::unauthorized << false << 1 << "Error fetching settings: 401 - ";
        QTest::newRow("settings load, answer cut off")
            << load << Fault::answer_cut_off << false << 1
            << "Exception during settings fetch: transfer closed";
        QTest::newRow("settings load, rotated token not storable")
            << load << Fault::rotated_not_storable << true << 1
            << "Error saving the refresh token to ";
        QTest::newRow("settings save, token refresh fails")
            << save << Fault::refresh_fails << false << 1
            << "Exception during settings save: Failed to refresh authentication token before "
               "request.";
        QTest::newRow("settings save, answer 500")
            << save << Fault::answer_500 << false << 1 << "Error saving settings: 500 - busy";
        QTest::newRow("settings save, answer cut off")
            << save << Fault::answer_cut_off << false << 1
            << "Exception during settings save: transfer closed";
        QTest::newRow("update information, token refresh fails")
            << update << Fault::refresh_fails << false << 1
            << "An unexpected error occurred while fetching/parsing update info: Failed to "
               "refresh authentication token before request.";
        QTest::newRow("update information, answer cut off")
            << update << Fault::answer_cut_off << false << 1
            << "Error fetching update information from endpoint: transfer closed";
        // The client passes the failure on as an absent token; its caller (the recording start)
        // reports it.
        QTest::newRow("ID token, token refresh fails")
            << Operation::id_token << Fault::refresh_fails << false << 0 << "";
    }
    void one_failure_is_reported_once() {
        QFETCH(Operation, operation);
        QFETCH(Fault, fault);
        QFETCH(bool, succeeds);
        QFETCH(int, uploads);
        QFETCH(QString, reported);

        std::string refresh_answer = R"({"id_token": "idt-1", "expires_in": 3600})";
        if (fault == Fault::rotated_not_storable) {
            refresh_answer =
                R"({"id_token": "idt-1", "expires_in": 3600, "refresh_token": "rt-2"})";
            // A directory where the token file goes: the vault cannot replace it.
            std::filesystem::create_directories(platform::user_data_dir() /
                                                "velmora_refresh.token" / "in the way");
        }
        if (fault == Fault::refresh_fails) {
            _backend->on("POST", "/refresh_id_token", 500, "internal error", "text/plain");
        } else if (fault == Fault::refresh_refused) {
            _backend->on("POST", "/refresh_id_token", 403, R"({"message": "beta only"})");
        } else if (fault == Fault::unauthorized) {
            // The first refresh works, the one before the retry does not.
            auto refreshes = std::make_shared<int>(0);
            _backend->on("POST", "/refresh_id_token",
                         [refreshes](const FakeBackend::Request&, httplib::Response& res) {
                             if (++*refreshes == 1) {
                                 res.set_content(R"({"id_token": "idt-1", "expires_in": 3600})",
                                                 "application/json");
                             } else {
                                 res.status = 500;
                             }
                         });
        } else {
            _backend->on("POST", "/refresh_id_token", 200, refresh_answer);
        }
        for (const auto& [method, path, good] :
             {std::tuple{"GET", "/settings", R"({"transcription/language": "English"})"},
              std::tuple{"POST", "/settings", R"({"ok": true})"},
              std::tuple{"GET", "/get_update_info", R"({"latest_version": "1.0.0"})"}}) {
            if (fault == Fault::answer_500) {
                _backend->on(method, path, 500, "busy", "text/plain");
            } else if (fault == Fault::unauthorized) {
                _backend->on(method, path, 401, "", "text/plain");
            } else if (fault == Fault::answer_cut_off) {
                _backend->on(method, path, cut_off);
            } else {
                _backend->on(method, path, 200, good);
            }
        }

        auto& api = ApiRequestHandler::get_instance();
        bool succeeded = false;
        switch (operation) {
            case Operation::load_settings:
                succeeded =
                    async::run_until_complete(SettingsHandler::get_instance().load_settings());
                break;
            case Operation::save_settings:
                succeeded =
                    async::run_until_complete(SettingsHandler::get_instance().save_settings());
                break;
            case Operation::update_information:
                succeeded =
                    updates::UpdateChecker(&api, "1.0.0").get_latest_version_info() != std::nullopt;
                break;
            case Operation::id_token:
                succeeded = api.get_id_token().has_value();
                break;
        }
        QCOMPARE(succeeded, succeeds);
        QVERIFY(diagnostics::wait_for_log_uploads_idle(FakeStorage::kWaitLimit));

        const auto log = _log->text();
        QCOMPARE(_storage->received().size(), std::size_t(uploads));
        if (!reported.isEmpty()) {
            // Logged once, as the message of an ERROR line.
            const auto at = log.find(" - " + reported.toStdString());
            QVERIFY2(at != std::string::npos, log.c_str());
            const auto line_start = log.rfind('\n', at) + 1;  // npos + 1 is 0
            QVERIFY2(
                log.substr(line_start, at - line_start).find(" - ERROR - ") != std::string::npos,
                log.c_str());
            QCOMPARE(_log->count(reported.toStdString()), std::size_t(1));
        }
    }
};

QTEST_GUILESS_MAIN(ErrorReportsTest)
#include "test_error_reports.moc"

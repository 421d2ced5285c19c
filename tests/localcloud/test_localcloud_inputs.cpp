// The local cloud's handling of what people and browsers send it, in-process: the command line,
// the callback addresses the sign-in page accepts, form fields, escaping of shown texts, and the
// settings a user may store.

#include <QtTest>

#include "localcloud/http_service.h"
#include "localcloud/options.h"
#include "localcloud/sign_in_page.h"

using namespace velmora::localcloud;

class LocalCloudInputsTest : public QObject {
    Q_OBJECT

  private slots:
    void options_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");  // empty: accepted
        QTest::addColumn<int>("https");
        QTest::addColumn<int>("wss");
        QTest::newRow("defaults") << QStringList{} << "" << 18443 << 18444;
        QTest::newRow("any free ports") << QStringList{"--ports", "0,0"} << "" << 0 << 0;
        QTest::newRow("inline value") << QStringList{"--ports=9000,9001"} << "" << 9000 << 9001;
        QTest::newRow("same port twice")
            << QStringList{"--ports", "9000,9000"} << "must differ" << 0 << 0;
        QTest::newRow("signed port")
            << QStringList{"--ports", "+9000,9001"} << "not a port number" << 0 << 0;
        QTest::newRow("empty port")
            << QStringList{"--ports", ",9001"} << "not a port number" << 0 << 0;
        QTest::newRow("no comma") << QStringList{"--ports", "9000"} << "two ports" << 0 << 0;
        QTest::newRow("value for a switch")
            << QStringList{"--help=yes"} << "takes no value" << 0 << 0;
        QTest::newRow("zero lifetime")
            << QStringList{"--token-lifetime", "0"} << "positive number" << 0 << 0;
        QTest::newRow("missing value") << QStringList{"--updates"} << "needs a value" << 0 << 0;
        QTest::newRow("stray word") << QStringList{"serve"} << "unknown option" << 0 << 0;
    }
    void options() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        QFETCH(int, https);
        QFETCH(int, wss);
        std::vector<std::string> args;
        for (const QString& a : arguments) args.push_back(a.toStdString());
        try {
            const Options parsed = parse_options(args);
            QVERIFY2(error.isEmpty(), "accepted what should be refused");
            QCOMPARE(int(parsed.https_port), https);
            QCOMPARE(int(parsed.wss_port), wss);
        } catch (const OptionsError& e) {
            QVERIFY2(!error.isEmpty(), e.what());
            QVERIFY2(QString(e.what()).contains(error), e.what());
        }
    }

    void options_from_the_environment() {
        const auto lookup = [](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "VELMORA_LOCALCLOUD_LLM_URL")
                return "http://127.0.0.1:8080/v1";
            return std::nullopt;
        };
        QCOMPARE(parse_options({}, lookup).llm_url, std::string("http://127.0.0.1:8080/v1"));
        // The command line wins over the environment.
        QCOMPARE(parse_options({"--llm-url", "http://h/v1"}, lookup).llm_url,
                 std::string("http://h/v1"));
        const Options accounts =
            parse_options({"--admit", "Ann", "--refuse", "Bo", "--refuse", "Cy"});
        QCOMPARE(accounts.admit_accounts, std::vector<std::string>{"Ann"});
        QCOMPARE(accounts.refuse_accounts, (std::vector<std::string>{"Bo", "Cy"}));
    }

    void callbacks_data() {
        QTest::addColumn<QString>("callback");
        QTest::addColumn<QString>("accepted");  // empty: refused
        QTest::newRow("localhost") << "http://localhost:8550/callback"
                                   << "http://localhost:8550/callback";
        QTest::newRow("loopback address, last port") << "http://127.0.0.1:8650/callback"
                                                     << "http://127.0.0.1:8650/callback";
        QTest::newRow("below the range") << "http://localhost:8549/callback"
                                         << "";
        QTest::newRow("above the range") << "http://localhost:8651/callback"
                                         << "";
        QTest::newRow("leading zero") << "http://localhost:08550/callback"
                                      << "";
        QTest::newRow("no port") << "http://localhost/callback"
                                 << "";
        QTest::newRow("https") << "https://localhost:8550/callback"
                               << "";
        QTest::newRow("other host") << "http://localhost.evil.example:8550/callback"
                                    << "";
        QTest::newRow("user info") << "http://localhost:8550@evil.example/callback"
                                   << "";
        QTest::newRow("query") << "http://localhost:8550/callback?x=1"
                               << "";
        QTest::newRow("fragment") << "http://localhost:8550/callback#x"
                                  << "";
        QTest::newRow("longer path") << "http://localhost:8550/callback/x"
                                     << "";
        QTest::newRow("upper-case scheme") << "HTTP://localhost:8550/callback"
                                           << "";
        QTest::newRow("protocol-relative") << "//localhost:8550/callback"
                                           << "";
        QTest::newRow("javascript") << "javascript:alert(1)"
                                    << "";
        QTest::newRow("empty") << ""
                               << "";
    }
    void callbacks() {
        QFETCH(QString, callback);
        QFETCH(QString, accepted);
        const auto result = accepted_callback(callback.toStdString());
        QCOMPARE(QString::fromStdString(result.value_or("")), accepted);
    }

    void callback_carries_the_token_encoded() {
        QCOMPARE(callback_with_token("http://localhost:8550/callback", "a+b/c=d_-"),
                 std::string("http://localhost:8550/callback?token=a%2Bb%2Fc%3Dd_-"));
    }

    // The application's one-time state goes back beside the token, and nothing that could
    // change the redirect (a second parameter, a fragment, a path) is ever taken as one.
    void states_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("acceptable");
        QTest::newRow("hex") << "0123456789abcdef0123456789abcdef" << true;
        QTest::newRow("URL-safe base64") << "aZ09-_" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("another parameter") << "abc&token=evil" << false;
        QTest::newRow("fragment") << "abc#x" << false;
        QTest::newRow("blank") << "ab c" << false;
        QTest::newRow("non-ASCII") << "abc\u00e9" << false;
        QTest::newRow("129 characters") << QString(129, 'a') << false;
        QTest::newRow("128 characters") << QString(128, 'a') << true;
    }
    void states() {
        QFETCH(QString, state);
        QFETCH(bool, acceptable);
        QCOMPARE(acceptable_state(state.toStdString()), acceptable);
        if (!acceptable) return;
        QCOMPARE(callback_with_token("http://localhost:8550/callback", "t", state.toStdString()),
                 "http://localhost:8550/callback?token=t&state=" + state.toStdString());
        const std::string page = sign_in_page_html({}, "http://localhost:8550/callback", "f00d", {},
                                                   state.toStdString());
        QVERIFY(page.find("name=\"state\" value=\"" + state.toStdString() + "\"") !=
                std::string::npos);
    }

    void form_values_data() {
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");  // "<none>" when absent
        QTest::newRow("plain") << "a=1&b=2"
                               << "b"
                               << "2";
        QTest::newRow("plus and percent") << "name=Ann+Lee%21"
                                          << "name"
                                          << "Ann Lee!";
        QTest::newRow("UTF-8") << "name=J%C3%BCrgen"
                               << "name"
                               << "Jürgen";
        QTest::newRow("absent") << "a=1"
                                << "b"
                                << "<none>";
        QTest::newRow("broken escape") << "name=%zz"
                                       << "name"
                                       << "<none>";
        QTest::newRow("cut escape") << "name=ab%2"
                                    << "name"
                                    << "<none>";
        QTest::newRow("no value") << "name"
                                  << "name"
                                  << "";
        QTest::newRow("encoded key") << "user%5Fid=7"
                                     << "user_id"
                                     << "7";
    }
    void form_values() {
        QFETCH(QString, form);
        QFETCH(QString, name);
        QFETCH(QString, value);
        const auto got = form_value(form.toStdString(), name.toStdString());
        QCOMPARE(got ? QString::fromStdString(*got) : QStringLiteral("<none>"), value);
    }

    // Account names come from whoever used the page: they are shown as text, never as markup.
    void page_escapes_every_outside_text() {
        const std::string page =
            sign_in_page_html({{"id\"><script>", "<b>Ann</b> & 'co'"}},
                              "http://localhost:8550/callback", "f00d", "name <taken>");
        QVERIFY(page.find("<script>") == std::string::npos);
        QVERIFY(page.find("<b>Ann") == std::string::npos);
        QVERIFY(page.find("&lt;b&gt;Ann&lt;/b&gt; &amp; &#39;co&#39;") != std::string::npos);
        QVERIFY(page.find("name &lt;taken&gt;") != std::string::npos);
        QVERIFY(page.find("name=\"form_token\" value=\"f00d\"") != std::string::npos);
    }

    void settings_data() {
        QTest::addColumn<QString>("settings");
        QTest::addColumn<bool>("accepted");
        // Plain literals: moc misreads braces inside raw strings.
        QTest::newRow("what the application saves")
            << "{\"transcription/language\": \"English (United States)\", "
               "\"transcription/activation_mode\": \"wake_word\", \"ai_assistant/tolerance\": 3, "
               "\"update_settings/dismissed_non_mandatory_versions\": [\"1.2\", \"1.3\"]}"
            << true;
        QTest::newRow("empty") << "{}" << true;
        QTest::newRow("unknown key") << "{\"role\": \"admin\"}" << false;
        QTest::newRow("number as text") << "{\"ai_assistant/tolerance\": \"3\"}" << false;
        QTest::newRow("language not a text") << "{\"transcription/language\": 1}" << false;
        QTest::newRow("versions not texts")
            << "{\"update_settings/dismissed_non_mandatory_versions\": [1]}" << false;
        QTest::newRow("long language")
            << QString("{\"transcription/language\": \"%1\"}").arg(QString(101, 'x')) << false;
        QTest::newRow("not an object") << "[1]" << false;
        // The message quotes the key cut to 64 bytes, here inside the two bytes of "é".
        QTest::newRow("long unknown key")
            << QString("{\"%1\u00e9\": 1}").arg(QString(63, 'a')) << false;
    }
    void settings() {
        QFETCH(QString, settings);
        QFETCH(bool, accepted);
        const auto problem =
            settings_problem(nlohmann::ordered_json::parse(settings.toStdString()));
        QVERIFY2(problem.has_value() != accepted, problem.value_or("accepted").c_str());
        // The problem goes to the client inside a JSON answer, so it must be valid UTF-8.
        if (problem) QVERIFY(!nlohmann::json(*problem).dump().empty());
    }
};

QTEST_GUILESS_MAIN(LocalCloudInputsTest)
#include "test_localcloud_inputs.moc"

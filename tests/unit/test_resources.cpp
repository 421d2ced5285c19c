// Resource lookup (packaged and development layouts) and the deployment settings' environment
// overrides.

#include <QtTest>
#include <filesystem>
#include <fstream>

#include "config/deployment.h"
#include "config/resources.h"

using namespace velmora::config;
namespace fs = std::filesystem;

namespace {

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

using Getter = std::string (*)();

}  // namespace

class ResourcesTest : public QObject {
    Q_OBJECT

  private slots:
    void choose_resource_dir_data() {
        QTest::addColumn<QString>("beside_exe");  // what sits beside the executable as "resources"
        QTest::addColumn<bool>("packaged");

        QTest::newRow("installed package") << "directory" << true;
        QTest::newRow("development tree") << "nothing" << false;
        QTest::newRow("a file named resources") << "file" << false;
    }
    void choose_resource_dir() {
        QFETCH(QString, beside_exe);
        QFETCH(bool, packaged);
        QTemporaryDir tmp;
        const fs::path root = tmp.path().toStdString();
        const fs::path exe_dir = root / "app" / "bin";
        const fs::path cwd = root / "work";
        fs::create_directories(exe_dir);
        fs::create_directories(cwd);
        if (beside_exe == "directory") fs::create_directories(exe_dir / "resources");
        if (beside_exe == "file") touch(exe_dir / "resources");

        const fs::path chosen = velmora::config::choose_resource_dir(exe_dir, cwd);
        QCOMPARE(chosen, packaged ? exe_dir / "resources" : cwd);
    }

    // Without a packaged "resources" folder beside the test executable the program runs as from
    // a development tree: resources come from the working directory's folders.
    void resource_path_in_development_tree() {
        const fs::path exe_dir = QCoreApplication::applicationDirPath().toStdString();
        QVERIFY2(!fs::exists(exe_dir / "resources"), "the test must not run from a package");
        QTemporaryDir tmp;
        const fs::path cwd = fs::canonical(tmp.path().toStdString());
        touch(cwd / "fonts" / "Inter-Regular.ttf");
        const fs::path before = fs::current_path();
        fs::current_path(cwd);
        const fs::path font = velmora::config::resource_path("Inter-Regular.ttf", "fonts");
        const fs::path bundle = velmora::config::ca_bundle_path();
        fs::current_path(before);

        QCOMPARE(font, cwd / "fonts" / "Inter-Regular.ttf");
        QVERIFY(fs::exists(font));
        QCOMPARE(bundle, cwd / "certs" / "cacert.pem");
    }

    // The same folder layout inside an installed package.
    void resource_path_in_package() {
        QTemporaryDir tmp;
        const fs::path exe_dir = fs::path(tmp.path().toStdString()) / "Velmora";
        touch(exe_dir / "resources" / "fonts" / "Inter-Regular.ttf");
        const fs::path dir = velmora::config::choose_resource_dir(exe_dir, "/elsewhere");
        QVERIFY(fs::exists(dir / "fonts" / "Inter-Regular.ttf"));
    }

    // The build ships the public CA roots in its resources folder, where the program finds them
    // (tests run with the build's resource folder as working directory, like a development run).
    void build_ships_ca_bundle() {
        const auto bundle = velmora::config::ca_bundle_path();
        QCOMPARE(bundle.parent_path().parent_path().filename().string(), std::string("resources"));
        std::ifstream in(bundle);
        QVERIFY2(in.good(), bundle.c_str());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        QVERIFY(text.find("-----BEGIN CERTIFICATE-----") != std::string::npos);
    }

    void environment_overrides_defaults_data() {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<void*>("getter");
        QTest::addColumn<bool>("has_default");

        auto row = [](const char* name, Getter g, bool has_default) {
            QTest::newRow(name) << QByteArray(name) << reinterpret_cast<void*>(g) << has_default;
        };
        row("CLOUD_FUNCTION_URL", &velmora::config::cloud_function_url, true);
        row("VELMORA_UPDATE_URL", &velmora::config::update_url, true);
        row("VELMORA_TRANSCRIPTION_URL", &velmora::config::transcription_url, true);
        row("VELMORA_WEBSITE_ORIGIN", &velmora::config::website_origin, true);
        row("VELMORA_GEOLOCATION_URL", &velmora::config::geolocation_url, true);
        row("VELMORA_LOG_UPLOAD_URL", &velmora::config::log_upload_url, true);
        row("VELMORA_EXTRA_CA_FILE", &velmora::config::extra_ca_file, false);
    }
    void environment_overrides_defaults() {
        QFETCH(QByteArray, variable);
        QFETCH(void*, getter);
        QFETCH(bool, has_default);
        const auto get = reinterpret_cast<Getter>(getter);

        qunsetenv(variable.constData());
        const std::string fallback = get();
        QCOMPARE(fallback.empty(), !has_default);

        const std::string local = "https://127.0.0.1:8443/" + variable.toLower().toStdString();
        qputenv(variable.constData(), QByteArray::fromStdString(local));
        QCOMPARE(get(), local);

        // Set but empty counts as unset.
        qputenv(variable.constData(), QByteArray());
        QCOMPARE(get(), fallback);
        qunsetenv(variable.constData());
    }
};

QTEST_GUILESS_MAIN(ResourcesTest)
#include "test_resources.moc"

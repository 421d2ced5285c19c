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
    // Layouts under a temporary root: folders and files to make, an optional symbolic link
    // ("name>target"), the executable's folder, and the folder expected ("cwd" for the working
    // directory, else a path under the root).
    void choose_resource_dir_data() {
        QTest::addColumn<QStringList>("dirs");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("exe_dir");
        QTest::addColumn<QString>("expected");

        auto row = [](const char* name, const QStringList& dirs, const QStringList& files,
                      const char* link, const char* exe_dir, const char* expected) {
            QTest::newRow(name) << dirs << files << QString(link) << QString(exe_dir)
                                << QString(expected);
        };
        row("build tree: resources beside the executable", {"p/bin/resources"}, {}, "", "p/bin",
            "p/bin/resources");
        row("resources beside the executable win over an installed folder",
            {"p/bin/resources", "p/share/velmora"}, {}, "", "p/bin", "p/bin/resources");
        row("installed prefix", {"p/bin", "p/share/velmora"}, {}, "", "p/bin", "p/share/velmora");
        // A merged /usr: /bin is a link to usr/bin, so /bin/.. is /usr, not /.
        row("installed, bin reached through a link", {"usr/bin", "usr/share/velmora"}, {},
            "bin>usr/bin", "bin", "usr/share/velmora");
        row("development tree", {"p/bin"}, {}, "", "p/bin", "cwd");
        row("a file named resources", {"p/bin"}, {"p/bin/resources"}, "", "p/bin", "cwd");
        row("a file named share/velmora", {"p/bin"}, {"p/share/velmora"}, "", "p/bin", "cwd");
        row("share without velmora", {"p/bin", "p/share/other"}, {}, "", "p/bin", "cwd");
    }
    void choose_resource_dir() {
        QFETCH(QStringList, dirs);
        QFETCH(QStringList, files);
        QFETCH(QString, link);
        QFETCH(QString, exe_dir);
        QFETCH(QString, expected);
        QTemporaryDir tmp;
        const fs::path root = fs::canonical(tmp.path().toStdString());
        const fs::path cwd = root / "work";
        fs::create_directories(cwd);
        for (const auto& dir : dirs) fs::create_directories(root / dir.toStdString());
        for (const auto& file : files) touch(root / file.toStdString());
        if (!link.isEmpty()) {
            const auto parts = link.split('>');
            fs::create_directory_symlink(parts[1].toStdString(), root / parts[0].toStdString());
        }

        const fs::path chosen =
            velmora::config::choose_resource_dir(root / exe_dir.toStdString(), cwd);
        QCOMPARE(chosen, expected == "cwd" ? cwd : root / expected.toStdString());
    }

    // Without a packaged "resources" folder beside the test executable the program runs as from
    // a development tree: resources come from the working directory's folders.
    void resource_path_in_development_tree() {
        const fs::path exe_dir = QCoreApplication::applicationDirPath().toStdString();
        QVERIFY2(
            !fs::exists(exe_dir / "resources") && !fs::exists(exe_dir / ".." / "share" / "velmora"),
            "the test must not run from a package");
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

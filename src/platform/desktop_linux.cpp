#include "platform/desktop.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QUrl>
#include <mutex>
#include <utility>

namespace velmora::platform {
namespace {

std::mutex opener_lock;
std::function<bool(const std::string&)>& url_opener() {
    static std::function<bool(const std::string&)> opener;
    return opener;
}

}  // namespace

bool open_url(const std::string& url) {
    std::function<bool(const std::string&)> opener;
    {
        std::lock_guard lock(opener_lock);
        opener = url_opener();
    }
    if (opener) return opener(url);
    // Strict parsing: an address that is not well formed is refused here rather than "repaired"
    // into a different one that the browser would then open.
    const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    if (!address.isValid()) return false;
    // A chosen browser gets the address as its one argument, without a shell in between.
    if (const QString browser = qEnvironmentVariable("VELMORA_BROWSER");
        !browser.isEmpty() && !address.isLocalFile()) {
        return QProcess::startDetached(browser, {address.toString(QUrl::FullyEncoded)});
    }
    return QDesktopServices::openUrl(address);
}

bool reveal_file(const std::string& path) {
    const QString folder = QFileInfo(QString::fromStdString(path)).absolutePath();
    return open_url(QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded).toStdString());
}

void set_url_opener(std::function<bool(const std::string&)> opener) {
    std::lock_guard lock(opener_lock);
    url_opener() = std::move(opener);
}

}  // namespace velmora::platform

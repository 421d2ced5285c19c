#include "gui/permission_prompts.h"

#include <QMessageBox>
#include <QPointer>
#include <QString>

#include "diagnostics/log_upload.h"
#include "logging/log.h"
#include "permissions/permissions.h"

namespace velmora::gui {

void _show_permission_dialog_impl(QWidget* parent, const QString& app_name,
                                  const permissions::PermissionExplanation& explanation) {
    static const logging::Logger log = logging::get_logger("Permissions");
    try {
        const auto text =
            permissions::fill_app_name(explanation.message_template, app_name.toStdString());
        auto* box =
            new QMessageBox(QMessageBox::Information, QString::fromStdString(explanation.title),
                            QString::fromStdString(text), QMessageBox::Ok, parent);
        // The application's name and the system's error texts are shown as they are.
        box->setTextFormat(Qt::PlainText);
        if (explanation.informative_text) {
            box->setInformativeText(QString::fromStdString(*explanation.informative_text));
        }
        // The box is the parent's child: should the parent go away while it is open, the box
        // goes with it.
        const QPointer<QMessageBox> guard(box);
        box->exec();
        if (guard) guard->deleteLater();
    } catch (const std::exception& e) {
        VREPORT_ERROR(log, "Error showing the '{}' dialog: {}", explanation.title, e.what());
    }
    permissions::open_permission_settings(explanation);
}

void request_microphone_permission_dialog(QWidget* parent_widget, const QString& app_name) {
    _show_permission_dialog_impl(parent_widget, app_name,
                                 permissions::microphone_permission_explanation());
}

void request_accessibility_permission_dialog(QWidget* parent_widget, const QString& app_name) {
    _show_permission_dialog_impl(parent_widget, app_name,
                                 permissions::accessibility_permission_explanation());
}

}  // namespace velmora::gui

#include "gui/login_view.h"

#include <QFont>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSizePolicy>
#include <QVBoxLayout>

#include "config/resources.h"

namespace velmora::gui {

LoginView::LoginView(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignCenter);
    layout->setSpacing(25);
    layout->setContentsMargins(20, 20, 20, 20);

    auto* word_mark_label = new QLabel(this);
    word_mark_label->setObjectName(QStringLiteral("LoginTextImageLabel"));
    const QPixmap word_mark(
        QString::fromStdString(config::resource_path("velmora_text.png", "images").string()));
    if (!word_mark.isNull()) {
        word_mark_label->setPixmap(word_mark.scaledToHeight(100, Qt::SmoothTransformation));
    }
    word_mark_label->setAlignment(Qt::AlignCenter);
    layout->addWidget(word_mark_label);

    auto* title = new QLabel(QStringLiteral("Please log in to continue"), this);
    title->setObjectName(QStringLiteral("LoginTitle"));
    QFont title_font = title->font();
    title_font.setPointSize(18);
    title_font.setBold(true);
    title->setFont(title_font);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);

    _login_button = new QPushButton(QStringLiteral(" Login with Google"), this);
    _login_button->setObjectName(QStringLiteral("LoginButton"));
    _login_button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    _login_button->setMinimumHeight(40);
    layout->addWidget(_login_button);

    _status_label = new QLabel(this);
    _status_label->setObjectName(QStringLiteral("LoginStatusLabel"));
    _status_label->setAlignment(Qt::AlignCenter);
    _status_label->setWordWrap(true);
    // Statuses carry texts of the backend and of servers; markup in them is shown, not obeyed.
    _status_label->setTextFormat(Qt::PlainText);
    layout->addWidget(_status_label);

    layout->addStretch(1);
}

QString LoginView::status_color(const QString& color_name) {
    if (color_name == QLatin1String("red")) return QStringLiteral("#e74c3c");
    if (color_name == QLatin1String("green")) return QStringLiteral("#2ecc71");
    if (color_name == QLatin1String("orange")) return QStringLiteral("#f39c12");
    return QStringLiteral("#f0f0f0");
}

void LoginView::set_status(const QString& message, const QString& color_name) {
    _status_label->setText(message);
    _status_label->setStyleSheet(
        QStringLiteral("#LoginStatusLabel { color: %1; }").arg(status_color(color_name)));
}

}  // namespace velmora::gui

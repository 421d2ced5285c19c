#include "gui/loading_view.h"

#include <QFont>
#include <QLabel>
#include <QVBoxLayout>

namespace velmora::gui {

LoadingView::LoadingView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("LoadingView"));
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignCenter);
    auto* label = new QLabel(QStringLiteral("Initializing..."), this);
    label->setAlignment(Qt::AlignCenter);
    QFont font = label->font();
    font.setPointSize(12);
    label->setFont(font);
    layout->addWidget(label);
}

}  // namespace velmora::gui

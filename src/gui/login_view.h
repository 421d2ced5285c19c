#pragma once

// The sign-in view: the word mark, "Please log in to continue", the login button and the
// window's status line. Every status text of the window lands on that line, whichever view is
// showing.

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace velmora::gui {

class LoginView : public QWidget {
    Q_OBJECT

  public:
    explicit LoginView(QWidget* parent = nullptr);

    // The text colour of the status line for a colour name: "red", "green", "orange", and a
    // light grey for any other name or none.
    static QString status_color(const QString& color_name);

    // Shows `message` as it stands (never as markup) in the colour of `color_name`.
    void set_status(const QString& message, const QString& color_name);

    QPushButton* login_button() const { return _login_button; }
    QLabel* status_label() const { return _status_label; }

  private:
    QPushButton* _login_button = nullptr;
    QLabel* _status_label = nullptr;
};

}  // namespace velmora::gui

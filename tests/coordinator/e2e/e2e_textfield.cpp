// A window with one text field, the paste target of the dictation end-to-end test. Every change
// of the field is written to a file. As a terminal (--terminal) it behaves like one: only
// Ctrl+Shift+V pastes; as an editor only Ctrl+V does. Any other chord with V types "^V".
// <out-file>.focus holds "in" while the field has the keyboard focus, "out" after it lost it.
//   e2e_textfield <out-file> [--terminal] [--title T] [--app-id ID]

#include "platform/input/LatinKeyPositions.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSaveFile>

using namespace quorvel;

namespace {
class Field : public QLineEdit
{
public:
    Field(QString out, bool terminal)
        : m_out(std::move(out))
        , m_terminal(terminal)
    {
        connect(this, &QLineEdit::textChanged, this, [this](const QString &text) {
            QSaveFile file(m_out);
            if (file.open(QIODevice::WriteOnly)) {
                file.write(text.toUtf8());
                file.commit();
            }
        });
    }

protected:
    // <out-file>.focus says whether the field has the keyboard, so that a test types only once
    // it has (a window in front gets the keyboard a moment later, later still under load).
    void focusInEvent(QFocusEvent *event) override
    {
        writeFocus("in");
        QLineEdit::focusInEvent(event);
    }
    void focusOutEvent(QFocusEvent *event) override
    {
        writeFocus("out");
        QLineEdit::focusOutEvent(event);
    }

    void keyPressEvent(QKeyEvent *event) override
    {
        // Strict like real applications: any other modifier held makes it another shortcut.
        const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
        const Qt::KeyboardModifiers paste =
            m_terminal ? (Qt::ControlModifier | Qt::ShiftModifier) : Qt::ControlModifier;
        // With no Latin layout at all (plain "ru"), toolkits take the key engraved with V for V.
        const bool v =
            event->key() == Qt::Key_V || (event->key() > 0xff && event->nativeScanCode() == latinkeys::keycodeOf('v'));
        if ((modifiers & Qt::ControlModifier) && v) {
            insert(modifiers == paste ? QGuiApplication::clipboard()->text() : QStringLiteral("^V"));
            return;
        }
        QLineEdit::keyPressEvent(event);
    }

private:
    void writeFocus(const char *state)
    {
        QSaveFile file(m_out + QStringLiteral(".focus"));
        if (file.open(QIODevice::WriteOnly)) {
            file.write(state);
            file.commit();
        }
    }

    QString m_out;
    bool m_terminal;
};
} // namespace

int main(int argc, char **argv)
{
    bool terminal = false;
    QString title = QStringLiteral("Quorvel test field");
    QString appId;
    for (int i = 2; i < argc; ++i) {
        if (qstrcmp(argv[i], "--terminal") == 0)
            terminal = true;
        else if (qstrcmp(argv[i], "--title") == 0 && i + 1 < argc)
            title = QString::fromLocal8Bit(argv[++i]);
        else if (qstrcmp(argv[i], "--app-id") == 0 && i + 1 < argc)
            appId = QString::fromLocal8Bit(argv[++i]);
    }
    // The window class comes from the application name: "Konsole" marks a terminal that pastes
    // with Ctrl+Shift+V.
    QCoreApplication::setApplicationName(terminal ? QStringLiteral("Konsole") : QStringLiteral("Gedit"));
    // On Wayland the app id plays the class's part (--app-id: a terminal's own, org.kde.konsole).
    QGuiApplication::setDesktopFileName(appId.isEmpty() ? QCoreApplication::applicationName() : appId);
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    Field field(QString::fromLocal8Bit(argv[1]), terminal);
    field.setWindowTitle(title);
    field.resize(600, 60);
    field.show();
    field.activateWindow();
    field.setFocus();
    return app.exec();
}

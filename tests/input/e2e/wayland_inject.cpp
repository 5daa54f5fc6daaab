// The text injector as the application composes it, in whatever session it is started in:
// injects its argument into the window in front and prints what it saw, one line each:
//   front: <app id> | before: <clipboard text> | keys: <ok|none> | clipboard-only | clipboard: <text>
//   wayland_inject <text> | --front

#include "SharedCore/coordinator/TextInjector.h"
#include "platform/input/DisplaySession.h"
#include "platform/input/KeySynthesizer.h"
#include "platform/input/Pasteboard.h"
#include "platform/workspace/Workspace.h"

#include <QGuiApplication>
#include <QTimer>

#include <cstdio>

using namespace quorvel;

namespace {
void say(const QString &line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}
} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const QString text = QString::fromLocal8Bit(argv[1]);
    const auto front = Workspace::shared()->frontmostApplication();
    say(QStringLiteral("front: ") +
        (front ? front->bundleIdentifier.value_or(QStringLiteral("?")) : QStringLiteral("none")));
    // --front: only tell which window is in front.
    if (text == QLatin1String("--front"))
        return 0;
    TextInjector &injector = TextInjector::shared();
    QObject::connect(&injector, &TextInjector::lastInjectionWasClipboardOnlyChanged,
                     [] { say(QStringLiteral("clipboard-only")); });
    QObject::connect(&injector, &TextInjector::lastInjectionFailedChanged, [](bool failed) {
        if (failed)
            say(QStringLiteral("failed"));
    });
    say(QStringLiteral("before: ") + DisplaySession::pasteboard()->text());
    say(QStringLiteral("keys: ") +
        (injector.isAccessibilityTrusted(false) ? QStringLiteral("ok") : QStringLiteral("none")));
    const DisplaySession::Paths paths = DisplaySession::activePaths();
    say(QStringLiteral("paths: clipboard %1 paste %2").arg(int(paths.clipboard)).arg(int(paths.paste)));
    injector.inject(text, front);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (injector.hasPendingPaste())
            return;
        say(QStringLiteral("clipboard: ") + DisplaySession::pasteboard()->text());
        app.quit();
    });
    poll.start(50);
    return app.exec();
}

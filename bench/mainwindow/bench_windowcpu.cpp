// CPU cost of the main window's dictation screen on a real X server (its own Xvfb): idle with the
// window shown, recording with the window shown and minimised, and idle with it minimised. Prints the
// share of one core each state uses (user + system time of the whole process over wall time).
// Goals: idle shown < 1 %, recording shown < 10 %.
#include "mainwindow/ScriptedDictationSource.h"

#include "SharedCore/design/Appearance.h"
#include "SharedCore/design/RendererChoice.h"
#include "SharedCore/mainwindow/DictationViewModel.h"
#include "SharedCore/mainwindow/MainWindowModule.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickView>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace quorvel;

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Share of one core used while the event loop runs for `seconds`, after a settling second.
double measure(double seconds)
{
    QTest::qWait(1000);
    const double cpu = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(int(seconds * 1000));
    return 100.0 * (cpuSeconds() - cpu) / (double(wall.nsecsElapsed()) / 1e9);
}

// An Xvfb of our own; its display number is read back from -displayfd.
bool startXvfb(QProcess &server, const QString &size)
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    int fds[2];
    if (xvfb.isEmpty() || pipe(fds) != 0)
        return false;
    server.setChildProcessModifier([fds] {
        ::close(fds[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM); // gone with us, even if we crash
    });
    server.start(xvfb,
                 {QStringLiteral("-displayfd"), QString::number(fds[1]), QStringLiteral("-screen"), QStringLiteral("0"),
                  size + QStringLiteral("x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    ::close(fds[1]);
    QByteArray number;
    char c;
    while (server.waitForStarted() && ::read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(fds[0]);
    if (number.isEmpty())
        return false;
    qputenv("DISPLAY", ":" + number);
    qputenv("QT_QPA_PLATFORM", "xcb");
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const double seconds = argc > 1 ? std::max(1.0, QByteArray(argv[1]).toDouble()) : 5.0;
    QProcess server;
    if (!startXvfb(server, QStringLiteral("1920x1080"))) {
        std::fprintf(stderr, "bench_windowcpu: Xvfb could not start\n");
        return 1;
    }
    QStandardPaths::setTestModeEnabled(true);
    int status = 0;
    {
        QGuiApplication app(argc, argv);
        // The renderer the application would choose on this display.
        design::preferSoftwareRendererWithoutGpu();
        design::Appearance::shared()->pinReduceMotion(false);
        ScreenFixture f;
        f.source.set([](ScriptedDictationSource::Snapshot &s) { s.isReady = true; });
        DictationViewModel model(f.source, f.settings, f.history);
        QQuickView view;
        registerMainWindowModule(*view.engine());
        view.setInitialProperties({{QStringLiteral("model"), QVariant::fromValue(&model)}});
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(1280, 860);
        view.setSource(QUrl(QStringLiteral("qrc:/qt/qml/Quorvel/MainWindow/qml/DictationView.qml")));
        if (view.status() != QQuickView::Ready) {
            std::fprintf(stderr, "bench_windowcpu: the dictation screen did not load\n");
            status = 1;
        } else {
            view.show();
            view.requestActivate();
            QTest::qWaitForWindowActive(&view);
            std::printf("window 1280x860 on a 1920x1080 Xvfb, %s, %s renderer, %.0f s per state\n",
                        view.isActive() ? "active" : "not active",
                        view.rendererInterface()->graphicsApi() == QSGRendererInterface::Software ? "software" : "GPU",
                        seconds);
            std::printf("idle, shown:       %6.2f %% of a core (goal < 1 %%)\n", measure(seconds));

            // Recording: the level meter is fed 30 times a second, the capture thread's most.
            f.source.set([](ScriptedDictationSource::Snapshot &s) { s.isRecording = true; });
            QTimer levels;
            int tick = 0;
            QObject::connect(&levels, &QTimer::timeout, [&] {
                f.source.level(0.2f + 0.6f * float((tick * 7) % 10) / 10.0f);
                if (++tick % 30 == 0)
                    f.source.set([&](ScriptedDictationSource::Snapshot &s) { s.recordingDuration = tick / 30.0; });
            });
            levels.start(33);
            std::printf("recording, shown:  %6.2f %% of a core (goal < 10 %%)\n", measure(seconds));
            view.showMinimized();
            std::printf("recording, minimised: %6.2f %% of a core\n", measure(seconds));
            levels.stop();
            f.source.set([](ScriptedDictationSource::Snapshot &s) { s.isRecording = false; });
            std::printf("idle, minimised:   %6.2f %% of a core\n", measure(seconds));
        }
    }
    server.kill();
    server.waitForFinished();
    return status;
}

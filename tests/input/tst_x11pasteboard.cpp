// The X11 clipboard that a GNOME Wayland session hands on to Wayland windows: text set here is
// served to another client (which reads it as a second connection would), and text of another
// owner is read back. Runs on an Xvfb of its own; skipped where none can start.

#include "platform/input/X11Pasteboard.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTest>
#include <QtConcurrent>

using namespace quorvel;

class TestX11Pasteboard : public QObject
{
    Q_OBJECT

    QProcess m_server;
    QByteArray m_display;

    /// Runs `work` on a second connection on another thread, while this one answers requests.
    template <typename Work> auto onOtherClient(Work work)
    {
        auto future = QtConcurrent::run([this, work] {
            auto other = X11Pasteboard::open(m_display);
            return work(*other);
        });
        while (!future.isFinished())
            QTest::qWait(10);
        return future.result();
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            QSKIP("Xvfb is not installed");
        QTemporaryFile displayFile;
        QVERIFY(displayFile.open());
        m_server.setStandardOutputFile(displayFile.fileName());
        m_server.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                              QStringLiteral("tcp"), QStringLiteral("-noreset")});
        if (!m_server.waitForStarted())
            QSKIP("Xvfb could not start");
        QTRY_VERIFY_WITH_TIMEOUT(displayFile.size() > 0, 10000);
        m_display = ":" + displayFile.readAll().trimmed();
    }
    void cleanupTestCase()
    {
        m_server.terminate();
        m_server.waitForFinished(5000);
    }

    void servesItsTextToOthers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addRow("plain") << QStringLiteral("dictated words");
        QTest::addRow("non-Latin") << QStringLiteral("naïve café — 東京 🎙");
        // A three-hour session's text is larger than a plain X request.
        QTest::addRow("long session") << QStringLiteral("word ").repeated(120000);
    }
    void servesItsTextToOthers()
    {
        QFETCH(QString, text);
        auto board = X11Pasteboard::open(m_display);
        QVERIFY(board);
        board->setText(text);
        QCOMPARE(board->text(), text);
        bool complete = false;
        QCOMPARE(board->contents(&complete).size(), 1);
        QVERIFY(complete);
        QCOMPARE(onOtherClient([](X11Pasteboard &other) { return other.text(); }), text);
    }

    // Once another client takes the clipboard, the old text is no longer claimed as ours.
    void losesOwnershipToAnotherClient()
    {
        auto board = X11Pasteboard::open(m_display);
        board->setText(QStringLiteral("mine"));
        auto other = X11Pasteboard::open(m_display);
        other->setText(QStringLiteral("theirs"));
        QCOMPARE(onOtherClient([](X11Pasteboard &reader) { return reader.text(); }), QStringLiteral("theirs"));
        bool complete = true;
        const auto contents = board->contents(&complete);
        QVERIFY(!complete);
        for (const auto &representation : contents)
            QVERIFY(representation.data != "mine");
    }

    // Shift+Insert in xterm pastes PRIMARY: both selections are served, each with its own text,
    // as xterm's own reader (xclip here) asks for them.
    void servesThePrimarySelectionApart()
    {
        const QString xclip = QStandardPaths::findExecutable(QStringLiteral("xclip"));
        if (xclip.isEmpty())
            QSKIP("xclip is not installed");
        auto board = X11Pasteboard::open(m_display);
        board->setText(QStringLiteral("on the clipboard"));
        QVERIFY(board->setPrimaryText(QStringLiteral("in the primary selection")));
        const auto read = [&](const QString &selection) {
            QProcess reader;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(m_display));
            reader.setProcessEnvironment(environment);
            reader.start(xclip, {QStringLiteral("-o"), QStringLiteral("-selection"), selection});
            // This connection answers the request from the event loop meanwhile.
            const QDeadlineTimer deadline(5000);
            while (reader.state() != QProcess::NotRunning && !deadline.hasExpired())
                QTest::qWait(10);
            return QString::fromUtf8(reader.readAllStandardOutput());
        };
        QCOMPARE(read(QStringLiteral("primary")), QStringLiteral("in the primary selection"));
        QCOMPARE(read(QStringLiteral("clipboard")), QStringLiteral("on the clipboard"));
        // Another client selecting text takes PRIMARY; the clipboard stays ours.
        auto other = X11Pasteboard::open(m_display);
        QVERIFY(other->setPrimaryText(QStringLiteral("selected elsewhere")));
        QCOMPARE(read(QStringLiteral("primary")), QStringLiteral("selected elsewhere"));
        QCOMPARE(board->text(), QStringLiteral("on the clipboard"));
    }
};

QTEST_GUILESS_MAIN(TestX11Pasteboard)
#include "tst_x11pasteboard.moc"

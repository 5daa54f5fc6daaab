#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

// Every text the product can show is written for a Linux desktop: no key symbols, touch gestures or
// device and settings names of another platform. Walks the string literals (not the comments) of
// the C++ and QML sources; adjacent literals are joined, so a phrase split over two lines is seen whole.
class TestPlatformWords : public QObject
{
    Q_OBJECT

    struct Literal {
        int line;
        QString text;
    };

    static bool isHexDigit(QChar c) { return c.isDigit() || (c.toLower() >= u'a' && c.toLower() <= u'f'); }

    // The string literals of a C++ or QML source, comments skipped, adjacent pieces joined.
    static QList<Literal> literals(const QString &source)
    {
        QList<Literal> out;
        int line = 1;
        bool joinable = false; // only whitespace since the last literal ended
        const qsizetype n = source.size();
        for (qsizetype i = 0; i < n;) {
            const QChar c = source[i];
            if (c == u'\n') {
                ++line;
                ++i;
                continue;
            }
            if (c == u'/' && i + 1 < n && source[i + 1] == u'/') {
                while (i < n && source[i] != u'\n')
                    ++i;
                continue;
            }
            if (c == u'/' && i + 1 < n && source[i + 1] == u'*') {
                const qsizetype end = source.indexOf(QStringLiteral("*/"), i + 2);
                const qsizetype stop = end < 0 ? n : end + 2;
                line += int(QStringView(source).mid(i, stop - i).count(u'\n'));
                i = stop;
                continue;
            }
            if (c == u'\'' && i > 0 && i + 1 < n && isHexDigit(source[i - 1]) && isHexDigit(source[i + 1])) { // 1'000
                ++i;
                continue;
            }
            if (c == u'\'') { // a character literal, which may be '"'
                i += (i + 1 < n && source[i + 1] == u'\\') ? 4 : 3;
                joinable = false;
                continue;
            }
            if (c == u'"') {
                const int start = line;
                QString text;
                for (++i; i < n && source[i] != u'"'; ++i) {
                    if (source[i] == u'\\' && i + 1 < n)
                        text += source[++i];
                    else
                        text += source[i];
                    if (source[i] == u'\n')
                        ++line;
                }
                ++i;
                if (joinable && !out.isEmpty())
                    out.last().text += text;
                else
                    out.append({start, text});
                joinable = true;
                continue;
            }
            // Whitespace and string suffixes (u"…"_s, u"…"_qs) keep a literal open for its neighbour.
            if (!c.isSpace() && !(c == u'_' || c.isLetter()))
                joinable = false;
            ++i;
        }
        return out;
    }

    // Texts where such a word is the Linux name: KDE Plasma's settings application is called
    // System Settings.
    static bool linuxUse(const QString &path, const QString &text)
    {
        return path.endsWith(QLatin1String("/platform/input/DisplaySession.cpp"))
               && (text.startsWith(QStringLiteral("In System Settings → Shortcuts, add a command shortcut"))
                   || text.startsWith(QStringLiteral("System Settings → Shortcuts, under ")));
    }

private Q_SLOTS:
    void sourcesSpeakLinux_data()
    {
        QTest::addColumn<QString>("folder");
        for (const char *folder : {"SharedCore", "app", "platform", "support", "AppGroupSupport", "watchcontract"})
            QTest::addRow("%s", folder) << QString::fromLatin1(folder);
    }
    void sourcesSpeakLinux()
    {
        QFETCH(QString, folder);
        static const QRegularExpression words(QStringLiteral(
            "⌘|⌥|⌃|\\b[Tt]ap(s|ped|ping)?\\b|\\bMacs?\\b|\\biPhones?\\b|\\biPads?\\b|Neural Engine|System Settings"
            "|Apple Silicon|Double[- ]tap"));
        QStringList found;
        int files = 0;
        QDirIterator it(
            QStringLiteral(QUORVEL_SOURCE_DIR "/") + folder,
            {QStringLiteral("*.cpp"), QStringLiteral("*.h"), QStringLiteral("*.inc"), QStringLiteral("*.qml")},
            QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
            ++files;
            for (const Literal &literal : literals(QString::fromUtf8(file.readAll())))
                if (const auto match = words.match(literal.text); match.hasMatch() && !linuxUse(path, literal.text))
                    found << QStringLiteral("%1:%2: \"%3\" (%4)")
                                 .arg(QDir(QStringLiteral(QUORVEL_SOURCE_DIR)).relativeFilePath(path))
                                 .arg(literal.line)
                                 .arg(literal.text, match.captured());
        }
        QVERIFY2(files > 0, qPrintable(folder));
        QVERIFY2(found.isEmpty(), qPrintable(QStringLiteral("\n") + found.join(u'\n')));
    }

    // The scanner itself: comments are skipped, split phrases are joined, escapes do not end a text.
    void scannerSeesWhatUsersSee()
    {
        const QList<Literal> got = literals(
            QStringLiteral("// tap here\n/* System Settings */ a = QStringLiteral(\"Open System \"\n  \"Settings\");\n"
                           "b = u\"say \\\"hi\\\"\"_s; c = '\"'; n = 1'000; e = u'\"'; d = f(\"x\", \"y\");\n"));
        QCOMPARE(got.size(), 4);
        QCOMPARE(got[0].line, 2);
        QCOMPARE(got[0].text, QStringLiteral("Open System Settings"));
        QCOMPARE(got[1].text, QStringLiteral("say \"hi\""));
        QCOMPARE(got[2].text, QStringLiteral("x"));
        QCOMPARE(got[3].line, 4);
    }
};

QTEST_GUILESS_MAIN(TestPlatformWords)
#include "tst_platformwords.moc"

#include <QTest>
class TestAudioMisc : public QObject { Q_OBJECT private Q_SLOTS: void none() {} };
QTEST_GUILESS_MAIN(TestAudioMisc)
#include "tst_audiomisc.moc"

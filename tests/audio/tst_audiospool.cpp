#include <QTest>
class TestAudioSpool : public QObject { Q_OBJECT private Q_SLOTS: void none() {} };
QTEST_GUILESS_MAIN(TestAudioSpool)
#include "tst_audiospool.moc"

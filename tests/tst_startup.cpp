#include <QtTest>

class TestStartup : public QObject {
    Q_OBJECT
private slots:
    void placeholder() { QSKIP("not written yet"); }
};

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"

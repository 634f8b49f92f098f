#include <QtTest>

class TestEncoder : public QObject {
    Q_OBJECT
private slots:
    void placeholder() { QSKIP("being rewritten for the parallel encoder"); }
};

QTEST_GUILESS_MAIN(TestEncoder)
#include "tst_encoder.moc"

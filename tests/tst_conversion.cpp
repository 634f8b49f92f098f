#include <QtTest>

class TestConversion : public QObject {
    Q_OBJECT
private slots:
    void placeholder() { QSKIP("not written yet"); }
};

QTEST_MAIN(TestConversion)
#include "tst_conversion.moc"

#include <QtTest>

class TestPreview : public QObject {
    Q_OBJECT
private slots:
    void placeholder() { QSKIP("not written yet"); }
};

QTEST_MAIN(TestPreview)
#include "tst_preview.moc"

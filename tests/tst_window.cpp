#include <QtTest>

class TestWindow : public QObject {
    Q_OBJECT
private slots:
    void placeholder() { QSKIP("not written yet"); }
};

QTEST_MAIN(TestWindow)
#include "tst_window.moc"

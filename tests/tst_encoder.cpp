#include "mp3encoder.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <sndfile.h>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

const QString realLame = u"/usr/bin/lame"_s;

bool writeSine(const QString& path, int rate, int channels, sf_count_t frames) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    std::vector<short> samples(size_t(frames * channels));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = short(8000 * std::sin(2 * M_PI * 440 * double(i / channels) / rate));
    const bool ok = sf_writef_short(file, samples.data(), frames) == frames;
    return sf_close(file) == 0 && ok;
}

SF_INFO soundInfo(const QString& path) {
    SF_INFO info{};
    if (SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info))
        sf_close(file);
    return info;
}

void writeProgram(const QString& path, const QByteArray& script, bool executable) {
    QFile file(path);
    QFile::remove(path);
    if (!file.open(QIODevice::WriteOnly) || file.write("#!/bin/sh\n" + script) < 0)
        qFatal("cannot write %s", qPrintable(path));
    file.close();
    QFileDevice::Permissions mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (executable)
        mode |= QFileDevice::ExeOwner;
    file.setPermissions(mode);
}

} // namespace

class TestEncoder : public QObject {
    Q_OBJECT

    // Names that break anything passing them through a shell or as options.
    QTemporaryDir m_work{QDir::tempPath() + u"/lirrato 测试 'q\" $HOME -XXXXXX"_s};
    QTemporaryDir m_programDir{QDir::tempPath() + u"/lirrato 程序 目录-XXXXXX"_s};
    QTemporaryDir m_pathDir;
    QString m_oldCurrent;
    QByteArray m_oldPath;

    QString standIn() const { return m_programDir.filePath("lame"); }

  private slots:
    void initTestCase() {
        QVERIFY(m_work.isValid() && m_programDir.isValid() && m_pathDir.isValid());
        QVERIFY2(QFileInfo(realLame).isExecutable(), "lame is not installed");
        QVERIFY2(!QStandardPaths::findExecutable("mpg123").isEmpty(), "mpg123 is not installed");
        m_oldCurrent = QDir::currentPath();
        m_oldPath = qgetenv("PATH");
        // Relative names starting with "-" must still reach lame as file names.
        QVERIFY(QDir::setCurrent(m_work.path()));
    }

    void cleanup() { qputenv("PATH", m_oldPath); }

    void cleanupTestCase() { QDir::setCurrent(m_oldCurrent); }

    void encodes_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("22050 Hz mono") << 22050 << 1;
        QTest::newRow("16000 Hz mono") << 16000 << 1;
        QTest::newRow("8000 Hz mono") << 8000 << 1;
        QTest::newRow("44100 Hz stereo") << 44100 << 2;
    }

    void encodes() {
        QFETCH(int, rate);
        QFETCH(int, channels);
        const QString wav = u"-语音 $x.wav"_s;
        const QString mp3 = u"-语音 $x.mp3"_s;
        QVERIFY(writeSine(wav, rate, channels, rate));

        Mp3Encoder encoder;
        QSignalSpy spy(&encoder, &Mp3Encoder::finished);
        encoder.start(realLame, wav, mp3);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 20000);
        QCOMPARE(spy[0][1].toString(), QString());
        QVERIFY(spy[0][0].toBool());

        const QString decoded = m_work.filePath("decoded.wav");
        QCOMPARE(QProcess::execute("mpg123", {"-q", "-w", decoded, m_work.filePath(mp3)}), 0);
        const SF_INFO info = soundInfo(decoded);
        QCOMPARE(info.samplerate, rate);
        QCOMPARE(info.channels, channels);
        // Without room for lame's gapless tag (low-rate mono) the decoder keeps the
        // encoder delay and padding: a little over two MPEG-1 frames at most.
        QVERIFY2(std::abs(info.frames - rate) <= 2304, qPrintable(QString::number(info.frames)));
    }

    void failures_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QByteArray>("oldMp3");
        QTest::addColumn<QString>("fragment");

        // Like lame: progress rows overwritten with CR and terminal escapes around the
        // message that matters.
        QTest::newRow("error line, exit 1")
            << "stand-in"
            << QByteArray("printf 'LAME 3.100\\nEncoding\\n  1/9 (11%%)|  0:00\\r"
                          "Error writing frame: No space left on device\\033[K\\n"
                          "\\r    Frame   |  CPU time/estim | ETA\\r  2/9 (22%%)|\\r\\n\\n' >&2;"
                          "exit 1")
            << QByteArray() << "：Error writing frame: No space left on device";
        QTest::newRow("exit 0, no MP3")
            << "stand-in" << QByteArray("exit 0") << QByteArray() << "没有写出";
        QTest::newRow("exit 0, old MP3 left")
            << "stand-in" << QByteArray("exit 0") << QByteArray("old") << "没有写出";
        QTest::newRow("exit 0, empty MP3")
            << "stand-in" << QByteArray(": > \"$3\"; exit 0") << QByteArray() << "没有写出";
        QTest::newRow("crash") << "stand-in" << QByteArray("kill -SEGV $$") << QByteArray()
                               << "意外终止";
        QTest::newRow("not executable")
            << "plain file" << QByteArray("exit 0") << QByteArray() << "无法启动";
        QTest::newRow("no encoder") << "" << QByteArray() << QByteArray() << "找不到";
        QTest::newRow("real lame, no WAV")
            << realLame << QByteArray() << QByteArray() << "Can't init infile";
    }

    void failures() {
        QFETCH(QString, program);
        QFETCH(QByteArray, script);
        QFETCH(QByteArray, oldMp3);
        QFETCH(QString, fragment);
        if (program == "stand-in" || program == "plain file") {
            writeProgram(standIn(), script, program == "stand-in");
            program = standIn();
        }
        const QString wav = m_work.filePath("in.wav");
        const QString mp3 = m_work.filePath("out.mp3");
        QFile::remove(mp3);
        if (program == realLame)
            QFile::remove(wav);
        else
            QVERIFY(writeSine(wav, 16000, 1, 1600));
        if (!oldMp3.isEmpty()) {
            QFile old(mp3);
            QVERIFY(old.open(QIODevice::WriteOnly) && old.write(oldMp3) > 0);
        }

        Mp3Encoder encoder;
        QSignalSpy spy(&encoder, &Mp3Encoder::finished);
        encoder.start(program, wav, mp3);
        QCOMPARE(spy.count(), 0); // never from inside start()
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 20000);
        QVERIFY(!spy[0][0].toBool());
        const QString description = spy[0][1].toString();
        QVERIFY2(description.contains(fragment), qPrintable(description));
        QVERIFY(!description.contains(u'\x1b') && !description.contains(u'\r'));
        QTest::qWait(100);
        QCOMPARE(spy.count(), 1);
    }

    void cancelStopsAndRemovesPartialMp3() {
        writeProgram(standIn(), "echo partial > \"$3\"; exec sleep 60", true);
        const QString mp3 = m_work.filePath("cancelled.mp3");
        Mp3Encoder encoder;
        QSignalSpy spy(&encoder, &Mp3Encoder::finished);
        encoder.start(standIn(), m_work.filePath("in.wav"), mp3);
        QTRY_VERIFY(QFile::exists(mp3));
        encoder.cancel();
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
        QVERIFY(!spy[0][0].toBool());
        QVERIFY(!QFile::exists(mp3));
    }

    void restartWhileRunningFinishesBothInOrder() {
        writeProgram(standIn(), "exec sleep 60", true);
        const QString wav = m_work.filePath("in.wav");
        QVERIFY(writeSine(wav, 16000, 1, 1600));
        Mp3Encoder encoder;
        QSignalSpy spy(&encoder, &Mp3Encoder::finished);
        encoder.start(standIn(), wav, m_work.filePath("first.mp3"));
        encoder.start(realLame, wav, m_work.filePath("second.mp3"));
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, 20000);
        QVERIFY(!spy[0][0].toBool());
        QVERIFY(spy[1][0].toBool());
    }

    void locate_data() {
        QTest::addColumn<QString>("beside"); // what is named lame in the program folder
        QTest::addColumn<bool>("onPath");
        QTest::addColumn<QString>("found");

        QTest::newRow("beside wins over PATH") << "program" << true << "beside";
        QTest::newRow("beside, not executable") << "plain file" << true << "path";
        QTest::newRow("folder named lame") << "folder" << true << "path";
        QTest::newRow("only on PATH") << "" << true << "path";
        QTest::newRow("nowhere") << "" << false << "";
    }

    void locate() {
        QFETCH(QString, beside);
        QFETCH(bool, onPath);
        QFETCH(QString, found);
        QTemporaryDir programDir(QDir::tempPath() + u"/lirrato 程序-XXXXXX"_s);
        QTemporaryDir pathDir;
        const QString besideLame = programDir.filePath("lame");
        const QString pathLame = pathDir.filePath("lame");
        if (beside == "folder")
            QVERIFY(QDir(programDir.path()).mkdir("lame"));
        else if (!beside.isEmpty())
            writeProgram(besideLame, "exit 0", beside == "program");
        if (onPath)
            writeProgram(pathLame, "exit 0", true);
        qputenv("PATH", QFile::encodeName(pathDir.path()));

        const QString expected = found == "beside" ? besideLame
                                 : found == "path" ? pathLame
                                                   : QString();
        QCOMPARE(Mp3Encoder::locate(programDir.path()), expected);
    }
};

QTEST_GUILESS_MAIN(TestEncoder)
#include "tst_encoder.moc"

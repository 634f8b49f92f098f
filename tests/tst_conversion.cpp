#include "frmtts.h"
#include "guisupport.h"
#include "listbox.h"
#include "mousedownbutton.h"
#include "testsupport.h"

#include <QDirIterator>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

const QString Success = u"转换完成，成功生成MP3音频文件:"_s;
const QString RenderFailure = u"转换时发生错误："_s;
const QString ShortText = u"Hello world."_s;
const QString BrokenMarkup = u"Hello <silence msec=\"long\"/> world"_s;

// Set in a copy of this program run from another folder; names the MP3 it is to make.
const char ChildOutput[] = "LIRRATO_CONVERSION_OUT";

// Rendering and encoding run on a loaded machine; this only guards against a hang.
constexpr int ConversionWait = 60000;

void writeFile(const QString& path, const QByteArray& bytes, bool executable = false) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

// Every file below dir with its content, to show that nothing was written or changed.
QMap<QString, QByteArray> snapshot(const QString& dir) {
    QMap<QString, QByteArray> files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        files.insert(QDir(dir).relativeFilePath(path),
                     file.open(QIODevice::ReadOnly) ? file.readAll() : "<unreadable>");
    }
    return files;
}

// What an MP3 holds, decoded by mpg123 rather than by the encoder that made it.
WavInfo decodeMp3(const QString& mp3) {
    const QString wav = mp3 + u".decoded.wav"_s;
    QProcess mpg123;
    mpg123.start(u"mpg123"_s, {u"-q"_s, u"-w"_s, wav, mp3});
    if (!mpg123.waitForFinished(ConversionWait) || mpg123.exitCode() != 0)
        return {};
    const WavInfo info = readWav(wav);
    QFile::remove(wav);
    return info;
}

} // namespace

class TestConversion : public QObject {
    Q_OBJECT

    QTemporaryDir m_standIns;
    // Names that break anything handing them through a shell or as options.
    QTemporaryDir m_work{QDir::tempPath() + u"/lirrato 转换 'q\" $HOME -XXXXXX"_s};
    QString m_row; // a fresh folder for each case
    QString m_source;
    QString m_oldCurrent;
    std::unique_ptr<MessageCatcher> m_catcher;
    std::unique_ptr<frmTTS> m_form;
    std::unique_ptr<QSignalSpy> m_finished;

    static bool isChild() { return qEnvironmentVariableIsSet(ChildOutput); }

    QString inRow(QString name) const { return name.replace(u"%1"_s, m_row); }

    void clickConvert(const QString& in, const QString& out, const QString& text) {
        m_form->txtIn->setText(in);
        m_form->txtOut->setText(out);
        m_form->txtWord->setPlainText(text);
        m_form->cmdConvert->setFocus();
        QTest::mouseClick(m_form->cmdConvert, Qt::LeftButton);
    }

    // A copy of this program in a folder of its own, as the program is installed.
    QString copyProgramTo(const QString& dir) {
        const QString bin = QCoreApplication::applicationDirPath();
        const QString program =
            dir + u'/' + QFileInfo(QCoreApplication::applicationFilePath()).fileName();
        if (!QFile::copy(QCoreApplication::applicationFilePath(), program))
            return {};
        for (const char* name : {"english.txt", "readme.txt"})
            QFile::copy(bin + u'/' + QLatin1String(name), dir + u'/' + QLatin1String(name));
        return program;
    }

  private slots:
    void initTestCase() {
        QVERIFY(m_standIns.isValid() && m_work.isValid());
        if (!isChild()) {
            QVERIFY2(!QStandardPaths::findExecutable(u"lame"_s).isEmpty(), "lame is not installed");
            QVERIFY2(!QStandardPaths::findExecutable(u"mpg123"_s).isEmpty(),
                     "mpg123 is not installed");
        }
        // No web page may open from a test; the stand-in only notes what was asked of it.
        writeFile(m_standIns.filePath(u"xdg-open"_s),
                  "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/xdg-open.log\"\n", true);
        qputenv("PATH", QFile::encodeName(m_standIns.path()) + ':' + qgetenv("PATH"));
        m_oldCurrent = QDir::currentPath();
    }

    void init() {
        m_row = m_work.filePath(u"case"_s);
        QDir(m_row).removeRecursively();
        QVERIFY(QDir().mkpath(m_row));
        m_source = m_row + u"/source.txt"_s;
        writeFile(m_source, "Hello.\n");

        // Before the window: a message box during set-up would otherwise wait forever.
        m_catcher = std::make_unique<MessageCatcher>();
        m_form = std::make_unique<frmTTS>();
        m_form->InitVoiceSettings();
        m_form->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
        m_catcher->clear();
        m_finished = std::make_unique<QSignalSpy>(m_form.get(), &frmTTS::conversionFinished);
    }

    void cleanup() {
        m_finished.reset();
        m_form.reset();
        m_catcher.reset();
        QDir::setCurrent(m_oldCurrent);
    }

    void refusedBeforeStarting_data() {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("focus");
        QTest::addColumn<QString>("inAfter");

        const QString source = u"%1/source.txt"_s;
        const QString out = u"%1/out.mp3"_s;
        const QString noSource = u"请选择要转换的源文本文件!"_s;
        const QString noFile = u"输入的文件名不存在，请重新输入!"_s;
        const QString noOutput = u"请输入生成的语音文件名!"_s;
        const QString overwrites = u"输出文件不能覆盖源文本文件，请换一个语音文件名!"_s;
        const QString noText = u"没有要转换的文字，请输入或载入文本!"_s;

        QTest::newRow("no source") << "" << out << ShortText << noSource << "txtIn"
                                   << "";
        QTest::newRow("nothing at all") << ""
                                        << ""
                                        << "" << noSource << "txtIn"
                                        << "";
        QTest::newRow("missing source") << "%1/missing.txt" << out << ShortText << noFile << "txtIn"
                                        << "";
        QTest::newRow("empty source") << "%1/empty.txt" << out << ShortText << noFile << "txtIn"
                                      << "";
        QTest::newRow("folder as source") << "%1" << out << ShortText << noFile << "txtIn"
                                          << "";
        QTest::newRow("missing source, no output") << "%1/missing.txt"
                                                   << "" << ShortText << noFile << "txtIn"
                                                   << "";
        QTest::newRow("no output") << source << "" << ShortText << noOutput << "txtOut" << source;
        QTest::newRow("output of spaces")
            << source << "   " << ShortText << noOutput << "txtOut" << source;
        QTest::newRow("output is the source")
            << source << source << ShortText << overwrites << "txtOut" << source;
        QTest::newRow("output is the source with spaces")
            << source << "  " + source + " " << ShortText << overwrites << "txtOut" << source;
        QTest::newRow("output links to the source")
            << source << "%1/link.mp3" << ShortText << overwrites << "txtOut" << source;
        QTest::newRow("source is a link to the output")
            << "%1/link.mp3" << source << ShortText << overwrites << "txtOut"
            << "%1/link.mp3";
        QTest::newRow("source relative, output absolute")
            << "source.txt" << source << ShortText << overwrites << "txtOut"
            << "source.txt";
        QTest::newRow("WAV would be the source")
            << "%1/spoken.wav"
            << "%1/spoken.MP3" << ShortText << overwrites << "txtOut"
            << "%1/spoken.wav";
        QTest::newRow("no text") << source << out << "" << noText << "txtWord" << source;
    }
    void refusedBeforeStarting() {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QFETCH(QString, text);
        QFETCH(QString, message);
        QFETCH(QString, focus);
        QFETCH(QString, inAfter);
        writeFile(m_row + u"/empty.txt"_s, "");
        writeFile(m_row + u"/spoken.wav"_s, "Not a sound, a text.\n");
        QVERIFY(QFile::link(m_source, m_row + u"/link.mp3"_s));
        QVERIFY(QDir::setCurrent(m_row));
        const auto before = snapshot(m_row);

        clickConvert(inRow(in), inRow(out), text);

        QCOMPARE(m_catcher->texts(), QStringList{message});
        QCOMPARE(m_catcher->messages.at(0).title, u"提示"_s);
        QCOMPARE(m_catcher->messages.at(0).icon, QMessageBox::Information);
        QVERIFY(m_form->focusWidget());
        QCOMPARE(m_form->focusWidget()->objectName(), focus);
        QCOMPARE(m_form->txtIn->text(), inRow(inAfter));
        QCOMPARE(snapshot(m_row), before);
        QCOMPARE(m_finished->count(), 0);
    }

    void formatsReachWavAndMp3_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("sampleRate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("channels");
        // lame keeps every rate of the list, 8 kHz included (as MPEG-2.5).
        QTest::newRow("SAFT8kHz8BitMono") << 4 << 8000 << 8 << 1;
        QTest::newRow("SAFT22kHz16BitMono") << 22 << 22050 << 16 << 1;
        QTest::newRow("SAFT44kHz16BitStereo") << 35 << 44100 << 16 << 2;
        QTest::newRow("SAFT48kHz8BitStereo") << 37 << 48000 << 8 << 2;
    }
    void formatsReachWavAndMp3() {
        QFETCH(int, code);
        QFETCH(int, sampleRate);
        QFETCH(int, bits);
        QFETCH(int, channels);
        m_form->FormatCB->setListIndex(code - 4);
        const QString mp3 = m_row + u"/语音 out.mp3"_s;

        clickConvert(m_source, mp3, ShortText);

        QTRY_COMPARE_WITH_TIMEOUT(m_finished->count(), 1, ConversionWait);
        QCOMPARE(m_finished->at(0).at(0).toBool(), true);
        QCOMPARE(m_catcher->texts(), QStringList{Success + mp3});
        QCOMPARE(m_catcher->messages.at(0).icon, QMessageBox::Information);

        const WavInfo wav = readWav(m_row + u"/语音 out.wav"_s);
        QVERIFY(wav.valid);
        QCOMPARE(wav.sampleRate, sampleRate);
        QCOMPARE(wav.bitsPerSample, bits);
        QCOMPARE(wav.channels, channels);
        QVERIFY2(wav.rms > 0.01, qPrintable(QString::number(wav.rms)));

        const WavInfo decoded = decodeMp3(mp3);
        QVERIFY(decoded.valid);
        QCOMPARE(decoded.sampleRate, sampleRate);
        QCOMPARE(decoded.channels, channels);
        // An MP3 may carry the encoder's delay and the rest of its last frame.
        QVERIFY2(qAbs(decoded.seconds() - wav.seconds()) < 0.1 + 2304.0 / sampleRate,
                 qPrintable(u"%1 s from %2 s"_s.arg(decoded.seconds()).arg(wav.seconds())));
        // Samples read with the wrong sign or width would come out as loud noise.
        QVERIFY2(decoded.rms > 0.5 * wav.rms && decoded.rms < 1.5 * wav.rms,
                 qPrintable(u"level %1 from %2"_s.arg(decoded.rms).arg(wav.rms)));
    }

    void outputNames_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QString>("mp3");
        QTest::addColumn<QString>("wav");

        const QStringList none;
        QTest::newRow("spaces around") << "  %1/a b.mp3   " << none << "a b.mp3"
                                       << "a b.wav";
        QTest::newRow("capital extension") << "%1/B.MP3" << none << "B.MP3"
                                           << "B.wav";
        QTest::newRow("no extension") << "%1/c" << none << "c"
                                      << "c.wav";
        QTest::newRow("WAV extension") << "%1/d.wav" << none << "d.wav"
                                       << "d.wav.wav";
        QTest::newRow(".mp3 inside a folder name")
            << "%1/x.mp3s/e.mp3" << QStringList{"x.mp3s"} << "x.mp3s/e.mp3"
            << "x.mp3s/e.wav";
        QTest::newRow("folder ending in .mp3") << "%1/y.mp3/f" << QStringList{"y.mp3"} << "y.mp3/f"
                                               << "y.mp3/f.wav";
        QTest::newRow("Chinese") << "%1/中文 语音.mp3" << none << "中文 语音.mp3"
                                 << "中文 语音.wav";
        QTest::newRow("leading dash") << "%1/-g.mp3" << none << "-g.mp3"
                                      << "-g.wav";
        QTest::newRow("relative, leading dash") << "-h.mp3" << none << "-h.mp3"
                                                << "-h.wav";
        QTest::newRow("quotes and dollar")
            << "%1/it's \"$HOME\".mp3" << none << "it's \"$HOME\".mp3"
            << "it's \"$HOME\".wav";
    }
    void outputNames() {
        QFETCH(QString, typed);
        QFETCH(QStringList, folders);
        QFETCH(QString, mp3);
        QFETCH(QString, wav);
        for (const QString& folder : folders)
            QVERIFY(QDir(m_row).mkpath(folder));
        QVERIFY(QDir::setCurrent(m_row));

        clickConvert(m_source, inRow(typed), ShortText);

        QTRY_COMPARE_WITH_TIMEOUT(m_finished->count(), 1, ConversionWait);
        QCOMPARE(m_catcher->texts(), QStringList{Success + inRow(typed).trimmed()});
        QCOMPARE(m_catcher->messages.at(0).icon, QMessageBox::Information);
        QStringList expected{u"source.txt"_s, mp3, wav};
        expected.sort();
        QCOMPARE(snapshot(m_row).keys(), expected);
        QVERIFY(readWav(m_row + u'/' + wav).rms > 0.01);
        QVERIFY(decodeMp3(m_row + u'/' + mp3).valid);
    }

    void renderingFails_data() {
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("wav");

        QTest::newRow("missing folder")
            << "%1/no such folder/a.mp3" << ShortText << "%1/no such folder/a.wav";
        QTest::newRow("file as folder")
            << "%1/source.txt/a.mp3" << ShortText << "%1/source.txt/a.wav";
        // Not even root may create files there.
        QTest::newRow("read-only folder") << "/sys/lirrato.mp3" << ShortText << "/sys/lirrato.wav";
        QTest::newRow("broken markup") << "%1/a.mp3" << BrokenMarkup << "%1/a.wav";
    }
    void renderingFails() {
        QFETCH(QString, out);
        QFETCH(QString, text);
        QFETCH(QString, wav);
        const auto before = snapshot(m_row);

        clickConvert(m_source, inRow(out), text);

        QTRY_COMPARE_WITH_TIMEOUT(m_finished->count(), 1, ConversionWait);
        QCOMPARE(m_finished->at(0).at(0).toBool(), false);
        QCOMPARE(m_catcher->messages.size(), 1);
        QCOMPARE(m_catcher->messages.at(0).icon, QMessageBox::Critical);
        const QString message = m_catcher->messages.at(0).text;
        QVERIFY2(message.startsWith(RenderFailure) && message.size() > RenderFailure.size(),
                 qPrintable(message));
        QVERIFY(!QFileInfo::exists(inRow(wav)));
        QVERIFY(!QFileInfo::exists(inRow(out)));
        QCOMPARE(snapshot(m_row), before);
    }

    // The voice renders into the file for a while; afterwards the preview must go to the
    // device the user chose, not to the file nor to the default device.
    void previewAfterConversion_data() {
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("after a conversion") << "%1/a.mp3" << ShortText << true;
        QTest::newRow("after a missing folder") << "%1/no such folder/a.mp3" << ShortText << false;
        QTest::newRow("after broken markup") << "%1/a.mp3" << BrokenMarkup << false;
    }
    void previewAfterConversion() {
        QFETCH(QString, out);
        QFETCH(QString, text);
        QFETCH(bool, succeeds);
        if (!testSinksAvailable())
            QSKIP("needs the test sound server");
        m_form->AudioOutputCB->selectText(testSinkDescription('B'));
        clickConvert(m_source, inRow(out), text);
        QTRY_COMPARE_WITH_TIMEOUT(m_finished->count(), 1, ConversionWait);
        QCOMPARE(m_finished->at(0).at(0).toBool(), succeeds);
        m_catcher->clear();

        MonitorRecorder chosen(testSinkName('B'));
        MonitorRecorder other(testSinkName('A'));
        QVERIFY(chosen.start() && other.start());
        m_form->txtWord->setPlainText(ShortText);
        QTest::mousePress(m_form->cmdRead, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(chosen.recentRms(300) > 0.01, ConversionWait);
        QTRY_COMPARE_WITH_TIMEOUT(m_form->cmdRead->text(), u"预听"_s, ConversionWait);
        QVERIFY(rmsOfS16(other.stop()) < 0.001);
        QCOMPARE(m_catcher->texts(), QStringList());
    }

    // Run in a copy of this program, so that the program's own folder can hold an encoder.
    void encoderCases_data() {
        QTest::addColumn<QString>("lame"); // beside the program: "", "failing" or "real"
        QTest::addColumn<bool>("lameOnPath");
        QTest::addColumn<bool>("soundServer");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QString>("messageHas");

        QTest::newRow("no encoder anywhere") << "" << false << true << false << "lame";
        QTest::newRow("failing encoder beside the program")
            << "failing" << true << true << false << "Error: stand-in failure";
        QTest::newRow("encoder only beside the program") << "real" << false << true << true << "";
        QTest::newRow("no sound server") << "" << true << false << true << "";
    }
    void encoderCases() {
        QFETCH(QString, lame);
        QFETCH(bool, lameOnPath);
        QFETCH(bool, soundServer);
        QFETCH(bool, succeeds);
        QFETCH(QString, messageHas);

        if (isChild()) {
            const QString mp3 = qEnvironmentVariable(ChildOutput);
            clickConvert(m_source, mp3, ShortText);
            QTRY_COMPARE_WITH_TIMEOUT(m_finished->count(), 1, ConversionWait);
            QCOMPARE(m_finished->at(0).at(0).toBool(), succeeds);
            if (succeeds) {
                QCOMPARE(m_catcher->texts(), QStringList{Success + mp3});
                QCOMPARE(m_catcher->messages.at(0).icon, QMessageBox::Information);
            } else {
                QVERIFY2(m_catcher->messages.size() == 1,
                         qPrintable(m_catcher->texts().join(u'\n')));
                const MessageCatcher::Message message = m_catcher->messages.at(0);
                QVERIFY2(message.text.contains(messageHas), qPrintable(message.text));
                QCOMPARE(message.icon, QMessageBox::Critical);
            }
            return;
        }

        QTemporaryDir programDir(QDir::tempPath() + u"/lirrato 程序 目录-XXXXXX"_s);
        QVERIFY(programDir.isValid());
        const QString program = copyProgramTo(programDir.path());
        QVERIFY(!program.isEmpty());
        const QString besideLame = programDir.filePath(u"lame"_s);
        if (lame == u"failing"_s)
            writeFile(besideLame, "#!/bin/sh\necho 'Error: stand-in failure' >&2\nexit 1\n", true);
        else if (lame == u"real"_s)
            QVERIFY(QFile::copy(QStandardPaths::findExecutable(u"lame"_s), besideLame));

        const QString mp3 = m_row + u"/out put.mp3"_s;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(ChildOutput), mp3);
        if (!lameOnPath)
            env.insert(u"PATH"_s, u"/nonexistent"_s); // the child adds its xdg-open stand-in
        if (!soundServer)
            env.insert(u"PULSE_SERVER"_s, programDir.filePath(u"no-server"_s));
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(program, {QString::fromLatin1(QTest::currentTestFunction()) + u':' +
                              QString::fromLatin1(QTest::currentDataTag())});
        QVERIFY(child.waitForFinished(2 * ConversionWait));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 child.readAll().constData());

        // The WAV is complete whether or not the encoder could make the MP3.
        const WavInfo wav = readWav(m_row + u"/out put.wav"_s);
        QVERIFY(wav.valid);
        QVERIFY(wav.rms > 0.01);
        if (succeeds)
            QVERIFY(decodeMp3(mp3).valid);
        else
            QVERIFY(!QFileInfo::exists(mp3));
    }
};

QTEST_MAIN(TestConversion)
#include "tst_conversion.moc"

/*
 * Drives the text-to-speech window through converting text into a WAV and an MP3, and checks the
 * results from outside: the messages shown, which files exist with which bytes, and what mpg123
 * decodes from the MP3. init gives each case a fresh folder and window. The case clicks Convert
 * through clickConvert, waits on the window's conversionFinished signal, and compares snapshots of
 * the folder taken before and after. A MessageCatcher created before the window records message
 * boxes and questions and supplies the answer a case sets, so nothing modal blocks the run. Cases
 * that need the program's own folder or a changed environment run again in a copy of the
 * executable, marked by the LIRRATO_CONVERSION_OUT variable.
 */
#include "conversionjob.h"
#include "frmtts.h"
#include "guisupport.h"
#include "listbox.h"
#include "mousedownbutton.h"
#include "mp3encoder.h"
#include "spvoice.h"
#include "testsupport.h"

#include <QDirIterator>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <cstdio>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

// The window follows this text with the MP3 path as it was typed, trimmed, so the cases compare
// against Success + path.
const QString Success = u"转换完成，成功生成MP3音频文件:"_s;
// Start of the critical message for a failed render; renderingFails also requires some reason
// after it.
const QString RenderFailure = u"转换时发生错误："_s;
const QString ShortText = u"Hello world."_s;
// Over a minute of speech: the encoder takes it in several pieces, and rendering lasts a
// while.
const QString LongText = u"The quick brown fox jumps over the lazy dog. "_s.repeated(30);
// Long enough for the progress dialog to show before the conversion is done.
const QString VeryLongText = LongText.repeated(10);
// The silence length is not a number; every case that uses this text expects the conversion to
// fail.
const QString BrokenMarkup = u"Hello <silence msec=\"long\"/> world"_s;

// Set in a copy of this program run from another folder; names the MP3 it is to make.
const char ChildOutput[] = "LIRRATO_CONVERSION_OUT";

// Rendering and encoding run on a loaded machine; this only guards against a hang.
constexpr int ConversionWait = 60000;

// Every file below dir with its content, to show that nothing was written or changed.
QMap<QString, QByteArray> snapshot(const QString& dir) {
    // Keys are paths relative to dir, and QMap keeps them sorted, so outputNames can compare
    // keys() with a sorted list of names.
    QMap<QString, QByteArray> files;
    // Hidden and System are included so that dot-files, such as working files left behind, show up
    // as changes; folders themselves are not listed, only the files in them.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        // A file that cannot be opened gets a marker instead of stopping the walk, so it still
        // counts in the comparison.
        files.insert(QDir(dir).relativeFilePath(path),
                     file.open(QIODevice::ReadOnly) ? file.readAll() : "<unreadable>");
    }
    return files;
}

// What an MP3 holds, decoded by mpg123 rather than by the encoder that made it.
WavInfo decodeMp3(const QString& mp3) {
    // Beside the MP3 under a short name: the MP3's own may be as long as names go.
    const QString wav = QFileInfo(mp3).absolutePath() + u"/.decoded.wav"_s;
    // -w writes the decoded sound as a WAV file, and -q keeps mpg123 quiet.
    QProcess mpg123;
    mpg123.start(u"mpg123"_s, {u"-q"_s, u"-w"_s, wav, mp3});
    // A start failure, a timeout or a nonzero exit all give an empty WavInfo, and callers check
    // its valid flag.
    if (!mpg123.waitForFinished(ConversionWait) || mpg123.exitCode() != 0)
        return {};
    const WavInfo info = readWav(wav);
    // Removed after reading so that the decoded file does not appear in a later snapshot, as in
    // existingOutputs, which takes one right after decoding.
    QFile::remove(wav);
    return info;
}

} // namespace

// Each private slot is a test function: QtTest runs initTestCase once, then init, the function and
// cleanup for every data row.
class TestConversion : public QObject {
    Q_OBJECT

    QTemporaryDir m_standIns;
    // Names that break anything handing them through a shell or as options.
    QTemporaryDir m_work{QDir::tempPath() + u"/lirrato 转换 'q\" $HOME -XXXXXX"_s};
    QString m_row; // a fresh folder for each case
    // Path of the source text file, written fresh in init for every case.
    QString m_source;
    // The working folder at start; cleanup restores it because several cases change into m_row to
    // test relative names.
    QString m_oldCurrent;
    std::unique_ptr<MessageCatcher> m_catcher;
    std::unique_ptr<frmTTS> m_form;
    // Each record's first argument is the success flag of the finished conversion.
    std::unique_ptr<QSignalSpy> m_finished;

    // True only in the copy started by runInCopy, which sets the variable to the MP3 path.
    static bool isChild() { return qEnvironmentVariableIsSet(ChildOutput); }

    // Puts the case folder wherever a data row has %1; "%1/out.mp3" becomes m_row + "/out.mp3",
    // and relative names such as "-h.mp3" pass through unchanged.
    QString inRow(QString name) const { return name.replace(u"%1"_s, m_row); }

    void clickConvert(const QString& in, const QString& out, const QString& text) {
        m_form->txtIn->setText(in);
        m_form->txtOut->setText(out);
        m_form->txtWord->setPlainText(text);
        // Focus starts on the button, so refusedBeforeStarting can see the window move it to the
        // field at fault.
        m_form->cmdConvert->setFocus();
        QTest::mouseClick(m_form->cmdConvert, Qt::LeftButton);
    }

    // Presses Cancel on the progress dialog once it shows.
    void cancelConversion() {
        QProgressDialog* dialog = nullptr;
        // The assignment inside the condition keeps the found dialog for the click; the test fails
        // if it is not visible within ConversionWait.
        QTRY_VERIFY_WITH_TIMEOUT(
            (dialog = m_form->findChild<QProgressDialog*>(u"conversionProgress"_s)) &&
                dialog->isVisible(),
            ConversionWait);
        // The dialog's push button is taken to be its Cancel button.
        auto* cancel = dialog->findChild<QPushButton*>();
        QVERIFY(cancel);
        QTest::mouseClick(cancel, Qt::LeftButton);
    }

    // Runs the current case again in a copy of this program in programDir, as the program
    // is installed; the copy converts to mp3.
    void runInCopy(const QString& programDir, const QString& mp3, QProcessEnvironment env) {
        const QString bin = QCoreApplication::applicationDirPath();
        const QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
        const QString program = programDir + u'/' + name;
        // The executable is copied under its own name into programDir, so the copy runs from a
        // folder the test controls.
        QVERIFY(QFile::copy(bin + u'/' + name, program));
        // These two text files lie beside the test binary and go with the copy.
        for (const QString& file : {u"english.txt"_s, u"readme.txt"_s})
            QVERIFY(QFile::copy(bin + u'/' + file, programDir + u'/' + file));
        // Setting this variable makes the copy take its child branch and tells it where to write.
        env.insert(QString::fromLatin1(ChildOutput), mp3);
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        // QtTest accepts "function:tag" as an argument and then runs only that row, here the
        // current one.
        child.start(program, {QString::fromLatin1(QTest::currentTestFunction()) + u':' +
                              QString::fromLatin1(QTest::currentDataTag())});
        // Twice the usual wait, since the child waits up to ConversionWait itself and also has to
        // start up.
        QVERIFY(child.waitForFinished(2 * ConversionWait));
        if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
            // Whole, as a crash's stack trace is longer than a test message may be.
            std::fputs(child.readAll().constData(), stderr);
            QFAIL("the copy failed");
        }
    }

  private slots:
    void initTestCase() {
        QVERIFY(m_standIns.isValid() && m_work.isValid());
        // Only the parent needs the real tools; a child may run with lame deliberately out of
        // reach on PATH.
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
        // Every case uses the same folder name, so what the previous row left there is removed
        // first.
        m_row = m_work.filePath(u"case"_s);
        QDir(m_row).removeRecursively();
        QVERIFY(QDir().mkpath(m_row));
        m_source = m_row + u"/source.txt"_s;
        writeFile(m_source, "Hello.\n");

        // Before the window: a message box during set-up would otherwise wait forever.
        m_catcher = std::make_unique<MessageCatcher>();
        m_form = std::make_unique<frmTTS>();
        // Voice settings are set up before the window shows, so the format, voice and device lists
        // are filled when a case uses them.
        m_form->InitVoiceSettings();
        m_form->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
        // Drops anything caught during set-up, so each case sees only its own messages.
        m_catcher->clear();
        // Created last, so only conversions started by the case are counted.
        m_finished = std::make_unique<QSignalSpy>(m_form.get(), &frmTTS::conversionFinished);
    }

    void cleanup() {
        // Reset in reverse order of creation: the spy before the window it watches, and the
        // catcher outlives the window so nothing shown while it closes goes uncaught.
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
        // objectName of the widget expected to hold focus after the refusal; inAfter is what txtIn
        // should show, which is cleared when the source is at fault and kept otherwise.
        QTest::addColumn<QString>("focus");
        QTest::addColumn<QString>("inAfter");

        const QString source = u"%1/source.txt"_s;
        const QString out = u"%1/out.mp3"_s;
        const QString noSource = u"请选择要转换的源文本文件!"_s;
        const QString noFile = u"输入的文件名不存在，请重新输入!"_s;
        // The text box would do, but the source must be a file with text: the message says
        // which way it is not.
        const QString emptyFile = u"输入的文件是空的，请重新输入!"_s;
        const QString folderAsFile = u"输入的文件名是文件夹，不是文本文件，请重新输入!"_s;
        const QString noOutput = u"请输入生成的语音文件名!"_s;
        const QString overwrites = u"输出文件不能覆盖源文本文件，请换一个语音文件名!"_s;
        const QString noText = u"没有要转换的文字，请输入或载入文本!"_s;

        const QString none;
        QTest::newRow("no source") << none << out << ShortText << noSource << "txtIn" << none;
        // With every field empty, the source is checked first.
        QTest::newRow("nothing at all") << none << none << none << noSource << "txtIn" << none;
        QTest::newRow("missing source")
            << "%1/missing.txt" << out << ShortText << noFile << "txtIn" << none;
        QTest::newRow("empty source")
            << "%1/empty.txt" << out << ShortText << emptyFile << "txtIn" << none;
        QTest::newRow("folder as source")
            << "%1" << out << ShortText << folderAsFile << "txtIn" << none;
        // A missing source wins over a missing output, so the source is checked before the output.
        QTest::newRow("missing source, no output")
            << "%1/missing.txt" << none << ShortText << noFile << "txtIn" << none;
        QTest::newRow("no output") << source << none << ShortText << noOutput << "txtOut" << source;
        // An output of only spaces counts as no output, so names are trimmed before they are
        // checked.
        QTest::newRow("output of spaces")
            << source << "   " << ShortText << noOutput << "txtOut" << source;
        QTest::newRow("output is the source")
            << source << source << ShortText << overwrites << "txtOut" << source;
        // Trimmed before comparing, so padding does not hide that the output is the source.
        QTest::newRow("output is the source with spaces")
            << source << "  " + source + " " << ShortText << overwrites << "txtOut" << source;
        const QString link = u"%1/link.mp3"_s;
        // link.mp3 is a symbolic link to source.txt, made in the test function; the names differ
        // but the file is the same.
        QTest::newRow("output links to the source")
            << source << link << ShortText << overwrites << "txtOut" << source;
        QTest::newRow("source is a link to the output")
            << link << source << ShortText << overwrites << "txtOut" << link;
        const QString relative = u"source.txt"_s;
        // The relative source resolves against m_row, the current folder during the case, and so
        // matches the absolute output.
        QTest::newRow("source relative, output absolute")
            << relative << source << ShortText << overwrites << "txtOut" << relative;
        const QString textAsWav = u"%1/spoken.wav"_s;
        // The WAV goes beside the MP3 as spoken.wav, which is the source here; the capital .MP3
        // still counts as the extension.
        QTest::newRow("WAV would be the source")
            << textAsWav << u"%1/spoken.MP3"_s << ShortText << overwrites << "txtOut" << textAsWav;
        // Source and output are fine; only the text box is empty.
        QTest::newRow("no text") << source << out << none << noText << "txtWord" << source;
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
        // link.mp3 points at the source for the two link rows; the other rows ignore it.
        QVERIFY(QFile::link(m_source, m_row + u"/link.mp3"_s));
        QVERIFY(QDir::setCurrent(m_row));
        // Taken after every fixture is in place, so any later write or removal shows up.
        const auto before = snapshot(m_row);

        clickConvert(inRow(in), inRow(out), text);

        // Exactly one message, and it is the expected one.
        QCOMPARE(m_catcher->texts(), QStringList{message});
        QCOMPARE(m_catcher->messages.at(0).title, u"提示"_s);
        QCOMPARE(m_catcher->messages.at(0).icon, QMessageBox::Information);
        QVERIFY(m_form->focusWidget());
        QCOMPARE(m_form->focusWidget()->objectName(), focus);
        QCOMPARE(m_form->txtIn->text(), inRow(inAfter));
        // A refusal writes nothing, and removes nothing either.
        QCOMPARE(snapshot(m_row), before);
        // A refused conversion never starts, so it never reports finishing.
        QCOMPARE(m_finished->count(), 0);
    }

    void formatsReachWavAndMp3_data() {
        // The format list starts at code 4, so the index is code - 4; for example, 22 selects
        // entry 18 and 37 selects entry 33.
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("sampleRate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("channels");
        QTest::addColumn<QString>("text");
        // lame keeps every rate of the list, 8 kHz included (as MPEG-2.5).
        QTest::newRow("SAFT8kHz8BitMono") << 4 << 8000 << 8 << 1 << ShortText;
        QTest::newRow("SAFT22kHz16BitMono") << 22 << 22050 << 16 << 1 << ShortText;
        QTest::newRow("SAFT44kHz16BitStereo") << 35 << 44100 << 16 << 2 << ShortText;
        QTest::newRow("SAFT48kHz8BitStereo") << 37 << 48000 << 8 << 2 << ShortText;
        QTest::newRow("long text") << 22 << 22050 << 16 << 1 << LongText;
    }
    void formatsReachWavAndMp3() {
        QFETCH(int, code);
        QFETCH(int, sampleRate);
        QFETCH(int, bits);
        QFETCH(int, channels);
        QFETCH(QString, text);
        m_form->FormatCB->setListIndex(code - 4);
        const QString mp3 = m_row + u"/语音 out.mp3"_s;

        clickConvert(m_source, mp3, text);

        // Waits for the single finish report and then checks that it succeeded.
        QTRY_COMPARE_WITH_TIMEOUT(m_finished->count(), 1, ConversionWait);
        QCOMPARE(m_finished->at(0).at(0).toBool(), true);
        QCOMPARE(m_catcher->texts(), QStringList{Success + mp3});
        QCOMPARE(m_catcher->messages.at(0).icon, QMessageBox::Information);

        // The WAV is kept beside the MP3 with the same base name.
        const WavInfo wav = readWav(m_row + u"/语音 out.wav"_s);
        QVERIFY(wav.valid);
        QCOMPARE(wav.sampleRate, sampleRate);
        QCOMPARE(wav.bitsPerSample, bits);
        QCOMPARE(wav.channels, channels);
        // An RMS above 0.01 shows there is speech, not silence.
        QVERIFY2(wav.rms > 0.01, qPrintable(QString::number(wav.rms)));

        const WavInfo decoded = decodeMp3(mp3);
        QVERIFY(decoded.valid);
        QCOMPARE(decoded.sampleRate, sampleRate);
        QCOMPARE(decoded.channels, channels);
        // Its information frame drops the encoder's delay and padding.
        QCOMPARE(decoded.frames, wav.frames);
        const Mp3Facts facts = readMp3Facts(mp3);
        QVERIFY2(facts.valid, qPrintable(facts.error));
        // Duration shown by the MP3's own data must be within 0.5% of the WAV; for a 10 s WAV that
        // is 0.05 s.
        QVERIFY2(std::abs(facts.seconds - wav.seconds()) < wav.seconds() * 0.005,
                 qPrintable(u"%1 s shown for %2 s"_s.arg(facts.seconds).arg(wav.seconds())));
        // Title tag from the base name, artist tag from the voice selected in the window.
        QVERIFY2(facts.frames.contains(u"TIT2=语音 out"_s), qPrintable(facts.frames.join(u", ")));
        QVERIFY2(facts.frames.contains(u"TPE1="_s + m_form->VoiceCB->currentText()),
                 qPrintable(facts.frames.join(u", ")));
        // Samples read with the wrong sign or width would come out as loud noise.
        QVERIFY2(decoded.rms > 0.5 * wav.rms && decoded.rms < 1.5 * wav.rms,
                 qPrintable(u"level %1 from %2"_s.arg(decoded.rms).arg(wav.rms)));
    }

    void outputNames_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QStringList>("made"); // the MP3, then the WAV

        const QStringList none;
        QTest::newRow("spaces around")
            << "  %1/a b.mp3   " << none << QStringList{"a b.mp3", "a b.wav"};
        QTest::newRow("capital extension") << "%1/B.MP3" << none << QStringList{"B.MP3", "B.wav"};
        QTest::newRow("no extension") << "%1/c" << none << QStringList{"c", "c.wav"};
        // Only .mp3 is removed before .wav is added; any other ending is kept, so d.wav gives
        // d.wav.wav and c gives c.wav.
        QTest::newRow("WAV extension") << "%1/d.wav" << none << QStringList{"d.wav", "d.wav.wav"};
        // Only the last part of the path counts as the extension, so a folder named like an MP3
        // changes nothing.
        QTest::newRow(".mp3 inside a folder name") << "%1/x.mp3s/e.mp3" << QStringList{"x.mp3s"}
                                                   << QStringList{"x.mp3s/e.mp3", "x.mp3s/e.wav"};
        QTest::newRow("folder ending in .mp3")
            << "%1/y.mp3/f" << QStringList{"y.mp3"} << QStringList{"y.mp3/f", "y.mp3/f.wav"};
        QTest::newRow("Chinese") << "%1/中文 语音.mp3" << none
                                 << QStringList{"中文 语音.mp3", "中文 语音.wav"};
        QTest::newRow("leading dash") << "%1/-g.mp3" << none << QStringList{"-g.mp3", "-g.wav"};
        // Relative to m_row; a name starting with a dash must still be handled as a file, not as
        // an option.
        QTest::newRow("relative, leading dash")
            << "-h.mp3" << none << QStringList{"-h.mp3", "-h.wav"};
        QTest::newRow("quotes and dollar")
            << "%1/it's \"$HOME\".mp3" << none
            << QStringList{"it's \"$HOME\".mp3", "it's \"$HOME\".wav"};
        // 238 bytes: the hidden names while it is made must not be longer than 255.
        const QString longName = u"长"_s.repeated(78);
        QTest::newRow("long Chinese name") << "%1/" + longName + ".mp3" << none
                                           << QStringList{longName + ".mp3", longName + ".wav"};
        const QString longest = u"长"_s.repeated(83) + u"a"_s; // 254 bytes with ".mp3"
        QTest::newRow("name as long as may be")
            << "%1/" + longest + ".mp3" << none << QStringList{longest + ".mp3", longest + ".wav"};
    }
    void outputNames() {
        QFETCH(QString, typed);
        QFETCH(QStringList, folders);
        QFETCH(QStringList, made);
        // Folders named by the row are made first, since the conversion does not create them.
        for (const QString& folder : folders)
            QVERIFY(QDir(m_row).mkpath(folder));
        QVERIFY(QDir::setCurrent(m_row));

        clickConvert(m_source, inRow(typed), ShortText);

        QTRY_COMPARE_WITH_TIMEOUT(m_finished->count(), 1, ConversionWait);
        // The success message shows the path as typed, trimmed, and relative names stay relative.
        QCOMPARE(m_catcher->texts(), QStringList{Success + inRow(typed).trimmed()});
        QCOMPARE(m_catcher->messages.at(0).icon, QMessageBox::Information);
        QStringList expected = made;
        expected << u"source.txt"_s;
        expected.sort();
        // Only the two outputs and the source remain, so no working file is left behind.
        QCOMPARE(snapshot(m_row).keys(), expected);
        // Decoded only after the snapshot, since decoding briefly writes a WAV beside the MP3.
        QVERIFY(decodeMp3(m_row + u'/' + made.at(0)).valid);
        QVERIFY(readWav(m_row + u'/' + made.at(1)).rms > 0.01);
    }

    void renderingFails_data() {
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("wav");
        QTest::addColumn<bool>("earlierOutput");

        QTest::newRow("missing folder")
            << "%1/no such folder/a.mp3" << ShortText << "%1/no such folder/a.wav" << false;
        QTest::newRow("file as folder")
            << "%1/source.txt/a.mp3" << ShortText << "%1/source.txt/a.wav" << false;
        // Not even root may create files there.
        QTest::newRow("read-only folder")
            << "/sys/lirrato.mp3" << ShortText << "/sys/lirrato.wav" << false;
        QTest::newRow("broken markup") << "%1/a.mp3" << BrokenMarkup << "%1/a.wav" << false;
        // Files from an earlier conversion must survive a failed one unchanged, after one question
        // about replacing them.
        QTest::newRow("broken markup, earlier output")
            << "%1/a.mp3" << BrokenMarkup << "%1/a.wav" << true;
        // 82 three-byte characters plus ".mp3" make 250 bytes.
        QTest::newRow("long name, broken markup")
            << "%1/" + u"长"_s.repeated(82) + ".mp3" << BrokenMarkup
            << "%1/" + u"长"_s.repeated(82) + ".wav" << false;
    }
    void renderingFails() {
        QFETCH(QString, out);
        QFETCH(QString, text);
        QFETCH(QString, wav);
        QFETCH(bool, earlierOutput);
        // inRow leaves "/sys/..." alone, but the rows with earlier output write into the case
        // folder.
        if (earlierOutput) {
            writeFile(inRow(out), "an earlier MP3");
            writeFile(inRow(wav), "an earlier WAV");
        }
        const auto before = snapshot(m_row);

        clickConvert(m_source, inRow(out), text);

        QTRY_COMPARE_WITH_TIMEOUT(m_finished->count(), 1, ConversionWait);
        QCOMPARE(m_finished->at(0).at(0).toBool(), false);
        QCOMPARE(m_catcher->messages.size(), 1);
        QCOMPARE(m_catcher->messages.at(0).icon, QMessageBox::Critical);
        const QString message = m_catcher->messages.at(0).text;
        // Some reason must follow the prefix.
        QVERIFY2(message.startsWith(RenderFailure) && message.size() > RenderFailure.size(),
                 qPrintable(message));
        QCOMPARE(QFileInfo::exists(inRow(wav)), earlierOutput);
        QCOMPARE(QFileInfo::exists(inRow(out)), earlierOutput);
        QCOMPARE(snapshot(m_row), before);
        // The question about replacing is asked only when there is something to replace.
        QCOMPARE(m_catcher->questions.size(), earlierOutput ? 1 : 0);
    }

    // What is at the two places before a conversion: files are replaced only when the user
    // agrees, anything else is refused; either way nothing is written before the answer.
    void existingOutputs_data() {
        QTest::addColumn<QString>("atMp3"); // "", "file", "folder" or "device"
        QTest::addColumn<QString>("atWav");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("asked"); // the names the question shows
        QTest::addColumn<QString>("refused");   // the name the refusal shows
        QTest::addColumn<bool>("converts");

        const QString mp3 = u"%1/out.mp3"_s;
        const QString wav = u"%1/out.wav"_s;
        const QString none;
        const QStringList noQuestion;
        // Answering no to the question about the WAV alone means no conversion and no further
        // message.
        QTest::newRow("someone's WAV, keep it") << none << "file"
                                                << "否" << QStringList{wav} << none << false;
        QTest::newRow("someone's WAV, replace it") << none << "file"
                                                   << "是" << QStringList{wav} << none << true;
        QTest::newRow("an earlier MP3, replace it")
            << "file" << none << "是" << QStringList{mp3} << none << true;
        QTest::newRow("both, keep them") << "file"
                                         << "file"
                                         << "否" << QStringList{mp3, wav} << none << false;
        QTest::newRow("both, replace them") << "file"
                                            << "file"
                                            << "是" << QStringList{mp3, wav} << none << true;
        // A folder is refused without a question, and the refusal names the path.
        QTest::newRow("folder at the WAV")
            << none << "folder" << none << noQuestion << wav << false;
        QTest::newRow("folder at the WAV, file at the MP3")
            << "file"
            << "folder" << none << noQuestion << wav << false;
        QTest::newRow("folder at the MP3")
            << "folder" << none << none << noQuestion << mp3 << false;
        QTest::newRow("device at the WAV")
            << none << "device" << none << noQuestion << wav << false;
    }
    void existingOutputs() {
        QFETCH(QString, atMp3);
        QFETCH(QString, atWav);
        QFETCH(QString, answer);
        QFETCH(QStringList, asked);
        QFETCH(QString, refused);
        QFETCH(bool, converts);
        const QString mp3 = m_row + u"/out.mp3"_s;
        const QString wav = m_row + u"/out.wav"_s;
        // Prepares what each row asks for at the MP3 place and at the WAV place; an empty value
        // leaves that place free.
        for (const auto& [path, what] : {std::pair{mp3, atMp3}, std::pair{wav, atWav}}) {
            if (what == u"file"_s)
                writeFile(path, "someone's file");
            else if (what == u"folder"_s)
                QVERIFY(QDir().mkpath(path + u"/inside"_s));
            else if (what == u"device"_s)
                QVERIFY(QFile::link(u"/dev/null"_s, path));
        }
        const auto before = snapshot(m_row);
        // The catcher gives this answer to a question; rows that expect no question leave it
        // empty.
        m_catcher->answer = answer;

        clickConvert(m_source, mp3, ShortText);

        if (asked.isEmpty()) {
            QCOMPARE(m_catcher->questions.size(), 0);
        } else {
            QCOMPARE(m_catcher->questions.size(), 1);
            const QString question = m_catcher->questions.at(0).text;
            for (const QString& name : asked)
                QVERIFY2(question.contains(inRow(name)), qPrintable(question));
            // When only one place is taken, the question must not name the other one.
            if (asked.size() == 1)
                QVERIFY2(!question.contains(inRow(asked.at(0)) == mp3 ? wav : mp3),
                         qPrintable(question));
        }
        if (!converts) {
            QCOMPARE(m_finished->count(), 0);
            if (refused.isEmpty()) {
                QCOMPARE(m_catcher->texts(), QStringList());
            } else {
                QCOMPARE(m_catcher->messages.size(), 1);
                QVERIFY2(m_catcher->messages.at(0).text.contains(inRow(refused)),
                         qPrintable(m_catcher->messages.at(0).text));
            }
            // After any refusal or a "no", focus goes back to the output field.
            QCOMPARE(m_form->focusWidget(), m_form->txtOut);
            QCOMPARE(snapshot(m_row), before);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_finished->count(), 1, ConversionWait);
        QCOMPARE(m_catcher->texts(), QStringList{Success + mp3});
        QVERIFY(readWav(wav).rms > 0.01);
        QVERIFY(decodeMp3(mp3).valid);
        // Old files are replaced in place, and nothing extra appears.
        QCOMPARE(snapshot(m_row).keys(),
                 (QStringList{u"out.mp3"_s, u"out.wav"_s, u"source.txt"_s}));
    }

    // The MP3's place is taken while the voice renders: the WAV replaced a moment before
    // gets its old content back, and nothing new stays.
    void secondPlaceFails() {
        const QString mp3 = m_row + u"/out.mp3"_s;
        const QString wav = m_row + u"/out.wav"_s;
        writeFile(wav, "someone's recording");
        const auto before = snapshot(m_row);

        // The long text keeps the voice rendering long enough for the folder to be made in the
        // middle of the conversion.
        clickConvert(m_source, mp3, LongText);
        // The question about the existing WAV has been asked and answered by the time the click
        // returns.
        QCOMPARE(m_catcher->questions.size(), 1);
        QVERIFY(QDir().mkpath(mp3 + u"/inside"_s));

        QTRY_COMPARE_WITH_TIMEOUT(m_finished->count(), 1, ConversionWait);
        QCOMPARE(m_finished->at(0).at(0).toBool(), false);
        QCOMPARE(m_catcher->messages.size(), 1);
        QVERIFY2(m_catcher->messages.at(0).text.contains(mp3),
                 qPrintable(m_catcher->messages.at(0).text));
        // Equal to before despite the new folder, because snapshots list files only and the folder
        // holds none.
        QCOMPARE(snapshot(m_row), before);
        QVERIFY(QFileInfo(mp3).isDir());
    }

    // The voice renders into the file for a while; afterwards the preview must go to the
    // device the user chose, not to the file nor to the default device.
    void previewAfterConversion_data() {
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("after a conversion") << "%1/a.mp3" << ShortText << false << true;
        QTest::newRow("after a missing folder")
            << "%1/no such folder/a.mp3" << ShortText << false << false;
        QTest::newRow("after broken markup") << "%1/a.mp3" << BrokenMarkup << false << false;
        QTest::newRow("after a cancel") << "%1/a.mp3" << VeryLongText << true << false;
    }
    void previewAfterConversion() {
        QFETCH(QString, out);
        QFETCH(QString, text);
        QFETCH(bool, cancel);
        QFETCH(bool, succeeds);
        if (!testSinksAvailable())
            QSKIP("needs the test sound server");
        // Device B is chosen; device A is watched to show the preview does not go to any other
        // device.
        m_form->AudioOutputCB->selectText(testSinkDescription('B'));
        clickConvert(m_source, inRow(out), text);
        if (cancel)
            cancelConversion();
        // Every row must finish, whether it succeeds, fails or is cancelled, before the preview
        // starts.
        QTRY_COMPARE_WITH_TIMEOUT(m_finished->count(), 1, ConversionWait);
        QCOMPARE(m_finished->at(0).at(0).toBool(), succeeds);
        // Messages from the conversion itself are not part of what this case checks.
        m_catcher->clear();

        MonitorRecorder chosen(testSinkName('B'));
        MonitorRecorder other(testSinkName('A'));
        QVERIFY(chosen.start() && other.start());
        m_form->txtWord->setPlainText(ShortText);
        QTest::mousePress(m_form->cmdRead, Qt::LeftButton);
        // Within 20 s, the last 300 ms recorded from B must carry sound.
        QTRY_VERIFY_WITH_TIMEOUT(chosen.recentRms(300) > 0.01, 20000);
        // The read button's label going back shows the preview is over.
        QTRY_COMPARE_WITH_TIMEOUT(m_form->cmdRead->text(), u"预听"_s, ConversionWait);
        // Device A heard nothing during the whole preview.
        QVERIFY(rmsOfS16(other.stop()) < 0.001);
        QCOMPARE(m_catcher->texts(), QStringList());
    }

    void cancelKeepsEarlierOutput() {
        const QString mp3 = m_row + u"/long.mp3"_s;
        writeFile(mp3, "an earlier MP3");
        writeFile(m_row + u"/long.wav"_s, "an earlier WAV");
        const auto before = snapshot(m_row);

        // A text this long keeps the progress dialog up long enough to cancel.
        clickConvert(m_source, mp3, VeryLongText);
        cancelConversion();

        QTRY_COMPARE_WITH_TIMEOUT(m_finished->count(), 1, ConversionWait);
        QCOMPARE(m_finished->at(0).at(0).toBool(), false);
        // A cancel is silent: no message follows it.
        QCOMPARE(m_catcher->texts(), QStringList());
        // The earlier MP3 and WAV keep their bytes, and no working file remains.
        QCOMPARE(snapshot(m_row), before);
    }

    // The last message stands alone: the progress dialog has gone, and does not come back.
    void progressGoneAtTheMessage() {
        m_catcher.reset(); // answered here, to see what else is on screen meanwhile
        QList<bool> progressShown;
        QTimer answerer;
        // Every 20 ms, whenever a message box is the active modal widget, notes whether any
        // progress dialog is visible at that moment, then accepts the box.
        connect(&answerer, &QTimer::timeout, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            const auto dialogs = m_form->findChildren<QProgressDialog*>();
            progressShown << std::any_of(
                dialogs.begin(), dialogs.end(),
                [](QProgressDialog* dialog) { return dialog->isVisible(); });
            box->accept();
        });
        answerer.start(20);
        const QString mp3 = m_row + u"/long.mp3"_s;

        clickConvert(m_source, mp3, VeryLongText);
        // Waiting until the dialog has shown makes the later check prove that it went away.
        QTRY_VERIFY_WITH_TIMEOUT(m_form->findChild<QProgressDialog*>() &&
                                     m_form->findChild<QProgressDialog*>()->isVisible(),
                                 ConversionWait);
        // Five times the usual wait, for the very long text.
        QTRY_COMPARE_WITH_TIMEOUT(m_finished->count(), 1, 5 * ConversionWait);
        QCOMPARE(m_finished->at(0).at(0).toBool(), true);
        // Exactly one box appeared, and no progress dialog was visible behind it.
        QCOMPARE(progressShown, QList<bool>{false});
    }

    void noInputWhileConverting() {
        const QString mp3 = m_row + u"/long.mp3"_s;
        clickConvert(m_source, mp3, LongText);
        // Typing, Read and a second Convert while converting must all be ignored.
        QTest::keyClicks(m_form->txtWord, u"typed"_s);
        QTest::mouseClick(m_form->cmdRead, Qt::LeftButton);
        QTest::mouseClick(m_form->cmdConvert, Qt::LeftButton);
        // The conversion was still running, so the input really arrived during it.
        QVERIFY2(m_finished->isEmpty(), "the conversion ended before the input came");
        QCOMPARE(m_form->txtWord->toPlainText(), LongText);
        QCOMPARE(m_form->cmdRead->text(), u"预听"_s);

        QTRY_COMPARE_WITH_TIMEOUT(m_finished->count(), 1, ConversionWait);
        QCOMPARE(m_catcher->texts(), QStringList{Success + mp3});
        // The whole long text was rendered, despite the input.
        QVERIFY(readWav(m_row + u"/long.wav"_s).seconds() > 60);
    }

    void closingWaitsForTheConversion() {
        const QString mp3 = m_row + u"/long.mp3"_s;
        clickConvert(m_source, mp3, LongText);
        // A close during a conversion is refused, and the window stays open.
        QVERIFY(!m_form->close());
        QVERIFY(m_form->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(m_finished->count(), 1, ConversionWait);
        QCOMPARE(m_catcher->texts(), QStringList{Success + mp3});
        // Once the conversion has finished, the window closes by itself.
        QTRY_VERIFY(!m_form->isVisible());
        const WavInfo wav = readWav(m_row + u"/long.wav"_s);
        QVERIFY(wav.seconds() > 60);
        // Decoded length within 0.2 s of the WAV.
        QVERIFY(qAbs(decodeMp3(mp3).seconds() - wav.seconds()) < 0.2);
    }

    // The window follows its previews through the voice's words and sentences; a conversion
    // tells its own to no one else, yet its subtitles still get the voice's timings: the
    // second line starts after the pause, where a share of the text would put it sooner.
    void conversionKeepsItsWordsToItself() {
        // The job uses the window's own voice, so any Word or Sentence signal from it would reach
        // the window too.
        SpVoice& voice = *m_form->voice();
        QSignalSpy words(&voice, &SpVoice::Word);
        QSignalSpy sentences(&voice, &SpVoice::Sentence);
        ConversionJob::Plan plan;
        plan.mp3 = m_row + u"/timed.mp3"_s;
        plan.wav = m_row + u"/timed.wav"_s;
        // The job is asked to write a .lrc subtitle file beside the outputs.
        plan.lrc = true;
        // The text is spoken as XML, so the silence element takes effect.
        plan.speakFlags = SpVoice::SVSFIsXML;
        plan.encoder = Mp3Encoder::locate({});
        const QString text = u"<speak>First line here. <silence msec=\"6000\"/>Second.</speak>"_s;
        ConversionJob job(voice, ConversionJob::Source::ofText(text, {}), plan);
        QSignalSpy finished(&job, &ConversionJob::finished);
        job.start();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, ConversionWait);
        // The finish signal's argument is an Outcome, which must report success.
        QVERIFY(finished.at(0).at(0).value<Outcome>().succeeded());
        // The voice emitted no word or sentence events during the job.
        QCOMPARE(words.count(), 0);
        QCOMPARE(sentences.count(), 0);
        QFile lrc(m_row + u"/timed.lrc"_s);
        QVERIFY(lrc.open(QIODevice::ReadOnly));
        // One line per sentence; empty lines from trailing newlines are dropped.
        const QStringList lines = QString::fromUtf8(lrc.readAll()).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        const QRegularExpressionMatch second =
            QRegularExpression(u"^\\[(\\d+):(\\d+\\.\\d+)\\]Second"_s).match(lines.at(1));
        QVERIFY2(second.hasMatch(), qPrintable(lines.at(1)));
        // Minutes times 60 plus seconds must exceed the 6000 ms pause; for example, [00:06.50]
        // gives 6.5 s.
        QVERIFY2(second.captured(1).toInt() * 60 + second.captured(2).toDouble() > 6.0,
                 qPrintable(lines.at(1)));
    }

    // A window destroyed mid-conversion (as at the end of a session) cancels it first: no
    // working file stays behind, and nothing reaches for the voice it no longer has.
    void destroyedWhileConverting() {
        clickConvert(m_source, m_row + u"/long.mp3"_s, LongText);
        // The progress dialog existing shows the conversion is under way.
        QTRY_VERIFY_WITH_TIMEOUT(m_form->findChild<QProgressDialog*>(u"conversionProgress"_s),
                                 ConversionWait);
        // A moment more, so the job is rendering when the window goes.
        QTest::qWait(300);
        // The spy goes first, since it watches the window.
        m_finished.reset();
        m_form.reset();
        // Only the source is left, with hidden entries counted, so no working file outlives the
        // window.
        QCOMPARE(QDir(m_row).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{u"source.txt"_s});
    }

    // Run in a copy of this program, so that the program's own folder can hold an encoder.
    void encoderCases_data() {
        QTest::addColumn<QString>("lame"); // beside the program: "", "failing" or "real"
        QTest::addColumn<bool>("lameOnPath");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QString>("messageHas");
        QTest::addColumn<bool>("longText"); // the encoder fails while the voice still renders

        // Without lame anywhere, the failure message must mention lame.
        QTest::newRow("no encoder anywhere") << "" << false << false << "lame" << false;
        QTest::newRow("failing encoder beside the program")
            << "failing" << true << false << "Error: stand-in failure" << false;
        // With the long text, the failing encoder stops while the voice is still rendering.
        QTest::newRow("failing encoder, long text")
            << "failing" << true << false << "Error: stand-in failure" << true;
        QTest::newRow("encoder only beside the program") << "real" << false << true << "" << false;
    }
    void encoderCases() {
        QFETCH(QString, lame);
        QFETCH(bool, lameOnPath);
        QFETCH(bool, succeeds);
        QFETCH(QString, messageHas);
        QFETCH(bool, longText);

        // In the copy: the real conversion, checked against the row's expectations, while the
        // parent checks the files afterwards.
        if (isChild()) {
            const QString mp3 = qEnvironmentVariable(ChildOutput);
            clickConvert(m_source, mp3, longText ? LongText : ShortText);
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

        // A program folder with spaces and Chinese characters in its name.
        QTemporaryDir programDir(QDir::tempPath() + u"/lirrato 程序 目录-XXXXXX"_s);
        QVERIFY(programDir.isValid());
        const QString besideLame = programDir.filePath(u"lame"_s);
        if (lame == u"failing"_s)
            writeFile(besideLame, "#!/bin/sh\necho 'Error: stand-in failure' >&2\nexit 1\n", true);
        else if (lame == u"real"_s)
            QVERIFY(QFile::copy(QStandardPaths::findExecutable(u"lame"_s), besideLame));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!lameOnPath)
            env.insert(u"PATH"_s, u"/nonexistent"_s); // the copy adds its xdg-open stand-in
        const QString mp3 = m_row + u"/out put.mp3"_s;
        runInCopy(programDir.path(), mp3, env);
        // The copy has already reported its failure, so the file checks would add nothing.
        if (QTest::currentTestFailed())
            return;

        // The WAV is complete whether or not the encoder could make the MP3.
        const WavInfo wav = readWav(m_row + u"/out put.wav"_s);
        QVERIFY(wav.valid);
        QVERIFY(wav.rms > 0.01);
        QVERIFY(wav.seconds() > (longText ? 60 : 0.5));
        if (succeeds)
            QVERIFY(decodeMp3(mp3).valid);
        else
            QVERIFY(!QFileInfo::exists(mp3));
    }

    // Converting needs no sound device; a preview afterwards fails as it did before.
    void withoutSoundServer() {
        if (!isChild()) {
            QTemporaryDir programDir;
            QVERIFY(programDir.isValid());
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            // Points at a server socket that does not exist, so the copy has no sound device.
            env.insert(u"PULSE_SERVER"_s, programDir.filePath(u"no-server"_s));
            const QString mp3 = m_row + u"/out.mp3"_s;
            runInCopy(programDir.path(), mp3, env);
            if (QTest::currentTestFailed())
                return;
            QVERIFY(readWav(m_row + u"/out.wav"_s).rms > 0.01);
            QVERIFY(decodeMp3(mp3).valid);
            return;
        }
        // In the copy: preview, then convert, then preview again.
        const QString mp3 = qEnvironmentVariable(ChildOutput);
        m_form->txtWord->setPlainText(ShortText);
        QTest::mouseClick(m_form->cmdRead, Qt::LeftButton);
        // The voice reports a missing device from its own thread.
        QTRY_COMPARE(m_catcher->messages.size(), 1);
        // Kept so the second preview can be shown to fail with the same message.
        const QStringList noDevice = m_catcher->texts();
        m_catcher->clear();

        clickConvert(m_source, mp3, ShortText);
        QTRY_COMPARE_WITH_TIMEOUT(m_finished->count(), 1, ConversionWait);
        QCOMPARE(m_catcher->texts(), QStringList{Success + mp3});
        m_catcher->clear();

        QTest::mouseClick(m_form->cmdRead, Qt::LeftButton);
        // The preview after the conversion fails just as the first one did.
        QTRY_COMPARE(m_catcher->texts(), noDevice);
        // The read button is back at rest after the failure.
        QCOMPARE(m_form->cmdRead->text(), u"预听"_s);
    }
};

// Creates the application and runs the test functions, or only the function:tag row named on the
// command line.
QTEST_MAIN(TestConversion)
#include "tst_conversion.moc"

// Reading the text aloud from the window, heard on the private test sound server.
#include "frmtts.h"
#include "guisupport.h"
#include "listbox.h"
#include "mousedownbutton.h"
#include "spvoice.h"
#include "testsupport.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>
#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace {
// Captions of cmdRead: the first while idle, the second while a preview speaks. The tests tell the
// window's state by which one shows.
const QString Idle = QStringLiteral("预听");
const QString Speaking = QStringLiteral("停止");
const QString Sentence = QStringLiteral("The quick brown fox jumps over the lazy dog.");
// Thirty repeats make a preview long enough to be heard and then stopped before it ends.
const QString LongText =
    QStringLiteral("This preview goes on for a while, so that there is time to stop it. ")
        .repeated(30);
// RMS levels of recorded samples. Above Loud counts as speech heard and below Quiet counts as
// silence, so a level between the two passes neither check.
constexpr double Loud = 0.01;
constexpr double Quiet = 0.001;
// Speech never pauses this long, so a stretch this quiet means the voice has stopped.
constexpr int SilenceMs = 700;
// Bytes in 20 ms of 16-bit single-channel samples: SampleRate / 50 samples at two bytes each.
constexpr int FrameBytes = MonitorRecorder::SampleRate / 50 * 2; // 20 ms

// Sample formats of the streams now playing, by the name of their sink.
QMultiMap<QString, QString> playingStreams() {
    // Sink inputs name their sink by index, so the sinks are listed first to map each index (first
    // field) to its name (second field).
    QHash<QString, QString> sinkNames;
    const QString sinks = pactl(QStringLiteral("list short sinks"));
    for (const QString& line : sinks.split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(u'\t');
        if (fields.size() > 1)
            sinkNames.insert(fields.at(0), fields.at(1));
    }
    QMultiMap<QString, QString> streams;
    // Short listing: index, sink, client, driver, sample format.
    for (const QString& line :
         pactl(QStringLiteral("list short sink-inputs")).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(u'\t');
        // Lines with fewer than five fields are skipped. A stream whose sink index is missing from
        // the first listing is filed under an empty name.
        if (fields.size() > 4)
            streams.insert(sinkNames.value(fields.at(1)), fields.at(4).trimmed());
    }
    return streams;
}

// Gives the index of the loaded module whose line contains sink_name= followed by sinkName, taken
// from the line's first field. It is empty when no such module is loaded.
QString nullSinkModule(const QString& sinkName) {
    const QString modules = pactl(QStringLiteral("list short modules"));
    for (const QString& line : modules.split(u'\n', Qt::SkipEmptyParts))
        if (line.contains(QStringLiteral("sink_name=") + sinkName))
            return line.section(u'\t', 0, 0);
    return {};
}

// One frame starting at byte at counts as loud when its RMS exceeds Loud.
bool loudFrame(const QByteArray& samples, qsizetype at) {
    return rmsOfS16(samples.mid(at, FrameBytes)) > Loud;
}

// The longest quiet stretch with sound on both sides of it.
double longestGapSeconds(const QByteArray& samples) {
    // Quiet frames count only between two loud ones. Silence before the first sound is never
    // measured, and neither is silence after the last, because longest is updated only when a loud
    // frame ends a run.
    int quietFrames = 0, longest = 0;
    bool soundBefore = false;
    for (qsizetype at = 0; at + FrameBytes <= samples.size(); at += FrameBytes) {
        if (loudFrame(samples, at)) {
            if (soundBefore)
                longest = std::max(longest, quietFrames);
            soundBefore = true;
            quietFrames = 0;
        } else {
            ++quietFrames;
        }
    }
    // Each frame lasts 20 ms, so a run of 75 quiet frames between sounds gives 1.5 s.
    return longest * 0.02;
}

// From the first sound to the last.
double soundingSeconds(const QByteArray& samples) {
    qsizetype first = -1, last = -1;
    for (qsizetype at = 0; at + FrameBytes <= samples.size(); at += FrameBytes) {
        if (loudFrame(samples, at)) {
            if (first < 0)
                first = at;
            // last marks the end of the latest loud frame. Loud frames at frame 0 and frame 10
            // therefore span 11 frames, which is 0.22 s.
            last = at + FrameBytes;
        }
    }
    // Bytes divided by two bytes per sample and by SampleRate give seconds. A recording with no
    // loud frame gives 0.
    return first < 0 ? 0 : double(last - first) / (2 * MonitorRecorder::SampleRate);
}
// What the text box shows marked, read from its picture: the characters in sight whose
// background differs from the box's own, and of those the ones in the stronger mark.
struct Marks {
    QList<int> seen; // the characters whose background the picture tells
    // The seen positions whose main background differs from the margin colour by 8 or more.
    QList<int> marked;
    // The marked positions whose background is the one farthest from the plain background. It
    // stays empty when only one background occurs.
    QList<int> strong;
    QList<QColor> backgrounds;   // of the marks, the weaker first
    // Starts at 21, the highest ratio contrast can give (1.05 over 0.05, white against black), so
    // any measured pair can only lower it.
    double weakestContrast = 21; // between a mark's background and its text
};

// Relative luminance from 0 to 1. Each sRGB channel is first made linear and then weighted by how
// bright it looks, with green weighted most.
double luminance(QColor colour) {
    const auto channel = [](double c) {
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
           0.0722 * channel(colour.blueF());
}

// The lighter luminance over the darker, each plus 0.05. Equal colours give 1 and black against
// white gives 21.
double contrast(QColor a, QColor b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The sum of the absolute channel differences, from 0 to 765, used as a rough measure of how close
// two colours are.
int distance(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
           std::abs(a.blue() - b.blue());
}

// Reads the marks from pixels rather than from the editor's selections, so only what a user would
// see counts. Each character in view is sampled between its cursor rectangle and the next one. Its
// most common pixel colour is taken as its background, and the colour farthest from that as its
// ink.
Marks marksShown(QPlainTextEdit* box) {
    const QImage picture = box->viewport()->grab().toImage();
    QTextDocument* document = box->document();
    const auto rectAt = [&](int position) {
        QTextCursor cursor(document);
        cursor.setPosition(position);
        return box->cursorRect(cursor);
    };
    // The characters under the viewport's top-left and bottom-right corners bound the range that
    // is checked.
    const int first = box->cursorForPosition(QPoint(0, 0)).position();
    const int last = box->cursorForPosition(box->viewport()->rect().bottomRight()).position();
    Marks marks;
    QList<QColor> backs;
    QMap<int, std::pair<QColor, QColor>> cells; // background and farthest ink
    for (int i = first; i < last; ++i) {
        // A character is skipped when the next cursor sits on another line or not to its right, or
        // when its rectangle is not wholly inside the picture.
        const QRect start = rectAt(i), end = rectAt(i + 1);
        if (start.top() != end.top() || end.left() <= start.left() || start.top() < 0 ||
            start.bottom() >= picture.height())
            continue; // the end of a line
        marks.seen << i;
        // The box's plain colour is sampled at x = 1 on the character's own row, in the margin
        // left of the text.
        const QColor plain = picture.pixelColor(1, start.center().y()); // the left margin
        QHash<QRgb, int> counts;
        for (int y = start.top(); y <= start.bottom(); ++y)
            for (int x = start.left(); x < end.left(); ++x)
                ++counts[picture.pixel(x, y)];
        // The most frequent colour in the character's cell. Text pixels are few, so this is taken
        // as its background.
        const QRgb back =
            std::max_element(counts.keyValueBegin(), counts.keyValueEnd(), [](auto a, auto b) {
                return a.second < b.second;
            })->first;
        // A background within 8 of the margin colour counts as unmarked, which allows for small
        // rendering differences.
        if (distance(QColor(back), plain) < 8)
            continue;
        // Starts at the background, so a cell of one colour gets ink equal to its background.
        QColor ink(back);
        for (auto it = counts.keyBegin(); it != counts.keyEnd(); ++it)
            if (distance(QColor(*it), QColor(back)) > distance(ink, QColor(back)))
                ink = QColor(*it);
        marks.marked << i;
        cells.insert(i, {QColor(back), ink});
        // Each distinct mark background is kept once.
        if (!backs.contains(QColor(back)))
            backs << QColor(back);
    }
    if (backs.isEmpty())
        return marks;
    // Sorting by distance from the plain background puts the weaker mark first and the strongest
    // last.
    const QColor plain = picture.pixelColor(1, 1);
    std::sort(backs.begin(), backs.end(),
              [&plain](QColor a, QColor b) { return distance(a, plain) < distance(b, plain); });
    marks.backgrounds = backs;
    for (auto it = cells.cbegin(); it != cells.cend(); ++it) {
        // With a single background there is no stronger mark to tell apart, so strong stays empty.
        if (backs.size() > 1 && it->first == backs.last())
            marks.strong << it.key();
        // Spaces are left out of the contrast check. Their cells hold no ink, so ink would equal
        // the background and the ratio would be 1.
        if (!document->characterAt(it.key()).isSpace())
            marks.weakestContrast =
                std::min(marks.weakestContrast, contrast(it->first, it->second));
    }
    return marks;
}

// Positions from..to-1, skipping those the picture cannot tell (ends of lines).
QList<int> span(int from, int to, const QList<int>& told) {
    // Lets expected positions be compared with marks: a position the picture could not tell, such
    // as a line end, drops out of both.
    QList<int> positions;
    for (int i = from; i < to; ++i)
        if (told.contains(i))
            positions << i;
    return positions;
}

// A dark theme with its own disabled colours, so the marks must also be told apart from grey
// disabled text there.
QPalette darkPalette() {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(45, 45, 45));
    dark.setColor(QPalette::WindowText, QColor(220, 220, 220));
    dark.setColor(QPalette::Base, QColor(30, 30, 30));
    dark.setColor(QPalette::Text, QColor(220, 220, 220));
    dark.setColor(QPalette::Button, QColor(53, 53, 53));
    dark.setColor(QPalette::ButtonText, QColor(220, 220, 220));
    dark.setColor(QPalette::Highlight, QColor(42, 130, 218));
    dark.setColor(QPalette::HighlightedText, QColor(0, 0, 0));
    for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        dark.setColor(QPalette::Disabled, role, QColor(110, 110, 110));
    dark.setColor(QPalette::Disabled, QPalette::Base, QColor(45, 45, 45));
    dark.setColor(QPalette::Disabled, QPalette::Highlight, QColor(80, 80, 80));
    return dark;
}

} // namespace

// Each test gets a freshly shown window in init and loses it in cleanup. Sound is checked by
// recording sinks A and B of the test server, which some tests also stop, restart or change
// through pactl.
class TestPreview : public QObject {
    Q_OBJECT

  private:
    // The window under test. It is reset in cleanup and by the tests that need a new window or
    // none.
    std::unique_ptr<frmTTS> m_form;
    // Collects the message boxes the window shows. Each test takes the ones it expects, and any
    // left over fails cleanup.
    std::unique_ptr<MessageCatcher> m_messages;
    // Holds the converted files, the opener script and its log, and is removed along with the test
    // object.
    QTemporaryDir m_dir;
    QString m_openedLog;

    // A press followed by a release on cmdRead. The preview toggles on the press itself, as
    // pressStartsAndStops shows.
    void press(Qt::MouseButton button = Qt::LeftButton) {
        QTest::mousePress(m_form->cmdRead, button);
        QTest::mouseRelease(m_form->cmdRead, button);
    }

    // Set only in the process that silentSoundServer starts, where init must leave creating the
    // window to the test.
    static bool isSilentServerChild() {
        return qEnvironmentVariableIsSet("LIRRATO_SILENT_SERVER_CHILD");
    }

    // Reads the voice's own state, independently of the button caption.
    bool voiceSpeaks() const { return m_form->voice()->RunningState() == SpVoice::SRSEIsSpeaking; }

    // Whether the voice reports an audio output whose description matches test sink which.
    bool deviceListed(char which) const {
        const SpObjectTokens outputs = m_form->voice()->GetAudioOutputs();
        return std::any_of(outputs.begin(), outputs.end(), [which](const SpObjectToken& output) {
            return output.GetDescription(0) == testSinkDescription(which);
        });
    }

    // The list follows the server's devices as soon as the window hears of them.
    void chooseDevice(char which) {
        // Waits for the entry, since a device appears in the list only after the window has heard
        // of it.
        QTRY_VERIFY(m_form->AudioOutputCB->findText(testSinkDescription(which)) >= 0);
        m_form->AudioOutputCB->setListIndex(
            m_form->AudioOutputCB->findText(testSinkDescription(which)));
    }

    // What is out of place for a window that previews (or not); empty when nothing is.
    QString stateFaults(bool previewing) const {
        QStringList faults;
        const QString caption = previewing ? Speaking : Idle;
        if (m_form->cmdRead->text() != caption)
            faults << QStringLiteral("caption \"%1\"").arg(m_form->cmdRead->text());
        // Text controls work only while idle, so each one enabled during a preview, or disabled
        // while idle, is a fault.
        const QList<QWidget*> text = {m_form->fraText, m_form->txtIn,     m_form->txtOut,
                                      m_form->txtWord, m_form->cmdSelect, m_form->cmdConvert};
        for (QWidget* control : text)
            if (control->isEnabled() == previewing)
                faults << control->objectName() + (previewing ? " enabled" : " disabled");
        // The settings and the button itself stay enabled in either state.
        const QList<QWidget*> settings = {m_form->Frame2,   m_form->VoiceCB, m_form->FormatCB,
                                          m_form->RateSldr, m_form->CmdHelp, m_form->cmdRead};
        for (QWidget* control : settings)
            if (!control->isEnabled())
                faults << control->objectName() + " disabled";
        return faults.join(QStringLiteral(", "));
    }

    // The lines the opener script appended, one per call. It is empty if nothing has been opened
    // yet.
    QString openedPages() const {
        QFile log(m_openedLog);
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }

    // Keeps its text in m_failure.
    // Converts Sentence through the window; the only message is the one of success.
    void convertSentence(const QString& name) {
        // The source file holds Sentence, txtWord shows it too, and the output goes beside it as
        // an mp3.
        const QString source = m_dir.filePath(name + QStringLiteral(".txt"));
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(Sentence.toUtf8());
        file.close();
        m_form->txtIn->setText(source);
        m_form->txtOut->setText(m_dir.filePath(name + QStringLiteral(".mp3")));
        m_form->txtWord->setPlainText(Sentence);
        // The spy exists before the click, so even a fast finish is counted.
        QSignalSpy finished(m_form.get(), &frmTTS::conversionFinished);
        QTest::mouseClick(m_form->cmdConvert, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
        // The signal's first argument is true on success.
        QCOMPARE(finished.first().first().toBool(), true);
        // Exactly one message must come, and it must be an information box.
        QTRY_COMPARE(m_messages->messages.size(), 1);
        const MessageCatcher::Message message = m_messages->messages.takeFirst();
        QVERIFY2(message.icon == QMessageBox::Information, qPrintable(message.text));
        QVERIFY2(stateFaults(false).isEmpty(), qPrintable(stateFaults(false)));
    }

    void takeOneFailureMessage() {
        // Cleared before waiting, so a test that fails here finds m_failure empty rather than
        // holding an older text.
        m_failure.clear();
        QTRY_COMPARE(m_messages->messages.size(), 1);
        const MessageCatcher::Message message = m_messages->messages.takeFirst();
        // A failure is exactly one critical box with this title and some text.
        QCOMPARE(message.title, QStringLiteral("提示"));
        QCOMPARE(message.icon, QMessageBox::Critical);
        QVERIFY(!message.text.isEmpty());
        m_failure = message.text;
    }
    // The text of the last message taken by takeOneFailureMessage. Tests check that it names the
    // missing device.
    QString m_failure;

  private slots:
    void initTestCase() {
        // The test is skipped, not failed, where the test sound server is absent.
        if (!testSinksAvailable())
            QSKIP("needs the private sound server of scripts/test-env.sh");
        QVERIFY(m_dir.isValid());
        // Pages the window opens are recorded here instead of leaving the machine.
        m_openedLog = m_dir.filePath(QStringLiteral("opened.log"));
        // A shell script named xdg-open that appends its arguments, one line per call, to
        // opened.log.
        QFile opener(m_dir.filePath(QStringLiteral("xdg-open")));
        QVERIFY(opener.open(QIODevice::WriteOnly));
        opener.write(
            QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '%1'\n").arg(m_openedLog).toUtf8());
        opener.close();
        QVERIFY(opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // The script's directory goes first in PATH, so a lookup of xdg-open finds it before any
        // other.
        qputenv("PATH", QFile::encodeName(m_dir.path()) + ':' + qgetenv("PATH"));
    }

    void init() {
        m_messages = std::make_unique<MessageCatcher>();
        // The silent-server child creates the window inside its own test so it can time it.
        if (isSilentServerChild())
            return; // times the window's coming itself
        m_form = std::make_unique<frmTTS>();
        // Voice settings are set up before the window is shown and exposed, since every test
        // expects a ready window.
        m_form->InitVoiceSettings();
        m_form->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    }

    void cleanup() {
        // The window goes first, so messages it shows while closing are caught as well. Any
        // message that no test took fails the test.
        m_form.reset();
        const QStringList unexpected = m_messages->texts();
        m_messages.reset();
        QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join(u'\n')));
    }

    void applyBit_data() {
        QTest::addColumn<qint32>("on");
        QTest::addColumn<qint32>("flags");
        QTest::addColumn<qint32>("mask");
        QTest::addColumn<qint32>("expected");
        // A non-zero on sets the mask bits in flags, and zero clears them. For example, 11 with
        // mask 2 cleared gives 9, 31 with mask 10 cleared gives 21, and 8 with 16 set by -1 gives
        // 24.
        QTest::newRow("set") << 1 << 0 << 1 << 1;
        QTest::newRow("set what is set") << 1 << 11 << 8 << 11;
        QTest::newRow("any non-zero sets") << -1 << 8 << 16 << 24;
        QTest::newRow("clear") << 0 << 11 << 2 << 9;
        QTest::newRow("clear what is clear") << 0 << 11 << 16 << 11;
        QTest::newRow("clear several") << 0 << 31 << 10 << 21;
        // Clearing bit 31 of all ones leaves 0x7fffffff, so the sign bit is handled like any other
        // bit.
        QTest::newRow("top bit") << 0 << -1 << qint32(0x80000000) << 0x7fffffff;
    }
    void applyBit() {
        QFETCH(qint32, on);
        QFETCH(qint32, flags);
        QFETCH(qint32, mask);
        QFETCH(qint32, expected);
        QCOMPARE(frmTTS::ApplyBit(on, flags, mask), expected);
    }

    void startsIdle() {
        // A new window starts with option value 11, and in the idle state.
        QCOMPARE(m_form->speakOptions(), 11);
        QVERIFY2(stateFaults(false).isEmpty(), qPrintable(stateFaults(false)));
    }

    void pressStartsAndStops_data() {
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::newRow("left") << Qt::LeftButton;
        QTest::newRow("right") << Qt::RightButton;
        QTest::newRow("middle") << Qt::MiddleButton;
    }
    // Any mouse button toggles the preview, and the state changes on the press, before the
    // release.
    void pressStartsAndStops() {
        QFETCH(Qt::MouseButton, button);
        MonitorRecorder onA(testSinkName('A'));
        QVERIFY(onA.start());
        m_form->txtWord->setPlainText(LongText);

        QTest::mousePress(m_form->cmdRead, button);
        QVERIFY2(stateFaults(true).isEmpty(), qPrintable(stateFaults(true)));
        QTest::mouseRelease(m_form->cmdRead, button);
        QVERIFY2(stateFaults(true).isEmpty(), qPrintable(stateFaults(true)));
        QTRY_VERIFY(onA.recentRms(300) > Loud);

        QTest::mousePress(m_form->cmdRead, button);
        // Stopping is immediate: the voice no longer speaks once the button goes down.
        QVERIFY2(stateFaults(false).isEmpty(), qPrintable(stateFaults(false)));
        QVERIFY(!voiceSpeaks());
        QTest::mouseRelease(m_form->cmdRead, button);
        QCOMPARE(m_form->cmdRead->text(), Idle);
        // A stretch of SilenceMs under Quiet shows that the audio stopped, not only the state.
        QTRY_VERIFY2(onA.recentRms(SilenceMs) < Quiet, "still speaking after the stop");
    }

    void endOfSpeechReturnsToIdle() {
        MonitorRecorder onA(testSinkName('A'));
        QVERIFY(onA.start());
        m_form->txtWord->setPlainText(Sentence);
        press();
        QCOMPARE(m_form->cmdRead->text(), Speaking);
        // A short sentence ends on its own within 15 s, and the caption and controls return to
        // idle.
        QTRY_COMPARE_WITH_TIMEOUT(m_form->cmdRead->text(), Idle, 15000);
        QVERIFY2(stateFaults(false).isEmpty(), qPrintable(stateFaults(false)));
        QVERIFY(rmsOfS16(onA.stop()) > Loud);
    }

    void chosenRateIsUsed() {
        MonitorRecorder onA(testSinkName('A'));
        QVERIFY(onA.start());
        m_form->txtWord->setPlainText(Sentence);
        press();
        QTRY_COMPARE_WITH_TIMEOUT(m_form->cmdRead->text(), Idle, 15000);
        // The time from first to last sound at the default rate.
        const double normal = soundingSeconds(onA.stop());

        MonitorRecorder again(testSinkName('A'));
        QVERIFY(again.start());
        m_form->RateSldr->setValue(10); // as a user drags it
        press();
        QTRY_COMPARE_WITH_TIMEOUT(m_form->cmdRead->text(), Idle, 15000);
        const double fast = soundingSeconds(again.stop());
        // At slider value 10, the same sentence must take less than half as long. fast > 0 guards
        // the division.
        QVERIFY2(fast > 0 && normal / fast > 2,
                 qPrintable(QStringLiteral("%1 s against %2 s").arg(fast).arg(normal)));
    }

    void tabSkipsWhatIsDisabled_data() {
        QTest::addColumn<bool>("previewing");
        QTest::newRow("idle") << false;
        QTest::newRow("previewing") << true;
    }
    void tabSkipsWhatIsDisabled() {
        QFETCH(bool, previewing);
        m_form->txtWord->setPlainText(LongText);
        if (previewing)
            press();
        // Twelve Tab presses from cmdRead walk the focus chain, and every widget they reach must
        // be enabled.
        m_form->cmdRead->setFocus(Qt::OtherFocusReason);
        QSet<QWidget*> reached;
        for (int i = 0; i < 12; ++i) {
            QWidget* focus = m_form->focusWidget();
            QVERIFY(focus);
            QVERIFY2(focus->isEnabled(), qPrintable(focus->objectName()));
            reached << focus;
            QTest::keyClick(focus, Qt::Key_Tab);
        }
        QVERIFY(reached.contains(m_form->AudioOutputCB));
        QVERIFY(reached.contains(m_form->CmdHelp));
        // txtWord and cmdConvert are reachable only while idle, since a preview disables them.
        QCOMPARE(reached.contains(m_form->txtWord), !previewing);
        QCOMPARE(reached.contains(m_form->cmdConvert), !previewing);
        // The second press stops the preview before cleanup.
        if (previewing)
            press();
    }

    void keyboardDoesNotPreview_data() {
        QTest::addColumn<Qt::Key>("key");
        QTest::newRow("space") << Qt::Key_Space;
        QTest::newRow("return") << Qt::Key_Return;
        QTest::newRow("enter") << Qt::Key_Enter;
    }
    void keyboardDoesNotPreview() {
        QFETCH(Qt::Key, key);
        m_form->txtWord->setPlainText(Sentence);
        m_form->cmdRead->setFocus(Qt::OtherFocusReason);
        // Keys on the focused button must not start a preview.
        QTest::keyClick(m_form->cmdRead, key);
        QVERIFY(!voiceSpeaks());
        QVERIFY2(stateFaults(false).isEmpty(), qPrintable(stateFaults(false)));
    }

    void otherCaptionStops() {
        MonitorRecorder onA(testSinkName('A'));
        QVERIFY(onA.start());
        m_form->txtWord->setPlainText(LongText);
        press();
        QTRY_VERIFY(onA.recentRms(300) > Loud);
        // A press while the caption is neither Idle nor Speaking still stops the voice and leaves
        // the window idle.
        m_form->cmdRead->setText(QStringLiteral("xyz"));
        press();
        QVERIFY(!voiceSpeaks());
        QVERIFY2(stateFaults(false).isEmpty(), qPrintable(stateFaults(false)));
        QTRY_VERIFY2(onA.recentRms(SilenceMs) < Quiet, "still speaking after the stop");

        // The press after that starts a preview again.
        press();
        QVERIFY2(stateFaults(true).isEmpty(), qPrintable(stateFaults(true)));
        QTRY_VERIFY(onA.recentRms(300) > Loud);
        press();
    }

    void silenceTagMakesAGap() {
        MonitorRecorder onA(testSinkName('A'));
        QVERIFY(onA.start());
        // The tag asks for 1500 ms of silence between the two sentences.
        m_form->txtWord->setPlainText(
            QStringLiteral("Hello there. <silence msec=\"1500\"/> Good morning."));
        press();
        QTRY_COMPARE_WITH_TIMEOUT(m_form->cmdRead->text(), Idle, 15000);
        QTest::qWait(200); // the last of it still on its way from the server
        const double gap = longestGapSeconds(onA.stop());
        // espeak-ng's own pauses between sentences stay well under a second.
        QVERIFY2(gap >= 1.2 && gap < 3, qPrintable(QString::number(gap)));
    }

    void voiceTagMovesTheVoiceChoice() {
        // Finds kal16 by the end of its token id, then finds its entry in VoiceCB by description.
        const SpObjectTokens voices = m_form->voice()->GetVoices();
        int kal16 = -1;
        for (int i = 0; i < voices.Count(); ++i)
            if (voices.Item(i).Id().endsWith(QLatin1String(":kal16")))
                kal16 = m_form->VoiceCB->findText(voices.Item(i).GetDescription(0));
        QVERIFY(kal16 >= 0);
        const int chosen = m_form->VoiceCB->listIndex();
        // The current choice must differ, or a move to kal16 could not be observed.
        QVERIFY(chosen != kal16);
        QSignalSpy picks(m_form->VoiceCB, &QComboBox::currentIndexChanged);

        m_form->txtWord->setPlainText(
            QStringLiteral("Hi <voice required=\"Name=kal16\">there</voice> friend"));
        press();
        // While the marked-up part is spoken, VoiceCB moves to kal16.
        QTRY_VERIFY(!picks.isEmpty());
        QCOMPARE(picks.first().first().toInt(), kal16);
        QTRY_COMPARE_WITH_TIMEOUT(m_form->cmdRead->text(), Idle, 15000);
        // After the preview ends, the user's own choice comes back.
        QCOMPARE(m_form->VoiceCB->listIndex(), chosen);
    }

    void failingSpeakLeavesIdle_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("not a number") << "Hello <silence msec=\"x\"/>";
        QTest::newRow("unterminated tag") << "Hello <silence msec=\"500\" world";
    }
    // Markup the voice cannot speak gives one critical message and leaves the window idle. An
    // ordinary preview afterwards must still start.
    void failingSpeakLeavesIdle() {
        QFETCH(QString, text);
        m_form->txtWord->setPlainText(text);
        press();
        takeOneFailureMessage();
        // A QVERIFY inside a helper returns only from the helper, so its failure is checked here
        // to end the test.
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!voiceSpeaks());
        QVERIFY2(stateFaults(false).isEmpty(), qPrintable(stateFaults(false)));

        m_form->txtWord->setPlainText(LongText);
        press();
        QVERIFY2(stateFaults(true).isEmpty(), qPrintable(stateFaults(true)));
        press();
    }

    // Stops and restarts quickly, so the first stream's end can arrive after the new preview has
    // begun.
    void endOfPurgedStreamKeepsNewPreview() {
        MonitorRecorder onA(testSinkName('A'));
        QVERIFY(onA.start());
        m_form->txtWord->setPlainText(LongText);
        QSignalSpy ends(m_form->voice(), &SpVoice::EndStream);
        press();
        QTRY_VERIFY(onA.recentRms(300) > Loud);
        press();
        press();
        QTRY_VERIFY(ends.count() >= 1);
        // However the race went, an end of the purged stream may also come only now.
        emit m_form->voice()->EndStream(ends.first().first().toInt(), QVariant(qint64(0)));
        QVERIFY(voiceSpeaks());
        QVERIFY2(stateFaults(true).isEmpty(), qPrintable(stateFaults(true)));
        QTRY_VERIFY(onA.recentRms(300) > Loud);
        press();
    }

    void conversionEndsIdleAndPreviewKeepsItsDevice() {
        chooseDevice('B');
        // A conversion runs first with B chosen, and the preview after it must still use B.
        convertSentence(QStringLiteral("converted"));
        if (QTest::currentTestFailed())
            return;

        MonitorRecorder onA(testSinkName('A')), onB(testSinkName('B'));
        QVERIFY(onA.start() && onB.start());
        press();
        QTRY_COMPARE_WITH_TIMEOUT(m_form->cmdRead->text(), Idle, 15000);
        QVERIFY2(rmsOfS16(onB.stop()) > Loud, "not heard on the chosen device");
        QVERIFY2(rmsOfS16(onA.stop()) < Quiet, "heard on the other device");
    }

    void previewUsesDeviceAndFormat_data() {
        QTest::addColumn<char>("device");
        QTest::addColumn<QString>("format");
        QTest::addColumn<bool>("formatFirst");
        QTest::addColumn<QString>("sampleFormat"); // as the sound server reports the stream
        QTest::newRow("A default") << 'A' << "SAFT22kHz16BitMono" << false << "s16le 1ch 22050Hz";
        QTest::newRow("B 8 kHz 8 bit") << 'B' << "SAFT8kHz8BitMono" << false << "u8 1ch 8000Hz";
        QTest::newRow("B 8 kHz 16 bit, format first")
            << 'B' << "SAFT8kHz16BitMono" << true << "s16le 1ch 8000Hz";
        QTest::newRow("A 44 kHz stereo")
            << 'A' << "SAFT44kHz16BitStereo" << false << "s16le 2ch 44100Hz";
    }
    void previewUsesDeviceAndFormat() {
        QFETCH(char, device);
        QFETCH(QString, format);
        QFETCH(bool, formatFirst);
        QFETCH(QString, sampleFormat);
        // The format is chosen before or after the device, to show that neither choice resets the
        // other.
        if (formatFirst)
            m_form->FormatCB->selectText(format);
        chooseDevice(device);
        if (!formatFirst)
            m_form->FormatCB->selectText(format);
        const char other = device == 'A' ? 'B' : 'A';
        MonitorRecorder chosen(testSinkName(device)), elsewhere(testSinkName(other));
        QVERIFY(chosen.start() && elsewhere.start());

        m_form->txtWord->setPlainText(LongText);
        press();
        QTRY_VERIFY(chosen.recentRms(300) > Loud);
        // The streams are read while the preview plays, before the stop removes its stream.
        const QMultiMap<QString, QString> streams = playingStreams();
        press();
        // Exactly one stream must be on the chosen sink, with the sample format the server reports
        // for the chosen format, and none on the other sink.
        QCOMPARE(streams.values(testSinkName(device)), QStringList{sampleFormat});
        QVERIFY(!streams.contains(testSinkName(other)));
        QVERIFY2(rmsOfS16(elsewhere.stop()) < Quiet, "heard on the other device");
    }

    void deviceDisappearing_data() {
        QTest::addColumn<bool>("whileSpeaking");
        QTest::newRow("while speaking") << true;
        QTest::newRow("before the press") << false;
    }
    void deviceDisappearing() {
        QFETCH(bool, whileSpeaking);
        const QString sinkB = testSinkName('B');
        // The module that loads B, needed both to unload it and to see it return.
        const QString module = nullSinkModule(sinkB);
        QVERIFY(!module.isEmpty());
        chooseDevice('B');
        m_form->txtWord->setPlainText(LongText);
        {
            MonitorRecorder onA(testSinkName('A')), onB(sinkB);
            QVERIFY(onA.start() && onB.start());
            if (whileSpeaking) {
                press();
                QTRY_VERIFY(onB.recentRms(300) > Loud);
                // While speaking, waits until the text shows marks, so their removal below means
                // something.
                QTRY_VERIFY(!marksShown(m_form->txtWord).marked.isEmpty());
            }
            // Loads B again when the block is left, including on an early return, with the same
            // name and description.
            const auto loadAgain = qScopeGuard([&] {
                pactl(QStringLiteral("load-module module-null-sink sink_name=%1 "
                                     "sink_properties=device.description=%2")
                          .arg(sinkB, testSinkDescription('B')));
            });
            pactl(QStringLiteral("unload-module ") + module);
            // Before the press, waits until the voice no longer lists B, so the press meets a
            // missing device.
            if (!whileSpeaking) {
                QTRY_VERIFY(!deviceListed('B'));
                press();
            }
            takeOneFailureMessage();
            if (QTest::currentTestFailed())
                return;
            // The failure message must name the missing device.
            QVERIFY2(m_failure.contains(testSinkDescription('B')), qPrintable(m_failure));
            QVERIFY(!voiceSpeaks());
            QVERIFY2(stateFaults(false).isEmpty(), qPrintable(stateFaults(false)));
            QVERIFY(marksShown(m_form->txtWord).marked.isEmpty());
            // Nor may the sound server carry the speech over to another device.
            QTRY_VERIFY2(onA.recentRms(SilenceMs) < Quiet, "the speech went on elsewhere");
            // Beyond the final silence, no single frame of the recording may have been loud.
            QVERIFY2(loudestFrameRms(onA.stop()) < Loud, "speech was heard on another device");
        }

        // Once the device is back, the window previews on it again.
        QTRY_VERIFY(!nullSinkModule(sinkB).isEmpty());
        QTRY_VERIFY(deviceListed('B'));
        chooseDevice('B');
        MonitorRecorder onB(sinkB);
        QVERIFY(onB.start());
        press();
        QVERIFY2(stateFaults(true).isEmpty(), qPrintable(stateFaults(true)));
        QTRY_VERIFY(onB.recentRms(300) > Loud);
        press();
    }

    void soundServerComesBack_data() {
        QTest::addColumn<bool>("whileSpeaking");
        QTest::newRow("while speaking") << true;
        QTest::newRow("while idle") << false;
    }
    void soundServerComesBack() {
        QFETCH(bool, whileSpeaking);
        chooseDevice('B');
        m_form->txtWord->setPlainText(LongText);
        // True while the server is down, so the guard restarts it if the test ends early. The
        // assignment inside QVERIFY sets it.
        bool stopped = false;
        const auto startAgain = qScopeGuard([&stopped] {
            if (stopped)
                startSoundServer();
        });
        if (whileSpeaking) {
            MonitorRecorder onB(testSinkName('B'));
            QVERIFY(onB.start());
            press();
            QTRY_VERIFY(onB.recentRms(300) > Loud);
        }
        QVERIFY(stopped = stopSoundServer());
        if (whileSpeaking) {
            takeOneFailureMessage();
            QVERIFY2(m_failure.contains(testSinkDescription('B')), qPrintable(m_failure));
            QVERIFY(!voiceSpeaks());
        }
        // Without a server, the output list is disabled and shows the text for having no output.
        QTRY_VERIFY(!m_form->AudioOutputCB->isEnabled());
        QCOMPARE(m_form->AudioOutputCB->currentText(),
                 QStringLiteral("No audio ouput object available"));
        // While idle, the failure comes only with a press, and it names the chosen device B.
        if (!whileSpeaking) {
            press();
            takeOneFailureMessage();
            QVERIFY2(m_failure.contains(testSinkDescription('B')), qPrintable(m_failure));
        }
        QVERIFY2(stateFaults(false).isEmpty(), qPrintable(stateFaults(false)));

        QVERIFY(startSoundServer());
        // Cleared once the server is back, so the guard then does nothing.
        stopped = false;
        // The device chosen before shows again, and the next press is heard on it.
        QTRY_COMPARE(m_form->AudioOutputCB->currentText(), testSinkDescription('B'));
        QVERIFY(m_form->AudioOutputCB->isEnabled());
        MonitorRecorder onA(testSinkName('A')), onB(testSinkName('B'));
        QVERIFY(onA.start() && onB.start());
        press();
        QVERIFY2(stateFaults(true).isEmpty(), qPrintable(stateFaults(true)));
        QTRY_VERIFY(onB.recentRms(300) > Loud);
        press();
        // No frame on A may be loud, which shows the preview used only B.
        QVERIFY2(loudestFrameRms(onA.stop()) < Loud, "heard on the other device");
    }

    // A window opened while no sound server answers takes the first device that comes.
    void firstDeviceComesAfterStart() {
        // The window from init is removed, so a new one opens while the server is down.
        m_form.reset();
        bool stopped = false;
        const auto startAgain = qScopeGuard([&stopped] {
            if (stopped)
                startSoundServer();
        });
        QVERIFY(stopped = stopSoundServer());
        m_form = std::make_unique<frmTTS>();
        m_form->InitVoiceSettings();
        m_form->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
        // Opening with no device gives one failure message.
        takeOneFailureMessage();
        QVERIFY(!m_form->AudioOutputCB->isEnabled());

        QVERIFY(startSoundServer());
        stopped = false;
        QTRY_VERIFY(m_form->AudioOutputCB->isEnabled());
        // With no earlier choice, the first device that comes, A, is taken.
        QCOMPARE(m_form->AudioOutputCB->currentText(), testSinkDescription('A'));
        MonitorRecorder onA(testSinkName('A'));
        QVERIFY(onA.start());
        m_form->txtWord->setPlainText(LongText);
        press();
        QTRY_VERIFY(onA.recentRms(300) > Loud);
        press();
    }

    // A device that comes while the window is open can be chosen; while the chosen one is
    // away nothing shows as chosen, and it is chosen again when it comes back.
    void outputListFollowsTheDevices() {
        // A third sink made by this test. The guard unloads it whenever module still holds an
        // index.
        const QString sinkC = QStringLiteral("lirrato_c");
        const QString descriptionC = QStringLiteral("Lirrato-Test-C");
        const QString load = QStringLiteral("load-module module-null-sink sink_name=%1 "
                                            "sink_properties=device.description=%2")
                                 .arg(sinkC, descriptionC);
        chooseDevice('B');
        // pactl prints the new module's index, which is trimmed for later use with unload-module.
        QString module = pactl(load).trimmed();
        const auto unload = qScopeGuard([&module] {
            if (!module.isEmpty())
                pactl(QStringLiteral("unload-module ") + module);
        });
        QVERIFY(!module.isEmpty());
        QTRY_VERIFY(m_form->AudioOutputCB->findText(descriptionC) >= 0);
        // An added device does not change the current choice, B.
        QCOMPARE(m_form->AudioOutputCB->currentText(), testSinkDescription('B'));
        QStringList entries;
        for (int i = 0; i < m_form->AudioOutputCB->entryCount(); ++i)
            entries << m_form->AudioOutputCB->itemText(i);
        QStringList devices;
        for (const SpObjectToken& output : m_form->voice()->GetAudioOutputs())
            devices << output.GetDescription(0);
        // The list holds the voice's outputs, with the same descriptions in the same order.
        QCOMPARE(entries, devices);

        m_form->AudioOutputCB->setListIndex(m_form->AudioOutputCB->findText(descriptionC));
        m_form->txtWord->setPlainText(LongText);
        {
            MonitorRecorder onC(sinkC);
            QVERIFY(onC.start());
            press();
            QTRY_VERIFY(onC.recentRms(300) > Loud);
            press();
        }

        // module is cleared so the guard does not unload it a second time.
        pactl(QStringLiteral("unload-module ") + module);
        module.clear();
        QTRY_VERIFY(m_form->AudioOutputCB->findText(descriptionC) < 0);
        // While C is away, nothing shows as chosen.
        QCOMPARE(m_form->AudioOutputCB->listIndex(), -1);
        press();
        takeOneFailureMessage();
        QVERIFY2(stateFaults(false).isEmpty(), qPrintable(stateFaults(false)));
        // A conversion meanwhile gives the voice back the device that is away, not another.
        convertSentence(QStringLiteral("while away"));
        {
            MonitorRecorder onA(testSinkName('A'));
            QVERIFY(onA.start());
            // A press after the conversion still fails, and nothing is heard on A.
            press();
            takeOneFailureMessage();
            QVERIFY2(rmsOfS16(onA.stop()) < Quiet, "heard on another device");
        }

        // Loading C again reselects it, and previews are heard on it once more.
        module = pactl(load).trimmed();
        QTRY_COMPARE(m_form->AudioOutputCB->currentText(), descriptionC);
        MonitorRecorder onC(sinkC);
        QVERIFY(onC.start());
        press();
        QTRY_VERIFY(onC.recentRms(300) > Loud);
        press();
    }

    // A sound server that takes the connection and never answers holds nothing up: the
    // window comes without devices, a preview tells the fault, a conversion needs no server,
    // and the window closes. This program runs again against such a server.
    void silentSoundServer() {
        // In the child, the window must open within 2 s, and a preview must fail within 5 s with
        // the no-answer message. A conversion must still write a WAV larger than its 44-byte
        // header and a non-empty mp3.
        if (isSilentServerChild()) {
            QElapsedTimer clock;
            clock.start();
            m_form = std::make_unique<frmTTS>();
            m_form->InitVoiceSettings();
            m_form->show();
            QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
            QVERIFY2(clock.elapsed() < 2000, qPrintable(u"%1 ms"_s.arg(clock.elapsed())));
            takeOneFailureMessage(); // no device
            QVERIFY(!m_form->AudioOutputCB->isEnabled());

            m_form->txtWord->setPlainText(Sentence);
            clock.restart();
            press();
            takeOneFailureMessage();
            QVERIFY2(clock.elapsed() < 5000, qPrintable(u"%1 ms"_s.arg(clock.elapsed())));
            QVERIFY2(m_failure.contains(u"声音服务器没有响应"_s), qPrintable(m_failure));
            QVERIFY2(stateFaults(false).isEmpty(), qPrintable(stateFaults(false)));

            convertSentence(u"silent"_s);
            QVERIFY(QFileInfo(m_dir.filePath(u"silent.wav"_s)).size() > 44);
            QVERIFY(QFileInfo(m_dir.filePath(u"silent.mp3"_s)).size() > 0);
            // close must succeed, and the window is then removed so cleanup finds none.
            QVERIFY(m_form->close());
            m_form.reset();
            return;
        }
        // The server listens at a path in the temporary directory and never answers.
        const SilentServer server(m_dir.filePath(u"silent-server"_s));
        QVERIFY(server.isListening());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"LIRRATO_SILENT_SERVER_CHILD"_s, u"1"_s);
        // PULSE_SERVER points the child's sound connections at that server, and the child runs
        // only this test function.
        env.insert(u"PULSE_SERVER"_s, server.address());
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {u"silentSoundServer"_s});
        // Waits up to 120 s. A pass needs a normal exit, exit code 0 and the QtTest PASS line for
        // this function; otherwise the child's output is shown.
        QVERIFY(child.waitForFinished(120000));
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 &&
                     output.contains("PASS   : TestPreview::silentSoundServer()"),
                 output.constData());
    }

    void closingStopsTheVoice() {
        MonitorRecorder onA(testSinkName('A'));
        QVERIFY(onA.start());
        m_form->txtWord->setPlainText(LongText);
        press();
        QTRY_VERIFY(onA.recentRms(300) > Loud);
        QVERIFY(m_form->close());
        // Closing releases the voice, so voice() then returns null.
        QVERIFY(!m_form->voice());
        QTRY_VERIFY2(onA.recentRms(SilenceMs) < Quiet, "still speaking after the window closed");
        // Closing opens a page, which the opener script records in the log.
        QTRY_VERIFY(openedPages().contains(QLatin1String("/notify/vovuvevo2.htm")));
    }

    // The marks lie over the text, out of the way of the user's text, and whatever the theme
    // they read as marks, not as greyed-out text. Positions are fed here to reach far ends of
    // the text at once.
    void marksGoAndTheViewComesBack_data() {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("stopped"); // by the user, or the voice ended
        QTest::newRow("light, stopped") << false << true;
        QTest::newRow("dark, ended") << true << false;
    }
    void marksGoAndTheViewComesBack() {
        QFETCH(bool, dark);
        QFETCH(bool, stopped);
        const QPalette palette = QApplication::palette();
        // The application palette is restored however the test ends.
        const auto restore = qScopeGuard([&palette] { QApplication::setPalette(palette); });
        if (dark)
            QApplication::setPalette(darkPalette());
        QPlainTextEdit* box = m_form->txtWord;
        SpVoice* voice = m_form->voice();
        QStringList lines;
        for (int i = 0; i < 80; ++i)
            lines << QStringLiteral("Line %1 goes by as it is read aloud.").arg(i);
        box->setPlainText(lines.join(u'\n'));
        box->verticalScrollBar()->setValue(30);
        // Lets the scroll take effect before the top position is read.
        QCoreApplication::processEvents();
        const QString text = box->toPlainText();
        const int top = box->cursorForPosition(QPoint(0, 0)).position();
        QSignalSpy progress(voice, &SpVoice::Progress);
        press();
        QTRY_VERIFY(!progress.isEmpty());
        // The preview's stream number, taken from its first Progress report.
        const int stream = progress.first().first().toInt();

        // Below the view, then above it.
        for (int line : {70, 2}) {
            const int sentence = text.indexOf(lines.at(line));
            const int word = sentence + lines.at(line).indexOf(QLatin1String("goes"));
            // Sends a sentence and a word of this stream by hand, far from the view, so the window
            // must scroll to show them.
            emit voice->Sentence(stream, QVariant(qint64(0)), sentence, lines.at(line).size());
            emit voice->Word(stream, QVariant(qint64(0)), word, 4);
            // Another stream's word: one purged before, or a conversion's.
            emit voice->Word(stream + 1, QVariant(qint64(0)), sentence, 4);
            // marked must be exactly the sentence and strong exactly the word, which shows the
            // other stream's word changed nothing.
            const Marks marks = marksShown(box);
            QVERIFY2(!marks.strong.isEmpty(), "the word is out of sight");
            QCOMPARE(marks.strong, span(word, word + 4, marks.seen));
            QCOMPARE(marks.marked, span(sentence, sentence + lines.at(line).size(), marks.seen));
            // Mark backgrounds must not be grey, or they would look like disabled text.
            for (const QColor& back : marks.backgrounds)
                QVERIFY2(back.hsvSaturationF() > 0.15, qPrintable(back.name() + " is grey"));
            // Ink against mark background must reach a ratio of at least 3 on every non-space
            // character.
            QVERIFY2(marks.weakestContrast >= 3,
                     qPrintable(QString::number(marks.weakestContrast)));
        }

        // The preview is either stopped by a second press, or ended by speaking nothing with a
        // purge.
        if (stopped)
            press();
        else
            voice->Speak(QString(), SpVoice::SVSFPurgeBeforeSpeak);
        QTRY_COMPARE(m_form->cmdRead->text(), Idle);
        QVERIFY(marksShown(box).marked.isEmpty());
        QVERIFY(box->extraSelections().isEmpty());
        QCOMPARE(box->toPlainText(), text);
        // The marks left no undo step, the text is unchanged, and the view has returned to where
        // it was.
        QVERIFY(!box->document()->isUndoAvailable());
        QCOMPARE(box->cursorForPosition(QPoint(0, 0)).position(), top);
    }

    // Word by word as the voice reports it, the strong mark is that word, whatever the
    // text holds; afterwards the text and the view are as they were.
    void marksFollowTheVoice_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("voice");    // part of the voice's description, or any
        QTest::addColumn<QString>("lastWord"); // or empty when stopped after a few words
        QTest::newRow("English") << Sentence + QStringLiteral(" It ran off into the woods.")
                                 << QString() << "woods";
        QTest::newRow("the view was at the end")
            << QStringLiteral("Read from the top of a long text.\n").repeated(60) << QString()
            << QString();
        QTest::newRow("voice changed by markup")
            << QStringLiteral("Hi there you. <voice required=\"Name=kal16\">The fox ran "
                              "away.</voice> Good night my friend.")
            << QString() << "friend";
        QTest::newRow("lines, as a file is loaded")
            << QStringLiteral("\r\nFirst line of the file.\r\nSecond line, \tthen the end.")
            << QString() << "end";
        QTest::newRow("Chinese") << QStringLiteral("今天天气很好。我们去公园散步吧。") << "cmn"
                                 << QStringLiteral("吧");
    }
    void marksFollowTheVoice() {
        QFETCH(QString, text);
        QFETCH(QString, voice);
        QFETCH(QString, lastWord);
        // A row may name a voice by part of its description, such as a language code, and that
        // voice is chosen before the text is set.
        if (!voice.isEmpty()) {
            int index = -1;
            for (int i = 0; i < m_form->VoiceCB->entryCount() && index < 0; ++i)
                if (m_form->VoiceCB->itemText(i).contains(voice))
                    index = i;
            QVERIFY(index >= 0);
            m_form->VoiceCB->setListIndex(index);
        }
        QPlainTextEdit* box = m_form->txtWord;
        box->setPlainText(text);
        // With no last word given, the view starts at the end, so the first words are out of sight
        // and the window must scroll back to them.
        if (lastWord.isEmpty())
            box->verticalScrollBar()->setValue(box->verticalScrollBar()->maximum());
        const QString shown = box->toPlainText();
        const int top = box->cursorForPosition(QPoint(0, 0)).position();
        struct Heard {
            QString word;
            QList<int> expected, marked;
        };
        QList<Heard> heard;
        const QMetaObject::Connection watching =
            connect(m_form->voice(), &SpVoice::Word, this,
                    [&](int, const QVariant&, int position, int length) {
                        // Records only while previewing, sampling the picture at each word the
                        // voice reports.
                        if (m_form->cmdRead->text() != Speaking)
                            return;
                        const Marks marks = marksShown(box);
                        heard.append({shown.mid(position, length),
                                      span(position, position + length, marks.seen), marks.strong});
                    });
        // The connection is dropped on leaving, so no later Word signal reaches these locals.
        const auto unwatch = qScopeGuard([&watching] { disconnect(watching); });

        press();
        if (lastWord.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(heard.size() >= 4, 20000);
            // Stops after at least four words.
            press();
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_form->cmdRead->text(), Idle, 20000);
        QVERIFY(!heard.isEmpty());
        // Every word reported must have been in sight and marked strongly, exactly.
        for (const Heard& word : std::as_const(heard)) {
            QVERIFY2(!word.expected.isEmpty(), qPrintable(word.word + " out of sight"));
            QVERIFY2(word.marked == word.expected, qPrintable(word.word));
        }
        if (!lastWord.isEmpty())
            QCOMPARE(heard.last().word, lastWord);
        QVERIFY(marksShown(box).marked.isEmpty());
        QCOMPARE(box->toPlainText(), shown);
        QCOMPARE(box->cursorForPosition(QPoint(0, 0)).position(), top);
    }

    // Ten copies of a long license text must start speaking without freezing the window.
    void bookLengthTextStartsAtOnce() {
        QFile book(QStringLiteral("/usr/share/common-licenses/GPL-3"));
        QVERIFY(book.open(QIODevice::ReadOnly));
        m_form->txtWord->setPlainText(QString::fromUtf8(book.readAll()).repeated(10));
        MonitorRecorder onA(testSinkName('A'));
        QVERIFY(onA.start());
        // A 20 ms timer counts ticks, which advance only while the event loop runs.
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
        ticker.start(20);
        press();
        // The caption changes at once, before any sound is heard.
        QCOMPARE(m_form->cmdRead->text(), Speaking);
        QTRY_VERIFY(onA.recentRms(300) > Loud);
        const int ticksWhenHeard = ticks;
        // Ticks keep coming after the sound starts, which shows speaking does not block the loop.
        QTRY_VERIFY(ticks > ticksWhenHeard + 5);
        QVERIFY(voiceSpeaks());
        press();
        QVERIFY2(stateFaults(false).isEmpty(), qPrintable(stateFaults(false)));
    }
};

// The widgets need a QApplication, which QTEST_MAIN creates.
QTEST_MAIN(TestPreview)
#include "tst_preview.moc"

/*
 * Drives SpVoice from end to end and checks what it produces: audio rendered into WAV files or
 * played on test sound sinks, its length, loudness and format, how markup and control characters
 * are handled, how failures are reported, and where word and sentence notifications point. Every
 * test runs once for each global row (an eSpeak NG voice and a Flite voice), read through
 * QFETCH_GLOBAL, and some skip the row they do not concern. The helpers render and speakToFile
 * each build a fresh SpVoice, point it at an SpFileStream in the shared temporary directory,
 * speak, wait, close the file and read it back. Tests on real devices skip unless test sinks are
 * available, and one test runs this program again as a child process with PULSE_SERVER pointed at
 * a socket with no server or a silent one.
 */
#include "audioformat.h"
#include "engine.h"
#include "failure.h"
#include "flite/fliteengine.h"
#include "lexicon.h"
#include "spvoice.h"
#include "testsupport.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <espeak-ng/speak_lib.h>

using namespace Qt::StringLiterals;

namespace {
// Short aliases for SpVoice's speak flags, so that the flag combinations in the tests below stay
// readable.
constexpr int Async = SpVoice::SVSFlagsAsync;
constexpr int Purge = SpVoice::SVSFPurgeBeforeSpeak;
constexpr int Markup = SpVoice::SVSFIsXML;
constexpr int NotMarkup = SpVoice::SVSFIsNotXML;
// Asynchronous, purging whatever is queued, and read as markup; this is the default for render and
// the usual way the tests start speech.
constexpr int PreviewFlags = Async | Purge | Markup;

// The reference utterance; it has nine words, which taskNotificationsGoToTheTaskAlone counts on.
const QString Sentence = QStringLiteral("The quick brown fox jumps over the lazy dog.");
// Forty copies of one sentence, long enough that a purge, a cancel or a small size limit lands
// while it is still being spoken.
const QString LongText =
    QStringLiteral("Speech that goes on for a while, so that there is time to stop it half way. ")
        .repeated(40);

// One Word or Sentence notification: the byte offset in the output stream, plus the character
// offset and length in the text that was spoken.
struct TextEvent {
    qint64 streamPosition;
    int position;
    int length;
};

// Takes arguments 1 to 3 of each captured signal and ignores argument 0, so it relies on Word and
// Sentence sharing that argument layout.
QList<TextEvent> textEvents(const QSignalSpy& spy) {
    QList<TextEvent> events;
    for (const QList<QVariant>& args : spy)
        events.append({args.at(1).toLongLong(), args.at(2).toInt(), args.at(3).toInt()});
    return events;
}

// Turns each event into the piece of text it points at, so tests compare readable strings rather
// than offsets; QString::mid clamps out-of-range offsets instead of failing.
QStringList rangesOf(const QString& text, const QList<TextEvent>& events) {
    QStringList ranges;
    for (const TextEvent& event : events)
        ranges << text.mid(event.position, event.length);
    return ranges;
}

// Only Failure counts; any other exception escapes to the test framework.
bool throwsFailure(const std::function<void()>& call) {
    try {
        call();
    } catch (const Failure&) {
        return true;
    }
    return false;
}

// Returns the first token in list order whose Id ends with the needle or whose description equals
// it, or a default token when none matches; the tests check that default with isNull.
SpObjectToken findToken(const SpObjectTokens& tokens, const QString& needle) {
    for (const SpObjectToken& token : tokens)
        if (token.Id().endsWith(needle) || token.GetDescription() == needle)
            return token;
    return {};
}
} // namespace

// Each test slot runs once per row of initTestCase_data. m_dir and m_scratchFiles live as long as
// the test object, so files from earlier tests stay in the same directory.
class TestSpeech : public QObject {
    Q_OBJECT

  private:
    // The token of the current global row's voice, or a null token if no installed voice matches.
    SpObjectToken engineVoice(SpVoice& voice) {
        QFETCH_GLOBAL(QString, voiceId);
        return findToken(voice.GetVoices(), voiceId);
    }

    // Renders text into a WAV file of the given format and returns what the file holds.
    WavInfo render(const QString& text, int code = AudioFormats::DefaultCode, int rate = 0,
                   int flags = PreviewFlags) {
        // A fresh voice each time, so the rate, voice and stream of one render never carry over to
        // the next.
        SpVoice voice;
        voice.setVoice(engineVoice(voice));
        voice.setRate(rate);
        const QString path = m_dir.filePath(QStringLiteral("out.wav"));
        auto file = std::make_shared<SpFileStream>();
        // The format code is set on the file before it is opened and handed to the voice.
        file->Format().setType(code);
        file->Open(path);
        // Keeps the format chosen above when the stream is set, so the file comes out in the
        // requested code rather than in one the voice picks.
        voice.setAllowAudioOutputFormatChangesOnNextSet(false);
        voice.setAudioOutputStream(file);
        voice.Speak(text, flags);
        // -1 waits without limit. The file is closed before it is read, so readWav sees a finished
        // file.
        voice.WaitUntilDone(-1);
        file->Close();
        return readWav(path);
    }

    // What one utterance produced. Stream positions in the events are byte offsets into samples.
    struct Spoken {
        QList<TextEvent> words;
        QList<TextEvent> sentences;
        QByteArray samples; // 16-bit mono
        // Always 22050, to match the format that speakToFile sets.
        int sampleRate = 0;
    };

    // Speaks text into a file and gathers the word and sentence notifications of it, with
    // the voice of the test row or the one given.
    Spoken speakToFile(const QString& text, int flags, const QString& voiceId = {},
                       std::shared_ptr<const mandarin::Lexicon> lexicon = {}) {
        SpVoice voice;
        // An empty voiceId means the voice of the current global row.
        voice.setVoice(voiceId.isEmpty() ? engineVoice(voice)
                                         : findToken(voice.GetVoices(), voiceId));
        voice.setLexicon(lexicon);
        const QString path = m_dir.filePath(QStringLiteral("events.wav"));
        auto file = std::make_shared<SpFileStream>();
        // A fixed 22050 Hz, 16-bit mono format lets the samples be read as qint16 and byte
        // positions be halved into frames.
        file->Format().setType(AudioFormats::codeFor({22050, 16, 1}));
        file->Open(path);
        voice.setAllowAudioOutputFormatChangesOnNextSet(false);
        voice.setAudioOutputStream(file);
        // The spies are set up before Speak, so that no notification can arrive before anyone is
        // listening.
        QSignalSpy words(&voice, &SpVoice::Word);
        QSignalSpy sentences(&voice, &SpVoice::Sentence);
        QSignalSpy ends(&voice, &SpVoice::EndStream);
        voice.Speak(text, flags);
        voice.WaitUntilDone(-1);
        // Returning from WaitUntilDone need not mean every signal has been delivered; spinning the
        // event loop for up to 10 s until EndStream lets the queued Word and Sentence signals
        // reach the spies.
        ends.wait(10000);
        file->Close();
        QFile wav(path);
        Spoken spoken;
        // Skips the header. If the file cannot be opened or the seek fails, samples stays empty,
        // and checks that compare stream positions with its size then fail.
        if (wav.open(QIODevice::ReadOnly) && wav.seek(file->dataOffset()))
            spoken.samples = wav.readAll();
        spoken.sampleRate = 22050;
        spoken.words = textEvents(words);
        spoken.sentences = textEvents(sentences);
        return spoken;
    }

    // One temporary directory for the whole run; every output file, the scratch files and the
    // silent server's socket go into it.
    QTemporaryDir m_dir;

  private slots:
    // Global rows: every test runs once per voice. pauseOfAPiece widens the markup length checks
    // by one engine-specific pause for each extra utterance.
    void initTestCase_data() {
        QTest::addColumn<QString>("voiceId");
        // Each piece of text between tags is its own utterance, with the engine's own
        // lead-in and trailing pause.
        QTest::addColumn<double>("pauseOfAPiece");
        QTest::newRow("espeak") << QStringLiteral("gmw/en-US") << 0.3;
        QTest::newRow("flite") << QStringLiteral("Flite:slt") << 0.9;
    }

    // Every test writes into m_dir, so nothing can run without it.
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // The codes are listed with rate changing slowest, then bit depth, then channel count,
    // starting at 4. For example, code 22 is row 18: 18 / 4 = 4 picks 22050 Hz, remainder 2 picks
    // 16 bits and mono. The other tests use code 22 for exactly that format.
    void formatsMatchTheirCode_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("sampleRate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("channels");
        const int rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
        // Nine rates times two depths times two channel counts gives 36 rows, codes 4 to 39.
        int code = 4;
        for (int rate : rates)
            for (int bits : {8, 16})
                for (int channels : {1, 2}) {
                    QTest::addRow("%d", code) << code << rate << bits << channels;
                    ++code;
                }
    }
    void formatsMatchTheirCode() {
        QFETCH(int, code);
        QFETCH(int, sampleRate);
        QFETCH(int, bits);
        QFETCH(int, channels);
        // Static, so the length in the default format is rendered only once per voice and reused
        // across all 36 rows.
        static QMap<QString, double> nativeSeconds;
        QFETCH_GLOBAL(QString, voiceId);
        if (!nativeSeconds.contains(voiceId))
            nativeSeconds[voiceId] = render(Sentence).seconds();

        const WavInfo wav = render(Sentence, code);
        QVERIFY(wav.valid);
        QCOMPARE(wav.sampleRate, sampleRate);
        QCOMPARE(wav.bitsPerSample, bits);
        QCOMPARE(wav.channels, channels);
        // A format conversion that produced silence would still pass the header checks above; the
        // RMS check catches that.
        QVERIFY2(wav.rms > 0.01, qPrintable(QString::number(wav.rms)));
        // A conversion must neither drop nor stretch audio: if the native render lasts 2.5 s, this
        // one must land within 0.075 s of it.
        QVERIFY2(qAbs(wav.seconds() - nativeSeconds[voiceId]) < 0.03 * nativeSeconds[voiceId],
                 qPrintable(QStringLiteral("%1 s against %2 s")
                                .arg(wav.seconds())
                                .arg(nativeSeconds[voiceId])));
    }

    void rateScalesTheLength() {
        // Code 22 is 22050 Hz, 16-bit mono. The rates 0, -10 and 10 are the normal, slowest and
        // fastest settings.
        const double normal = render(Sentence, 22, 0).seconds();
        const double slow = render(Sentence, 22, -10).seconds();
        const double fast = render(Sentence, 22, 10).seconds();
        // espeak-ng cannot go below 80 words a minute, which is 2.2 times slower.
        QVERIFY2(slow / normal > 1.8 && slow / normal < 3.6,
                 qPrintable(QString::number(slow / normal)));
        // The fastest rate must make the sentence between 2.2 and 3.6 times shorter.
        QVERIFY2(normal / fast > 2.2 && normal / fast < 3.6,
                 qPrintable(QString::number(normal / fast)));
    }

    void markupIsObeyedNotSpoken_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("plain");
        QTest::addColumn<double>("extraSeconds"); // expected length minus the plain text's
        // How many utterances the markup splits the text into; each one past the first may add up
        // to pauseOfAPiece of lead-in and trailing silence.
        QTest::addColumn<int>("pieces");

        QTest::newRow("silence") << "Hello <silence msec=\"1500\"/> world"
                                 << "Hello world" << 1.5 << 2;
        QTest::newRow("ssml break") << "<speak>Hello <break time=\"1500ms\"/> world</speak>"
                                    << "Hello world" << 1.5 << 2;
        QTest::newRow("emph") << "Hello <emph>world</emph>"
                              << "Hello world" << 0.0 << 2;
        QTest::newRow("bookmark")
            << "Hello <bookmark mark=\"a mark with a long name that takes time to say\"/>world"
            << "Hello world" << 0.0 << 2;
        QTest::newRow("pitch") << "<pitch absmiddle=\"5\">Hello world</pitch>"
                               << "Hello world" << 0.0 << 1;
        QTest::newRow("voice of unknown name")
            << "<voice required=\"Name=No Such Voice\">Hello world</voice>"
            << "Hello world" << 0.0 << 1;
    }
    // Markup must change the timing only as its tags ask: words inside tags are spoken, and the
    // tags themselves are not read aloud.
    void markupIsObeyedNotSpoken() {
        QFETCH(QString, text);
        QFETCH(QString, plain);
        QFETCH(double, extraSeconds);
        QFETCH(int, pieces);
        QFETCH_GLOBAL(double, pauseOfAPiece);
        const double plainSeconds = render(plain).seconds();
        const double extra = render(text).seconds() - plainSeconds;
        // Only the failure message uses this; it is the markup render's own length.
        const double seconds = plainSeconds + extra;
        // For the 1.5 s silence row on eSpeak NG, with a 0.3 s pause per piece, the extra time
        // must fall between 1.3 s and 1.5 + 0.2 + 0.3 = 2.0 s.
        QVERIFY2(extra > extraSeconds - 0.2 &&
                     extra < extraSeconds + 0.2 + pauseOfAPiece * (pieces - 1),
                 qPrintable(QStringLiteral("%1 s against %2 s").arg(seconds).arg(plainSeconds)));
    }

    void markupChangesHowItSounds() {
        // Volume level 0 must give near-silence, under 0.001 RMS, not merely a quieter voice.
        QVERIFY(render(QStringLiteral("<volume level=\"0\">Hello world</volume>")).rms < 0.001);
        const double normal = render(Sentence).seconds();
        const double fast =
            render(QStringLiteral("<rate absspeed=\"10\">%1</rate>").arg(Sentence)).seconds();
        // The absolute top speed must make the sentence at least 40 % shorter than the default
        // rate.
        QVERIFY2(fast < 0.6 * normal, qPrintable(QStringLiteral("%1 / %2").arg(fast).arg(normal)));
    }

    // Each text contains < or &, but none is well-formed markup.
    void textThatIsNotMarkupIsSpoken_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("comparisons") << "a<b && c>d";
        QTest::newRow("ampersand") << "AT&T";
        QTest::newRow("less than") << "5 < 6";
        QTest::newRow("lone bracket") << "< and";
    }
    void textThatIsNotMarkupIsSpoken() {
        QFETCH(QString, text);
        // The same text rendered with markup parsing and without. A frame count within 1 % shows
        // the markup reading spoke as much as the plain reading did.
        const WavInfo asMarkup = render(text, 22, 0, PreviewFlags);
        const WavInfo asText = render(text, 22, 0, Async | Purge | NotMarkup);
        // Guards against both renders being silent, which would make the frame comparison
        // meaningless.
        QVERIFY(asText.rms > 0.01);
        // espeak-ng varies by a few samples from run to run.
        QVERIFY2(
            qAbs(asMarkup.frames - asText.frames) < asText.frames / 100,
            qPrintable(QStringLiteral("%1 against %2").arg(asMarkup.frames).arg(asText.frames)));
    }

    // Engines take C strings: a NUL handed on would end the speech there.
    void controlCharactersDoNotCutSpeech_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("spaced");
        QTest::addColumn<int>("flags");
        // "The quick brown fox" is 19 characters, so the NUL replaces the space at index 19. The
        // expected render is the untouched Sentence, so the NUL must behave like that space.
        const QString nul = Sentence.left(19) + QChar(0) + Sentence.mid(20);
        QTest::newRow("NUL as text") << nul << Sentence << (Async | Purge | NotMarkup);
        QTest::newRow("NUL in markup") << nul << Sentence << PreviewFlags;
        // ESC and BEL are inserted at index 20 without removing anything; the expected text puts
        // two spaces in the same place.
        QTest::newRow("escape and bell")
            << Sentence.left(20) + u"\u001b\u0007"_s + Sentence.mid(20)
            << Sentence.left(20) + u"  "_s + Sentence.mid(20) << PreviewFlags;
    }
    void controlCharactersDoNotCutSpeech() {
        QFETCH(QString, text);
        QFETCH(QString, spaced);
        QFETCH(int, flags);
        const WavInfo expected = render(spaced, 22, 0, flags);
        const WavInfo wav = render(text, 22, 0, flags);
        // A cut at the control character would shorten the audio far beyond the 2 % allowed.
        QVERIFY2(
            qAbs(wav.frames - expected.frames) < expected.frames / 50,
            qPrintable(
                QStringLiteral("%1 s against %2 s").arg(wav.seconds()).arg(expected.seconds())));
    }

    // pieceEnd(text, from) gives the index where the Flite piece starting at from ends.
    void flitePiecesEndBetweenCharacters_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("from");
        QTest::addColumn<qsizetype>("end");
        // 399 single code units, so a surrogate pair that follows takes up indices 399 and 400.
        const QString run = QString(399, u'a');
        // By the limit at 400 units the piece would end between the two halves of the emoji, so it
        // ends at 399, before the pair. In the next row the same happens 2 units later, at 401.
        QTest::newRow("pair at the limit") << run + u"😀 after"_s << qsizetype(0) << qsizetype(399);
        QTest::newRow("pair after a start")
            << u"xy"_s + run + u"😀 after"_s << qsizetype(2) << qsizetype(401);
        // With a 'b' at index 399 the pair starts at 400, so the piece can end at the limit
        // itself.
        QTest::newRow("no pair at the limit")
            << run + u"b😀 after"_s << qsizetype(0) << qsizetype(400);
        // The ideographic full stop at index 3 ends the piece right after it, at 4.
        QTest::newRow("full stop") << u"一句话。另一句话"_s << qsizetype(0) << qsizetype(4);
        // Starting at 1, on the full-width exclamation mark, the piece ends right after that mark.
        QTest::newRow("full-width marks") << u"好！真的？是；"_s << qsizetype(1) << qsizetype(2);
        QTest::newRow("question mark") << u"真的？是"_s << qsizetype(0) << qsizetype(3);
        QTest::newRow("semicolon") << u"是；不"_s << qsizetype(0) << qsizetype(2);
        // The point in 3.14 has no space after it, so it ends nothing; the piece runs to just
        // after "pi." at 11 and leaves out the space.
        QTest::newRow("ASCII stop needs a space")
            << u"3.14 is pi. Yes"_s << qsizetype(0) << qsizetype(11);
    }
    void flitePiecesEndBetweenCharacters() {
        QFETCH_GLOBAL(QString, voiceId);
        // pieceEnd is Flite's alone, so eSpeak NG rows skip.
        if (!voiceId.startsWith(u"Flite"))
            QSKIP("a flite matter");
        QFETCH(QString, text);
        QFETCH(qsizetype, from);
        QFETCH(qsizetype, end);
        QCOMPARE(FliteEngine::pieceEnd(text, from), end);
    }

    void brokenMarkupFails_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("unterminated tag") << "Hello <silence msec=\"500\" world";
        QTest::newRow("not a number") << "Hello <silence msec=\"long\"/> world";
    }
    // The error must come out of Speak itself, as a Failure with a description, even though the
    // flags ask for asynchronous speech.
    void brokenMarkupFails() {
        QFETCH(QString, text);
        SpVoice voice;
        try {
            voice.Speak(text, PreviewFlags);
            QFAIL("Speak accepted broken markup");
        } catch (const Failure& failure) {
            QVERIFY(!failure.description().isEmpty());
        }
    }

    void voiceTagRaisesVoiceChange() {
        SpVoice voice;
        const SpObjectToken start = engineVoice(voice);
        // The test takes for granted that the Flite voice kal16 is installed; the eSpeak row
        // switches into it too.
        const SpObjectToken other = findToken(voice.GetVoices(), QStringLiteral("Flite:kal16"));
        voice.setVoice(start);
        voice.setAudioOutputStream(openScratchFile());
        QSignalSpy changes(&voice, &SpVoice::VoiceChange);
        QSignalSpy ends(&voice, &SpVoice::EndStream);
        // Exactly two changes are expected: the first to kal16 and the second back to the starting
        // voice. The unknown name "Nobody Known" must not add a third.
        voice.Speak(QStringLiteral("Hi <voice required=\"Name=kal16\">there</voice> friend. "
                                   "<voice required=\"Name=Nobody Known\">Bye.</voice>"),
                    PreviewFlags);
        QTRY_COMPARE(ends.count(), 1);
        QCOMPARE(changes.count(), 2);
        // Argument 2 of VoiceChange carries the token of the voice now in use.
        QCOMPARE(changes.at(0).at(2).value<SpObjectToken>().Id(), other.Id());
        QCOMPARE(changes.at(1).at(2).value<SpObjectToken>().Id(), start.Id());
    }

    void fileStreamFailures_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("sizeLimit");
        QTest::newRow("missing folder") << m_dir.filePath("no/such/folder/x.wav") << qint64(-1);
        // On Linux every write to /dev/full fails for lack of space.
        QTest::newRow("full disk") << "/dev/full" << qint64(-1);
        // 2000 bytes is far less than LongText renders to, so the limit is hit partway through.
        QTest::newRow("past the size limit") << m_dir.filePath("big.wav") << qint64(2000);
    }
    void fileStreamFailures() {
        QFETCH(QString, path);
        QFETCH(qint64, sizeLimit);
        SpVoice voice;
        voice.setVoice(engineVoice(voice));
        auto file = std::make_shared<SpFileStream>();
        // -1 in the rows means no limit is set.
        if (sizeLimit > 0)
            file->setSizeLimit(sizeLimit);
        QString description;
        try {
            file->Open(path);
            voice.setAudioOutputStream(file);
            voice.Speak(LongText, PreviewFlags);
            voice.WaitUntilDone(-1);
            file->Close();
        } catch (const Failure& failure) {
            description = failure.description();
        }
        QVERIFY2(!description.isEmpty(), "the failure went unreported");
        // The description must name the file it concerns.
        QVERIFY(description.contains(QFileInfo(path).fileName()));
        // A failed file in m_dir must be deleted rather than left as if it were complete.
        if (path.startsWith(m_dir.path()))
            QVERIFY(!QFile::exists(path)); // nothing left that looks whole
        // The clean-up after a failure must not have removed a device node it never created.
        QVERIFY(QFileInfo(QStringLiteral("/dev/full")).exists());
    }

    // A stream destroyed while still open, without Close, must remove its file, which the block's
    // closing brace brings about.
    void abandonedFileIsRemoved() {
        const QString path = m_dir.filePath(QStringLiteral("abandoned.wav"));
        {
            SpFileStream file;
            file.Open(path);
            QVERIFY(QFile::exists(path));
        }
        QVERIFY(!QFile::exists(path));
    }

    void endStreamOncePerStream() {
        SpVoice voice;
        voice.setVoice(engineVoice(voice));
        voice.setAudioOutputStream(openScratchFile());
        QSignalSpy ends(&voice, &SpVoice::EndStream);
        // Each Speak returns its stream number. The third call purges the first two, yet each of
        // the three streams still ends with its own EndStream.
        const int first = voice.Speak(LongText, PreviewFlags);
        const int second = voice.Speak(Sentence, Async | Markup);
        const int third = voice.Speak(Sentence, PreviewFlags); // purges the second
        // RunningState must already be done once the wait returns, with nothing left queued.
        QVERIFY(voice.WaitUntilDone(-1));
        QCOMPARE(voice.RunningState(), SpVoice::SRSEDone);
        QTRY_COMPARE(ends.count(), 3);
        QSet<int> numbers;
        for (const auto& end : ends)
            numbers << end.at(0).toInt();
        // Argument 0 of EndStream is the stream number; the set must hold exactly the three
        // numbers returned.
        QCOMPARE(numbers, (QSet<int>{first, second, third}));
    }

    // A purge or a cancel only asks; whoever handles the end of a stream never runs inside
    // it, whether the stream was being spoken or still waiting.
    void endStreamNeverComesFromInsideAStop() {
        SpVoice voice;
        voice.setVoice(engineVoice(voice));
        voice.setAudioOutputStream(openScratchFile());
        // stopping is true only while a purge or cancel call is on the stack; any end handled
        // during that window counts in endsWhileStopping.
        bool stopping = false;
        int endsWhileStopping = 0;
        int ends = 0;
        const auto onEnd = [&] {
            ++ends;
            endsWhileStopping += stopping;
        };
        // A slot run while the purge is still inside Speak would see stopping set.
        connect(&voice, &SpVoice::EndStream, this, onEnd);
        voice.Speak(LongText, Async | Markup);
        voice.Speak(Sentence, Async | Markup);
        stopping = true;
        // Empty text with Purge stops the stream being spoken and the one waiting, so two ends are
        // due.
        voice.Speak(QString(), Purge);
        stopping = false;
        QTRY_COMPARE(ends, 2);

        // The overload with its own stream returns a SpeechTask that the caller owns; its
        // notifications come from the task rather than from the voice.
        const std::unique_ptr<SpeechTask> speaking =
            voice.Speak(LongText, Async | Markup, openScratchFile());
        const std::unique_ptr<SpeechTask> queued =
            voice.Speak(Sentence, Async | Markup, openScratchFile());
        for (SpeechTask* task : {speaking.get(), queued.get()})
            connect(task, &SpeechTask::EndStream, this, onEnd);
        stopping = true;
        // The waiting task is cancelled before the speaking one, so both cases go through the same
        // window.
        queued->cancel();
        speaking->cancel();
        stopping = false;
        QTRY_COMPARE(ends, 4);
        QCOMPARE(endsWhileStopping, 0);
        QVERIFY(queued->isDone() && speaking->isDone());
        // wait(0) returns true without throwing: a cancelled stream counts as stopped, not as
        // failed.
        QVERIFY(queued->wait(0)); // stopped, not failed
    }

    // Each stream has its own outcome: a wait reports the failure of its own stream and of
    // no other, whichever of them ends first.
    void failureBelongsToItsStream_data() {
        QTest::addColumn<bool>("failingFirst");
        QTest::newRow("failing stream first") << true;
        QTest::newRow("failing stream last") << false;
    }
    void failureBelongsToItsStream() {
        QFETCH(bool, failingFirst);
        SpVoice voice;
        voice.setVoice(engineVoice(voice));
        // A scratch file capped at 2000 bytes, so any LongText written into it fails partway
        // through.
        const auto failing = [this] {
            auto file = openScratchFile();
            file->setSizeLimit(2000);
            return file;
        };
        QSignalSpy failures(&voice, &SpVoice::StreamFailed);
        // The two below are spoken before either of them fails.
        voice.setAudioOutputStream(openScratchFile());
        voice.Speak(LongText, Async | Markup);
        // Each Speak uses the output stream set just before it, so the three queued streams write
        // to different files and only one of them fails.
        voice.setAudioOutputStream(failingFirst ? failing() : openScratchFile());
        voice.Speak(LongText, Async | Markup);
        voice.setAudioOutputStream(failingFirst ? openScratchFile() : failing());
        voice.Speak(LongText, Async | Markup);
        // The wait is for the stream spoken last.
        QCOMPARE(throwsFailure([&] { voice.WaitUntilDone(-1); }), !failingFirst);
        // The voice's own StreamFailed fires once in either order.
        QTRY_COMPARE(failures.count(), 1);
        // After the failure has been thrown once, a further wait returns true without throwing it
        // again.
        QVERIFY(voice.WaitUntilDone(0)); // told once

        // The same setup with tasks: each task's wait throws only for its own stream's failure.
        const std::unique_ptr<SpeechTask> first =
            voice.Speak(LongText, Async | Markup, failingFirst ? failing() : openScratchFile());
        const std::unique_ptr<SpeechTask> second =
            voice.Speak(LongText, Async | Markup, failingFirst ? openScratchFile() : failing());
        QSignalSpy firstFailed(first.get(), &SpeechTask::StreamFailed);
        QSignalSpy secondFailed(second.get(), &SpeechTask::StreamFailed);
        QCOMPARE(throwsFailure([&] { first->wait(-1); }), failingFirst);
        QCOMPARE(throwsFailure([&] { second->wait(-1); }), !failingFirst);
        QTRY_COMPARE(firstFailed.count() + secondFailed.count(), 1);
        QCOMPARE(firstFailed.count(), failingFirst ? 1 : 0);
        // A task's failure reaches the task's signal and not the voice's, so the count stays at
        // the one failure from the first half.
        QCOMPARE(failures.count(), 1); // the voice's own signal heard of neither
    }

    // Words of a task go to its listeners alone: the voice's stay quiet, as a window's
    // that follows only its previews. Listeners connected as the task is made miss none,
    // however long they take.
    void taskNotificationsGoToTheTaskAlone() {
        SpVoice voice;
        voice.setVoice(engineVoice(voice));
        QSignalSpy voiceWords(&voice, &SpVoice::Word);
        QSignalSpy voiceEnds(&voice, &SpVoice::EndStream);
        QSignalSpy voiceProgress(&voice, &SpVoice::Progress);
        // The spies are made inside the callback, once the task exists; they have to outlive it,
        // so they are held here.
        std::unique_ptr<QSignalSpy> words, sentences, progress, ends;
        const std::unique_ptr<SpeechTask> task =
            voice.Speak(Sentence, Async | NotMarkup, openScratchFile(), [&](SpeechTask& made) {
                // The sleep gives the engine time to render the whole sentence before any spy
                // exists, so the counts below hold only if the task keeps its notifications until
                // the callback returns.
                QThread::msleep(300); // time enough to render the sentence
                words = std::make_unique<QSignalSpy>(&made, &SpeechTask::Word);
                sentences = std::make_unique<QSignalSpy>(&made, &SpeechTask::Sentence);
                progress = std::make_unique<QSignalSpy>(&made, &SpeechTask::Progress);
                ends = std::make_unique<QSignalSpy>(&made, &SpeechTask::EndStream);
            });
        QVERIFY(ends->wait(20000));
        QVERIFY(task->wait(0));
        // Nine words in Sentence; the first starts at character 0.
        QCOMPARE(words->count(), 9);
        QCOMPARE(words->at(0).at(2).toInt(), 0);
        QCOMPARE(sentences->count(), 1);
        QVERIFY(!progress->isEmpty());
        // Argument 0 of the task's EndStream is the task's stream number.
        QCOMPARE(ends->at(0).at(0).toInt(), task->streamNumber());
        // Gives any stray notifications on the voice time to be delivered before their count is
        // checked.
        QTest::qWait(100);
        QCOMPARE(voiceWords.count() + voiceEnds.count() + voiceProgress.count(), 0);
    }

    void voicesAreStableAndDescribed() {
        SpVoice voice;
        const SpObjectTokens once = voice.GetVoices();
        const SpObjectTokens again = voice.GetVoices();
        // More than ten voices, and two listings agree in count, order, Id and description.
        QVERIFY(once.Count() > 10);
        QCOMPARE(again.Count(), once.Count());
        QSet<QString> descriptions;
        for (int i = 0; i < once.Count(); ++i) {
            QCOMPARE(again.Item(i).Id(), once.Item(i).Id());
            QCOMPARE(again.Item(i).GetDescription(0), once.Item(i).GetDescription(0));
            const QString description = once.Item(i).GetDescription();
            // Every voice belongs to one of the two engines, which its description names at the
            // start.
            QVERIFY(description.startsWith(QLatin1String("eSpeak NG")) ||
                    description.startsWith(QLatin1String("Flite")));
            // Every description must end in a bracketed tag made of lowercase letters, digits and
            // hyphens.
            QVERIFY2(description.contains(QRegularExpression(QStringLiteral("\\[[a-z0-9-]+\\]$"))),
                     qPrintable(description));
            descriptions << description;
        }
        // All descriptions are distinct, so a description identifies one voice.
        QCOMPARE(descriptions.size(), qsizetype(once.Count()));
        for (const char* flite : {"kal", "kal16", "awb", "rms", "slt"})
            QVERIFY(!findToken(once, QStringLiteral("Flite:") + QLatin1String(flite)).isNull());
        // One past the end must throw Failure rather than return a null token.
        QVERIFY_THROWS_EXCEPTION(Failure, once.Item(once.Count()));
    }

    void mandarinIsSpokenWithTones() {
        SpVoice voice;
        const SpObjectToken mandarin =
            findToken(voice.GetVoices(), QStringLiteral("cmn-Latn-pinyin"));
        QVERIFY(!mandarin.isNull());
        // espeak-ng's own phonemes for the text with that voice, asked from the library the
        // engine has set up.
        QVERIFY(!installedEngines().isEmpty());
        // Everything after the first colon of the token Id is used as the eSpeak NG voice name.
        const QByteArray key = mandarin.Id().section(':', 1).toUtf8();
        QCOMPARE(espeak_SetVoiceByName(key.constData()), EE_OK);
        const QByteArray utf8 = QStringLiteral("你好世界").toUtf8();
        const void* cursor = utf8.constData();
        QStringList clauses;
        // espeak_TextToPhonemes converts one clause per call, advances cursor, and sets it to null
        // at the end of the text, which ends the loop.
        while (cursor)
            clauses << QString::fromUtf8(espeak_TextToPhonemes(&cursor, espeakCHARS_UTF8, 0));
        const QString phonemes = clauses.join(u' ');
        // Tones show as pitch digits after each syllable, never as English number words.
        QVERIFY2(phonemes.count(QRegularExpression(QStringLiteral("[a-zA-Z:'@]+[1-5]{2}"))) >= 4,
                 qPrintable(phonemes));
        // Neither of these strings may appear anywhere in the phonemes.
        QVERIFY2(!phonemes.contains(QLatin1String("(en)")), qPrintable(phonemes));
        QVERIFY2(!phonemes.contains(QLatin1String("Tr'i:")), qPrintable(phonemes));
    }

    void speechIsHeardOnTheChosenDevice() {
        if (!testSinksAvailable())
            QSKIP("no private sound server");
        SpVoice voice;
        voice.setVoice(engineVoice(voice));
        // Sink B is found by its description; the speech must reach B alone.
        const SpObjectToken sinkB = findToken(voice.GetAudioOutputs(), testSinkDescription('B'));
        QVERIFY(!sinkB.isNull());
        voice.setAudioOutput(sinkB);
        MonitorRecorder onA(testSinkName('A')), onB(testSinkName('B'));
        QVERIFY(onA.start() && onB.start());
        voice.Speak(Sentence, PreviewFlags);
        QVERIFY(voice.WaitUntilDone(20000));
        // Gives the last of the speech time to reach the monitor before the recorders stop.
        QThread::msleep(300);
        QVERIFY2(rmsOfS16(onB.stop()) > 0.01, "nothing heard on the chosen sink");
        QVERIFY2(rmsOfS16(onA.stop()) < 0.001, "speech leaked to the other sink");
    }

    // How much has been heard follows the device's clock, not the engine's pace.
    void heardFollowsTheDevice() {
        if (!testSinksAvailable())
            QSKIP("no private sound server");
        SpVoice voice;
        voice.setVoice(engineVoice(voice));
        voice.setAudioOutput(findToken(voice.GetAudioOutputs(), testSinkDescription('A')));
        const std::shared_ptr<SpBaseStream> stream = voice.AudioOutputStream();
        // For 22050 Hz, 16-bit mono this is 22050 × 2 = 44100 bytes per second.
        const double bytesPerSecond =
            stream->speechFormat().sampleRate * stream->speechFormat().bytesPerFrame();
        MonitorRecorder onA(testSinkName('A'));
        QVERIFY(onA.start());
        QSignalSpy ends(&voice, &SpVoice::EndStream);
        voice.Speak(LongText, PreviewFlags);
        // Waits up to 10 s until sound shows in the last 300 ms on the monitor, so the second
        // measured below falls inside speech.
        QTRY_VERIFY_WITH_TIMEOUT(onA.recentRms(300) > 0.01, 10000);
        QElapsedTimer clock;
        clock.start();
        const qint64 before = stream->bytesHeard();
        QThread::msleep(1000);
        const qint64 after = stream->bytesHeard();
        const double seconds = clock.elapsed() / 1000.0;
        // Over the one second measured, the bytes heard must match the wall clock within 0.1 s,
        // whatever lead the engine has built up.
        QVERIFY2(qAbs((after - before) / bytesPerSecond - seconds) < 0.1,
                 qPrintable(QStringLiteral("%1 s heard in %2 s")
                                .arg((after - before) / bytesPerSecond)
                                .arg(seconds)));

        // After the purge, bytesHeard must stay put, and the purged stream still ends once.
        voice.Speak(QString(), Purge);
        const qint64 stopped = stream->bytesHeard();
        QThread::msleep(300);
        QCOMPARE(stream->bytesHeard(), stopped);
        QTRY_COMPARE(ends.count(), 1);

        // Speech played to its end has been heard whole.
        voice.Speak(Sentence, Markup);
        QTRY_COMPARE(ends.count(), 2);
        // Argument 1 of EndStream is the stream's final position; once the stream has played to
        // its end, bytesHeard reaches exactly that.
        QCOMPARE(stream->bytesHeard(), ends.at(1).at(1).toLongLong());
    }

    void purgeSilencesAtOnce() {
        if (!testSinksAvailable())
            QSKIP("no private sound server");
        SpVoice voice;
        voice.setVoice(engineVoice(voice));
        voice.setAudioOutput(findToken(voice.GetAudioOutputs(), testSinkDescription('A')));
        MonitorRecorder onA(testSinkName('A'));
        QVERIFY(onA.start());
        QSignalSpy ends(&voice, &SpVoice::EndStream);
        voice.Speak(LongText, PreviewFlags);
        QTRY_VERIFY_WITH_TIMEOUT(onA.recentRms(300) > 0.01, 10000);
        voice.Speak(QString(), Purge);
        // RunningState is done as soon as the purge call returns.
        QCOMPARE(voice.RunningState(), SpVoice::SRSEDone);
        QThread::msleep(400);
        onA.recentRms(10);
        QThread::msleep(500);
        // The last 500 ms, well after the purge, must be silent on the sink.
        QVERIFY2(onA.recentRms(500) < 0.001, "still speaking after the purge");
        QTRY_COMPARE(ends.count(), 1);
    }

    // On a device, words arrive while they are played, not as soon as they are rendered; a
    // purge drops those not yet heard.
    void wordsArriveAsTheyAreHeard() {
        if (!testSinksAvailable())
            QSKIP("no private sound server");
        SpVoice voice;
        voice.setVoice(engineVoice(voice));
        voice.setAudioOutput(findToken(voice.GetAudioOutputs(), testSinkDescription('A')));
        QSignalSpy words(&voice, &SpVoice::Word);
        QSignalSpy ends(&voice, &SpVoice::EndStream);
        QElapsedTimer clock;
        QList<qint64> arrivals;
        // Records when each word arrives, measured from just before Speak.
        connect(&voice, &SpVoice::Word, this, [&] { arrivals << clock.elapsed(); });
        clock.start();
        voice.Speak(QStringLiteral("<speak>one<break time=\"1s\"/>two<break time=\"1s\"/>"
                                   "three</speak>"),
                    PreviewFlags);
        QVERIFY(ends.wait(20000));
        QCOMPARE(words.count(), 3);
        // Two 1 s breaks sit between the three words; if the words came as fast as they were
        // rendered, they would all arrive within much less than 1.5 s.
        QVERIFY2(
            arrivals.last() - arrivals.first() > 1500,
            qPrintable(
                QStringLiteral("all words within %1 ms").arg(arrivals.last() - arrivals.first())));

        // Second half: words that were not yet heard when the purge came must never be reported.
        words.clear();
        voice.Speak(LongText, PreviewFlags);
        QVERIFY(words.wait(10000));
        voice.Speak(QString(), Purge);
        const qsizetype heard = words.count();
        QTest::qWait(500);
        // Nothing may arrive in the 500 ms after the purge.
        QCOMPARE(words.count(), heard);
    }

    // Runs this test program again with no sound server reachable, or with one that takes
    // the connection and never answers: neither holds anything up.
    void noSoundServerMeansNoDevices_data() {
        QTest::addColumn<bool>("silent");
        QTest::newRow("no server") << false;
        QTest::newRow("silent server") << true;
    }
    void noSoundServerMeansNoDevices() {
        // Set only in the child that the parent branch starts below; its value says which case the
        // child is in.
        if (qEnvironmentVariableIsSet("LIRRATO_NO_SERVER_CHILD")) {
            const bool silent = qEnvironmentVariable("LIRRATO_NO_SERVER_CHILD") == u"silent"_s;
            SpVoice voice;
            QCOMPARE(voice.GetAudioOutputs().Count(), 0);
            // A server that takes the connection but never answers leaves a recorded fault; with
            // no server at all the fault is empty.
            QCOMPARE(voice.audioOutputsFault().isEmpty(), !silent);
            QVERIFY_THROWS_EXCEPTION(Failure, voice.Speak(Sentence, Markup)); // no device
            // Rendering to a file must still work with no device available.
            QCOMPARE(render(Sentence).valid, true);
            return;
        }
        QFETCH_GLOBAL(QString, voiceId);
        QFETCH(bool, silent);
        // The child does not depend on the voice, so the Flite row skips.
        if (voiceId != QLatin1String("gmw/en-US"))
            QSKIP("once is enough");
        // Listens on a socket file in m_dir; with silent it is the PULSE_SERVER the child tries.
        const SilentServer server(m_dir.filePath(QStringLiteral("silent-server")));
        QVERIFY(server.isListening());
        const QString address =
            silent ? server.address() : m_dir.filePath(QStringLiteral("no-server"));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LIRRATO_NO_SERVER_CHILD"),
                   silent ? QStringLiteral("silent") : QStringLiteral("none"));
        env.insert(QStringLiteral("PULSE_SERVER"), address);
        child.setProcessEnvironment(env);
        // The argument limits the child to this test and the espeak tag, so the child runs only
        // its own branch.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("noSoundServerMeansNoDevices:espeak")});
        // A child stuck waiting on the server fails here after 60 s instead of holding up the run.
        QVERIFY(child.waitForFinished(60000));
        QVERIFY2(child.exitCode() == 0, child.readAllStandardOutput().constData());
    }

    void wordsPointIntoTheText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("flags");
        QTest::addColumn<QStringList>("words");
        QTest::addColumn<QStringList>("sentences");
        // The words are the sentence minus its full stop, split at spaces.
        QTest::newRow("plain") << Sentence << int(NotMarkup) << Sentence.chopped(1).split(' ')
                               << QStringList{Sentence};
        // Each word covers its inner apostrophe, hyphen, ampersand or points, but not the
        // punctuation next to it. "U.S.A" has no final point, and the second sentence leaves out
        // the opening parenthesis.
        QTest::newRow("punctuation")
            << QStringLiteral("Don't e-mail AT&T in 1984, said U.S.A. (Really!) Well-known.")
            << int(NotMarkup) << QStringList{"Don't", "e-mail", "AT&T",   "in",        "1984",
                                             "said",  "U.S.A",  "Really", "Well-known"}
            << QStringList{"Don't e-mail AT&T in 1984, said U.S.A.", "Really!) Well-known."};
        // Positions point into the markup as written, so "AT&amp;T" comes back with its entity,
        // and a sentence range takes in the tags inside it.
        QTest::newRow("markup")
            << QStringLiteral(
                   "<speak>Say <emph>AT&amp;T</emph> and <rate speed=\"5\">fast "
                   "words</rate><break time=\"200ms\"/>now. <p>Next one</p><p>Last</p></speak>")
            << int(Markup)
            << QStringList{"Say", "AT&amp;T", "and", "fast", "words", "now", "Next", "one", "Last"}
            << QStringList{"Say <emph>AT&amp;T</emph> and <rate speed=\"5\">fast words</rate>"
                           "<break time=\"200ms\"/>now.",
                           "Next one", "Last"};
        // A sub reports the written "WWW", not its alias; characters spelt out come one per
        // letter; an empty sub with an alias is reported as the whole tag.
        QTest::newRow("alias and spelling")
            << QStringLiteral("<speak>The <sub alias=\"World Wide Web\"> WWW </sub> of "
                              "<say-as interpret-as=\"characters\">NASA</say-as>"
                              "<sub alias=\"ok\"/> now</speak>")
            << int(Markup)
            << QStringList{"The", "WWW", "of", "N", "A", "S", "A", "<sub alias=\"ok\"/>", "now"}
            << QStringList{"The <sub alias=\"World Wide Web\"> WWW </sub> of <say-as "
                           "interpret-as=\"characters\">NASA</say-as><sub alias=\"ok\"/> "
                           "now"};
        const QString group = QStringLiteral("seven quiet otters drifted past the old mill while "
                                             "children counted them from the bridge ");
        // Longer than flite takes at once, and with no end of sentence to cut it at.
        const QString longSentence = 'S' + group.repeated(5).trimmed().mid(1) + '.';
        QStringList longWords = longSentence.chopped(1).split(' ');
        QTest::newRow("cut into pieces")
            << QString(longSentence + ' ' + longSentence) << int(NotMarkup) << longWords + longWords
            << QStringList{longSentence, longSentence};
        // A single CRLF continues the sentence; the blank line ends it.
        QTest::newRow("CRLF") << QStringLiteral("First line\r\nsecond line\r\n\r\nlast one")
                              << int(NotMarkup)
                              << QStringList{"First", "line", "second", "line", "last", "one"}
                              << QStringList{"First line\r\nsecond line", "last one"};
        // Emoji-only words are filtered out by the test; the mathematical x, a surrogate pair,
        // counts as a letter, so "𝐱y" must be a word.
        QTest::newRow("emoji") << QStringLiteral("Smile 😀😀 at 🎉 me 𝐱y") << int(NotMarkup)
                               << QStringList{"Smile", "at", "me", "𝐱y"}
                               << QStringList{"Smile 😀😀 at 🎉 me 𝐱y"};
        // Each character is a word; 𠀾 is a surrogate pair. The full-width comma does not end the
        // sentence, but 。 does.
        QTest::newRow("Chinese") << QStringLiteral(
                                        "<voice name=\"cmn-latn-pinyin\">你好，世界。𠀾好</voice>")
                                 << int(Markup) << QStringList{"你", "好", "世", "界", "𠀾", "好"}
                                 << QStringList{"你好，世界。", "𠀾好"};
    }

    // Each word is reported once, in order, as written in the caller's text, where its sound
    // starts in the file.
    void wordsPointIntoTheText() {
        QFETCH(QString, text);
        QFETCH(int, flags);
        QFETCH(QStringList, words);
        QFETCH(QStringList, sentences);
        const Spoken spoken = speakToFile(text, flags);
        QStringList heard;
        for (const TextEvent& word : spoken.words) {
            const QString range = text.mid(word.position, word.length);
            // An emoji is said by one engine and left out by the other.
            if (range.contains(QRegularExpression(QStringLiteral("[\\p{L}\\p{N}]"))))
                heard << range;
        }
        QCOMPARE(heard, words);
        QCOMPARE(rangesOf(text, spoken.sentences), sentences);
        // Each word must lie inside the text of some sentence whose sound starts no later than the
        // word's.
        for (const TextEvent& word : spoken.words) {
            const bool inASentence = std::any_of(
                spoken.sentences.begin(), spoken.sentences.end(), [&](const TextEvent& sentence) {
                    return word.position >= sentence.position &&
                           word.position + word.length <= sentence.position + sentence.length &&
                           word.streamPosition >= sentence.streamPosition;
                });
            QVERIFY2(inASentence, qPrintable(text.mid(word.position, word.length)));
        }
        // Character positions strictly increase, stream positions never go back, and the last one
        // lies within the bytes written.
        for (const QList<TextEvent>& events : {spoken.words, spoken.sentences}) {
            for (qsizetype i = 1; i < events.size(); ++i) {
                QVERIFY(events.at(i).position > events.at(i - 1).position);
                QVERIFY(events.at(i).streamPosition >= events.at(i - 1).streamPosition);
            }
            QVERIFY(events.last().streamPosition < spoken.samples.size());
        }
    }

    // Words apart by pauses: each word's position in the file is where sound rises again.
    void wordsStartWhereTheirSoundStarts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("flags");
        const QStringList words = {"apple", "river", "candle", "mountain", "pepper", "window"};
        // Six words apart by 300 ms breaks, by commas, or each word its own sentence on its own
        // line.
        QTest::newRow("breaks") << "<speak>" + words.join("<break time=\"300ms\"/>") + "</speak>"
                                << int(Markup);
        QTest::newRow("commas") << words.join(", ") + '.' << int(NotMarkup);
        QTest::newRow("pieces") << words.join(".\n") + '.' << int(NotMarkup);
    }

    void wordsStartWhereTheirSoundStarts() {
        QFETCH(QString, text);
        QFETCH(int, flags);
        const Spoken spoken = speakToFile(text, flags);
        // One rise for each word is expected.
        const QList<qint64> rises = soundRises(spoken.samples, spoken.sampleRate);
        QList<qint64> starts;
        for (const TextEvent& word : spoken.words)
            starts << word.streamPosition / 2;
        QCOMPARE(starts.size(), rises.size());
        // A word that opens with a "p" or "c" is quiet for its first few tens of milliseconds.
        const qint64 slack = spoken.sampleRate * 70 / 1000;
        for (qsizetype i = 0; i < starts.size(); ++i)
            QVERIFY2(std::abs(starts.at(i) - rises.at(i)) <= slack,
                     qPrintable(QStringLiteral("word %1 at frame %2, its sound at %3")
                                    .arg(i)
                                    .arg(starts.at(i))
                                    .arg(rises.at(i))));
    }

    // The Mandarin reader hands the engine pinyin and words for numbers, yet each word is
    // told where it is written: a span said in other words as one.
    void mandarinWordsPointAtTheWrittenText_data() {
        QTest::addColumn<QString>("lexicon");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("words");
        QTest::addColumn<QStringList>("sentences");
        // Each lexicon line is a written word, a tab, then toned pinyin syllables. The number and
        // "Linux" each come back as one word spanning what was written.
        QTest::newRow("lexicon, Latin and characters")
            << QStringLiteral("2026年\ter4 ling2 er4 liu4 nian2\n用\tyong4\n")
            << QStringLiteral("我在2026年用Linux，很好。")
            << QStringList{"我", "在", "2026年", "用", "Linux", "很", "好"}
            << QStringList{"我在2026年用Linux，很好。"};
        // The quotation marks are left out of the sentence ranges, and "Wi-Fi" is one word.
        QTest::newRow("quoted sentences") << QString() << QStringLiteral("“你好。”他说。Wi-Fi!")
                                          << QStringList{"你", "好", "他", "说", "Wi-Fi"}
                                          << QStringList{"你好。", "他说。", "Wi-Fi!"};
        // Hangs on the normaliser.
        QTest::newRow("money said in words")
            << QString() << QStringLiteral("价格是￥13.5。")
            << QStringList{"价", "格", "是", "￥13.5"} << QStringList{"价格是￥13.5。"};
    }

    void mandarinWordsPointAtTheWrittenText() {
        QFETCH(QString, lexicon);
        QFETCH(QString, text);
        QFETCH(QStringList, words);
        if (!isEspeakRow())
            QSKIP("The Mandarin voice is eSpeak NG's; one run of it is enough");
        // The text is wrapped in speak tags, so positions count from the wrapped markup and the
        // ranges are taken from the same string.
        const Spoken spoken = speakToFile(u"<speak>"_s + text + u"</speak>"_s, Markup,
                                          u"cmn-Latn-pinyin"_s, lexiconOf(lexicon));
        const QString markup = u"<speak>"_s + text + u"</speak>"_s;
        QCOMPARE(rangesOf(markup, spoken.words), words);
        // QTEST compares with the current row's sentences column.
        QTEST(rangesOf(markup, spoken.sentences), "sentences");
        // Stream positions must rise strictly here, not merely never go back.
        for (qsizetype i = 1; i < spoken.words.size(); ++i)
            QVERIFY(spoken.words.at(i).streamPosition > spoken.words.at(i - 1).streamPosition);
        QVERIFY(spoken.words.last().streamPosition < spoken.samples.size());
    }

    // The user's lexicon changes nothing of what is shown (tst_cli hears that it changes the
    // sound: one process's eSpeak NG varies a little from one utterance to the next).
    void lexiconChangesNothingShown() {
        if (!isEspeakRow())
            QSKIP("The Mandarin voice is eSpeak NG's; one run of it is enough");
        const QString text = QStringLiteral("我在银行工作。明天见。");
        const Spoken plain = speakToFile(text, NotMarkup, u"cmn-Latn-pinyin"_s);
        const Spoken corrected =
            speakToFile(text, NotMarkup, u"cmn-Latn-pinyin"_s, lexiconOf(u"银行\tjin1 ku4\n"_s));
        QCOMPARE(rangesOf(text, corrected.words), rangesOf(text, plain.words));
        QCOMPARE(rangesOf(text, corrected.words),
                 (QStringList{"我", "在", "银", "行", "工", "作", "明", "天", "见"}));
        QCOMPARE(rangesOf(text, corrected.sentences), (QStringList{"我在银行工作。", "明天见。"}));
    }

    // Latin words are given to the English voice: their sound is its own, not what the
    // Mandarin voice alone makes of them (which spells "Windows" out). tst_mandarin checks
    // that pinyin-looking words count as Latin.
    void latinWordsSoundEnglish() {
        if (!isEspeakRow())
            QSKIP("The Mandarin voice is eSpeak NG's; one run of it is enough");
        const QString words = QStringLiteral("Windows Explorer, Long Fan Hang");
        // Speak is called without the async flag and Close follows straight after, with no wait in
        // between.
        const auto seconds = [&](const QString& voiceId, bool reader) {
            SpVoice voice;
            voice.setVoice(findToken(voice.GetVoices(), voiceId));
            voice.setMandarinReader(reader);
            const QString path = m_dir.filePath(QStringLiteral("latin.wav"));
            auto file = std::make_shared<SpFileStream>();
            file->Open(path);
            voice.setAudioOutputStream(file);
            voice.Speak(words, NotMarkup);
            file->Close();
            const WavInfo wav = readWav(path);
            // The length in seconds: frames divided by sample rate.
            return double(wav.frames) / wav.sampleRate;
        };
        // The baseline is the English voice with the reader on.
        const double english = seconds(u"gmw/en-US"_s, true);
        const double read = seconds(u"cmn-Latn-pinyin"_s, true);
        const double engineAlone = seconds(u"cmn-Latn-pinyin"_s, false);
        // The Mandarin voice with the reader must match English within 5 %, and without the reader
        // must differ from it by more than 15 %.
        QVERIFY2(std::abs(read - english) < 0.05 * english,
                 qPrintable(u"%1 s, in English %2 s"_s.arg(read).arg(english)));
        QVERIFY2(std::abs(engineAlone - english) > 0.15 * english,
                 qPrintable(u"%1 s alone, in English %2 s"_s.arg(engineAlone).arg(english)));
    }

  private:
    // Static, yet still read from the current global row; the eSpeak row is the one whose voice Id
    // starts with "gmw/".
    static bool isEspeakRow() {
        QFETCH_GLOBAL(QString, voiceId);
        return voiceId.startsWith(u"gmw/"_s);
    }

    // Parse problems are only logged, so a test goes on with whatever the lexicon kept.
    static std::shared_ptr<const mandarin::Lexicon> lexiconOf(const QString& lines) {
        QStringList problems;
        auto lexicon = std::make_shared<mandarin::Lexicon>(
            mandarin::Lexicon::fromText(lines.toUtf8(), u"test"_s, &problems));
        if (!problems.isEmpty())
            qWarning() << problems;
        return lexicon;
    }

    // Frames at which sound rises after at least 80 ms of quiet, found in 5 ms steps.
    static QList<qint64> soundRises(const QByteArray& pcm, int sampleRate) {
        // Reads the bytes as native-endian 16-bit samples; the caller must pass 16-bit mono PCM.
        const auto* samples = reinterpret_cast<const qint16*>(pcm.constData());
        // 5 ms per step: 110 frames at 22050 Hz.
        const qsizetype step = sampleRate / 200;
        QList<qint64> rises;
        // Starts as if 80 ms of quiet had passed already, so sound right at the start counts as a
        // rise.
        int quietSteps = 16;
        // Only whole steps are measured; a tail shorter than a step is ignored.
        for (qsizetype at = 0; at + step <= pcm.size() / 2; at += step) {
            double sum = 0;
            for (qsizetype i = at; i < at + step; ++i)
                sum += double(samples[i]) * samples[i];
            // Quiet means an RMS below 1 % of full scale, that is, below about 328.
            if (std::sqrt(sum / step) < 0.01 * 32768) {
                ++quietSteps;
                continue;
            }
            // 16 quiet steps of 5 ms make the 80 ms of quiet required.
            if (quietSteps >= 16)
                rises << at;
            // Any loud step resets the count, so a rise needs a full 80 ms of quiet again.
            quietSteps = 0;
        }
        return rises;
    }

    // Numbers each file scratch-1.wav, scratch-2.wav and so on, so streams spoken in the same test
    // never share a path.
    std::shared_ptr<SpFileStream> openScratchFile() {
        auto file = std::make_shared<SpFileStream>();
        file->Open(m_dir.filePath(QStringLiteral("scratch-%1.wav").arg(++m_scratchFiles)));
        return file;
    }
    int m_scratchFiles = 0;
};

// A core application with no GUI; the event loop it provides is what QSignalSpy::wait and the QTRY
// macros spin.
QTEST_GUILESS_MAIN(TestSpeech)
#include "tst_speech.moc"

#include "audioformat.h"
#include "engine.h"
#include "espeak/espeakengine.h"
#include "failure.h"
#include "spvoice.h"
#include "testsupport.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {
constexpr int Async = SpVoice::SVSFlagsAsync;
constexpr int Purge = SpVoice::SVSFPurgeBeforeSpeak;
constexpr int Markup = SpVoice::SVSFIsXML;
constexpr int NotMarkup = SpVoice::SVSFIsNotXML;
constexpr int PreviewFlags = Async | Purge | Markup;

const QString Sentence = QStringLiteral("The quick brown fox jumps over the lazy dog.");
const QString LongText =
    QStringLiteral("Speech that goes on for a while, so that there is time to stop it half way. ")
        .repeated(40);

SpObjectToken findToken(const SpObjectTokens& tokens, const QString& needle) {
    for (const SpObjectToken& token : tokens)
        if (token.Id().endsWith(needle) || token.GetDescription() == needle)
            return token;
    return {};
}
} // namespace

class TestSpeech : public QObject {
    Q_OBJECT

  private:
    SpObjectToken engineVoice(SpVoice& voice) {
        QFETCH_GLOBAL(QString, voiceId);
        return findToken(voice.GetVoices(), voiceId);
    }

    // Renders text into a WAV file of the given format and returns what the file holds.
    WavInfo render(const QString& text, int code = AudioFormats::DefaultCode, int rate = 0,
                   int flags = PreviewFlags) {
        SpVoice voice;
        voice.setVoice(engineVoice(voice));
        voice.setRate(rate);
        const QString path = m_dir.filePath(QStringLiteral("out.wav"));
        auto file = std::make_shared<SpFileStream>();
        file->Format().setType(code);
        file->Open(path);
        voice.setAllowAudioOutputFormatChangesOnNextSet(false);
        voice.setAudioOutputStream(file);
        voice.Speak(text, flags);
        voice.WaitUntilDone(-1);
        file->Close();
        return readWav(path);
    }

    QTemporaryDir m_dir;

  private slots:
    void initTestCase_data() {
        QTest::addColumn<QString>("voiceId");
        // Each piece of text between tags is its own utterance, with the engine's own
        // lead-in and trailing pause.
        QTest::addColumn<double>("pauseOfAPiece");
        QTest::newRow("espeak") << QStringLiteral("gmw/en-US") << 0.3;
        QTest::newRow("flite") << QStringLiteral("Flite:slt") << 0.9;
    }

    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void formatsMatchTheirCode_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("sampleRate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("channels");
        const int rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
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
        static QMap<QString, double> nativeSeconds;
        QFETCH_GLOBAL(QString, voiceId);
        if (!nativeSeconds.contains(voiceId))
            nativeSeconds[voiceId] = render(Sentence).seconds();

        const WavInfo wav = render(Sentence, code);
        QVERIFY(wav.valid);
        QCOMPARE(wav.sampleRate, sampleRate);
        QCOMPARE(wav.bitsPerSample, bits);
        QCOMPARE(wav.channels, channels);
        QVERIFY2(wav.rms > 0.01, qPrintable(QString::number(wav.rms)));
        QVERIFY2(qAbs(wav.seconds() - nativeSeconds[voiceId]) < 0.03 * nativeSeconds[voiceId],
                 qPrintable(QStringLiteral("%1 s against %2 s")
                                .arg(wav.seconds())
                                .arg(nativeSeconds[voiceId])));
    }

    void rateScalesTheLength() {
        const double normal = render(Sentence, 22, 0).seconds();
        const double slow = render(Sentence, 22, -10).seconds();
        const double fast = render(Sentence, 22, 10).seconds();
        // espeak-ng cannot go below 80 words a minute, which is 2.2 times slower.
        QVERIFY2(slow / normal > 1.8 && slow / normal < 3.6,
                 qPrintable(QString::number(slow / normal)));
        QVERIFY2(normal / fast > 2.2 && normal / fast < 3.6,
                 qPrintable(QString::number(normal / fast)));
    }

    void markupIsObeyedNotSpoken_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("plain");
        QTest::addColumn<double>("extraSeconds"); // expected length minus the plain text's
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
    void markupIsObeyedNotSpoken() {
        QFETCH(QString, text);
        QFETCH(QString, plain);
        QFETCH(double, extraSeconds);
        QFETCH(int, pieces);
        QFETCH_GLOBAL(double, pauseOfAPiece);
        const double plainSeconds = render(plain).seconds();
        const double extra = render(text).seconds() - plainSeconds;
        const double seconds = plainSeconds + extra;
        QVERIFY2(extra > extraSeconds - 0.2 &&
                     extra < extraSeconds + 0.2 + pauseOfAPiece * (pieces - 1),
                 qPrintable(QStringLiteral("%1 s against %2 s").arg(seconds).arg(plainSeconds)));
    }

    void markupChangesHowItSounds() {
        QVERIFY(render(QStringLiteral("<volume level=\"0\">Hello world</volume>")).rms < 0.001);
        const double normal = render(Sentence).seconds();
        const double fast =
            render(QStringLiteral("<rate absspeed=\"10\">%1</rate>").arg(Sentence)).seconds();
        QVERIFY2(fast < 0.6 * normal, qPrintable(QStringLiteral("%1 / %2").arg(fast).arg(normal)));
    }

    void textThatIsNotMarkupIsSpoken_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("comparisons") << "a<b && c>d";
        QTest::newRow("ampersand") << "AT&T";
        QTest::newRow("less than") << "5 < 6";
        QTest::newRow("lone bracket") << "< and";
    }
    void textThatIsNotMarkupIsSpoken() {
        QFETCH(QString, text);
        const WavInfo asMarkup = render(text, 22, 0, PreviewFlags);
        const WavInfo asText = render(text, 22, 0, Async | Purge | NotMarkup);
        QVERIFY(asText.rms > 0.01);
        // espeak-ng varies by a few samples from run to run.
        QVERIFY2(
            qAbs(asMarkup.frames - asText.frames) < asText.frames / 100,
            qPrintable(QStringLiteral("%1 against %2").arg(asMarkup.frames).arg(asText.frames)));
    }

    void brokenMarkupFails_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("unterminated tag") << "Hello <silence msec=\"500\" world";
        QTest::newRow("not a number") << "Hello <silence msec=\"long\"/> world";
    }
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
        const SpObjectToken other = findToken(voice.GetVoices(), QStringLiteral("Flite:kal16"));
        voice.setVoice(start);
        voice.setAudioOutputStream(openScratchFile());
        QSignalSpy changes(&voice, &SpVoice::VoiceChange);
        QSignalSpy ends(&voice, &SpVoice::EndStream);
        voice.Speak(QStringLiteral("Hi <voice required=\"Name=kal16\">there</voice> friend. "
                                   "<voice required=\"Name=Nobody Known\">Bye.</voice>"),
                    PreviewFlags);
        QTRY_COMPARE(ends.count(), 1);
        QCOMPARE(changes.count(), 2);
        QCOMPARE(changes.at(0).at(2).value<SpObjectToken>().Id(), other.Id());
        QCOMPARE(changes.at(1).at(2).value<SpObjectToken>().Id(), start.Id());
    }

    void fileStreamFailures_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("sizeLimit");
        QTest::newRow("missing folder") << m_dir.filePath("no/such/folder/x.wav") << qint64(-1);
        QTest::newRow("full disk") << "/dev/full" << qint64(-1);
        QTest::newRow("past the size limit") << m_dir.filePath("big.wav") << qint64(2000);
    }
    void fileStreamFailures() {
        QFETCH(QString, path);
        QFETCH(qint64, sizeLimit);
        SpVoice voice;
        voice.setVoice(engineVoice(voice));
        auto file = std::make_shared<SpFileStream>();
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
        QVERIFY(description.contains(QFileInfo(path).fileName()));
        if (path.startsWith(m_dir.path()))
            QVERIFY(!QFile::exists(path)); // nothing left that looks whole
        QVERIFY(QFileInfo(QStringLiteral("/dev/full")).exists());
    }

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
        const int first = voice.Speak(LongText, PreviewFlags);
        const int second = voice.Speak(Sentence, Async | Markup);
        const int third = voice.Speak(Sentence, PreviewFlags); // purges the second
        QVERIFY(voice.WaitUntilDone(-1));
        QCOMPARE(voice.RunningState(), SpVoice::SRSEDone);
        QTRY_COMPARE(ends.count(), 3);
        QSet<int> numbers;
        for (const auto& end : ends)
            numbers << end.at(0).toInt();
        QCOMPARE(numbers, (QSet<int>{first, second, third}));
    }

    void voicesAreStableAndDescribed() {
        SpVoice voice;
        const SpObjectTokens once = voice.GetVoices();
        const SpObjectTokens again = voice.GetVoices();
        QVERIFY(once.Count() > 10);
        QCOMPARE(again.Count(), once.Count());
        QSet<QString> descriptions;
        for (int i = 0; i < once.Count(); ++i) {
            QCOMPARE(again.Item(i).Id(), once.Item(i).Id());
            QCOMPARE(again.Item(i).GetDescription(0), once.Item(i).GetDescription(0));
            const QString description = once.Item(i).GetDescription();
            QVERIFY(description.startsWith(QLatin1String("eSpeak NG")) ||
                    description.startsWith(QLatin1String("Flite")));
            QVERIFY2(description.contains(QRegularExpression(QStringLiteral("\\[[a-z0-9-]+\\]$"))),
                     qPrintable(description));
            descriptions << description;
        }
        QCOMPARE(descriptions.size(), qsizetype(once.Count()));
        for (const char* flite : {"kal", "kal16", "awb", "rms", "slt"})
            QVERIFY(!findToken(once, QStringLiteral("Flite:") + QLatin1String(flite)).isNull());
        QVERIFY_THROWS_EXCEPTION(Failure, once.Item(once.Count()));
    }

    void mandarinIsSpokenWithTones() {
        SpVoice voice;
        const SpObjectToken mandarin =
            findToken(voice.GetVoices(), QStringLiteral("cmn-Latn-pinyin"));
        QVERIFY(!mandarin.isNull());
        EspeakEngine* espeak = nullptr;
        for (Engine* engine : installedEngines())
            if (auto* found = dynamic_cast<EspeakEngine*>(engine))
                espeak = found;
        QVERIFY(espeak);
        const QString phonemes =
            espeak->phonemes(mandarin.Id().section(':', 1), QStringLiteral("你好世界"));
        // Tones show as pitch digits after each syllable, never as English number words.
        QVERIFY2(phonemes.count(QRegularExpression(QStringLiteral("[a-zA-Z:'@]+[1-5]{2}"))) >= 4,
                 qPrintable(phonemes));
        QVERIFY2(!phonemes.contains(QLatin1String("(en)")), qPrintable(phonemes));
        QVERIFY2(!phonemes.contains(QLatin1String("Tr'i:")), qPrintable(phonemes));
    }

    void speechIsHeardOnTheChosenDevice() {
        if (!testSinksAvailable())
            QSKIP("no private sound server");
        SpVoice voice;
        voice.setVoice(engineVoice(voice));
        const SpObjectToken sinkB = findToken(voice.GetAudioOutputs(), testSinkDescription('B'));
        QVERIFY(!sinkB.isNull());
        voice.setAudioOutput(sinkB);
        MonitorRecorder onA(testSinkName('A')), onB(testSinkName('B'));
        QVERIFY(onA.start() && onB.start());
        voice.Speak(Sentence, PreviewFlags);
        QVERIFY(voice.WaitUntilDone(20000));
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
        const double bytesPerSecond =
            stream->speechFormat().sampleRate * stream->speechFormat().bytesPerFrame();
        MonitorRecorder onA(testSinkName('A'));
        QVERIFY(onA.start());
        QSignalSpy ends(&voice, &SpVoice::EndStream);
        voice.Speak(LongText, PreviewFlags);
        QTRY_VERIFY_WITH_TIMEOUT(onA.recentRms(300) > 0.01, 10000);
        QElapsedTimer clock;
        clock.start();
        const qint64 before = stream->bytesHeard();
        QThread::msleep(1000);
        const qint64 after = stream->bytesHeard();
        const double seconds = clock.elapsed() / 1000.0;
        QVERIFY2(qAbs((after - before) / bytesPerSecond - seconds) < 0.1,
                 qPrintable(QStringLiteral("%1 s heard in %2 s")
                                .arg((after - before) / bytesPerSecond)
                                .arg(seconds)));

        voice.Speak(QString(), Purge);
        const qint64 stopped = stream->bytesHeard();
        QThread::msleep(300);
        QCOMPARE(stream->bytesHeard(), stopped);
        QTRY_COMPARE(ends.count(), 1);

        // Speech played to its end has been heard whole.
        voice.Speak(Sentence, Markup);
        QTRY_COMPARE(ends.count(), 2);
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
        QCOMPARE(voice.RunningState(), SpVoice::SRSEDone);
        QThread::msleep(400);
        onA.recentRms(10);
        QThread::msleep(500);
        QVERIFY2(onA.recentRms(500) < 0.001, "still speaking after the purge");
        QTRY_COMPARE(ends.count(), 1);
    }

    // Runs this test program again with no sound server reachable.
    void noSoundServerMeansNoDevices() {
        if (qEnvironmentVariableIsSet("LIRRATO_NO_SERVER_CHILD")) {
            SpVoice voice;
            QCOMPARE(voice.GetAudioOutputs().Count(), 0);
            QVERIFY_THROWS_EXCEPTION(Failure, voice.Speak(Sentence, Markup)); // no device
            QCOMPARE(render(Sentence).valid, true);
            return;
        }
        QFETCH_GLOBAL(QString, voiceId);
        if (voiceId != QLatin1String("gmw/en-US"))
            QSKIP("once is enough");
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LIRRATO_NO_SERVER_CHILD"), QStringLiteral("1"));
        env.insert(QStringLiteral("PULSE_SERVER"), m_dir.filePath(QStringLiteral("no-server")));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("noSoundServerMeansNoDevices:espeak")});
        QVERIFY(child.waitForFinished(60000));
        QVERIFY2(child.exitCode() == 0, child.readAllStandardOutput().constData());
    }

  private:
    std::shared_ptr<SpFileStream> openScratchFile() {
        auto file = std::make_shared<SpFileStream>();
        file->Open(m_dir.filePath(QStringLiteral("scratch.wav")));
        return file;
    }
};

QTEST_GUILESS_MAIN(TestSpeech)
#include "tst_speech.moc"

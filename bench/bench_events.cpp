// How well word notifications keep time with the sound: words apart by clear pauses are
// spoken on a null sink whose monitor is recorded; each word's audible onset is compared
// with the moment its notification arrived. Also counts what reaches the user-interface
// thread: the CPU it spends while a preview is followed word by word, and the notifications
// queued to it while a long text is rendered into a file no one follows.
// Run inside scripts/test-env.sh.
#include "conversionjob.h"
#include "mp3encoder.h"
#include "spvoice.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sys/resource.h>

namespace {

constexpr int Rate = MonitorRecorder::SampleRate;
constexpr int WindowMs = 5;
constexpr int QuietBeforeOnsetMs = 100;
constexpr int MatchWithinMs = 300;

const QStringList Words = {"apple",  "river",  "candle",  "mountain", "pepper", "window",
                           "silver", "garden", "thunder", "basket",   "copper", "meadow"};

// The monitor's samples, and when the first of them was played by the clock of the run.
struct Recording {
    QByteArray samples;
    double startMs = 1e18;
};

// Reads arrive late but never early, so the earliest estimate of the start is the best.
void readMonitor(QProcess& parec, const QElapsedTimer& clock, Recording& recording) {
    recording.samples += parec.readAllStandardOutput();
    const double frames = recording.samples.size() / 2.0;
    recording.startMs =
        std::min(recording.startMs, clock.nsecsElapsed() / 1e6 - frames * 1000.0 / Rate);
}

// Milliseconds from the recording's start at which sound rises after a pause.
QList<double> onsets(const QByteArray& samples) {
    const auto* s = reinterpret_cast<const qint16*>(samples.constData());
    const qsizetype window = Rate * WindowMs / 1000;
    const qsizetype count = samples.size() / 2;
    QList<double> found;
    int quietWindows = 0;
    for (qsizetype at = 0; at + window <= count; at += window) {
        double sum = 0;
        for (qsizetype i = at; i < at + window; ++i)
            sum += double(s[i]) * s[i];
        const double rms = std::sqrt(sum / window) / 32768.0;
        if (rms < 0.01) {
            ++quietWindows;
            continue;
        }
        if (quietWindows * WindowMs >= QuietBeforeOnsetMs)
            found << at * 1000.0 / Rate;
        quietWindows = 0;
    }
    return found;
}

SpObjectToken find(const SpObjectTokens& tokens, const QString& needle) {
    for (const SpObjectToken& token : tokens)
        if (token.Id().endsWith(needle) || token.GetDescription() == needle)
            return token;
    std::fprintf(stderr, "not found: %s\n", qPrintable(needle));
    std::exit(1);
}

struct Figures {
    qsizetype words = 0;
    qsizetype onsets = 0;
    qsizetype matched = 0;
    double median = 0;
    double worst = 0;
    double meanSigned = 0;
};

Figures measure(const QString& voiceId, const QString& text, int flags) {
    SpVoice voice;
    voice.setVoice(find(voice.GetVoices(), voiceId));
    voice.setAudioOutput(find(voice.GetAudioOutputs(), testSinkDescription('A')));
    // A suspended sink's monitor is silent until the sink wakes, so silence keeps it awake.
    QProcess keepAwake;
    keepAwake.setStandardInputFile(QStringLiteral("/dev/zero"));
    keepAwake.start(QStringLiteral("pacat"),
                    {QStringLiteral("-d"), testSinkName('A'), QStringLiteral("--raw"),
                     QStringLiteral("--format=s16le"), QStringLiteral("--channels=1"),
                     QStringLiteral("--rate=%1").arg(Rate)});
    QElapsedTimer clock;
    clock.start();
    Recording recording;
    QProcess parec;
    QObject::connect(&parec, &QProcess::readyReadStandardOutput,
                     [&] { readMonitor(parec, clock, recording); });
    parec.start(QStringLiteral("parec"),
                {QStringLiteral("-d"), testSinkName('A') + QStringLiteral(".monitor"),
                 QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
                 QStringLiteral("--channels=1"), QStringLiteral("--rate=%1").arg(Rate),
                 QStringLiteral("--latency-msec=10")});
    if (!parec.waitForStarted(5000)) {
        std::fprintf(stderr, "parec did not start\n");
        std::exit(1);
    }
    QList<double> arrivals;
    QObject::connect(&voice, &SpVoice::Word, [&](int, const QVariant&, int, int) {
        arrivals << clock.nsecsElapsed() / 1e6;
    });
    QEventLoop loop;
    QObject::connect(&voice, &SpVoice::EndStream, &loop, &QEventLoop::quit);
    // Speaks once the monitor has delivered a stretch of silence to find the first onset in.
    QTimer start;
    QObject::connect(&start, &QTimer::timeout, &voice, [&] {
        if (recording.samples.size() < Rate) // half a second
            return;
        start.stop();
        voice.Speak(text, flags | SpVoice::SVSFlagsAsync);
    });
    start.start(10);
    loop.exec();
    QTimer::singleShot(500, &loop, &QEventLoop::quit);
    loop.exec();
    parec.terminate();
    parec.waitForFinished(5000);
    readMonitor(parec, clock, recording);
    keepAwake.terminate();
    keepAwake.waitForFinished(5000);

    const QList<double> heard = onsets(recording.samples);
    Figures figures;
    figures.words = arrivals.size();
    figures.onsets = heard.size();
    // A pause too short to find is no reason to pair a word with its neighbour's onset.
    QList<double> offsets;
    for (const double arrival : arrivals) {
        double nearest = 1e18;
        for (const double onset : heard)
            if (std::abs(arrival - (recording.startMs + onset)) < std::abs(nearest))
                nearest = arrival - (recording.startMs + onset);
        if (std::abs(nearest) > MatchWithinMs)
            continue;
        offsets << std::abs(nearest);
        figures.meanSigned += nearest;
    }
    figures.matched = offsets.size();
    if (offsets.isEmpty())
        return figures;
    figures.meanSigned /= offsets.size();
    std::sort(offsets.begin(), offsets.end());
    figures.median = offsets.at(offsets.size() / 2);
    figures.worst = offsets.last();
    return figures;
}

// Counts the events delivered on the thread it lives in; queued notifications arrive as
// meta calls, timers as timer events.
class EventCounter : public QObject {
  public:
    EventCounter() { QCoreApplication::instance()->installEventFilter(this); }
    ~EventCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
    qint64 metaCalls = 0;
    qint64 timers = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MetaCall)
            ++metaCalls;
        else if (event->type() == QEvent::Timer)
            ++timers;
        return false;
    }
};

double cpuMs(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

const QString LongText =
    QStringLiteral("Speech that goes on for a while, so that there is time to measure it. ")
        .repeated(400);

// A preview followed word by word, as the window does, for a few seconds of speech.
void measurePreviewCpu(const QString& voiceId) {
    constexpr int SpeakMs = 4000;
    SpVoice voice;
    voice.setVoice(find(voice.GetVoices(), voiceId));
    voice.setAudioOutput(find(voice.GetAudioOutputs(), testSinkDescription('A')));
    qint64 words = 0;
    QObject::connect(&voice, &SpVoice::Word, [&](int, const QVariant&, int, int) { ++words; });
    QObject::connect(&voice, &SpVoice::Sentence, [](int, const QVariant&, int, int) {});
    EventCounter events;
    const double uiBefore = cpuMs(RUSAGE_THREAD);
    const double allBefore = cpuMs(RUSAGE_SELF);
    voice.Speak(LongText, SpVoice::SVSFlagsAsync | SpVoice::SVSFIsNotXML);
    QEventLoop loop;
    QTimer::singleShot(SpeakMs, &loop, &QEventLoop::quit);
    loop.exec();
    const double ui = cpuMs(RUSAGE_THREAD) - uiBefore;
    const double all = cpuMs(RUSAGE_SELF) - allBefore;
    voice.Speak(QString(), SpVoice::SVSFPurgeBeforeSpeak);
    std::printf("preview %-10s %5d ms: ui thread %6.1f ms cpu, %5lld timer and %5lld queued "
                "events, %4lld words; process %7.1f ms cpu\n",
                qPrintable(voiceId), SpeakMs, ui, events.timers, events.metaCalls, words, all);
}

// A long text rendered into a file while the window listens for the words of its preview:
// spoken into the voice's own stream, the listener gets every word; spoken as a task of
// its own that wants no words, none reach the thread.
void measureConversionEvents(const QString& voiceId) {
    SpVoice voice;
    voice.setVoice(find(voice.GetVoices(), voiceId));
    QObject::connect(&voice, &SpVoice::Word, [](int, const QVariant&, int, int) {});
    QObject::connect(&voice, &SpVoice::Sentence, [](int, const QVariant&, int, int) {});
    QTemporaryDir dir;
    qint64 counts[2] = {};
    for (const bool ownTask : {false, true}) {
        auto file = std::make_shared<SpFileStream>();
        file->Open(dir.filePath(QStringLiteral("book.wav")));
        EventCounter events;
        QEventLoop loop;
        std::unique_ptr<SpeechTask> task;
        const int flags = SpVoice::SVSFlagsAsync | SpVoice::SVSFIsNotXML;
        if (ownTask) {
            task = voice.Speak(LongText, flags, file);
            QObject::connect(task.get(), &SpeechTask::EndStream, &loop, &QEventLoop::quit);
        } else {
            voice.setAudioOutputStream(file);
            QObject::connect(&voice, &SpVoice::EndStream, &loop, &QEventLoop::quit);
            voice.Speak(LongText, flags);
        }
        loop.exec();
        counts[ownTask] = events.metaCalls;
        file->Close();
    }
    std::printf("conversion %-10s: %6lld events queued to the ui thread into the voice's stream, "
                "%6lld as a task of its own\n",
                qPrintable(voiceId), counts[0], counts[1]);
}

// The same, through the conversion the window and lirrato-convert start: what reaches the
// thread while the book is rendered, and how many of its words the window's listener gets.
void measureConversionJobEvents(const QString& voiceId) {
    SpVoice voice;
    voice.setVoice(find(voice.GetVoices(), voiceId));
    qint64 words = 0;
    QObject::connect(&voice, &SpVoice::Word, [&](int, const QVariant&, int, int) { ++words; });
    QObject::connect(&voice, &SpVoice::Sentence, [](int, const QVariant&, int, int) {});
    QTemporaryDir dir;
    ConversionJob::Plan plan;
    plan.mp3 = dir.filePath(QStringLiteral("book.mp3"));
    plan.wav = dir.filePath(QStringLiteral("book.wav"));
    plan.speakFlags = SpVoice::SVSFlagsAsync | SpVoice::SVSFIsNotXML;
    plan.encoder = Mp3Encoder::locate(QCoreApplication::applicationDirPath());
    ConversionJob job(voice, ConversionJob::Source::ofText(LongText, {}), plan);
    QEventLoop loop;
    EventCounter events;
    qint64 whileRendering = -1;
    QObject::connect(&job, &ConversionJob::renderingDone,
                     [&] { whileRendering = events.metaCalls; });
    QObject::connect(&job, &ConversionJob::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    std::printf("conversion job %-6s: %6lld events queued to the ui thread while rendering, "
                "%6lld words to the window's listener\n",
                qPrintable(voiceId), whileRendering, words);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!testSinksAvailable()) {
        std::fprintf(stderr, "run inside scripts/test-env.sh\n");
        return 1;
    }
    const QString breaks = QStringLiteral("<speak>") +
                           Words.join(QStringLiteral("<break time=\"400ms\"/>")) +
                           QStringLiteral("</speak>");
    const QString commas = Words.join(QStringLiteral(", ")) + QLatin1Char('.');
    struct Case {
        const char* name;
        QString voice;
        QString text;
        int flags;
    } cases[] = {
        {"espeak, breaks", QStringLiteral("gmw/en-US"), breaks, SpVoice::SVSFIsXML},
        {"espeak, commas", QStringLiteral("gmw/en-US"), commas, SpVoice::SVSFIsNotXML},
        {"flite, breaks", QStringLiteral("Flite:slt"), breaks, SpVoice::SVSFIsXML},
        {"flite, commas", QStringLiteral("Flite:slt"), commas, SpVoice::SVSFIsNotXML},
    };
    std::printf("%-16s %6s %7s %8s %10s %10s %12s\n", "case", "words", "onsets", "matched",
                "median ms", "worst ms", "mean late ms");
    for (const Case& c : cases) {
        const Figures f = measure(c.voice, c.text, c.flags);
        std::printf("%-16s %6lld %7lld %8lld %10.1f %10.1f %12.1f\n", c.name, qint64(f.words),
                    qint64(f.onsets), qint64(f.matched), f.median, f.worst, f.meanSigned);
    }
    for (const QString voiceId : {QStringLiteral("gmw/en-US"), QStringLiteral("Flite:slt")})
        measurePreviewCpu(voiceId);
    for (const QString voiceId : {QStringLiteral("gmw/en-US"), QStringLiteral("Flite:slt")})
        measureConversionEvents(voiceId);
    for (const QString voiceId : {QStringLiteral("gmw/en-US"), QStringLiteral("Flite:slt")})
        measureConversionJobEvents(voiceId);
    std::printf("aim: median under 50 ms, worst under 100 ms, every word matched to an onset "
                "within %d ms\n",
                MatchWithinMs);
    return 0;
}

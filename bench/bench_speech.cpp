// Time to first audio and file rendering speed of the speech layer, against espeak-ng's
// own command on the same text and voice, measured in the same run.
#include "devicestream.h"
#include "spvoice.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>

namespace {

// A device stream that notes when the first PCM reaches the device.
class TimedDeviceStream : public SpAudioDeviceStream {
  public:
    using SpAudioDeviceStream::SpAudioDeviceStream;
    // Started by firstAudioMs() just before Speak, so firstAudioMs is measured from the request.
    QElapsedTimer clock;
    qint64 firstAudioMs = -1;
    // Notes the time only on the first call, then passes the PCM on unchanged, so playback itself
    // is not altered.
    void write(const QByteArray& pcm, const std::atomic<bool>& cancelled) override {
        if (firstAudioMs < 0)
            firstAudioMs = clock.elapsed();
        SpAudioDeviceStream::write(pcm, cancelled);
    }
};

QString readText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(path));
        std::exit(1);
    }
    return QString::fromUtf8(file.readAll());
}

// For example, the key "gmw/en-US" matches a token id ending in ":gmw/en-US". With no match the
// program exits.
SpObjectToken voiceWithKey(SpVoice& voice, const QString& key) {
    for (const SpObjectToken& token : voice.GetVoices())
        if (token.Id().endsWith(QLatin1Char(':') + key))
            return token;
    std::fprintf(stderr, "no voice %s\n", qPrintable(key));
    std::exit(1);
}

// Uses a new stream on the first output device for each call. It polls until the first PCM arrives
// or the voice stops speaking, then purges the rest, so long and short texts cost the same wait.
// It returns -1 when the voice stopped without writing.
qint64 firstAudioMs(SpVoice& voice, const QString& text) {
    auto stream = std::make_shared<TimedDeviceStream>(audioOutputDevices().value(0));
    voice.setAllowAudioOutputFormatChangesOnNextSet(false);
    voice.setAudioOutputStream(stream);
    stream->clock.start();
    voice.Speak(text,
                SpVoice::SVSFlagsAsync | SpVoice::SVSFPurgeBeforeSpeak | SpVoice::SVSFIsNotXML);
    while (stream->firstAudioMs < 0 && voice.RunningState() == SpVoice::SRSEIsSpeaking)
        QThread::msleep(1);
    voice.Speak(QString(), SpVoice::SVSFPurgeBeforeSpeak);
    return stream->firstAudioMs;
}

// Speak is synchronous here, so the elapsed time covers the whole rendering. Close() is inside the
// timed part.
double renderSeconds(SpVoice& voice, const QString& text, const QString& path) {
    auto file = std::make_shared<SpFileStream>();
    file->Format().setType(22);
    file->Open(path);
    voice.setAllowAudioOutputFormatChangesOnNextSet(false);
    voice.setAudioOutputStream(file);
    QElapsedTimer clock;
    clock.start();
    voice.Speak(text, SpVoice::SVSFIsNotXML);
    file->Close();
    return clock.elapsed() / 1000.0;
}

// The time includes starting the espeak-ng process, and waitForFinished(-1) waits with no timeout.
double espeakSeconds(const QString& espeakVoice, const QString& textPath, const QString& wavPath) {
    QProcess espeak;
    QElapsedTimer clock;
    clock.start();
    espeak.start(QStringLiteral("espeak-ng"),
                 {QStringLiteral("-v"), espeakVoice, QStringLiteral("-w"), wavPath,
                  QStringLiteral("-f"), textPath});
    espeak.waitForFinished(-1);
    return clock.elapsed() / 1000.0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString english = QStringLiteral("/usr/share/common-licenses/GPL-3");
    // The Chinese read-me, ten times over, so that the timing is not lost in noise.
    const QString chinese = dir.filePath(QStringLiteral("chinese.txt"));
    {
        // The read-me is taken from the directory of the executable. It is written out as UTF-8,
        // so espeak-ng's -f reads the same text the voice speaks.
        const QString readme =
            readText(QCoreApplication::applicationDirPath() + QStringLiteral("/readme.txt"));
        QFile out(chinese);
        out.open(QIODevice::WriteOnly);
        out.write(readme.repeated(10).toUtf8());
    }
    struct Case {
        const char* name;
        QString path;
        QString key;
        QString espeakVoice;
    } cases[] = {{"English (GPL-3)", english, QStringLiteral("gmw/en-US"), QStringLiteral("en-us")},
                 {"Chinese (readme x10)", chinese, QStringLiteral("sit/cmn-Latn-pinyin"),
                  QStringLiteral("cmn-latn-pinyin")}};

    SpVoice voice;
    // Without an output device, both first-audio columns print -1.
    const bool haveDevice = !audioOutputDevices().isEmpty();
    std::printf("%-22s %8s %12s %12s %10s %10s %7s\n", "text", "chars", "first(short)",
                "first(long)", "lirrato s", "espeak s", "ratio");
    for (const Case& c : cases) {
        const QString text = readText(c.path);
        voice.setVoice(voiceWithKey(voice, c.key));
        // Text up to the first '.', cut to at most 80 characters, stands for a short request.
        const QString firstSentence = text.section(QLatin1Char('.'), 0, 0).left(80);
        const qint64 shortMs = haveDevice ? firstAudioMs(voice, firstSentence) : -1;
        const qint64 longMs = haveDevice ? firstAudioMs(voice, text) : -1;
        // Warm both up once, then take the better of three runs each.
        double ours = 1e9, theirs = 1e9;
        for (int run = 0; run < 3; ++run) {
            // Both renderers overwrite the same file each run, and the best of three is kept for
            // each.
            ours = std::min(ours,
                            renderSeconds(voice, text, dir.filePath(QStringLiteral("ours.wav"))));
            theirs = std::min(theirs, espeakSeconds(c.espeakVoice, c.path,
                                                    dir.filePath(QStringLiteral("theirs.wav"))));
        }
        // A ratio below 1 means the speech layer rendered faster than espeak-ng.
        std::printf("%-22s %8lld %10lldms %10lldms %10.2f %10.2f %7.2f\n", c.name,
                    qint64(text.size()), shortMs, longMs, ours, theirs, ours / theirs);
    }
    std::printf("aim: first audio within 100 ms at any length; ratio at most 1.10\n");
    return 0;
}

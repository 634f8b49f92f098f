/*
 * Tests the MP3 encoder and whole conversions end to end. Helpers synthesize PCM, write it into a
 * growing WAV from a second thread while handing the same blocks to Mp3Encoder, then decode the
 * result with mpg123 and libsndfile and compare it with the source window by window, lag by lag.
 * Other tests read tags back with readMp3Facts and run lame scripts that fail in set ways. They
 * also check how lame is located and drive Conversion with an SpVoice, including cancellation. The
 * work folder is the current directory for the whole case, and cleanup puts PATH back after every
 * test, since locate replaces it.
 */
#include "audioformat.h"
#include "conversion.h"
#include "failure.h"
#include "mp3encoder.h"
#include "spvoice.h"
#include "testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <sndfile.h>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// initTestCase requires this file to be executable; request() uses it, and the scripts in failures
// and silentVersionHoldsNothingUp exec it so that their other calls reach the real encoder.
const QString RealLame = u"/usr/bin/lame"_s;
// What lame --version tells of the installed lame.
const QString LameTool = u"LAME 3.100"_s;
// Only guards against a hang; rendering and encoding share a loaded machine.
constexpr int Wait = 120000;
// request() puts these flags on every conversion, and voiceKeepsItsOwnOutput speaks with them too;
// the async flag makes the tests wait through the event loop.
constexpr int SpeakFlags = SpVoice::SVSFlagsAsync | SpVoice::SVSFIsXML;

// Interleaved samples, full scale 1.
struct Sound {
    // Rate and channels stay 0 when a file cannot be read or decoded, so the format comparisons
    // fail instead of passing by accident.
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;
    // With no channels this returns 0 instead of dividing by zero; a failed decode therefore shows
    // as zero frames.
    qint64 frames() const { return channels ? qint64(samples.size()) / channels : 0; }
};

// Gives an empty array when the file cannot be opened, so a missing file compares as empty
// content.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// libsndfile delivers the samples as interleaved floats whatever the file's bit depth; on failure
// to open, the empty Sound with rate 0 comes back.
Sound readSound(const QString& path) {
    Sound sound;
    SF_INFO info{};
    SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file)
        return sound;
    sound.rate = info.samplerate;
    sound.channels = info.channels;
    // Room for the frame count the header claims.
    sound.samples.resize(size_t(info.frames * info.channels));
    // Shrinks to what was really read: if 1000 of 1024 stereo frames arrive, 2000 samples remain.
    sound.samples.resize(size_t(sf_readf_float(file, sound.samples.data(), info.frames)) *
                         size_t(info.channels));
    sf_close(file);
    return sound;
}

// Any non-zero result from mpg123, including failure to start it, gives an empty Sound, so later
// frame counts fail rather than crash; the temporary WAV beside the MP3 is removed after reading.
Sound decodeMp3(const QString& mp3) {
    const QString wav = mp3 + u".decoded.wav"_s;
    if (QProcess::execute(u"mpg123"_s, {u"-q"_s, u"-w"_s, wav, mp3}) != 0)
        return {};
    Sound sound = readSound(wav);
    QFile::remove(wav);
    return sound;
}

// Speech-like audio: tones of changing pitch and loudness with soft edges, between pauses
// of digital silence, some too short for a cut. Pitches scale with the rate, so that a
// shift by one sample shows at every rate.
QByteArray speechLike(const PcmFormat& format, double seconds) {
    std::vector<double> frames; // mono signal; the second channel is derived from it
    const int rate = format.sampleRate;
    const double pauses[] = {0.06, 0.45, 0.15, 0.6};
    // A fixed-seed linear congruential generator: every call builds the same signal, and dividing
    // by 2^32 maps each state into [0, 1).
    quint32 state = 12345;
    auto next = [&state] { return (state = state * 1664525u + 1013904223u) / 4294967296.0; };
    // Adds whole segments until at least seconds * rate frames exist; the resize below trims the
    // overshoot.
    for (int segment = 0; frames.size() < size_t(seconds * rate); ++segment) {
        // Segments last 0.4 to 1.6 s, at 22050 Hz from 8820 to 35280 frames.
        const qint64 length = qint64((0.4 + 1.2 * next()) * rate);
        // f1 lies between 0.02 and 0.07 of the rate (441 to 1543.5 Hz at 22050 Hz), and f2 is 1.5
        // to 2.5 times f1, at most 0.175 of the rate, well below half the rate.
        const double f1 = (0.02 + 0.05 * next()) * rate;
        const double f2 = f1 * (1.5 + next());
        const double level = 0.3 + 0.3 * next();
        // A 10 ms ramp: 220 frames at 22050 Hz, 80 at 8000 Hz.
        const qint64 fade = rate / 100;
        for (qint64 i = 0; i < length; ++i) {
            // The gain rises from 0 to 1 over the first fade frames and falls back to 0 over the
            // last; at i = 110 with a fade of 220 it is 0.5. Segments are always longer than two
            // fades.
            const double edge = std::min({1.0, double(i) / fade, double(length - 1 - i) / fade});
            const double t = double(i) / rate;
            frames.push_back(
                level * edge *
                (0.7 * std::sin(2 * M_PI * f1 * t) + 0.3 * std::sin(2 * M_PI * f2 * t)));
        }
        // Pauses cycle through the four lengths, one after each segment, as exact zeros.
        frames.resize(frames.size() + size_t(pauses[segment % 4] * rate), 0.0);
    }
    // Trims to exactly seconds * rate frames, so the last segment or pause may be cut short.
    frames.resize(size_t(seconds * rate));

    QByteArray pcm;
    pcm.reserve(qsizetype(frames.size()) * format.bytesPerFrame());
    for (size_t i = 0; i < frames.size(); ++i) {
        for (int channel = 0; channel < format.channels; ++channel) {
            // The second channel lags a little, so swapped channels would show.
            const double value = channel == 0 ? frames[i] : (i >= 7 ? frames[i - 7] : 0.0);
            if (format.bitsPerSample == 8) {
                // Unsigned 8-bit samples around 128: a value of 0.5 gives lround(191.5) = 192.
                // Levels stay at or below 0.6, so the byte never leaves its range.
                pcm.append(char(quint8(std::lround(128 + 127 * value))));
            } else {
                // Signed 16-bit little-endian, low byte first: 0.5 gives 16384, written as 0x00
                // then 0x40.
                const qint16 sample = qint16(std::lround(32767 * value));
                pcm.append(char(sample & 0xff)).append(char((sample >> 8) & 0xff));
            }
        }
    }
    return pcm;
}

// A 1 kHz sine at 20000 of 32767, the same on every channel and without pauses. It writes 16-bit
// samples only and is called with a 16-bit format.
QByteArray steadyTone(const PcmFormat& format, double seconds) {
    QByteArray pcm;
    for (qint64 i = 0; i < qint64(seconds * format.sampleRate) * format.channels; ++i) {
        // Integer division gives every sample of one frame the same time.
        const double t = double(i / format.channels) / format.sampleRate;
        const qint16 sample = qint16(std::lround(20000 * std::sin(2 * M_PI * 1000 * t)));
        pcm.append(char(sample & 0xff)).append(char((sample >> 8) & 0xff));
    }
    return pcm;
}

// Turns the test's own PCM back into floats so it can be compared with a decoded Sound: 8-bit as
// (b - 128) / 128, so 0x80 is 0 and 0xff is 0.9921875, 16-bit as s / 32768.
Sound soundOf(const QByteArray& pcm, const PcmFormat& format) {
    Sound sound{format.sampleRate, format.channels, {}};
    const auto* bytes = reinterpret_cast<const quint8*>(pcm.constData());
    if (format.bitsPerSample == 8) {
        for (qsizetype i = 0; i < pcm.size(); ++i)
            sound.samples.push_back((int(bytes[i]) - 128) / 128.0f);
    } else {
        // i + 1 < size stops before a lone trailing byte.
        for (qsizetype i = 0; i + 1 < pcm.size(); i += 2)
            sound.samples.push_back(qint16(bytes[i] | bytes[i + 1] << 8) / 32768.0f);
    }
    return sound;
}

// Compares decoded with source, decoded running lag frames behind, window by window. Each
// window must differ from the source by no more than the coding noise, a share of the
// window's own level, and where there is sound no other lag near this one may fit as well.
// Returns what is wrong, or nothing.
QString mismatch(const Sound& source, const Sound& decoded, qint64 lag, double windowSeconds = 0.05,
                 double noise = 0.25) {
    // Window length in frames, truncated: 2205 at 44100 Hz with 0.05 s, 1102 at 22050 Hz.
    const qint64 window = qint64(source.rate * windowSeconds);
    const int channels = source.channels;
    // Mean squared difference over one window, with decoded read shift frames later. Samples
    // before the start or past the end of decoded count as 0, so a short decode or a negative
    // shift shows as error instead of reading out of range.
    auto errorEnergy = [&](qint64 from, qint64 shift) {
        double sum = 0;
        for (qint64 i = from * channels; i < (from + window) * channels; ++i) {
            const qint64 at = i + shift * channels;
            const double d =
                at >= 0 && at < qint64(decoded.samples.size()) ? decoded.samples[size_t(at)] : 0.0;
            sum += (d - source.samples[size_t(i)]) * (d - source.samples[size_t(i)]);
        }
        return sum / double(window * channels);
    };
    // The RMS of the whole source sets both the absolute floor (level / 20) and the threshold for
    // a window that counts as sounding (level / 4).
    double signal = 0;
    for (float s : source.samples)
        signal += double(s) * s;
    const double level = std::sqrt(signal / double(source.samples.size()));

    // Only whole windows are checked: 40 s at 22050 Hz gives 800 windows of 1102 frames, and the
    // last 400 frames go unchecked.
    for (qint64 from = 0; from + window <= source.frames(); from += window) {
        double sourceEnergy = 0;
        for (qint64 i = from * channels; i < (from + window) * channels; ++i)
            sourceEnergy += double(source.samples[size_t(i)]) * source.samples[size_t(i)];
        const double sourceLevel = std::sqrt(sourceEnergy / double(window * channels));
        // RMS error of this window at the expected lag.
        const double error = std::sqrt(errorEnergy(from, lag));
        // The coding noise follows the sound; a gap, a click or a shift does not.
        if (error > sourceLevel * noise + level / 20)
            return u"at %1 s the difference is %2 against a level of %3"_s
                .arg(double(from) / source.rate)
                .arg(error)
                .arg(sourceLevel);
        // Quiet windows fit any shift about equally well, so only windows above a quarter of the
        // overall level are searched for a better lag.
        const bool sounding = sourceLevel > level / 4;
        if (!sounding)
            continue;
        // Tries every other shift within 8 frames of lag; if any fits as well or better (mean
        // squares compared on both sides), the stream is taken to be offset by that many frames.
        for (qint64 shift = lag - 8; shift <= lag + 8; ++shift)
            if (shift != lag && errorEnergy(from, shift) <= error * error)
                return u"at %1 s the sound lies %2 frames off"_s.arg(double(from) / source.rate)
                    .arg(shift - lag);
    }
    // An empty string means the decoded sound matches.
    return {};
}

// Empty when the file cannot be opened; used to prove that older files keep their bytes.
QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Lists hidden and system entries too, sorted by name, so leftover temporaries show and whole
// listings compare in a fixed order.
QStringList entriesOf(const QString& dir) {
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// A stand-in for lame that runs script; the MP3's name is its last argument.
void writeEncoder(const QString& path, const QByteArray& script) {
    // The header evaluates ${N} with N the argument count, setting mp3 to the last argument before
    // the script runs; the last argument of writeFile marks the file executable, as the
    // non-executable rows of locate show.
    writeFile(path, "#!/bin/sh\neval mp3=\\\"\\${$#}\\\"\n" + script, true);
}

QString longText() {
    // initTestCase requires this text; its length lets conversionEndsShort cancel while rendering
    // is still under way.
    QFile file(u"/usr/share/common-licenses/GPL-3"_s);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// About a minute and a half of speech with a pause after every sentence.
QString minuteText() {
    // conversionMakesBothFiles expects more than 40 s of WAV from these 30 sentences.
    return u"This sentence is one of many that follow each other. "_s.repeated(30);
}

} // namespace

// The test slots share the two temporary folders; m_work is also the current directory between
// initTestCase and cleanupTestCase.
class TestEncoder : public QObject {
    Q_OBJECT

    // Names that break anything passing them through a shell or as options.
    QTemporaryDir m_work{QDir::tempPath() + u"/lirrato 测试 'q\" $HOME -XXXXXX"_s};
    // Scripts named lame are written here; its name has spaces and non-ASCII letters as well.
    QTemporaryDir m_programDir{QDir::tempPath() + u"/lirrato 程序 目录-XXXXXX"_s};
    // Saved in initTestCase; cleanupTestCase restores the folder and cleanup restores PATH after
    // every test.
    QString m_oldCurrent;
    QByteArray m_oldPath;

    // failures and conversionEndsShort overwrite this script for every row.
    QString standIn() const { return m_programDir.filePath(u"lame"_s); }

    // The spy is created right after the encoder, before any input is given, so no finished
    // emission is missed; tests reset the encoder to check what it leaves behind.
    struct Encoding {
        std::unique_ptr<Mp3Encoder> encoder;
        std::unique_ptr<QSignalSpy> finished;
    };
    // Writes pcm into a file behind a header, in blocks of changing size as a renderer does,
    // and hands each block to the encoder once it is in the file.
    Encoding encode(const QString& program, const QByteArray& pcm, const PcmFormat& format,
                    const QString& mp3, qint64 partFrames, int processes = 2,
                    const Mp3Tags& tags = {}) {
        // Every call reuses the same name; writeFile replaces the previous content.
        const QString wav = m_work.filePath(u"growing.wav"_s);
        // dataOffset tells the encoder to skip these 44 bytes; read as samples they would add a
        // loud burst that mismatch would report.
        const QByteArray header(44, '\x7f'); // loud, were it taken for samples
        writeFile(wav, header);
        Mp3Encoder::Setup setup;
        setup.program = program;
        setup.wavPath = wav;
        setup.dataOffset = header.size();
        setup.format = format;
        setup.mp3Path = mp3;
        setup.processes = processes;
        setup.partFrames = partFrames;
        setup.tags = tags;
        Encoding encoding;
        encoding.encoder = std::make_unique<Mp3Encoder>(setup);
        encoding.finished =
            std::make_unique<QSignalSpy>(encoding.encoder.get(), &Mp3Encoder::finished);

        // Set by the renderer thread and polled from the main thread, hence atomic.
        std::atomic<bool> written = false;
        Mp3Encoder* encoder = encoding.encoder.get();
        // While this thread writes and calls appendPcm, the main thread runs the event loop in
        // qWaitFor below, so encoder processes can start and report during writing.
        std::thread renderer([&] {
            QFile file(wav);
            if (!file.open(QIODevice::Append))
                qFatal("cannot append to %s", qPrintable(wav));
            const qsizetype frameBytes = format.bytesPerFrame();
            for (qsizetype at = 0, step = 0; at < pcm.size(); ++step) {
                // Block size in frames is 300 + step * 997 % 4000: 300, 1297, 2294, ... up to
                // 4299, always whole frames; mid shortens only the last block.
                const QByteArray block = pcm.mid(at, (300 + step * 997 % 4000) * frameBytes);
                file.write(block);
                // Flushed before appendPcm so the bytes are already in the file when the encoder
                // hears of them.
                file.flush();
                encoder->appendPcm(block);
                at += block.size();
                // A short sleep every eighth block lets the encoder's work run alongside.
                if (step % 8 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            written = true;
        });
        if (!QTest::qWaitFor([&] { return written.load(); }, Wait)) // parts start meanwhile
            qFatal("the renderer stands still");
        // Joined before finishInput so that every appendPcm call comes first.
        renderer.join();
        // The total in frames: 40 s of 22050 Hz 16-bit mono is 1764000 bytes, 882000 frames.
        encoding.encoder->finishInput(pcm.size() / format.bytesPerFrame());
        return encoding;
    }

    // A conversion with the default voice, watched.
    struct Run {
        std::unique_ptr<SpVoice> voice;
        std::unique_ptr<Conversion> conversion;
        std::unique_ptr<QSignalSpy> finished;
        std::unique_ptr<QSignalSpy> renderingDone;
    };
    Run startConversion(const Conversion::Request& request) {
        Run run;
        run.voice = std::make_unique<SpVoice>();
        run.conversion = std::make_unique<Conversion>(*run.voice, request);
        run.finished = std::make_unique<QSignalSpy>(run.conversion.get(), &Conversion::finished);
        run.renderingDone =
            std::make_unique<QSignalSpy>(run.conversion.get(), &Conversion::renderingDone);
        return run;
    }

    // Both output names begin with "-" and hold "$x", a space and non-ASCII letters, so they break
    // if passed as options or through a shell unquoted.
    Conversion::Request request(const QString& text, const QString& dir) const {
        Conversion::Request request;
        request.text = text;
        request.speakFlags = SpeakFlags;
        request.wavPath = dir + u"/-语音 $x.wav"_s;
        request.mp3Path = dir + u"/-语音 $x.mp3"_s;
        request.encoder = RealLame;
        request.encoderProcesses = 2;
        return request;
    }

  private slots:
    // Fails the whole case early when lame, mpg123 or the long text is missing.
    void initTestCase() {
        QVERIFY(m_work.isValid() && m_programDir.isValid());
        QVERIFY2(QFileInfo(RealLame).isExecutable(), "lame is not installed");
        QVERIFY2(!QStandardPaths::findExecutable(u"mpg123"_s).isEmpty(), "mpg123 is not installed");
        QVERIFY(!longText().isEmpty());
        m_oldCurrent = QDir::currentPath();
        m_oldPath = qgetenv("PATH");
        // Relative names starting with "-" must still reach lame as file names.
        QVERIFY(QDir::setCurrent(m_work.path()));
    }

    void cleanup() { qputenv("PATH", m_oldPath); }

    void cleanupTestCase() { QDir::setCurrent(m_oldCurrent); }

    // The parts, each with lame's delay and padding, join into one stream that stays on the
    // source's time line sample for sample, and plays exactly as long as the source.
    void partsJoinExactly_data() {
        // Rows cover 8 and 16 bits, mono and stereo, and rates from 8000 to 48000 Hz.
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("channels");
        QTest::newRow("22050 Hz 16-bit mono") << 22050 << 16 << 1;
        QTest::newRow("44100 Hz 16-bit stereo") << 44100 << 16 << 2;
        QTest::newRow("8000 Hz 8-bit mono") << 8000 << 8 << 1;
        QTest::newRow("48000 Hz 8-bit stereo") << 48000 << 8 << 2;
    }
    void partsJoinExactly() {
        QFETCH(int, rate);
        QFETCH(int, bits);
        QFETCH(int, channels);
        const PcmFormat format{rate, bits, channels};
        const QByteArray pcm = speechLike(format, 40);
        const QString mp3 = u"-语音 'q\" $x.mp3"_s; // relative, in the current folder
        // Removes the previous row's output so a leftover file cannot pass.
        QFile::remove(mp3);

        // 40 s of sound in 3 s parts, so more than three parts are expected.
        Encoding encoding = encode(RealLame, pcm, format, mp3, qint64(rate) * 3);
        QTRY_COMPARE_WITH_TIMEOUT(encoding.finished->count(), 1, Wait);
        // The message is compared first so that a failure prints it.
        QCOMPARE(encoding.finished->at(0).at(0).value<Outcome>().message, QString());
        QVERIFY(encoding.finished->at(0).at(0).value<Outcome>().succeeded());
        QVERIFY2(encoding.encoder->partCount() > 3,
                 qPrintable(QString::number(encoding.encoder->partCount())));

        const Sound source = soundOf(pcm, format);
        // The MP3 name is relative to the current folder, which is m_work.
        const Sound decoded = decodeMp3(m_work.filePath(mp3));
        QCOMPARE(decoded.rate, rate);
        QCOMPARE(decoded.channels, channels);
        // The information frame in front drops the delay and the last part's padding.
        QCOMPARE(decoded.frames(), source.frames());
        // Lag 0: the decode must sit on the source's time line exactly; an offset of up to 8
        // frames would be reported.
        const QString wrong = mismatch(source, decoded, 0);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));

        // After the encoder is destroyed, no name containing ".lirrato-" may remain in the work
        // folder.
        encoding.encoder.reset();
        QCOMPARE(entriesOf(m_work.path()).filter(u".lirrato-"_s), QStringList());
    }

    // A whole stream in one part carries lame's tag, so that players drop delay and padding.
    void onePartCarriesTheTag_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<bool>("pauses");
        // A 10 s tone without pauses, longer than a 3 s part, and 2.5 s of speech with pauses,
        // shorter than one; both rows expect a single part.
        QTest::newRow("no pause, longer than a part") << 10.0 << false;
        QTest::newRow("pauses, shorter than a part") << 2.5 << true;
    }
    void onePartCarriesTheTag() {
        QFETCH(double, seconds);
        QFETCH(bool, pauses);
        const PcmFormat format{44100, 16, 2};
        const QByteArray pcm = pauses ? speechLike(format, seconds) : steadyTone(format, seconds);
        const QString mp3 = m_work.filePath(u"one part.mp3"_s);
        Encoding encoding = encode(RealLame, pcm, format, mp3, 44100 * 3);
        QTRY_COMPARE_WITH_TIMEOUT(encoding.finished->count(), 1, Wait);
        QVERIFY(encoding.finished->at(0).at(0).value<Outcome>().succeeded());
        QCOMPARE(encoding.encoder->partCount(), 1);

        const Sound source = soundOf(pcm, format);
        const Sound decoded = decodeMp3(mp3);
        QCOMPARE(decoded.frames(), source.frames());
        const QString wrong = mismatch(source, decoded, 0);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }

    // In every format, one part or joined ones: a player shows the source's length, and the
    // decoder gives back its samples, no more and no fewer.
    void everyFormatPlaysExactly_data() {
        QTest::addColumn<int>("formatCode");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<double>("partSeconds");
        // One row per format code, 2.5 s in a 30 s part, so one part each.
        for (int code = AudioFormats::FirstCode; code <= AudioFormats::LastCode; ++code)
            QTest::addRow("%s, one part", qPrintable(AudioFormats::name(code)))
                << code << 2.5 << 30.0;
        // Three codes again, 14 s in 3 s parts, so the parts must be joined.
        for (const int code : {4, 22, 39})
            QTest::addRow("%s, joined", qPrintable(AudioFormats::name(code)))
                << code << 14.0 << 3.0;
    }
    void everyFormatPlaysExactly() {
        QFETCH(int, formatCode);
        QFETCH(double, seconds);
        QFETCH(double, partSeconds);
        const PcmFormat format = AudioFormats::fromCode(formatCode);
        const QByteArray pcm = speechLike(format, seconds);
        const QString mp3 = m_work.filePath(u"每种格式.mp3"_s);
        Mp3Tags tags;
        tags.title = u"第一章 开始"_s;
        Encoding encoding =
            encode(RealLame, pcm, format, mp3, qint64(partSeconds * format.sampleRate), 2, tags);
        QTRY_COMPARE_WITH_TIMEOUT(encoding.finished->count(), 1, Wait);
        QCOMPARE(encoding.finished->at(0).at(0).value<Outcome>().message, QString());
        // More than one part exactly when a part is shorter than the sound.
        QCOMPARE(encoding.encoder->partCount() > 1, partSeconds < seconds);

        const qint64 frames = pcm.size() / format.bytesPerFrame();
        const Sound decoded = decodeMp3(mp3);
        QCOMPARE(decoded.rate, format.sampleRate);
        QCOMPARE(decoded.channels, format.channels);
        QCOMPARE(decoded.frames(), frames);
        const Mp3Facts facts = readMp3Facts(mp3);
        QVERIFY2(facts.valid, qPrintable(facts.error));
        const double sourceSeconds = double(frames) / format.sampleRate;
        // The shown length must lie within 0.5 % of the source's: 0.07 s for 14 s.
        QVERIFY2(std::abs(facts.seconds - sourceSeconds) < sourceSeconds * 0.005,
                 qPrintable(u"%1 s shown, %2 s of sound"_s.arg(facts.seconds).arg(sourceSeconds)));
        // A single tag, at the front, holding only the title and the encoder.
        QVERIFY(facts.tagAtFront);
        QCOMPARE(facts.tagsInFile, 1);
        QCOMPARE(facts.frames, (QStringList{u"TIT2=第一章 开始"_s, u"TSSE="_s + LameTool}));
    }

    void tagReadsBack_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("artist");
        QTest::addColumn<QString>("album");
        QTest::addColumn<int>("track");
        QTest::addColumn<int>("trackCount");
        QTest::addColumn<QStringList>("frames");

        const QString lame = u"TSSE="_s + LameTool;
        QTest::newRow("every field, Chinese")
            << u"第三章 归来"_s << u"eSpeak NG - Chinese (Mandarin) [cmn]"_s << u"《书》"_s << 3
            << 12
            << QStringList{u"TALB=《书》"_s, u"TIT2=第三章 归来"_s,
                           u"TPE1=eSpeak NG - Chinese (Mandarin) [cmn]"_s, u"TRCK=3/12"_s, lame};
        // Sizes beyond 127 bytes take more than one byte of a syncsafe number.
        const QString longTitle = u"很长的标题"_s.repeated(60);
        QTest::newRow("long title") << longTitle << QString() << QString() << 0 << 0
                                    << QStringList{u"TIT2="_s + longTitle, lame};
        QTest::newRow("track without a total") << u"t"_s << QString() << QString() << 7 << 0
                                               << QStringList{u"TIT2=t"_s, u"TRCK=7"_s, lame};
        // Empty fields give no frames; only the encoder's remains.
        QTest::newRow("no fields but the encoder")
            << QString() << QString() << QString() << 0 << 0 << QStringList{lame};
    }
    void tagReadsBack() {
        QFETCH(QString, title);
        QFETCH(QString, artist);
        QFETCH(QString, album);
        QFETCH(int, track);
        QFETCH(int, trackCount);
        QFETCH(QStringList, frames);
        const PcmFormat format{22050, 16, 1};
        const QString mp3 = m_work.filePath(u"tagged.mp3"_s);
        // 1 s in a 30 s part with one process: a single part, which must decode to 22050 frames.
        Encoding encoding = encode(RealLame, speechLike(format, 1), format, mp3, 22050 * 30, 1,
                                   Mp3Tags{title, artist, album, track, trackCount, {}});
        QTRY_COMPARE_WITH_TIMEOUT(encoding.finished->count(), 1, Wait);
        QCOMPARE(encoding.finished->at(0).at(0).value<Outcome>().message, QString());
        const Mp3Facts facts = readMp3Facts(mp3);
        QVERIFY2(facts.valid, qPrintable(facts.error));
        // The tag is expected as ID3v2.4.
        QCOMPARE(facts.tagVersion, u"2.4"_s);
        QCOMPARE(facts.frames, frames);
        QCOMPARE(decodeMp3(mp3).frames(), 22050);
    }

    // A lame that does not tell its version holds nothing up: the event loop runs on
    // while it is asked, and the MP3 names the encoder without one.
    void silentVersionHoldsNothingUp() {
        const QString lame = m_programDir.filePath(u"lame-without-version"_s);
        // On --version the script sleeps 30 s; any other call runs the real lame with the same
        // arguments.
        writeEncoder(lame, "[ \"$1\" = --version ] && exec sleep 30\nexec /usr/bin/lame \"$@\"");
        const PcmFormat format{22050, 16, 1};
        const QString mp3 = m_work.filePath(u"unknown version.mp3"_s);
        QElapsedTimer sinceTick;
        sinceTick.start();
        qint64 longestPause = 0;
        QTimer ticks;
        connect(&ticks, &QTimer::timeout, this,
                [&] { longestPause = std::max(longestPause, sinceTick.restart()); });
        ticks.start(20);
        Encoding encoding = encode(lame, speechLike(format, 4), format, mp3, 22050 * 3);
        QTRY_COMPARE_WITH_TIMEOUT(encoding.finished->count(), 1, Wait);
        QVERIFY(encoding.finished->at(0).at(0).value<Outcome>().succeeded());
        QVERIFY2(longestPause < 1000, qPrintable(u"%1 ms without events"_s.arg(longestPause)));
        const Mp3Facts facts = readMp3Facts(mp3);
        QVERIFY2(facts.valid, qPrintable(facts.error));
        // With no version to tell, the TSSE frame is expected to hold just LAME.
        QVERIFY2(facts.frames.contains(u"TSSE=LAME"_s), qPrintable(facts.frames.join(u' ')));
    }

    void failures_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("fragment");

        // Like lame: progress rows overwritten with CR and terminal escapes around the
        // message that matters.
        QTest::newRow("error line, exit 1")
            << "stand-in"
            << QByteArray("printf 'LAME 3.100\\nEncoding\\n  1/9 (11%%)|  0:00\\r"
                          "Error writing frame: No space left on device\\033[K\\n"
                          "\\r    Frame   |  CPU time/estim | ETA\\r  2/9 (22%%)|\\r\\n\\n' >&2;"
                          "exit 1")
            << u"：Error writing frame: No space left on device"_s;
        // Only the MP3 whose name ends in part-000002.mp3 fails; every other part goes through the
        // real lame.
        QTest::newRow("third part fails, the others not")
            << "stand-in"
            << QByteArray("case \"$mp3\" in *part-000002.mp3) echo 'Cannot write part' >&2; "
                          "exit 1;; esac; exec /usr/bin/lame \"$@\"")
            << u"Cannot write part"_s;
        // These scripts read and discard their standard input, then exit 0 leaving no file, an
        // empty file, or a file without MP3 frames.
        QTest::newRow("exit 0, no MP3")
            << "stand-in" << QByteArray("cat >/dev/null; exit 0") << u"没有写出"_s;
        QTest::newRow("exit 0, empty MP3")
            << "stand-in" << QByteArray("cat >/dev/null; : > \"$mp3\"; exit 0") << u"没有写出"_s;
        QTest::newRow("exit 0, no MP3 frames")
            << "stand-in" << QByteArray("cat >/dev/null; echo 'not sound' > \"$mp3\"; exit 0")
            << u"不是可用的 MP3"_s;
        // The script kills itself with SIGSEGV.
        QTest::newRow("crash") << "stand-in" << QByteArray("kill -SEGV $$") << u"意外终止"_s;
        // The same script without execute permission.
        QTest::newRow("not executable") << "plain file" << QByteArray("exit 0") << u"无法启动"_s;
        QTest::newRow("no program") << "" << QByteArray() << u"无法启动 MP3 编码器"_s;
        // A path inside a folder that does not exist.
        QTest::newRow("missing program")
            << m_programDir.filePath(u"nowhere/lame"_s) << QByteArray() << u"无法启动 MP3 编码器"_s;
    }
    void failures() {
        QFETCH(QString, program);
        QFETCH(QByteArray, script);
        QFETCH(QString, fragment);
        // The two named kinds become a script at standIn(); other rows pass their program as it
        // is.
        if (program == "stand-in" || program == "plain file") {
            writeEncoder(standIn(), script);
            if (program == "plain file")
                QFile::setPermissions(standIn(), QFile::ReadOwner | QFile::WriteOwner);
            program = standIn();
        }
        const QString mp3 = m_work.filePath(u"-failed $x.mp3"_s);
        // An older MP3 under the output name must survive every failure unchanged.
        writeFile(mp3, "an older MP3");
        const PcmFormat format{22050, 16, 1};

        // 16 s in 3 s parts, so several parts run, which the third-part row needs.
        Encoding encoding = encode(program, speechLike(format, 16), format, mp3, 22050 * 3);
        QTRY_COMPARE_WITH_TIMEOUT(encoding.finished->count(), 1, Wait);
        QVERIFY(!encoding.finished->at(0).at(0).value<Outcome>().succeeded());
        const QString description = encoding.finished->at(0).at(0).value<Outcome>().message;
        QVERIFY2(description.contains(fragment), qPrintable(description));
        // Terminal escapes and carriage returns must be stripped from the message.
        QVERIFY(!description.contains(u'\x1b') && !description.contains(u'\r'));
        // After 200 ms more the failure must still have been reported once only.
        QTest::qWait(200);
        QCOMPARE(encoding.finished->count(), 1);
        QCOMPARE(contentOf(mp3), QByteArray("an older MP3"));

        encoding.encoder.reset();
        QCOMPARE(entriesOf(m_work.path()).filter(u".lirrato-"_s), QStringList());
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
        // A fresh program folder per row, so rows do not see each other's files.
        QTemporaryDir programDir(QDir::tempPath() + u"/lirrato 程序-XXXXXX"_s);
        QTemporaryDir pathDir;
        const QString besideLame = programDir.filePath(u"lame"_s);
        const QString pathLame = pathDir.filePath(u"lame"_s);
        // Puts an executable script, a plain file or a folder named lame beside the program, or
        // nothing.
        if (beside == "folder")
            QVERIFY(QDir(programDir.path()).mkdir(u"lame"_s));
        else if (!beside.isEmpty())
            writeFile(besideLame, "#!/bin/sh\n", beside == "program");
        if (onPath)
            writeFile(pathLame, "#!/bin/sh\n", true);
        // PATH holds only pathDir during this test; cleanup restores it.
        qputenv("PATH", QFile::encodeName(pathDir.path()));

        const QString expected = found == "beside" ? besideLame
                                 : found == "path" ? pathLame
                                                   : QString();
        // An executable lame beside the program wins; a plain file or a folder there falls back to
        // PATH, and with neither the result is empty.
        QCOMPARE(Mp3Encoder::locate(programDir.path()), expected);
    }

    // The voice's WAV and its MP3 appear under their names, and the MP3 holds the WAV's
    // sound sample for sample.
    void conversionMakesBothFiles_data() {
        QTest::addColumn<int>("formatCode");
        QTest::addColumn<double>("noise"); // what lame's bit rate for the format leaves
        QTest::newRow("22 kHz 16-bit mono") << 22 << 0.35;
        QTest::newRow("44 kHz 16-bit stereo") << 35 << 0.15;
        QTest::newRow("8 kHz 8-bit mono") << 4 << 0.6;
    }
    void conversionMakesBothFiles() {
        QFETCH(int, formatCode);
        QFETCH(double, noise);
        // A fresh folder, so its listing can hold only the two outputs.
        QTemporaryDir dir(m_work.filePath(u"made-XXXXXX"_s));
        Conversion::Request request = this->request(minuteText(), dir.path());
        request.formatCode = formatCode;
        Run run = startConversion(request);
        run.conversion->start();
        QTRY_COMPARE_WITH_TIMEOUT(run.finished->count(), 1, Wait);
        // The second argument is the message, expected empty on success.
        QCOMPARE(run.finished->at(0).at(1).toString(), QString());
        QCOMPARE(run.finished->at(0).at(0).value<Conversion::Outcome>(),
                 Conversion::Outcome::Succeeded);
        QCOMPARE(run.renderingDone->count(), 1);
        QCOMPARE(run.renderingDone->at(0).at(0).toBool(), true);
        // Exactly the MP3 and the WAV, in name order; no temporary remains.
        QCOMPARE(entriesOf(dir.path()), QStringList({QFileInfo(request.mp3Path).fileName(),
                                                     QFileInfo(request.wavPath).fileName()}));

        const WavInfo wav = readWav(request.wavPath);
        const PcmFormat format = AudioFormats::fromCode(formatCode);
        QVERIFY(wav.valid);
        QCOMPARE(wav.sampleRate, format.sampleRate);
        QCOMPARE(wav.channels, format.channels);
        QCOMPARE(wav.bitsPerSample, format.bitsPerSample);
        // The minute text must give more than 40 s of speech.
        QVERIFY2(wav.seconds() > 40, qPrintable(QString::number(wav.seconds())));

        const Sound source = readSound(request.wavPath);
        const Sound decoded = decodeMp3(request.mp3Path);
        QCOMPARE(decoded.rate, source.rate);
        QCOMPARE(decoded.frames(), source.frames());
        // Speech needs longer windows than tones to tell the lag through the coding noise.
        const QString wrong = mismatch(source, decoded, 0, 1.0, noise);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));

        // Named after the MP3 and the voice.
        const Mp3Facts facts = readMp3Facts(request.mp3Path);
        QVERIFY2(facts.valid, qPrintable(facts.error));
        QCOMPARE(facts.frames,
                 (QStringList{u"TIT2=-语音 $x"_s, u"TPE1="_s + run.voice->Voice().GetDescription(),
                              u"TSSE="_s + LameTool}));
    }

    // A conversion speaks into its file alone: the voice keeps its own output, and what it
    // says there afterwards reaches neither the conversion's files nor its gone encoder.
    void voiceKeepsItsOwnOutput() {
        QTemporaryDir dir(m_work.filePath(u"outlive-XXXXXX"_s));
        const Conversion::Request asked = request(u"Hello there."_s, dir.path());
        Run run = startConversion(asked);
        // The voice gets its own output stream before the conversion starts.
        const auto own = std::make_shared<SpFileStream>();
        const QString later = dir.filePath(u"later.wav"_s);
        own->Open(later, SpFileStream::SSFMCreateForWrite, false);
        run.voice->setAudioOutputStream(own);
        run.conversion->start();
        QTRY_COMPARE_WITH_TIMEOUT(run.finished->count(), 1, Wait);
        QCOMPARE(run.finished->at(0).at(0).value<Conversion::Outcome>(),
                 Conversion::Outcome::Succeeded);
        const QByteArray wav = readFile(asked.wavPath);
        const QByteArray mp3 = readFile(asked.mp3Path);
        run.conversion.reset(); // a call into the gone encoder shows under valgrind

        // The conversion, now destroyed, must have given the voice its stream back.
        QVERIFY(run.voice->AudioOutputStream() == own);
        // Speaking again must write only to later.wav, which has to hold over a second of valid
        // WAV.
        run.voice->Speak(u"Hello again, with a few more words to write."_s, SpeakFlags);
        run.voice->WaitUntilDone(-1);
        own->Close();
        QTest::qWait(100); // anything the gone encoder would have been sent
        QVERIFY(readWav(later).valid);
        QVERIFY(readWav(later).seconds() > 1);
        // The conversion's files keep the bytes they had when it finished.
        QCOMPARE(readFile(asked.wavPath), wav);
        QCOMPARE(readFile(asked.mp3Path), mp3);
    }

    // Files that were there before stay as they were, whenever the conversion ends short.
    void conversionEndsShort_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("encoder"); // "lame", "stand-in" or "" for none
        QTest::addColumn<QString>("cancelWhen");
        QTest::addColumn<qint64>("wavSizeLimit");
        QTest::addColumn<Conversion::Outcome>("outcome");
        QTest::addColumn<bool>("wavPlaced");
        QTest::addColumn<QString>("fragment");

        using O = Conversion::Outcome;
        const QString hello = u"Hello there."_s;
        // The long text cancels through a queued call on the first progress signal, while
        // rendering runs.
        QTest::newRow("cancel while rendering")
            << longText() << "lame"
            << "progress" << qint64(0) << O::Cancelled << false << "";
        // A short text cancels from a direct handler once rendering has ended.
        QTest::newRow("cancel from the progress handler once rendered")
            << hello << "lame"
            << "rendered" << qint64(0) << O::Cancelled << false << "";
        // A WAV limit of 100000 bytes refuses the minute text before anything starts.
        QTest::newRow("refused up front")
            << minuteText() << "lame"
            << "" << qint64(100000) << O::RenderingFailed << false << u"文字太长"_s;
        // The estimate counts the tag's letters, not the silence it makes.
        QTest::newRow("size limit reached while rendering")
            << u"Hello. <silence msec=\"4000\"/>"_s << "lame"
            << "" << qint64(150000) << O::RenderingFailed << false << u"语音太长"_s;
        // An empty encoder fails encoding, yet the WAV is placed, and the message names lame.
        QTest::newRow("no encoder") << hello << ""
                                    << "" << qint64(0) << O::EncodingFailed << true << u"lame"_s;
        QTest::newRow("encoder fails after rendering")
            << hello << "stand-in"
            << "" << qint64(0) << O::EncodingFailed << true << u"Disk full"_s;
        // Three times the minute text keeps rendering going while the failing encoder is run.
        QTest::newRow("encoder fails while rendering")
            << minuteText().repeated(3) << "stand-in"
            << "" << qint64(0) << O::EncodingFailed << true << u"Disk full"_s;
    }
    void conversionEndsShort() {
        QFETCH(QString, text);
        QFETCH(QString, encoder);
        QFETCH(QString, cancelWhen);
        QFETCH(qint64, wavSizeLimit);
        QFETCH(Conversion::Outcome, outcome);
        QFETCH(bool, wavPlaced);
        QFETCH(QString, fragment);
        // The script reads all its input, prints Disk full and exits 1, for every row.
        writeEncoder(standIn(), "cat >/dev/null; echo 'Disk full' >&2; exit 1");

        QTemporaryDir dir(m_work.filePath(u"short-XXXXXX"_s));
        Conversion::Request request = this->request(text, dir.path());
        request.encoder = encoder == "lame" ? RealLame : encoder == "stand-in" ? standIn() : "";
        request.wavSizeLimit = wavSizeLimit;
        // Older files under both names, and the listing with them, must look the same after any
        // short ending.
        writeFile(request.wavPath, "an older WAV");
        writeFile(request.mp3Path, "an older MP3");
        const QStringList before = entriesOf(dir.path());

        Run run = startConversion(request);
        Conversion* conversion = run.conversion.get();
        // Queued, so cancel runs after the progress emission has returned.
        if (cancelWhen == "progress")
            connect(conversion, &Conversion::progressChanged, conversion, &Conversion::cancel,
                    Qt::QueuedConnection);
        else if (cancelWhen == "rendered")
            // As a modal progress dialog does when the user cancels while it updates.
            connect(conversion, &Conversion::progressChanged, conversion, [conversion] {
                if (!conversion->isRendering())
                    conversion->cancel();
            });
        // start throws only for rows refused up front; then nothing has begun, no finished signal
        // exists and both folders are unchanged.
        try {
            conversion->start();
        } catch (const Failure& failure) {
            QCOMPARE(outcome, Conversion::Outcome::RenderingFailed);
            QVERIFY2(failure.description().contains(fragment), qPrintable(failure.description()));
            QCOMPARE(run.finished->count(), 0);
            QCOMPARE(entriesOf(dir.path()), before);
            QCOMPARE(contentOf(request.wavPath), QByteArray("an older WAV"));
            return;
        }
        // Waits for the finished signal, then checks that it came once, with the row's outcome and
        // message.
        QTRY_VERIFY_WITH_TIMEOUT(!run.finished->isEmpty(), Wait);
        QCOMPARE(run.finished->count(), 1);
        const QString description = run.finished->at(0).at(1).toString();
        QVERIFY2(description.contains(fragment), qPrintable(description));
        QCOMPARE(run.finished->at(0).at(0).value<Conversion::Outcome>(), outcome);
        QCOMPARE(run.renderingDone->count(), 1);
        try {
            run.voice->WaitUntilDone(-1);
        } catch (const Failure&) { // the cancelled stream's own report
        }
        // Waits 200 ms more to prove that finished is not sent twice.
        QTest::qWait(200);
        QCOMPARE(run.finished->count(), 1);

        // The same names as before: no temporary remains and no new file appears.
        QCOMPARE(entriesOf(dir.path()), before);
        QCOMPARE(contentOf(request.mp3Path), QByteArray("an older MP3"));
        // A placed WAV must hold real speech with an RMS above 0.01; otherwise the older WAV keeps
        // its bytes.
        if (wavPlaced) {
            QVERIFY(readWav(request.wavPath).valid);
            QVERIFY(readWav(request.wavPath).rms > 0.01);
        } else {
            QCOMPARE(contentOf(request.wavPath), QByteArray("an older WAV"));
        }
    }
};

// Runs the tests with a core application and no GUI; the moc include supplies the Q_OBJECT code of
// the class defined in this file.
QTEST_GUILESS_MAIN(TestEncoder)
#include "tst_encoder.moc"

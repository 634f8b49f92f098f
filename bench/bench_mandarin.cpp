// What the Mandarin reader costs: a long Chinese text converted by the pinyin voice into a
// file with the reader and without it (the engine alone) in the same run, the reader's own
// time, the memory it adds, and what the window's start-up pays for it.
// Usage: bench_mandarin [TEXT_FILE] (default: a built-in news paragraph repeated to 20,000
// characters; a file is read as UTF-8 and taken whole).
#include "lexicon.h"
#include "reading.h"
#include "spvoice.h"
#include "streams.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

namespace {

const QString Paragraph =
    QStringLiteral("2026年3月15日，市银行发布公告：一季度营业收入为1.25亿元，同比增长13.5%。"
                   "行长在会上说，我们不会降低服务标准，也不会因为一时的困难就改变方向。"
                   "记者注意到，不少年轻人用iPhone和Wi-Fi在网上办理业务，平均每笔只要3分钟。"
                   "会议于下午4:30结束，约有200人参加。天气预报说明天最高气温28℃，有阵雨。\n");

// Resident and peak memory of this process, in kB.
struct Memory {
    long resident = 0;
    long peak = 0;
};

Memory memoryNow() {
    QFile status(QStringLiteral("/proc/self/status"));
    Memory memory;
    if (!status.open(QIODevice::ReadOnly))
        return memory;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            memory.resident = line.mid(6).trimmed().split(' ').first().toLong();
        else if (line.startsWith("VmHWM:"))
            memory.peak = line.mid(6).trimmed().split(' ').first().toLong();
    }
    return memory;
}

SpObjectToken pinyinVoice(const SpVoice& voice) {
    for (const SpObjectToken& token : voice.GetVoices())
        if (token.Id().endsWith(QStringLiteral("cmn-Latn-pinyin")))
            return token;
    std::fprintf(stderr, "the pinyin voice of eSpeak NG is not installed\n");
    std::exit(1);
}

double convertSeconds(SpVoice& voice, const QString& text, const QString& path) {
    auto file = std::make_shared<SpFileStream>();
    file->Format().setType(22); // 22 kHz 16-bit mono, the voice's own rate
    file->Open(path);
    voice.setAllowAudioOutputFormatChangesOnNextSet(false);
    voice.setAudioOutputStream(file);
    QElapsedTimer clock;
    clock.start();
    voice.Speak(text, SpVoice::SVSFIsNotXML);
    file->Close();
    return clock.elapsed() / 1000.0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QString text;
    if (argc > 1) {
        QFile file(QString::fromLocal8Bit(argv[1]));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", argv[1]);
            return 1;
        }
        text = QString::fromUtf8(file.readAll());
    } else {
        while (text.size() < 20000)
            text += Paragraph;
    }

    // What the window does at start: a voice and the user's lexicon, and no reading yet.
    const Memory atStart = memoryNow();
    QElapsedTimer clock;
    clock.start();
    SpVoice voice;
    QStringList problems;
    voice.setLexicon(std::make_shared<const mandarin::Lexicon>(
        mandarin::Lexicon::fromFile(mandarin::Lexicon::userFile(), &problems)));
    voice.setVoice(pinyinVoice(voice));
    const double startSeconds = clock.elapsed() / 1000.0;
    const Memory started = memoryNow();

    // The first reading loads what the reader needs.
    clock.restart();
    mandarin::readingOf(QStringLiteral("我在银行工作。"), mandarin::Lexicon());
    const double firstReadingSeconds = clock.elapsed() / 1000.0;
    const Memory loaded = memoryNow();

    clock.restart();
    qsizetype runs = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
        runs += mandarin::readingOf(line, mandarin::Lexicon()).runs.size();
    const double readerSeconds = clock.elapsed() / 1000.0;
    const Memory read = memoryNow();

    QTemporaryDir dir;
    voice.setMandarinReader(false);
    const double engineAlone = convertSeconds(voice, text, dir.filePath(QStringLiteral("a.wav")));
    const Memory afterEngine = memoryNow();
    voice.setMandarinReader(true);
    const double withReader = convertSeconds(voice, text, dir.filePath(QStringLiteral("b.wav")));
    const Memory afterReader = memoryNow();
    const qint64 audioBytes = QFile(dir.filePath(QStringLiteral("b.wav"))).size();

    std::printf("text: %lld characters, %lld engine runs\n", qlonglong(text.size()),
                qlonglong(runs));
    std::printf("window start-up (voice, lexicon): %.3f s, resident +%ld kB\n", startSeconds,
                started.resident - atStart.resident);
    std::printf("first reading (loads the reader's tables): %.3f s, resident +%ld kB\n",
                firstReadingSeconds, loaded.resident - started.resident);
    std::printf("reader alone over the text: %.3f s (%.1f us a character), resident +%ld kB\n",
                readerSeconds, readerSeconds * 1e6 / text.size(), read.resident - loaded.resident);
    std::printf("conversion, engine alone: %.2f s\n", engineAlone);
    std::printf("conversion, with the reader: %.2f s (%.2fx the engine alone), %.1f s of audio\n",
                withReader, withReader / engineAlone, audioBytes / 44100.0);
    std::printf("peak memory: %ld kB after the engine alone, %ld kB after the reader "
                "(+%ld kB)\n",
                afterEngine.peak, afterReader.peak, afterReader.peak - afterEngine.peak);
    return 0;
}

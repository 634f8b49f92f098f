// How often the reading of a polyphonic character is right on CPP's development sentences,
// against the most common reading of each character; how fast and with how much memory.
#include "pinyin.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QStringList>

#include <sys/resource.h>

#include <cstdio>
#include <ctime>

namespace {

// Returns an empty list for an unreadable file, which main takes as missing data. Skipping empty
// parts keeps a trailing newline from adding a blank sentence.
QStringList linesOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

// CPP writes ü as "u:".
QString voicePinyin(QString label) {
    // For example, the label "lu:4" becomes "lv4", which matches the v spelling that numbered()
    // produces.
    return label.replace(QLatin1String("u:"), u"v"_qs);
}

// Turns tone-marked pinyin into letters plus a tone digit. "hǎo" becomes "hao3", and a syllable
// with no mark ends in 5, so "de" becomes "de5". A bare ü becomes v without touching the tone. If
// several vowels carry marks, the last one sets the tone.
QString numbered(const QString& marked) {
    // The table is built once, on the first call, from the four rows of marked vowels aligned
    // position by position with "aeiouv".
    static const QHash<QChar, QPair<QChar, int>> vowels = [] {
        QHash<QChar, QPair<QChar, int>> v;
        const QString base = QStringLiteral("aeiouv");
        const QString marks[] = {QStringLiteral("āēīōūǖ"), QStringLiteral("áéíóúǘ"),
                                 QStringLiteral("ǎěǐǒǔǚ"), QStringLiteral("àèìòùǜ")};
        for (int tone = 0; tone < 4; ++tone)
            for (qsizetype i = 0; i < base.size(); ++i)
                v.insert(marks[tone][i], {base[i], tone + 1});
        v.insert(u'ü', {u'v', 5});
        return v;
    }();
    QString out;
    int tone = 5;
    for (QChar c : marked) {
        const auto it = vowels.constFind(c);
        if (it == vowels.cend()) {
            out += c;
            continue;
        }
        out += it->first;
        if (it->second != 5)
            tone = it->second;
    }
    return out + QString::number(tone);
}

// The first reading kHanyuPinlu gives (the most frequent in its corpus), else pinyin-data's.
QHash<char32_t, QString> mostCommonReadings() {
    QHash<char32_t, QString> readings;
    // kHanyuPinlu.txt is read second, so its insert overwrites the pinyin.txt entry for the same
    // code point.
    for (const char* name : {"pinyin.txt", "kHanyuPinlu.txt"}) {
        for (const QString& line :
             linesOf(QStringLiteral(LIRRATO_PINYIN_DATA "/") + QLatin1String(name))) {
            if (!line.startsWith(u"U+"))
                continue;
            // A line has the shape "U+hex: readings # note". The hex between "U+" and the colon is
            // the code point, and the reading is the first comma-separated item before any '#'.
            // For example, ": hǎo,hào # …" gives "hao3".
            const qsizetype colon = line.indexOf(u':');
            const char32_t code = line.mid(2, colon - 2).toUInt(nullptr, 16);
            const QString first =
                line.mid(colon + 1).section(u'#', 0, 0).trimmed().section(u',', 0, 0);
            readings.insert(code, numbered(first.trimmed()));
        }
    }
    return readings;
}

// Processor time of the whole process, so the per-processor rate differs from the wall-clock rate
// whenever the work waits or runs on several threads.
double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// ru_maxrss is the peak resident size, which Linux reports in kilobytes. It never falls, so
// differences between calls are growth of the peak.
long peakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv) {
    // --misses lists each sentence read wrong: label, reading chosen, sentence.
    const bool showMisses = argc > 1 && QByteArrayView(argv[1]) == "--misses";
    // dev.sent and dev.lb are parallel: line n of one labels line n of the other.
    const QStringList sentences = linesOf(QStringLiteral(LIRRATO_CPP_DIR "/dev.sent"));
    const QStringList labels = linesOf(QStringLiteral(LIRRATO_CPP_DIR "/dev.lb"));
    if (sentences.isEmpty() || sentences.size() != labels.size()) {
        std::fprintf(stderr, "bench_polyphones: CPP sentences not found in %s\n", LIRRATO_CPP_DIR);
        return 1;
    }
    const QHash<char32_t, QString> common = mostCommonReadings();
    const long before = peakKilobytes();

    QElapsedTimer clock;
    clock.start();
    // The first call loads the reading data. It is timed on its own, so the sentence loop's speed
    // excludes it.
    mandarin::readingsOf(QStringLiteral("银行"));
    const qint64 loadMs = clock.elapsed();

    qsizetype right = 0, peerRight = 0, characters = 0, neutralForFull = 0;
    clock.restart();
    const double cpuStart = processSeconds();
    for (qsizetype n = 0; n < sentences.size(); ++n) {
        // U+2581 stands just before the polyphone. Once it is removed, the polyphone moves into
        // the marker's index, so for example a marker at 5 means the character at 5 in text.
        const qsizetype position = sentences[n].indexOf(u'\u2581');
        QString text = sentences[n];
        text.remove(u'\u2581');
        characters += text.size();
        const QString label = voicePinyin(labels[n].trimmed());
        QString chosen;
        // The syllable whose position equals the marker's is the choice. If none matches, chosen
        // stays empty and counts as wrong.
        for (const auto& s : mandarin::readingsOf(text))
            if (s.position == position)
                chosen = s.pinyin;
        right += chosen == label;
        // CPP writes the full tone where speech often has the neutral one (弟弟 di4 di4).
        neutralForFull +=
            chosen != label && chosen.endsWith(u'5') && chosen.chopped(1) == label.chopped(1);
        if (chosen != label && showMisses)
            std::printf("miss\t%s\t%s\t%s\n", qPrintable(label), qPrintable(chosen),
                        qPrintable(sentences[n]));
        // Looks up the peer reading by the UTF-16 unit. A character with no entry yields an empty
        // string and never matches.
        peerRight += common.value(text[position].unicode()) == label;
    }
    // Wall time for the sentence loop alone, after the data load.
    const double seconds = clock.nsecsElapsed() / 1e9;
    const double cpuSeconds = processSeconds() - cpuStart;
    const long afterSentences = peakKilobytes();

    // The same sentences as one long text, as a book reaches the speech worker.
    const QString book = sentences.join(QString()).remove(u'\u2581');
    clock.restart();
    const qsizetype bookSyllables = mandarin::readingsOf(book).size();
    const double bookSeconds = clock.nsecsElapsed() / 1e9;

    // Kept as double, so the percentages below divide in floating point.
    const double total = sentences.size();
    std::printf("CPP development sentences: %lld, one polyphone each\n", qint64(total));
    std::printf("%-40s %8.2f %%\n", "readingsOf", 100.0 * right / total);
    std::printf("%-40s %8.2f %%\n", "readingsOf, a neutral tone counted right",
                100.0 * (right + neutralForFull) / total);
    std::printf("%-40s %8.2f %%\n", "peer: most common reading (kHanyuPinlu)",
                100.0 * peerRight / total);
    std::printf("speed: %.0f characters per second (%lld characters in %.2f s; %.0f per second "
                "of processor time)\n",
                characters / seconds, qint64(characters), seconds, characters / cpuSeconds);
    std::printf("one long text: %.0f characters per second (%lld syllables)\n",
                book.size() / bookSeconds, qint64(bookSyllables));
    // Mandarin speech runs about 4 characters a second and synthesis 50-100 times faster
    // than real time, so the voice takes some 400 characters a second at most.
    std::printf("share of the conversion time: %.2f %% (against 400 characters per second of "
                "synthesis)\n",
                100.0 * 400.0 / (characters / seconds));
    std::printf("first call, loading the data: %lld ms\n", loadMs);
    // The middle figure is the peak after the sentences minus the peak before the first call, so
    // it includes loading the data and the loop's work.
    std::printf("peak memory: %.1f MB after the sentences, %.1f MB of it the reading data and "
                "work; %.1f MB after the long text and its %lld syllables\n",
                afterSentences / 1024.0, (afterSentences - before) / 1024.0,
                peakKilobytes() / 1024.0, qint64(bookSyllables));
    std::printf("aim: at least 98 %% right, 20000 characters per second, 30 MB\n");
    return 0;
}

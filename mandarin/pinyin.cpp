#include "pinyin.h"

#include "pinyin_data.h"

#include <QResource>

#include <algorithm>

namespace mandarin {

namespace {

// How much a dictionary word's reading adds to the model's score of that reading, tuned on
// CPP's development sentences: the model alone is right more often than either list, but
// where its candidates score close the listed word decides.
constexpr float phraseListBonus = 5.0f;
constexpr float cedictBonus = 4.0f;
constexpr qsizetype longestWord = 8; // code points, as the generator keeps them

struct Data {
    QByteArray readingBytes, modelBytes; // views of the compiled-in resources
    ReadingTables tables;
    PolyphoneModel model;
    bool modelLoaded = false;
};

QByteArray resourceBytes(const QString& path) {
    return QResource(path).uncompressedData();
}

// Loaded on first use, from whichever thread asks first; the window's start never pays.
const Data& data() {
    static const Data loaded = [] {
        Data d;
        d.readingBytes = resourceBytes(QStringLiteral(":/mandarin/readings.bin"));
        d.modelBytes = resourceBytes(QStringLiteral(":/mandarin/polyphones.bin"));
        if (!d.tables.load(d.readingBytes))
            qWarning("mandarin: the reading tables could not be read");
        d.modelLoaded = d.model.load(d.modelBytes);
        if (!d.modelLoaded) {
            d.model = {};
            qWarning("mandarin: the polyphone model could not be read");
        }
        return d;
    }();
    return loaded;
}

struct Char {
    char32_t codePoint = 0;
    qsizetype position = 0, length = 1;
    QList<quint16> readings; // empty: not a Han character with a reading
    QString pinyin;
    bool polyphone = false; // decided by the model
    bool han() const { return !readings.isEmpty(); }
};

struct Word {
    qsizetype start = -1, size = 0;
    ReadingTables::WordMatch match;
    bool covers(qsizetype i) const { return start >= 0 && start <= i && i < start + size; }
};

// The longest listed word from each start, one list per dictionary.
struct Words {
    QList<Word> phrase, cedict;

    // The longest listed word holding character i, the earliest of equally long ones.
    Word covering(const QList<Word>& from, qsizetype i) const {
        Word best;
        for (qsizetype a = std::max<qsizetype>(0, i - longestWord + 1); a <= i; ++a)
            if (from[a].covers(i) && from[a].size > best.size)
                best = from[a];
        return best;
    }
};

QList<Char> charactersOf(const QString& text, const Data& d) {
    QList<Char> chars;
    for (qsizetype i = 0; i < text.size();) {
        Char c;
        c.position = i;
        const QChar unit = text[i];
        if (unit.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c.codePoint = QChar::surrogateToUcs4(unit, text[i + 1]);
            c.length = 2;
        } else {
            c.codePoint = unit.unicode();
        }
        i += c.length;
        if (c.codePoint >= 0x3000) {
            c.readings = d.tables.readingsOf(c.codePoint);
            if (c.han()) {
                c.pinyin = d.tables.syllable(c.readings.first());
                c.polyphone = d.model.isPolyphone(c.codePoint);
            }
        }
        chars.append(c);
    }
    return chars;
}

Words wordsOf(const QString& text, const QList<Char>& chars, const Data& d) {
    Words words;
    words.phrase.resize(chars.size());
    words.cedict.resize(chars.size());
    for (qsizetype a = 0; a < chars.size(); ++a) {
        if (!chars[a].han())
            continue;
        for (qsizetype b = a; b < chars.size() && b - a < longestWord && chars[b].han(); ++b) {
            const qsizetype end = chars[b].position + chars[b].length;
            const auto match = d.tables.findWord(
                QStringView(text).sliced(chars[a].position, end - chars[a].position));
            if (match.found) {
                const Word word{a, b - a + 1, match};
                if (match.sources & ReadingTables::PhraseList)
                    words.phrase[a] = word;
                if (match.sources & ReadingTables::Cedict)
                    words.cedict[a] = word;
            }
            if (!match.longerLikely)
                break;
        }
    }
    return words;
}

// The reading the word gives character i, empty when no word holds it.
QString wordReading(const Word& word, ReadingTables::Source source, qsizetype i, const Data& d) {
    if (!word.covers(i))
        return {};
    return d.tables.syllable(word.match.syllableFrom(source, i - word.start));
}

bool isSentenceEnd(char32_t c) {
    return QStringView(u"。！？!?；;\n\r…").contains(QChar(char16_t(c))) && c < 0x10000;
}

void choosePolyphones(QList<Char>& chars, const Words& words, const Data& d) {
    if (!d.modelLoaded)
        return;
    for (qsizetype begin = 0; begin < chars.size();) {
        qsizetype end = begin;
        while (end < chars.size() && !isSentenceEnd(chars[end].codePoint))
            ++end;
        QList<char32_t> sentence;
        QList<qsizetype> targets, indexes;
        for (qsizetype i = begin; i < end; ++i) {
            if (QChar::isSpace(chars[i].codePoint))
                continue;
            if (chars[i].polyphone) {
                targets.append(sentence.size());
                indexes.append(i);
            }
            sentence.append(chars[i].codePoint);
        }
        if (!targets.isEmpty()) {
            const auto scores = d.model.scores(sentence, targets);
            for (qsizetype t = 0; t < targets.size(); ++t) {
                const qsizetype i = indexes[t];
                const QList<QString> candidates = d.model.candidates(chars[i].codePoint);
                QList<float> score = scores[t];
                const QString phrase =
                    wordReading(words.covering(words.phrase, i), ReadingTables::PhraseList, i, d);
                const QString cedict =
                    wordReading(words.covering(words.cedict, i), ReadingTables::Cedict, i, d);
                for (qsizetype c = 0; c < candidates.size(); ++c) {
                    if (candidates[c] == phrase)
                        score[c] += phraseListBonus;
                    if (candidates[c] == cedict)
                        score[c] += cedictBonus;
                }
                const auto best = std::max_element(score.cbegin(), score.cend());
                if (best != score.cend())
                    chars[i].pinyin = candidates[best - score.cbegin()];
            }
        }
        begin = end + 1;
    }
}

QString neutral(const QString& pinyin) {
    return pinyin.chopped(1) + u'5';
}
QChar toneOf(const QString& pinyin) {
    return pinyin.isEmpty() ? QChar() : pinyin.back();
}

// Characters the model does not decide take the reading of the word they stand in, when it
// is one of their own or their neutral tone (妈妈 ma1 ma5, 东西 dong1 xi5).
void applyWordReadings(QList<Char>& chars, const Words& words, const Data& d) {
    for (qsizetype i = 0; i < chars.size(); ++i) {
        Char& c = chars[i];
        if (!c.han() || c.polyphone)
            continue;
        QString reading =
            wordReading(words.covering(words.phrase, i), ReadingTables::PhraseList, i, d);
        // The phrase list often leaves out a neutral tone that CC-CEDICT writes (对不起).
        const QString cedict =
            wordReading(words.covering(words.cedict, i), ReadingTables::Cedict, i, d);
        if (reading.isEmpty() || cedict == neutral(reading))
            reading = cedict;
        if (reading.isEmpty() || reading == c.pinyin)
            continue;
        const bool own = std::any_of(c.readings.cbegin(), c.readings.cend(), [&](quint16 r) {
            const QString& s = d.tables.syllable(r);
            return s == reading || neutral(s) == reading;
        });
        if (own)
            c.pinyin = reading;
    }
}

bool isHanAt(const QList<Char>& chars, qsizetype i) {
    return i >= 0 && i < chars.size() && chars[i].han();
}

bool isOneOf(const QList<Char>& chars, qsizetype i, QStringView set) {
    return isHanAt(chars, i) && chars[i].length == 1 &&
           set.contains(QChar(char16_t(chars[i].codePoint)));
}

// 一 and 不 before a fourth tone become second tone, 一 before the others fourth tone.
QString changedBeforeNext(const QList<Char>& chars, qsizetype i, const QString& before4,
                          const QString& beforeOthers, const QString& unchanged) {
    if (!isHanAt(chars, i + 1))
        return unchanged;
    return toneOf(chars[i + 1].pinyin) == u'4' ? before4 : beforeOthers;
}

// 一 keeps its own tone where it is counted: ordinals, within numbers, at a word's end.
QString readingOfYi(const QList<Char>& chars, const Words& words, qsizetype i, const Data& d) {
    const QString own = QStringLiteral("yi1");
    if (!isHanAt(chars, i + 1) || isOneOf(chars, i - 1, u"第初") ||
        isOneOf(chars, i - 1, u"〇零一二三四五六七八九十") ||
        isOneOf(chars, i + 1, u"〇零一二三四五六七八九"))
        return own;
    if (isHanAt(chars, i - 1) && chars[i - 1].codePoint == chars[i + 1].codePoint)
        return QStringLiteral("yi5"); // 看一看
    Word word = words.covering(words.phrase, i);
    ReadingTables::Source source = ReadingTables::PhraseList;
    if (!word.covers(i)) {
        word = words.covering(words.cedict, i);
        source = ReadingTables::Cedict;
    }
    if (word.covers(i) && word.start < i && wordReading(word, source, i, d) == own) {
        const bool last = i == word.start + word.size - 1;
        const bool startsWord = words.phrase[i].size > 0 || words.cedict[i].size > 0;
        if (!last || !startsWord)
            return own; // 统一, 唯一的; but 同一个 counts
    }
    return changedBeforeNext(chars, i, QStringLiteral("yi2"), QStringLiteral("yi4"), own);
}

// Reduplicated kinship terms take the neutral tone on their second syllable.
void applyKinshipNeutralTone(QList<Char>& chars) {
    for (qsizetype i = 1; i < chars.size(); ++i)
        if (isOneOf(chars, i, u"妈爸哥姐弟妹爷奶叔婶姥舅姑伯婆公") &&
            chars[i - 1].codePoint == chars[i].codePoint && !isHanAt(chars, i - 2))
            chars[i].pinyin = neutral(chars[i].pinyin);
}

void applyToneChanges(QList<Char>& chars, const Words& words, const Data& d) {
    // From the end, so that each sees the final tone of the syllable after it (一不小心).
    for (qsizetype i = chars.size() - 1; i >= 0; --i) {
        if (chars[i].codePoint == U'一')
            chars[i].pinyin = readingOfYi(chars, words, i, d);
        else if (chars[i].codePoint == U'不' && chars[i].pinyin == u"bu4")
            chars[i].pinyin = changedBeforeNext(chars, i, QStringLiteral("bu2"),
                                                QStringLiteral("bu4"), QStringLiteral("bu4"));
    }
}

} // namespace

QList<Syllable> readingsOf(const QString& text) {
    const Data& d = data();
    QList<Char> chars = charactersOf(text, d);
    if (std::none_of(chars.cbegin(), chars.cend(), [](const Char& c) { return c.han(); }))
        return {};
    const Words words = wordsOf(text, chars, d);
    applyWordReadings(chars, words, d);
    choosePolyphones(chars, words, d);
    applyKinshipNeutralTone(chars);
    applyToneChanges(chars, words, d);

    QList<Syllable> syllables;
    for (const Char& c : chars)
        if (c.han())
            syllables.append({c.position, c.length, c.pinyin});
    return syllables;
}

} // namespace mandarin

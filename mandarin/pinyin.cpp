#include "pinyin.h"

#include "pinyin_data.h"

#include <QHash>
#include <QResource>

#include <algorithm>

using namespace Qt::StringLiterals;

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

// The text cut into listed words, the likeliest way; characters outside a listed word
// stand alone.
struct Words {
    QList<Word> of;         // the listed word each character stands in, if any
    QList<bool> startsWord; // some listed word starts at the character
    QList<bool> endsWord;   // some listed word ends at the character

    // The reading the list gives character i in its word, empty if it has none.
    QString reading(qsizetype i, ReadingTables::Source source, const Data& d) const {
        const Word& word = of[i];
        if (!word.covers(i) || !(word.match.sources & source))
            return {};
        return d.tables.syllable(word.match.syllableFrom(source, i - word.start));
    }
};

QList<Char> charactersOf(QStringView text, const Data& d) {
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

// Every listed word found from each start, by widening while some listed word begins so.
QList<QList<Word>> listedWords(QStringView text, const QList<Char>& chars, const Data& d) {
    QList<QList<Word>> from(chars.size());
    for (qsizetype a = 0; a < chars.size(); ++a) {
        if (!chars[a].han())
            continue;
        for (qsizetype b = a; b < chars.size() && b - a < longestWord && chars[b].han(); ++b) {
            const qsizetype end = chars[b].position + chars[b].length;
            const auto match =
                d.tables.findWord(text.sliced(chars[a].position, end - chars[a].position));
            if (match.found)
                from[a].append({a, b - a + 1, match});
            if (!match.longerLikely)
                break;
        }
    }
    return from;
}

Words wordsOf(QStringView text, const QList<Char>& chars, const Data& d) {
    const QList<QList<Word>> from = listedWords(text, chars, d);
    const qsizetype n = chars.size();
    // The likeliest cut by jieba's word counts: cost[b] of the first b characters, last[b]
    // the word that ends them (none: a character alone).
    QList<qint64> cost(n + 1, 0);
    QList<Word> last(n + 1);
    for (qsizetype b = 1; b <= n; ++b) {
        cost[b] = cost[b - 1] + d.tables.costOf(chars[b - 1].codePoint);
        for (qsizetype a = std::max<qsizetype>(0, b - longestWord); a < b - 1; ++a)
            for (const Word& w : from[a])
                if (a + w.size == b && cost[a] + w.match.cost < cost[b]) {
                    cost[b] = cost[a] + w.match.cost;
                    last[b] = w;
                }
    }
    Words words;
    words.of.resize(n);
    words.startsWord.resize(n);
    words.endsWord.resize(n);
    for (qsizetype a = 0; a < n; ++a) {
        words.startsWord[a] = !from[a].isEmpty();
        for (const Word& w : from[a])
            words.endsWord[a + w.size - 1] = true;
    }
    for (qsizetype b = n; b > 0;) {
        const Word& w = last[b];
        if (w.size == 0) {
            --b;
            continue;
        }
        for (qsizetype i = w.start; i < b; ++i)
            words.of[i] = w;
        b = w.start;
    }
    return words;
}

QString neutral(const QString& pinyin) {
    return pinyin.chopped(1) + u'5';
}
QChar toneOf(const QString& pinyin) {
    return pinyin.isEmpty() ? QChar() : pinyin.back();
}

// The model's choice, helped by the reading a single list gives the word.
void chooseByModel(Char& c, QList<float> score, const Words& words, qsizetype i, const Data& d) {
    const QList<QString> candidates = d.model.candidates(c.codePoint);
    const QString phrase = words.reading(i, ReadingTables::PhraseList, d);
    const QString cedict = words.reading(i, ReadingTables::Cedict, d);
    for (qsizetype k = 0; k < candidates.size() && k < score.size(); ++k) {
        if (candidates[k] == phrase)
            score[k] += phraseListBonus;
        if (candidates[k] == cedict)
            score[k] += cedictBonus;
    }
    const auto best = std::max_element(score.cbegin(), score.cend());
    if (best != score.cend())
        c.pinyin = candidates[best - score.cbegin()];
}

bool isSentenceEnd(char32_t c) {
    return QStringView(u"。！？!?；;\n\r…").contains(QChar(char16_t(c))) && c < 0x10000;
}

// The reading both lists give the polyphone's word, when they agree on one of its
// candidates. Where one writes a neutral tone that the other does not, the neutral tone
// only if the model knows it for this character: CPP's readings keep the full tone there.
QString agreedWordReading(const Words& words, qsizetype i, const QList<QString>& candidates,
                          const Data& d) {
    const QString phrase = words.reading(i, ReadingTables::PhraseList, d);
    const QString cedict = words.reading(i, ReadingTables::Cedict, d);
    // CC-CEDICT alone is trusted with a neutral tone: 看得见, 差点儿.
    if (phrase.isEmpty() && !cedict.isEmpty() && cedict == neutral(cedict) &&
        candidates.contains(cedict))
        return cedict;
    if (phrase.isEmpty() || cedict.isEmpty())
        return {};
    if (phrase == cedict)
        return std::any_of(candidates.cbegin(), candidates.cend(),
                           [&](const QString& c) { return c == phrase || neutral(c) == phrase; })
                   ? phrase
                   : QString();
    const bool oneNeutral = cedict == neutral(phrase) || phrase == neutral(cedict);
    if (!oneNeutral)
        return {};
    for (const QString& reading : {neutral(phrase), phrase == neutral(phrase) ? cedict : phrase})
        if (candidates.contains(reading))
            return reading;
    return {};
}

bool isHanAt(const QList<Char>& chars, qsizetype i) {
    return i >= 0 && i < chars.size() && chars[i].han();
}

bool isOneOf(const QList<Char>& chars, qsizetype i, QStringView set) {
    return isHanAt(chars, i) && chars[i].length == 1 &&
           set.contains(QChar(char16_t(chars[i].codePoint)));
}

// Plain patterns of everyday sentences that the lists cannot see and the model, taught on
// encyclopaedia text, too often misses.
QString patternReading(const QList<Char>& chars, const Words& words, qsizetype i) {
    const char32_t c = chars[i].codePoint;
    // After an adverb of degree these are adjectives: 很长, 太重, 最差, 很干.
    static const QHash<char32_t, QString> adjectives = {
        {U'长', u"chang2"_s}, {U'重', u"zhong4"_s}, {U'差', u"cha4"_s},  {U'好', u"hao3"_s},
        {U'干', u"gan1"_s},   {U'难', u"nan2"_s},   {U'少', u"shao3"_s}, {U'空', u"kong1"_s},
    };
    if (isOneOf(chars, i - 1, u"很太最更挺蛮") && adjectives.contains(c))
        return adjectives.value(c);
    // A measure word after a number or a demonstrative: 两只鸡, 这只猫; not 这只是.
    if (c == U'只' && isOneOf(chars, i - 1, u"一二两三四五六七八九十几半每这那哪") &&
        !isOneOf(chars, i + 1, u"是有能要会好不"))
        return u"zhi1"_s;
    // An adverb made of a doubled word: 慢慢地, 好好地.
    if (c == U'地' && isHanAt(chars, i - 2) && chars[i - 1].codePoint == chars[i - 2].codePoint)
        return u"de5"_s;
    // Must, after who must: 我得走, 我们得快点.
    if (c == U'得' && isOneOf(chars, i - 1, u"我你他她您们咱") && isHanAt(chars, i + 1) &&
        !isOneOf(chars, i + 1, u"了到出知奖分益罪住"))
        return u"dei3"_s;
    // A complement after a verb, outside a listed word (获得, 得到 are decided by theirs):
    // 跑得快, 写得很好, 看得见.
    if (c == U'得' && isHanAt(chars, i - 1) && !isOneOf(chars, i - 1, u"我你他她您们咱") &&
        isOneOf(chars, i + 1, u"很太比非真不更最越这那么挺好多快慢清见") && !words.of[i].covers(i))
        return u"de5"_s;
    // A verb said twice around 一: 数一数, 量一量.
    static const QHash<char32_t, QString> verbs = {
        {U'数', u"shu3"_s}, {U'量', u"liang2"_s}, {U'称', u"cheng1"_s}};
    const bool before =
        isOneOf(chars, i + 1, u"一") && isHanAt(chars, i + 2) && chars[i + 2].codePoint == c;
    const bool after =
        isOneOf(chars, i - 1, u"一") && isHanAt(chars, i - 2) && chars[i - 2].codePoint == c;
    if ((before || after) && verbs.contains(c))
        return verbs.value(c);
    // Giving back: 还给他, 书还了; not 还了解.
    if (c == U'还' &&
        (isOneOf(chars, i + 1, u"给") || (isOneOf(chars, i + 1, u"了") && !isHanAt(chars, i + 2))))
        return u"huan2"_s;
    // A sleep: 睡了一觉, 睡个好觉.
    if (c == U'觉' && isOneOf(chars, i - 1, u"一个好"))
        return u"jiao4"_s;
    // For someone: 为你, 为他们.
    if (c == U'为' && isOneOf(chars, i + 1, u"你我他她它您"))
        return u"wei4"_s;
    return {};
}

void choosePolyphones(QList<Char>& chars, const Words& words, const Data& d) {
    if (!d.modelLoaded)
        return;
    for (qsizetype begin = 0; begin < chars.size();) {
        // The sentence with its closing mark, as the model learnt them.
        qsizetype end = begin;
        while (end < chars.size() && !isSentenceEnd(chars[end].codePoint))
            ++end;
        while (end < chars.size() && isSentenceEnd(chars[end].codePoint))
            ++end;
        QList<char32_t> sentence;
        QList<qsizetype> targets, indexes;
        for (qsizetype i = begin; i < end; ++i) {
            if (QChar::isSpace(chars[i].codePoint))
                continue;
            if (chars[i].polyphone) {
                const QList<QString> candidates = d.model.candidates(chars[i].codePoint);
                QString decided = agreedWordReading(words, i, candidates, d);
                if (decided.isEmpty())
                    decided = patternReading(chars, words, i);
                if (!decided.isEmpty()) {
                    chars[i].pinyin = decided;
                } else {
                    targets.append(sentence.size());
                    indexes.append(i);
                }
            }
            sentence.append(chars[i].codePoint);
        }
        if (!targets.isEmpty()) {
            const auto scores = d.model.scores(sentence, targets);
            for (qsizetype t = 0; t < targets.size(); ++t)
                chooseByModel(chars[indexes[t]], scores[t], words, indexes[t], d);
        }
        begin = end;
    }
}

// Characters the model does not decide take the reading of the word they stand in, when it
// is one of their own or their neutral tone (妈妈 ma1 ma5, 东西 dong1 xi5).
void applyWordReadings(QList<Char>& chars, const Words& words, const Data& d) {
    for (qsizetype i = 0; i < chars.size(); ++i) {
        Char& c = chars[i];
        if (!c.han() || c.polyphone)
            continue;
        QString reading = words.reading(i, ReadingTables::PhraseList, d);
        // The phrase list often leaves out a neutral tone that CC-CEDICT writes (对不起).
        const QString cedict = words.reading(i, ReadingTables::Cedict, d);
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
    // Ordinals, weekdays and dates: 第一, 初一, 星期一上午, 一月一号, 十一月一日.
    if (!isHanAt(chars, i + 1) || isOneOf(chars, i - 1, u"第初期周月") ||
        isOneOf(chars, i + 1, u"月号") || isOneOf(chars, i - 1, u"〇零一二三四五六七八九十") ||
        isOneOf(chars, i + 1, u"〇零一二三四五六七八九"))
        return own;
    if (isHanAt(chars, i - 1) && chars[i - 1].codePoint == chars[i + 1].codePoint)
        return QStringLiteral("yi5"); // 看一看
    const Word& word = words.of[i];
    QString inWord = words.reading(i, ReadingTables::PhraseList, d);
    if (inWord.isEmpty())
        inWord = words.reading(i, ReadingTables::Cedict, d);
    if (word.covers(i) && word.start < i && inWord == own) {
        // 唯一的 keeps it, but 同一个 counts; within a word only where a word ends with it
        // (统一战线), not in sayings that count (一年一度, 一模一样).
        const bool last = i == word.start + word.size - 1;
        if (last ? !words.startsWord[i] : words.endsWord[i])
            return own;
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

// The readings of one piece of text, at most a sentence long, appended to syllables with
// their positions counted from offset.
void readPiece(QStringView piece, qsizetype offset, const Data& d, QList<Syllable>& syllables) {
    QList<Char> chars = charactersOf(piece, d);
    if (std::none_of(chars.cbegin(), chars.cend(), [](const Char& c) { return c.han(); }))
        return;
    const Words words = wordsOf(piece, chars, d);
    applyWordReadings(chars, words, d);
    choosePolyphones(chars, words, d);
    applyKinshipNeutralTone(chars);
    applyToneChanges(chars, words, d);
    for (const Char& c : chars)
        if (c.han())
            syllables.append({offset + c.position, c.length, c.pinyin});
}

// Where the piece of text starting at from ends: after its sentence's closing marks, or
// for a sentence without end after a comma before the limit, so that the work and memory
// stay in proportion to a sentence however the text is written.
qsizetype pieceEnd(QStringView text, qsizetype from) {
    constexpr qsizetype limit = 256; // UTF-16 units
    qsizetype comma = -1;
    for (qsizetype i = from; i < text.size(); ++i) {
        if (isSentenceEnd(text[i].unicode())) {
            while (i < text.size() && isSentenceEnd(text[i].unicode()))
                ++i;
            return i;
        }
        if (QStringView(u"，,、：").contains(text[i]))
            comma = i + 1;
        if (i - from + 1 >= limit) {
            if (comma > from)
                return comma;
            // Never between the two halves of a surrogate pair.
            return text[i].isHighSurrogate() ? i : i + 1;
        }
    }
    return text.size();
}

} // namespace

QList<Syllable> readingsOf(const QString& text) {
    const Data& d = data();
    QList<Syllable> syllables;
    for (qsizetype from = 0; from < text.size();) {
        const qsizetype end = pieceEnd(text, from);
        readPiece(QStringView(text).sliced(from, end - from), from, d, syllables);
        from = end;
    }
    return syllables;
}

} // namespace mandarin

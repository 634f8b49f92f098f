/*
 * Finds the places in Chinese text where a number, sign, symbol or run of Latin letters is not
 * read as written, and gives the words to say there as SaidAs spans (from, to, spoken). Reader
 * keeps a folded copy of the text whose length matches the original, so every position it finds
 * also indexes the original. It scans that copy once from the start, and `at` sends each position
 * to one reading by its first character. Digits go to `numeric`, which tries the particular shapes
 * in a fixed order before the general quantity reading in `amount`. Each reading returns the end
 * of what it read, and the scan resumes there, so spans never overlap. `spokenText` splices the
 * spans back into the text.
 */
#include "normalize.h"

#include "normalize_tables.h"
#include "normalize_words.h"

#include <QStringView>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>

namespace mandarin {
namespace {

using namespace Qt::Literals::StringLiterals;
using namespace reading;

using words::cardinal;
using words::digits;

// Only ASCII digits count. Full-width digits have already become ASCII in the folded text by the
// time any reading looks at them.
bool isDigit(QChar c) {
    return c.unicode() >= u'0' && c.unicode() <= u'9';
}

bool isUpper(QChar c) {
    return c.unicode() >= u'A' && c.unicode() <= u'Z';
}

// Only ASCII letters count. Other letters never start or extend a Latin reading.
bool isLatin(QChar c) {
    return isUpper(c) || (c.unicode() >= u'a' && c.unicode() <= u'z');
}

// Full-width forms and a few look-alikes as their ASCII counterparts, one UTF-16 unit for one,
// so that a position in the folded text is the same position in the written one. The
// full-width comma stays: in Chinese text it separates, it never groups thousands.
char16_t folded(char16_t u) {
    // The three full-width ranges sit 0xFEE0 above ASCII. For example, 0xFF11 minus 0xFEE0 gives
    // 0x31, the digit one.
    if ((u >= 0xFF10 && u <= 0xFF19) || (u >= 0xFF21 && u <= 0xFF3A) ||
        (u >= 0xFF41 && u <= 0xFF5A))
        return u - 0xFEE0;
    switch (u) {
    case 0xFF05:
        return u'%';
    case 0xFF0B:
        return u'+';
    case 0xFF0D:
    case 0x2212:
        return u'-';
    case 0xFF1D:
        return u'=';
    case 0xFF1C:
        return u'<';
    case 0xFF1E:
        return u'>';
    case 0xFF1A:
        return u':';
    case 0xFF0E:
        return u'.';
    case 0xFF0F:
        return u'/';
    case 0xFF5E:
    case 0x301C:
        return u'~';
    case 0xFF04:
        return u'$';
    case 0xFF03:
        return u'#';
    case 0xFF0A:
        return u'*';
    case 0xFFE5:
        return 0x00A5; // ￥ as ¥
    default:
        return u;
    }
}

// Searches the vulgarFractions table in order. It returns a pointer into that table, or null when
// c is not listed there.
const VulgarFraction* vulgarFraction(QChar c) {
    for (const VulgarFraction& f : vulgarFractions)
        if (f.written == c.unicode())
            return &f;
    return nullptr;
}

// ① to ⑳, ⑴ to ⒇, ⒈ to ⒛, Ⅰ to Ⅻ and ⅰ to ⅻ: the number they stand for, or 0.
int numberSign(QChar c) {
    const char16_t u = c.unicode();
    // Three blocks of twenty follow each other here: circled, parenthesized and with a full stop.
    // The remainder modulo 20 gives the same number in each block. For example, 0x2474 minus
    // 0x2460 is 20, 20 % 20 + 1 is 1, so the value is 1.
    if (u >= 0x2460 && u <= 0x249B)
        return (u - 0x2460) % 20 + 1;
    // Capital Roman numerals from one to twelve.
    if (u >= 0x2160 && u <= 0x216B)
        return u - 0x2160 + 1;
    // Small Roman numerals from one to twelve.
    if (u >= 0x2170 && u <= 0x217B)
        return u - 0x2170 + 1;
    return 0;
}

// Chinese names the denominator first: the denominator's cardinal, then 分之, then the numerator's.
QString fractionWords(qint64 numerator, qint64 denominator) {
    return cardinal(denominator) + u"分之"_s + cardinal(numerator);
}

// A run of digits as Reader::number reads it. from and to are a half-open range in the folded
// text, and to includes any decimal part or vulgar fraction.
struct Number {
    qsizetype from = 0;
    qsizetype to = 0;
    QString whole;    // its digits, without group commas
    QString fraction; // the digits after the point
    bool point = false;
    bool grouped = false;                   // 1,234,567
    const VulgarFraction* vulgar = nullptr; // 1½

    // A number with a decimal point or a glued vulgar fraction is not an integer, even when its
    // whole part is.
    bool isInteger() const { return !point && !vulgar; }
    bool is(QStringView digits) const { return isInteger() && whole == digits; }
    // Only a number of two or more digits can have a leading zero, as in 007. numberWords reads
    // such a number digit by digit.
    bool leadingZero() const { return whole.size() > 1 && whole.front() == u'0'; }
    // Anything longer than 16 digits reports -1 instead of calling toLongLong, which keeps the
    // value inside qint64. numberWords then reads the number digit by digit.
    qint64 value() const { return whole.size() <= 16 ? whole.toLongLong() : -1; }
};

// The sign written before a quantity. signWord turns it into words.
enum class Sign { None, Minus, Plus, PlusMinus };
// The share sign written after a quantity: %, ‰ or ‱.
enum class Share { None, Percent, Permille, Permyriad };

// One number with what quantity() found around it: a sign, a currency before or after, a
// multiplier such as 万, a share or unit, and a per-unit part.
struct Quantity {
    qsizetype from = 0;
    qsizetype to = 0;
    Sign sign = Sign::None;
    Number n;
    Share share = Share::None;
    QString multiplier; // 万 in ￥13.5万
    const Unit* unit = nullptr;
    QString currency; // said after the number: 元, 美元
    QString per;      // 每公斤 in 3元/kg

    // The multiplier and per are not checked here. per is only set when a unit or currency is
    // present, so it cannot make a quantity without them unbare.
    bool bare() const {
        return sign == Sign::None && share == Share::None && !unit && currency.isEmpty();
    }
    bool temperature() const { return unit && unit->kind == UnitKind::Temperature; }
    // The unit comes first, then the currency, then per. rangeWords compares the two ends by this
    // string.
    QString unitWords() const {
        return (unit ? unit->spoken.toString() : QString()) + currency + per;
    }
    // The multiplier comes before the unit words, so ￥13.5万 ends in 万 and then the currency word.
    QString tail() const { return multiplier + unitWords(); }
};

// Temperatures take 零下 or 零上 in place of 负 or 正. Sign::None gives an empty string, so callers can
// always prepend the result.
QString signWord(Sign sign, bool temperature) {
    switch (sign) {
    case Sign::Minus:
        return temperature ? u"零下"_s : u"负"_s;
    case Sign::Plus:
        return temperature ? u"零上"_s : u"正"_s;
    case Sign::PlusMinus:
        return u"正负"_s;
    case Sign::None:
        break;
    }
    return {};
}

// A leading zero or more than 16 digits makes the reading digit by digit. It uses the same flag
// the phone and room readings pass to digits, but only for integers of three digits or more.
// Otherwise the whole part goes through cardinal, and only a plain "2" with liang set becomes 两.
QString numberWords(const Number& n, bool liang = false) {
    QString said;
    if (n.leadingZero() || n.value() < 0)
        said = digits(n.whole, n.isInteger() && n.whole.size() >= 3);
    else if (liang && n.is(u"2"))
        said = u"两"_s;
    else
        said = cardinal(n.value());
    // Digits after the point are said one by one.
    if (n.point)
        said += u'点' + digits(n.fraction);
    // A glued vulgar fraction joins with 又: 1½ becomes the cardinal of one, 又, then the words for
    // one half.
    if (n.vulgar)
        said += u'又' + fractionWords(n.vulgar->numerator, n.vulgar->denominator);
    return said;
}

// A share is said as a fraction of a hundred, thousand or ten thousand. 100% takes 百分之百 directly.
// liang applies only when there is no share.
QString shareWords(const Number& n, Share share, bool liang) {
    switch (share) {
    case Share::Percent:
        return u"百分之"_s + (n.is(u"100") ? u"百"_s : numberWords(n));
    case Share::Permille:
        return u"千分之"_s + numberWords(n);
    case Share::Permyriad:
        return u"万分之"_s + numberWords(n);
    case Share::None:
        break;
    }
    return numberWords(n, liang);
}

// Separates the letters with single spaces, so CCTV becomes "C C T V".
QString spelledLetters(QStringView letters) {
    QString said;
    for (QChar c : letters) {
        if (!said.isEmpty())
            said += u' ';
        said += c;
    }
    return said;
}

// The result of one reading. to is the end of what was read. The default of -1 means nothing was
// read and makes the object false.
struct Said {
    qsizetype to = -1;
    QString spoken;

    explicit operator bool() const { return to >= 0; }
};

// Reads the text once from the start; at each place where something is not said as written
// it tries the readings from the most particular (a sum, a date, a clock time) to the most
// general (a quantity) and moves past what it read.
class Reader {
  public:
    // The folded copy has the same length as text. original is only a reference, so the Reader
    // must not outlive the string it was built from.
    explicit Reader(const QString& text) : original(text), t(text) {
        for (QChar& c : t)
            c = QChar(folded(c.unicode()));
    }

    // A reading that ends at i or before it counts as nothing, and the scan moves on by one unit.
    // The spans therefore come out in order, do not overlap, and each ends after it starts.
    QList<SaidAs> spans() const {
        QList<SaidAs> found;
        for (qsizetype i = 0; i < t.size();) {
            if (Said said = at(i); said && said.to > i) {
                found.append({i, said.to, said.spoken});
                i = said.to;
            } else {
                ++i;
            }
        }
        return found;
    }

  private:
    const QString& original;
    QString t; // the original text, folded

    // Positions outside the text give a null QChar. That is neither a digit nor a letter, so
    // lookbehinds and lookaheads need no bounds checks of their own.
    QChar c(qsizetype i) const { return i >= 0 && i < t.size() ? t.at(i) : QChar(); }
    bool digitAt(qsizetype i) const { return isDigit(c(i)); }
    bool latinAt(qsizetype i) const { return isLatin(c(i)); }
    // Comparing the first unit first rejects most positions before slicing. A string that would
    // run past the end never matches.
    bool textAt(qsizetype i, QStringView s) const {
        return i >= 0 && i + s.size() <= t.size() && t.at(i) == s.front() &&
               QStringView(t).sliced(i, s.size()) == s;
    }
    // Returns i itself when there is no digit at i.
    qsizetype digitsEnd(qsizetype i) const {
        while (digitAt(i))
            ++i;
        return i;
    }
    qsizetype spacesEnd(qsizetype i) const {
        while (c(i) == u' ')
            ++i;
        return i;
    }
    // Up to count units ending just before i, and fewer near the start of the text.
    QStringView before(qsizetype i, qsizetype count) const {
        const qsizetype from = std::max<qsizetype>(0, i - count);
        return QStringView(t).sliced(from, i - from);
    }

    // Sends position i to at most one reading, chosen by the character there.
    Said at(qsizetype i) const {
        const QChar here = c(i);
        // Digits go to numeric.
        if (isDigit(here))
            return numeric(i);
        // Most of a book: Chinese characters and their punctuation, nothing to read here.
        if (here.unicode() >= 0x3000 && here != u'〇')
            return {};
        // Signs and operators are handled below 0x3000, where ℃, ℉, ± and the comparison signs
        // lie. 〇 (U+3007) is excluded from the skip above so that it reaches its own case here.
        switch (here.unicode()) {
        case u'-':
        case u'±':
            return signedNumber(i);
        case u'>':
        case u'<':
        case u'≥':
        case u'≤':
        case u'⩾':
        case u'⩽':
        case u'≈':
        case u'=':
        case u'×':
        case u'÷':
        case u'*':
            return compared(i);
        case u'+':
            // A plus right after a closing bracket continues a sum, as in (2+3)+4. Anywhere else
            // it is a sign.
            return c(i - 1) == u')' || c(i - 1) == u'）' ? compared(i) : signedNumber(i);
        case u'〇':
            return {i + 1, u"零"_s};
        case u'℃': // 三十℃
            return {i + 1, u"摄氏度"_s};
        case u'℉':
            return {i + 1, u"华氏度"_s};
        case u'/': // 12元/斤, 79人/平方公里, but not 桑孔人/布下人
            // The character before the slash must be a measure word or 里, with a digit one or two
            // places before that. In 12元/斤, 元 is at i-1 and 2 at i-2. In 5公里/小时, 里 is at i-1 and 5
            // at i-3.
            return (measureWords.contains(c(i - 1)) || c(i - 1) == u'里') &&
                           (digitAt(i - 2) || digitAt(i - 3))
                       ? per(i)
                       : Said{};
        default:
            break;
        }
        // A fraction or number sign standing alone is read as its number.
        if (const VulgarFraction* f = vulgarFraction(here))
            return {i + 1, fractionWords(f->numerator, f->denominator)};
        if (const int n = numberSign(here))
            return {i + 1, cardinal(n)};
        // A currency symbol or code before a number starts an amount.
        if (currencyPrefix(i))
            return amount(i);
        // A Latin reading starts only at the first letter of a word, never partway through it.
        if (isLatin(here) && !latinAt(i - 1))
            return latin(i);
        return {};
    }

    // --- numbers ------------------------------------------------------------------------

    std::optional<Number> number(qsizetype i) const {
        if (!digitAt(i))
            return {};
        // The whole part is first the plain run of digits. Group separators may extend it below.
        Number n;
        n.from = i;
        qsizetype j = digitsEnd(i);
        n.whole = t.sliced(i, j - i);
        // A group is the separator followed by exactly three digits and no fourth. So 1,2345 has
        // no group.
        auto groupFollows = [this](qsizetype at, QChar separator) {
            return c(at) == separator && digitAt(at + 1) && digitAt(at + 2) && digitAt(at + 3) &&
                   !digitAt(at + 4);
        };
        // Grouping is only tried when the first run has one to three digits and does not start
        // with zero.
        if (j - i <= 3 && n.whole.front() != u'0') {
            // 1,234,567, and 16 000 as in translated texts, but not a list like 100 200 300
            QChar separator = c(j);
            const bool spaced = separator == u' ' || separator == u'\u00A0' ||
                                separator == u'\u2009' || separator == u'\u202F';
            // A comma always groups. A space groups only after a run of one or two digits, so 16
            // 000 groups but the list 100 200 300 does not.
            if (separator != u',' && (!spaced || j - i == 3))
                separator = QChar();
            while (!separator.isNull() && groupFollows(j, separator)) {
                n.whole += QStringView(t).sliced(j + 1, 3);
                n.grouped = true;
                j += 4;
            }
            // One more spaced run after the groups means the spaces were a list, not thousands.
            // The grouping is then undone back to the first run, so 12 345 6 reads only as 12.
            if (spaced && c(j) == separator && digitAt(j + 1)) { // 12 345 6: no grouping
                j = digitsEnd(i);
                n.whole.truncate(j - i);
                n.grouped = false;
            }
        }
        // A point counts only when a digit follows it. Otherwise a vulgar fraction may follow
        // directly, and the assignment clears vulgar when none does.
        if (c(j) == u'.' && digitAt(j + 1)) {
            const qsizetype end = digitsEnd(j + 1);
            n.point = true;
            n.fraction = t.sliced(j + 1, end - j - 1);
            j = end;
        } else if ((n.vulgar = vulgarFraction(c(j)))) {
            ++j;
        }
        n.to = j;
        return n;
    }

    // Digit groups joined by one separator: 2026-12-13, 192.168.1.1, 010-12345678. At most
    // eight, so that a long run of them costs no more than reading it once.
    QList<QStringView> groups(qsizetype i, QChar separator, qsizetype* end) const {
        // Always returns at least one group. end stops before a separator that has no digit after
        // it. After eight groups, end is left just past the last separator.
        QList<QStringView> found;
        qsizetype j = i;
        while (found.size() < 8) {
            const qsizetype groupEnd = digitsEnd(j);
            found.append(QStringView(t).sliced(j, groupEnd - j));
            j = groupEnd;
            if (c(j) != separator || !digitAt(j + 1))
                break;
            ++j;
        }
        *end = j;
        return found;
    }

    // Tries the shaped readings in order, and the first that reads anything wins. Sums come before
    // years and dates, and dates before fractions, so 12/13/2026 is a date rather than twelve
    // thirteenths.
    Said numeric(qsizetype i) const {
        // Most numbers in a book end in a Chinese character: 2026年, 3个; only a separator
        // after the digits may make a date, a time, a sum or a phone number.
        const QChar next = c(digitsEnd(i));
        // Digits that end at a CJK character or at the end of the text go straight to amount. The
        // full-width comma also lies at or above 0x3000.
        if (next.unicode() >= 0x3000 || next.isNull())
            return amount(i);
        for (auto reading : {&Reader::sum, &Reader::years, &Reader::date, &Reader::clockOrScore,
                             &Reader::phone, &Reader::dotted, &Reader::hourWithMeridiem})
            if (Said said = (this->*reading)(i))
                return said;
        // A fraction is tried only after every shaped reading has failed.
        if (Said said = fraction(i, {}))
            return said;
        return amount(i);
    }

    // A sign after a digit is a dash between numbers, even across spaces as in 1546 -1610. Right
    // after a letter, a point, a bracket or another sign, it is not a sign either.
    bool signMayStand(qsizetype i) const {
        qsizetype previous = i - 1;
        while (c(previous) == u' ')
            --previous;
        if (digitAt(previous)) // 1546 -1610
            return false;
        const QChar before = c(i - 1);
        return !isDigit(before) && !isLatin(before) && before != u'.' && before != u')' &&
               before != u'-' && before != u'+';
    }

    // -5℃, -5度, -5~3℃, -5至3℃, -0.5%
    bool belowZero(qsizetype i) const {
        // When this quantity is neither a temperature nor a share and a range follows, the second
        // end decides. For -5~3℃, the 3℃ makes it a temperature. The range character is skipped
        // and then any spaces.
        std::optional<Quantity> q = quantity(i, true);
        const QChar next = q ? c(q->to) : QChar();
        if (q && !q->temperature() && q->share == Share::None &&
            (isRangeDash(next) || next == u'至' || next == u'到'))
            q = quantity(spacesEnd(q->to + 1), true);
        // It is below zero when there is a temperature unit, a share, or 度 right after the number.
        return q && (q->temperature() || q->share != Share::None || c(q->to) == u'度');
    }

    Said signedNumber(qsizetype i) const {
        // A number must follow the sign directly, or after a currency prefix one unit long, as in
        // -$5.
        const bool numberFollows = digitAt(i + 1) || (currencyPrefix(i + 1) && digitAt(i + 2));
        if (!numberFollows || !signMayStand(i))
            return {};
        // 歼-20 and 钴-56 name things; 计算-2, 降至-4 and 气温-5℃ are below zero.
        const QChar before = c(i - 1);
        // The CJK range 0x3400 to 0x9FFF covers the characters checked here. After such a
        // character, a hyphen names a thing unless the character is listed in wordsBeforeMinus or
        // the quantity proves to be below zero. This test applies only to '-', not to '+' or '±'.
        const bool afterNoun = before.unicode() >= 0x3400 && before.unicode() <= 0x9FFF &&
                               !wordsBeforeMinus.contains(before);
        if (c(i) == u'-' && afterNoun && !belowZero(i))
            return {};
        // A country code comes first, then a sum starting with the sign, then a signed fraction,
        // then a signed amount.
        if (Said said = countryCode(i))
            return said;
        if (Said said = sum(i))
            return said;
        const Sign sign = c(i) == u'-' ? Sign::Minus : c(i) == u'+' ? Sign::Plus : Sign::PlusMinus;
        // The fraction is read from the digit after the sign, with the sign's word in front. So
        // -1/2 starts with 负.
        if (Said said = fraction(i + 1, signWord(sign, false)))
            return said;
        return amount(i);
    }

    // +86 13501234567, +86-10-12345678
    Said countryCode(qsizetype i) const {
        // Only a plus sign followed by one to three digits, then a space or hyphen and more
        // digits, can be a country code.
        if (c(i) != u'+')
            return {};
        const qsizetype codeEnd = digitsEnd(i + 1);
        if (codeEnd - i - 1 > 3 || (c(codeEnd) != u' ' && c(codeEnd) != u'-') ||
            !digitAt(codeEnd + 1))
            return {};
        // The code and each later group are said digit by digit, with the same flag the phone
        // readings use.
        QString said = u"加"_s + digits(QStringView(t).sliced(i + 1, codeEnd - i - 1), true);
        qsizetype j = codeEnd;
        qsizetype total = 0;
        while ((c(j) == u' ' || c(j) == u'-') && digitAt(j + 1)) {
            const qsizetype end = digitsEnd(j + 1);
            said += u' ' + digits(QStringView(t).sliced(j + 1, end - j - 1), true);
            total += end - j - 1;
            j = end;
        }
        // Fewer than seven digits after the code is not a phone number. In +86 13501234567 the
        // code is 86 and eleven digits follow.
        if (total < 7)
            return {};
        return {j, said};
    }

    // Where an operand of a sum ends: a number, maybe negative, maybe in percent.
    std::optional<std::pair<Number, qsizetype>> operand(qsizetype k) const {
        // A minus counts as part of the operand only when a digit follows it. A percent sign right
        // after the number extends the operand's end.
        const bool negative = c(k) == u'-' && digitAt(k + 1);
        std::optional<Number> n = number(negative ? k + 1 : k);
        if (!n)
            return {};
        return std::pair{*n, c(n->to) == u'%' ? n->to + 1 : n->to};
    }

    QString operandWords(qsizetype k) const {
        // This dereferences without a check, so k must be a position where operand has already
        // succeeded, as sum records them.
        const auto [n, end] = *operand(k);
        const QString sign = c(k) == u'-' ? u"负"_s : QString();
        // The percent is recognised by the last character of the operand's range.
        return sign + shareWords(n, c(end - 1) == u'%' ? Share::Percent : Share::None, false);
    }

    const Operator* operatorAt(qsizetype at, bool glued) const {
        // The first entry of operators that matches wins, so the order of that table decides
        // between entries that overlap.
        for (const Operator& candidate : operators)
            if (textAt(at, candidate.written))
                return &candidate;
        // A letter x means times only when it is glued to the left operand and a digit follows it.
        // So 1920x1080 is a product, and 1920 x 1080 is not.
        if (glued && (c(at) == u'x' || c(at) == u'X') && digitAt(at + 1))
            return &timesX; // 1920x1080
        return nullptr;
    }

    // 1+1=2, 5-3=2, 3×4, 6÷2=3, 3>2. Found first and said after, since most runs of numbers
    // and hyphens are no sums.
    Said sum(qsizetype i) const {
        // Reads the whole chain first and speaks it only once it proves to calculate. A failed
        // chain therefore costs nothing but the scan.
        std::optional<std::pair<Number, qsizetype>> left = operand(i);
        if (!left)
            return {};
        struct Step {
            const Operator* op;
            qsizetype operand;
        };
        QList<Step> steps;
        qsizetype j = left->second;
        bool calculates = false;
        bool equation = false;
        while (steps.size() < 16) { // bounded, so that a long run of 1-1-1 costs little
            const qsizetype at = spacesEnd(j);
            // Spaces are allowed around operators. glued tells operatorAt that no space came
            // before this operator.
            const Operator* op = operatorAt(at, at == j);
            if (!op)
                break;
            const qsizetype right = spacesEnd(at + op->written.size());
            const std::optional<std::pair<Number, qsizetype>> next = operand(right);
            if (!next)
                break;
            steps.append({op, right});
            calculates = calculates || op->kind != OperatorKind::Joins;
            equation = equation || op->kind == OperatorKind::Relates;
            j = next->second;
        }
        // A chain whose operators are all of kind Joins is no sum and is left to the later
        // readings.
        if (!calculates)
            return {};
        QString said = operandWords(i);
        for (const Step& step : steps) {
            said += step.op->spoken;
            // In a chain that also relates, such as an equation, the multiplication word takes 以
            // after it.
            if (step.op->kind == OperatorKind::Multiplies && equation)
                said += u'以';
            said += operandWords(step.operand);
        }
        // 300×200×150mm
        const Number last = operand(steps.back().operand)->first;
        if (const Unit* unit = c(j - 1) != u'%' ? unitAt(j, false, last) : nullptr) {
            said += unit->spoken;
            j += unit->written.size();
        }
        return {j, said};
    }

    // 2016/17赛季, 2014-15赛季, 1874-1916, 2007/2008学年: from one year to another.
    Said years(qsizetype i) const {
        // The first year must have exactly four digits and be followed by a dash, slash or tilde.
        const qsizetype firstEnd = digitsEnd(i);
        const QChar separator = c(firstEnd);
        const bool dash = separator == u'-' || separator == u'–' || separator == u'—';
        if (firstEnd - i != 4 || (!dash && separator != u'/' && separator != u'~'))
            return {};
        const qsizetype end = digitsEnd(firstEnd + 1);
        const qsizetype secondLength = end - firstEnd - 1;
        // The second part must have two or four digits. It must not be followed by the same
        // separator or a point, which keeps out dates such as 2026-12-13.
        if ((secondLength != 2 && secondLength != 4) || c(end) == separator || c(end) == u'.')
            return {};
        const int first = QStringView(t).sliced(i, 4).toInt();
        const int second = QStringView(t).sliced(firstEnd + 1, secondLength).toInt();
        if (first < 1000 || first > 2099)
            return {};
        int secondYear = second;
        // A two-digit end takes the first year's century and moves into the next century when it
        // is smaller. 2016/17 gives 2000+17 = 2017. 1999/00 gives 1900+0+100 = 2000.
        if (secondLength == 2)
            secondYear = first / 100 * 100 + second + (second < first % 100 ? 100 : 0);
        const bool season = std::any_of(std::begin(yearWords), std::end(yearWords),
                                        [&](QStringView word) { return textAt(end, word); });
        // A two-digit end exactly one year on reads as a span without any season word, unless the
        // separator is a hyphen. So 2016/17 qualifies, while 2014-15 needs a word such as 赛季 after
        // it.
        const bool nextSeason = secondLength == 2 && secondYear == first + 1 && separator != u'-';
        // Four-digit ends that rise by at most 150 years read as a lifetime, as in 1874-1916. They
        // do not if a measure word, a letter or a percent sign follows.
        const bool lifetime = secondLength == 4 && first >= 1100 && secondYear > first &&
                              secondYear - first <= 150 && !measureWords.contains(c(end)) &&
                              !latinAt(end) && c(end) != u'%';
        if (!(season && secondYear > first) && !nextSeason && !lifetime)
            return {};
        return {end, words::year(QString::number(first)) + u'到' +
                         words::year(QString::number(secondYear))};
    }

    // 2026-12-13, 2026/12/13, 2026.12.13, 12/13/2026, 2026-12
    Said date(qsizetype i) const {
        // Each separator is tried in turn. A date has two or three groups and no digit right after
        // its end.
        for (QChar separator : {u'-', u'/', u'.'}) {
            qsizetype end = 0;
            const QList<QStringView> g = groups(i, separator, &end);
            if (g.size() < 2 || g.size() > 3 || digitAt(end))
                continue;
            auto isYear = [](QStringView y) {
                // A year here is four digits beginning with 1 or 2.
                return y.size() == 4 && (y[0] == u'1' || y[0] == u'2');
            };
            auto isMonth = [](QStringView m) {
                return m.size() <= 2 && m.toInt() >= 1 && m.toInt() <= 12;
            };
            auto isDay = [](QStringView d) {
                return d.size() <= 2 && d.toInt() >= 1 && d.toInt() <= 31;
            };
            auto said = [](QStringView y, QStringView m, QStringView d) {
                QString words = words::year(y) + u'年' + cardinal(m.toInt()) + u'月';
                if (!d.isEmpty())
                    words += cardinal(d.toInt()) + u'日';
                return words;
            };
            if (g.size() == 3 && isYear(g[0]) && isMonth(g[1]) && isDay(g[2]))
                return {end, said(g[0], g[1], g[2])};
            // With slashes and the year last, month/day is tried before day/month. So 05/06/2026
            // reads as the sixth of May.
            if (g.size() == 3 && separator == u'/' && isYear(g[2])) {
                if (isMonth(g[0]) && isDay(g[1]))
                    return {end, said(g[2], g[0], g[1])};
                if (isDay(g[0]) && isMonth(g[1]))
                    return {end, said(g[2], g[1], g[0])};
            }
            // Year and month alone need a two-digit month. A point is not accepted here, since
            // 2026.12 may be a decimal.
            if (g.size() == 2 && separator != u'.' && isYear(g[0]) && g[1].size() == 2 &&
                isMonth(g[1]))
                return {end, said(g[0], g[1], {})};
        }
        return {};
    }

    // Two o'clock is 两点. A full hour says nothing more. Minutes under ten take 零 first, as in
    // 9:05. Zero minutes with seconds say 零 in place of the minutes.
    static QString clockWords(int hour, int minute, int second) {
        QString said = (hour == 2 ? u"两"_s : cardinal(hour)) + u'点';
        if (minute == 0 && second == 0)
            return said;
        said += minute == 0 ? u"零"_s : (minute < 10 ? u"零"_s : QString()) + cardinal(minute);
        said += u'分';
        if (second > 0)
            said += (second < 10 ? u"零"_s : QString()) + cardinal(second) + u'秒';
        return said;
    }

    // am, a.m., PM... after a clock time: how long it is and the part of the day it names.
    std::optional<std::pair<qsizetype, QString>> meridiem(qsizetype i, int hour) const {
        // One space may come before the marker. A letter right after it rejects the match. The
        // length returned counts from i, including that space.
        const qsizetype at = c(i) == u' ' ? i + 1 : i;
        for (QStringView written :
             {u"a.m.", u"A.M.", u"am", u"AM", u"p.m.", u"P.M.", u"pm", u"PM"}) {
            if (!textAt(at, written) || latinAt(at + written.size()))
                continue;
            const bool morning = written.front().toLower() == u'a';
            QString part = morning ? u"上午"_s : u"下午"_s;
            // Twelve takes 凌晨 with am and 中午 with pm. Every other hour takes 上午 or 下午.
            if (hour == 12)
                part = morning ? u"凌晨"_s : u"中午"_s;
            return std::pair{at + written.size() - i, part};
        }
        return {};
    }

    // Words of a match about from..to: 比分3:1, 2:1获胜, 决赛中4-3. A time of day takes
    // plainer words to become a score.
    bool scoreAround(qsizetype from, qsizetype to, bool clockShaped) const {
        // Looks at up to 12 units before the match. For a clock shape, only the first
        // scoreWordsBeforeClock words of the list count.
        const QStringView near = before(from, 12);
        const auto wordsBefore =
            std::span(scoreWordsBefore)
                .first(clockShaped ? scoreWordsBeforeClock : std::size(scoreWordsBefore));
        for (QStringView w : wordsBefore)
            if (near.contains(w))
                return true;
        // A listed word right after the match, past any spaces, also makes it a score.
        const qsizetype after = spacesEnd(to);
        for (QStringView w : scoreWordsAfter)
            if (textAt(after, w))
                return true;
        return false;
    }

    // h:mm or h:mm:ss as a time of day, with am or pm after it.
    Said clock(qsizetype i) const {
        QList<QStringView> parts;
        qsizetype j = i;
        // Two or three parts of one or two digits each. A longer part rejects the whole clock.
        while (parts.size() < 3) {
            const qsizetype end = digitsEnd(j);
            if (end == j || end - j > 2)
                return {};
            parts.append(QStringView(t).sliced(j, end - j));
            j = end;
            if (c(j) != u':' || !digitAt(j + 1))
                break;
            ++j;
        }
        // A point with a digit after the last part rejects it, as in 12:30.5.
        if (parts.size() < 2 || (c(j) == u'.' && digitAt(j + 1)))
            return {};
        const int hour = parts[0].toInt();
        const int minute = parts[1].toInt();
        const int second = parts.size() == 3 ? parts[2].toInt() : 0;
        // Minutes and seconds must have two digits each. 24:00 is accepted, 24:01 is not.
        const bool valid = parts[1].size() == 2 && (parts.size() < 3 || parts[2].size() == 2) &&
                           minute < 60 && second < 60 &&
                           (hour < 24 || (hour == 24 && minute == 0 && second == 0));
        if (!valid)
            return {};
        QString said = clockWords(hour, minute, second);
        if (auto part = meridiem(j, hour)) {
            said.prepend(part->second);
            j += part->first;
        }
        return {j, said};
    }

    // 12:30 and 9:00-17:30 are times of day, 78:96 and 3:1获胜 are scores.
    Said clockOrScore(qsizetype i) const {
        // A valid clock with no score words around it is a time. A range character directly
        // followed by a second clock joins the two with 到.
        if (Said said = clock(i); said && !scoreAround(i, said.to, true)) {
            const QChar next = c(said.to);
            if (isRangeDash(next) || next == u'至' || next == u'到') {
                if (Said until = clock(said.to + 1))
                    return {until.to, said.spoken + u'到' + until.spoken};
            }
            return said;
        }
        // Anything else with colons reads as a score of two or three numbers, joined by 比. 78:96
        // fails as a clock because 78 is over 24, so it reads as a score. A grouped number rejects
        // the score.
        QList<Number> parts;
        qsizetype j = i;
        while (true) {
            const std::optional<Number> n = number(j);
            if (!n || n->grouped)
                return {};
            parts.append(*n);
            j = n->to;
            if (parts.size() == 3 || c(j) != u':' || !digitAt(j + 1))
                break;
            ++j;
        }
        if (parts.size() < 2)
            return {};
        QString said;
        for (const Number& n : parts)
            said += (said.isEmpty() ? QString() : u"比"_s) + numberWords(n);
        return {j, said};
    }

    // 8am, 3 p.m.
    Said hourWithMeridiem(qsizetype i) const {
        const std::optional<Number> n = number(i);
        // Only whole hours from 1 to 12, written with at most two digits, followed by a marker:
        // 8am says 上午 and then eight o'clock.
        if (!n || !n->isInteger() || n->whole.size() > 2 || n->value() < 1 || n->value() > 12)
            return {};
        const int hour = int(n->value());
        if (auto part = meridiem(n->to, hour))
            return {n->to + part->first, part->second + clockWords(hour, 0, 0)};
        return {};
    }

    // 010-12345678, 400-800-1234, 135 0123 4567: phone numbers, digit by digit with 幺.
    Said phone(qsizetype i) const {
        qsizetype end = 0;
        // Hyphenated groups are tried first. When there are fewer than two, only a spaced mobile
        // number of 3, 4 and 4 digits starting with 1 is accepted.
        QList<QStringView> g = groups(i, u'-', &end);
        if (g.size() < 2) {
            g = groups(i, u' ', &end);
            const bool mobile = g.size() == 3 && g[0].size() == 3 && g[0][0] == u'1' &&
                                g[1].size() == 4 && g[2].size() == 4;
            if (!mobile || digitAt(end))
                return {};
        } else {
            qsizetype total = 0;
            for (QStringView group : g)
                total += group.size();
            // Hyphenated groups are phone-shaped in any of these cases: three or more groups with
            // at least seven digits, a first group of three or more digits starting with 0 (as in
            // 010-12345678), a first group of 400 or 800, or a second group of seven or more
            // digits.
            const bool phoneShaped = (g.size() >= 3 && total >= 7) ||
                                     (g[0].size() >= 3 && g[0][0] == u'0') || g[0] == u"400" ||
                                     g[0] == u"800" || g[1].size() >= 7;
            if (!phoneShaped)
                return {};
        }
        QString said;
        for (QStringView group : g)
            said += (said.isEmpty() ? QString() : u" "_s) + digits(group, true);
        return {end, said};
    }

    // 192.168.1.1, 1.2.3: each group digit by digit, joined by 点.
    Said dotted(qsizetype i) const {
        qsizetype end = 0;
        const QList<QStringView> g = groups(i, u'.', &end);
        // Three groups or more. Two groups are a decimal and are left to amount.
        if (g.size() < 3)
            return {};
        QString said;
        for (QStringView group : g)
            said += (said.isEmpty() ? QString() : u"点"_s) + digits(group);
        return {end, said};
    }

    // 1/5 五分之一
    Said fraction(qsizetype i, const QString& sign) const {
        const qsizetype slash = digitsEnd(i);
        if (slash == i || c(slash) != u'/' || !digitAt(slash + 1))
            return {};
        const qsizetype end = digitsEnd(slash + 1);
        const QStringView numerator = QStringView(t).sliced(i, slash - i);
        const QStringView denominator = QStringView(t).sliced(slash + 1, end - slash - 1);
        // Both parts have at most six digits. Neither starts with zero, except that the numerator
        // may be exactly "0". That keeps out a denominator of zero and keeps both values small.
        const bool plain = numerator.size() <= 6 && denominator.size() <= 6 &&
                           (numerator.size() == 1 || numerator[0] != u'0') &&
                           denominator[0] != u'0';
        // A slash, point or comma after the denominator means the text is not a plain fraction, as
        // in 1/2/3 or 1/2.5.
        if (!plain || c(end) == u'/' || c(end) == u'.' || c(end) == u',')
            return {};
        return {end, sign + fractionWords(numerator.toLongLong(), denominator.toLongLong())};
    }

    // >90, ≥ 60分, <5%
    Said compared(qsizetype i) const {
        const Operator* op = operatorAt(i, false);
        // An operator right after a digit belongs to a sum, and the digit's reading at numeric has
        // already handled it.
        if (!op || digitAt(i - 1))
            return {};
        // An operator alone before a number is a comparison, or after a bracket a sum:
        // (2+3)×4=20
        if (op->kind != OperatorKind::Relates && c(i - 1) != u')' && c(i - 1) != u'）')
            return {};
        const qsizetype at = spacesEnd(i + op->written.size());
        // After any spaces, a number or a negative number must follow.
        if (!digitAt(at) && !(c(at) == u'-' && digitAt(at + 1)))
            return {};
        // A sum is tried first, then a plain amount. The operator's word goes before whichever
        // reads.
        Said said = sum(at);
        if (!said)
            said = amount(at);
        if (said)
            said.spoken.prepend(op->spoken.toString());
        return said;
    }

    // --- quantities: numbers with their sign, share, unit or money ------------------------

    std::optional<std::pair<qsizetype, QString>> currencyPrefix(qsizetype i) const {
        // A currency right after a letter is not read as a prefix.
        if (latinAt(i - 1))
            return {};
        // Currency symbols match wherever they are written.
        for (const Currency& currency : currencyPrefixes)
            if (textAt(i, currency.written))
                return std::pair{i + currency.written.size(), currency.spoken.toString()};
        // A currency code counts only when no letter follows it and a digit follows, either
        // directly or after one space.
        for (const Currency& currency : currencyCodes) {
            const qsizetype end = i + currency.written.size();
            if (textAt(i, currency.written) && !latinAt(end) &&
                (digitAt(end) || (c(end) == u' ' && digitAt(end + 1))))
                return std::pair{end, currency.spoken.toString()};
        }
        return {};
    }

    // Keeps the longest unit written at i that passes the checks. A unit must not run into a
    // letter, and a unit ending in a digit must not run into another digit.
    const Unit* unitAt(qsizetype i, bool spaced, const Number& n) const {
        const Unit* best = nullptr;
        qsizetype bestLength = 0;
        for (const Unit& unit : units) {
            const QStringView written = unit.written;
            if (written.size() <= bestLength || !textAt(i, written))
                continue;
            const qsizetype end = i + written.size();
            const QChar last = written.back();
            if (latinAt(end) || (isDigit(last) && digitAt(end)))
                continue;
            const bool singleLetter = written.size() == 1 && isLatin(last);
            // A single-letter unit is refused after a space, and when a letter comes before the
            // number as in iPhone 5s. An A before 级 or 景 is a grade. An s after a four-digit
            // number ending in 0 is a decade.
            if (singleLetter) {
                // iPhone 5s, 5A级景区, the 1990s
                const qsizetype beforeNumber = c(n.from - 1) == u' ' ? n.from - 2 : n.from - 1;
                if (spaced || latinAt(beforeNumber))
                    continue;
                if (last == u'A' && (c(end) == u'级' || c(end) == u'景'))
                    continue;
                if (last == u's' && n.whole.size() == 4 && n.whole.back() == u'0')
                    continue;
            }
            best = &unit;
            bestLength = written.size();
        }
        return best;
    }

    // priced: the end of a range of prices, where 万 belongs to the number: ￥1.2万-1.5万.
    std::optional<Quantity> quantity(qsizetype i, bool signAllowed, bool priced = false) const {
        // Reads in this order: sign, currency prefix with one optional space, number, multiplier,
        // then a share, a trailing currency code or a unit, then a per part.
        Quantity q;
        q.from = i;
        qsizetype j = i;
        if (signAllowed && (c(j) == u'-' || c(j) == u'+' || c(j) == u'±')) {
            q.sign = c(j) == u'-' ? Sign::Minus : c(j) == u'+' ? Sign::Plus : Sign::PlusMinus;
            ++j;
        }
        if (auto currency = currencyPrefix(j)) {
            q.currency = currency->second;
            j = currency->first;
            if (c(j) == u' ' && digitAt(j + 1))
                ++j;
        }
        const std::optional<Number> n = number(j);
        if (!n)
            return {};
        q.n = *n;
        j = n->to;
        // ￥13.5万 十三点五万元, 960万km² 九百六十万平方公里
        for (QStringView multiplier : {u"千万", u"百万", u"万", u"亿"}) {
            const qsizetype end = j + multiplier.size();
            if (textAt(j, multiplier) &&
                (priced || !q.currency.isEmpty() || unitAt(end, false, q.n))) {
                q.multiplier = multiplier.toString();
                j = end;
                break;
            }
        }
        // One space may come before the share, currency or unit. When none follows, j stays before
        // that space, so the space is not read.
        const bool spaced = c(j) == u' ';
        const qsizetype k = spaced ? j + 1 : j;
        if (c(k) == u'%') {
            q.share = Share::Percent;
            j = k + 1;
        } else if (c(k) == u'‰') {
            q.share = Share::Permille;
            j = k + 1;
        } else if (c(k) == u'‱') {
            q.share = Share::Permyriad;
            j = k + 1;
        } else if (q.currency.isEmpty()) {
            bool found = false;
            for (const Currency& currency : currencyCodes) {
                const qsizetype end = k + currency.written.size();
                if (textAt(k, currency.written) && !latinAt(end)) {
                    q.currency = currency.spoken.toString();
                    j = end;
                    found = true;
                    break;
                }
            }
            if (!found && (q.unit = unitAt(k, spaced, q.n)))
                j = k + q.unit->written.size();
        }
        // A per part is read only after a unit or a currency.
        if (q.unit || !q.currency.isEmpty()) {
            if (Said said = per(j)) {
                q.per = said.spoken;
                j = said.to;
            }
        }
        q.to = j;
        // Prices: ￥13.50 十三点五元, $5.00 五美元
        const bool price =
            !q.currency.isEmpty() || std::any_of(std::begin(moneyWords), std::end(moneyWords),
                                                 [&](QStringView word) { return textAt(j, word); });
        // For prices, trailing zeros are dropped from the decimal part. 13.50 keeps 13.5, and 5.00
        // loses its point entirely.
        if (price && q.n.point) {
            while (q.n.fraction.endsWith(u'0'))
                q.n.fraction.chop(1);
            q.n.point = !q.n.fraction.isEmpty();
        }
        return q;
    }

    // 元/斤 元每斤, 3元/kg 三元每公斤: a slash after a unit or a measure word.
    Said per(qsizetype i) const {
        if (c(i) != u'/')
            return {};
        const QChar next = c(i + 1);
        // A CJK character after the slash gives only 每. That character is left to be said as
        // written.
        if (next.unicode() >= 0x3400 && next.unicode() <= 0x9FFF)
            return {i + 1, u"每"_s};
        // Otherwise the first unit in the table that matches after the slash gives 每 and the
        // unit's words.
        for (const Unit& unit : units) {
            const qsizetype end = i + 1 + unit.written.size();
            if (textAt(i + 1, unit.written) && !latinAt(end) && !digitAt(end))
                return {end, u"每"_s + unit.spoken.toString()};
        }
        return {};
    }

    // 2 is 两 before a measure word or with money or a unit, but 二 in 第2, 2月, 2号.
    bool saysLiang(const Quantity& q, qsizetype end) const {
        // Only a plain 2 without a sign or share can be 两.
        if (!q.n.is(u"2") || q.sign != Sign::None || q.share != Share::None)
            return false;
        const QChar previous = c(q.from - 1);
        // After 第, 初, 周, 期, 拜, #, a point or a letter, 2 keeps 二.
        if (QStringView(u"第初周期拜#.").contains(previous) || isLatin(previous))
            return false;
        // With a unit, 两 depends only on whether the unit is of kind Measure.
        if (q.unit)
            return q.unit->kind == UnitKind::Measure;
        if (!q.currency.isEmpty())
            return true;
        // 2年级 keeps 二. This check comes before the measure-word test.
        if (textAt(end, u"年级"))
            return false;
        if (measureWords.contains(c(end)))
            return true;
        return std::any_of(std::begin(measurePhrases), std::end(measurePhrases),
                           [&](QStringView phrase) { return textAt(end, phrase); });
    }

    bool isCode(const Quantity& q) const {
        // Only a bare, ungrouped integer can be a code.
        if (!q.bare() || !q.n.isInteger() || q.n.grouped)
            return false;
        const QStringView whole = q.n.whole;
        // A · between a capital letter and the number is skipped, as in 京A·12345.
        const qsizetype letter = c(q.from - 1) == u'·' ? q.from - 2 : q.from - 1;
        if (whole.size() >= 3 && isUpper(c(letter))) // G1234次列车, CA1234航班, 京A·12345
            return true;
        const bool room = std::any_of(std::begin(roomWords), std::end(roomWords),
                                      [&](QStringView word) { return textAt(q.to, word); });
        if (room && whole.size() >= 3) // 1802室 幺八零二室
            return true;
        // A measure word after the number makes it a count, not a code.
        if (measureWords.contains(c(q.to)))
            return false;
        // Eleven digits starting with 1 and then 3 or more look like a mobile number. Anything
        // over twelve digits is a code too.
        const bool mobile = whole.size() == 11 && whole[0] == u'1' && whole[1] >= u'3';
        if (whole.size() > 12 || mobile)
            return true;
        if (whole.size() < 3)
            return false;
        // The word right before the number, past 是, 为, 号码 and a colon: 验证码：382910,
        // 房间号是1203, but not 手机售价3999.
        for (qsizetype named = q.from; named > 0; --named) {
            const QStringView near = before(named, 8);
            if (std::any_of(std::begin(codeWords), std::end(codeWords),
                            [&](QStringView word) { return near.endsWith(word); }))
                return true;
            if (!QStringView(u": 是为号码").contains(c(named - 1)))
                break;
        }
        return false;
    }

    // A year when 年 follows, also across a range: 2026年, 2020至2025年.
    bool isYear(const Quantity& q, qsizetype end) const {
        // Only a bare, ungrouped integer of four digits with no leading zero can be a year.
        if (!q.bare() || !q.n.isInteger() || q.n.grouped || q.n.whole.size() != 4 ||
            q.n.leadingZero())
            return false;
        // A year word right after makes a year, unless 第 comes before the number.
        if (std::any_of(std::begin(yearWords), std::end(yearWords),
                        [&](QStringView word) { return textAt(end, word); }))
            return c(q.from - 1) != u'第';
        const qint64 value = q.n.value();
        // A four-digit number from 1000 to 2099 before a closing bracket is a year, as in (1999).
        if ((c(end) == u')' || c(end) == u'）') && value >= 1000 && value <= 2099)
            return true; // (1999)
        if (c(end) != u'至' && c(end) != u'到')
            return false;
        // 至 or 到 followed by exactly four digits and then 年 makes the first end a year too.
        return digitsEnd(end + 1) == end + 5 && textAt(end + 5, u"年");
    }

    QString quantityWords(const Quantity& q, Share share, bool temperature, bool liang) const {
        return signWord(q.sign, temperature) + shareWords(q.n, share, liang);
    }

    QString singleWords(const Quantity& q) const {
        // Years, then codes, then generations are tried before the general quantity words.
        if (isYear(q, q.to))
            return words::year(q.n.whole);
        if (isCode(q))
            return digits(q.n.whole, true);
        // 90后 九零后, but 80年代 八十年代
        const bool generation = q.bare() && q.n.isInteger() && q.n.whole.size() == 2 &&
                                q.n.whole.back() == u'0' && textAt(q.to, u"后");
        if (generation)
            return digits(q.n.whole);
        // A temperature unit, or a signed range towards a temperature, switches the sign words to
        // 零下 and 零上.
        return quantityWords(q, q.share, q.temperature() || temperatureFollows(q),
                             saysLiang(q, q.to)) +
               q.tail();
    }

    // -5至3℃: the first end is a temperature too.
    bool temperatureFollows(const Quantity& q) const {
        // Only signed quantities followed by 至 or 到 are checked. A dash range has its temperature
        // handled in rangeWords.
        if (q.sign == Sign::None || (c(q.to) != u'至' && c(q.to) != u'到'))
            return false;
        const std::optional<Quantity> next = quantity(q.to + 1, true);
        return next && next->temperature();
    }

    static bool isRangeDash(QChar c) { return c == u'-' || c == u'~' || c == u'–' || c == u'—'; }

    // A quantity, or two as a range: 3-5 三到五, 10%-20%, 3~5kg, 2020-2025年.
    Said amount(qsizetype i) const {
        const std::optional<Quantity> first = quantity(i, true);
        if (!first)
            return {};
        // One space is allowed before a tilde, but not before other range signs.
        const qsizetype dash =
            c(first->to) == u' ' && c(first->to + 1) == u'~' ? first->to + 1 : first->to;
        // A leading zero on the first end, as in 010-, rules out a range.
        if (isRangeDash(c(dash)) && !first->n.leadingZero()) {
            const bool hyphen = c(dash) == u'-';
            // After a hyphen the second end must follow directly and may not have a sign. After
            // other range signs, spaces are skipped and a sign is allowed. When the first end has
            // a multiplier, the second reads as priced.
            const qsizetype next = hyphen ? dash + 1 : spacesEnd(dash + 1);
            const std::optional<Quantity> second =
                quantity(next, !hyphen, !first->multiplier.isEmpty());
            // A further range sign after the second end, as in 3-5-7, means this is not a range.
            // The text then falls back to the first quantity alone.
            if (second && !second->n.leadingZero() && !isRangeDash(c(second->to))) {
                // A hyphen between two bare integers with no measure word after reads as a score.
                // That needs 以 before it or score words around it.
                const bool score = hyphen && first->bare() && second->bare() &&
                                   first->n.isInteger() && second->n.isInteger() &&
                                   !measureWords.contains(c(second->to)) &&
                                   (c(i - 1) == u'以' || scoreAround(i, second->to, false));
                if (score) // 以1-4落败, 决赛中4-3获得冠军
                    return {second->to, numberWords(first->n) + u'比' + numberWords(second->n)};
                return {second->to, rangeWords(*first, *second)};
            }
        }
        return {first->to, singleWords(*first)};
    }

    QString rangeWords(const Quantity& first, const Quantity& second) const {
        // A bare first end before a second end that is a year reads both as years, as in
        // 2020-2025年.
        if (first.bare() && isYear(second, second.to))
            return words::year(first.n.whole) + u'到' + words::year(second.n.whole);
        // One share serves both ends. 10-20% says 百分之 before each end.
        const Share share = first.share != Share::None ? first.share : second.share;
        const bool temperature = first.temperature() || second.temperature();
        // The unit once, at the end, where both ends have the same or one has none: 3-5kg,
        // 3kg-5kg, $3-5, ￥1.2万-1.5万.
        QString firstUnit = first.unitWords();
        QString secondUnit = second.unitWords();
        // When the units match, or only the first end has one, the unit is said once after the
        // second end. So 3kg-5 moves the kilograms to the end. Two different units stay with their
        // own ends.
        if (firstUnit == secondUnit || secondUnit.isEmpty())
            secondUnit = std::exchange(firstUnit, {});
        // 两 for the first end is judged with the second end's unit and with the text after the
        // second end. So the 2 in 2-3 followed by a measure word becomes 两.
        Quantity firstAsSecond = first;
        firstAsSecond.unit = second.unit;
        return quantityWords(first, share, temperature, saysLiang(firstAsSecond, second.to)) +
               first.multiplier + firstUnit + u'到' +
               quantityWords(second, share, temperature, saysLiang(second, second.to)) +
               second.multiplier + secondUnit;
    }

    // --- Latin letters -----------------------------------------------------------------

    // I LOVE YOU, THE END: English written in capitals, three words or more, is no string
    // of abbreviations.
    bool inCapitalPhrase(qsizetype from, qsizetype to) const {
        // Counts up to three capital words, separated by single spaces, around from..to: first
        // backwards, then forwards.
        int words = 1;
        // k-2 is the last letter of the word before. The loop walks back to that word's start. A
        // small letter there means mixed case, which is no capital phrase.
        for (qsizetype k = from; words < 3 && c(k - 1) == u' ' && isUpper(c(k - 2)); ++words) {
            k -= 2;
            while (isUpper(c(k - 1)))
                --k;
            if (latinAt(k - 1))
                return false;
        }
        // The same test runs forward from the end of the word.
        for (qsizetype k = to; words < 3 && c(k) == u' ' && isUpper(c(k + 1)); ++words) {
            k += 1;
            while (isUpper(c(k)))
                ++k;
            if (latinAt(k))
                return false;
        }
        return words >= 3;
    }

    Said latin(qsizetype i) const {
        // No.5 第五号
        for (QStringView written : {u"No.", u"NO.", u"no."}) {
            const qsizetype at = spacesEnd(i + written.size());
            // At most one space may come between the marker and the digit. number succeeds here
            // because a digit is at `at`.
            if (textAt(i, written) && at - i - written.size() <= 1 && digitAt(at)) {
                const std::optional<Number> n = number(at);
                return {n->to, u'第' + numberWords(*n) + u'号'};
            }
        }
        // v2.0, V1.2.3
        if ((c(i) == u'v' || c(i) == u'V') && digitAt(i + 1)) {
            if (Said said = dotted(i + 1)) {
                said.spoken.prepend(u"V "_s);
                return said;
            }
            const std::optional<Number> n = number(i + 1);
            return {n->to, u"V "_s + numberWords(*n)};
        }
        qsizetype end = i;
        // The word is the whole run of letters from i.
        while (latinAt(end))
            ++end;
        const QStringView word = QStringView(t).sliced(i, end - i);
        const bool capitals = std::all_of(word.begin(), word.end(), isUpper);
        // RESET, POWER: long capitals with a vowel are words; HTTPS, CCTV are letters.
        const bool longWord =
            word.size() >= 5 && std::any_of(word.begin(), word.end(), [](QChar l) {
                return QStringView(u"AEIOU").contains(l);
            });
        // Capitals of two letters or more are spelled out unless they form a long word with a
        // vowel, are part of a capital phrase, or are listed in capitalWords.
        if (capitals && word.size() >= 2 && !longWord && !inCapitalPhrase(i, end) &&
            std::find(std::begin(capitalWords), std::end(capitalWords), word) ==
                std::end(capitalWords))
            return {end, spelledLetters(word)};
        // Full-width letters fold to different units from those written. They are given back as
        // the folded ASCII word. Other letters are left as written.
        if (QStringView(original).sliced(i, end - i) != word) // full-width letters
            return {end, word.toString()};
        return {};
    }
};

} // namespace

QList<SaidAs> normalize(const QString& text) {
    return Reader(text).spans();
}

// Copies the text between spans and each span's words in its place. This relies on the spans being
// ordered, not overlapping, and indexing the original text.
QString spokenText(const QString& text) {
    QString spoken;
    qsizetype at = 0;
    for (const SaidAs& span : normalize(text)) {
        spoken += QStringView(text).sliced(at, span.from - at);
        spoken += span.spoken;
        at = span.to;
    }
    return spoken += QStringView(text).sliced(at);
}

} // namespace mandarin

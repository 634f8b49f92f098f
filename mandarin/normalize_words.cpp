#include "normalize_words.h"

#include <unicode/fieldpos.h>
#include <unicode/rbnf.h>

#include <memory>

namespace mandarin::words {
namespace {

// ICU's formatter is not to be shared between threads, and making one costs far more than
// formatting with it, so each thread keeps its own.
const icu::RuleBasedNumberFormat* spellout() {
    thread_local const std::unique_ptr<icu::RuleBasedNumberFormat> formatter = [] {
        UErrorCode status = U_ZERO_ERROR;
        auto made = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT,
                                                                 icu::Locale("zh"), status);
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    return formatter.get();
}

// The words of ICU's rule set for n, or an empty string where ICU has none.
QString spelled(qint64 n, const char16_t* ruleSet) {
    const icu::RuleBasedNumberFormat* formatter = spellout();
    if (!formatter)
        return {};
    icu::UnicodeString said;
    icu::FieldPosition position;
    UErrorCode status = U_ZERO_ERROR;
    formatter->format(static_cast<int64_t>(n), icu::UnicodeString(ruleSet), said, position, status);
    if (U_FAILURE(status))
        return {};
    return QString(reinterpret_cast<const QChar*>(said.getBuffer()), said.length());
}

QString digitWords(qint64 n) {
    return digits(QString::number(n));
}

// ICU gives 一万零八十六 but 一亿五万 for 100050000: it puts 零 within a group of four
// digits and not across 万 and 亿, so the groups are joined here.
QString grouped(qint64 n) {
    if (n < 10000) {
        const QString said = spelled(n, u"%spellout-cardinal");
        return said.isEmpty() ? digitWords(n) : said;
    }
    const qint64 unit = n >= 100000000 ? 100000000 : 10000;
    QString said = grouped(n / unit) + (unit == 10000 ? u'万' : u'亿');
    const qint64 rest = n % unit;
    if (rest == 0)
        return said;
    if (rest < unit / 10)
        said += u'零';
    QString tail = grouped(rest);
    if (tail.startsWith(u'十'))
        tail.prepend(u'一'); // 十万零一十, not 十万零十
    return said + tail;
}

} // namespace

QString cardinal(qint64 n) {
    QString said = grouped(n);
    // 两 before 千, 万 and 亿 at the head of a group: 两千, 一万两千, but 二百 and 十二万.
    for (qsizetype i = 0; i + 1 < said.size(); ++i) {
        const char16_t next = said.at(i + 1).unicode();
        const bool headOfGroup = i == 0 || said.at(i - 1) == u'万' || said.at(i - 1) == u'亿';
        if (said.at(i) == u'二' && headOfGroup && (next == u'千' || next == u'万' || next == u'亿'))
            said[i] = u'两';
    }
    return said;
}

QString digits(QStringView digitString, bool yao) {
    static const char16_t names[] = u"零一二三四五六七八九";
    QString said;
    said.reserve(digitString.size());
    for (QChar c : digitString) {
        const int d = c.unicode() - u'0';
        said += (yao && d == 1) ? u'幺' : names[d];
    }
    return said;
}

QString year(QStringView digitString) {
    QString said = spelled(digitString.toLongLong(), u"%spellout-numbering-year");
    if (said.isEmpty())
        return digits(digitString);
    return said.replace(u'〇', u'零'); // said líng either way; 零 is the common character
}

} // namespace mandarin::words

/*
 * Parses a user's chapter selection into spans, each a first number and a last one where 0 means
 * to the end of the book, and answers which numbers among 1..count it takes. Every malformed input
 * throws Failure with a message for the user; an empty span list, from the default constructor,
 * takes every chapter.
 */
#include "chapterrange.h"

#include "failure.h"

#include <QStringList>
#include <algorithm>

namespace {

[[noreturn]] void refuse(const QString& text, const QString& why) {
    throw Failure(QStringLiteral("章节范围 “%1” 无效：%2").arg(text, why));
}

int chapterNumber(const QString& whole, const QString& field) {
    const QString digits = field.trimmed();
    // toInt takes signs; a chapter number is digits alone.
    const bool digitsOnly = !digits.isEmpty() && std::all_of(digits.begin(), digits.end(),
                                                             [](QChar c) { return c.isDigit(); });
    bool ok = false;
    const int number = digits.toInt(&ok);
    if (!digitsOnly || !ok)
        refuse(whole, QStringLiteral("“%1” 不是章节号；应写成 3-7 或 1,4,9- 这样").arg(field));
    if (number < 1)
        refuse(whole, QStringLiteral("章节号从 1 开始"));
    return number;
}

} // namespace

ChapterRange ChapterRange::parse(const QString& text) {
    if (text.trimmed().isEmpty())
        refuse(text, QStringLiteral("没有给出章节；应写成 3-7 或 1,4,9- 这样"));
    ChapterRange range;
    // A leading, trailing or doubled comma leaves an empty field, which is refused.
    for (const QString& field : text.split(u',')) {
        if (field.trimmed().isEmpty())
            refuse(text, QStringLiteral("逗号之间缺少章节号"));
        // Only the first dash splits: "3-5-7" leaves "5-7" as the end, which is not digits and is
        // refused; "-5" leaves an empty start and is refused too.
        const qsizetype dash = field.indexOf(u'-');
        Span span;
        if (dash < 0) {
            span.first = span.last = chapterNumber(text, field);
        } else {
            span.first = chapterNumber(text, field.left(dash));
            const QString end = field.mid(dash + 1);
            // "9-" keeps last at 0, open to the end.
            span.last = end.trimmed().isEmpty() ? 0 : chapterNumber(text, end);
            if (span.last != 0 && span.last < span.first)
                refuse(text, QStringLiteral("“%1” 的结尾在开头之前").arg(field.trimmed()));
        }
        range.m_spans.append(span);
    }
    return range;
}

bool ChapterRange::contains(int number) const {
    if (isWhole())
        return true;
    return std::any_of(m_spans.begin(), m_spans.end(), [number](const Span& span) {
        return number >= span.first && (span.last == 0 || number <= span.last);
    });
}

QList<int> ChapterRange::chosenOf(int count) const {
    // An open span passes only the first check: with count 5, "9-" throws on first and "2-8"
    // throws on last.
    for (const Span& span : m_spans)
        if (span.first > count || span.last > count)
            throw Failure(QStringLiteral("所选的章节超出了这本书：它只有 %1 章").arg(count));
    QList<int> chosen;
    // Walking 1..count yields ascending numbers, each once, however spans overlap: "4,1-2,2" gives
    // 1, 2, 4.
    for (int number = 1; number <= count; ++number)
        if (contains(number))
            chosen.append(number);
    return chosen;
}

#include "chapters.h"

#include <QStringList>

namespace {

// Room for the number, the extensions and the hidden names of files being written, within
// the 255 bytes a file name may take.
constexpr qsizetype MaxHeadingBytes = 150;

// A title after a heading: short, and no sentence of prose (which would end in a stop or
// hold a comma).
const QString TitleTail = QStringLiteral(R"([^。！？，；!?;,]{0,59}[^。！？，；!?;,.\s])");
const QString Separator = QStringLiteral(R"([\s:：.．、·—\-])");

bool isRefused(QChar c) {
    // What Windows file systems, many players and shells stumble over.
    return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
           QStringView(u"/\\:*?\"<>|").contains(c);
}

} // namespace

namespace Chapters {

QRegularExpression defaultHeadingPattern() {
    const QString numbered =
        QStringLiteral(R"(第\s*[0-9０-９零〇一二三四五六七八九十百千万两]+\s*[章回卷节部篇集])");
    const QString english = QStringLiteral(
        R"((?:chapter|chap\.)\s+(?:\d+|[ivxlcdm]+|one|two|three|four|five|six|seven|eight|nine|)"
        R"(ten|eleven|twelve|thirteen|fourteen|fifteen|sixteen|seventeen|eighteen|nineteen|)"
        R"(twenty)\b\.?)");
    const QString named = QStringLiteral(
        R"((?:序章?|序言|前言|引子|楔子|尾声|后记|终章|prologue|epilogue|preface|afterword))");
    // 第一章风起 needs no separator; an English or a named heading does, or it is a word of
    // a sentence.
    const QString pattern = QStringLiteral(R"(^\s*(?:%1(?:%2*%4)?|(?:%3)(?:%2+%4)?)\s*$)")
                                .arg(numbered, Separator, english + u'|' + named, TitleTail);
    return QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption |
                                           QRegularExpression::UseUnicodePropertiesOption);
}

QList<Chapter> split(const QString& text, const QRegularExpression& heading) {
    QList<Chapter> chapters{Chapter{}};
    int nextNumber = 1;
    const QStringList lines = text.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        // A source text starts with "\n": its first piece is no line.
        if (i == 0 && line.isEmpty())
            continue;
        if (heading.match(line).hasMatch())
            chapters.append(Chapter{nextNumber++, line.trimmed(), QString()});
        chapters.last().text += u'\n' + line;
    }
    if (chapters.size() > 1 && chapters.first().text.trimmed().isEmpty())
        chapters.removeFirst();
    return chapters;
}

QString safeFileName(const QString& heading) {
    QString name;
    for (const QChar c : heading)
        name += isRefused(c) ? QChar(u' ') : c;
    name = name.simplified();
    while (!name.isEmpty() && (name.back() == u'.' || name.back() == u' '))
        name.chop(1);
    while (name.toUtf8().size() > MaxHeadingBytes) {
        name.chop(name.back().isLowSurrogate() ? 2 : 1);
        name = name.trimmed();
    }
    return name;
}

QString fileStem(const Chapter& chapter, int numberWidth, const QString& untitled) {
    const QString number =
        QStringLiteral("%1").arg(chapter.number, std::max(2, numberWidth), 10, QLatin1Char('0'));
    const QString name = safeFileName(chapter.number == 0 ? untitled : chapter.heading);
    return name.isEmpty() ? number : number + u' ' + name;
}

} // namespace Chapters

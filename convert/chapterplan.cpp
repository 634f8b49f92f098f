#include "chapterplan.h"

#include "names.h"

#include <QDir>

namespace ChapterPlan {

QList<Chapter> plan(const QString& text, const QString& book, const QString& folder,
                    const QRegularExpression& heading) {
    const QDir into(folder);
    const QList<Chapters::Chapter> chapters = Chapters::split(text, heading);
    const int numberWidth = int(QString::number(chapters.last().number).size());

    QList<Chapter> planned;
    for (const Chapters::Chapter& chapter : chapters) {
        Chapter conversion;
        conversion.mp3 =
            into.filePath(Chapters::fileStem(chapter, numberWidth, book) + QStringLiteral(".mp3"));
        conversion.wav = OutputNames::wavNameFor(conversion.mp3);
        conversion.text = chapter.text;
        conversion.tags.title = chapter.number == 0 ? book : chapter.heading;
        conversion.tags.album = book;
        conversion.tags.track = int(planned.size()) + 1;
        conversion.tags.trackCount = int(chapters.size());
        planned.append(conversion);
    }
    return planned;
}

} // namespace ChapterPlan

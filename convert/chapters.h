#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>

// A book cut at its chapter headings, for one audio file per chapter.
namespace Chapters {

struct Chapter {
    int number = 0;  // 0 only for text before the first heading
    QString heading; // the heading line as read (markup left out, entities decoded), trimmed;
                     // empty for number 0
    QString text;    // in the form of the source text: "\n" before every line
};

// Headings on a line of their own: 第一章 …, 第12章, 第一○○回, Chapter 3, CHAPTER III. Title.,
// 序, 序章, 尾声, 后记 and their kin, with an optional short title after them.
QRegularExpression defaultHeadingPattern();

// Cuts text (lines each led by "\n", as read from a source file) before every line that
// heading finds a match in, as that line is read: markup left out, entities decoded, a
// byte-order mark of a file joined on dropped. The heading line stays the first line of its
// chapter, so it is read aloud. A run of headings with no text between them, each of which
// comes again later, is a table of contents: it is read where it stands, in the chapter before
// it, and starts no chapters. Text before the first heading becomes chapter 0 only when it
// holds something to read; without any heading the whole text is chapter 0.
// Markup open at a cut (a rate around the whole book) is closed at the end of the chapter
// before it and opened again at the start of the next, so that each chapter is spoken as it
// would be within the whole.
QList<Chapter> split(const QString& text, const QRegularExpression& heading);

// "NN heading" for the chapter's files, the number at least two digits wide and as wide as
// numberWidth; untitled names chapter 0. Characters that file systems or players refuse
// become spaces, and the name is kept short enough for any file system.
QString fileStem(const Chapter& chapter, int numberWidth, const QString& untitled);

// A heading as a part of a file name (see fileStem).
QString safeFileName(const QString& heading);

} // namespace Chapters

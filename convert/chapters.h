#pragma once

#include <QList>
#include <QRegularExpression>
#include <QString>

// A book cut at its chapter headings, for one audio file per chapter.
namespace Chapters {

struct Chapter {
    int number = 0;  // 0 only for text before the first heading
    QString heading; // the heading line as written, trimmed; empty for number 0
    QString text;    // in the form of the source text: "\n" before every line
};

// Headings on a line of their own: 第一章 …, 第12章, Chapter 3, CHAPTER III, 序, 序章, 尾声,
// 后记 and their kin, with an optional short title after them.
QRegularExpression defaultHeadingPattern();

// Cuts text (lines each led by "\n", as read from a source file) before every line in which
// heading finds a match. The heading line stays the first line of its chapter, so it is read
// aloud. Text before the first heading becomes chapter 0 only when it holds more than blanks;
// without any heading the whole text is chapter 0.
QList<Chapter> split(const QString& text, const QRegularExpression& heading);

// "NN heading" for the chapter's files, the number at least two digits wide and as wide as
// numberWidth; untitled names chapter 0. Characters that file systems or players refuse
// become spaces, and the name is kept short enough for any file system.
QString fileStem(const Chapter& chapter, int numberWidth, const QString& untitled);

// A heading as a part of a file name (see fileStem).
QString safeFileName(const QString& heading);

} // namespace Chapters

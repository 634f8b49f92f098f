#pragma once

#include <QList>
#include <QString>

// Which chapters of a book to convert, by their numbers as --list-chapters shows them
// (1 for the first file of the book): "3-7", "1,4,9-".
class ChapterRange {
  public:
    // Every chapter.
    ChapterRange() = default;
    // Throws Failure, with a message for the user, for anything but numbers from 1 and
    // spans of them, separated by commas.
    static ChapterRange parse(const QString& text);

    bool contains(int number) const;
    bool isWhole() const { return m_spans.isEmpty(); }
    // The numbers chosen among 1..count in order; throws Failure when the range names a
    // chapter past count.
    QList<int> chosenOf(int count) const;

  private:
    struct Span {
        int first = 1;
        int last = 0; // 0: to the end of the book
    };
    QList<Span> m_spans;
};

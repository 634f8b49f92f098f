#pragma once

#include <QObject>
#include <QTextCursor>

class QPlainTextEdit;

// Shows in a text box the sentence and the word being read aloud. The marks lie over the
// text, which stays untouched; when reading ends, the view goes back where the user left it.
class ReadingMarks : public QObject {
  public:
    explicit ReadingMarks(QPlainTextEdit* box);

    // Positions given later count UTF-16 units of the box's plain text as it is now.
    void begin();
    void markSentence(int position, int length);
    void markWord(int position, int length);
    void end();

  private:
    bool reading() const { return m_revision >= 0; }
    QTextCursor rangeOf(int position, int length) const;
    void show();
    void keepInSight(const QTextCursor& range);

    QPlainTextEdit* m_box;
    // The text is read as it was at the start; after any change positions no longer fit.
    int m_revision = -1;
    int m_topBlock = 0;
    int m_topLineInBlock = 0;
    QTextCursor m_sentence;
    QTextCursor m_word;
};

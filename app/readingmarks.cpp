#include "readingmarks.h"

#include <QAbstractTextDocumentLayout>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <algorithm>

namespace {

// The box is disabled while it is read, and a disabled palette would grey the marks out:
// they take the active colours. The sentence gets a pale tint of the highlight, so that the
// word, in the highlight itself, stands out within it, in a light theme as in a dark one.
QTextEdit::ExtraSelection markOf(const QTextCursor& range, const QPalette& palette, bool word) {
    QTextEdit::ExtraSelection mark;
    mark.cursor = range;
    const QColor highlight = palette.color(QPalette::Active, QPalette::Highlight);
    if (word) {
        mark.format.setBackground(highlight);
        mark.format.setForeground(palette.color(QPalette::Active, QPalette::HighlightedText));
    } else {
        const QColor base = palette.color(QPalette::Active, QPalette::Base);
        constexpr double Tint = 0.35;
        mark.format.setBackground(
            QColor::fromRgbF(float(base.redF() + Tint * (highlight.redF() - base.redF())),
                             float(base.greenF() + Tint * (highlight.greenF() - base.greenF())),
                             float(base.blueF() + Tint * (highlight.blueF() - base.blueF()))));
        mark.format.setForeground(palette.color(QPalette::Active, QPalette::Text));
    }
    return mark;
}

} // namespace

ReadingMarks::ReadingMarks(QPlainTextEdit* box) : QObject(box), m_box(box) {}

void ReadingMarks::begin() {
    end();
    m_revision = m_box->document()->revision();
    const int topLine = m_box->verticalScrollBar()->value();
    const QTextBlock top = m_box->document()->findBlockByLineNumber(topLine);
    m_topBlock = top.blockNumber();
    m_topLineInBlock = topLine - top.firstLineNumber();
}

QTextCursor ReadingMarks::rangeOf(int position, int length) const {
    const int size = m_box->document()->characterCount() - 1;
    if (!reading() || m_box->document()->revision() != m_revision || position < 0 || length <= 0 ||
        position >= size)
        return {};
    QTextCursor range(m_box->document());
    range.setPosition(position);
    range.setPosition(int(std::min<qint64>(qint64(position) + length, size)),
                      QTextCursor::KeepAnchor);
    return range;
}

void ReadingMarks::markSentence(int position, int length) {
    const QTextCursor range = rangeOf(position, length);
    if (range.isNull())
        return;
    m_sentence = range;
    m_word = {};
    keepInSight(range);
    show();
}

void ReadingMarks::markWord(int position, int length) {
    const QTextCursor range = rangeOf(position, length);
    if (range.isNull())
        return;
    m_word = range;
    keepInSight(range);
    show();
}

void ReadingMarks::show() {
    QList<QTextEdit::ExtraSelection> marks;
    if (!m_sentence.isNull())
        marks << markOf(m_sentence, m_box->palette(), false);
    if (!m_word.isNull())
        marks << markOf(m_word, m_box->palette(), true);
    m_box->setExtraSelections(marks);
}

void ReadingMarks::end() {
    if (!reading())
        return;
    m_revision = -1;
    m_sentence = {};
    m_word = {};
    m_box->setExtraSelections({});
    // Line numbers before the top may have changed as lines were laid out while reading;
    // the top block and its line within it have not.
    const QTextBlock top = m_box->document()->findBlockByNumber(m_topBlock);
    if (top.isValid())
        m_box->verticalScrollBar()->setValue(top.firstLineNumber() + m_topLineInBlock);
}

// Brings the line where the range starts near the top of the view once it has left it, so
// that the view moves a page at a time rather than with every line.
void ReadingMarks::keepInSight(const QTextCursor& range) {
    QTextCursor start = range;
    start.setPosition(range.selectionStart());
    const QRect where = m_box->cursorRect(start);
    const QRect view = m_box->viewport()->rect();
    if (where.top() >= view.top() && where.bottom() <= view.bottom())
        return;
    const QTextBlock block = start.block();
    // Lays the block out, so that its lines can be counted.
    m_box->document()->documentLayout()->blockBoundingRect(block);
    const QTextLine line = block.layout()->lineForTextPosition(start.positionInBlock());
    const int lineInBlock = line.isValid() ? line.lineNumber() : 0;
    m_box->verticalScrollBar()->setValue(block.firstLineNumber() + std::max(0, lineInBlock - 1));
}

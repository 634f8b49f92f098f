#pragma once

#include <QStringView>

// A mark that closes a sentence: a Chinese or Japanese full stop, exclamation or question
// mark anywhere; a Latin one when a space, the end of the text or a tag follows it, so that
// "3.14" or "e.g" stays whole.
inline bool endsSentence(QStringView text, qsizetype i) {
    const char16_t c = text.at(i).unicode();
    if (c == u'。' || c == u'！' || c == u'？')
        return true;
    return (c == u'.' || c == u'!' || c == u'?') &&
           (i + 1 == text.size() || text.at(i + 1).isSpace() || text.at(i + 1) == u'<');
}

// A semicolon closes a clause the way a full stop closes a sentence.
inline bool endsClause(QStringView text, qsizetype i) {
    const char16_t c = text.at(i).unicode();
    return c == u'；' || (c == u';' && (i + 1 == text.size() || text.at(i + 1).isSpace()));
}

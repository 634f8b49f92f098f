#pragma once

#include <QList>
#include <QString>

namespace mandarin {

// A written span [from, to) in UTF-16 units and the words a Mandarin reader says for it.
struct SaidAs {
    qsizetype from = 0;
    qsizetype to = 0;
    QString spoken; // Chinese characters; letters to be spelled stay Latin, one a word

    bool operator==(const SaidAs&) const = default;
};

// The spans of text that are not said as written (numbers, symbols, units, dates, money,
// abbreviations...), in order and not overlapping. What lies between them is read as
// written.
QList<SaidAs> normalize(const QString& text);

// The whole text as said.
QString spokenText(const QString& text);

} // namespace mandarin

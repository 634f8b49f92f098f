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
// written. Each span is one written token with its sign, unit or currency: "￥13.5" is said
// 十三点五元, "2026-12-13" 二零二六年十二月十三日, "CEO" C E O; in "2026年" only "2026" is a
// span (二零二六). Phone numbers and codes are said digit by digit with 幺 for 1. Safe to call
// from several threads at once; linear in the length of the text.
QList<SaidAs> normalize(const QString& text);

// The whole text as said.
QString spokenText(const QString& text);

} // namespace mandarin

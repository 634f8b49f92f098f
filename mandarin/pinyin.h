#pragma once

#include <QList>
#include <QString>

namespace mandarin {

// The reading chosen for one Han character.
struct Syllable {
    qsizetype position = 0; // of the character in the text, UTF-16 units
    qsizetype length = 1;   // 2 for a character outside the BMP
    // Lower-case numbered pinyin as the pinyin voice takes it: ü written "v", tone 1-5
    // with 5 for the neutral tone ("hang2", "lv4", "de5").
    QString pinyin;

    bool operator==(const Syllable&) const = default;
};

// The readings of the Han characters of text, chosen per word and from their context, with
// the tone changes of 一 and 不 applied. Third tones stay as written: the pinyin voice
// changes them before another third tone itself. Characters with no reading are left out.
QList<Syllable> readingsOf(const QString& text);

} // namespace mandarin

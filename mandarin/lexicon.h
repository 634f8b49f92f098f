#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace mandarin {

// Lower-case numbered pinyin syllables ("hang2", "lv4") for a reading written as numbered
// pinyin, spaced or not ("yin2 hang2", "Yin2hang2", "lü4"); empty when reading is not that.
QStringList numberedPinyin(QStringView reading);

// The user's corrections: how a written word is to be read.
class Lexicon {
  public:
    struct Entry {
        QString written;
        QStringList syllables; // the reading given as numbered pinyin
        QString text;          // or else the text to say instead
    };

    // The file the user keeps them in: lexicon.txt in the configuration folder of lirrato.
    static QString userFile();

    // Reads one entry a line, "written<TAB>reading", with "#" comments and blank lines. A line
    // that is not a usable entry is described in problems (file and line named) and skipped.
    // A file that does not exist is an empty lexicon.
    static Lexicon fromFile(const QString& path, QStringList* problems);
    static Lexicon fromText(const QByteArray& utf8, const QString& path, QStringList* problems);

    void add(const Entry& entry);
    bool isEmpty() const { return m_entries.isEmpty(); }
    qsizetype size() const { return m_entries.size(); }

    // The longest entry written at text[position...], or null.
    const Entry* longestAt(QStringView text, qsizetype position) const;

  private:
    QList<Entry> m_entries;
    // Entries by their first UTF-16 unit, longest first.
    QHash<char16_t, QList<qsizetype>> m_byFirst;
};

} // namespace mandarin

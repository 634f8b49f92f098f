#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <vector>

namespace mandarin {

// Reads the little-endian fields of the generated data files one after another; any read
// past the end marks the reader failed instead of touching memory beyond it.
class DataReader {
  public:
    explicit DataReader(QByteArrayView data) : data_(data) {}

    bool expectMagic(const char (&magic)[5]);
    quint8 u8();
    quint16 u16();
    quint32 u32();
    QString text();                       // a length byte, then ASCII
    QByteArrayView bytes(qsizetype size); // raw bytes kept in place
    bool failed() const { return failed_; }
    bool atEnd() const { return offset_ == data_.size(); }

  private:
    bool take(qsizetype size);

    QByteArrayView data_;
    qsizetype offset_ = 0;
    bool failed_ = false;
};

// The readings of single characters and of the words the dictionaries list, as made by
// scripts/mandarin-data.py. The word table stays in the file's bytes and is searched there.
class ReadingTables {
  public:
    // Takes the bytes of readings.bin; they must outlive the tables. Empty tables when the
    // bytes are not such a file.
    bool load(QByteArrayView data);

    const QString& syllable(quint16 id) const { return syllables_[id]; }
    std::optional<quint16> syllableId(const QString& pinyin) const;
    // The character's readings, most common first; empty for a character with no reading.
    QList<quint16> readingsOf(char32_t codePoint) const;
    // How unlikely the character is as a word of its own, -ln p in 1/64ths (jieba's counts).
    quint16 costOf(char32_t codePoint) const;

    enum Source : quint16 { PhraseList = 1, Cedict = 2 };
    struct WordMatch {
        bool found = false;        // the exact word is listed
        bool longerLikely = false; // some listed word starts with it
        quint16 sources = 0;
        quint16 cost = 0;                 // -ln p of the word in 1/64ths, from jieba's counts
        const uchar* syllables = nullptr; // u16 ids, the phrase list's first, then CC-CEDICT's
        qsizetype codePoints = 0;

        quint16 syllableFrom(Source source, qsizetype index) const;
    };
    WordMatch findWord(QStringView word) const;

  private:
    bool isConsistent() const;
    QStringView wordAt(quint32 index) const;

    QList<QString> syllables_;
    QList<quint32> codePoints_;
    QList<quint32> firstReading_; // one more than codePoints_
    QByteArrayView readings_;
    QByteArrayView charCosts_;
    QByteArrayView wordOffsets_;
    QByteArrayView wordUnits_;
    quint32 wordCount_ = 0;
};

// The g2pM BiLSTM: an embedding of each character, one bidirectional LSTM layer, two fully
// connected layers, a score for each of the polyphone's candidate readings.
class PolyphoneModel {
  public:
    bool load(QByteArrayView data);

    bool isPolyphone(char32_t codePoint) const;
    // Pinyin of the candidates for a polyphone, in the order scores() gives them.
    QList<QString> candidates(char32_t codePoint) const;

    // Scores of each candidate reading of the polyphones at the given indexes of sentence,
    // one code point per element.
    QList<QList<float>> scores(const QList<char32_t>& sentence,
                               const QList<qsizetype>& targets) const;

  private:
    struct Lstm {
        // Per vocabulary entry, its embedding through the input weights plus both biases:
        // all the input side of a step, looked up instead of computed.
        std::vector<float> inputGates;
        std::vector<float> hiddenWeights; // transposed: hidden_ rows of 4 * hidden_ gates
    };
    bool readLstm(DataReader& in, const QList<float>& embeddings, const char* suffix, Lstm& lstm);
    int vocabularyId(char32_t codePoint) const;
    const QList<quint16>* candidateIds(char32_t codePoint) const;
    void run(const Lstm& lstm, const QList<int>& ids, bool backwards,
             std::vector<float>& out) const;

    quint32 vocabularySize_ = 0, embedding_ = 0, hidden_ = 0, fullyConnected_ = 0, classes_ = 0;
    quint32 unknownId_ = 0, startId_ = 0, endId_ = 0;
    QList<QString> classNames_;
    QList<quint32> vocabularyCodePoints_, vocabularyIds_;
    QList<quint32> polyphoneCodePoints_;
    QList<QList<quint16>> polyphoneCandidates_;
    Lstm forward_, backward_;
    QList<float> fc1Weights_, fc1Bias_, fc2Weights_, fc2Bias_;
};

} // namespace mandarin

/*
 * Parses two little-endian binary blobs and answers lookups from them. The first holds the reading
 * tables: syllable strings, per-character reading lists and costs, and a sorted word list with
 * per-word syllables. The second holds a polyphone model: a bidirectional LSTM followed by two
 * dense layers. DataReader reads each blob in sequence with bounds checks, and its failure flag
 * stays set once raised, so a loader can read many fields and check failed() once. Each load must
 * succeed before its object's lookups are used, because the lookups index the tables without
 * checks of their own.
 */
#include "pinyin_data.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace mandarin {

// Checks that size bytes remain but does not advance. Comparing against data_.size() - offset_
// keeps offset_ + size from overflowing. A negative size or an earlier failure also fails, so
// after one bad read every later read fails.
bool DataReader::take(qsizetype size) {
    if (failed_ || size < 0 || size > data_.size() - offset_) {
        failed_ = true;
        return false;
    }
    return true;
}

// Only the four letters are compared; the fifth array element is the literal's terminator.
bool DataReader::expectMagic(const char (&magic)[5]) {
    if (!take(4) || std::memcmp(data_.data() + offset_, magic, 4) != 0) {
        failed_ = true;
        return false;
    }
    offset_ += 4;
    return true;
}

// On failure this returns 0. A count read as 0 ends the caller's loop, so a truncated blob stops
// the parse quickly.
quint8 DataReader::u8() {
    if (!take(1))
        return 0;
    return quint8(data_[offset_++]);
}

quint16 DataReader::u16() {
    if (!take(2))
        return 0;
    const auto v = qFromLittleEndian<quint16>(data_.data() + offset_);
    offset_ += 2;
    return v;
}

quint32 DataReader::u32() {
    if (!take(4))
        return 0;
    const auto v = qFromLittleEndian<quint32>(data_.data() + offset_);
    offset_ += 4;
    return v;
}

// One length byte is followed by that many Latin-1 bytes, so a string holds at most 255
// characters.
QString DataReader::text() {
    const QByteArrayView b = bytes(u8());
    return QString::fromLatin1(b);
}

// Returns a view into the input data, not a copy, or an empty view on failure.
QByteArrayView DataReader::bytes(qsizetype size) {
    if (!take(size))
        return {};
    const QByteArrayView b = data_.sliced(offset_, size);
    offset_ += size;
    return b;
}

namespace {

// Reads the index-th 16-bit little-endian value at p with no bounds check; callers rely on load
// and isConsistent having validated the ranges.
quint16 u16At(const uchar* p, qsizetype index) {
    return qFromLittleEndian<quint16>(p + 2 * index);
}

// A tensor record is a name, a row count, a column count and then rows*cols little-endian floats.
// The bytes are taken by the expected shape before the stored header is compared, so a record of 4
// by 3 always consumes 48 bytes. A name or shape mismatch returns an empty list without setting
// the reader's failure flag.
QList<float> floatsOf(DataReader& in, const char* name, quint32 rows, quint32 cols) {
    const QString storedName = in.text();
    const quint32 storedRows = in.u32(), storedCols = in.u32();
    const QByteArrayView raw = in.bytes(qsizetype(rows) * cols * 4);
    if (in.failed() || storedName != QLatin1String(name) || storedRows != rows ||
        storedCols != cols)
        return {};
    QList<float> values(qsizetype(rows) * cols);
    for (qsizetype i = 0; i < values.size(); ++i)
        values[i] = qFromLittleEndian<float>(raw.data() + 4 * i);
    return values;
}

float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

} // namespace

// Sections come in a fixed order: syllables, characters with their first reading index, reading
// ids, one cost per character, word offsets, and word units. syllableId and readingsOf
// binary-search syllables_ and codePoints_, so both must already be sorted in the blob.
bool ReadingTables::load(QByteArrayView data) {
    DataReader in(data);
    if (!in.expectMagic("LRRD") || in.u32() != 2)
        return false;
    const quint32 syllableCount = in.u32();
    for (quint32 i = 0; i < syllableCount && !in.failed(); ++i)
        syllables_.append(in.text());
    const quint32 charCount = in.u32();
    for (quint32 i = 0; i < charCount && !in.failed(); ++i) {
        codePoints_.append(in.u32());
        firstReading_.append(in.u32());
    }
    const quint32 readingCount = in.u32();
    // The sentinel makes character i's readings the range firstReading_[i] to firstReading_[i +
    // 1]. For example, {0, 2, 3} with 3 readings gives character 0 readings 0 and 1, and character
    // 1 reading 2.
    firstReading_.append(readingCount);
    readings_ = in.bytes(qsizetype(readingCount) * 2);
    charCosts_ = in.bytes(qsizetype(charCount) * 2);
    wordCount_ = in.u32();
    wordOffsets_ = in.bytes(qsizetype(wordCount_) * 4);
    const quint32 units = in.u32();
    wordUnits_ = in.bytes(qsizetype(units) * 2);
    // Trailing bytes also reject the blob, and the reset leaves every table empty instead of half
    // filled.
    if (in.failed() || !in.atEnd() || !isConsistent()) {
        *this = {};
        return false;
    }
    return true;
}

// Every index within its table, so that lookups need no checks of their own.
bool ReadingTables::isConsistent() const {
    const auto* readings = reinterpret_cast<const uchar*>(readings_.data());
    const qsizetype readingCount = readings_.size() / 2;
    for (qsizetype i = 0; i + 1 < firstReading_.size(); ++i)
        if (firstReading_[i] > firstReading_[i + 1] || firstReading_[i + 1] > readingCount)
            return false;
    for (qsizetype r = 0; r < readingCount; ++r)
        if (u16At(readings, r) >= syllables_.size())
            return false;
    const auto* units = reinterpret_cast<const uchar*>(wordUnits_.data());
    const qsizetype unitCount = wordUnits_.size() / 2;
    for (quint32 w = 0; w < wordCount_; ++w) {
        // A word record is its length L, L UTF-16 units, a sources flag word, a cost, and then the
        // syllable ids. There is one id per code point for each source flagged. A 2-character word
        // from both sources therefore takes 1 + 2 + 2 + 4 = 9 units.
        const qsizetype offset = qFromLittleEndian<quint32>(wordOffsets_.data() + 4 * w);
        if (offset >= unitCount || offset + 3 + u16At(units, offset) > unitCount)
            return false;
        const qsizetype length = u16At(units, offset);
        qsizetype codePoints = 0;
        for (qsizetype k = 0; k < length; ++k)
            codePoints += !QChar::isLowSurrogate(u16At(units, offset + 1 + k));
        const quint16 sources = u16At(units, offset + 1 + length);
        const qsizetype syllables =
            codePoints * (((sources & PhraseList) ? 1 : 0) + ((sources & Cedict) ? 1 : 0));
        const qsizetype first = offset + 3 + length; // after the sources and the cost
        if (first + syllables > unitCount)
            return false;
        for (qsizetype k = 0; k < syllables; ++k)
            if (u16At(units, first + k) >= syllables_.size())
                return false;
    }
    return true;
}

// Returns the syllable's index in the sorted list, or nothing if it is not an exact match.
std::optional<quint16> ReadingTables::syllableId(const QString& pinyin) const {
    const auto it = std::lower_bound(syllables_.begin(), syllables_.end(), pinyin);
    if (it == syllables_.end() || *it != pinyin)
        return std::nullopt;
    return quint16(it - syllables_.begin());
}

// Returns the character's syllable ids in stored order, or an empty list for a character not in
// the table.
QList<quint16> ReadingTables::readingsOf(char32_t codePoint) const {
    const auto it = std::lower_bound(codePoints_.begin(), codePoints_.end(), codePoint);
    if (it == codePoints_.end() || *it != codePoint)
        return {};
    const qsizetype i = it - codePoints_.begin();
    QList<quint16> ids;
    const auto* p = reinterpret_cast<const uchar*>(readings_.data());
    for (quint32 r = firstReading_[i]; r < firstReading_[i + 1]; ++r)
        ids.append(u16At(p, r));
    return ids;
}

// A character not in the table gets the largest quint16 as its cost.
quint16 ReadingTables::costOf(char32_t codePoint) const {
    const auto it = std::lower_bound(codePoints_.begin(), codePoints_.end(), codePoint);
    if (it == codePoints_.end() || *it != codePoint)
        return std::numeric_limits<quint16>::max();
    return u16At(reinterpret_cast<const uchar*>(charCosts_.data()), it - codePoints_.begin());
}

// The index is not checked. The view starts after the record's length unit and covers exactly L
// units.
QStringView ReadingTables::wordAt(quint32 index) const {
    const quint32 offset = qFromLittleEndian<quint32>(wordOffsets_.data() + 4 * index);
    const auto* p = reinterpret_cast<const uchar*>(wordUnits_.data()) + 2 * offset;
    // The units are little-endian; on such a machine they can be viewed in place.
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "word table is viewed in place");
    return QStringView(reinterpret_cast<const char16_t*>(p + 2), u16At(p, 0));
}

// PhraseList ids come first, then Cedict ids. A Cedict read skips the PhraseList block only when
// both are present. For a 3-character word with both sources, Cedict index 1 is unit 4 of the
// block.
quint16 ReadingTables::WordMatch::syllableFrom(Source source, qsizetype index) const {
    const qsizetype skip = (source == Cedict && (sources & PhraseList)) ? codePoints : 0;
    return u16At(syllables, skip + index);
}

// Binary search for the first stored word that is not less than word in UTF-16 order.
ReadingTables::WordMatch ReadingTables::findWord(QStringView word) const {
    quint32 low = 0, high = wordCount_;
    while (low < high) {
        const quint32 mid = low + (high - low) / 2;
        if (wordAt(mid).compare(word) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    WordMatch match;
    quint32 next = low;
    if (low < wordCount_ && wordAt(low) == word) {
        const QStringView stored = wordAt(low);
        // after points just past the word's units: the sources are at unit 0, the cost at unit 1,
        // and the syllable ids start 4 bytes on.
        const auto* after = reinterpret_cast<const uchar*>(stored.data() + stored.size());
        match.found = true;
        match.sources = u16At(after, 0);
        match.cost = u16At(after, 1);
        match.syllables = after + 4;
        match.codePoints = word.toUcs4().size();
        next = low + 1;
    }
    // Words that extend word sort directly after it, or at low if word itself is absent. With "中国"
    // and "中国人" stored, a search for "中国" finds it and sets longerLikely, so a caller can keep
    // extending the match.
    match.longerLikely = next < wordCount_ && wordAt(next).startsWith(word);
    return match;
}

// The header gives the layer sizes and the special token ids. It is followed by the class names,
// the sorted code-point to vocabulary map, and each polyphone's candidate class ids, at most 255
// of them and each below classes_.
bool PolyphoneModel::load(QByteArrayView data) {
    DataReader in(data);
    if (!in.expectMagic("LRBL") || in.u32() != 1)
        return false;
    vocabularySize_ = in.u32();
    embedding_ = in.u32();
    hidden_ = in.u32();
    fullyConnected_ = in.u32();
    classes_ = in.u32();
    unknownId_ = in.u32();
    startId_ = in.u32();
    endId_ = in.u32();
    for (quint32 i = 0; i < classes_ && !in.failed(); ++i)
        classNames_.append(in.text());
    const quint32 vocabularyEntries = in.u32();
    for (quint32 i = 0; i < vocabularyEntries && !in.failed(); ++i) {
        vocabularyCodePoints_.append(in.u32());
        vocabularyIds_.append(in.u32());
    }
    const quint32 polyphones = in.u32();
    for (quint32 i = 0; i < polyphones && !in.failed(); ++i) {
        polyphoneCodePoints_.append(in.u32());
        QList<quint16> ids(in.u8());
        for (auto& id : ids) {
            id = in.u16();
            if (id >= classes_)
                return false;
        }
        polyphoneCandidates_.append(ids);
    }
    // 13 is the count of tensor records: 1 embedding, 4 per LSTM direction, and 4 for the two
    // dense layers.
    if (in.u32() != 13 || in.failed() || embedding_ == 0 || hidden_ == 0)
        return false;
    const QList<float> embeddings = floatsOf(in, "embedding.weight", vocabularySize_, embedding_);
    if (!readLstm(in, embeddings, "", forward_) || !readLstm(in, embeddings, "_reverse", backward_))
        return false;
    fc1Weights_ = floatsOf(in, "logit_layer.0.weight", fullyConnected_, 2 * hidden_);
    fc1Bias_ = floatsOf(in, "logit_layer.0.bias", fullyConnected_, 1);
    fc2Weights_ = floatsOf(in, "logit_layer.2.weight", classes_, fullyConnected_);
    fc2Bias_ = floatsOf(in, "logit_layer.2.bias", classes_, 1);
    // Bounding the token ids and vocabulary ids by vocabularySize_ keeps every row lookup into
    // inputGates in range during run.
    return !in.failed() && in.atEnd() && !fc2Bias_.isEmpty() && startId_ < vocabularySize_ &&
           endId_ < vocabularySize_ && unknownId_ < vocabularySize_ &&
           std::all_of(vocabularyIds_.begin(), vocabularyIds_.end(),
                       [&](quint32 id) { return id < vocabularySize_; });
}

bool PolyphoneModel::readLstm(DataReader& in, const QList<float>& embeddings, const char* suffix,
                              Lstm& lstm) {
    // The embedding lookup, the input weights and both biases are folded into one row of 4*hidden
    // values per vocabulary id. A step then needs only a row copy plus the recurrent product.
    const qsizetype gates = 4 * hidden_, e = embedding_, h = hidden_;
    const QByteArray s(suffix);
    const QList<float> inputWeights = floatsOf(in, "lstm.weight_ih_l0" + s, gates, e);
    const QList<float> hiddenWeights = floatsOf(in, "lstm.weight_hh_l0" + s, gates, h);
    const QList<float> inputBias = floatsOf(in, "lstm.bias_ih_l0" + s, gates, 1);
    const QList<float> hiddenBias = floatsOf(in, "lstm.bias_hh_l0" + s, gates, 1);
    if (in.failed() || embeddings.isEmpty() || hiddenBias.isEmpty())
        return false;
    // Transposing to k * gates + g puts each input column's gate weights next to each other, so
    // the inner loops run over contiguous memory.
    std::vector<float> inputTransposed(e * gates);
    for (qsizetype g = 0; g < gates; ++g)
        for (qsizetype k = 0; k < e; ++k)
            inputTransposed[k * gates + g] = inputWeights[g * e + k];
    lstm.inputGates.assign(vocabularySize_ * gates, 0.0f);
    for (qsizetype v = 0; v < qsizetype(vocabularySize_); ++v) {
        float* out = lstm.inputGates.data() + v * gates;
        for (qsizetype g = 0; g < gates; ++g)
            out[g] = inputBias[g] + hiddenBias[g];
        for (qsizetype k = 0; k < e; ++k) {
            const float x = embeddings[v * e + k];
            const float* w = inputTransposed.data() + k * gates;
            for (qsizetype g = 0; g < gates; ++g)
                out[g] += w[g] * x;
        }
    }
    lstm.hiddenWeights.resize(h * gates);
    for (qsizetype g = 0; g < gates; ++g)
        for (qsizetype k = 0; k < h; ++k)
            lstm.hiddenWeights[k * gates + g] = hiddenWeights[g * h + k];
    return true;
}

// Returns a pointer into polyphoneCandidates_, or null when the character is not a polyphone.
const QList<quint16>* PolyphoneModel::candidateIds(char32_t codePoint) const {
    const auto it =
        std::lower_bound(polyphoneCodePoints_.begin(), polyphoneCodePoints_.end(), codePoint);
    if (it == polyphoneCodePoints_.end() || *it != codePoint)
        return nullptr;
    return &polyphoneCandidates_[it - polyphoneCodePoints_.begin()];
}

bool PolyphoneModel::isPolyphone(char32_t codePoint) const {
    return candidateIds(codePoint) != nullptr;
}

QList<QString> PolyphoneModel::candidates(char32_t codePoint) const {
    QList<QString> names;
    if (const auto* ids = candidateIds(codePoint))
        for (quint16 id : *ids)
            names.append(classNames_[id]);
    return names;
}

// A character outside the vocabulary maps to unknownId_.
int PolyphoneModel::vocabularyId(char32_t codePoint) const {
    const auto it =
        std::lower_bound(vocabularyCodePoints_.begin(), vocabularyCodePoints_.end(), codePoint);
    if (it == vocabularyCodePoints_.end() || *it != codePoint)
        return int(unknownId_);
    return int(vocabularyIds_[it - vocabularyCodePoints_.begin()]);
}

// One direction of the LSTM; out holds hidden_ values per step, in the order of the ids
// whichever way it ran. Gates in PyTorch's order: input, forget, cell, output.
void PolyphoneModel::run(const Lstm& lstm, const QList<int>& ids, bool backwards,
                         std::vector<float>& out) const {
    // State and cell start at zero on every call, so separate calls do not share any state.
    const qsizetype steps = ids.size(), h = hidden_, gateCount = 4 * h;
    out.assign(steps * h, 0.0f);
    std::vector<float> state(h, 0.0f), cell(h, 0.0f), gates(gateCount);
    for (qsizetype s = 0; s < steps; ++s) {
        const qsizetype t = backwards ? steps - 1 - s : s;
        const float* input = lstm.inputGates.data() + qsizetype(ids[t]) * gateCount;
        float* g = gates.data();
        std::copy_n(input, gateCount, g);
        for (qsizetype k = 0; k < h; ++k) {
            const float x = state[k];
            const float* w = lstm.hiddenWeights.data() + k * gateCount;
            // Adds the recurrent term to the precomputed input term for this token.
            for (qsizetype j = 0; j < gateCount; ++j)
                g[j] += w[j] * x;
        }
        for (qsizetype k = 0; k < h; ++k) {
            const float i = sigmoid(g[k]), f = sigmoid(g[h + k]);
            const float c = std::tanh(g[2 * h + k]), o = sigmoid(g[3 * h + k]);
            cell[k] = f * cell[k] + i * c;
            state[k] = o * std::tanh(cell[k]);
        }
        std::copy(state.cbegin(), state.cend(), out.begin() + t * h);
    }
}

// The token sequence is start, the sentence's characters, then end. A 3-character sentence runs 5
// steps, and target 2 reads step 3. Every target must index sentence. There is one result per
// target, in order, and each result holds raw scores only for that character's candidate classes,
// in candidateIds order. A target that is not a polyphone gets an empty list.
QList<QList<float>> PolyphoneModel::scores(const QList<char32_t>& sentence,
                                           const QList<qsizetype>& targets) const {
    QList<int> ids;
    ids.reserve(sentence.size() + 2);
    ids.append(int(startId_));
    for (char32_t c : sentence)
        ids.append(vocabularyId(c));
    ids.append(int(endId_));
    std::vector<float> forwardStates, backwardStates;
    run(forward_, ids, false, forwardStates);
    run(backward_, ids, true, backwardStates);

    const qsizetype h = hidden_;
    QList<QList<float>> result;
    QList<float> joined(2 * h), layer(fullyConnected_);
    for (qsizetype target : targets) {
        const qsizetype step = target + 1; // after the start token
        std::copy_n(forwardStates.cbegin() + step * h, h, joined.begin());
        std::copy_n(backwardStates.cbegin() + step * h, h, joined.begin() + h);
        for (qsizetype j = 0; j < layer.size(); ++j) {
            float sum = fc1Bias_[j];
            for (qsizetype k = 0; k < 2 * h; ++k)
                sum += fc1Weights_[j * 2 * h + k] * joined[k];
            // ReLU between the two dense layers.
            layer[j] = std::max(sum, 0.0f);
        }
        QList<float> candidateScores;
        if (const auto* candidates = candidateIds(sentence[target])) {
            for (quint16 c : *candidates) {
                float sum = fc2Bias_[c];
                for (qsizetype k = 0; k < layer.size(); ++k)
                    sum += fc2Weights_[c * layer.size() + k] * layer[k];
                candidateScores.append(sum);
            }
        }
        result.append(candidateScores);
    }
    return result;
}

} // namespace mandarin

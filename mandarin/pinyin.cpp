#include "pinyin.h"

namespace mandarin {

QList<Syllable> readingsOf(const QString& text) {
    Q_UNUSED(text);
    return {};
}

} // namespace mandarin

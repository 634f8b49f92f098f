#include "normalize.h"

namespace mandarin {

QList<SaidAs> normalize(const QString& text) {
    Q_UNUSED(text);
    return {};
}

QString spokenText(const QString& text) {
    QString spoken;
    qsizetype at = 0;
    for (const SaidAs& span : normalize(text)) {
        spoken += text.mid(at, span.from - at) + span.spoken;
        at = span.to;
    }
    return spoken + text.mid(at);
}

} // namespace mandarin

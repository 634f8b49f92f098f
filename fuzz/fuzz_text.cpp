// Bytes of any file, as the converter reads them: decoded, joined into lines and cut into
// the pieces flite speaks one at a time.
#include "flite/fliteengine.h"
#include "textfile.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

namespace {

void checkPieces(const QString& text) {
    for (qsizetype from = 0; from < text.size();) {
        const qsizetype end = FliteEngine::pieceEnd(text, from);
        if (end <= from || end > text.size())
            std::abort();
        if (end < text.size() && text[end].isLowSurrogate() && text[end - 1].isHighSurrogate())
            std::abort();
        from = end;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString joined = joinSourceLines(decodeText(bytes));
    if (joined.contains(u'\r'))
        std::abort();
    checkPieces(joined);
    return 0;
}

// Speech markup as anyone may type it: the parser either fails with a message or gives
// segments that an engine can take.
#include "failure.h"
#include "markup.h"

#include <QString>

#include <cstdint>
#include <cstdlib>

namespace {

// Input starting with a UTF-16 mark is taken unit by unit, lone surrogates and all; any
// other is UTF-8, as text files mostly are.
QString textOf(const uint8_t* data, size_t size) {
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE)
        return QString(reinterpret_cast<const QChar*>(data + 2), qsizetype((size - 2) / 2));
    return QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
}

void checkSpeakable(const QList<SpeechSegment>& segments) {
    for (const SpeechSegment& segment : segments) {
        if (segment.kind != SpeechSegment::Kind::Text)
            continue;
        for (const QChar c : segment.text)
            if (c.category() == QChar::Other_Control && c != u'\t' && c != u'\n' && c != u'\r')
                std::abort();
        const SpeechStyle& style = segment.style;
        if (style.volume < 0 || style.volume > 100 || !(style.speedFactor > 0))
            std::abort();
        if (style.spell)
            (void)spelledOut(segment.text);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = textOf(data, size);
    checkSpeakable(plainSpeech(text));
    try {
        checkSpeakable(parseSpeechMarkup(text));
    } catch (const Failure& failure) {
        if (failure.description().isEmpty())
            std::abort();
    }
    return 0;
}

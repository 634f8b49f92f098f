/*
 * Maps the Speech API codes 4 to 39 onto PCM layouts by arithmetic. The code minus 4, divided by
 * 4, picks the rate; its remainder picks bit depth and channels.
 */
#include "audioformat.h"

#include "failure.h"

namespace {
struct RateEntry {
    int hz;
    const char* label;
};
// One rate per group of four codes, ascending; the labels are the kHz figures names use.
constexpr RateEntry Rates[] = {{8000, "8"},   {11025, "11"}, {12000, "12"},
                               {16000, "16"}, {22050, "22"}, {24000, "24"},
                               {32000, "32"}, {44100, "44"}, {48000, "48"}};
} // namespace

namespace AudioFormats {

bool isValidCode(int code) {
    return code >= FirstCode && code <= LastCode;
}

PcmFormat fromCode(int code) {
    if (!isValidCode(code))
        throw Failure(QStringLiteral("不支持的音频格式代码：%1（应在 %2 到 %3 之间）")
                          .arg(code)
                          .arg(FirstCode)
                          .arg(LastCode));
    // Code 22 gives index 18: Rates[4] is 22050 Hz, 18 % 4 = 2 means 16-bit, and an even index
    // means mono.
    const int index = code - FirstCode;
    PcmFormat format;
    format.sampleRate = Rates[index / 4].hz;
    format.bitsPerSample = (index % 4) < 2 ? 8 : 16;
    format.channels = (index % 2) == 0 ? 1 : 2;
    return format;
}

QString name(int code) {
    if (!isValidCode(code))
        return {};
    const int index = code - FirstCode;
    const PcmFormat format = fromCode(code);
    return QStringLiteral("SAFT%1kHz%2Bit%3")
        .arg(QLatin1String(Rates[index / 4].label))
        .arg(format.bitsPerSample)
        .arg(format.channels == 1 ? QStringLiteral("Mono") : QStringLiteral("Stereo"));
}

// Tries all 36 codes; a rate missing from the table gives 0.
int codeFor(const PcmFormat& format) {
    for (int code = FirstCode; code <= LastCode; ++code)
        if (fromCode(code) == format)
            return code;
    return 0;
}

} // namespace AudioFormats

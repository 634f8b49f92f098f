/*
 * Parses the command-line values for format, voice, rate and track into codes, tokens and tag
 * fields. rateFrom and setTrack throw Failure on bad input, while formatCodeFor and findVoice
 * report no match with 0 or a null token.
 */
#include "options.h"

#include "audioformat.h"
#include "failure.h"
#include "spvoice.h"

namespace ConvertOptions {

int formatCodeFor(const QString& text) {
    const QString wanted = text.trimmed();
    bool isNumber = false;
    const int code = wanted.toInt(&isNumber);
    // A number is checked only as a code and is never compared against names.
    if (isNumber)
        return AudioFormats::isValidCode(code) ? code : 0;
    const QString prefix = QStringLiteral("SAFT");
    for (int c = AudioFormats::FirstCode; c <= AudioFormats::LastCode; ++c) {
        const QString name = AudioFormats::name(c);
        // Each name is compared whole and also with the length of "SAFT" cut from its front, so
        // the prefix may be left off; the lowest matching code wins.
        if (name.compare(wanted, Qt::CaseInsensitive) == 0 ||
            name.mid(prefix.size()).compare(wanted, Qt::CaseInsensitive) == 0)
            return c;
    }
    return 0;
}

SpObjectToken findVoice(const SpObjectTokens& voices, const QString& name) {
    if (name.isEmpty())
        return {};
    for (const SpObjectToken& voice : voices)
        if (voice.GetDescription() == name || voice.Id() == name)
            return voice;
    for (const SpObjectToken& voice : voices)
        if (voice.GetDescription().contains(name, Qt::CaseInsensitive) ||
            voice.Id().contains(name, Qt::CaseInsensitive))
            return voice;
    return {};
}

int rateFrom(const QString& text) {
    bool ok = false;
    const int rate = text.trimmed().toInt(&ok);
    if (!ok || rate < SpVoice::MinRate || rate > SpVoice::MaxRate)
        throw Failure(QStringLiteral("语速 “%1” 无效：应为 %2 到 %3 的整数")
                          .arg(text)
                          .arg(SpVoice::MinRate)
                          .arg(SpVoice::MaxRate));
    return rate;
}

void setTrack(Mp3Tags& tags, const QString& text) {
    const QStringList fields = text.trimmed().split(u'/');
    bool numberOk = false;
    // With a single field there is no count to parse, so countOk starts true; with two fields,
    // toInt sets it.
    bool countOk = fields.size() == 1;
    const int number = fields.first().toInt(&numberOk);
    const int count = fields.size() == 2 ? fields.last().toInt(&countOk) : 0;
    // A count of 0 means none was given. For example, "3/12" gives track 3 of 12, while "13/12",
    // "0" and "3/4/5" are refused.
    if (!numberOk || !countOk || fields.size() > 2 || number < 1 || count < 0 ||
        (count > 0 && number > count))
        throw Failure(
            QStringLiteral("音轨号 “%1” 无效：应为正整数，或写成 “号/总数”，如 3/12").arg(text));
    tags.track = number;
    tags.trackCount = count;
}

} // namespace ConvertOptions

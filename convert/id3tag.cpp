#include "id3tag.h"

namespace {

constexpr char Utf8Encoding = 3;

// Sizes in an ID3v2.4 tag use seven bits of each byte, so that no false sync appears.
void appendSyncsafe(QByteArray& out, quint32 value) {
    for (int shift = 21; shift >= 0; shift -= 7)
        out.append(char((value >> shift) & 0x7f));
}

void appendFrame(QByteArray& out, const char* id, const QByteArray& body) {
    out.append(id, 4);
    appendSyncsafe(out, quint32(body.size()));
    out.append(2, '\0'); // no frame flags
    out.append(body);
}

void appendTextFrame(QByteArray& out, const char* id, const QString& text) {
    if (!text.isEmpty())
        appendFrame(out, id, Utf8Encoding + text.toUtf8());
}

// An attached picture: encoding, MIME type (Latin-1, ended by a zero byte), the picture's
// kind, an empty description (one zero in UTF-8), then the image itself.
void appendCoverFrame(QByteArray& out, const QByteArray& image, const QString& mimeType) {
    if (image.isEmpty() || image.size() > Id3Tag::LargestCover)
        return;
    constexpr char FrontCover = 3;
    QByteArray body(1, Utf8Encoding);
    body.append(mimeType.isEmpty() ? QByteArrayLiteral("image/") : mimeType.toLatin1());
    body.append('\0');
    body.append(FrontCover);
    body.append('\0');
    body.append(image);
    appendFrame(out, "APIC", body);
}

QString trackText(int track, int count) {
    if (track <= 0)
        return {};
    return count > 0 ? QStringLiteral("%1/%2").arg(track).arg(count) : QString::number(track);
}

} // namespace

namespace Id3Tag {

QByteArray build(const Mp3Tags& tags) {
    QByteArray frames;
    appendTextFrame(frames, "TIT2", tags.title);
    appendTextFrame(frames, "TPE1", tags.artist);
    appendTextFrame(frames, "TALB", tags.album);
    appendTextFrame(frames, "TRCK", trackText(tags.track, tags.trackCount));
    appendTextFrame(frames, "TSSE", tags.encodedBy);
    appendCoverFrame(frames, tags.cover, tags.coverMimeType);

    QByteArray tag("ID3");
    tag.append(char(4)).append(char(0)); // version 2.4.0
    tag.append(char(0));                 // no flags
    appendSyncsafe(tag, quint32(frames.size()));
    return tag + frames;
}

} // namespace Id3Tag

#pragma once

#include <QByteArray>
#include <QString>

// What a player shows for an MP3. Empty fields are left out of the tag.
struct Mp3Tags {
    QString title;
    QString artist;
    QString album;
    int track = 0;         // 0: no track number
    int trackCount = 0;    // 0: the number of tracks is not told
    QString encodedBy;     // the encoding tool, such as "LAME 3.100"
    QByteArray cover;      // a picture shown as the front cover; empty: none
    QString coverMimeType; // of the cover, such as "image/jpeg"
};

namespace Id3Tag {

// A cover larger than this is left out: every player reads the whole tag before the sound,
// and a tag's size has only 28 bits.
constexpr qsizetype LargestCover = 16 << 20;

// An ID3v2.4 tag with UTF-8 text frames and the cover, to stand at the front of the file.
QByteArray build(const Mp3Tags& tags);

} // namespace Id3Tag

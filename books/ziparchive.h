#pragma once

#include "reading.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

typedef struct zip zip_t;

namespace BookReading {

// A book kept in a ZIP archive, read part by part. Every part is checked against its stated
// size and against the limits while it inflates, so that a ZIP bomb stops early.
class ZipArchive {
  public:
    // Refuses an archive that is damaged or no ZIP at all.
    ZipArchive(const QString& path, const Reading& reading);
    ZipArchive(const QByteArray& bytes, const Reading& reading);
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    bool contains(const QString& name) const;
    QStringList names() const;
    // The part inflated; refuses when it is missing, damaged, locked or too large. At most
    // largest bytes when given (a smaller limit than the archive's).
    QByteArray read(const QString& name, qint64 largest = -1);

  private:
    qint64 indexOf(const QString& name) const;

    zip_t* m_zip = nullptr;
    QByteArray m_bytes; // the archive when it came as bytes
    const Reading& m_reading;
    qint64 m_inflated = 0; // all parts read so far
};

// A path inside the archive from an href relative to the part at base: "../Text/a.xhtml" in
// "OEBPS/nav.xhtml" is "OEBPS/Text/a.xhtml". The fragment is dropped, %-escapes decoded.
QString resolvePart(const QString& base, const QString& href);

} // namespace BookReading

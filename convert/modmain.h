#pragma once

#include <QString>

namespace modMain {

// 1 when the path names a file whose length can be read and is not zero, else 0 (no such
// file, an empty or malformed path, a zero-byte file, a folder). Never opens the file.
int FileExists(const QString& path);

} // namespace modMain

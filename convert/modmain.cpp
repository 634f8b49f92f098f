#include "modmain.h"

#include <QFile>

#include <sys/stat.h>

namespace modMain {

int FileExists(const QString& path) {
    // A NUL inside cannot be passed to the system; Qt would also warn on the console.
    if (path.isEmpty() || path.contains(QChar(0)))
        return 0;
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return S_ISREG(st.st_mode) && st.st_size > 0 ? 1 : 0;
}

} // namespace modMain

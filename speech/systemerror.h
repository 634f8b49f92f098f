#pragma once

#include <QString>
#include <cstring>

// The system's own description of an errno value, in the user's language. Unlike strerror,
// safe on any thread.
inline QString systemReason(int error) {
    char buffer[256];
    return QString::fromLocal8Bit(strerror_r(error, buffer, sizeof buffer));
}

#pragma once

#include <QString>

namespace modMain {
// Ends this process at once when another copy runs for the same user; otherwise tells the
// maker's notification service that the program started. Any failure is silent.
void NotifyStartup(QString& appKey);
} // namespace modMain

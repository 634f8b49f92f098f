#pragma once

// Number words as a Mandarin newsreader says them; the pieces normalize() puts together.

#include <QString>
#include <QStringView>

namespace mandarin::words {

// 10086 一万零八十六, 2000 两千, 12000 一万两千, 200 二百; n from 0 to 10^16 - 1.
QString cardinal(qint64 n);
// One word a digit: 2026 二零二六; with yao, 1 is 幺 as in phone numbers and room numbers.
QString digits(QStringView digits, bool yao = false);
// A year of the calendar: 2026 二零二六, 1000 一零零零, 221 二百二十一.
QString year(QStringView digits);

} // namespace mandarin::words

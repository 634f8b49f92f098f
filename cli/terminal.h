#pragma once

#include <QString>
#include <cstdio>

// Writes text as UTF-8 at once, so that it keeps its place among other programs' output.
void print(std::FILE* stream, const QString& text);

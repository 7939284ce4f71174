#pragma once

#include <QString>

// Writes one failure line, "trevlo: " followed by `text`, to the system log.
void logSystemLine(const QString& text);

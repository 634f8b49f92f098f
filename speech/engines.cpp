/*
 * Builds, on its first call, the list of engines that work here: eSpeak NG when it initialised,
 * and Flite when at least one voice registered. Engines that fail are deleted.
 */
#include "engine.h"

#include "espeak/espeakengine.h"
#include "flite/fliteengine.h"

const QList<Engine*>& installedEngines() {
    static const QList<Engine*> engines = [] {
        QList<Engine*> found;
        auto* espeak = new EspeakEngine;
        if (espeak->isAvailable())
            found.append(espeak);
        else
            delete espeak;
        auto* flite = new FliteEngine;
        if (!flite->voices().isEmpty())
            found.append(flite);
        else
            delete flite;
        return found;
    }();
    return engines;
}

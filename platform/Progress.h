#pragma once
// Stand-in for the graphics unit's progress event type.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/Object.h"
#include "platform/Rect.h"

enum TProgressStage : uint8_t { psStarting = 0, psRunning = 1, psEnding = 2 };

using TProgressEvent =
    std::function<void(TObject* Sender, TProgressStage Stage, uint8_t PercentDone, bool RedrawNow,
                       const TRect& R, const std::string& Msg)>;

/*
 * Swaps the tick source for a counter the test controls and collects progress events in a list.
 * Record hooks an image to that list, and the queries read it afterwards.
 */
#pragma once
// Records the progress events of an image and drives the throttle through the tick source.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/PngImage.h"
#include "codec/pixels/ProgressThrottle.h"
#include "platform/TickCount.h"

struct TEvent {
    TObject* Sender;
    TProgressStage Stage;
    int Percent;
    bool RedrawNow;
    TRect R;
    std::string Msg;
};

class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        FSavedSource = SetTickCountSource([this] {
            // Step is added before the return: with Step 10 the first reading is 1000010.
            Tick += Step;
            return Tick;
        });
        TProgressThrottle::SetLastOfThread(Tick);
    }
    // The installed source captures this fixture, so it must not outlive it.
    void TearDown() override { SetTickCountSource(FSavedSource); }

    void Record(TPngImage& Image) {
        // The handler keeps a pointer to the fixture, so Image must not report progress after the
        // fixture is gone.
        Image.OnProgress = [this](TObject* Sender, TProgressStage Stage, uint8_t Percent,
                                  bool RedrawNow, const TRect& R, const std::string& Msg) {
            Events.push_back({Sender, Stage, Percent, RedrawNow, R, Msg});
        };
    }
    bool Ended() const { return !Events.empty() && Events.back().Stage == psEnding; }
    std::vector<int> RunningPercents() const {
        std::vector<int> P;
        for (const auto& E : Events)
            if (E.Stage == psRunning)
                P.push_back(E.Percent);
        return P;
    }

    uint32_t Tick = 1000000;
    uint32_t Step = 0; // added on every tick reading
    std::vector<TEvent> Events;

private:
    TTickCountSource FSavedSource;
};

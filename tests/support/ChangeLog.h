#pragma once
// Records the sender of every change notice of a graphic or a picture.

#include <vector>

#include "platform/Object.h"

struct TChangeLog {
    std::vector<TObject*> Senders;
    template <typename TSource> void Watch(TSource& Source) {
        Source.OnChange = [this](TObject* Sender) { Senders.push_back(Sender); };
    }
};

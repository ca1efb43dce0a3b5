#pragma once
// The check behind each program's corpus presence test, so that a missing corpus shows.

#include <gtest/gtest.h>

#include "support/Corpus.h"

// Nothing when the reference images are there; without them a failure on CI, a skip
// elsewhere. Call it from the test body, and return after it when CorpusFiles() is empty.
inline void CheckCorpusPresent() {
    if (!CorpusFiles().empty())
        return;
    if (CorpusRequired())
        FAIL() << "no reference images in " << CorpusDir() << ", which CI expects";
    GTEST_SKIP() << "no reference images in " << CorpusDir();
}

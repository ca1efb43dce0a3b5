#include "support/InflateAgainstZlib.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

namespace inflatecheck {

namespace {

// The lower bound of 1 keeps the callers' loops moving: an empty stream with Piece 0 gives 1, not
// a step of 0.
size_t PieceOf(const Bytes& Stream, const TFeed& Feed) {
    return Feed.Piece == 0 ? std::max<size_t>(Stream.size(), 1) : Feed.Piece;
}

const char* NameOf(TVerdict V) {
    return V == TVerdict::Waiting ? "waiting" : V == TVerdict::Ended ? "ended" : "refused";
}

} // namespace

TRun RunInflater(const Bytes& Stream, const TFeed& Feed) {
    TRun Run;
    TByteBlocks In(Feed.FirstBlock, Feed.LargestBlock);
    TInflater Inflater(Feed.Band);
    const size_t Piece = PieceOf(Stream, Feed);
    // The second condition gives an empty stream one round, so the inflater is still run on no
    // input. A stream of 5 bytes with Piece 2 is fed as 2, 2 and 1.
    for (size_t At = 0; At < Stream.size() || At == 0; At += Piece) {
        const size_t Size = std::min(Piece, Stream.size() - At);
        In.Append(Stream.data() + At, Size);
        TInflater::TStatus Status;
        // Output is taken after every call, whatever the status, so bytes produced just before an
        // end or a refusal count too.
        do {
            Status = Inflater.Run(In);
            Run.Out.insert(Run.Out.end(), Inflater.Output(),
                           Inflater.Output() + Inflater.Available());
            Inflater.Consume(Inflater.Available());
        } while (Status == TInflater::TStatus::Full);
        if (Status == TInflater::TStatus::End) {
            Run.Verdict = TVerdict::Ended;
            break;
        }
        if (Status == TInflater::TStatus::Anomaly) {
            Run.Verdict = TVerdict::Refused;
            break;
        }
        Run.OutAfterPiece.push_back(Run.Out.size());
        if (Stream.empty())
            break;
    }
    return Run;
}

TRun RunZlib(const Bytes& Stream, const TFeed& Feed) {
    TRun Run;
    // The high four bits of the first byte hold the window size: 0x78 gives 7 and passes, 0x88
    // gives 8 and is refused before any piece is recorded.
    if (!Stream.empty() && (Stream[0] >> 4) > 7) { // libpng's own check
        Run.Verdict = TVerdict::Refused;
        Run.Message = "invalid window size (libpng)";
        return Run;
    }
    z_stream Z{};
    // Window bits of 0 make zlib take the window size from the stream's header.
    inflateInit2(&Z, 0);
    const size_t Piece = PieceOf(Stream, Feed);
    uint8_t Buffer[4096];
    // The loop below does not run for an empty stream, so this entry matches the one RunInflater
    // adds when it waits.
    if (Stream.empty())
        Run.OutAfterPiece.push_back(0);
    for (size_t At = 0; At < Stream.size(); At += Piece) {
        Z.next_in = const_cast<Bytef*>(Stream.data() + At);
        Z.avail_in = uInt(std::min(Piece, Stream.size() - At));
        int Ret = Z_OK;
        // A full buffer may hide pending output even with all input used, hence the extra round.
        // If nothing was pending, inflate returns Z_BUF_ERROR, which counts as waiting below.
        do {
            Z.next_out = Buffer;
            Z.avail_out = sizeof Buffer;
            Ret = inflate(&Z, Z_NO_FLUSH);
            Run.Out.insert(Run.Out.end(), Buffer, Z.next_out);
        } while (Ret == Z_OK && (Z.avail_in > 0 || Z.avail_out == 0));
        if (Ret == Z_STREAM_END) {
            Run.Verdict = TVerdict::Ended;
            break;
        }
        if (Ret != Z_OK && Ret != Z_BUF_ERROR) {
            Run.Verdict = TVerdict::Refused;
            Run.Message = Z.msg != nullptr ? Z.msg : Ret == Z_NEED_DICT ? "need dictionary" : "?";
            break;
        }
        Run.OutAfterPiece.push_back(Run.Out.size());
    }
    inflateEnd(&Z);
    return Run;
}

std::string Check(const Bytes& Stream, const TFeed& Feed, TRun* MineOut, TRun* ZlibOut) {
    const TRun Mine = RunInflater(Stream, Feed);
    const TRun Zlib = RunZlib(Stream, Feed);
    if (MineOut != nullptr)
        *MineOut = Mine;
    if (ZlibOut != nullptr)
        *ZlibOut = Zlib;
    const std::string Verdicts =
        std::string(" (inflater ") + NameOf(Mine.Verdict) + ", zlib " + NameOf(Zlib.Verdict) + ")";
    // The size test goes first because std::equal reads as many zlib bytes as the inflater put
    // out.
    if (Mine.Out.size() > Zlib.Out.size() ||
        !std::equal(Mine.Out.begin(), Mine.Out.end(), Zlib.Out.begin()))
        return "output zlib does not give" + Verdicts;
    // At every piece the inflater waited for more, zlib had not failed and had put out as much.
    for (size_t I = 0; I < Mine.OutAfterPiece.size(); ++I) {
        // No entry here means that zlib ended or refused at this piece or earlier.
        if (I >= Zlib.OutAfterPiece.size())
            return "waits after piece " + std::to_string(I) + " where zlib is done" + Verdicts;
        if (Mine.OutAfterPiece[I] != Zlib.OutAfterPiece[I])
            return "after piece " + std::to_string(I) + " " +
                   std::to_string(Mine.OutAfterPiece[I]) + " bytes out, zlib " +
                   std::to_string(Zlib.OutAfterPiece[I]) + Verdicts;
    }
    if (Mine.Verdict == TVerdict::Ended &&
        (Zlib.Verdict != TVerdict::Ended || Mine.Out.size() != Zlib.Out.size()))
        return "ends where zlib does not" + Verdicts;
    if (Mine.Verdict == TVerdict::Waiting && Zlib.Verdict != TVerdict::Waiting)
        return "waits for more where zlib has decided" + Verdicts;
    // An inflater that refuses what zlib accepts also gets here, as long as its output is a prefix
    // of zlib's.
    return {};
}

} // namespace inflatecheck

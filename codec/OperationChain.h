#pragma once
// The decodes and encodes running on this thread, innermost first. The image object asks it
// to refuse calls that would pull an operation from under itself; it needs no libpng.

class TPngImage;

enum class TPngDirection {
    Decode, // writes the image: its fields, buffer and libpng handles
    Encode, // only reads it
};

class TRunningOperation {
public:
    // Joins this thread's chain until destroyed.
    TRunningOperation(TPngImage& Image, TPngDirection Direction) noexcept;
    TRunningOperation(const TRunningOperation&) = delete;
    TRunningOperation& operator=(const TRunningOperation&) = delete;
    ~TRunningOperation();

    TPngImage& Image;
    const TPngDirection Direction;

    // The operation this one runs inside, on this thread.
    const TRunningOperation* Outer() const noexcept { return FOuter; }
    static const TRunningOperation* Innermost() noexcept;
    // Whether an operation of Image is running on this thread, of any direction or a decode.
    static bool IsRunningOn(const TPngImage& Image) noexcept;
    static bool IsDecoding(const TPngImage& Image) noexcept;

private:
    static bool Finds(const TPngImage& Image, bool DecodesOnly) noexcept;

    TRunningOperation* FOuter;
};
